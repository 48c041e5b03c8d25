// A bounded set of detached worker threads with a bounded queue in front of them. Remote peers
// decide how much background work a node takes on (every announcement near a wanted place asks
// for a fetch, every fetched recording for push allowances), so neither the threads nor the
// waiting tasks may grow with what they send.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace mirvel::node {

class Workers {
 public:
  struct Limits {
    // Threads running tasks at once.
    size_t threads = 8;
    // Tasks waiting for a thread; one more is refused.
    size_t queued = 256;
  };

  // `name` is what a failed thread start is reported as ("fetch", "push").
  Workers(std::string name, Limits limits);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `task` on a worker thread, now or once one is free. False (and the task dropped) when
  // the queue is full. A thread that cannot be started leaves the task queued for the next
  // thread; when no thread runs at all the failure is printed and the task is dropped.
  bool post(std::function<void()> task);

  // Tasks waiting plus tasks running.
  size_t pending() const;
  // Blocks until nothing waits and nothing runs (tests; the node never waits for its workers).
  void wait_idle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirvel::node
