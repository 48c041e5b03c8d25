// Single-producer/single-consumer sample ring: the only way samples cross between a device
// callback and a worker thread. Neither end ever waits, locks or allocates, so a real-time
// callback can use it. The two ends are separate objects so that each thread owns exactly one;
// they share the storage, which lives until both ends are gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

namespace mirvel::audio {

namespace ring_detail {

// One cache line apart, so that the producer's and the consumer's counters do not share one.
inline constexpr size_t kLine = 64;

template <class T>
struct Storage {
  explicit Storage(size_t capacity) : slots(new T[capacity + 1]()), size(capacity + 1) {}
  // One slot stays empty to tell a full ring from an empty one.
  std::unique_ptr<T[]> slots;
  size_t size;
  alignas(kLine) std::atomic<size_t> head{0};  // next slot to read; written by the consumer
  alignas(kLine) std::atomic<size_t> tail{0};  // next slot to write; written by the producer
};

}  // namespace ring_detail

template <class T>
class RingProducer;
template <class T>
class RingConsumer;
template <class T>
std::pair<RingProducer<T>, RingConsumer<T>> make_ring(size_t capacity);

template <class T>
class RingProducer {
 public:
  RingProducer() = default;

  // False when the ring is full: the value is not stored.
  bool push(T value) {
    auto& s = *storage_;
    size_t tail = s.tail.load(std::memory_order_relaxed);
    size_t next = tail + 1 == s.size ? 0 : tail + 1;
    if (next == s.head.load(std::memory_order_acquire)) return false;
    s.slots[tail] = std::move(value);
    s.tail.store(next, std::memory_order_release);
    return true;
  }

  // Pushes from the front of `values` while there is room; returns how many went in.
  size_t push_some(std::span<const T> values) {
    size_t n = 0;
    while (n < values.size() && push(values[n])) ++n;
    return n;
  }

  // Free slots as the producer sees them (the consumer may free more meanwhile).
  size_t free_slots() const {
    auto& s = *storage_;
    size_t head = s.head.load(std::memory_order_acquire);
    size_t tail = s.tail.load(std::memory_order_relaxed);
    size_t used = tail >= head ? tail - head : tail + s.size - head;
    return s.size - 1 - used;
  }

  explicit operator bool() const { return storage_ != nullptr; }

 private:
  friend std::pair<RingProducer<T>, RingConsumer<T>> make_ring<T>(size_t);
  explicit RingProducer(std::shared_ptr<ring_detail::Storage<T>> s) : storage_(std::move(s)) {}
  std::shared_ptr<ring_detail::Storage<T>> storage_;
};

template <class T>
class RingConsumer {
 public:
  RingConsumer() = default;

  std::optional<T> pop() {
    auto& s = *storage_;
    size_t head = s.head.load(std::memory_order_relaxed);
    if (head == s.tail.load(std::memory_order_acquire)) return std::nullopt;
    T value = std::move(s.slots[head]);
    s.head.store(head + 1 == s.size ? 0 : head + 1, std::memory_order_release);
    return value;
  }

  // Samples waiting, as the consumer sees them (the producer may add more meanwhile).
  size_t available() const {
    auto& s = *storage_;
    size_t tail = s.tail.load(std::memory_order_acquire);
    size_t head = s.head.load(std::memory_order_relaxed);
    return tail >= head ? tail - head : tail + s.size - head;
  }

  explicit operator bool() const { return storage_ != nullptr; }

 private:
  friend std::pair<RingProducer<T>, RingConsumer<T>> make_ring<T>(size_t);
  explicit RingConsumer(std::shared_ptr<ring_detail::Storage<T>> s) : storage_(std::move(s)) {}
  std::shared_ptr<ring_detail::Storage<T>> storage_;
};

// A ring that holds up to `capacity` values.
template <class T>
std::pair<RingProducer<T>, RingConsumer<T>> make_ring(size_t capacity) {
  auto s = std::make_shared<ring_detail::Storage<T>>(capacity);
  return {RingProducer<T>(s), RingConsumer<T>(s)};
}

using SampleProducer = RingProducer<float>;
using SampleConsumer = RingConsumer<float>;

}  // namespace mirvel::audio
