#include "error.h"

#include <cstring>

namespace haldrin {

Error Error::fromErrno(std::string_view operation, std::string_view object,
                       int errnum) {
  std::string text(operation);
  if (!object.empty()) {
    text += ' ';
    text += object;
  }
  text += ": ";
  text += std::strerror(errnum);
  Error error(std::move(text));
  error.errno_ = errnum;
  return error;
}

Error Error::wrap(std::string prefix, Error cause) {
  Error error(prefix + cause.text());
  error.cause_ = std::make_shared<const Error>(std::move(cause));
  return error;
}

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause())
    if (e->errno_ != 0)
      return e->errno_;
  return 0;
}

} // namespace haldrin
