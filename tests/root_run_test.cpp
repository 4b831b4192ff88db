// Runs as root on an account's paths: the built program, as root, against
// a key service on 127.0.0.1, with an account that has no entry in the
// account database (a free uid in 60000-64999) and owns a home in the
// test's directory. The account's links must not lead root's writes or
// reads anywhere the account could not go itself, and what root creates
// for the account must belong to it. Skipped when not run as root.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "client_home.h"
#include "dry_run_report.h"
#include "fingerprint.h"
#include "http_test_server.h"
#include "process_util.h"
#include "test_names.h"
#include "test_util.h"
#include "throwaway_account.h"

namespace haldrin {
namespace {

using test::giveTo;

constexpr const char* kNewKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIRoot new";
// A key that a pruning sync added once and the service no longer lists.
constexpr const char* kRevokedKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIRevoked old";

// The places of one case, each in a directory of its own.
struct Places {
  std::string base;      // root's, 0755
  std::string home;      // the account's, 0755
  std::string rootOnly;  // root's directory, 0755, that must stay empty
  std::string rootState; // a state file of root's, in root's directory
};

struct Owner {
  uid_t uid;
  mode_t mode; // permission bits; 0: not checked
  // The group; unset: root's for root, else the overflow group that a uid
  // without an entry in the account database acts with.
  std::optional<gid_t> gid = std::nullopt;
};

class RootRunTest : public test::TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (::geteuid() != 0)
      GTEST_SKIP() << "runs as root";
    const std::optional<uid_t> free = test::unusedUid();
    if (!free)
      GTEST_SKIP() << "no unused uid in 60000-64999";
    uid_ = *free;
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    // The account reaches its files through the test's directory, which a
    // TMPDIR below a directory only root may enter (/root, 0700) keeps out.
    if (const std::string refused = test::accessAs(uid_, dir().string(), X_OK);
        !refused.empty())
      FAIL() << "uid " << uid_ << " cannot enter the test's directory "
             << dir().string() << ": " << refused
             << "; set TMPDIR to a directory every account may enter";
    service_.emplace([](const ReceivedRequest& r) {
      if (r.method == "POST")
        return Reply::status(200, "OK");
      return Reply::status(200, "OK", std::string("[\"") + kNewKey + "\"]");
    });
  }

  Places placesFor(const std::string& name) {
    const Places p{.base = path(name),
                   .home = path(name + "/home"),
                   .rootOnly = path(name + "/root-only"),
                   .rootState = path(name + "/root-conf/state.json")};
    std::filesystem::create_directories(p.home);
    std::filesystem::create_directories(p.rootOnly);
    EXPECT_EQ(giveTo(p.home, uid_), "");
    writeState(p.rootState);
    return p;
  }

  void writeState(const std::string& file) {
    test::writeStateFile(file, service_->url() + "/", "root-run");
  }

  // The state file of an account, in its home, all of it the account's.
  std::string writeAccountState(const Places& p) {
    const std::string file = p.home + "/.config/haldrin-client/state.json";
    writeState(file);
    for (const std::string& part :
         {p.home + "/.config", p.home + "/.config/haldrin-client", file})
      EXPECT_EQ(giveTo(part, uid_), "");
    return file;
  }

  test::RunResult run(const std::vector<std::string>& args) {
    test::RunOptions options = test::isolatedOptions(dir().string());
    // A process that has acted as another account is no longer dumpable,
    // and then LeakSanitizer cannot stop its threads to look for leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    return test::runClient(args, options);
  }

  std::vector<std::string> syncArgs(const std::string& state,
                                    const std::string& keys) const {
    return {"sync", "--state", state, "--authorized-keys", keys};
  }
  std::vector<std::string> registerArgs(const std::string& state) const {
    return {"register", "ABCD1234", "--api", service_->url() + "/",
            "--state", state};
  }

  // Empty when `path` has the owner, group and mode of `want`, else what
  // differs.
  static std::string checkOwner(const std::string& path, Owner want) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return path + " is missing";
    // Files made as an account without an entry get the overflow group.
    const gid_t group =
        want.gid ? *want.gid : want.uid == 0 ? 0 : test::overflowGid();
    if (st.st_uid != want.uid || st.st_gid != group)
      return path + " belongs to " + std::to_string(st.st_uid) + ":" +
             std::to_string(st.st_gid);
    if (want.mode != 0 && (st.st_mode & 07777) != want.mode)
      return path + " has mode " + std::to_string(st.st_mode & 07777);
    return "";
  }

  uid_t uid_ = 0;
  std::optional<HttpTestServer> service_;
};

