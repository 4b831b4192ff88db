#include "placement.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/fs.h>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "state_file.h"
#include "test_util.h"

namespace haldrin {
namespace {

using test::ChildUser;
using test::fileMode;
using test::ScopedUmask;
using test::giveTo;
using test::readFile;
using test::runInChild;
using test::writeFile;

// Changes the working directory for the lifetime of the object.
class ScopedChdir {
public:
  explicit ScopedChdir(const std::string& dir)
      : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

private:
  std::filesystem::path old_;
};

TEST(AbsolutePathTest, JoinsTheWorkingDirectoryAndCleans) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/a//b/./c/", "/a/b/c"},
      {"/a/../../b", "/b"},
      {"x/y", cwd + "/x/y"},
      {"./x/../y", cwd + "/y"},
      {".", cwd},
  };
  for (const Case& c : cases) {
    const Result<std::string> got = absolutePath(c.path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

// Replaces the placed file with `content`, mode 0600, through the
// placement: "" when done, else the failing step ("prepare: ..." or
// "commit: ...").
std::string replacePlaced(const Placement& placed, std::string_view content) {
  Result<PreparedReplacement> prepared = prepareReplacement(
      placed, Replacement{.prefix = ".new.", .content = content, .mode = 0600,
                          .owner = std::nullopt});
  if (!prepared)
    return "prepare: " + prepared.error().text();
  if (const Status done = prepared->commit(); !done)
    return "commit: " + done.error().text();
  return "";
}

// The trees of these tests belong to an account that nobody has.
class PlacementTest : public test::UnusedUidTest {
protected:
  // The names in the directory `d`, sorted.
  static std::set<std::string> namesIn(const std::string& d) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(d))
      names.insert(entry.path().filename());
    return names;
  }
};

TEST_F(PlacementTest, WalkFindsTheFirstDirectoryOrLinkOfAnAccount) {
  // dir()/acct          directory of the account
  // dir()/acct/file     the account's file
  // dir()/acct/sub      root's directory inside it
  // dir()/acct/sub/own  the account's directory, reached below
  // dir()/root          root's directory
  // dir()/root/file     the account's file
  // dir()/root/alink    the account's link to dir()/acct/sub
  // dir()/root/rlink    root's link to dir()/acct/sub
  // dir()/root/final    the account's link to /etc
  // dir()/root/rfinal   root's link to the account's file
  // dir()/root/rroot    root's link to root's link to the account's dir
  const std::string d = dir().string();
  for (const char* sub : {"acct/sub/own", "root"})
    ASSERT_TRUE(std::filesystem::create_directories(d + "/" + sub));
  writeFile(d + "/root/file", "x");
  writeFile(d + "/acct/file", "x");
  ASSERT_EQ(::symlink("../acct/sub", (d + "/root/alink").c_str()), 0);
  ASSERT_EQ(::symlink("../acct/sub", (d + "/root/rlink").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (d + "/root/final").c_str()), 0);
  ASSERT_EQ(::symlink("../acct/file", (d + "/root/rfinal").c_str()), 0);
  ASSERT_EQ(::symlink("rlink", (d + "/root/rroot").c_str()), 0);
  for (const char* mine : {"acct", "acct/file", "acct/sub/own", "root/file",
                           "root/alink", "root/final"})
    ASSERT_EQ(giveTo(d + "/" + mine, uid_), "");

  struct Case {
    std::string path;
    std::optional<std::string> owner; // the component that names uid_
    FinalFile final = FinalFile::Ignored;
  };
  const Case cases[] = {
      // Every component root's, or the account's only as the final file.
      {d + "/root", std::nullopt},
      {d + "/root/file", std::nullopt},
      // ... unless the final file counts, as a state file does.
      {d + "/root/file", d + "/root/file", FinalFile::Counts},
      // A final directory of the account's is no directory it enters.
      {d + "/acct", std::nullopt},
      {d + "/acct/x", d + "/acct"},
      {d + "/acct/sub/own/x", d + "/acct"},
      // The walk stops at the first missing component.
      {d + "/missing/acct/x", std::nullopt},
      // A link counts by its own owner, also as the final name.
      {d + "/root/alink/x", d + "/root/alink"},
      {d + "/root/final", d + "/root/final"},
      // Root's link is gone through, and what its target passes counts:
      // the account's directory on the way to root's "sub".
      {d + "/root/rlink/x", d + "/acct"},
      {d + "/root/rroot/x", d + "/acct"},
      {d + "/root/rfinal", d + "/acct"},
      // ".." is the parent of where the kernel is, links resolved.
      {d + "/root/rlink/../file", d + "/acct"},
      {d + "/acct/../root/file", d + "/acct"},
      {d + "/root/../root/./file", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<Placement> placed =
        placePath(c.path, c.final, Judge::FirstOwner);
    ASSERT_TRUE(placed) << c.path << ": " << placed.error().text();
    const std::optional<PathOwner>& owner = placed->owner;
    ASSERT_EQ(owner.has_value(), c.owner.has_value()) << c.path;
    if (!c.owner)
      continue;
    EXPECT_EQ(owner->component, *c.owner) << c.path;
    EXPECT_EQ(owner->uid, uid_) << c.path;
  }

  // A relative path is walked from the working directory.
  ScopedChdir in(d);
  const Result<Placement> relative =
      placePath("acct/x", FinalFile::Ignored, Judge::FirstOwner);
  ASSERT_TRUE(relative && relative->owner.has_value());
  EXPECT_EQ(relative->owner->component, d + "/acct");
}

TEST_F(PlacementTest, WalkFailsAsTheKernelWould) {
  const std::string d = dir().string();
  writeFile(d + "/file", "x");
  ASSERT_EQ(::symlink("loop2", (d + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (d + "/loop2").c_str()), 0);
  // l0 -> l1 -> ... -> l40 -> "." : 41 links, one more than the kernel
  // follows; l1 is 40 links, which it does.
  for (int i = 0; i < 41; ++i)
    ASSERT_EQ(::symlink(i == 40 ? "." : ("l" + std::to_string(i + 1)).c_str(),
                        (d + "/l" + std::to_string(i)).c_str()),
              0);
  struct Case {
    std::string path;
    std::string error; // empty: the walk succeeds
  };
  const Case cases[] = {
      {d + "/file/x", "open " + d + "/file/x: Not a directory"},
      {d + "/loop1/x", "open " + d + "/loop1/x: Too many levels of symbolic links"},
      {d + "/loop1", "open " + d + "/loop1: Too many levels of symbolic links"},
      {d + "/l0/x", "open " + d + "/l0/x: Too many levels of symbolic links"},
      {d + "/l1/x", ""},
      {d + "/missing/../x", "open " + d + "/missing/../x: No such file or directory"},
      {d + "/x/..", "open " + d + "/x/..: Is a directory"},
      {d + "/file/", "open " + d + "/file/: Is a directory"},
  };
  for (const Case& c : cases) {
    const Result<Placement> walked =
        placePath(c.path, FinalFile::Ignored, Judge::FirstOwner);
    if (c.error.empty()) {
      EXPECT_TRUE(walked) << c.path << ": " << walked.error().text();
      // The kernel agrees: it reaches the same directory.
      struct stat mine {}, kernels {};
      ASSERT_EQ(::fstat(walked->directory.get(), &mine), 0);
      ASSERT_EQ(::stat(d.c_str(), &kernels), 0);
      EXPECT_EQ(mine.st_ino, kernels.st_ino);
      EXPECT_EQ(walked->name, "x");
    } else {
      ASSERT_FALSE(walked) << c.path;
      EXPECT_EQ(walked.error().text(), c.error);
    }
  }
}

// As root, the account a path names does the work while the placement
// lives, and root's own path stays root's; a run that is not root is
// never switched. In children: a switch of the file-system identity makes
// a process undumpable, which the test process must stay for its leak
// check.
TEST_F(PlacementTest, OnlyRootActsAsThePathsOwner) {
  const std::string home = path("home");
  ASSERT_TRUE(std::filesystem::create_directory(home));
  ASSERT_EQ(giveTo(home, uid_), "");
  const std::string file = home + "/.ssh/authorized_keys";

  EXPECT_EQ(runInChild(ChildUser::Same, [&]() -> std::string {
              {
                Result<OwnedPlacement> owned =
                    placeAsOwner(file, FinalFile::Ignored, Acting::WhilePlaced);
                if (!owned)
                  return owned.error().text();
                if (!owned->account || owned->account->uid != uid_ ||
                    currentFsuid() != uid_)
                  return "the account's identity is not in force";
                if (owned->placed.missing !=
                    std::vector<std::string>{".ssh"})
                  return "not walked to the account's home";
              }
              if (currentFsuid() != 0)
                return "root's identity is not back";
              Result<OwnedPlacement> roots =
                  placeAsOwner(path("elsewhere/file"), FinalFile::Ignored,
                               Acting::WhilePlaced);
              if (!roots)
                return roots.error().text();
              return roots->account ? "switched for root's own path" : "";
            }),
            "");
  EXPECT_EQ(runInChild(ChildUser::Unprivileged, [&]() -> std::string {
              Result<OwnedPlacement> other =
                  placeAsOwner(file, FinalFile::Ignored, Acting::WhilePlaced);
              if (!other)
                return other.error().text();
              return other->account ? "a run that is not root switched" : "";
            }),
            "");
}

TEST_F(PlacementTest, MakesMissingDirectoriesLessTheUmask) {
  ScopedUmask umask(027);
  const std::string existing = path("existing");
  ASSERT_TRUE(std::filesystem::create_directory(existing));
  ASSERT_EQ(::chmod(existing.c_str(), 0700), 0);

  Result<Placement> placed = placePath(existing + "/a/b/state.json",
                                       FinalFile::Ignored, Judge::Nothing);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(placed->missing, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(makeDirectories(*placed));
  EXPECT_TRUE(placed->missing.empty());
  EXPECT_EQ(placed->where, existing + "/a/b");
  EXPECT_EQ(fileMode(existing), 0700u);
  EXPECT_EQ(fileMode(existing + "/a"), 0750u);
  EXPECT_EQ(fileMode(existing + "/a/b"), 0750u);
  EXPECT_FALSE(std::filesystem::exists(existing + "/a/b/state.json"));
  // Present already: nothing to do, nothing changed.
  placed = placePath(existing + "/a/b/other", FinalFile::Ignored,
                     Judge::Nothing);
  ASSERT_TRUE(placed && placed->missing.empty());
  ASSERT_TRUE(makeDirectories(*placed));
  EXPECT_EQ(fileMode(existing + "/a/b"), 0750u);
}

TEST_F(PlacementTest, FileInTheWayOfMissingDirectoriesFails) {
  const std::string file = path("file");
  writeFile(file, "x");
  for (const std::string& target :
       {file + "/state.json", file + "/deeper/state.json"}) {
    const Result<Placement> placed =
        placePath(target, FinalFile::Ignored, Judge::Nothing);
    ASSERT_FALSE(placed) << target;
    EXPECT_EQ(placed.error().text(),
              "open " + target + ": " + std::strerror(ENOTDIR));
  }
  EXPECT_EQ(readFile(file), "x");
}

// A link on the way that leads nowhere (a file system not yet mounted
// there, say) is never made real, as "mkdir -p" never makes it, wherever
// its target stops existing; what is missing below a link that leads to a
// directory is made.
TEST_F(PlacementTest, NothingIsMadeBehindALinkToNowhere) {
  const std::string d = dir().string();
  struct Case {
    std::string target; // of home/.ssh
    std::string path;   // below home/.ssh
    bool made;          // whether its directories are made
  };
  const Case cases[] = {
      {"../mnt/keys/ssh", "authorized_keys", false},
      {"../mnt/ssh", "authorized_keys", false},
      {d + "/mnt/ssh", "authorized_keys", false},
      {"../mnt", "sub/authorized_keys", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::filesystem::remove_all(d + "/home");
    std::filesystem::remove_all(d + "/mnt");
    ASSERT_TRUE(std::filesystem::create_directories(d + "/home"));
    ASSERT_TRUE(std::filesystem::create_directories(d + "/mnt"));
    ASSERT_EQ(::symlink(c.target.c_str(), (d + "/home/.ssh").c_str()), 0);

    const std::string shown = d + "/home/.ssh/" + c.path;
    Result<Placement> placed =
        placePath(shown, FinalFile::Ignored, Judge::Nothing);
    ASSERT_TRUE(placed) << placed.error().text();
    const Status made = makeDirectories(*placed);
    if (c.made) {
      EXPECT_TRUE(made) << made.error().text();
      EXPECT_TRUE(std::filesystem::is_directory(d + "/mnt/sub"));
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().text(),
                "mkdir " + d + "/home/.ssh: " + std::strerror(EEXIST));
      EXPECT_TRUE(std::filesystem::is_empty(d + "/mnt"));
    }
  }
}

// What makeDirectories would meet is told before anything is made, in its
// own words: the refusal behind a link to nowhere, and the mkdir that the
// account may not do. Where it may, nothing is said and nothing made.
TEST_F(PlacementTest, WhatMakingDirectoriesWouldMeetIsToldFirst) {
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  struct Case {
    const char* name;
    mode_t mode;         // of the case's directory
    std::string link;    // made at "link" in it, when not empty
    std::string path;    // relative to it
    std::string error;   // makeDirectories' error, the case's directory
                         // as BASE; "" when it succeeds
  };
  const Case cases[] = {
      {"missing in a directory the account may write", 0777, "", "a/b/keys",
       ""},
      {"nothing missing", 0755, "", "keys", ""},
      {"behind a link to nowhere", 0777, "mnt/ssh", "link/keys",
       "mkdir BASE/link: " + std::string(std::strerror(EEXIST))},
      {"missing in a directory the account may not write", 0555, "",
       "a/b/keys", "mkdir BASE/a: " + std::string(std::strerror(EACCES))},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = path("case" + std::to_string(index++));
    ASSERT_TRUE(std::filesystem::create_directory(base));
    if (!c.link.empty()) {
      ASSERT_EQ(::symlink(c.link.c_str(), (base + "/link").c_str()), 0);
    }
    ASSERT_EQ(::chmod(base.c_str(), c.mode), 0);
    std::string want = c.error;
    if (const std::size_t at = want.find("BASE"); at != std::string::npos)
      want.replace(at, 4, base);
    const auto names = [&] {
      std::set<std::string> found;
      for (const auto& entry :
           std::filesystem::recursive_directory_iterator(base))
        found.insert(entry.path().string());
      return found;
    };
    const std::set<std::string> before = names();
    EXPECT_EQ(runInChild(ChildUser::Unprivileged, [&]() -> std::string {
                Result<Placement> placed = placePath(
                    base + "/" + c.path, FinalFile::Ignored, Judge::Nothing);
                if (!placed)
                  return placed.error().text();
                const Status told = checkMakeDirectories(*placed);
                const std::string toldText = told ? "" : told.error().text();
                if (names() != before)
                  return "made while told";
                const Status made = makeDirectories(*placed);
                const std::string madeText = made ? "" : made.error().text();
                if (toldText != madeText)
                  return "told: " + toldText + "; made: " + madeText;
                return madeText == want ? "" : "made: " + madeText;
              }),
              "");
  }
}

// Whatever comes after the walk is done where the walk went: through
// "a/link/.." the kernel goes to the link's target's parent, never back to
// "a", and so must the read, the lock, the temporary file and the rename,
// relative or absolute, link target relative or absolute; a write that
// fails there leaves no temporary file behind.
TEST_F(PlacementTest, WorkIsDoneWhereTheKernelGoes) {
  const std::string d = dir().string();
  struct Case {
    const char* name;
    std::string target; // of a/link
    std::string path;   // the path given, from `d` as working directory
  };
  const Case cases[] = {
      {"relative link, relative path", "../b/c", "a/link/../keys"},
      {"absolute link, relative path", d + "/b/c", "a/link/../keys"},
      {"relative link, absolute path", "../b/c", d + "/a/link/../keys"},
      {"absolute link, absolute path", d + "/b/c", d + "/a/link/../keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(d + "/a");
    std::filesystem::remove_all(d + "/b");
    ASSERT_TRUE(std::filesystem::create_directories(d + "/a"));
    ASSERT_TRUE(std::filesystem::create_directories(d + "/b/c"));
    ASSERT_EQ(::symlink(c.target.c_str(), (d + "/a/link").c_str()), 0);
    writeFile(d + "/a/keys", "a's own\n");
    writeFile(d + "/b/keys", "old\n");
    ScopedChdir in(d);

    Result<Placement> placed =
        placePath(c.path, FinalFile::Ignored, Judge::Nothing);
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(placed->where, d + "/b");
    const Result<std::optional<FileText>> old = readPlaced(*placed);
    ASSERT_TRUE(old && *old) << (old ? "missing" : old.error().text());
    EXPECT_EQ((*old)->text, "old\n");
    Result<UniqueFd> lock = lockPlaced(*placed, test::runDeadline());
    ASSERT_TRUE(lock) << lock.error().text();
    ASSERT_EQ(replacePlaced(*placed, "new\n"), "");

    EXPECT_EQ(readFile(d + "/b/keys"), "new\n");
    EXPECT_EQ(readFile(d + "/a/keys"), "a's own\n");
    EXPECT_EQ(namesIn(d + "/a"), (std::set<std::string>{"keys", "link"}));
    EXPECT_EQ(namesIn(d + "/b"),
              (std::set<std::string>{"c", "keys", test::lockFileOf("keys")}));

    // The rename fails on a directory in the file's place: the temporary
    // file goes from where it was made.
    std::filesystem::remove(d + "/b/keys");
    ASSERT_TRUE(std::filesystem::create_directories(d + "/b/keys/full"));
    placed = placePath(c.path, FinalFile::Ignored, Judge::Nothing);
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_TRUE(replacePlaced(*placed, "new\n").starts_with("commit: "));
    EXPECT_EQ(namesIn(d + "/b"),
              (std::set<std::string>{"c", "keys", test::lockFileOf("keys")}));
    EXPECT_EQ(namesIn(d + "/a"), (std::set<std::string>{"keys", "link"}));
  }
}

// A link at the final name is read through, from the file its target
// reaches (an absolute target from "/", a relative one from the link's
// directory), and replaced itself, in its own directory; as root the
// link's owner, and every component of its target, count.
TEST_F(PlacementTest, AFinalLinkIsReadThroughAndReplacedItself) {
  const std::string d = dir().string();
  ASSERT_TRUE(std::filesystem::create_directories(d + "/t"));
  ASSERT_TRUE(std::filesystem::create_directories(d + "/acct"));
  ASSERT_TRUE(std::filesystem::create_directories(d + "/keys"));
  ASSERT_EQ(giveTo(d + "/acct", uid_), "");
  writeFile(d + "/t/target", "target\n");
  writeFile(d + "/acct/target", "account's\n");
  struct Case {
    const char* name;
    std::string target;               // of keys/link
    bool accountsLink;                // the link is the account's
    std::optional<std::string> owner; // what names the account, as root
    std::string read;                 // through the link
  };
  const Case cases[] = {
      {"absolute target", d + "/t/target", false, std::nullopt, "target\n"},
      {"relative target", "../t/target", false, std::nullopt, "target\n"},
      {"absolute target in the account's directory", d + "/acct/target",
       false, d + "/acct", "account's\n"},
      {"the account's link", d + "/t/target", true, d + "/keys/link",
       "target\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(d + "/keys/link");
    ASSERT_EQ(::symlink(c.target.c_str(), (d + "/keys/link").c_str()), 0);
    if (c.accountsLink) {
      ASSERT_EQ(::lchown((d + "/keys/link").c_str(), uid_, uid_), 0);
    }

    const Result<Placement> judged =
        placePath(d + "/keys/link", FinalFile::Ignored, Judge::FirstOwner);
    ASSERT_TRUE(judged) << judged.error().text();
    ASSERT_EQ(judged->owner.has_value(), c.owner.has_value());
    if (c.owner) {
      EXPECT_EQ(judged->owner->component, *c.owner);
    }

    // Placed beside another file of root's directory, as a ledger beside
    // its state file is, the name is refused just when it names an account.
    const Result<Placement> roots =
        placePath(d + "/keys/state", FinalFile::Counts, Judge::FirstOwner);
    ASSERT_TRUE(roots && !roots->owner);
    const Result<Placement> beside =
        placeBeside(*roots, "link", d + "/keys/link");
    ASSERT_EQ(beside.has_value(), !c.owner.has_value());
    if (c.owner) {
      EXPECT_NE(beside.error().text().find(*c.owner), std::string::npos)
          << beside.error().text();
    }

    const Result<Placement> placed =
        placePath(d + "/keys/link", FinalFile::Ignored, Judge::Nothing);
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(placed->name, "link");
    const Result<std::optional<FileText>> text = readPlaced(*placed);
    ASSERT_TRUE(text && *text) << (text ? "missing" : text.error().text());
    EXPECT_EQ((*text)->text, c.read);
    ASSERT_EQ(replacePlaced(*placed, "new\n"), "");
    EXPECT_FALSE(std::filesystem::is_symlink(d + "/keys/link"));
    EXPECT_EQ(readFile(d + "/keys/link"), "new\n");
    EXPECT_EQ(readFile(d + "/t/target"), "target\n");
    EXPECT_EQ(readFile(d + "/acct/target"), "account's\n");
  }
}

// What the final name leads to decides what a use of it gets: nothing
// there, a file to read, or what is not one; directories are made only
// where "mkdir -p" would make them.
TEST_F(PlacementTest, WhatTheNameLeadsToDecidesTheUse) {
  const std::string d = dir().string();
  ASSERT_TRUE(std::filesystem::create_directories(d + "/dir"));
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("nowhere", (d + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/gone/deeper").c_str(), (d + "/todir").c_str()),
            0);
  writeFile(d + "/file", "text\n");
  struct Case {
    std::string path;
    std::string read;  // what readPlaced gives: "-" for nothing there
    std::string error; // readPlaced's error, or makeDirectories' when the
                       // directory is missing
  };
  const Case cases[] = {
      {d + "/file", "text\n", ""},
      {d + "/absent", "-", ""},
      {d + "/dangling", "-", ""},
      {d + "/dir", "", d + "/dir: not a regular file"},
      {d + "/fifo", "", d + "/fifo: not a regular file"},
      {d + "/new/sub/file", "-", ""},
      {d + "/todir/file", "-", "mkdir " + d + "/todir: File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Placement> placed =
        placePath(c.path, FinalFile::Ignored, Judge::Nothing);
    ASSERT_TRUE(placed) << placed.error().text();
    const Result<std::optional<FileText>> read = readPlaced(*placed);
    if (!placed->missing.empty()) {
      EXPECT_TRUE(read && !*read);
      const Status made = makeDirectories(*placed);
      if (c.error.empty()) {
        EXPECT_TRUE(made) << made.error().text();
        EXPECT_TRUE(std::filesystem::is_directory(
            std::filesystem::path(c.path).parent_path()));
      } else {
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().text(), c.error);
      }
    } else if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), c.error);
    } else {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read ? (*read)->text : "-", c.read);
    }
  }
  // Nothing was made where the dangling link points.
  EXPECT_FALSE(std::filesystem::exists(d + "/gone"));
}

// Races forced between the walk and the use: whatever takes the place of
// what was walked, the use is of what the walk judged.
TEST_F(PlacementTest, WhatWasJudgedIsWhatIsUsed) {
  const std::string d = dir().string();
  const auto stateWith = [](const std::string& userKey) {
    return state{.APIBaseURL = "https://keys.example/",
                 .UserKey = userKey,
                 .ServerKey = "SRVK5678",
                 .Name = "host",
                 .CreatedAt = Timestamp{}};
  };
  ASSERT_TRUE(std::filesystem::create_directories(d + "/etc"));
  ASSERT_TRUE(std::filesystem::create_directories(d + "/other"));
  writeFile(d + "/etc/state.json", serializeState(stateWith("AAAA1111")));
  writeFile(d + "/other/state.json", serializeState(stateWith("BBBB2222")));
  writeFile(d + "/secret", "secret\n");

  // The state file exchanged with another after its judgement.
  Result<Placement> placed = placePath(d + "/etc/state.json",
                                       FinalFile::Counts, Judge::FirstOwner);
  ASSERT_TRUE(placed) << placed.error().text();
  ASSERT_EQ(::renameat2(AT_FDCWD, (d + "/etc/state.json").c_str(), AT_FDCWD,
                        (d + "/other/state.json").c_str(), RENAME_EXCHANGE),
            0)
      << std::strerror(errno);
  const Result<state> loaded = loadState(*placed);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->UserKey, "AAAA1111");

  // A link put at the final name after the walk is not followed.
  placed = placePath(d + "/etc/state.json", FinalFile::Counts,
                     Judge::FirstOwner);
  ASSERT_TRUE(placed) << placed.error().text();
  std::filesystem::remove(d + "/etc/state.json");
  ASSERT_EQ(::symlink((d + "/secret").c_str(),
                      (d + "/etc/state.json").c_str()),
            0);
  const Result<std::optional<FileText>> read = readPlaced(*placed);
  ASSERT_TRUE(read && *read) << (read ? "missing" : read.error().text());
  EXPECT_NE((*read)->text, "secret\n");

  // The directory swapped for a link after the walk: the lock and the file
  // go into the directory that was walked and judged, and sshd's verdict is
  // on it too.
  ASSERT_TRUE(std::filesystem::create_directories(d + "/safe/keys"));
  ASSERT_TRUE(std::filesystem::create_directories(d + "/open"));
  ASSERT_EQ(::chmod((d + "/open").c_str(), 0777), 0);
  placed = placePath(d + "/safe/keys/authorized_keys", FinalFile::Ignored,
                     Judge::FirstOwner);
  ASSERT_TRUE(placed) << placed.error().text();
  std::filesystem::rename(d + "/safe/keys", d + "/safe/moved");
  ASSERT_EQ(::symlink((d + "/open").c_str(), (d + "/safe/keys").c_str()), 0);
  EXPECT_EQ(sshdDirectoriesProblem(*placed, 0, d), "");
  const Result<UniqueFd> lock = lockPlaced(*placed, test::runDeadline());
  ASSERT_TRUE(lock) << lock.error().text();
  ASSERT_EQ(replacePlaced(*placed, "k\n"), "");
  EXPECT_EQ(readFile(d + "/safe/moved/authorized_keys"), "k\n");
  EXPECT_TRUE(std::filesystem::exists(
      d + "/safe/moved/" + test::lockFileOf("authorized_keys")));
  EXPECT_TRUE(std::filesystem::is_empty(d + "/open"));
}

// As root, the account that a path names is taken on for good, and the
// path walked again as that account; root's own path changes nothing.
TEST_F(PlacementTest, PlacedAsItsOwnerForGood) {
  const std::string home = path("home");
  ASSERT_TRUE(std::filesystem::create_directory(home));
  ASSERT_EQ(giveTo(home, uid_), "");
  writeFile(home + "/state.json", "{}\n");
  ASSERT_EQ(giveTo(home + "/state.json", uid_), "");
  EXPECT_EQ(runInChild(ChildUser::Same, [&]() -> std::string {
              Result<OwnedPlacement> roots = placeAsOwner(
                  path("state/state.json"), FinalFile::Counts, Acting::ForGood);
              if (!roots)
                return roots.error().text();
              if (::geteuid() != 0 || roots->account)
                return "dropped for root's own path";
              Result<OwnedPlacement> owned = placeAsOwner(
                  home + "/state.json", FinalFile::Counts, Acting::ForGood);
              if (!owned)
                return owned.error().text();
              uid_t r = 0, e = 0, s = 0;
              if (::getresuid(&r, &e, &s) != 0 || r != uid_ || e != uid_ ||
                  s != uid_)
                return "not every id is the account's";
              // The owner has no entry: the overflow group.
              if (::getgid() != test::overflowGid())
                return "not the overflow group";
              if (!owned->account || owned->account->uid != uid_)
                return "the placement names no account";
              const Result<std::optional<FileText>> text =
                  readPlaced(owned->placed);
              if (!text || !*text || (*text)->text != "{}\n")
                return "the state file was not read as the account";
              return "";
            }),
            "");
}

} // namespace
} // namespace haldrin
