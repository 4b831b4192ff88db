// Many syncs into one authorized_keys file at the same moment, as
// overlapping timer runs or several accounts' jobs may do. There is no
// locking: each run replaces the whole file, and the last rename wins. What
// must hold is that every run succeeds and the file is always one complete
// result of some run, never a mixture or a partial write.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>

#include "http_test_server.h"
#include "process_util.h"
#include "state_file.h"
#include "test_util.h"

namespace haldrin {
namespace {

using test::HttpTestServer;
using test::ReceivedRequest;
using test::Reply;

constexpr int kRuns = 20;
constexpr int kSharedKeys = 2000;

std::string sharedKey(int i) {
  return "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIShared" + std::to_string(i) +
         " shared" + std::to_string(i) + "@host";
}
std::string ownKey(int run) {
  return "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABOwn" + std::to_string(run) + " run" +
         std::to_string(run) + "@host";
}
std::string serverKeyOf(int run) {
  return "Conc" + std::to_string(1000 + run);
}

class ConcurrencyTest : public test::TempDirTest {};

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

  const test::RunOptions options = test::isolatedOptions(dir().string());
  std::vector<test::RunResult> results(kRuns);
  std::vector<std::thread> threads;
  for (int run = 0; run < kRuns; ++run)
    threads.emplace_back([&, run] {
      results[run] = test::runClient(
          {"sync", "--state", path("state" + std::to_string(run) + ".json"),
           "--authorized-keys", keys},
          options);
    });
  for (auto& t : threads)
    t.join();

  for (int run = 0; run < kRuns; ++run) {
    EXPECT_EQ(results[run].exitStatus, 0) << results[run].err;
    EXPECT_EQ(results[run].out, "Synced " + std::to_string(kSharedKeys + 1) +
                                    " SSH keys into " + keys + "\n");
  }

  // The old lines, the shared keys, then the own keys of the runs whose
  // results were read by later runs, ending with the last one's: complete
  // lines, none twice, nothing from outside.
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
  EXPECT_GE(tail, 1);
  EXPECT_EQ(test::fileMode(keys), 0644);
  for (const auto& entry :
       std::filesystem::directory_iterator(path("home/.ssh")))
    EXPECT_EQ(entry.path().filename(), "authorized_keys")
        << "left behind: " << entry.path();
}

} // namespace
} // namespace haldrin
