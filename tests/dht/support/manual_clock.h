// A clock for DHT lookups in tests: time stands still until someone waits, and a wait jumps
// straight to its deadline. A network that answers inside the send has every answer that is
// coming in place by the time anyone waits.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "dht/dht_client.h"

namespace mirvel::testing {

class ManualClock final : public node::DhtClient::Clock {
 public:
  explicit ManualClock(Instant start) : t_(start) {}
  Instant now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void wait_until(std::condition_variable&, std::unique_lock<std::mutex>&,
                  Instant deadline) override {
    std::lock_guard lock(mu_);
    t_ = std::max(t_, deadline);
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }

 private:
  std::mutex mu_;
  Instant t_;
};

}  // namespace mirvel::testing
