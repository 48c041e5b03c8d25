// The message-driven component layer: a component is one update function fed by one input queue.
// Any thread may post; the update runs on the thread of the queue's main context (the UI thread),
// one message at a time, in posting order. A post never waits beyond a short lock: it appends and,
// when the queue was idle, attaches one idle source, which wakes the main loop.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/thread.h"

namespace mirvel::app {

namespace mailbox_detail {
// Prints what escaped an update and ends the process: a failure on the UI thread is fatal.
[[noreturn]] void die_after_failed_update();
}  // namespace mailbox_detail

template <class M>
class Mailbox : public std::enable_shared_from_this<Mailbox<M>> {
 public:
  using Handler = std::function<void(M)>;

  // Messages are handled on `context` (the default main context when null).
  static std::shared_ptr<Mailbox> create(GMainContext* context = nullptr) {
    return std::shared_ptr<Mailbox>(new Mailbox(context));
  }
  ~Mailbox() {
    if (context_) g_main_context_unref(context_);
  }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Set once on the UI thread before the first message is handled.
  void set_handler(Handler handler) {
    std::lock_guard g(mu_);
    handler_ = std::make_shared<Handler>(std::move(handler));
  }

  // False once the mailbox is closed; the message is dropped.
  bool post(M msg) {
    bool wake = false;
    {
      std::lock_guard g(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(msg));
      if (!scheduled_) scheduled_ = wake = true;
    }
    if (wake) schedule();
    return true;
  }

  // Drops waiting messages and refuses later ones, so that the threads that post learn that the
  // component is gone.
  void close() {
    std::lock_guard g(mu_);
    closed_ = true;
    queue_.clear();
  }

  size_t waiting() const {
    std::lock_guard g(mu_);
    return queue_.size();
  }

 private:
  explicit Mailbox(GMainContext* context)
      : context_(context ? g_main_context_ref(context) : nullptr) {}

  // What a scheduled source holds: the mailbox, kept alive until the source is gone. It reaches
  // the loop thread through GLib's own locking, which the thread checker cannot see, so it is
  // published by a release store that the dispatch reads with an acquire load.
  struct Keep {
    std::shared_ptr<Mailbox> box;
    std::atomic<Mailbox*> ready{nullptr};
  };

  void schedule() {
    auto* keep = new Keep{this->shared_from_this()};
    keep->ready.store(this, std::memory_order_release);
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_name(source, "mailbox");
    g_source_set_callback(source, &Mailbox::dispatch, keep,
                          [](gpointer p) { delete static_cast<Keep*>(p); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  // Handles what was waiting when the dispatch began; what arrives meanwhile waits for the next
  // dispatch, so a busy poster cannot keep the main loop from its other sources.
  static gboolean dispatch(gpointer data) {
    auto& self = *static_cast<Keep*>(data)->ready.load(std::memory_order_acquire);
    size_t budget;
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard g(self.mu_);
      budget = self.queue_.size();
      handler = self.handler_;
    }
    for (; budget > 0; --budget) {
      std::optional<M> msg;
      {
        std::lock_guard g(self.mu_);
        if (self.queue_.empty()) break;
        msg.emplace(std::move(self.queue_.front()));
        self.queue_.pop_front();
      }
      if (!handler) continue;
      if (!run_guarded("main", [&] { (*handler)(std::move(*msg)); }))
        mailbox_detail::die_after_failed_update();
    }
    std::lock_guard g(self.mu_);
    if (!self.queue_.empty() && !self.closed_) return G_SOURCE_CONTINUE;
    self.scheduled_ = false;
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  mutable std::mutex mu_;
  std::deque<M> queue_;
  std::shared_ptr<Handler> handler_;
  bool scheduled_ = false;
  bool closed_ = false;
};

// The cloneable sending end that controls, timers and threads hold.
template <class M>
class Poster {
 public:
  Poster() = default;
  explicit Poster(std::shared_ptr<Mailbox<M>> box) : box_(std::move(box)) {}
  bool post(M msg) const { return box_ && box_->post(std::move(msg)); }

 private:
  std::shared_ptr<Mailbox<M>> box_;
};

}  // namespace mirvel::app
