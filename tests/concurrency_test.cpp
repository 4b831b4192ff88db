// Many syncs into one authorized_keys file at the same moment, as
// overlapping timer runs or several accounts' jobs may do. The runs take
// turns on the file's lock file, each reading the file its
// predecessor left, so every run succeeds and the file ends with every key
// of every run: none is lost to a rename that came later, and no line is
// partial or repeated.
#include <algorithm>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>

#include "dev_service_process.h"
#include "http_request.h"
#include "http_test_server.h"
#include "key_lines.h"
#include "process_util.h"
#include "state_file.h"
#include "test_names.h"
#include "test_util.h"

namespace haldrin {
namespace {

constexpr int kRuns = 20;
constexpr int kSharedKeys = 2000;

std::string sharedKey(int i) {
  return test::keyLineLike("Shared" + std::to_string(i),
                           "shared" + std::to_string(i) + "@host");
}
std::string ownKey(int run) {
  return "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABOwn" + std::to_string(run) + " run" +
         std::to_string(run) + "@host";
}
std::string serverKeyOf(int run) {
  return "Conc" + std::to_string(1000 + run);
}

class ConcurrencyTest : public test::TempDirTest {
protected:
  // Starts kRuns syncs into `keys` at once, run N with the state file that
  // stateName(N) names in the temporary directory, and waits for all; each
  // must succeed and report `keysEach` keys.
  template <typename StateName>
  void syncAllAtOnce(const std::string& keys, StateName stateName,
                     int keysEach) {
    const test::RunOptions options = test::isolatedOptions(dir().string());
    std::vector<test::RunResult> results(kRuns);
    std::vector<std::thread> threads;
    for (int run = 0; run < kRuns; ++run)
      threads.emplace_back([&, run] {
        results[run] = test::runClient(
            {"sync", "--state", path(stateName(run)), "--authorized-keys", keys},
            options);
      });
    for (auto& t : threads)
      t.join();
    for (int run = 0; run < kRuns; ++run) {
      EXPECT_EQ(results[run].exitStatus, 0) << results[run].err;
      EXPECT_EQ(results[run].out, "Synced " + std::to_string(keysEach) +
                                      " SSH keys into " + keys + "\n");
    }
  }
};

TEST_F(ConcurrencyTest, TwentySyncsAtOnceLeaveOneCompleteFile) {
  std::string shared = "[";
  for (int i = 0; i < kSharedKeys; ++i)
    shared += (i ? ",\"" : "\"") + sharedKey(i) + "\"";
  // Each run is its own registered server and gets the shared keys plus
  // one of its own, so that the file shows whose rename came last.
  HttpTestServer service([&shared](const ReceivedRequest& r) {
    for (int run = 0; run < kRuns; ++run)
      if (r.target.find("serverKey=" + serverKeyOf(run) + "&") !=
          std::string::npos)
        return Reply::status(200, "OK",
                             shared + ",\"" + ownKey(run) + "\"]");
    return Reply::status(403, "Forbidden", "unknown server");
  });

  const std::string keys = path("home/.ssh/authorized_keys");
  const std::string old = "# hand-written\nssh-ed25519 AAAAold old@host\n";
  test::writeFile(keys, old);
  ASSERT_EQ(::chmod(keys.c_str(), 0644), 0);
  for (int run = 0; run < kRuns; ++run)
    test::writeFile(path("state" + std::to_string(run) + ".json"),
                    serializeState({.APIBaseURL = service.url() + "/",
                                    .UserKey = "ConcUser",
                                    .ServerKey = serverKeyOf(run),
                                    .Name = "concurrent",
                                    .CreatedAt = {}}));

  syncAllAtOnce(
      keys, [](int run) { return "state" + std::to_string(run) + ".json"; },
      kSharedKeys + 1);

  // The old lines, the shared keys, then the own keys of every run, in the
  // order they took turns: complete lines, none twice, nothing from outside.
  std::string expectedStart = old;
  for (int i = 0; i < kSharedKeys; ++i)
    expectedStart += sharedKey(i) + "\n";
  const std::string content = test::readFile(keys);
  ASSERT_TRUE(content.starts_with(expectedStart)) << content.substr(0, 300);
  ASSERT_TRUE(content.ends_with("\n"));
  std::set<std::string> own;
  for (int run = 0; run < kRuns; ++run)
    own.insert(ownKey(run));
  std::istringstream rest(content.substr(expectedStart.size()));
  int tail = 0;
  std::set<std::string> seen;
  for (std::string line; std::getline(rest, line); ++tail) {
    EXPECT_TRUE(own.contains(line)) << "unexpected line: " << line;
    EXPECT_TRUE(seen.insert(line).second) << "repeated line: " << line;
  }
  EXPECT_EQ(tail, kRuns);
  EXPECT_EQ(seen, own);
  EXPECT_EQ(test::fileMode(keys), 0644);
  for (const auto& entry :
       std::filesystem::directory_iterator(path("home/.ssh")))
    EXPECT_THAT(entry.path().filename().string(),
                AnyOf("authorized_keys", test::lockFileOf("authorized_keys")))
        << "left behind: " << entry.path();
}

// Two key services that answer different keys, and syncs from both at
// once, each run for an account of its own that holds its service's shared
// keys and one key of the run's: a run that read the file before another
// one renamed its result would, without turns, drop that run's keys.
TEST_F(ConcurrencyTest, SyncsFromTwoServicesAtOnceKeepEveryKeyOfBoth) {
  if (test::devServicePath().empty())
    GTEST_SKIP() << test::kDevServiceNotBuilt;
  constexpr int kKeysEach = 50;
  auto keyOf = [](const std::string& tag) {
    return test::keyLineLike(tag, tag + "@host");
  };
  struct Service {
    std::string tag;
    std::unique_ptr<test::DevServiceProcess> process;
    std::vector<std::string> shared;
  };
  Service services[2] = {{"a", nullptr, {}}, {"b", nullptr, {}}};
  for (Service& s : services) {
    s.process = std::make_unique<test::DevServiceProcess>(
        test::devServicePath(), std::vector<std::string>{"--authorize-all"});
    ASSERT_EQ(s.process->error(), "");
    for (int i = 0; i < kKeysEach; ++i)
      s.shared.push_back(keyOf(s.tag + std::to_string(i)));
  }
  // Run r syncs from service r % 2 as account "TwoSvc<r>".
  std::vector<std::string> own;
  for (int run = 0; run < kRuns; ++run) {
    const Service& s = services[run % 2];
    const std::string number = (run < 10 ? "0" : "") + std::to_string(run);
    const std::string userKey = "TwoSvc" + number;
    const std::string serverKey = "TwoSrv" + number;
    const std::string url = s.process->url();
    const auto registered = test::httpRequest(
        "POST", url + "api/Sync/servers",
        R"({"userKey":")" + userKey + R"(","serverKey":")" + serverKey +
            R"(","name":"two"})",
        "application/json");
    ASSERT_EQ(registered.status, 200) << registered.error << registered.body;
    own.push_back(keyOf("run" + number));
    std::string body;
    for (const std::string& key : s.shared)
      body += key + "\n";
    body += own.back() + "\n";
    const auto added = test::httpRequest(
        "POST", url + "admin/accounts/" + userKey + "/keys", body);
    ASSERT_EQ(added.status, 200) << added.error << added.body;
    test::writeFile(path("state" + number + ".json"),
                    serializeState({.APIBaseURL = url,
                                    .UserKey = userKey,
                                    .ServerKey = serverKey,
                                    .Name = "two",
                                    .CreatedAt = {}}));
  }

  const std::string keys = path("home/.ssh/authorized_keys");
  const std::string old = "# hand-written\nssh-ed25519 AAAAold old@host\n";
  test::writeFile(keys, old);
  syncAllAtOnce(
      keys,
      [](int run) {
        return "state" + std::string(run < 10 ? "0" : "") +
               std::to_string(run) + ".json";
      },
      kKeysEach + 1);

  // The old lines first, then every key of both services and of every run,
  // each once; each service's shared keys in their own order.
  const std::string content = test::readFile(keys);
  ASSERT_TRUE(content.starts_with(old)) << content.substr(0, 300);
  std::vector<std::string> added;
  std::istringstream rest(content.substr(old.size()));
  for (std::string line; std::getline(rest, line);)
    added.push_back(line);
  std::set<std::string> want(own.begin(), own.end());
  for (const Service& s : services) {
    want.insert(s.shared.begin(), s.shared.end());
    std::vector<std::string> mine;
    std::copy_if(added.begin(), added.end(), std::back_inserter(mine),
                 [&](const std::string& line) {
                   return std::find(s.shared.begin(), s.shared.end(), line) !=
                          s.shared.end();
                 });
    EXPECT_EQ(mine, s.shared) << "service " << s.tag;
  }
  EXPECT_EQ(std::set<std::string>(added.begin(), added.end()), want);
  EXPECT_EQ(added.size(), want.size()) << "a line twice";
  for (const auto& entry :
       std::filesystem::directory_iterator(path("home/.ssh")))
    EXPECT_THAT(entry.path().filename().string(),
                AnyOf("authorized_keys", test::lockFileOf("authorized_keys")))
        << "left behind: " << entry.path();
}

} // namespace
} // namespace haldrin
