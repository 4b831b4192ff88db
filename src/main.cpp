#include <csignal>
#include <cstdlib>

#include "app.h"

int main(int argc, char** argv) {
  // Under a file size limit, a write that reaches it would kill the process
  // with SIGXFSZ and leave its temporary file behind. Ignored, the write
  // fails with EFBIG instead, which is reported and cleaned up like any
  // other write error.
  std::signal(SIGXFSZ, SIG_IGN);
  // A closed pipe on standard output or error would kill the process with
  // SIGPIPE at its first write there: at the success line, after the work
  // is done, or at the notice of a bare run, before the sync. Ignored, the
  // write fails with EPIPE and the run goes on. The status says whether the
  // command did its work: a result line that could not be written does not
  // turn a done sync into a failure, and an error line that could not be
  // written still ends with 1.
  std::signal(SIGPIPE, SIG_IGN);
  // With SSLKEYLOGFILE set, the TLS library would append every session's
  // secrets to that file, so that anyone who can read it can read the
  // traffic, keys and all. Cleared before libcurl (and TLS) is set up.
  ::unsetenv("SSLKEYLOGFILE");
  return haldrin::runMain(argc, argv);
}
