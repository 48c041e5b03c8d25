/*
 * Tests a multi-sender channel. Values from each sender must arrive in that sender's order. The
 * receiver sees the end only after every sender copy is gone, and send fails once the receiver has
 * been dropped.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mirvel {
namespace {

TEST(Channel, EachSendersValuesArriveInOrderAndTheEndIsSeenOnceAllSendersAreGone) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, s = tx] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.send(t * 1000 + i));
    });
  }
  // Dropping the original sender matters here: while it lived, recv could not report the end, and
  // the loop below would not finish.
  tx = Sender<int>();  // only the threads' copies are left
  std::vector<int> last(3, -1);
  size_t n = 0;
  while (auto v = rx.recv()) {
    int t = *v / 1000;
    EXPECT_GT(*v, last[t]);
    last[t] = *v;
    ++n;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(n, 3000u);
  std::optional<int> none;
  EXPECT_EQ(rx.try_recv(none), TryRecv::Disconnected);
}

TEST(Channel, SendingToAGoneReceiverFailsAndTryRecvTellsEmptyFromEnded) {
  auto [tx, rx] = make_channel<int>();
  std::optional<int> v;
  EXPECT_EQ(rx.try_recv(v), TryRecv::Empty);
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(rx.try_recv(v), TryRecv::Value);
  EXPECT_EQ(v, 7);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(8));
}

}  // namespace
}  // namespace mirvel
