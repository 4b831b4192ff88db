// Reading files, owning file descriptors, large buffers, and the one
// printer of a line of output.
#pragma once

#include <cstddef>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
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

// The largest file readFile reads: far beyond any real authorized_keys or
// state file, and small enough that a wrong path (a disk image, a sparse
// file) cannot exhaust memory.
inline constexpr std::size_t kMaxFileSize = std::size_t{64} << 20;

// A size limit as error lines name it: "64 MiB" for whole mebibytes, else
// "<n> bytes".
std::string sizeText(std::size_t bytes);

// A limit as a refusal to write names it, beside the size it refuses in
// bytes: "64 MiB (67108864 bytes)" for whole mebibytes, so that the two
// numbers can be set side by side, else "<n> bytes".
std::string limitText(std::size_t bytes);

// Permission bits as people write them: four octal digits ("0644").
std::string modeText(mode_t mode);

// The calling thread's file-system uid (setfsuid): the uid the kernel
// checks its file accesses with and gives the files it creates. The
// effective uid, unless a ScopedFsIdentity (identity.h) is in force.
uid_t currentFsuid();

// Whether the calling thread's file-system identity may make a name in the
// open directory `directory` (O_PATH is enough): 0 when it may, else the
// errno that making one there would meet (EACCES, EROFS, EPERM, ...). Asked
// of the kernel (faccessat2, W_OK and X_OK, AT_EACCESS), so that the
// file-system uid and gid, the groups, the capabilities, the ACL and the
// mount count as they count for an open with O_CREAT or a mkdir, and
// nothing is made. 0 too on a kernel that cannot tell (before Linux 5.8):
// the making itself is then left to say it.
int createErrno(int directory);

// Asks for transparent huge pages behind the whole 2 MiB pages of
// [data, data + size) when that is 4 MiB or more: a buffer about to be
// filled (the answer and its decoded strings, the file, the merged text of a
// large sync) then takes a page fault per 2 MiB instead of one per 4 KiB,
// which on a virtual machine costs more than the work done on the page.
// Only advice, ignored where the kernel does not allow it; smaller buffers
// keep ordinary pages.
void adviseHugePages(void* data, std::size_t size);

// Writes all of `text` to `fd`, again after a short write or EINTR; gives
// up silently on any other failure: for standard output and error, where
// there is nowhere left to report it.
void writeAll(int fd, std::string_view text);

// Writes shownLine(line) (text.h) and a line feed for each of `lines` to
// `fd`, all in one write, so that lines of concurrent runs do not
// interleave in a journal. The one printer of lines that may hold text from
// outside: error lines, check's report and sync's notes.
void printLines(int fd, std::span<const std::string> lines);
// printLines of `text` alone.
void printLine(int fd, std::string_view text);

// A file's contents and the status of the descriptor they were read from,
// so that callers act on the file that was read and not on whatever the
// name points to a moment later.
struct FileText {
  std::string text;
  struct stat status;
};

// A file named relative to a directory that is already open, so that the
// *at calls reach the directory a walk judged, whatever the path's text
// leads to a moment later.
struct FileAt {
  int directory = AT_FDCWD; // an open directory, or AT_FDCWD
  std::string name;         // relative to `directory` (with AT_FDCWD: a path)
  std::string shown;        // the path that error lines name
};

// `path` as a FileAt: looked up from the working directory as it stands.
inline FileAt fileAtPath(const std::string& path) {
  return FileAt{.directory = AT_FDCWD, .name = path, .shown = path};
}

// The whole contents of the file at `path`, following symbolic links, in a
// string with capacity for at least `room` more bytes, so that a caller that
// appends to it never copies it to a larger buffer. The file is opened
// without blocking (O_NONBLOCK, so a FIFO cannot hang the run) and without
// becoming a controlling terminal, and only a regular file of at most
// `maxBytes` bytes is read: kMaxFileSize, or less for a caller with a
// smaller limit of its own (a test's, so that it may reach the limit
// quickly).
// Errors: "open <path>: <reason>" (ENOENT for a missing file stays
// reachable through Error::sysErrno), "<path>: not a regular file" (a
// directory, FIFO, device or socket), "<path>: larger than 64 MiB" (also
// when it grows past that while being read; the limit in whole MiB, or
// "<n> bytes" for a limit that is not), "stat <path>: <reason>" or
// "read <path>: <reason>".
//
// `accept`, when set, is shown the descriptor's status right after the
// open, before anything else is checked or read; an error from it is
// returned as it is. It is where a caller refuses a file by its owner or
// mode, on the file that is read rather than on a second look-up by name.
Result<FileText>
readFile(const std::string& path, std::size_t room = 0,
         const std::function<Status(const struct stat&)>& accept = {},
         std::size_t maxBytes = kMaxFileSize);

// Everything read from `fd` up to its end, at most `maxBytes`: for what is
// no regular file (standard input, a pipe), whose size is known only at
// its end. Blocks as the descriptor does. Errors: "read <shown>: <reason>",
// "<shown>: larger than <limit>" (sizeText's) once more arrives.
Result<std::string> readStream(int fd, const std::string& shown,
                               std::size_t maxBytes);

// readFile of `file.name` in `file.directory` (openat); errors name
// `file.shown`.
Result<FileText>
readFile(const FileAt& file, std::size_t room = 0,
         const std::function<Status(const struct stat&)>& accept = {},
         std::size_t maxBytes = kMaxFileSize);

// What readFile does once the file is open: `fd`, open for reading, named
// `path` in error lines; its errors but the open's.
Result<FileText>
readOpenFile(const UniqueFd& fd, const std::string& path, std::size_t room = 0,
             const std::function<Status(const struct stat&)>& accept = {},
             std::size_t maxBytes = kMaxFileSize);

// readFile, but nothing for a file that does not exist (ENOENT, and only
// that: a dangling link or a missing directory on the way count as missing
// too); every other error is readFile's, unchanged.
Result<std::optional<FileText>>
readFileIfExists(const FileAt& file, std::size_t room = 0,
                 const std::function<Status(const struct stat&)>& accept = {},
                 std::size_t maxBytes = kMaxFileSize);

} // namespace haldrin
