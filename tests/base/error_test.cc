/*
 * Tests error values and detached threads. Plain formatting shows only the outermost context, and
 * the alternate form shows the whole chain. An errno keeps its kind, and a thread whose body
 * throws reports to stderr without stopping the other threads.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/support/stderr_pipe.h"
#include "base/thread.h"

namespace mirvel {
namespace {

TEST(Error, PlainFormShowsOutermostAndAlternateShowsChain) {
  Error e = Error("connection refused").context("connecting to pemto at /run/x").context("put");
  EXPECT_EQ(fmt::format("{}", e), "put");
  EXPECT_EQ(fmt::format("{:#}", e), "put: connecting to pemto at /run/x: connection refused");
}

TEST(Error, FromErrnoKeepsKind) {
  Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_EQ(e.os_error(), ENOENT);
  EXPECT_NE(e.message().find("No such file"), std::string::npos);
}

TEST(Error, WithContextWrapsOnlyFailures) {
  Result<int> ok = 3;
  EXPECT_EQ(*with_context(ok, "outer"), 3);
  Result<int> bad = fail("inner");
  EXPECT_EQ(with_context(bad, "outer").error().full(), "outer: inner");
}

TEST(Thread, ThrowingBodyEndsOnlyItsThread) {
  std::atomic<int> done{0};
  testing::StderrPipe err;
  // The second thread waits on the first, so the main loop finishing shows the throw did not take
  // other threads down. stderr is captured before spawning so that the report line is caught.
  ASSERT_TRUE(spawn_detached("test-throw", [&] {
    done = 1;
    throw std::runtime_error("boom");
  }));
  ASSERT_TRUE(spawn_detached("", [&] {
    while (done.load() != 1)
      std::this_thread::yield();
    done = 2;
  }));
  while (done.load() != 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(err.read_until("\n").find("thread 'test-throw' failed: boom"), std::string::npos);
}

TEST(Thread, OverlongNameIsAnErrorNotACrash) {
  // The name has sixteen characters, and spawn_detached must refuse it with InvalidInput rather
  // than abort.
  auto r = spawn_detached("mirvel-transport", [] {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace mirvel
