// sync --publish end to end: the built program, as root, against key
// services started on 127.0.0.1, writing published lists under a publish
// directory outside /tmp (whose mode sshd refuses): a root-owned 0755
// directory under /run, made for each test and removed after it. Root,
// because only root can make a directory chain that sshd's rule accepts
// there, and give the list's directories to other accounts.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "client_home.h"
#include "fingerprint.h"
#include "http_test_server.h"
#include "key_lines.h"
#include "ledger.h"
#include "process_util.h"
#include "sshd_places.h"
#include "state_file.h"
#include "test_names.h"
#include "placement.h"
#include "test_util.h"
#include "throwaway_account.h"

namespace haldrin {
namespace {

using namespace std::chrono_literals;

const std::string kOne = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOne one";
const std::string kTwo = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAITwo two";
const std::string kThree = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIThree three";

// The names in a directory.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

struct FileStatus {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool regular;
};

FileStatus statusOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777, S_ISREG(st.st_mode)};
}

class PublishTest : public test::ClientHomeTest {
protected:
  void SetUp() override {
    ClientHomeTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(publish_.make(true));
  }

  // A service whose keys call gets `reply`.
  void serve(Reply reply) {
    service_.emplace([reply](const ReceivedRequest&) { return reply; });
    writeState(service_->url() + "/");
  }
  void serveKeys(const std::string& body) {
    serve(Reply::status(200, "OK", body));
  }

  RunResult sync(std::vector<std::string> more = {}) {
    std::vector<std::string> args = publish_.args();
    args.insert(args.begin(), "sync");
    args.insert(args.end(), more.begin(), more.end());
    return runClient(args, env());
  }

  static std::string lockFile() { return test::lockFileOf("authorized_keys"); }

  std::string synced(std::size_t n, const std::string& path) const {
    return "Synced " + std::to_string(n) + " SSH keys into " + path + "\n";
  }

  std::optional<HttpTestServer> service_;
  test::RootPublishPlaces publish_;
};

TEST_F(PublishTest, TheListIsTheCleanedAnswerExactlyAndNothingElseChanges) {
  // A hand line and a revoked key in the list, which the answer replaces.
  test::writeFile(publish_.list, "# by hand\n" + kThree + "\n");
  serveKeys(R"([")" + kTwo + R"(", " )" + kOne + R"(\t", ")" + kTwo +
            R"(", "\u0020)" + kThree + R"( ", ")" + kOne + R"("])");
  auto r = sync();
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, synced(3, publish_.list));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::readFile(publish_.list),
            kTwo + "\n" + kOne + "\n" + kThree + "\n");
  const FileStatus list = statusOf(publish_.list);
  EXPECT_TRUE(list.regular);
  EXPECT_EQ(list.uid, 0u);
  EXPECT_EQ(list.gid, 0u);
  EXPECT_EQ(list.mode, 0600u);
  // Beside it, the lock file the runs take turns on, root's alone.
  EXPECT_EQ(namesIn(publish_.accountDir),
            (std::set<std::string>{"authorized_keys", lockFile()}));
  const FileStatus lock = statusOf(publish_.accountDir + "/" + lockFile());
  EXPECT_TRUE(lock.regular);
  EXPECT_EQ(lock.uid, 0u);
  EXPECT_EQ(lock.mode, 0600u);
  // The home's file is neither made nor its directory, nor the ledger.
  EXPECT_FALSE(std::filesystem::exists(path("home/.ssh")));
  EXPECT_FALSE(std::filesystem::exists(ledgerPathFor(statePath())));

  // A home file, even one holding a key of the answer, stays as it is, and
  // the list holds that key all the same.
  const std::string home = "# mine\n" + kOne + "\n\n";
  test::writeFile(keysPath(), home);
  ASSERT_EQ(::chmod(keysPath().c_str(), 0600), 0);
  serveKeys(R"([")" + kOne + R"("])");
  r = sync({"--verbose", "--prune=false"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, synced(1, publish_.list));
  EXPECT_EQ(test::readFile(publish_.list), kOne + "\n");
  EXPECT_EQ(test::readFile(keysPath()), home);
  EXPECT_EQ(test::fileMode(keysPath()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(ledgerPathFor(statePath())));
  EXPECT_EQ(namesIn(path("home/.ssh")), std::set<std::string>{"authorized_keys"});
}

TEST_F(PublishTest, AnAnswerWithoutKeysEmptiesTheListAndSaysSo) {
  test::writeFile(publish_.list, kOne + "\n" + kTwo + "\n");
  serveKeys("[]");
  const auto r = sync();
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, synced(0, publish_.list));
  EXPECT_EQ(r.err, "the service listed no keys: the published list " +
                       publish_.list + " is now empty\n");
  ASSERT_TRUE(std::filesystem::is_regular_file(publish_.list));
  EXPECT_EQ(test::readFile(publish_.list), "");
  EXPECT_EQ(test::fileMode(publish_.list), 0600u);
}