// Each refused run: status 1, one error line, and nothing written where
// the account's links or word pointed.
TEST_F(RootRunTest, AccountsLinksDoNotLeadRootElsewhere) {
  struct Case {
    const char* name;
    // Sets the case up; returns the arguments.
    std::function<std::vector<std::string>(const Places&)> setup;
    // The error line, with HOME and ROOT for the places, UID for the uid.
    std::string error;
  };
  const std::string secretText = "root's secret\n";
  const Case cases[] = {
      {"ssh directory linked to root's directory",
       [&](const Places& p) {
         std::filesystem::create_directory_symlink(p.rootOnly,
                                                   p.home + "/.ssh");
         EXPECT_EQ(giveTo(p.home + "/.ssh", uid_), "");
         return syncArgs(p.rootState, p.home + "/.ssh/authorized_keys");
       },
       "error: acting as uid UID: open HOME/\\.ssh/\\.authorized_keys\\."
       "haldrin-client-lock: Permission denied\n"},
      {"authorized_keys linked to a file the account cannot read",
       [&](const Places& p) {
         test::writeFile(p.rootOnly + "/secret", secretText);
         EXPECT_EQ(::chmod((p.rootOnly + "/secret").c_str(), 0600), 0);
         std::filesystem::create_directory(p.home + "/.ssh");
         EXPECT_EQ(giveTo(p.home + "/.ssh", uid_), "");
         std::filesystem::create_symlink(p.rootOnly + "/secret",
                                         p.home + "/.ssh/authorized_keys");
         EXPECT_EQ(giveTo(p.home + "/.ssh/authorized_keys", uid_), "");
         return syncArgs(p.rootState, p.home + "/.ssh/authorized_keys");
       },
       "error: acting as uid UID: open HOME/\\.ssh/authorized_keys: "
       "Permission denied\n"},
      {"state directory linked to root's directory",
       [&](const Places& p) {
         std::filesystem::create_directory_symlink(p.rootOnly,
                                                   p.home + "/.config");
         EXPECT_EQ(giveTo(p.home + "/.config", uid_), "");
         return registerArgs(p.home + "/.config/haldrin-client/state.json");
       },
       "error: mkdir ROOT/haldrin-client: Permission denied\n"},
      {"the account's state file makes the whole run the account's",
       [&](const Places& p) {
         return syncArgs(writeAccountState(p), p.rootOnly + "/keys");
       },
       "error: open ROOT/\\.keys\\.haldrin-client-lock: Permission "
       "denied\n"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Places p = placesFor("refused" + std::to_string(index++));
    // The secret, when there is one, is the root-only place's one file.
    const std::vector<std::string> args = c.setup(p);
    const test::RunResult r = run(args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    std::string want = c.error;
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"HOME", p.home},
          {"ROOT", p.rootOnly},
          {"UID", std::to_string(uid_)}})
      for (std::size_t at; (at = want.find(name)) != std::string::npos;)
        want.replace(at, name.size(), value);
    EXPECT_THAT(r.err, MatchesRegex(want));

    std::vector<std::string> inRootOnly;
    for (const auto& entry : std::filesystem::directory_iterator(p.rootOnly))
      inRootOnly.push_back(entry.path().filename());
    const bool hasSecret = inRootOnly == std::vector<std::string>{"secret"};
    EXPECT_TRUE(inRootOnly.empty() || hasSecret)
        << "written into root's directory: " << testing::PrintToString(
               inRootOnly);
    if (hasSecret) {
      EXPECT_EQ(test::readFile(p.rootOnly + "/secret"), secretText);
      EXPECT_TRUE(std::filesystem::is_symlink(p.home + "/.ssh/authorized_keys"));
      // Beside the link, the lock file that the run took as the account.
      std::set<std::string> inSsh;
      for (const auto& entry :
           std::filesystem::directory_iterator(p.home + "/.ssh"))
        inSsh.insert(entry.path().filename());
      const std::string lock = test::lockFileOf("authorized_keys");
      EXPECT_EQ(inSsh, (std::set<std::string>{"authorized_keys", lock}));
      EXPECT_EQ(checkOwner(p.home + "/.ssh/" + lock, {uid_, 0600}), "");
    }
  }
}

// A user key file is read with the rights of the account whose territory
// holds it: an account's link to a key file of root's is refused, as the
// account's own run would refuse it, and nothing is sent; root's own key
// file, root's to hand over, registers the account whose state path it is.
TEST_F(RootRunTest, AUserKeyFileIsReadAsTheAccountItBelongsTo) {
  const Places p = placesFor("key-file");
  const std::string rootKey = p.base + "/root-key";
  test::writeFile(rootKey, "ROOTKEY1\n");
  ASSERT_EQ(::chmod(rootKey.c_str(), 0600), 0);
  const std::string link = p.home + "/key";
  std::filesystem::create_symlink(rootKey, link);
  ASSERT_EQ(giveTo(link, uid_), "");
  const std::string api = service_->url() + "/";
  const std::string accountState = p.home + "/.config/haldrin-client/state.json";

  const test::RunResult refused =
      run({"register", "--user-id-file", link, "--api", api, "--state",
           accountState});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.err, "error: open " + link + ": Permission denied\n");
  EXPECT_TRUE(service_->requests().empty());

  const test::RunResult taken =
      run({"register", "--user-id-file", rootKey, "--api", api, "--state",
           accountState});
  ASSERT_EQ(taken.exitStatus, 0) << taken.err;
  const std::vector<ReceivedRequest> requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].body, HasSubstr("\"userKey\":\"ROOTKEY1\""));
  EXPECT_EQ(checkOwner(accountState, {uid_, 0600}), "");
}

// Each accepted run: status 0, and every file and directory made or
// replaced has the owner it should.
// A state path that no one can make (a file where its directory must be)
// is found out by the save, after the service was told, for root as for
// any account: root's run must not stop before the request where the
// account's would have made it.
TEST_F(RootRunTest, RegisterTellsTheServiceBeforeAStatePathFails) {
  const Places p = placesFor("register-order");
  test::writeFile(p.base + "/file", "not a directory\n");
  const std::size_t before = service_->requests().size();
  const test::RunResult r = run(registerArgs(p.base + "/file/state.json"));
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("open " + p.base +
                               "/file/state.json: Not a directory"));
  const std::vector<ReceivedRequest> requests = service_->requests();
  ASSERT_EQ(requests.size(), before + 1) << r.err;
  EXPECT_EQ(requests.back().method, "POST");
}

