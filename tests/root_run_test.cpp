// Runs as root on an account's paths: the built program, as root, against
// a key service on 127.0.0.1, with an account that has no entry in the
// account database (a free uid in 60000-64999) and owns a home in the
// test's directory. The account's links must not lead root's writes or
// reads anywhere the account could not go itself, and what root creates
// for the account must belong to it. Skipped when not run as root.
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "http_test_server.h"
#include "process_util.h"
#include "state_file.h"
#include "test_util.h"

namespace haldrin {
namespace {

using test::giveTo;
using test::HttpTestServer;
using test::ReceivedRequest;
using test::Reply;
using ::testing::MatchesRegex;

constexpr const char* kNewKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIRoot new";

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
    test::writeFile(file, serializeState({.APIBaseURL = service_->url() + "/",
                                          .UserKey = "ABCD1234",
                                          .ServerKey = "WXYZ5678",
                                          .Name = "root-run",
                                          .CreatedAt = {}}));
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
    if (st.st_uid != want.uid || st.st_gid != want.uid)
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
       "[0-9]+: Permission denied\n"},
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
       "error: mkdir HOME/\\.config/haldrin-client: Permission denied\n"},
      {"the account's state file makes the whole run the account's",
       [&](const Places& p) {
         return syncArgs(writeAccountState(p), p.rootOnly + "/keys");
       },
       "error: open ROOT/\\.authorized_keys\\.[0-9]+: Permission denied\n"},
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
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.home +
                                                                  "/.ssh"),
                              std::filesystem::directory_iterator()),
                1)
          << "the link is the only entry";
    }
  }
}

// Each accepted run: status 0, and every file and directory made or
// replaced has the owner it should.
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
       {{"etc-keys", {0, 0}}, {"etc-keys/account", {u, 0640}}},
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
