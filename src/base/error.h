// The error type of every fallible operation: a chain of short context strings, outermost first.
// `{}` prints the outermost message, `{:#}` prints the whole chain joined by ": ".
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace mirvel {

// What kind of failure an error is, where a caller needs to tell (a missing file is not a
// damaged one). Most errors are `Other`.
enum class ErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidData,
  InvalidInput,
  TimedOut,
  WouldBlock,
  Interrupted,
  UnexpectedEof,
  WriteZero,
  Unsupported,
};

class Error {
 public:
  Error() : chain_{"error"} {}
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : chain_{std::move(message)}, kind_(kind) {}

  // An error from an OS error number, with the system's text for it ("No such file or
  // directory"), its kind derived from the number.
  static Error from_errno(int err);

  template <class... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps this error in an outer context: `e.context("bind QUIC endpoint")`.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  ErrorKind kind() const { return kind_; }
  int os_error() const { return errno_; }
  // The whole chain joined by ": ", as `{:#}` prints it.
  std::string full() const;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::Other;
  int errno_ = 0;
};

template <class T = void>
using Result = expected<T, Error>;

inline unexpected<Error> fail(Error e) { return unexpected<Error>(std::move(e)); }
inline unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return unexpected<Error>(Error(std::move(message), kind));
}
inline unexpected<Error> fail_errno(int err, std::string context) {
  return unexpected<Error>(Error::from_errno(err).context(std::move(context)));
}

// Adds an outer context to a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return fail(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace mirvel

template <>
struct fmt::formatter<mirvel::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  auto format(const mirvel::Error& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.message());
  }
};
