#include "file_io.h"

#include <cerrno>
#include <unistd.h>

#include "buffers.h"

namespace haldrin {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0)
    ::close(fd_);
}

Status UniqueFd::close(const std::string& path) {
  if (fd_ < 0)
    return {};
  // The descriptor is gone after close() whatever it returns, so it must not
  // be closed again (even on EINTR, Linux has released it).
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0)
    return fail(Error::fromErrno("close", path, errno));
  return {};
}

Result<std::string> readWholeFile(const std::string& path) {
  return readFileWithRoom(path, 0);
}

} // namespace haldrin
