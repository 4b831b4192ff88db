#include "file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_util.h"

namespace haldrin {
namespace {

using test::ChildUser;
using test::runInChild;
using test::writeFile;

class FileIoTest : public test::TempDirTest {
protected:
  // A file of `size` bytes that takes no room on the disk.
  void makeSparse(const std::string& name, off_t size) {
    const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd, size), 0) << std::strerror(errno);
    ::close(fd);
  }
};

TEST_F(FileIoTest, ReadsARegularFileWithRoomAndItsStatus) {
  const std::string file = path("file");
  writeFile(file, "k1\nk2\n");
  const Result<FileText> read = readFile(file, 100);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->text, "k1\nk2\n");
  EXPECT_GE(read->text.capacity(), read->text.size() + 100);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(read->status.st_ino, st.st_ino);
  EXPECT_EQ(read->status.st_dev, st.st_dev);
  EXPECT_EQ(read->status.st_size, 6);

  // Through a link: the status is the target's.
  ASSERT_EQ(::symlink(file.c_str(), path("link").c_str()), 0);
  const Result<FileText> linked = readFile(path("link"));
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(linked->status.st_ino, st.st_ino);
  EXPECT_TRUE(S_ISREG(linked->status.st_mode));
}

TEST_F(FileIoTest, MissingFileKeepsItsErrno) {
  const Result<FileText> read = readFile(path("missing"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().sysErrno(), ENOENT);
  EXPECT_EQ(read.error().text(),
            "open " + path("missing") + ": " + std::strerror(ENOENT));
}

// Only a file that is not there (ENOENT: missing, below a missing
// directory, or a dangling link) reads as nothing; every other error is
// readFile's, and a file that is there is read whole, with room.
TEST_F(FileIoTest, ReadIfExistsGivesNothingOnlyForAMissingFile) {
  writeFile(path("file"), "k1\n");
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  for (const std::string& missing :
       {path("missing"), path("no/such/file"), path("dangling")}) {
    const auto read = readFileIfExists(fileAtPath(missing));
    ASSERT_TRUE(read) << missing << ": " << read.error().text();
    EXPECT_FALSE(read->has_value()) << missing;
  }
  const auto present = readFileIfExists(fileAtPath(path("file")), 100);
  ASSERT_TRUE(present) << present.error().text();
  ASSERT_TRUE(present->has_value());
  EXPECT_EQ((*present)->text, "k1\n");
  EXPECT_GE((*present)->text.capacity(), 3u + 100u);
  EXPECT_EQ((*present)->status.st_size, 3);

  const auto notADirectory =
      readFileIfExists(fileAtPath(path("file") + "/authorized_keys"));
  ASSERT_FALSE(notADirectory);
  EXPECT_EQ(notADirectory.error().text(), "open " + path("file") +
                                              "/authorized_keys: " +
                                              std::strerror(ENOTDIR));
  // A refusal by `accept` is returned as it is.
  const auto refused = readFileIfExists(
      fileAtPath(path("file")), 0,
      [](const struct stat&) -> Status { return fail("not this one"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not this one");
}

// What a wrong path or a hostile account may put where a key or state file
// is expected: each is refused at once, before a byte is read, so that none
// can hang the run (a FIFO without a writer) or fill its memory (a device
// without end, a huge sparse file).
TEST_F(FileIoTest, RefusesWhatIsNotASmallRegularFile) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(std::filesystem::create_directory(path("dir")));
  ASSERT_EQ(::symlink("/dev/zero", path("zero-link").c_str()), 0);
  ASSERT_EQ(::symlink(path("fifo").c_str(), path("fifo-link").c_str()), 0);
  makeSparse(path("over"), (off_t{64} << 20) + 1);
  makeSparse(path("huge"), off_t{50} << 30);

  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {path("fifo"), "not a regular file"},
      {path("fifo-link"), "not a regular file"},
      {path("dir"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {path("zero-link"), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {path("over"), "larger than 64 MiB"},
      {path("huge"), "larger than 64 MiB"},
  };
  for (const Case& c : cases) {
    const Result<FileText> read = readFile(c.path, 10);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().text(), c.path + ": " + c.reason);
  }
}

TEST_F(FileIoTest, ReadsAFileOfExactlyTheLimit) {
  makeSparse(path("limit"), off_t{64} << 20);
  const Result<FileText> read = readFile(path("limit"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->text.size(), std::size_t{64} << 20);
  EXPECT_EQ(read->text.find_first_not_of('\0'), std::string::npos);
}

// A caller's smaller limit holds as the program's does, on both roads that
// read a file, and the error names it.
TEST_F(FileIoTest, ReadsUpToACallersOwnLimit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  writeFile(path("ten"), "0123456789");
  writeFile(path("eleven"), "0123456789a");
  makeSparse(path("mebibyte"), static_cast<off_t>(kMiB));
  makeSparse(path("past-mebibyte"), static_cast<off_t>(kMiB) + 1);
  struct Case {
    std::string name;
    std::size_t limit;
    std::string error; // empty: read whole
  };
  const Case cases[] = {
      {"ten", 10, ""},
      {"eleven", 10, "larger than 10 bytes"},
      {"ten", 9, "larger than 9 bytes"},
      {"mebibyte", kMiB, ""},
      {"past-mebibyte", kMiB, "larger than 1 MiB"},
      {"past-mebibyte", 3 * kMiB, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " within " + std::to_string(c.limit));
    const Result<FileText> read = readFile(path(c.name), 0, {}, c.limit);
    const Result<std::optional<FileText>> ifExists =
        readFileIfExists(fileAtPath(path(c.name)), 0, {}, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(read->text.size(),
                std::filesystem::file_size(path(c.name)));
      ASSERT_TRUE(ifExists) << ifExists.error().text();
      ASSERT_TRUE(*ifExists);
      EXPECT_TRUE((*ifExists)->text == read->text);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), path(c.name) + ": " + c.error);
      ASSERT_FALSE(ifExists);
      EXPECT_EQ(ifExists.error().text(), path(c.name) + ": " + c.error);
    }
  }
}

// Whether a name may be made in a directory is what the kernel's own mkdir
// there then says, for the file-system identity that asks: an account's,
// also in a process whose effective uid stays root's.
TEST_F(FileIoTest, WhetherANameMayBeMadeIsWhatMakingOneMeets) {
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  const mode_t modes[] = {0777, 0733, 0555, 0666, 0700};
  for (const mode_t mode : modes) {
    const std::string where = path("d" + std::to_string(mode));
    ASSERT_TRUE(std::filesystem::create_directory(where));
    ASSERT_EQ(::chmod(where.c_str(), mode), 0);
  }
  // 65534 as the effective uid (a run as that account), or only as the
  // file-system uid of root's process (a root run acting as it).
  const auto compare = [&]() -> std::string {
    for (const mode_t mode : modes) {
      const std::string where = path("d" + std::to_string(mode));
      const UniqueFd fd(
          ::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!fd)
        return "cannot open " + where;
      const int told = createErrno(fd.get());
      const int made = ::mkdirat(fd.get(), "new", 0755) == 0 ? 0 : errno;
      if (told != made)
        return where + ": told " + std::strerror(told) + ", mkdir " +
               std::strerror(made);
    }
    return "";
  };
  EXPECT_EQ(runInChild(ChildUser::Unprivileged, compare), "");
  if (::geteuid() != 0)
    return;
  for (const mode_t mode : modes)
    std::filesystem::remove(path("d" + std::to_string(mode)) + "/new");
  EXPECT_EQ(runInChild(ChildUser::Same, [&]() -> std::string {
              ::setfsgid(65534);
              ::setfsuid(65534);
              if (::geteuid() != 0 || currentFsuid() != 65534)
                return "cannot take file-system uid 65534";
              return compare();
            }),
            "");
}

TEST_F(FileIoTest, UnreadableFileFailsToOpen) {
  const std::string file = path("secret");
  writeFile(file, "x");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  EXPECT_EQ(test::runInChild(test::ChildUser::Unprivileged,
                             [&]() -> std::string {
                               const Result<FileText> read = readFile(file);
                               if (read)
                                 return "read a file of mode 0";
                               return read.error().sysErrno() == EACCES
                                          ? ""
                                          : read.error().text();
                             }),
            "");
}

} // namespace
} // namespace haldrin