TEST_F(RootRunTest, WhatRootMakesBelongsToThePathsOwner) {
  struct Case {
    const char* name;
    // Sets the case up; returns the arguments.
    std::function<std::vector<std::string>(const Places&)> setup;
    // Paths relative to the case's base, and who must own each.
    std::vector<std::pair<std::string, Owner>> owners;
    // A file relative to the base and its contents afterwards.
    std::pair<std::string, std::string> contents;
  };
  const uid_t u = uid_;
  const std::string added = std::string(kNewKey) + "\n";
  const Case cases[] = {
      {"a missing ssh directory is made as the account",
       [&](const Places& p) {
         return syncArgs(p.rootState, p.home + "/.ssh/authorized_keys");
       },
       {{"home/.ssh", {u, 0}}, {"home/.ssh/authorized_keys", {u, 0600}}},
       {"home/.ssh/authorized_keys", added}},
      {"the account's file in root's directories keeps its owner",
       [&](const Places& p) {
         test::writeFile(p.base + "/etc-keys/account", "old\n");
         EXPECT_EQ(giveTo(p.base + "/etc-keys/account", uid_), "");
         EXPECT_EQ(::chmod((p.base + "/etc-keys/account").c_str(), 0640), 0);
         return syncArgs(p.rootState, p.base + "/etc-keys/account");
       },
       {{"etc-keys", {0, 0}}, {"etc-keys/account", {u, 0640, u}}},
       {"etc-keys/account", "old\n" + added}},
      {"root's own paths stay root's",
       [&](const Places& p) {
         return syncArgs(p.rootState, p.base + "/root-home/.ssh/keys");
       },
       {{"root-home/.ssh", {0, 0}}, {"root-home/.ssh/keys", {0, 0600}}},
       {"root-home/.ssh/keys", added}},
      {"register into the account's home is the account's",
       [&](const Places& p) {
         return registerArgs(p.home + "/.config/haldrin-client/state.json");
       },
       {{"home/.config", {u, 0}},
        {"home/.config/haldrin-client", {u, 0}},
        {"home/.config/haldrin-client/state.json", {u, 0600}}},
       {}},
      {"sync with the account's state into its home",
       [&](const Places& p) {
         return syncArgs(writeAccountState(p),
                         p.home + "/.ssh/authorized_keys");
       },
       {{"home/.ssh", {u, 0}}, {"home/.ssh/authorized_keys", {u, 0600}}},
       {"home/.ssh/authorized_keys", added}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Places p = placesFor("accepted" + std::to_string(index++));
    const test::RunResult r = run(c.setup(p));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto& [relative, owner] : c.owners)
      EXPECT_EQ(checkOwner(p.base + "/" + relative, owner), "");
    if (!c.contents.first.empty()) {
      EXPECT_EQ(test::readFile(p.base + "/" + c.contents.first),
                c.contents.second);
    }
    EXPECT_TRUE(std::filesystem::is_empty(p.rootOnly));
  }
}

} // namespace
} // namespace haldrin

namespace haldrin {
namespace {

// One thing of a layout: made in order, relative to the layout's base.
struct Thing {
  enum Kind { Dir, File, Link } kind;
  std::string path;
  bool account;       // owned by the account, else by root
  mode_t mode = 0755; // directories and files
  std::string text;   // a file's contents ("STATE": a state file;
                      // "LEDGER <file>": a ledger that records kRevokedKey
                      // for <file>, relative to the base), or a link's
                      // target, written relative
  bool rootGroup = false; // the account's, but with group 0
  std::string group = {}; // a directory's or file's group, by name
  // An entry setfacl -m adds to a directory's or file's ACL, "ACCOUNT"
  // standing for the account's uid.
  std::string acl = {};
};

Thing dirOf(std::string path, bool account, mode_t mode = 0755) {
  return {Thing::Dir, std::move(path), account, mode, "", false};
}
// A directory of the account's with root's group, as an account without an
// entry in the account database often has.
Thing dirWithRootGroup(std::string path, mode_t mode) {
  return {Thing::Dir, std::move(path), true, mode, "", true};
}
Thing fileOf(std::string path, bool account, mode_t mode, std::string text) {
  return {Thing::File, std::move(path), account, mode, std::move(text), false};
}
Thing linkOf(std::string path, bool account, std::string target) {
  return {Thing::Link, std::move(path), account, 0, std::move(target), false};
}
Thing withGroup(Thing thing, std::string group) {
  thing.group = std::move(group);
  return thing;
}
Thing withAcl(Thing thing, std::string acl) {
  thing.acl = std::move(acl);
  return thing;
}

// A file in a tree, as a run leaves it: what the two runs must agree on.
struct Entry {
  std::string kind; // "dir", "file", "link"
  mode_t mode;
  uid_t uid;
  gid_t gid;
  std::string content; // a file's bytes or a link's target

  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

// How gtest shows an entry, in a Tree too, rather than as its raw bytes.
void PrintTo(const Entry& e, std::ostream* out) {
  *out << e.kind << " " << std::oct << e.mode << std::dec << " " << e.uid
       << ":" << e.gid << " " << testing::PrintToString(e.content);
}

std::ostream& operator<<(std::ostream& out, const Tree& tree) {
  for (const auto& [path, e] : tree) {
    out << "\n  " << path << " ";
    PrintTo(e, &out);
  }
  return out;
}

Tree snapshot(const std::string& base) {
  Tree tree;
  for (auto it = std::filesystem::recursive_directory_iterator(base);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      continue;
    Entry e{.kind = S_ISDIR(st.st_mode)   ? "dir"
                    : S_ISLNK(st.st_mode) ? "link"
                                          : "file",
            .mode = static_cast<mode_t>(st.st_mode & 07777),
            .uid = st.st_uid,
            .gid = st.st_gid,
            .content = {}};
    if (S_ISLNK(st.st_mode)) {
      e.content = std::filesystem::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
      e.content = test::readFile(path);
    }
    // The ledger names a file by its absolute path: the two copies of a
    // layout agree on it below their bases.
    for (std::size_t at; (at = e.content.find(base)) != std::string::npos;)
      e.content.replace(at, base.size(), "BASE");
    tree[path.substr(base.size())] = e;
  }
  return tree;
}

// Root's run beside the account's own run of the same program on a copy of
// the same layout: apart from an account's file in root's directories,
// which root keeps up for it, root may do nothing the account could not do
// itself. So either both runs leave the same files, or root's fails and
// changes nothing. Both run a copy of the program that the account can
// reach, wherever the built one lies.
class RootLayoutTest : public RootRunTest {
protected:
  void SetUp() override {
    RootRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    program_.emplace(HALDRIN_CLIENT_PATH, uid_);
    ASSERT_EQ(program_->error(), "");
  }

