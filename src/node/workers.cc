#include "node/workers.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "base/thread.h"

namespace mirvel::node {

struct Workers::State {
  std::string name;
  Limits limits;
  mutable std::mutex mu;
  mutable std::condition_variable idle;
  std::deque<std::function<void()>> queue;
  size_t running = 0;
};

namespace {

// A worker takes tasks until the queue is empty, then ends.
void work(const std::shared_ptr<Workers::State>& s) {
  std::unique_lock lk(s->mu);
  while (!s->queue.empty()) {
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lk.unlock();
    run_guarded(s->name, task);
    task = nullptr;  // its captures go before the next task starts
    lk.lock();
  }
  --s->running;
  if (s->running == 0) s->idle.notify_all();
}

}  // namespace

Workers::Workers(std::string name, Limits limits) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->limits = limits;
}

bool Workers::post(std::function<void()> task) {
  auto s = state_;
  {
    std::lock_guard lk(s->mu);
    if (s->queue.size() >= s->limits.queued) return false;
    s->queue.push_back(std::move(task));
    if (s->running >= s->limits.threads) return true;
    ++s->running;
  }
  auto started = spawn_detached("", [s] { work(s); });
  if (started) return true;
  std::lock_guard lk(s->mu);
  --s->running;
  if (s->running == 0) {
    // Nothing would ever take the queue: say so and drop what waits rather than keep it.
    std::fprintf(stderr, "%s worker could not start: %s\n", s->name.c_str(),
                 started.error().full().c_str());
    s->queue.clear();
    s->idle.notify_all();
    return false;
  }
  return true;
}

size_t Workers::pending() const {
  std::lock_guard lk(state_->mu);
  return state_->queue.size() + state_->running;
}

void Workers::wait_idle() const {
  std::unique_lock lk(state_->mu);
  state_->idle.wait(lk, [&] { return state_->running == 0 && state_->queue.empty(); });
}

}  // namespace mirvel::node
