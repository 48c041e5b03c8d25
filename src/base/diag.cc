/*
 * Holds one process-wide event receiver behind a mutex. `set_receiver` replaces the shared pointer
 * under the lock and publishes whether one is set; `emit` reads that flag to skip locking when
 * none is, then copies the pointer under the lock and calls the receiver outside it, so a receiver
 * replaced meanwhile lives until its call ends.
 */
#include "base/diag.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace mirvel::diag {

namespace {

// Never destroyed: detached threads may still emit while the process exits.
struct Installed {
  std::mutex mu;
  std::shared_ptr<const Receiver> receiver;
};
Installed& installed_receiver() {
  static auto* r = new Installed();
  return *r;
}
std::atomic<bool> installed{false};

}  // namespace

void set_receiver(Receiver r) {
  auto& in = installed_receiver();
  std::lock_guard lk(in.mu);
  in.receiver = r ? std::make_shared<const Receiver>(std::move(r)) : nullptr;
  installed.store(in.receiver != nullptr, std::memory_order_release);
}

void emit(Level level, std::string_view text,
          std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  if (!installed.load(std::memory_order_acquire)) return;
  std::shared_ptr<const Receiver> r;
  {
    auto& in = installed_receiver();
    std::lock_guard lk(in.mu);
    r = in.receiver;
  }
  // The flag can be stale by the time the lock is taken, since another thread may have removed the
  // receiver in between.
  if (!r) return;
  Event e{level, std::string(text), {}};
  e.fields.reserve(fields.size());
  for (const auto& [name, value] : fields) e.fields.emplace_back(std::string(name), value);
  (*r)(e);
}

}  // namespace mirvel::diag