  void build(const std::string& base, const std::vector<Thing>& things) {
    std::filesystem::create_directory(base);
    for (const Thing& t : things) {
      const std::string p = base + "/" + t.path;
      switch (t.kind) {
      case Thing::Dir:
        std::filesystem::create_directories(p);
        ASSERT_EQ(::chmod(p.c_str(), t.mode), 0) << p;
        break;
      case Thing::File:
        if (t.text == "STATE")
          writeState(p);
        else if (t.text.starts_with("LEDGER "))
          test::writeFile(p, R"({"version": 2, "files": [{"path": ")" +
                                 base + "/" + t.text.substr(7) +
                                 R"(", "sha256": [")" +
                                 lineDigest(kRevokedKey) + R"("]}]})");
        else
          test::writeFile(p, t.text);
        ASSERT_EQ(::chmod(p.c_str(), t.mode), 0) << p;
        break;
      case Thing::Link:
        ASSERT_EQ(::symlink(t.text.c_str(), p.c_str()), 0) << p;
        break;
      }
      if (t.account) {
        ASSERT_EQ(::lchown(p.c_str(), uid_, t.rootGroup ? 0 : uid_), 0) << p;
      }
      if (!t.group.empty()) {
        const struct group* g = ::getgrnam(t.group.c_str());
        ASSERT_NE(g, nullptr) << t.group;
        ASSERT_EQ(::lchown(p.c_str(), static_cast<uid_t>(-1), g->gr_gid), 0)
            << p;
        // The change of group may clear set-ID bits; the mode is as given.
        ASSERT_EQ(::chmod(p.c_str(), t.mode), 0) << p;
      }
      if (!t.acl.empty()) {
        std::string entry = t.acl;
        entry.replace(entry.find("ACCOUNT"), 7, std::to_string(uid_));
        ASSERT_EQ(test::runQuietly({test::findProgram("setfacl"), "-m",
                                    entry, p}),
                  "");
      }
    }
  }

  test::RunResult runAs(std::optional<uid_t> uid,
                        const std::vector<std::string>& args) {
    test::RunOptions options = test::isolatedOptions(dir().string());
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    options.asUid = uid;
    return test::runProgram(program_->path(), args, options);
  }

  // Root's dry run of `args` on a copy of a layout at `base`, whose state
  // file, when outside it, is in `stateDir`: it changes nothing there, and
  // root's run with --verbose right after it reports what it reported and
  // ends as it ended, and as `plain` (root's run on another copy) ended.
  void expectDryRunForetells(const std::string& base,
                             const std::string& stateDir,
                             const std::vector<std::string>& args,
                             const test::RunResult& plain) {
    const Tree before = snapshot(base);
    const Tree stateBefore = snapshot(stateDir);
    std::vector<std::string> dryArgs = args;
    dryArgs.push_back("--dry-run");
    const test::RunResult dry = runAs(std::nullopt, dryArgs);
    ASSERT_EQ(dry.startError, "");
    EXPECT_EQ(snapshot(base), before) << "root's dry run changed: "
                                      << snapshot(base);
    EXPECT_EQ(snapshot(stateDir), stateBefore);

    std::vector<std::string> verboseArgs = args;
    verboseArgs.push_back("--verbose");
    const test::RunResult verbose = runAs(std::nullopt, verboseArgs);
    ASSERT_EQ(verbose.startError, "");
    EXPECT_EQ(dry.exitStatus, verbose.exitStatus) << dry.err;
    EXPECT_EQ(dry.exitStatus, plain.exitStatus) << dry.err;
    EXPECT_EQ(test::withoutTimes(dry.err), test::withoutTimes(verbose.err));
    EXPECT_EQ(dry.out, test::asDryRunPrintsIt(verbose.out));
  }

  std::optional<test::ProgramCopy> program_;
};

