#include "random.h"

#include <cerrno>
#include <sys/random.h>

namespace haldrin {

Status secureRandomBytes(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(Error::fromErrno("getrandom", "", errno));
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

} // namespace haldrin
