// The blob server's threads (accepting, deadlines, one worker per connection) share its state;
// this drives all of them at once, stop included, for ThreadSanitizer to watch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "content/embedded.h"
#include "support/embedded_fixture.h"

namespace mirvel::node {
namespace {

using test::Peer;
using namespace std::chrono_literals;

TEST(BlobServerThreads, FetchesStallersAndStopAtOnce) {
  BlobServerOptions o;
  o.max_connections = 4;
  o.request_deadline = 300ms;
  o.answer_deadline = 2s;
  Peer a(o), b(std::nullopt);
  Digest digest = a.publish(transport::test::pattern(4000, 5));
  FetchTarget target = a.target(digest);

  // Stallers hold slots until their deadline, so fetches queue behind them and slots change
  // hands all the time.
  std::atomic<bool> done{false};
  std::vector<std::thread> stallers;
  for (int i = 0; i < 3; ++i) {
    stallers.emplace_back([&] {
      // Once the server has stopped nobody takes their connections: they end by idle timeout.
      transport::TransportOptions so = transport::test::fast_options();
      so.idle_timeout = 500ms;
      transport::test::Node n(so);
      while (!done) {
        auto c = n.t.connect(a.id.peer_id(), a.addr());
        if (c) c->wait_closed();
      }
    });
  }
  // The deadlines hold for the fetches too: on a loaded machine a fetcher of this test can take
  // longer than 300 ms to send its request once the server took its connection, and the server
  // then rightly closes it. Such a fetch is tried again. A fetch that failed sooner than the
  // request deadline was not closed for a deadline, and counts as failed.
  auto fetch = [&](Embedded& plane) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const auto began = std::chrono::steady_clock::now();
      if (plane.fetch(target)) return true;
      if (std::chrono::steady_clock::now() - began < o.request_deadline) return false;
    }
    return false;
  };
  std::vector<std::future<int>> fetchers;
  for (int i = 0; i < 6; ++i) {
    fetchers.push_back(std::async(std::launch::async, [&] {
      Embedded plane(std::make_shared<BlobStore>(), b.t);
      int ok = 0;
      for (int k = 0; k < 5; ++k) {
        if (fetch(plane)) ++ok;
        (void)plane.remove(digest);
      }
      return ok;
    }));
  }
  int fetched = 0;
  for (auto& f : fetchers)
    fetched += f.get();
  EXPECT_EQ(fetched, 30);

  // Stop while stallers keep coming.
  a.server->stop();
  EXPECT_EQ(a.server->serving(), 0u);
  done = true;
  for (auto& s : stallers)
    s.join();
}

}  // namespace
}  // namespace mirvel::node
