// sync --dry-run end to end: the built program, against a key service on
// 127.0.0.1, run beside the real run it tells of. Every way a sync writes
// is tried with its files there and with nothing there: the dry run must
// leave every file and directory as it found them (no lock file made, no
// temporary file left, not even a directory's time changed), and the real
// run with --verbose, started right after it on the same state, must
// report what the dry run reported and end the same way. The rows that
// publish need root, for a publish directory that sshd's rule accepts.
#include <cstdint>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "client_home.h"
#include "dry_run_report.h"
#include "http_test_server.h"
#include "key_lines.h"
#include "process_util.h"
#include "sshd_places.h"
#include "test_names.h"
#include "test_util.h"

namespace haldrin {
namespace {

using Lines = std::vector<std::string>;

const std::string kA = test::ed25519Line('a', "alice@laptop");
const std::string kB = test::ed25519Line('b', "bob@desktop");
const std::string kC = test::ed25519Line('c', "carol@tablet");
const std::string kHand = "# added by hand";

std::string joined(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines)
    out += line + "\n";
  return out;
}

// An entry of a tree as the kernel keeps it: whatever a write, a rename
// over it, a file made and removed in a directory or a change of mode or
// owner would change. Only the access time is left out.
struct Entry {
  std::string kind; // "dir", "file", "link", "other"
  mode_t mode;
  uid_t uid;
  gid_t gid;
  ino_t inode;
  std::int64_t modified; // ns
  std::int64_t changed;  // ns
  std::string content;   // a file's bytes, a link's target

  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

void PrintTo(const Entry& e, std::ostream* out) {
  *out << e.kind << " " << std::oct << e.mode << std::dec << " " << e.uid
       << ":" << e.gid << " inode " << e.inode << " mtime " << e.modified
       << " ctime " << e.changed << " "
       << ::testing::PrintToString(e.content);
}

std::int64_t nanoseconds(const struct timespec& t) {
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void add(Tree& tree, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return;
  Entry e{.kind = S_ISDIR(st.st_mode)   ? "dir"
                  : S_ISLNK(st.st_mode) ? "link"
                  : S_ISREG(st.st_mode) ? "file"
                                        : "other",
          .mode = static_cast<mode_t>(st.st_mode & 07777),
          .uid = st.st_uid,
          .gid = st.st_gid,
          .inode = st.st_ino,
          .modified = nanoseconds(st.st_mtim),
          .changed = nanoseconds(st.st_ctim),
          .content = {}};
  if (S_ISLNK(st.st_mode))
    e.content = std::filesystem::read_symlink(path).string();
  else if (S_ISREG(st.st_mode))
    e.content = test::readFile(path);
  tree[path] = e;
}

// Every entry under each of `roots`, the roots too, links not followed.
Tree snapshot(const std::vector<std::string>& roots) {
  Tree tree;
  for (const std::string& root : roots) {
    add(tree, root);
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it)
      add(tree, it->path().string());
  }
  return tree;
}

// What differs between two trees, an entry a line: "" when nothing does.
std::string differences(const Tree& before, const Tree& after) {
  std::string out;
  for (const auto& [path, entry] : before) {
    const auto now = after.find(path);
    if (now == after.end())
      out += "removed " + path + "\n";
    else if (now->second != entry)
      out += "changed " + path + ": " + ::testing::PrintToString(entry) +
             " -> " + ::testing::PrintToString(now->second) + "\n";
  }
  for (const auto& [path, entry] : after)
    if (!before.contains(path))
      out += "made " + path + ": " + ::testing::PrintToString(entry) + "\n";
  return out;
}

// The lock files in a tree.
Lines lockFiles(const Tree& tree) {
  Lines found;
  for (const auto& [path, entry] : tree)
    if (path.ends_with(".haldrin-client-lock"))
      found.push_back(path);
  return found;
}

// What the dry run prints in place of each "Synced ..." line.
std::string dryRunLine(std::size_t n, const std::string& path) {
  return "Dry run: would sync " + std::to_string(n) + " SSH keys into " +
         path + "; nothing was written\n";
}

class DryRunTest : public test::ClientHomeTest {
protected:
  void SetUp() override {
    ClientHomeTest::SetUp();
    service_.emplace([this](const ReceivedRequest&) {
      const std::lock_guard lock(mutex_);
      return reply_;
    });
  }