// Any local account may hold a lock on whatever it can open: here the
// account's directory as an older unit made it (0755) and a list that an
// older version wrote (0644). Neither holds a run back, which takes turns
// on a lock file that no other account can open, and the list it writes
// is for the account alone.
TEST_F(PublishTest, AnotherAccountsLocksHoldNoRunBack) {
  const std::optional<uid_t> third = test::unusedUid();
  if (!third)
    GTEST_SKIP() << "no unused uid in 60000-64999";
  ASSERT_EQ(::chmod(publish_.accountDir.c_str(), 0755), 0);
  serveKeys(R"([")" + kOne + R"("])");
  const auto first = sync();
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  test::writeFile(publish_.list, kTwo + "\n");
  ASSERT_EQ(::chmod(publish_.list.c_str(), 0644), 0);
  const std::string lock = publish_.accountDir + "/" + lockFile();
  const test::ForeignLocks locks(*third,
                                 {publish_.accountDir, publish_.list, lock});
  ASSERT_EQ(locks.error(), "");
  ASSERT_EQ(locks.held(),
            (std::vector<std::string>{publish_.accountDir, publish_.list}));

  serveKeys(R"([")" + kThree + R"("])");
  const auto r = sync();
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, synced(1, publish_.list));
  EXPECT_EQ(test::readFile(publish_.list), kThree + "\n");
  const FileStatus list = statusOf(publish_.list);
  EXPECT_EQ(list.uid, 0u);
  EXPECT_EQ(list.mode, 0600u);
}

TEST_F(PublishTest, EveryFailedAnswerLeavesTheListAsItWas) {
  struct Case {
    const char* name;
    Reply reply;
    std::string errorPart;
  };
  const Case cases[] = {
      {"an error status", Reply::status(500, "Internal Server Error", "down"),
       "500 Internal Server Error"},
      {"a closed connection", Reply::nothing(), "error: Get \""},
      {"broken JSON", Reply::status(200, "OK", R"([")" + kOne + R"(", )"),
       "decode"},
      {"a blank key", Reply::status(200, "OK", R"([")" + kOne + R"(", "  "])"),
       "server returned an empty SSH key"},
      {"no answer before the run's deadline", Reply::nothing().hold(),
       "run deadline exceeded"},
  };
  const std::string before = "# by hand\n" + kThree + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(publish_.list, before);
    ASSERT_EQ(::chmod(publish_.list.c_str(), 0640), 0);
    serve(c.reply);
    const auto r = sync({"--verbose"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("error: "));
    EXPECT_THAT(r.err, HasSubstr(c.errorPart));
    EXPECT_THAT(r.err, Not(HasSubstr("published list")));
    EXPECT_EQ(test::readFile(publish_.list), before);
    EXPECT_EQ(test::fileMode(publish_.list), 0640u);
    EXPECT_EQ(namesIn(publish_.accountDir),
              std::set<std::string>{"authorized_keys"});
  }
}

