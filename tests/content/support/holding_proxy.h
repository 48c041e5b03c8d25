// The daemon plane's tests act on the daemon between two requests of a plane (another program
// lets content go, a collection comes) by holding the later request on its way.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "content/pemto_plane.h"
#include "pemto_daemon/client.h"
#include "pemto_daemon/socket_io.h"
#include "pemto_proto/request.h"

namespace mirvel::node::test {

// A socket in front of a daemon that passes each request on and its reply back, except requests
// of the types it is told to hold: those wait until released, then go on, or fail as if the
// daemon went away (the connection closes unanswered).
class HoldingProxy {
 public:
  HoldingProxy(std::filesystem::path path, std::filesystem::path daemon)
      : path_(std::move(path)), daemon_(std::move(daemon)) {
    auto l = pemto_daemon::io::listen_unix(path_, 16);
    EXPECT_TRUE(l) << l.error().full();
    if (l) listener_ = std::move(*l);
    accepting_ = std::thread([this] { accept_all(); });
  }
  ~HoldingProxy() {
    {
      std::lock_guard l(mu_);
      for (auto& [type, hold] : held_)
        if (!hold) hold = false;
      stop_ = true;
    }
    cv_.notify_all();
    accepting_.join();
    for (auto& t : serving_)
      t.join();
    ::unlink(path_.c_str());
  }

  const std::filesystem::path& path() const { return path_; }
  void hold(const std::string& type) {
    std::lock_guard l(mu_);
    held_[type] = std::nullopt;
  }
  // Lets the held requests of `type` go on to the daemon, or fail.
  void release(const std::string& type, bool pass) {
    {
      std::lock_guard l(mu_);
      held_[type] = pass;
    }
    cv_.notify_all();
  }
  // Requests of `type` reach the daemon, but their replies are lost: the connection closes
  // unanswered after the daemon has done what they ask (it was killed before it answered, or
  // answered after the client stopped waiting).
  void lose_replies(const std::string& type) {
    std::lock_guard l(mu_);
    lost_.insert(type);
  }
  // Waits (a minute at most) until `n` requests of `type` have come in.
  bool arrived(const std::string& type, size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::minutes(1), [&] { return arrived_[type] >= n; });
  }

 private:
  void accept_all() {
    while (true) {
      {
        std::lock_guard l(mu_);
        if (stop_) return;
      }
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      auto fd = std::make_shared<file_io::UniqueFd>(
          ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (*fd) serving_.emplace_back([this, fd] { serve(fd->get()); });
    }
  }
  void serve(int fd) {
    const auto deadline = pemto_daemon::io::Clock::now() + std::chrono::minutes(2);
    auto line = pemto_daemon::io::read_line(fd, kMaxReplyLineBytes, deadline);
    if (!line) return;
    auto request = pemto_proto::read_request(*line);
    const std::string type = request ? std::string(request->type()) : "";
    {
      std::unique_lock l(mu_);
      ++arrived_[type];
      cv_.notify_all();
      if (auto it = held_.find(type); it != held_.end()) {
        cv_.wait(l, [&] { return it->second.has_value(); });
        if (!*it->second) return;
      }
    }
    auto reply =
        pemto_daemon::exchange(daemon_, *line, std::chrono::minutes(2), kMaxReplyLineBytes);
    {
      std::lock_guard l(mu_);
      if (lost_.contains(type)) return;
    }
    if (reply) (void)pemto_daemon::io::write_all(fd, *reply + "\n", deadline);
  }

  std::filesystem::path path_, daemon_;
  file_io::UniqueFd listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Per held type: nothing while held, then whether it passes.
  std::map<std::string, std::optional<bool>> held_;
  std::map<std::string, size_t> arrived_;
  std::set<std::string> lost_;
  std::thread accepting_;
  std::vector<std::thread> serving_;
};

}  // namespace mirvel::node::test
