// Large buffers: reading a file into one with room to spare, and asking the
// kernel for huge pages behind one.
#pragma once

#include <cstddef>
#include <string>

#include "error.h"

namespace haldrin {

// The whole contents of the file at `path`, following symbolic links, in a
// string with capacity for at least `room` more bytes, so that a caller that
// appends to it never copies it to a larger buffer. Errors as readWholeFile:
// "open <path>: <reason>" (ENOENT stays reachable through Error::sysErrno)
// or "read <path>: <reason>" (EISDIR for a directory).
Result<std::string> readFileWithRoom(const std::string& path, std::size_t room);

// Asks for transparent huge pages behind the whole 2 MiB pages that lie
// inside [data, data + size), when that is at least 4 MiB; smaller buffers
// and unaligned ends keep ordinary pages. A buffer of tens of megabytes that
// is about to be filled then takes a page fault per 2 MiB instead of one per
// 4 KiB, which on virtual machines is much of the cost of filling it. Only
// advice: ignored where the kernel does not allow it, never an error, and
// the contents are unaffected.
void adviseHugePages(void* data, std::size_t size);

} // namespace haldrin
