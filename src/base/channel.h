// An unbounded multi-producer channel: senders are copied freely between threads, one receiver
// takes the values in order. A receiver learns that every sender is gone; a sender learns that
// the receiver is gone (its value is then dropped). Sending never waits beyond a short lock.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mirvel {

namespace channel_detail {

template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone; the value is dropped.
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard g(state_->mu);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->cv.notify_one();
    return true;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    if (!state_) return;
    std::lock_guard g(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard g(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

enum class TryRecv { Value, Empty, Disconnected };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next value; nothing once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    return v;
  }

  // Takes a value if one is waiting.
  TryRecv try_recv(std::optional<T>& out) {
    std::lock_guard g(state_->mu);
    if (state_->queue.empty()) return state_->senders == 0 ? TryRecv::Disconnected : TryRecv::Empty;
    out.emplace(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return TryRecv::Value;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}
  void close() {
    if (!state_) return;
    std::lock_guard g(state_->mu);
    state_->receiver_alive = false;
    state_->queue.clear();
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace mirvel
