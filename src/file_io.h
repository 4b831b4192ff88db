// Reading files, owning file descriptors, and large buffers.
#pragma once

#include <cstddef>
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

// The whole contents of the file at `path`, following symbolic links, in a
// string with capacity for at least `room` more bytes, so that a caller that
// appends to it never copies it to a larger buffer.
// Errors: "open <path>: <reason>" (ENOENT for a missing file stays
// reachable through Error::sysErrno) or "read <path>: <reason>" (EISDIR for
// a directory).
Result<std::string> readFile(const std::string& path, std::size_t room = 0);

// Asks for transparent huge pages behind the whole 2 MiB pages that lie
// inside [data, data + size), when that is at least 4 MiB; smaller buffers
// and unaligned ends keep ordinary pages. A buffer of tens of megabytes that
// is about to be filled then takes a page fault per 2 MiB instead of one per
// 4 KiB, which on virtual machines is much of the cost of filling it. Only
// advice: ignored where the kernel does not allow it, never an error, and
// the contents are unaffected.
void adviseHugePages(void* data, std::size_t size);

} // namespace haldrin
