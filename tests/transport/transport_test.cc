#include "transport/transport.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "support/transport_fixture.h"
#include "transport/quic_cert.h"

namespace mirvel::transport {

void PrintTo(CloseReason::Kind k, std::ostream* os) {
  static constexpr const char* kNames[] = {"LocallyClosed",    "ApplicationClosed",
                                           "ConnectionClosed", "TransportError",
                                           "TimedOut",         "VersionMismatch"};
  *os << kNames[static_cast<int>(k)];
}

namespace {

using namespace std::chrono_literals;
using test::fast_options;
using test::Node;
using test::pattern;
using ::testing::HasSubstr;

// ---------------- handshakes and pinning ----------------

TEST(Transport, PinnedConnectionLearnsBothPeerIds) {
  Node server, client;
  auto dialled = client.t.connect(server.id.peer_id(), server.addr());
  ASSERT_TRUE(dialled) << dialled.error().full();
  auto accepted = server.t.accept();
  ASSERT_TRUE(accepted) << accepted.error().full();

  EXPECT_EQ(dialled->remote_peer_id(), server.id.peer_id());
  EXPECT_EQ(accepted->remote_peer_id(), client.id.peer_id());
  EXPECT_EQ(*peer_id_from_connection(*dialled), server.id.peer_id());
  EXPECT_EQ(*peer_id_from_connection(*accepted), client.id.peer_id());
  EXPECT_EQ(accepted->peer_certificates().front(), client.t.certificate());
  EXPECT_TRUE(accepted->remote_address() == *client.t.local_addr());
}

TEST(Transport, WrongPinFailsWithBothShortForms) {
  Node server, client;
  Identity other = Identity::generate();
  auto dialled = client.t.connect(other.peer_id(), server.addr());
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().message(), "complete connect");
  EXPECT_THAT(dialled.error().full(),
              HasSubstr(fmt::format("peer_id mismatch: expected {}, got {}",
                                    other.peer_id().short_hex(), server.id.peer_id().short_hex())));
  // The server saw the dialler walk away in the middle of the handshake.
  auto failure = server.t.wait_handshake_failure(1);
  ASSERT_TRUE(failure);
  EXPECT_THAT(*failure, HasSubstr("cryptographic handshake failed"));
}

// Misbehaving peers, dialling or answering: each handshake must fail on both sides.
struct Misbehaviour {
  const char* name;
  std::function<void(TransportOptions&, const Identity&victim)> client, server;
  const char* client_error;  // in the dialler's error
  const char* server_error;  // in the acceptor's recorded failure
  friend void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }
};

class RefusedHandshake : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(RefusedHandshake, FailsOnBothSides) {
  const Misbehaviour& m = GetParam();
  Identity victim = Identity::generate();
  TransportOptions co = fast_options(), so = fast_options();
  if (m.client) m.client(co, victim);
  if (m.server) m.server(so, victim);
  Node server(so), client(co);
  // A forging server hopes to pass as the victim; everyone else is dialled under its own key.
  PeerId pin = so.misbehave.planted_key ? victim.peer_id() : server.id.peer_id();

  auto dialled = client.t.connect(pin, server.addr());
  ASSERT_FALSE(dialled) << m.name;
  EXPECT_EQ(dialled.error().message(), "complete connect");
  EXPECT_THAT(dialled.error().full(), HasSubstr(m.client_error)) << m.name;
  auto failure = server.t.wait_handshake_failure(1);
  ASSERT_TRUE(failure);
  EXPECT_THAT(*failure, HasSubstr(m.server_error)) << m.name;
}

