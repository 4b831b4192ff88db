#include "file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "text.h"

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

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes != 0 && bytes % kMiB == 0)
    return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string limitText(std::size_t bytes) {
  std::string text = sizeText(bytes);
  if (text.ends_with(" MiB"))
    text += " (" + std::to_string(bytes) + " bytes)";
  return text;
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o",
                static_cast<unsigned>(mode & 07777));
  return text;
}

uid_t currentFsuid() {
  // setfsuid reports nothing but the previous value; an invalid id (-1)
  // changes nothing and so reads the current one.
  return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

int createErrno(int directory) {
  // The raw call: glibc falls back, on a kernel without it, to a check by
  // the effective ids, which are not the ones an account's run uses.
  if (::syscall(SYS_faccessat2, directory, "", W_OK | X_OK,
                AT_EACCESS | AT_EMPTY_PATH) == 0)
    return 0;
  return errno == ENOSYS ? 0 : errno;
}

Result<FileText>
readFile(const std::string& path, std::size_t room,
         const std::function<Status(const struct stat&)>& accept,
         std::size_t maxBytes) {
  return readFile(fileAtPath(path), room, accept, maxBytes);
}

Result<std::optional<FileText>>
readFileIfExists(const FileAt& file, std::size_t room,
                 const std::function<Status(const struct stat&)>& accept,
                 std::size_t maxBytes) {
  Result<FileText> read = readFile(file, room, accept, maxBytes);
  if (!read) {
    if (read.error().sysErrno() == ENOENT)
      return std::nullopt;
    return fail(std::move(read.error()));
  }
  return std::move(*read);
}

Result<FileText>
readFile(const FileAt& at, std::size_t room,
         const std::function<Status(const struct stat&)>& accept,
         std::size_t maxBytes) {
  UniqueFd fd(::openat(at.directory, at.name.c_str(),
                       O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd)
    return fail(Error::fromErrno("open", at.shown, errno));
  return readOpenFile(fd, at.shown, room, accept, maxBytes);
}

Result<std::string> readStream(int fd, const std::string& shown,
                               std::size_t maxBytes) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(Error::fromErrno("read", shown, errno));
    if (n == 0)
      return text;
    if (static_cast<std::size_t>(n) > maxBytes - text.size())
      return fail(shown + ": larger than " + sizeText(maxBytes));
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<FileText>
readOpenFile(const UniqueFd& fd, const std::string& path, std::size_t room,
             const std::function<Status(const struct stat&)>& accept,
             std::size_t maxBytes) {
  // The descriptor's own status: a check by name could see another file
  // than the one that is read.
  FileText file{.text = {}, .status = {}};
  if (::fstat(fd.get(), &file.status) != 0)
    return fail(Error::fromErrno("stat", path, errno));
  if (accept)
    TRY(accept(file.status));
  if (!S_ISREG(file.status.st_mode))
    return fail(path + ": not a regular file");
  if (file.status.st_size < 0 ||
      static_cast<std::uintmax_t>(file.status.st_size) > maxBytes)
    return fail(path + ": larger than " + sizeText(maxBytes));
  // Read straight into the string, sized from the file's status plus one
  // byte, so that a regular file takes one read for its contents and one
  // for the end, and no byte is copied twice.
  std::string& content = file.text;
  const auto expected = static_cast<std::size_t>(file.status.st_size);
  content.reserve(expected + room + 1);
  adviseHugePages(content.data(), content.capacity());
  constexpr std::size_t kMinRead = 65536;
  const std::size_t limit = maxBytes + 1;
  for (;;) {
    // Room for the next read beyond the `room` kept free; the file may
    // have grown since its status was read.
    const std::size_t used = content.size();
    std::size_t chunk = content.capacity() - used;
    if (chunk <= room) {
      content.reserve(std::min(used + std::max(used, kMinRead), limit) + room);
      chunk = content.capacity() - used;
    }
    // Never more than one byte past the limit, which is enough to tell.
    chunk = std::min(chunk - room, limit - used);
    ssize_t n = 0;
    int err = 0;
    content.resize_and_overwrite(used + chunk, [&](char* data, std::size_t) {
      do {
        n = ::read(fd.get(), data + used, chunk);
      } while (n < 0 && errno == EINTR);
      err = errno;
      return used + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n < 0)
      return fail(Error::fromErrno("read", path, err));
    // A file that grows while it is read is held to the same limit.
    if (content.size() > maxBytes)
      return fail(path + ": larger than " + sizeText(maxBytes));
    if (n == 0)
      return file;
  }
}

void adviseHugePages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (size < 2 * kHugePage)
    return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void printLines(int fd, std::span<const std::string> lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += shownLine(line);
    out += '\n';
  }
  writeAll(fd, out);
}

void printLine(int fd, std::string_view text) {
  const std::string line(text);
  printLines(fd, std::span(&line, 1));
}

} // namespace haldrin
