// Standard error into a pipe, for tests of what a thread says there: read as it is written, with
// no guess at how long the thread takes to say it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirvel::testing {

class StderrPipe {
 public:
  StderrPipe() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fds_[1], 2);
  }
  ~StderrPipe() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // What was written until `end` appears (or 10 s pass without it).
  std::string read_until(std::string_view end) {
    std::string out;
    pollfd p{fds_[0], POLLIN, 0};
    while (out.find(end) == std::string::npos && ::poll(&p, 1, 10'000) == 1) {
      char buf[512];
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fds_[2];
  int saved_;
};

}  // namespace mirvel::testing