TEST_F(RootLayoutTest, RootDoesOnlyWhatTheAccountCould) {
  const Thing home = dirOf("home/acct", true);
  const Thing ssh = dirOf("home/acct/.ssh", true, 0700);
  const Thing etcKeys = dirOf("etc/keys", false);
  const Thing rootOnly = dirOf("root-only", false, 0700);
  const std::string secret = "root-only line\n";
  enum class Outcome { Written, Refused };
  struct Case {
    const char* name;
    std::vector<Thing> layout;
    // The arguments after "sync"; BASE is the layout's base. Without
    // --state, each run uses a state file of its own outside the layout.
    std::vector<std::string> args;
    Outcome root;
    std::string error; // a part of root's error line, when refused
    // When not empty: a third account, of another uid, holds an exclusive
    // flock on everything it can open of both layouts, of the runs' state
    // files and of the lock files they may use, from before both runs to
    // after them, as any local account may; these paths, relative to the
    // base, must be among what it holds, or the row proves nothing.
    std::vector<std::string> thirdLocks = {};
    // A file relative to the base and what both runs leave in it.
    std::pair<std::string, std::string> after = {};
    // Set where the account's own run is no oracle (root's own files, and
    // what another account than the run's may write): root's run is held
    // to these instead. Written: the file, relative to the base, that root
    // writes, and the uid that must own it.
    std::optional<std::pair<std::string, uid_t>> literal = std::nullopt;
    bool literalRefusal = false; // a refusal held to its text alone
  };

  // An account with a user private group, a group of two accounts and a
  // group of none: a group's write is one account's only in the first.
  const std::string suffix = std::to_string(::getpid() % 100000);
  const test::ThrowawayAccount priv("hcwp" + suffix, path("priv-home"));
  ASSERT_EQ(priv.error(), "");
  const test::ThrowawayGroup pair("hcwg" + suffix, "daemon,bin");
  ASSERT_EQ(pair.error(), "");
  const test::ThrowawayGroup none("hcwn" + suffix, "");
  ASSERT_EQ(none.error(), "");
  const Thing rootKeys = dirOf("root-keys", false);
  const std::vector<std::string> intoEtcKeys{
      "--authorized-keys", "BASE/etc/keys/authorized_keys"};
  const auto rootStateFile = [](mode_t mode, std::string group) {
    return withGroup(fileOf("etc/state/state.json", false, mode, "STATE"),
                     std::move(group));
  };
  const std::vector<std::string> withRootState{
      "--state", "BASE/etc/state/state.json", "--authorized-keys",
      "BASE/root-keys/authorized_keys"};
  const Case cases[] = {
      {"root's link into the account's .ssh",
       {home, ssh, etcKeys, linkOf("etc/keys/acct", false, "../../home/acct/.ssh")},
       {"--authorized-keys", "BASE/etc/keys/acct/authorized_keys"},
       Outcome::Written, ""},
      {"root's link into the account's .ssh, which links to root's",
       {home, etcKeys, rootOnly,
        fileOf("root-only/authorized_keys", false, 0600, secret),
        linkOf("home/acct/.ssh", true, "../../root-only"),
        linkOf("etc/keys/acct", false, "../../home/acct/.ssh")},
       {"--authorized-keys", "BASE/etc/keys/acct/authorized_keys"},
       Outcome::Refused, "Permission denied"},
      {"root's link to root's link to the account's directory",
       {home, ssh, etcKeys, linkOf("etc/l2", false, "../home/acct/.ssh"),
        linkOf("etc/keys/acct", false, "../l2")},
       {"--authorized-keys", "BASE/etc/keys/acct/authorized_keys"},
       Outcome::Written, ""},
      {"the account's directory below root's below the account's",
       {home, dirOf("home/acct/shared", false),
        dirOf("home/acct/shared/mine", true)},
       {"--authorized-keys", "BASE/home/acct/shared/mine/authorized_keys"},
       Outcome::Written, ""},
      {"the account's .ssh linked to root's directory",
       {home, dirOf("root-dir", false),
        linkOf("home/acct/.ssh", true, "../../root-dir")},
       {"--authorized-keys", "BASE/home/acct/.ssh/authorized_keys"},
       Outcome::Refused, "Permission denied"},
      {"\"..\" through the account's link",
       {dirOf("r", false), dirOf("R/sub", false),
        linkOf("r/L", true, "../R/sub")},
       {"--authorized-keys", "BASE/r/L/../keys"},
       Outcome::Refused, "Permission denied"},
      {"a link loop",
       {home, ssh, linkOf("home/acct/.ssh/loop1", true, "loop2"),
        linkOf("home/acct/.ssh/loop2", true, "loop1")},
       {"--authorized-keys", "BASE/home/acct/.ssh/loop1/authorized_keys"},
       Outcome::Refused, "Too many levels of symbolic links"},
      {"the account's state file in root's directory",
       {dirOf("etc/state", false), fileOf("etc/state/state.json", true, 0600, "STATE"),
        dirOf("root-keys", false)},
       {"--state", "BASE/etc/state/state.json", "--authorized-keys",
        "BASE/root-keys/authorized_keys"},
       Outcome::Refused, "Permission denied"},
      {"root's link into the account's state directory",
       {home, dirOf("home/acct/.config/haldrin-client", true),
        fileOf("home/acct/.config/haldrin-client/state.json", true, 0600, "STATE"),
        dirOf("etc/state", false),
        linkOf("etc/state/acct", false, "../../home/acct/.config/haldrin-client"),
        dirOf("root-keys", false)},
       {"--state", "BASE/etc/state/acct/state.json", "--authorized-keys",
        "BASE/root-keys/authorized_keys"},
       Outcome::Refused, "Permission denied"},
      {"a uid without an entry, whose directories have root's group",
       {dirWithRootGroup("home/acct", 0750),
        dirWithRootGroup("home/acct/.ssh", 0750),
        fileOf("group-secret", false, 0640, secret),
        linkOf("home/acct/.ssh/authorized_keys", true, "../../../group-secret")},
       {"--authorized-keys", "BASE/home/acct/.ssh/authorized_keys"},
       Outcome::Refused, "Permission denied"},
      {"the account's ledger linked to root's file, through root's link",
       {home, ssh, dirOf("home/acct/.config/haldrin-client", true),
        fileOf("home/acct/.config/haldrin-client/state.json", true, 0600, "STATE"),
        fileOf("secret.json", false, 0600, "{\"version\": 1, \"files\": {\"root-json\": []}}"),
        linkOf("home/acct/.config/haldrin-client/state.json.ledger", true,
         "../../../../secret.json"),
        dirOf("etc/state", false),
        linkOf("etc/state/acct", false, "../../home/acct/.config/haldrin-client")},
       {"--prune", "--state", "BASE/etc/state/acct/state.json",
        "--authorized-keys", "BASE/home/acct/.ssh/authorized_keys"},
       Outcome::Refused, "Permission denied"},
      {"another account holds locks on the account's 0755 .ssh and its file",
       {home, dirOf("home/acct/.ssh", true, 0755),
        fileOf("home/acct/.ssh/authorized_keys", true, 0644, "# hand\n")},
       {"--authorized-keys", "BASE/home/acct/.ssh/authorized_keys"},
       Outcome::Written, "",
       {"home/acct/.ssh", "home/acct/.ssh/authorized_keys"},
       {"home/acct/.ssh/authorized_keys", std::string("# hand\n") + kNewKey + "\n"}},
      {"another account holds locks on a 0644 state file and ledger, pruning",
       {home, dirOf("home/acct/.ssh", true, 0755),
        fileOf("home/acct/.ssh/authorized_keys", true, 0644,
               std::string("# hand\n") + kRevokedKey + "\n"),
        dirOf("home/acct/.config", true),
        dirOf("home/acct/.config/haldrin-client", true),
        fileOf("home/acct/.config/haldrin-client/state.json", true, 0644, "STATE"),
        fileOf("home/acct/.config/haldrin-client/state.json.ledger", true, 0644,
               "LEDGER home/acct/.ssh/authorized_keys")},
       {"--prune", "--state", "BASE/home/acct/.config/haldrin-client/state.json",
        "--authorized-keys", "BASE/home/acct/.ssh/authorized_keys"},
       Outcome::Written, "",
       {"home/acct/.ssh", "home/acct/.ssh/authorized_keys",
        "home/acct/.config/haldrin-client",
        "home/acct/.config/haldrin-client/state.json",
        "home/acct/.config/haldrin-client/state.json.ledger"},
       {"home/acct/.ssh/authorized_keys", std::string("# hand\n") + kNewKey + "\n"}},
  };
  // Who may write root's places decides whose they are.
  const Case writers[] = {
      {"root's directory that an account's private group may write",
       {withGroup(dirOf("etc/keys", false, 0775), priv.name())},
       intoEtcKeys, Outcome::Written, "", {}, {},
       std::pair{std::string("/etc/keys/authorized_keys"), priv.uid()}},
      {"root's directory that a group of two accounts may write",
       {withGroup(dirOf("etc/keys", false, 0775), pair.name())},
       intoEtcKeys, Outcome::Refused,
       "/etc/keys: writable by " + pair.name(), {}, {}, std::nullopt, true},
      {"root's directory that a group of no account may write",
       {withGroup(dirOf("etc/keys", false, 0775), none.name())},
       intoEtcKeys, Outcome::Refused,
       "/etc/keys: writable by " + none.name(), {}, {}, std::nullopt, true},
      {"root's directory that others may write",
       {dirOf("etc/keys", false, 0777)},
       intoEtcKeys, Outcome::Refused, "/etc/keys: writable by others", {}, {},
       std::nullopt, true},
      {"root's directory whose ACL lets the account write",
       {withAcl(dirOf("etc/keys", false, 0755), "u:ACCOUNT:rwx")},
       intoEtcKeys, Outcome::Refused, "/etc/keys: writable by uid ", {}, {},
       std::nullopt, true},
      {"root's sticky directory, as /tmp, holding the account's",
       {dirOf("tmp", false, 01777), dirOf("tmp/acct", true, 0700)},
       {"--authorized-keys", "BASE/tmp/acct/authorized_keys"},
       Outcome::Written, ""},
      {"the account's sticky directory",
       {dirOf("shared", true, 01777)},
       {"--authorized-keys", "BASE/shared/authorized_keys"},
       Outcome::Refused, "/shared: writable by others", {}, {}, std::nullopt, true},
      {"root's state file that a group of two accounts may write",
       {dirOf("etc/state", false), rootStateFile(0660, pair.name()), rootKeys},
       withRootState, Outcome::Refused,
       "/etc/state/state.json: writable by " + pair.name(), {}, {},
       std::nullopt, true},
      {"root's state file that others may write",
       {dirOf("etc/state", false), rootStateFile(0666, ""), rootKeys},
       withRootState, Outcome::Refused,
       "/etc/state/state.json: writable by others", {}, {}, std::nullopt, true},
      {"root's state file that an account's private group may write",
       {dirOf("etc/state", false), rootStateFile(0660, priv.name()),
        withGroup(dirOf("etc/keys", false, 0775), priv.name())},
       {"--state", "BASE/etc/state/state.json", "--authorized-keys",
        "BASE/etc/keys/authorized_keys"},
       Outcome::Written, "", {}, {},
       std::pair{std::string("/etc/keys/authorized_keys"), priv.uid()}},
  };

  // More than 40 links: root's chain l0 -> l1 -> ... -> l40 -> the .ssh.
  Case chain{"more than 40 links", {home, ssh, dirOf("etc", false)},
             {"--authorized-keys", "BASE/etc/l0/authorized_keys"},
             Outcome::Refused, "Too many levels of symbolic links"};
  for (int i = 0; i <= 40; ++i)
    chain.layout.push_back(linkOf("etc/l" + std::to_string(i), false,
                            i == 40 ? "../home/acct/.ssh"
                                    : "l" + std::to_string(i + 1)));

  // Each run's own state file, when the layout has none.
  const std::string rootState = path("root-state/state.json");
  writeState(rootState);
  const std::string accountState = path("account-state/state.json");
  writeState(accountState);
  for (const std::string& p : {path("account-state"), accountState})
    ASSERT_EQ(giveTo(p, uid_), "");
  const std::optional<uid_t> third = test::unusedUid(uid_ + 1);
  ASSERT_TRUE(third) << "no second unused uid in 60000-64999";
  // What the third account tries to lock: every directory, file and link
  // of both layouts, the runs' own state files and their directories, and
  // the lock file that may stand beside each file.
  const auto everything = [&](const std::vector<std::string>& bases) {
    std::vector<std::string> paths;
    const auto add = [&](const std::string& p) {
      paths.push_back(p);
      const std::filesystem::path at(p);
      paths.push_back(
          (at.parent_path() / test::lockFileOf(at.filename())).string());
    };
    for (const std::string& base : bases) {
      paths.push_back(base);
      for (auto it = std::filesystem::recursive_directory_iterator(base);
           it != std::filesystem::recursive_directory_iterator(); ++it)
        add(it->path().string());
    }
    for (const std::string& state : {rootState, accountState}) {
      paths.push_back(std::filesystem::path(state).parent_path().string());
      add(state);
      add(state + ".ledger");
    }
    return paths;
  };

  std::vector<const Case*> all;
  for (const Case& c : cases)
    all.push_back(&c);
  all.push_back(&chain);
  for (const Case& c : writers)
    all.push_back(&c);
  int index = 0;
  for (const Case* c : all) {
    SCOPED_TRACE(c->name);
    const std::string n = std::to_string(index++);
    const std::string rootBase = path("layout" + n + "-root");
    const std::string accountBase = path("layout" + n + "-account");
    // Root's dry run and the verbose run it foretells, on a copy of their
    // own.
    const std::string dryBase = path("layout" + n + "-dry");
    ASSERT_NO_FATAL_FAILURE(build(rootBase, c->layout));
    ASSERT_NO_FATAL_FAILURE(build(accountBase, c->layout));
    ASSERT_NO_FATAL_FAILURE(build(dryBase, c->layout));
    const Tree before = snapshot(rootBase);
    const bool ownState =
        std::find(c->args.begin(), c->args.end(), "--state") != c->args.end();
    auto argsFor = [&](const std::string& base, const std::string& state) {
      std::vector<std::string> args{"sync"};
      if (!ownState)
        args.insert(args.end(), {"--state", state});
      for (std::string a : c->args) {
        if (a.starts_with("BASE"))
          a.replace(0, 4, base);
        args.push_back(a);
      }
      return args;
    };

    std::optional<test::ForeignLocks> locks;
    if (!c->thirdLocks.empty()) {
      locks.emplace(*third, everything({rootBase, accountBase, dryBase}));
      ASSERT_EQ(locks->error(), "");
      for (const std::string& base : {rootBase, accountBase, dryBase})
        for (const std::string& relative : c->thirdLocks)
          ASSERT_THAT(locks->held(), Contains(base + "/" + relative));
    }

    const test::RunResult root = runAs(std::nullopt, argsFor(rootBase, rootState));
    // A run that never started proves nothing about the layout.
    ASSERT_EQ(root.startError, "");
    const Tree rootTree = snapshot(rootBase);
    ASSERT_NO_FATAL_FAILURE(expectDryRunForetells(
        dryBase, path("root-state"), argsFor(dryBase, rootState), root));
    if (c->literal) {
      EXPECT_EQ(root.exitStatus, 0) << root.err;
      struct stat st {};
      const std::string written = rootBase + c->literal->first;
      ASSERT_EQ(::lstat(written.c_str(), &st), 0) << written;
      EXPECT_EQ(st.st_uid, c->literal->second) << written;
      EXPECT_THAT(test::readFile(written), HasSubstr(kNewKey));
      continue;
    }
    if (c->literalRefusal) {
      EXPECT_EQ(root.exitStatus, 1) << root.err;
      EXPECT_THAT(root.err, HasSubstr(c->error));
      EXPECT_EQ(rootTree, before) << "root's run changed: " << rootTree;
      continue;
    }
    const test::RunResult own =
        runAs(uid_, argsFor(accountBase, accountState));
    ASSERT_EQ(own.startError, "");
    const Tree ownTree = snapshot(accountBase);
    if (locks) {
      locks.reset();
      // The runs' lock files are theirs alone: the third account can open
      // none of them.
      std::set<std::string> lockFiles;
      for (const std::string& p : everything({rootBase, accountBase}))
        if (p.ends_with(".haldrin-client-lock") &&
            std::filesystem::exists(std::filesystem::symlink_status(p)))
          lockFiles.insert(p);
      EXPECT_THAT(lockFiles, Not(IsEmpty()));
      const test::ForeignLocks again(
          *third, std::vector<std::string>(lockFiles.begin(), lockFiles.end()));
      ASSERT_EQ(again.error(), "");
      EXPECT_THAT(again.held(), IsEmpty());
    }
    if (!c->after.first.empty()) {
      for (const std::string& base : {rootBase, accountBase})
        EXPECT_EQ(test::readFile(base + "/" + c->after.first), c->after.second)
            << base;
    }
    if (c->root == Outcome::Written) {
      EXPECT_EQ(root.exitStatus, 0) << root.err;
      EXPECT_EQ(own.exitStatus, 0) << own.err;
      EXPECT_EQ(rootTree, ownTree) << "root's run: " << rootTree
                                   << "\nthe account's run: " << ownTree;
      EXPECT_NE(rootTree, before) << "nothing was written";
    } else {
      EXPECT_EQ(root.exitStatus, 1) << root.err;
      EXPECT_THAT(root.err, HasSubstr(c->error));
      // Apart from the lock files it took as the account before it was
      // refused, which the account's own run leaves too.
      Tree changed = rootTree;
      std::erase_if(changed, [&](const auto& entry) {
        if (!entry.first.ends_with(".haldrin-client-lock") ||
            before.contains(entry.first))
          return false;
        const auto theirs = ownTree.find(entry.first);
        EXPECT_TRUE(theirs != ownTree.end() && theirs->second == entry.second &&
                    entry.second.uid == uid_)
            << entry.first << " is root's run's alone";
        return true;
      });
      EXPECT_EQ(changed, before) << "root's run changed: " << rootTree;
      EXPECT_NE(own.exitStatus, 0) << "the layout lets the account through";
      // Nothing from a file root alone may read reaches the error line.
      EXPECT_THAT(root.err, Not(HasSubstr("root-json")));
      EXPECT_THAT(root.err, Not(HasSubstr("root-only line")));
    }
  }
}

} // namespace
} // namespace haldrin