TEST_F(PublishTest, AMissingAccountDirectoryIsNeverMade) {
  serveKeys(R"([")" + kOne + R"("])");
  std::filesystem::remove(publish_.accountDir);
  for (const std::string& dir : {publish_.base, publish_.base + "/missing"}) {
    SCOPED_TRACE(dir);
    const auto r = runClient({"sync", "--publish", "--publish-dir=" + dir},
                             env());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    const std::string accountDir = dir + "/root";
    EXPECT_EQ(r.err, "error: publish: " + accountDir +
                         " does not exist: the system unit "
                         "haldrin-client-sync@root creates it, or run: "
                         "install -d -o root -m 0700 " +
                         accountDir + "\n");
    EXPECT_THAT(namesIn(publish_.base), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(path("home/.ssh")));
  }
}

// The layout the system unit makes is written into; one that sshd refuses
// (root's directory writable by others) never is, not even by a lock file.
// Which layouts sshd's rule refuses is strict_modes_test's table.
TEST_F(PublishTest, DirectoriesSshdWouldRefuseAreNeverWrittenInto) {
  serveKeys(R"([")" + kOne + R"("])");
  auto r = sync();
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, synced(1, publish_.list));
  EXPECT_EQ(test::readFile(publish_.list), kOne + "\n");

  std::filesystem::remove(publish_.list);
  std::filesystem::remove(publish_.accountDir + "/" + lockFile());
  ASSERT_EQ(::chmod(publish_.accountDir.c_str(), 0757), 0);
  r = sync();
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: publish: sshd would refuse " + publish_.list +
                       ": bad ownership or modes for directory " +
                       publish_.accountDir + "\n");
  EXPECT_THAT(namesIn(publish_.accountDir), IsEmpty());
}

