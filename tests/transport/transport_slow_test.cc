#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/transport_fixture.h"
#include "transport/transport.h"

namespace mirvel::transport {
namespace {

using test::fast_options;
using test::Node;
using test::pattern;

// A fetch-sized answer over a path that loses datagrams both ways, in both directions of the
// connection: retransmission must deliver every byte, in order, exactly once.
class LossyTransfer : public ::testing::TestWithParam<double> {};

TEST_P(LossyTransfer, SixteenMebibytesArriveIntact) {
  const double loss = GetParam();
  TransportOptions so = fast_options(), co = fast_options();
  so.drop_outgoing = so.drop_incoming = co.drop_outgoing = co.drop_incoming = loss;
  so.loss_seed = 1;
  co.loss_seed = 2;
  // Internet-sized datagrams: many more packets, many more losses to repair.
  so.large_loopback_datagrams = co.large_loopback_datagrams = false;
  Node server(so), client(co);
  const auto answer = pattern(16 << 20, 9);
  // The server holds its connection until the client has everything; it does not wait for
  // the client's close, which the lossy link may eat.
  std::promise<void> fetched;
  std::jthread serve([&] {
    auto conn = server.t.accept();
    ASSERT_TRUE(conn) << conn.error().full();
    auto stream = conn->accept_bi();
    ASSERT_TRUE(stream) << stream.error().full();
    auto& [send, recv] = *stream;
    auto req = recv.read_to_end(64);
    ASSERT_TRUE(req) << req.error().full();
    ASSERT_TRUE(send.write_all(answer));
    ASSERT_TRUE(send.finish());
    fetched.get_future().wait();
  });
  // Set on every way out of the client's part, so that the server's thread always ends.
  struct Done {
    std::promise<void>& p;
    ~Done() { p.set_value(); }
  } done{fetched};
  auto conn = client.t.connect(server.id.peer_id(), server.addr());
  ASSERT_TRUE(conn) << conn.error().full();
  auto opened = conn->open_bi();
  ASSERT_TRUE(opened) << opened.error().full();
  auto& [send, recv] = *opened;
  ASSERT_TRUE(send.write_all(pattern(32, 1)));
  ASSERT_TRUE(send.finish());
  auto got = recv.read_to_end(16 << 20);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_TRUE(*got == answer);
}

INSTANTIATE_TEST_SUITE_P(Transport, LossyTransfer, ::testing::Values(0.01, 0.05),
                         [](const auto& info) {
                           return "loss_" + std::to_string(static_cast<int>(info.param * 100)) +
                                  "_percent";
                         });

}  // namespace
}  // namespace mirvel::transport