namespace haldrin {
namespace {

// check as root looks at each file as the one it belongs to: the state file
// (and what is asked on its word) as its owner, the key file as its own
// owner, as sshd reads it at a login.
TEST_F(RootRunTest, CheckActsAsTheOwnerOfEachFile) {
  const std::optional<uid_t> other = test::unusedUid(uid_ + 1);
  if (!other)
    GTEST_SKIP() << "no second unused uid";

  // The account's state file, linked to root's state file, which the
  // account cannot read: check reads nothing of it and asks nothing.
  {
    const Places p = placesFor("linked-state");
    ASSERT_EQ(::chmod((p.base + "/root-conf").c_str(), 0700), 0);
    const std::string state = p.home + "/state.json";
    std::filesystem::create_symlink(p.rootState, state);
    ASSERT_EQ(giveTo(state, uid_), "");
    const std::size_t asked = service_->requests().size();
    const test::RunResult r =
        run({"check", "--state", state, "--authorized-keys",
             p.home + "/.ssh/authorized_keys"});
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("FAIL state file " + state));
    EXPECT_THAT(r.out, HasSubstr("Permission denied"));
    EXPECT_EQ(service_->requests().size(), asked) << r.out;
  }

  // A key file in root's directory that others may write: sync as root
  // refuses it, and check says so.
  {
    const Places p = placesFor("open-keys");
    const std::string open = p.base + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const test::RunResult r =
        run({"check", "--state", p.rootState, "--authorized-keys",
             open + "/authorized_keys"});
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("FAIL authorized_keys " + open +
                                 "/authorized_keys: sync as root refuses "
                                 "it: " + open + ": writable by others"));
  }

