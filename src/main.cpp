#include <csignal>

#include "app.h"

int main(int argc, char** argv) {
  // Under a file size limit, a write that reaches it would kill the process
  // with SIGXFSZ and leave its temporary file behind. Ignored, the write
  // fails with EFBIG instead, which is reported and cleaned up like any
  // other write error.
  std::signal(SIGXFSZ, SIG_IGN);
  return haldrin::runMain(argc, argv);
}