INSTANTIATE_TEST_SUITE_P(
    Transport, RefusedHandshake,
    ::testing::Values(
        Misbehaviour{"client without certificate",
                     [](TransportOptions& o, const Identity&) {
                       o.misbehave.omit_client_certificate = true;
                     },
                     nullptr, "error 116", "error 116"},
        Misbehaviour{"client offering another ALPN",
                     [](TransportOptions& o, const Identity&) { o.misbehave.alpn = "other/1"; },
                     nullptr, "error 120", "error 120"},
        Misbehaviour{"server speaking another ALPN", nullptr,
                     [](TransportOptions& o, const Identity&) { o.misbehave.alpn = "other/1"; },
                     "error 120", "error 120"},
        Misbehaviour{"client signing with another key",
                     [](TransportOptions& o, const Identity&) {
                       o.misbehave.handshake_key = Identity::generate();
                     },
                     nullptr, "cryptographic handshake failed", "cryptographic handshake failed"},
        Misbehaviour{"server signing with another key", nullptr,
                     [](TransportOptions& o, const Identity&) {
                       o.misbehave.handshake_key = Identity::generate();
                     },
                     "cryptographic handshake failed", "cryptographic handshake failed"},
        Misbehaviour{"client certificate naming another node",
                     [](TransportOptions& o, const Identity& victim) {
                       o.misbehave.planted_key = victim.peer_id();
                     },
                     nullptr, "error 42", "but its subject key is"},
        Misbehaviour{"server certificate naming the pinned node", nullptr,
                     [](TransportOptions& o, const Identity& victim) {
                       o.misbehave.planted_key = victim.peer_id();
                     },
                     "but its subject key is", "error 42"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(Transport, DialWhereNothingAnswersEndsByIdleTimeout) {
  TransportOptions o = fast_options();
  o.idle_timeout = 600ms;
  Node client(o);
  // A bound socket that never answers.
  int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  auto dialled = client.t.connect(Identity::generate().peer_id(),
                                  SocketAddr::v4({127, 0, 0, 1}, ntohs(sa.sin_port)));
  ::close(silent);
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().full(), "complete connect: timed out");
}

// A dial with another address to try gives up at its handshake limit rather than the idle
// timeout.
TEST(Transport, ADialWithAHandshakeLimitGivesUpWhenItPasses) {
  TransportOptions o = fast_options();
  o.idle_timeout = std::chrono::seconds(60);
  Node client(o);
  auto silent = node::UdpSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(silent);
  const auto began = std::chrono::steady_clock::now();
  auto dialled = client.t.connect(Identity::generate().peer_id(), *(*silent)->local_addr(),
                                  std::chrono::milliseconds(500));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().full(), "complete connect: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
}

// An endpoint on a socket its owner reads: the owner hands over what the endpoint claims and keeps
// its own datagrams (which start below 0x40, as do the short-header packets whose fixed bit
// ngtcp2 greases). A whole fetch goes both ways over two such sockets while the owners talk on
// them, the endpoints are reached at the owners' addresses and dial from them, and no datagram is
// taken for the other kind.
TEST(Transport, AnEndpointSharesItsSocketWithTheOwnersDatagrams) {
  struct Owner {
    Owner() : id(Identity::generate()) {
      socket = *node::UdpSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
      addr = *socket->local_addr();
      auto made = Transport::create_on(id, socket, fast_options());
      if (!made) throw std::runtime_error(made.error().full());
      t.emplace(std::move(*made));
      reader = std::thread([this] {
        std::vector<uint8_t> buf(65536);
        while (!stop) {
          auto got = socket->recv_from(buf, std::chrono::milliseconds(20));
          if (!got || !*got) continue;
          const std::span<const uint8_t> d(buf.data(), (*got)->first);
          if (t->claims(d)) {
            t->deliver(d, (*got)->second);
          } else if (d.size() == 48 && d[0] == 0x0a && d[1] == 0x07) {
            ++own;
          } else {
            ++strange;
          }
        }
      });
    }
    ~Owner() {
      stop = true;
      reader.join();
    }
    Identity id;
    std::shared_ptr<node::UdpSocket> socket;
    SocketAddr addr;
    std::optional<Transport> t;
    std::atomic<bool> stop{false};
    std::atomic<int> own{0}, strange{0};
    std::thread reader;
  };
  Owner server, client;
  const auto answer = pattern(1 << 20, 3);
  std::thread serve([&] {
    auto conn = server.t->accept();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->remote_address(), client.addr) << "the dial leaves from the owner's socket";
    auto taken = conn->accept_bi();
    ASSERT_TRUE(taken) << taken.error().full();
    auto& [send, recv] = *taken;
    ASSERT_TRUE(recv.read_to_end(64));
    ASSERT_TRUE(send.write_all(answer));
    ASSERT_TRUE(send.finish());
    conn->wait_closed();
  });
  std::atomic<bool> talking{true};
  int sent = 0;
  std::thread chatter([&] {
    std::array<uint8_t, 48> own{0x0a, 0x07};
    while (talking) {
      (void)client.socket->send_to(server.addr, own);
      (void)server.socket->send_to(client.addr, own);
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto conn = client.t->connect(server.id.peer_id(), server.addr);
  ASSERT_TRUE(conn) << conn.error().full();
  auto opened = conn->open_bi();
  ASSERT_TRUE(opened);
  auto& [send, recv] = *opened;
  ASSERT_TRUE(send.write_all(pattern(32, 1)));
  ASSERT_TRUE(send.finish());
  auto got = recv.read_to_end(2 << 20);
  talking = false;
  chatter.join();
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_TRUE(*got == answer);
  conn->close(0, "bye");
  serve.join();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((server.own != sent || client.own != sent) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.own, sent) << "the owner's own datagrams all reached the owner";
  EXPECT_EQ(client.own, sent);
  EXPECT_EQ(server.strange, 0);
  EXPECT_EQ(client.strange, 0);
}

TEST(Transport, UnusableAddressFailsToStart) {
  Node client;
  for (SocketAddr bad : {SocketAddr::v4({127, 0, 0, 1}, 0), SocketAddr::v4({0, 0, 0, 0}, 9),
                         *SocketAddr::parse("[::1]:9")}) {
    auto dialled = client.t.connect(Identity::generate().peer_id(), bad);
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error().message(), "start connect") << bad.to_string();
  }
}

TEST(Transport, EndpointOnTheIpv6AnyAddressDialsIpv4Peers) {
  Node server;
  Identity id = Identity::generate();
  auto client = Transport::create(id, *SocketAddr::parse("[::]:0"), fast_options());
  ASSERT_TRUE(client) << client.error().full();
  auto conn = client->connect(server.id.peer_id(), server.addr());
  ASSERT_TRUE(conn) << conn.error().full();
  EXPECT_EQ(server.t.accept()->remote_peer_id(), id.peer_id());
}

TEST(Transport, ConcurrentDialsKeepTheirOwnPins) {
  Node a, b, client;
  auto fa =
      std::async(std::launch::async, [&] { return client.t.connect(a.id.peer_id(), a.addr()); });
  auto fb =
      std::async(std::launch::async, [&] { return client.t.connect(b.id.peer_id(), b.addr()); });
  auto ca = fa.get();
  auto cb = fb.get();
  ASSERT_TRUE(ca) << ca.error().full();
  ASSERT_TRUE(cb) << cb.error().full();
  EXPECT_EQ(ca->remote_peer_id(), a.id.peer_id());
  EXPECT_EQ(cb->remote_peer_id(), b.id.peer_id());
  EXPECT_EQ(a.t.accept()->remote_peer_id(), client.id.peer_id());
  EXPECT_EQ(b.t.accept()->remote_peer_id(), client.id.peer_id());
}

// ---------------- certificates ----------------

std::vector<uint8_t> with_key_at(std::vector<uint8_t> prefix, size_t key_bytes) {
  for (size_t i = 0; i < key_bytes; ++i)
    prefix.push_back(static_cast<uint8_t>(0xa0 + i));
  return prefix;
}

TEST(CertScan, EdgeCases) {
  const std::vector<uint8_t> oid = {0x06, 0x03, 0x2b, 0x65, 0x70};
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<uint8_t> expected_key;
  for (size_t i = 0; i < 32; ++i)
    expected_key.push_back(static_cast<uint8_t>(0xa0 + i));

  struct Case {
    const char* name;
    std::vector<uint8_t> der;
    std::optional<std::vector<uint8_t>> key;  // nothing: "not found"
  };
  std::vector<Case> cases = {
      {"header right after the identifier", with_key_at(cat(oid, {0x03, 0x21, 0x00}), 32),
       expected_key},
      {"only 31 key bytes after the header", with_key_at(cat(oid, {0x03, 0x21, 0x00}), 31),
       std::nullopt},
      {"first 0x03 not a header, real one later in the window",
       with_key_at(cat(oid, {0x03, 0x05, 0x03, 0x21, 0x00}), 32), std::nullopt},
      {"rejected occurrence, then a good one",
       with_key_at(cat(cat(oid, {0x03, 0x05, 0x30, 0x00}), cat(oid, {0x30, 0x03, 0x21, 0x00})), 32),
       expected_key},
      {"no 0x03 within 8 bytes: header expected at +13",
       with_key_at(cat(oid, {0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x03, 0x21, 0x00}),
                   32),
       expected_key},
      {"no identifier at all", std::vector<uint8_t>(100, 0x30), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = peer_id_from_cert_bytes(c.der);
    if (c.key) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().full();
      EXPECT_EQ(std::vector<uint8_t>(r->bytes.begin(), r->bytes.end()), *c.key) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().full(), "Ed25519 pubkey BIT STRING not found in cert") << c.name;
    }
  }
  // Short input fails on its length, even when it holds a key.
  auto tiny = with_key_at(cat(oid, {0x03, 0x21, 0x00}), 32);
  tiny.resize(31);
  EXPECT_EQ(peer_id_from_cert_bytes(tiny).error().full(), "cert DER too short");
}

TEST(CertScan, OwnCertificateYieldsOwnKeyNotTheSignatureAlgorithm) {
  Identity id = Identity::generate();
  Node node(fast_options(), id);
  const auto& der = node.t.certificate();
  auto scanned = peer_id_from_cert_bytes(der);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(*scanned, id.peer_id());
  EXPECT_EQ(*detail::subject_public_key(der), id.peer_id());
  // The same key every start: the certificate is minted anew, the identity is not.
  Node again(fast_options(), id);
  EXPECT_EQ(*peer_id_from_cert_bytes(again.t.certificate()), id.peer_id());
}

TEST(CertScan, EcdsaCertificateHasNoKey) {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_privkey_init(&key), 0);
  ASSERT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, 256, 0), 0);
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  gnutls_x509_crt_set_version(crt, 3);
  uint8_t serial = 1;
  gnutls_x509_crt_set_serial(crt, &serial, 1);
  gnutls_x509_crt_set_activation_time(crt, 0);
  gnutls_x509_crt_set_expiration_time(crt, 2000000000);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "x", 1);
  gnutls_x509_crt_set_key(crt, key);
  ASSERT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  gnutls_datum_t out;
  ASSERT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), 0);
  std::vector<uint8_t> der(out.data, out.data + out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  EXPECT_EQ(peer_id_from_cert_bytes(der).error().full(),
            "Ed25519 pubkey BIT STRING not found in cert");
}