  // The account's state file, another account's key file that only that
  // account may read: the preview and the file's findings are read as the
  // file's owner.
  {
    const Places p = placesFor("two-accounts");
    const std::string state = writeAccountState(p);
    const std::string otherHome = p.base + "/other";
    const std::string keys = otherHome + "/.ssh/authorized_keys";
    test::writeFile(keys, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOther old\n");
    ASSERT_EQ(::chmod(keys.c_str(), 0600), 0);
    ASSERT_EQ(::chmod((otherHome + "/.ssh").c_str(), 0700), 0);
    for (const std::string& part : {otherHome, otherHome + "/.ssh", keys})
      ASSERT_EQ(::lchown(part.c_str(), *other, *other), 0);
    const test::RunResult r =
        run({"check", "--state", state, "--authorized-keys", keys});
    EXPECT_THAT(r.out, Not(HasSubstr("Permission denied")));
    EXPECT_THAT(r.out, HasSubstr("next sync: adds 1 keys, 0 already in " +
                                 keys)) << r.out;
  }
}

// The built program may lie below a directory that only root may enter, as
// in a clone under /root (mode 0700): a run as the account could not even
// start it. Such a run says why, and the account can execute a
// ProgramCopy of it.
TEST_F(RootRunTest, TheAccountRunsACopyOfTheProgramItCanReach) {
  const std::string locked = path("locked");
  std::filesystem::create_directories(locked + "/bin");
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  const std::string program = locked + "/bin/haldrin-client";
  std::filesystem::copy_file(HALDRIN_CLIENT_PATH, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(test::accessAs(uid_, program, X_OK), "Permission denied")
      << "the layout does not keep the account out";

  test::RunOptions options = test::isolatedOptions(dir().string());
  options.asUid = uid_;
  const test::RunResult refused =
      test::runProgram(program, {"version"}, options);
  EXPECT_EQ(refused.exitStatus, 127);
  EXPECT_EQ(refused.startError, "the account (uid " + std::to_string(uid_) +
                                    ") cannot execute " + program +
                                    ": Permission denied");
  EXPECT_EQ(refused.err, refused.startError + "\n");

  std::string directory;
  {
    const test::ProgramCopy copy(program, uid_);
    ASSERT_EQ(copy.error(), "");
    directory = std::filesystem::path(copy.path()).parent_path();
    EXPECT_THAT(copy.path(), Not(StartsWith(locked + "/")));
    EXPECT_EQ(test::accessAs(uid_, copy.path(), X_OK), "");
    const test::RunResult r =
        test::runProgram(copy.path(), {"version"}, options);
    EXPECT_EQ(r.startError, "");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("haldrin-client "));
    EXPECT_EQ(r.out, test::runClient({"version"}).out);
  }
  EXPECT_FALSE(std::filesystem::exists(directory))
      << "the copy outlives its object";
}

} // namespace
} // namespace haldrin