  // The service's answer from now on.
  void answer(Reply reply) {
    const std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  void serve(const Lines& keys) {
    answer(Reply::status(200, "OK", nlohmann::json(keys).dump()));
  }

  // The next case's own directory (case0, case1, ...), with the state file
  // of a registration with the service in its config/; the service answers
  // B and C. Returns the directory; `args` starts as "sync --state STATE".
  std::string nextCase(std::vector<std::string>& args) {
    const std::string base = path("case" + std::to_string(cases_++));
    const std::string state = base + "/config/state.json";
    test::writeStateFile(state, service_->url() + "/");
    serve({kB, kC});
    args = {"sync", "--state", state};
    return base;
  }

  // Whether a row runs here: those that publish need root, and the test
  // says it left them out when it ends (skipLeftOut).
  bool runsHere(bool needsRoot) {
    leftOut_ = leftOut_ || (needsRoot && ::geteuid() != 0);
    return !needsRoot || ::geteuid() == 0;
  }
  void skipLeftOut() {
    if (leftOut_)
      GTEST_SKIP() << "the rows with --publish need root";
  }

  // The dry run of `args`, which must change nothing under `roots`; then
  // the real run with --verbose, which must report what it reported and end
  // as it ended. Returns the real run.
  RunResult dryThenReal(const std::vector<std::string>& args,
                        const std::vector<std::string>& roots,
                        RunResult* dryRun = nullptr) {
    const Tree before = snapshot(roots);
    std::vector<std::string> dry = args;
    dry.push_back("--dry-run");
    const RunResult d = runClient(dry, env());
    EXPECT_EQ(differences(before, snapshot(roots)), "")
        << "the dry run changed them";

    std::vector<std::string> real = args;
    real.push_back("--verbose");
    const RunResult r = runClient(real, env());
    EXPECT_EQ(d.exitStatus, r.exitStatus) << d.err << "\n" << r.err;
    EXPECT_EQ(test::withoutTimes(d.err), test::withoutTimes(r.err));
    EXPECT_EQ(d.out, test::asDryRunPrintsIt(r.out));
    if (dryRun != nullptr)
      *dryRun = d;
    return r;
  }

  std::mutex mutex_;
  Reply reply_ = Reply::status(500, "Not set up");
  int cases_ = 0;
  bool leftOut_ = false;
  // Last, so that it stops before what its handler reads goes.
  std::optional<HttpTestServer> service_;
};

// How a run writes, and what each file holds after the real run: first
// with the files that an earlier run of the same kind left (that run was
// answered A and B, the file held a hand-written line first), then with
// none of them, not even the key file's directory. The service answers B
// and C.
struct Way {
  const char* name;
  bool merge;   // --authorized-keys
  bool prune;   // --prune
  bool publish; // --publish
  Lines fileThere, fileAfterNothing; // the merged file after the real run
  // The summary lines that the dry run's report holds, there and not.
  Lines summaryThere, summaryNothing;
};

TEST_F(DryRunTest, TellsWhatTheNextRunDoesAndChangesNothing) {
  const Lines listAfter{kB, kC};
  const Way ways[] = {
      {"plain merge", true, false, false, {kHand, kA, kB, kC}, {kB, kC},
       {"1 added, 0 removed, 1 unchanged"},
       {"2 added, 0 removed, 0 unchanged"}},
      {"--prune, with a ledger that has a line to prune", true, true, false,
       {kHand, kB, kC}, {kB, kC},
       {"removed: ", "1 added, 1 removed, 1 unchanged"},
       {"2 added, 0 removed, 0 unchanged"}},
      {"--publish alone", false, false, true, {}, {},
       {"published list: 1 added, 1 removed, 1 unchanged"},
       {"published list: 2 added, 0 removed, 0 unchanged"}},
      {"--publish with --authorized-keys", true, false, true,
       {kHand, kA, kB, kC}, {kB, kC},
       {"1 added, 0 removed, 1 unchanged",
        "published list: 1 added, 1 removed, 1 unchanged"},
       {"2 added, 0 removed, 0 unchanged",
        "published list: 2 added, 0 removed, 0 unchanged"}},
      {"--prune with --publish", true, true, true, {kHand, kB, kC}, {kB, kC},
       {"removed: ", "1 added, 1 removed, 1 unchanged",
        "published list: 1 added, 1 removed, 1 unchanged"},
       {"2 added, 0 removed, 0 unchanged",
        "published list: 2 added, 0 removed, 0 unchanged"}},
  };
  for (const Way& way : ways) {
    if (!runsHere(way.publish))
      continue;
    for (const bool there : {true, false}) {
      SCOPED_TRACE(std::string(way.name) +
                   (there ? ", files there" : ", nothing there"));
      std::vector<std::string> args;
      const std::string base = nextCase(args);
      const std::string keys = base + "/home/.ssh/authorized_keys";
      test::RootPublishPlaces publish;
      std::vector<std::string> roots{dir().string()};
      if (way.merge)
        args.insert(args.end(), {"--authorized-keys", keys});
      if (way.prune)
        args.push_back("--prune");
      // The case's own places, where its lock files are.
      std::vector<std::string> own{base};
      if (way.publish) {
        ASSERT_NO_FATAL_FAILURE(publish.make(true));
        const std::vector<std::string> more = publish.args();
        args.insert(args.end(), more.begin(), more.end());
        roots.push_back(publish.base);
        own.push_back(publish.base);
      }

      if (there) {
        if (way.merge)
          test::writeFile(keys, kHand + "\n");
        serve({kA, kB});
        const RunResult earlier = runClient(args, env());
        ASSERT_EQ(earlier.exitStatus, 0) << earlier.err;
      }
      serve({kB, kC});
      const Tree before = snapshot(roots);
      // Else the rows would prove nothing about the lock files: an earlier
      // run made them, or none is there.
      if (there) {
        EXPECT_EQ(lockFiles(snapshot(own)).size(),
                  std::size_t{way.merge} + way.prune + way.publish);
      } else {
        EXPECT_THAT(lockFiles(snapshot(own)), IsEmpty());
      }

      RunResult dry;
      const RunResult real = dryThenReal(args, roots, &dry);
      EXPECT_EQ(real.exitStatus, 0) << real.err;
      std::string out;
      if (way.merge)
        out += dryRunLine(2, keys);
      if (way.publish)
        out += dryRunLine(2, publish.list);
      EXPECT_EQ(dry.out, out);
      for (const std::string& line : there ? way.summaryThere
                                           : way.summaryNothing)
        EXPECT_THAT(dry.err, HasSubstr("\n" + line)) << line;
      EXPECT_THAT(dry.err, StartsWith("request: GET " + service_->url() +
                                      "/api/Sync/keys?"));

      // What the real run did is what the dry run told, and not nothing.
      EXPECT_NE(differences(before, snapshot(roots)), "");
      if (way.merge) {
        EXPECT_EQ(test::readFile(keys),
                  joined(there ? way.fileThere : way.fileAfterNothing));
      } else {
        EXPECT_FALSE(std::filesystem::exists(path("home/.ssh")));
      }
      if (way.publish) {
        EXPECT_EQ(test::readFile(publish.list), joined(listAfter));
      }
      EXPECT_EQ(lockFiles(snapshot(own)).size(),
                std::size_t{way.merge} + way.prune + way.publish);
    }
  }
  skipLeftOut();
}

// The run's failures are the dry run's: the same error line, the same
// status, and nothing changed by the dry run.
TEST_F(DryRunTest, FailsWhereTheRunWouldFail) {
  struct Case {
    const char* name;
    // Sets the case up in `base`, its state file written; returns the
    // arguments after "sync --state STATE".
    std::function<std::vector<std::string>(const std::string& base)> setup;
    std::string error; // a part of the error line
    bool needsRoot = false;
  };
  const auto keysIn = [](const std::string& base) {
    return base + "/home/.ssh/authorized_keys";
  };
  const Case cases[] = {
      {"the service refuses the server",
       [&](const std::string& base) {
         answer(Reply::status(403, "Forbidden", "not authorized"));
         return std::vector<std::string>{"--authorized-keys", keysIn(base)};
       },
       "api request failed: 403 Forbidden"},
      {"a broken ledger",
       [&](const std::string& base) {
         test::writeFile(base + "/config/state.json.ledger", "{");
         EXPECT_EQ(::chmod((base + "/config/state.json.ledger").c_str(), 0600),
                   0);
         return std::vector<std::string>{"--prune", "--authorized-keys",
                                         keysIn(base)};
       },
       "broken ledger"},
      {"a key file that is a directory",
       [&](const std::string& base) {
         std::filesystem::create_directories(keysIn(base));
         return std::vector<std::string>{"--authorized-keys", keysIn(base)};
       },
       ": not a regular file"},
      {"a lock file beside the key file that others may open",
       [&](const std::string& base) {
         test::writeFile(keysIn(base), kA + "\n");
         const std::string lock =
             base + "/home/.ssh/" + test::lockFileOf("authorized_keys");
         test::writeFile(lock, "");
         EXPECT_EQ(::chmod(lock.c_str(), 0644), 0);
         return std::vector<std::string>{"--authorized-keys", keysIn(base)};
       },
       "others may open it (mode 0644): remove it"},
      {"the ledger's lock file a link",
       [&](const std::string& base) {
         std::filesystem::create_symlink(
             "state.json",
             base + "/config/" + test::lockFileOf("state.json"));
         return std::vector<std::string>{"--prune", "--authorized-keys",
                                         keysIn(base)};
       },
       "a symbolic link: remove it"},
      {"a key file whose directory lies behind a link that leads nowhere",
       [&](const std::string& base) {
         std::filesystem::create_directories(base + "/home");
         std::filesystem::create_symlink(base + "/unmounted",
                                         base + "/home/.ssh");
         return std::vector<std::string>{"--authorized-keys", keysIn(base)};
       },
       ": File exists"},
      {"no account directory for the published list",
       [&](const std::string& base) {
         return std::vector<std::string>{"--publish", "--publish-dir",
                                         base + "/keys"};
       },
       "/keys/root does not exist", true},
  };
  for (const Case& c : cases) {
    if (!runsHere(c.needsRoot))
      continue;
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    const std::string base = nextCase(args);
    const std::vector<std::string> more = c.setup(base);
    args.insert(args.end(), more.begin(), more.end());
    const RunResult real = dryThenReal(args, {dir().string()});
    EXPECT_EQ(real.exitStatus, 1);
    EXPECT_EQ(real.out, "");
    EXPECT_THAT(real.err, HasSubstr(c.error));
  }
  skipLeftOut();
}

} // namespace
} // namespace haldrin