// ---------------- streams ----------------

TEST(Transport, FetchSizedAnswerArrivesIntact) {
  Node server, client;
  const auto answer = pattern(16 << 20, 7);
  std::thread serve([&] {
    auto conn = server.t.accept();
    ASSERT_TRUE(conn);
    auto taken = conn->accept_bi();
    ASSERT_TRUE(taken) << taken.error().full();
    auto& [send, recv] = *taken;
    auto req = recv.read_to_end(64);
    ASSERT_TRUE(req) << req.error().full();
    EXPECT_EQ(*req, pattern(32, 1));
    ASSERT_TRUE(send.write_all(answer));
    ASSERT_TRUE(send.finish());
    CloseReason why = conn->wait_closed();
    EXPECT_EQ(why.kind, CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(why.code, 0u);
    EXPECT_EQ(why.reason, "bye");
  });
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
  conn->close(0, "bye");
  serve.join();
}

TEST(Transport, ReadToEndHonoursItsLimit) {
  Node server, client;
  for (size_t size : {size_t{64}, size_t{65}}) {
    auto conn = client.t.connect(server.id.peer_id(), server.addr());
    ASSERT_TRUE(conn);
    auto opened = conn->open_bi();
    ASSERT_TRUE(opened) << opened.error().full();
    auto& [send, recv] = *opened;
    ASSERT_TRUE(send.write_all(pattern(size, 3)));
    ASSERT_TRUE(send.finish());
    auto accepted = server.t.accept();
    auto taken = accepted->accept_bi();
    ASSERT_TRUE(taken) << taken.error().full();
    auto& [ssend, srecv] = *taken;
    auto got = srecv.read_to_end(64);
    if (size == 64) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, pattern(64, 3));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().full(), "read_to_end: stream too long");
    }
  }
}

