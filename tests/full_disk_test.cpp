// Writes that run out of room: a full file system (a small tmpfs, mounted
// when the tests run as root) and a file size limit (RLIMIT_FSIZE). The old
// file must stay as it was, the temporary file must go, and the run must end
// with status 1 and an error line that says what happened where.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "external_servers.h"
#include "http_test_server.h"
#include "key_lines.h"
#include "process_util.h"
#include "state_file.h"
#include "test_names.h"
#include "test_util.h"

namespace haldrin {
namespace {

constexpr const char* kOldKeys = "# hand-written\nssh-ed25519 AAAAold old@h\n";

std::string manyKeys(int count) {
  std::string body = "[";
  for (int i = 0; i < count; ++i)
    body += std::string(i ? ",\"" : "\"") +
            test::keyLineLike(std::to_string(i),
                              "k" + std::to_string(i) + "@host") +
            "\"";
  return body + "]";
}

// Fills the file system holding `dir` up to `leave` free bytes or less.
void fill(const std::string& dir, std::size_t leave) {
  const std::string filler = dir + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  for (;;) {
    const auto space = std::filesystem::space(dir);
    if (space.available <= leave)
      break;
    if (::write(fd, block.data(), block.size()) <= 0)
      break;
  }
  ::close(fd);
}

class FullDiskTest : public test::TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    service_.emplace([](const ReceivedRequest& r) {
      if (r.method == "POST")
        return Reply::status(200, "OK");
      return Reply::status(200, "OK", manyKeys(500));
    });
  }
  void TearDown() override {
    if (mounted_)
      ::umount2(mountPoint().c_str(), MNT_DETACH);
    TempDirTest::TearDown();
  }

  std::string mountPoint() const { return path("small"); }
  std::string keysPath() const { return mountPoint() + "/authorized_keys"; }
  std::string statePath() const { return path("state.json"); }

  // Mounts a tmpfs of `bytes` at mountPoint(); false when that is not
  // allowed here.
  bool mountSmallFileSystem(std::size_t bytes, std::string& why) {
    std::filesystem::create_directories(mountPoint());
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", mountPoint().c_str(), "tmpfs", 0, options.c_str()) !=
        0) {
      why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }

  void writeSyncState() {
    test::writeFile(statePath(), serializeState({.APIBaseURL = service_->url() + "/",
                                                 .UserKey = kUserKey,
                                                 .ServerKey = kServerKey,
                                                 .Name = "disk",
                                                 .CreatedAt = {}}));
  }

  test::RunOptions env() const {
    return test::isolatedOptions(dir().string());
  }

  // The run failed cleanly: one error line naming `dir` and `reason`, the
  // old contents in place with `mode`, no temporary file left.
  void expectCleanFailure(const test::RunResult& r, const std::string& file,
                          const std::string& old, mode_t mode,
                          const std::string& reason) {
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(r.err, MatchesRegex("error: write [^\n]+\n"));
    EXPECT_THAT(r.err, HasSubstr(std::filesystem::path(file).parent_path().string() + "/."));
    EXPECT_THAT(r.err, HasSubstr(reason));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(test::readFile(file), old);
    EXPECT_EQ(test::fileMode(file), mode);
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(file).parent_path())) {
      const std::string name = entry.path().filename();
      const std::string kept = std::filesystem::path(file).filename();
      EXPECT_TRUE(name == kept || name == test::lockFileOf(kept) ||
                  name == "filler")
          << "left behind: " << name;
    }
  }

  std::optional<HttpTestServer> service_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, SyncOntoAFullFileSystem) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string why;
  if (!mountSmallFileSystem(256 * 1024, why))
    GTEST_SKIP() << why;
  writeSyncState();
  test::writeFile(keysPath(), kOldKeys);
  ASSERT_EQ(::chmod(keysPath().c_str(), 0644), 0);

  // No room at all: the write stores nothing.
  fill(mountPoint(), 0);
  auto r = test::runClient({"sync", "--state", statePath(),
                            "--authorized-keys", keysPath()},
                           env());
  expectCleanFailure(r, keysPath(), kOldKeys, 0644, "No space left on device");

  // Room for part of the file: the write stores less than it was given.
  std::filesystem::remove(mountPoint() + "/filler");
  fill(mountPoint(), 8192);
  r = test::runClient({"sync", "--state", statePath(), "--authorized-keys",
                       keysPath()},
                      env());
  expectCleanFailure(r, keysPath(), kOldKeys, 0644, "short write");

  // Once there is room again, the same sync goes through.
  std::filesystem::remove(mountPoint() + "/filler");
  r = test::runClient({"sync", "--state", statePath(), "--authorized-keys",
                       keysPath()},
                      env());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_THAT(test::readFile(keysPath()), ::testing::StartsWith(kOldKeys));
}

TEST_F(FullDiskTest, RegisterOntoAFullFileSystem) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string why;
  if (!mountSmallFileSystem(64 * 1024, why))
    GTEST_SKIP() << why;
  const std::string state = mountPoint() + "/state.json";
  const std::string old = serializeState({.APIBaseURL = "https://old.invalid/",
                                          .UserKey = "OLDUSER1",
                                          .ServerKey = "OLDSRVR1",
                                          .Name = "old",
                                          .CreatedAt = {}});
  test::writeFile(state, old);
  ASSERT_EQ(::chmod(state.c_str(), 0600), 0);
  fill(mountPoint(), 0);
  const auto r = test::runClient({"register", kUserKey, "--api",
                                  service_->url() + "/", "--state", state},
                                 env());
  expectCleanFailure(r, state, old, 0600, "No space left on device");
}

// A file size limit makes the write fail with EFBIG (the program must not
// die of SIGXFSZ, which would leave its temporary file behind), or store
// only up to the limit.
TEST_F(FullDiskTest, SyncUnderAFileSizeLimit) {
  const std::string prlimit = test::findProgram("prlimit");
  if (prlimit.empty())
    GTEST_SKIP() << "prlimit (util-linux) is not installed";
  writeSyncState();
  const std::string keys = path("home/.ssh/authorized_keys");
  test::writeFile(keys, kOldKeys);
  ASSERT_EQ(::chmod(keys.c_str(), 0600), 0);
  const std::vector<std::string> sync = {HALDRIN_CLIENT_PATH, "sync", "--state",
                                         statePath(), "--authorized-keys", keys};

  std::vector<std::string> args = {"--fsize=0", "--"};
  args.insert(args.end(), sync.begin(), sync.end());
  auto r = test::runProgram(prlimit, args, env());
  expectCleanFailure(r, keys, kOldKeys, 0600, "File too large");

  args = {"--fsize=1000", "--"};
  args.insert(args.end(), sync.begin(), sync.end());
  r = test::runProgram(prlimit, args, env());
  expectCleanFailure(r, keys, kOldKeys, 0600, "short write");
}

} // namespace
} // namespace haldrin
