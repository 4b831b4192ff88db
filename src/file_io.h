// Reading files and owning file descriptors.
#pragma once

#include <string>
#include <utility>

#include "error.h"

namespace haldrin {

// Owns a file descriptor and closes it when destroyed.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes the descriptor now and reports the result; afterwards the object
  // owns nothing. Closing an empty object succeeds.
  Status close(const std::string& path);

private:
  int fd_ = -1;
};

// The whole contents of the file at `path`, following symbolic links.
// Errors: "open <path>: <reason>" (ENOENT for a missing file stays
// reachable through Error::sysErrno) or "read <path>: <reason>" (EISDIR for
// a directory).
Result<std::string> readWholeFile(const std::string& path);

} // namespace haldrin