TEST(Transport, SecondFinishAndWritesAfterItFail) {
  Node server, client;
  auto conn = client.t.connect(server.id.peer_id(), server.addr());
  auto opened = conn->open_bi();
  ASSERT_TRUE(opened) << opened.error().full();
  auto& [send, recv] = *opened;
  ASSERT_TRUE(send.finish());
  EXPECT_EQ(send.finish().error().full(), "finish: closed stream");
  EXPECT_EQ(send.write_all(pattern(1, 0)).error().full(), "write_all: closed stream");
}

TEST(Transport, StreamOperationsFailOnceThePeerClosed) {
  Node server, client;
  auto conn = client.t.connect(server.id.peer_id(), server.addr());
  auto opened = conn->open_bi();
  ASSERT_TRUE(opened) << opened.error().full();
  auto& [send, recv] = *opened;
  ASSERT_TRUE(send.write_all(pattern(8, 0)));  // makes the stream known to the server
  {
    auto accepted = server.t.accept();
    auto stream = accepted->accept_bi();
    ASSERT_TRUE(stream);
    // Bytes the client has not read yet when the close arrives.
    ASSERT_TRUE(stream->first.write_all(pattern(100, 1)));
    accepted->close(7, "go away");
  }
  CloseReason why = conn->wait_closed();
  EXPECT_EQ(why.kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(why.code, 7u);
  EXPECT_EQ(why.reason, "go away");
  EXPECT_EQ(recv.read_to_end(1000).error().full(), "read_to_end: closed by peer: go away (code 7)");
  EXPECT_EQ(send.write_all(pattern(10, 0)).error().full(),
            "write_all: closed by peer: go away (code 7)");
  EXPECT_EQ(conn->open_bi().error().full(), "open_bi: closed by peer: go away (code 7)");
  EXPECT_EQ(conn->accept_bi().error().full(), "accept_bi: closed by peer: go away (code 7)");
}

TEST(Transport, SilentConnectionTimesOutAndItsStreamsSayWhy) {
  TransportOptions o = fast_options();
  // The shorter of the two sides' timeouts applies to both. Long enough for the test's thread,
  // held back on a loaded machine, to accept the stream and write on it before it passes.
  o.idle_timeout = 2s;
  Node server, client(o);
  auto conn = client.t.connect(server.id.peer_id(), server.addr());
  auto opened = conn->open_bi();
  ASSERT_TRUE(opened) << opened.error().full();
  auto& [send, recv] = *opened;
  ASSERT_TRUE(send.write_all(pattern(8, 0)));
  auto accepted = server.t.accept();
  auto stream = accepted->accept_bi();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->first.write_all(pattern(100, 1)));  // never read before the timeout

  EXPECT_EQ(conn->wait_closed().kind, CloseReason::Kind::TimedOut);
  EXPECT_EQ(accepted->wait_closed().kind, CloseReason::Kind::TimedOut);
  EXPECT_EQ(recv.read_to_end(1000).error().full(), "read_to_end: timed out");
  EXPECT_EQ(send.finish().error().full(), "finish: timed out");
}

