/*
 * Builds errors from OS error numbers and joins an error's context chain into one line.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace mirvel {

namespace {

// Any number not listed here, such as EIO, becomes Other.
ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINTR: return ErrorKind::Interrupted;
    case ENOTSUP: return ErrorKind::Unsupported;
    default: return ErrorKind::Other;
  }
}

}  // namespace

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  // For ENOENT on Linux this gives "No such file or directory (os error 2)".
  Error e(fmt::format("{} (os error {})", text, err), kind_of_errno(err));
  e.errno_ = err;
  return e;
}

// A chain {"open index", "read header"} gives "open index: read header"; a one-element chain gives
// that element alone.
std::string Error::full() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace mirvel
