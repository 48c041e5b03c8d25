/*
 * Tests Mailbox and Poster, which carry messages from any thread to a handler run by a
 * GMainContext. Posters enqueue, and iterating the context dispatches to the handler on the
 * iterating thread. Loop drives a private context by hand the way the UI thread would. The cases
 * cover per-sender order across threads, posting from inside the handler, closing, and long
 * bursts.
 */
#include "desktop/component.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace mirvel::app {
namespace {

using namespace std::chrono_literals;

// A main context of the test's own, iterated by hand as the UI thread would.
struct Loop {
  // A fresh context rather than the default one, so each test's sources are separate.
  GMainContext* context = g_main_context_new();
  ~Loop() {
    // Runs whatever is still pending before the context is released.
    while (g_main_context_iteration(context, false)) {
    }
    g_main_context_unref(context);
  }
  // Iterates until `done` holds; blocks between wake-ups, so it also proves that posting wakes
  // the loop. Gives up after a generous limit.
  template <class F>
  bool run_until(F done) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      // A blocking iteration returns only once something is dispatched, so a post that did not
      // wake the context would stall here.
      g_main_context_iteration(context, true);
    }
    return true;
  }
};

struct Note {
  int sender;
  int seq;
};

TEST(Mailbox, PostsFromManyThreadsArriveOnTheLoopThreadInEachSendersOrder) {
  Loop loop;
  auto box = Mailbox<Note>::create(loop.context);
  std::vector<Note> got;
  bool on_loop_thread = true;
  const auto loop_thread = std::this_thread::get_id();
  box->set_handler([&](Note n) {
    // Records whether every call ran on the test thread; it is checked after the senders are
    // joined, not asserted inside the handler.
    on_loop_thread = on_loop_thread && std::this_thread::get_id() == loop_thread;
    got.push_back(n);
  });
  constexpr int kSenders = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // Each sender owns its own Poster built from the mailbox; post returns whether the message was
    // accepted.
    threads.emplace_back([poster = Poster<Note>(box), s] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(poster.post({s, i}));
    });
  }
  ASSERT_TRUE(loop.run_until([&] { return got.size() == kSenders * kEach; }));
  for (auto& t : threads)
    t.join();
  EXPECT_TRUE(on_loop_thread);
  // next[s] is the sequence number expected next from sender s. Only each sender's own order is
  // checked, so senders may interleave freely.
  std::vector<int> next(kSenders, 0);
  for (const Note& n : got)
    EXPECT_EQ(n.seq, next[n.sender]++) << "sender " << n.sender;
}

TEST(Mailbox, AMessagePostedDuringAnUpdateIsHandledAfterIt) {
  Loop loop;
  auto box = Mailbox<std::string>::create(loop.context);
  Poster<std::string> poster(box);
  std::vector<std::string> got;
  box->set_handler([&](std::string s) {
    got.push_back("begin " + s);
    // A post made inside the handler is queued, not run nested: "end first" comes before "begin
    // second".
    if (s == "first") poster.post("second");
    got.push_back("end " + s);
  });
  poster.post("first");
  ASSERT_TRUE(loop.run_until([&] { return got.size() == 4; }));
  EXPECT_EQ(got,
            (std::vector<std::string>{"begin first", "end first", "begin second", "end second"}));
}

TEST(Mailbox, AClosedMailboxRefusesPostsAndDropsWhatWaited) {
  Loop loop;
  auto box = Mailbox<int>::create(loop.context);
  int handled = 0;
  box->set_handler([&](int) { ++handled; });
  Poster<int> poster(box);
  EXPECT_TRUE(poster.post(1));
  // Closing drops the already-queued 1, so waiting() is 0 and the handler never runs.
  box->close();
  EXPECT_FALSE(poster.post(2));
  EXPECT_EQ(box->waiting(), 0u);
  while (g_main_context_iteration(loop.context, false)) {
  }
  EXPECT_EQ(handled, 0);
  // A default-built Poster has no mailbox, and its post is refused.
  EXPECT_FALSE(Poster<int>().post(3));
}

TEST(Mailbox, ABurstIsHandledOverSeveralDispatchesWithoutLosingAMessage) {
  Loop loop;
  auto box = Mailbox<int>::create(loop.context);
  std::vector<int> got;
  Poster<int> poster(box);
  // Each update posts the next number: the queue never empties within one dispatch.
  box->set_handler([&](int n) {
    got.push_back(n);
    if (n < 1000) poster.post(n + 1);
  });
  poster.post(0);
  // Numbers 0 through 1000 make 1001 messages, each posted by the handler of the one before.
  ASSERT_TRUE(loop.run_until([&] { return got.size() == 1001; }));
  for (int i = 0; i <= 1000; ++i)
    ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace mirvel::app