TEST(Transport, ALostCloseIsRepeatedBeforeThePeerTimesOut) {
  TransportOptions so = fast_options();
  so.idle_timeout = 2s;  // what a peer that never hears the close would wait for
  Node server(so), client;
  // The close below is the only datagram of its size. The relay swallows its first two copies
  // (the second may answer a packet of the server's still under way) and from the first on
  // silences the server, so that only the client's own timer can bring the close across.
  const std::string reason(300, 'x');
  std::atomic<int> closes_seen{0};
  test::Relay relay(server.addr(), [&](bool from_dialler, size_t size) {
    if (!from_dialler) return closes_seen > 0;
    return size > reason.size() && size < reason.size() + 100 && closes_seen++ < 2;
  });
  auto conn = client.t.connect(server.id.peer_id(), relay.addr());
  ASSERT_TRUE(conn) << conn.error().full();
  auto accepted = server.t.accept();
  conn->close(5, reason);
  CloseReason why = accepted->wait_closed();
  EXPECT_EQ(why.kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(why.reason, reason);
  EXPECT_GE(closes_seen.load(), 3);
}

TEST(Transport, CloseReachesAPeerWhoseAddressChanged) {
  TransportOptions co = fast_options();
  co.idle_timeout = 2s;  // what the dialler would wait for if the close went astray
  // The server checks the new path for a few times its initial RTT and, should the check time
  // out on a busy machine, goes back to the old one, whose port the relay has given up: the
  // default RTT leaves the check seconds.
  Node server(TransportOptions{}), client(co);
  test::Relay relay(server.addr(), [](bool, size_t) { return false; });
  auto conn = client.t.connect(server.id.peer_id(), relay.addr());
  ASSERT_TRUE(conn) << conn.error().full();
  auto accepted = server.t.accept();
  ASSERT_TRUE(accepted);
  // The dialler's packets now come from another port; the server follows once it hears them.
  relay.rebind();
  auto opened = conn->open_bi();
  ASSERT_TRUE(opened) << opened.error().full();
  auto& [send, recv] = *opened;
  ASSERT_TRUE(send.write_all(pattern(8, 0)));
  ASSERT_TRUE(send.finish());
  auto stream = accepted->accept_bi();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->second.read_to_end(8));
  ASSERT_TRUE(stream->first.write_all(pattern(8, 1)));
  ASSERT_TRUE(stream->first.finish());
  ASSERT_TRUE(recv.read_to_end(8));  // the server answers on the new path

  accepted->close(9, "moved");
  CloseReason why = conn->wait_closed();
  EXPECT_EQ(why.kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(why.code, 9u);
}

TEST(Transport, ACloseHeldBackOnAnUnvalidatedPathGoesOutOnceThePeerSpeaksAgain) {
  TransportOptions co = fast_options();
  co.idle_timeout = 2s;  // what the dialler would wait for if the close were never sent
  Node server(TransportOptions{}), client(co);  // a long path check, as above
  test::Relay relay(server.addr(), [](bool, size_t) { return false; });
  auto conn = client.t.connect(server.id.peer_id(), relay.addr());
  ASSERT_TRUE(conn) << conn.error().full();
  auto accepted = server.t.accept();
  ASSERT_TRUE(accepted);
  {  // a round trip first, so that no handshake datagram is still under way
    auto opened = conn->open_bi();
    ASSERT_TRUE(opened) << opened.error().full();
    auto& [send, recv] = *opened;
    ASSERT_TRUE(send.write_all(pattern(8, 0)));
    ASSERT_TRUE(send.finish());
    auto stream = accepted->accept_bi();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->second.read_to_end(8));
    ASSERT_TRUE(stream->first.finish());
    ASSERT_TRUE(recv.read_to_end(8));
  }
  // After the move the server hears one datagram from the new address and nothing more for a
  // while: it cannot validate the path, and may send there only three times what it heard.
  std::atomic<bool> let_one{true};
  relay.hold([&](size_t size) { return !(size > 400 && let_one.exchange(false)); });
  relay.rebind();
  auto opened = conn->open_bi();
  ASSERT_TRUE(opened) << opened.error().full();
  auto& [send, recv] = *opened;
  ASSERT_TRUE(send.write_all(pattern(500, 1)));
  auto stream = accepted->accept_bi();
  ASSERT_TRUE(stream);
  // An answer far larger than the allowance uses it up, so the close cannot go out yet.
  ASSERT_TRUE(stream->first.write_all(pattern(20000, 2)));
  std::this_thread::sleep_for(20ms);
  accepted->close(9, "moved");
  std::this_thread::sleep_for(20ms);

  relay.release();
  CloseReason why = conn->wait_closed();
  EXPECT_EQ(why.kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(why.code, 9u);
}

TEST(Transport, DroppingTheLastHandleClosesWithCodeZero) {
  Node server, client;
  {
    auto conn = client.t.connect(server.id.peer_id(), server.addr());
    ASSERT_TRUE(conn);
  }
  auto accepted = server.t.accept();
  CloseReason why = accepted->wait_closed();
  EXPECT_EQ(why.kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(why.code, 0u);
}

TEST(Transport, PeerCannotOpenMoreStreamsThanTheLimit) {
  Node server, client;
  auto conn = client.t.connect(server.id.peer_id(), server.addr());
  std::vector<std::pair<SendStream, RecvStream>> open;
  for (uint64_t i = 0; i < kMaxRemoteStreams; ++i) {
    auto s = conn->open_bi();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->first.write_all(pattern(1, static_cast<uint8_t>(i))));
    ASSERT_TRUE(s->first.finish());
    open.push_back(std::move(*s));
  }
  std::atomic<bool> extra_opened{false};
  std::thread extra([&] {
    auto s = conn->open_bi();
    EXPECT_TRUE(s);
    extra_opened = true;
  });
  auto accepted = server.t.accept();
  std::vector<std::pair<SendStream, RecvStream>> taken;
  for (uint64_t i = 0; i < kMaxRemoteStreams; ++i) {
    auto s = accepted->accept_bi();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->second.read_to_end(1));
    ASSERT_TRUE(s->first.finish());
    taken.push_back(std::move(*s));
  }
  // Every stream the peer may have is open and held here: no credit for another yet.
  EXPECT_FALSE(extra_opened.load());
  open.front().second.read_to_end(0);  // the client sees the end of the first stream
  taken.erase(taken.begin());          // and the server lets go of it
  extra.join();
  EXPECT_TRUE(extra_opened.load());
}

