// Error values and results. Every fallible function returns Result<T>: no
// error crosses a module's interface as an exception. Inside a module, one
// raised in a libcurl callback is kept and thrown again once libcurl has
// returned, as it must not unwind through C (http_client). What no caller could handle
// (std::bad_alloc) reaches app's guard: an error line and status 1.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace haldrin {

// An error: a human-readable text and, optionally, the error it wraps.
// The text is complete on its own (a wrapping error's text already contains
// its cause's text); the cause stays reachable so that callers and tests can
// ask what lies underneath.
class Error {
public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error from the platform: errnum is the errno value behind it.
  // The text is "<operation> <object>: <strerror(errnum)>".
  static Error fromErrno(std::string_view operation, std::string_view object,
                         int errnum);

  // An error whose text is prefix + cause.text(), keeping cause reachable.
  static Error wrap(std::string prefix, Error cause);

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // The errno value of this error or the nearest wrapped one that has one;
  // 0 when none has.
  int sysErrno() const;

private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

template <typename T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

} // namespace haldrin

#define HALDRIN_CONCAT_INNER(a, b) a##b
#define HALDRIN_CONCAT(a, b) HALDRIN_CONCAT_INNER(a, b)

// Early return of the error of a result: TRY(saveState(path, s));
// The error of a temporary is moved out; that of a named result is copied,
// so the caller's object keeps it.
#define TRY(expr)                                                              \
  do {                                                                         \
    auto&& try_result_ = (expr);                                               \
    if (!try_result_)                                                          \
      return ::std::unexpected(                                                \
          ::std::forward<decltype(try_result_)>(try_result_).error());         \
  } while (0)

// Declares `decl` from the value of a result, or returns its error:
//   TRY_ASSIGN(auto merged, readMergedLines(path, keys));
#define TRY_ASSIGN(decl, expr)                                                 \
  auto HALDRIN_CONCAT(try_assign_, __LINE__) = (expr);                         \
  if (!HALDRIN_CONCAT(try_assign_, __LINE__))                                  \
    return ::std::unexpected(                                                  \
        ::std::move(HALDRIN_CONCAT(try_assign_, __LINE__).error()));           \
  decl = ::std::move(*HALDRIN_CONCAT(try_assign_, __LINE__))
