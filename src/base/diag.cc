#include "base/diag.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace mirvel::diag {

namespace {

std::mutex receiver_mu;
std::shared_ptr<const Receiver> receiver;
std::atomic<bool> installed{false};

}  // namespace

void set_receiver(Receiver r) {
  std::lock_guard lk(receiver_mu);
  receiver = r ? std::make_shared<const Receiver>(std::move(r)) : nullptr;
  installed.store(receiver != nullptr, std::memory_order_release);
}

void emit(Level level, std::string_view text,
          std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  if (!installed.load(std::memory_order_acquire)) return;
  std::shared_ptr<const Receiver> r;
  {
    std::lock_guard lk(receiver_mu);
    r = receiver;
  }
  if (!r) return;
  Event e{level, std::string(text), {}};
  e.fields.reserve(fields.size());
  for (const auto& [name, value] : fields) e.fields.emplace_back(std::string(name), value);
  (*r)(e);
}

}  // namespace mirvel::diag