// ---------------- endpoint lifetime ----------------

// The I/O threads of all live endpoints, found by name.
size_t io_threads() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "mirvel-transpor") ++n;
  }
  closedir(d);
  return n;
}

// Threads name themselves once running and end a moment after they say so: wait (boundedly)
// for the count to settle on what is expected.
size_t settled_io_threads(size_t want) {
  size_t n = io_threads();
  for (int i = 0; i < 500 && n != want; ++i) {
    std::this_thread::sleep_for(10ms);
    n = io_threads();
  }
  return n;
}

TEST(Transport, ReleasingTheEndpointClosesWithShutdownAndEndsItsThreads) {
  Node client;
  ASSERT_EQ(settled_io_threads(2), 2u);  // the client's, and no one else's
  auto server = std::make_unique<Node>();
  EXPECT_EQ(settled_io_threads(4), 4u);
  auto conn = client.t.connect(server->id.peer_id(), server->addr());
  ASSERT_TRUE(conn);
  auto accepted = server->t.accept();
  ASSERT_TRUE(accepted);
  server.reset();  // the endpoint goes while its connection is still held
  EXPECT_EQ(accepted->wait_closed().kind, CloseReason::Kind::LocallyClosed);
  CloseReason why = conn->wait_closed();
  EXPECT_EQ(why.kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(why.code, 0u);
  EXPECT_EQ(why.reason, "shutdown");
  EXPECT_EQ(settled_io_threads(2), 2u);
}

TEST(Transport, AcceptForGivesUpAtItsDeadlineAndStillTakesLaterArrivals) {
  Node server, client;
  auto none = server.t.accept_for(50ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::TimedOut);
  auto conn = client.t.connect(server.id.peer_id(), server.addr());
  ASSERT_TRUE(conn);
  auto accepted = server.t.accept_for(5s);
  ASSERT_TRUE(accepted) << accepted.error().full();
  EXPECT_EQ(accepted->remote_peer_id(), client.id.peer_id());
}

TEST(Transport, ReleasedEndpointNoLongerAnswers) {
  SocketAddr gone;
  PeerId gone_id;
  {
    Node server;
    gone = server.addr();
    gone_id = server.id.peer_id();
  }
  TransportOptions o = fast_options();
  o.idle_timeout = 300ms;
  Node client(o);
  auto dialled = client.t.connect(gone_id, gone);
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().full(), "complete connect: timed out");
}

