// Runs the built program as a child process, as users and timers do, and
// collects what it wrote and how it ended.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace haldrin::test {

struct RunResult {
  int exitStatus = -1;   // -1 when killed by a signal
  int signal = 0;        // the signal that ended it, if any
  std::string out;       // standard output
  std::string err;       // standard error
  double seconds = 0;    // wall time
  long maxResidentKiB = 0; // the child's peak resident memory; 0 if unknown
  // Empty when the program started. Otherwise the sentence that says why
  // it could not (the child exits 127, or 126 when it could not take the
  // ids of RunOptions::asUid, before the program runs): "the account (uid
  // <n>) cannot execute <path>: <reason>", "cannot execute <path>:
  // <reason>", "cannot enter <directory>: <reason>", "cannot become uid
  // <n>: <reason>". It ends `err` too, so that an assertion that shows what
  // the program wrote shows it.
  std::string startError;
};

// What gtest shows of a result in a failed assertion: the status, the
// signal, why it could not start, and what it wrote.
void PrintTo(const RunResult& result, std::ostream* out);

struct RunOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's
  // environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string workingDirectory; // empty: inherit
  double timeoutSeconds = 30;   // the child is killed after this long
  // Standard output or error as a pipe whose reading end is closed before
  // the program starts: every write to it fails with EPIPE, or raises
  // SIGPIPE, as when the reader of a pipeline has gone. Nothing is read
  // from it then.
  bool closedStdout = false;
  bool closedStderr = false;
  // Standard input: a pipe that holds these bytes (at most 4096) and then
  // ends, as from `printf ... | program`; nullopt: /dev/null.
  std::optional<std::string> input;
  // Run as this uid, with the overflow group and no supplementary groups:
  // an account without an entry in the account database, as a root run
  // acts for one. Only for a test that runs as root. That uid must be able
  // to reach the program: the built one may lie below a directory that only
  // root enters (a clone under /root), so run a ProgramCopy's.
  std::optional<uid_t> asUid;
};

// A copy of a program that one uid (with the overflow group, as asUid
// runs it) may execute, in a fresh directory of mode 0755, owned by root,
// below a chain of directories that uid may enter, wherever the original
// lies. Each place tried (the temporary directory, /tmp, /var/tmp,
// /dev/shm) is judged by the kernel as that uid, which must be able to
// execute the copy there (access X_OK: search on every directory of the
// path, and a mount that allows execution), not by the names or modes of
// the directories. Removed with the object.
class ProgramCopy {
public:
  ProgramCopy(const std::string& program, uid_t uid);
  ~ProgramCopy();
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  // Empty when the copy is in place, else why not, each place's reason.
  const std::string& error() const { return error_; }
  // The copy's path.
  const std::string& path() const { return path_; }

private:
  std::string directory_, path_, error_;
};

// "" when `uid`, with the overflow group and no supplementary groups, has
// the access `mode` (access(2): X_OK to execute a file or to enter a
// directory, with search on every directory on the way) to `path`, else
// the strerror text of the errno that it gets; judged by the kernel in a
// child process (runInChild) that takes those ids. Only for a test that
// runs as root.
std::string accessAs(uid_t uid, const std::string& path, int mode);

// A process of another account, `uid` (with the overflow group and no
// supplementary groups), that opens each of `paths` it can, read-only,
// without blocking and without following a link at the name (a directory
// too), and holds an exclusive flock on each until the object goes, as any
// local account may do to whatever it can open. It ends by itself after 60
// seconds, should the object never go. Only for a test that runs as root.
class ForeignLocks {
public:
  ForeignLocks(uid_t uid, const std::vector<std::string>& paths);
  ~ForeignLocks();
  ForeignLocks(const ForeignLocks&) = delete;
  ForeignLocks& operator=(const ForeignLocks&) = delete;

  // Empty when the process holds its locks, else why not.
  const std::string& error() const { return error_; }
  // The paths it holds locked, in the order given.
  const std::vector<std::string>& held() const { return held_; }

private:
  pid_t pid_ = -1;
  std::string error_;
  std::vector<std::string> held_;
};

// Options for running the client inside the directory `root`: HOME and
// XDG_CONFIG_HOME at root/home and root/home/.config, none of the network
// variables of the outside environment (kNetworkVariables), `root` as the
// working directory.
RunOptions isolatedOptions(const std::string& root);

// The offset of the first byte of `output` that is not printable ASCII
// (0x20 to 0x7e), the newline that ends it excepted; npos when there is
// none. What the program writes for a terminal or the journal must pass.
std::size_t firstUnprintable(const std::string& output);

// Runs `program` with `args` (argument 0 is added) and waits for it. The
// program starts with SIGPIPE at its default action, as from a shell,
// whatever this process does with it.
RunResult runProgram(const std::string& program,
                     const std::vector<std::string>& args,
                     const RunOptions& options = {});

// Runs the built haldrin-client.
RunResult runClient(const std::vector<std::string>& args,
                    const RunOptions& options = {});

} // namespace haldrin::test
