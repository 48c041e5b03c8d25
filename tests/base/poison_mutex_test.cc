/*
 * Checks when a PoisonMutex counts as poisoned: an exception that escapes the scope of a held
 * guard poisons it for every later lock. One caught before the guard is released, or one already
 * unwinding when a lock is taken and dropped, does not.
 */
#include "base/poison_mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace mirvel {
namespace {

TEST(PoisonMutex, AFailureWhileHeldPoisonsEveryLaterLocker) {
  PoisonMutex<int> m(1);
  *m.lock() = 2;
  EXPECT_FALSE(m.is_poisoned());

  std::thread t([&] {
    try {
      auto g = m.lock();
      *g = 3;
      throw std::runtime_error("half-way");
    } catch (const std::runtime_error&) {
    }
  });
  t.join();
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_THROW(m.lock(), PoisonedLock);
  // The second lock throws as well, so a refusal does not clear the poison.
  EXPECT_THROW(m.lock(), PoisonedLock);
}

TEST(PoisonMutex, AnExceptionCaughtInsideTheHolderDoesNotPoison) {
  PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
    *g = 5;
  }
  EXPECT_EQ(*m.lock(), 5);
}

TEST(PoisonMutex, ALockTakenDuringUnwindingIsNotBlamedForIt) {
  PoisonMutex<int> m(1);
  struct Cleanup {
    PoisonMutex<int>& m;
    ~Cleanup() { *m.lock() = 9; }  // locks and unlocks cleanly while another exception unwinds
  };
  try {
    Cleanup c{m};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock(), 9);
}

}  // namespace
}  // namespace mirvel