TEST(Transport, UnknownVersionGetsAVersionNegotiationListingOurs) {
  Node server;
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage to;
  socklen_t tolen = server.addr().to_sockaddr(to);
  // A long-header packet of full Initial size in a version nobody speaks.
  std::vector<uint8_t> probe(1200, 0);
  const uint8_t header[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9};
  std::copy(std::begin(header), std::end(header), probe.begin());
  ASSERT_EQ(::sendto(sock, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), tolen),
            1200);
  std::vector<uint8_t> answer(2048);
  ssize_t got = ::recv(sock, answer.data(), answer.size(), 0);
  ::close(sock);
  ASSERT_GE(got, 1 + 4 + 1 + 4 + 1 + 8 + 4);
  answer.resize(static_cast<size_t>(got));
  EXPECT_EQ(answer[0] & 0x80, 0x80);
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 1, answer.begin() + 5),
            (std::vector<uint8_t>{0, 0, 0, 0}));
  // The IDs come back swapped: ours (4 bytes) first, then the prober's (8 bytes).
  EXPECT_EQ(answer[5], 4);
  EXPECT_EQ(answer[10], 8);
  EXPECT_EQ(std::vector<uint8_t>(answer.end() - 4, answer.end()),
            (std::vector<uint8_t>{0, 0, 0, 1}));
}

TEST(Transport, IncomingConnectionsAreBoundedAndSlotsComeBack) {
  TransportOptions o = fast_options();
  o.idle_timeout = 300ms;
  // The impatient dialler gives up soon where it is refused; one let in is a patient one, whose
  // handshake does not depend on the server's thread getting to it within 300 ms.
  Node server, client, impatient(o), patient;
  std::vector<Connection> dialled, accepted;
  for (size_t i = 0; i < kMaxIncomingConnections; ++i) {
    auto c = client.t.connect(server.id.peer_id(), server.addr());
    ASSERT_TRUE(c) << i << ": " << c.error().full();
    dialled.push_back(std::move(*c));
    accepted.push_back(std::move(*server.t.accept()));
  }
  // Every slot is held: another dialler's packets are dropped until it gives up.
  auto refused = impatient.t.connect(server.id.peer_id(), server.addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "complete connect: timed out");

  accepted.front().close(0, "make room");
  auto admitted = patient.t.connect(server.id.peer_id(), server.addr());
  ASSERT_TRUE(admitted) << admitted.error().full();
  EXPECT_EQ(server.t.accept()->remote_peer_id(), patient.id.peer_id());
}