TEST_F(PublishTest, WithAuthorizedKeysTheMergeComesFirstAndEachFileAlone) {
  test::writeFile(keysPath(), "# mine\n" + kTwo + "\n");
  serveKeys(R"([")" + kOne + R"(", ")" + kTwo + R"("])");
  auto r = sync({"--prune", "--authorized-keys", keysPath()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, synced(2, keysPath()) + synced(2, publish_.list));
  EXPECT_EQ(test::readFile(keysPath()), "# mine\n" + kTwo + "\n" + kOne + "\n");
  EXPECT_EQ(test::readFile(publish_.list), kOne + "\n" + kTwo + "\n");
  // The merged file keeps its ledger as a pruning sync does.
  EXPECT_TRUE(std::filesystem::exists(ledgerPathFor(statePath())));

  // A failed merge ends the run: the list stays as it was.
  serveKeys(R"([")" + kThree + R"("])");
  test::writeFile(path("home/file"), "");
  r = sync({"--authorized-keys", path("home/file/authorized_keys")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: open " + path("home/file")));
  EXPECT_EQ(test::readFile(publish_.list), kOne + "\n" + kTwo + "\n");

  // A failed publish after the merge: the merge stands and was told.
  ASSERT_EQ(::chmod(publish_.accountDir.c_str(), 0757), 0);
  r = sync({"--authorized-keys", keysPath()});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, synced(1, keysPath()));
  EXPECT_EQ(r.err, "error: publish: sshd would refuse " + publish_.list +
                       ": bad ownership or modes for directory " +
                       publish_.accountDir + "\n");
  EXPECT_EQ(test::readFile(keysPath()),
            "# mine\n" + kTwo + "\n" + kOne + "\n" + kThree + "\n");
  EXPECT_EQ(test::readFile(publish_.list), kOne + "\n" + kTwo + "\n");
}

TEST_F(PublishTest, VerboseTellsWhatTheListGainedAndLost) {
  const std::string a = test::ed25519Line('a', "alice@laptop");
  const std::string b = test::ed25519Line('b', "bob@desk");
  const std::string c = test::ed25519Line('c', "carol@phone");
  serveKeys(R"([")" + b + R"(", ")" + c + R"("])");
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    test::writeFile(publish_.list, a + "\n" + b + "\n");
    const auto r = sync({verbose ? "--verbose" : "--verbose=false"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, synced(2, publish_.list));
    EXPECT_EQ(test::readFile(publish_.list), b + "\n" + c + "\n");
    if (!verbose) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_THAT(r.err, StartsWith("request: GET "));
    EXPECT_THAT(r.err,
                HasSubstr("\nadded to published list: " + describeKeyLine(c) +
                          "\nremoved from published list: " +
                          describeKeyLine(a) +
                          "\npublished list: 1 added, 1 removed, 1 "
                          "unchanged\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("\nadded: ")));
  }
}

TEST_F(PublishTest, ARootRunForAnAccountPublishesAsThatAccount) {
  // The account's home and state file lie in the test's directory, which
  // the account must be able to reach once the run has become it.
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  const std::string name = "hpub" + std::to_string(::getpid() % 100000);
  const std::string home = path("account");
  test::ThrowawayAccount account(name, home);
  if (!account.error().empty())
    GTEST_SKIP() << "cannot add an account: " << account.error();
  serveKeys(R"([")" + kOne + R"("])");
  const std::string state = home + "/state.json";
  test::writeFile(state, test::readFile(statePath()));
  ASSERT_EQ(::chmod(state.c_str(), 0600), 0);
  for (const std::string& part : {home, state})
    ASSERT_EQ(::chown(part.c_str(), account.uid(), account.gid()), 0);

  // The account's directory as `install -d -o ACCOUNT -m 0700` makes it,
  // with a link that the account planted to a file of root's.
  const std::string accountDir = publish_.base + "/" + name;
  const std::string list = accountDir + "/authorized_keys";
  const std::string rootFile = publish_.base + "/root-file";
  test::writeFile(rootFile, "root's own\n");
  ASSERT_EQ(::chmod(rootFile.c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(accountDir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(accountDir.c_str(), account.uid(), account.gid()), 0);
  std::filesystem::create_symlink(rootFile, list);
  ASSERT_EQ(::lchown(list.c_str(), account.uid(), account.gid()), 0);

  test::RunOptions options = env();
  // A process that has acted as another account is no longer dumpable,
  // and then LeakSanitizer cannot stop its threads to look for leaks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] =
      std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  const auto r = runClient({"sync", "--publish", "--publish-dir", publish_.base,
                            "--state", state, "--verbose"},
                           options);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, synced(1, list));
  const FileStatus written = statusOf(list);
  EXPECT_TRUE(written.regular) << "the link is replaced, not followed";
  EXPECT_EQ(written.uid, account.uid());
  EXPECT_EQ(written.gid, account.gid());
  EXPECT_EQ(written.mode, 0600u);
  EXPECT_EQ(test::readFile(list), kOne + "\n");
  EXPECT_EQ(test::readFile(rootFile), "root's own\n");
  EXPECT_EQ(statusOf(rootFile).uid, 0u);
  EXPECT_EQ(namesIn(accountDir),
            (std::set<std::string>{"authorized_keys", lockFile()}));
  // The lock file is the account's, made by the run as the account.
  const FileStatus lock = statusOf(accountDir + "/" + lockFile());
  EXPECT_EQ(lock.uid, account.uid());
  EXPECT_EQ(lock.gid, account.gid());
  EXPECT_EQ(lock.mode, 0600u);
  EXPECT_FALSE(std::filesystem::exists(home + "/.ssh"));
  // Root's own list was not touched on the way.
  EXPECT_THAT(namesIn(publish_.accountDir), IsEmpty());
}

TEST_F(PublishTest, AUidWithoutANameHasNoListToPublish) {
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  const std::optional<uid_t> uid = test::unusedUid();
  if (!uid)
    GTEST_SKIP() << "no unused uid in 60000-64999";
  serveKeys(R"([")" + kOne + R"("])");
  const std::string home = path("nameless");
  const std::string state = home + "/state.json";
  test::writeFile(state, test::readFile(statePath()));
  ASSERT_EQ(::chmod(state.c_str(), 0600), 0);
  for (const std::string& part : {home, state})
    ASSERT_EQ(test::giveTo(part, *uid), "");
  test::RunOptions options = env();
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] =
      std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  const auto r = runClient(
      {"sync", "--publish", "--publish-dir", publish_.base, "--state", state},
      options);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: publish: uid " + std::to_string(*uid) +
                       " has no entry in the account database\n");
  EXPECT_THAT(namesIn(publish_.base), ElementsAre("root"));
  EXPECT_TRUE(service_->requests().empty()) << "nothing is asked first";
}

} // namespace
} // namespace haldrin
