// What the session leaves on disk when the program ends cleanly.
#include <gtest/gtest.h>

#include "content/blob.h"
#include "node/host.h"
#include "support/session_fixture.h"

namespace mirvel::client {
namespace {

using namespace session_test;

// A retraction that reached this node just before the window closed is in tombstones.bin
// afterwards, though no pass of the ticker saved it: nothing waits for the next start to
// forget it.
TEST_F(SessionFixture, TheNodesTablesAreSavedAtExit) {
  make();
  const node::TablePaths paths = node::TablePaths::in(dir);
  node::Ticker ticker(host(), node::host::kDefaultStoreBudget, paths);
  ticker.start(t);
  Digest d;
  d.fill(0x31);
  const uint64_t issued = unix_t;
  const Signature sig = node::sign_retraction(stranger, d, issued);
  host().substrate->lock()->discovery.on_retract(d, stranger.peer_id(), issued, sig, t);

  s().finish_before_exit();
  const auto rows = node::host::load_tombstone_rows(*paths.tombstones);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].digest, d);
  EXPECT_EQ(rows[0].author, stranger.peer_id());
  EXPECT_EQ(rows[0].issued, issued);
}

}  // namespace
}  // namespace mirvel::client