TEST(Transport, ConnectionsWaitingForAcceptHoldTheirSlotsEvenOnceClosed) {
  TransportOptions o = fast_options();
  o.idle_timeout = 300ms;
  Node server, client, impatient(o), patient;  // as above
  // Peers that connect and leave at once while nobody accepts: the queue must not outgrow the
  // connection limit.
  for (size_t i = 0; i < kMaxIncomingConnections; ++i) {
    auto c = client.t.connect(server.id.peer_id(), server.addr());
    ASSERT_TRUE(c) << i << ": " << c.error().full();
  }
  auto refused = impatient.t.connect(server.id.peer_id(), server.addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "complete connect: timed out");

  // Taking one from the queue frees its slot.
  auto taken = server.t.accept();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->remote_peer_id(), client.id.peer_id());
  auto admitted = patient.t.connect(server.id.peer_id(), server.addr());
  ASSERT_TRUE(admitted) << admitted.error().full();
}

// ---------------- strangers that never finish ----------------

// Initial packets of real dials, captured at a socket that never answers, to be replayed as a
// stranger's half-open handshakes.
std::vector<std::vector<uint8_t>> capture_initials(size_t n) {
  int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&sa), &len);
  SocketAddr to = SocketAddr::v4({127, 0, 0, 1}, ntohs(sa.sin_port));
  std::vector<std::vector<uint8_t>> out;
  std::set<std::string> dcids;
  auto dcid_of = [](const std::vector<uint8_t>& p) {
    // Long header: flags, 4 version bytes, then the destination ID's length and bytes.
    size_t len = std::min<size_t>(p[5], p.size() - 6);
    return std::string(reinterpret_cast<const char*>(p.data()) + 6, len);
  };
  TransportOptions o = fast_options();
  o.idle_timeout = 1ms;  // the dials give up after three probe timeouts
  Node dialler(o);
  std::vector<std::thread> dials;
  for (size_t i = 0; i < n; ++i)
    dials.emplace_back([&] { (void)dialler.t.connect(Identity::generate().peer_id(), to); });
  // Retransmissions repeat an ID: every captured Initial must open its own handshake.
  while (out.size() < n) {
    std::vector<uint8_t> buf(65536);
    ssize_t got = ::recv(sink, buf.data(), buf.size(), 0);
    if (got <= 6) continue;
    buf.resize(static_cast<size_t>(got));
    if (dcids.insert(dcid_of(buf)).second) out.push_back(std::move(buf));
  }
  for (auto& t : dials)
    t.join();
  ::close(sink);
  return out;
}

TEST(Transport, AcceptDoesNotWaitForStrangersHandshakes) {
  Node server, client;  // incoming handshakes may take the default 10 s
  auto initials = capture_initials(3);
  int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage to;
  socklen_t tolen = server.addr().to_sockaddr(to);
  for (const auto& p : initials)
    ::sendto(stranger, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), tolen);

  auto conn = client.t.connect(server.id.peer_id(), server.addr());
  ASSERT_TRUE(conn) << conn.error().full();
  auto accepted = server.t.accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->remote_peer_id(), client.id.peer_id());
  // The strangers' handshakes are still pending: accept did not wait for them to end.
  EXPECT_EQ(server.t.failed_handshakes(), 0u);
  ::close(stranger);
}

TEST(Transport, StalledStrangersHoldHalfOpenSlotsOnlyUntilTheirTimeout) {
  TransportOptions so = fast_options();
  so.incoming_handshake_timeout = 300ms;
  Node server(so), client;
  auto initials = capture_initials(kMaxHalfOpen + 4);

  int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage to;
  socklen_t tolen = server.addr().to_sockaddr(to);
  for (const auto& p : initials)
    ::sendto(stranger, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), tolen);

  // Every half-open slot is taken by a stranger who will never answer; a real dialler gets in
  // once they time out.
  auto conn = client.t.connect(server.id.peer_id(), server.addr());
  ASSERT_TRUE(conn) << conn.error().full();
  auto accepted = server.t.accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->remote_peer_id(), client.id.peer_id());
  auto failure = server.t.wait_handshake_failure(kMaxHalfOpen);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "timed out");
  ::close(stranger);
}

}  // namespace
}  // namespace mirvel::transport
