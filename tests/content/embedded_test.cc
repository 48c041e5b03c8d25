/*
 * Tests the embedded content plane end to end: one Peer publishes and serves blobs while another,
 * built with std::nullopt, fetches them, and ScriptedHost plays a host that answers with chosen
 * bytes. A fetch asks the local store first, then dials the target, pins the host's peer id, sends
 * the 32-byte digest, and reads a bounded FetchResponse. It keeps the blob only once it verifies,
 * and each failing case here must leave the fetcher's store and blob directory empty. The serving
 * side is covered from serve_one on a single connection up to BlobServer's connection limit,
 * deadlines, worker spawning and stop. The last group uses an Embedded built on a bare BlobStore
 * with no transport.
 */
#include "content/embedded.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "base/thread.h"
#include "support/embedded_fixture.h"

namespace mirvel::node {
namespace {

using schema::blob::Association;
using schema::blob::Codec;
using schema::blob::FetchResponse;
using schema::blob::Found;
using schema::blob::GesturePath;
using schema::blob::NotFound;
using schema::blob::Recording;
using schema::blob::Refused;
using test::blob_files;
using test::eventually;
using test::Peer;
using test::place;
using test::ScriptedHost;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using transport::CloseReason;
using namespace std::chrono_literals;

// n bytes from transport::test::pattern. Tests vary the seed so that payloads of equal length, and
// so their digests, differ.
wire::Bytes payload(size_t n, uint8_t seed = 1) {
  return transport::test::pattern(n, seed);
}

// Each digest byte takes the low 8 bits of one rng draw. With a fixed seed the digests are the
// same on every run, and none is expected to match a published blob.
Digest random_digest(std::mt19937& rng) {
  Digest d;
  for (auto& b : d)
    b = static_cast<uint8_t>(rng());
  return d;
}

// ---------------- fetching from another node ----------------

TEST(EmbeddedFetch, PeerFetchesABlobKeepsItsBytesAndAsksNoMore) {
  // b only fetches, and it outlives a so that its own copy can be asked after a is gone.
  Peer b(std::nullopt);
  Digest digest;
  Blob original;
  {
    // a is destroyed at the end of this block, before the second fetch.
    Peer a;
    digest = a.publish(payload(5000));
    original = *a.plane->get(digest);

    // a.target names a's address and peer id, so this fetch goes over the network to a.
    auto fetched = b.plane->fetch(a.target(digest));
    ASSERT_TRUE(fetched) << fetched.error().full();
    EXPECT_EQ(*fetched, original);
    EXPECT_EQ(b.plane->summary(digest), a.plane->summary(digest));
    // Filed under the same place, held at the same host: the two files are the same bytes.
    ASSERT_EQ(blob_files(b.blobs()), std::vector{blob_file_name(digest)});
    EXPECT_EQ(test::read_file(b.blobs() / blob_file_name(digest)),
              test::read_file(a.blobs() / blob_file_name(digest)));
  }
  // The host is gone, endpoint and all: only the local copy can answer.
  // (An address never dialled: were the store not asked first, the fetch would fail at once.)
  FetchTarget gone{digest, SocketAddr::v4({127, 0, 0, 1}, 0), Identity::generate().peer_id(),
                   place(), std::nullopt};
  auto again = b.plane->fetch(gone);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(*again, original);
}

// The fetcher checks a blob on the answer's own bytes and hands back a copy built in the answer's
// buffer; the host sends from its stored blob. Empty, small and large payloads all come through
// whole, into the fetcher's store and its file as well as back to the caller.
TEST(EmbeddedFetch, EverySizeArrivesWholeInStoreFileAndAnswer) {
  // Sizes are 0, 1, 65536 and 3145733 bytes, with the seed being the size cut to 8 bits: 0, 1, 0
  // and 5. The 0-byte and 65536-byte payloads share a seed but differ in length.
  Peer a, b(std::nullopt);
  for (size_t size : {size_t{0}, size_t{1}, size_t{64 << 10}, size_t{(3 << 20) + 5}}) {
    SCOPED_TRACE(size);
    const Digest digest = a.publish(payload(size, static_cast<uint8_t>(size)));
    const Blob original = *a.plane->get(digest);
    auto fetched = b.plane->fetch(a.target(digest));
    ASSERT_TRUE(fetched) << fetched.error().full();
    EXPECT_EQ(*fetched, original);
    // The blob lands in the store as well as being handed back.
    EXPECT_EQ(b.plane->get(digest), original);
    EXPECT_EQ(test::read_file(b.blobs() / blob_file_name(digest)),
              test::read_file(a.blobs() / blob_file_name(digest)));
  }
}

TEST(EmbeddedFetch, HostWithoutTheDigestAnswersNotFound) {
  Peer a, b(std::nullopt);
  a.publish(payload(100));
  std::mt19937 rng(7);
  // A digest drawn with seed 7 is not a's one blob. The miss is reported and nothing is stored.
  auto fetched = b.plane->fetch(a.target(random_digest(rng)));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().full(), "host does not have digest");
  EXPECT_TRUE(b.plane->is_empty());
  EXPECT_THAT(blob_files(b.blobs()), IsEmpty());
}

TEST(EmbeddedFetch, SpoofedAuthorFailsThePin) {
  Peer a, b(std::nullopt);
  Digest digest = a.publish(payload(100));
  FetchTarget spoofed = a.target(digest);
  Identity mallory = Identity::generate();
  spoofed.host_id = mallory.peer_id();  // an announcement naming A's address under another key
  // The pin fails while connecting, so the top message is connect to host, and the chain names the
  // expected and presented ids in short hex.
  auto fetched = b.plane->fetch(spoofed);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "connect to host");
  EXPECT_THAT(fetched.error().full(),
              HasSubstr(fmt::format("peer_id mismatch: expected {}, got {}",
                                    mallory.peer_id().short_hex(), a.id.peer_id().short_hex())));
  EXPECT_TRUE(b.plane->is_empty());
}

TEST(EmbeddedFetch, AddressesNamingNoHostAreNeverDialled) {
  Peer b(std::nullopt);
  // The unspecified IPv4 and IPv6 addresses on a real listening port, loopback with port 0, and a
  // default SocketAddr are each refused with the same message naming the address.
  const uint16_t port = b.addr().port();
  for (const SocketAddr& host : {SocketAddr::v4({0, 0, 0, 0}, port), SocketAddr::v6({}, port),
                                 SocketAddr::v4({127, 0, 0, 1}, 0), SocketAddr()}) {
    FetchTarget t{Digest{1}, host, b.id.peer_id(), place(), std::nullopt};
    auto fetched = b.plane->fetch(t);
    ASSERT_FALSE(fetched) << host.to_string();
    EXPECT_EQ(fetched.error().full(),
              fmt::format("connect to host: {} names no host to dial", host));
  }
}

// A host answering with bytes of its choosing: what the fetcher keeps, what it reports and how
// it leaves the connection.
struct CraftedAnswer {
  // Case name, also used as the gtest parameter name once sanitised.
  const char* name;
  // From a valid blob of the host, the answer to send.
  std::function<wire::Bytes(Blob)> answer;
  const char* error;  // nullptr: the fetch succeeds
};

// Runs each CraftedAnswer against a fresh fetcher and a freshly signed blob.
class EmbeddedCraftedAnswer : public ::testing::TestWithParam<CraftedAnswer> {};

TEST_P(EmbeddedCraftedAnswer, IsKeptOnlyWhenItVerifies) {
  const CraftedAnswer& c = GetParam();
  Peer b(std::nullopt);
  Identity author = Identity::generate();
  auto signed_blob = sign_blob(author, place(), Recording{Codec::Opus, 1000}, payload(3000), 1234,
                               SocketAddr::v4({192, 0, 2, 1}, 1));
  ASSERT_TRUE(signed_blob);
  const Digest digest = signed_blob->summary.digest;
  // ScriptedHost sends the crafted bytes as its whole answer and reports the request it got and
  // how the connection ended.
  ScriptedHost host(c.answer(signed_blob->blob));
  FetchTarget target{digest, host.node.addr(), host.node.id.peer_id(), place(), std::nullopt};

  auto fetched = b.plane->fetch(target);
  // Read after the fetch has returned, so the close it reports is the fetcher's.
  auto seen = host.seen();
  // The request is the bare 32 digest bytes and nothing more.
  EXPECT_EQ(seen.request, wire::Bytes(digest.begin(), digest.end()));
  // Whether the fetch succeeds or fails, the fetcher closes the connection with code 0; only the
  // reason tells the two apart.
  EXPECT_EQ(seen.closed.kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(seen.closed.code, 0u);
  if (!c.error) {
    ASSERT_TRUE(fetched) << fetched.error().full();
    EXPECT_EQ(*fetched, signed_blob->blob);
    EXPECT_EQ(seen.closed.reason, "bye");
    auto kept = b.plane->summary(digest);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->host, host.node.addr());
    // One file for the one blob kept.
    EXPECT_EQ(blob_files(b.blobs()).size(), 1u);
    return;
  }
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().full(), c.error);
  EXPECT_EQ(seen.closed.reason, "");  // released, no goodbye
  EXPECT_TRUE(b.plane->is_empty());
  EXPECT_THAT(blob_files(b.blobs()), IsEmpty());
}

// The answer a correct host gives: the blob wrapped in Found and encoded.
wire::Bytes found(const Blob& blob) {
  return wire::encode(FetchResponse(Found{blob}));
}

INSTANTIATE_TEST_SUITE_P(
    Embedded, EmbeddedCraftedAnswer,
    ::testing::Values(
        CraftedAnswer{"the blob", [](Blob b) { return found(b); }, nullptr},
        CraftedAnswer{"the blob, then more bytes",
                      [](Blob b) {
                        // 100 bytes of 0xee follow a complete answer, and the fetch still
                        // succeeds, so bytes after the answer are not taken as part of it.
                        auto a = found(b);
                        a.insert(a.end(), 100, 0xee);
                        return a;
                      },
                      nullptr},
        // Encodings no node writes, with a varint longer than it needs to be: the blob is the
        // same, and checked on its canonical bytes all the same.
        CraftedAnswer{"the blob with a padded time",
                      [](Blob b) {
                        auto a = found(b);
                        // Tag, author, then the time 1234 as d2 09: written d2 89 00 instead.
                        a[1 + 32 + 1] |= 0x80;
                        // Index 33 holds d2, and index 34 is the 09 that has just gained its
                        // continuation bit. The 00 inserted at 35 ends the varint: 82 + 9·128 + 0
                        // still makes 1234.
                        a.insert(a.begin() + 1 + 32 + 2, 0x00);
                        return a;
                      },
                      nullptr},
        CraftedAnswer{"the blob with a padded signature length",
                      [](Blob b) {
                        auto a = found(b);
                        // The signature's length 64 (40) written c0 00.
                        const size_t at = a.size() - 65;
                        // The signature is the last 64 bytes, so its one-byte length sits 65 bytes
                        // from the end. c0 is that byte with its continuation bit set, and the 00
                        // inserted after it closes the varint at the same value, 64.
                        a[at] = 0xc0;
                        a.insert(a.begin() + static_cast<ptrdiff_t>(at) + 1, 0x00);
                        return a;
                      },
                      nullptr},
        CraftedAnswer{"a flipped payload byte",
                      [](Blob b) {
                        // Byte 1500 lies in the middle of the 3000-byte payload; the bytes no
                        // longer hash to the requested digest.
                        b.payload[1500] ^= 0x01;
                        return found(b);
                      },
                      "digest mismatch"},
        CraftedAnswer{"a flipped signature byte",
                      [](Blob b) {
                        // The signature lies outside the canonical bytes, so the digest still
                        // matches and only the signature check refuses the blob.
                        b.signature[10] ^= 0x80;
                        return found(b);
                      },
                      "signature does not verify against author pubkey"},
        CraftedAnswer{"a short signature",
                      [](Blob b) {
                        // 63 bytes: refused by the length check before any key is used.
                        b.signature.pop_back();
                        return found(b);
                      },
                      "signature is not 64 bytes: 63"},
        CraftedAnswer{"another of the author's blobs",
                      [](Blob b) {
                        // A later time makes other canonical bytes, so the digest no longer
                        // matches the one asked for.
                        b.published += 1;
                        return found(b);
                      },
                      "digest mismatch"},
        CraftedAnswer{"NotFound", [](Blob) { return wire::encode(FetchResponse(NotFound{})); },
                      "host does not have digest"},
        CraftedAnswer{"Refused", [](Blob) { return wire::encode(FetchResponse(Refused{})); },
                      "host refused fetch"},
        CraftedAnswer{"nothing", [](Blob) { return wire::Bytes{}; },
                      "decode FetchResponse: Hit the end of buffer, expected more data"},
        CraftedAnswer{"an unknown answer", [](Blob) { return wire::Bytes{3}; },
                      "decode FetchResponse: Failed to decode a value"},
        CraftedAnswer{"a truncated blob",
                      [](Blob b) {
                        // Dropping the last byte cuts the end of the signature, so decoding runs
                        // out of input before the answer is complete.
                        auto a = found(b);
                        a.resize(a.size() - 1);
                        return a;
                      },
                      "decode FetchResponse: Hit the end of buffer, expected more data"}),
    [](const auto& info) {
      // gtest parameter names may hold only letters, digits and underscores, so every other
      // character becomes '_'.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// ---------------- serving one request ----------------

// A request of `size` bytes whose first 32 are a held digest, answered by `serve_one`.
struct RequestSize {
  // The total request length: the first 32 bytes are the digest, and the rest is 0xab padding, or
  // the digest cut short when the size is 31.
  size_t size;
  const char* error;  // nullptr: answered with the blob
};

class EmbeddedRequestSize : public ::testing::TestWithParam<RequestSize> {};

TEST_P(EmbeddedRequestSize, IsServedFromItsFirst32BytesUpTo64) {
  const RequestSize& c = GetParam();
  auto store = std::make_shared<BlobStore>();
  Identity author = Identity::generate();
  auto published = store->publish(author, place(), Recording{}, payload(700), 5, SocketAddr());
  ASSERT_TRUE(published);
  const Digest digest = published->digest;

  transport::test::Node server, client;
  auto conn = client.t.connect(server.id.peer_id(), server.addr());
  ASSERT_TRUE(conn) << conn.error().full();
  auto accepted = server.t.accept();
  ASSERT_TRUE(accepted);
  // serve_one blocks until a request arrives, so it runs on another thread while this one writes
  // the request.
  auto served = std::async(std::launch::async, [&] { return serve_one(*accepted, *store); });

  auto streams = conn->open_bi();
  ASSERT_TRUE(streams);
  wire::Bytes request(digest.begin(), digest.end());
  // Pads past 32 bytes with 0xab or cuts below 32: 31 leaves the digest one byte short, and 65
  // exceeds the 64-byte read limit.
  request.resize(c.size, 0xab);
  // A server that refuses the request may stop the stream before the end is sent.
  (void)streams->first.write_all(request);
  (void)streams->first.finish();
  // The server's result is taken before any read, so a refused request is reported without waiting
  // for an answer.
  auto result = served.get();

  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), c.error);
    return;
  }
  ASSERT_TRUE(result) << result.error().full();
  // The answer must be the encoded Found of the stored blob, with any padding after the digest
  // ignored.
  auto answer = streams->second.read_to_end(kMaxFetchAnswerBytes);
  ASSERT_TRUE(answer) << answer.error().full();
  EXPECT_EQ(*answer, wire::encode(FetchResponse(Found{*store->get(digest)})));
}

INSTANTIATE_TEST_SUITE_P(
    Embedded, EmbeddedRequestSize,
    ::testing::Values(RequestSize{31,
                                  "decode FetchRequest: Hit the end of buffer, expected more data"},
                      RequestSize{32, nullptr}, RequestSize{33, nullptr}, RequestSize{64, nullptr},
                      RequestSize{65, "read FetchRequest: read_to_end: stream too long"}),
    [](const auto& info) { return std::to_string(info.param.size); });

TEST(EmbeddedServe, ConnectionWithoutAStreamFailsAtAcceptBi) {
  auto store = std::make_shared<BlobStore>();
  transport::test::Node server, client;
  auto conn = client.t.connect(server.id.peer_id(), server.addr());
  ASSERT_TRUE(conn);
  auto accepted = server.t.accept();
  ASSERT_TRUE(accepted);
  // The client closes before opening any stream, so serve_one fails while waiting for one, and its
  // error chain carries the client's close reason.
  conn->close(0, "never mind");
  auto result = serve_one(*accepted, *store);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "accept_bi");
  EXPECT_THAT(result.error().full(), HasSubstr("never mind"));
}

// ---------------- the blob server ----------------

TEST(BlobServer, FiftyConcurrentMissesAndARealFetchAllGetTheirAnswer) {
  Peer a, b(std::nullopt);
  Digest real = a.publish(payload(20'000));
  std::mt19937 rng(11);
  std::vector<Digest> unknown;
  for (int i = 0; i < 50; ++i)
    unknown.push_back(random_digest(rng));

  // Fifty misses and one real fetch run at once, each on its own thread, all from b to a.
  std::vector<std::future<Result<Blob>>> misses;
  for (const auto& d : unknown)
    misses.push_back(
        std::async(std::launch::async, [&, d] { return b.plane->fetch(a.target(d)); }));
  auto hit = std::async(std::launch::async, [&] { return b.plane->fetch(a.target(real)); });

  for (auto& m : misses) {
    auto r = m.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "host does not have digest");
  }
  auto r = hit.get();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, *a.plane->get(real));
  // Misses store nothing, so b holds only the one real blob.
  EXPECT_EQ(b.plane->len(), 1u);
  // Once every fetcher has gone, a's count of connections being served falls back to zero.
  EXPECT_TRUE(eventually([&] { return a.server->serving() == 0; }));
}

TEST(BlobServer, StalledClientDoesNotHoldUpOthers) {
  Peer a, b(std::nullopt);
  Digest digest = a.publish(payload(1000));
  transport::test::Node staller;
  auto stall = staller.t.connect(a.id.peer_id(), a.addr());
  ASSERT_TRUE(stall);
  auto stall_streams = stall->open_bi();
  ASSERT_TRUE(stall_streams);
  ASSERT_TRUE(stall_streams->first.write_all(payload(5)));  // part of a request, never finished
  // a now holds the stalled connection, so the fetch below shows that other connections are served
  // alongside it.
  ASSERT_TRUE(eventually([&] { return a.server->serving() == 1; }));

  auto fetched = b.plane->fetch(a.target(digest));
  ASSERT_TRUE(fetched) << fetched.error().full();
}

// Peers that never let their connection end: the server closes it at its deadline.
struct Staller {
  const char* name;
  // What it does on a fresh connection; it holds on to what it returns until the server closes.
  std::function<std::shared_ptr<void>(transport::Connection&, const Digest& held)> act;
  const char* reported;  // on standard error
  // The server's deadlines. A case whose staller must first open its stream, or send its whole
  // request, has longer for it: on a loaded machine the test's thread can be held back for more
  // than 300 ms, and the server would close the connection for the wrong reason.
  std::chrono::milliseconds request_deadline = std::chrono::milliseconds(300);
  std::chrono::milliseconds answer_deadline = std::chrono::milliseconds(300);
};

class BlobServerDeadline : public ::testing::TestWithParam<Staller> {};

TEST_P(BlobServerDeadline, ClosesTheConnection) {
  BlobServerOptions o;
  o.request_deadline = GetParam().request_deadline;
  o.answer_deadline = GetParam().answer_deadline;
  Peer a(o);
  Digest held = a.publish(payload(1000));
  transport::test::Node client;
  auto conn = client.t.connect(a.id.peer_id(), a.addr());
  ASSERT_TRUE(conn);
  ::testing::internal::CaptureStderr();
  // What act returns stays alive until the close, so its streams are not dropped early and only
  // the server's deadline can end the connection.
  auto kept = GetParam().act(*conn, held);
  // The reason must be the deadline's, and the single stderr line names the step that was cut
  // short.
  CloseReason why = conn->wait_closed();
  EXPECT_EQ(why.kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(why.reason, "timed out");
  EXPECT_TRUE(eventually([&] { return a.server->serving() == 0; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), GetParam().reported);
}

using Streams = std::pair<transport::SendStream, transport::RecvStream>;

INSTANTIATE_TEST_SUITE_P(
    Embedded, BlobServerDeadline,
    ::testing::Values(
        Staller{"opens no stream",
                [](transport::Connection&, const Digest&) { return std::shared_ptr<void>(); },
                "blob serve err: deadline passed: accept_bi: closed\n"},
        Staller{"never finishes its request",
                [](transport::Connection& c, const Digest& d) -> std::shared_ptr<void> {
                  auto s = c.open_bi();
                  if (!s) {
                    ADD_FAILURE() << s.error().full();
                    return nullptr;
                  }
                  // 20 of the 32 digest bytes and no finish, so the server is still reading the
                  // request when its deadline passes.
                  EXPECT_TRUE(s->first.write_all(std::span(d).first(20)));
                  return std::make_shared<Streams>(std::move(*s));
                },
                "blob serve err: deadline passed: read FetchRequest: read_to_end: closed\n", 2s},
        Staller{"takes the answer and never says goodbye",
                [](transport::Connection& c, const Digest& d) -> std::shared_ptr<void> {
                  auto s = c.open_bi();
                  if (!s) {
                    ADD_FAILURE() << s.error().full();
                    return nullptr;
                  }
                  EXPECT_TRUE(s->first.write_all(d));
                  EXPECT_TRUE(s->first.finish());
                  // The whole request is sent and the whole answer read, so the server has no
                  // failure to report and the expected stderr is empty. The request deadline is
                  // raised to 10 s, while the answer deadline stays at 300 ms.
                  auto answer = s->second.read_to_end(kMaxFetchAnswerBytes);
                  EXPECT_TRUE(answer &&
                              std::holds_alternative<Found>(*wire::decode<FetchResponse>(*answer)));
                  // The streams stay open, so the connection never ends from this side.
                  return std::make_shared<Streams>(std::move(*s));
                },
                "", 10s}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(BlobServer, ServesNoMoreThanItsLimitAtOnce) {
  BlobServerOptions o;
  // A single slot.
  o.max_connections = 1;
  Peer a(o), b(std::nullopt);
  Digest digest = a.publish(payload(1000));
  transport::test::Node staller;
  auto stall = staller.t.connect(a.id.peer_id(), a.addr());
  ASSERT_TRUE(stall);
  // The staller has connected without opening a stream, and it holds the only slot.
  ASSERT_TRUE(eventually([&] { return a.server->serving() == 1; }));

  auto fetch = std::async(std::launch::async, [&] { return b.plane->fetch(a.target(digest)); });
  // The only slot is taken; the fetch is answered once the staller leaves.
  EXPECT_EQ(fetch.wait_for(300ms), std::future_status::timeout);
  // Closing the staller frees the slot, and the waiting fetch then completes.
  stall->close(0, "leaving");
  auto r = fetch.get();
  ASSERT_TRUE(r) << r.error().full();
}

TEST(BlobServer, FailedWorkerStartDropsOnlyThatConnection) {
  std::atomic<int> starts{0};
  BlobServerOptions o;
  // Replaces worker spawning: the first start fails with "out of threads", and each later one
  // spawns a detached blob-serve thread.
  o.spawn = [&](std::function<void()> body) -> Result<void> {
    // starts++ == 0 holds only on the first call, because the post-increment returns the old
    // value.
    if (starts++ == 0) return fail("out of threads");
    return spawn_detached("blob-serve", std::move(body));
  };
  Peer a(o), b(std::nullopt);
  Digest digest = a.publish(payload(1000));

  ::testing::internal::CaptureStderr();
  auto first = b.plane->fetch(a.target(digest));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first);
  // The fetcher's error mentions busy, while the server writes the spawn failure to stderr.
  EXPECT_THAT(first.error().full(), HasSubstr("busy"));
  EXPECT_EQ(err, "blob serve err: out of threads\n");

  // Only that connection was lost: the next fetch gets a worker and succeeds.
  auto second = b.plane->fetch(a.target(digest));
  ASSERT_TRUE(second) << second.error().full();
}

TEST(BlobServer, UnanswerableRequestIsReported) {
  Peer a;
  transport::test::Node client;
  auto conn = client.t.connect(a.id.peer_id(), a.addr());
  ASSERT_TRUE(conn);
  auto s = conn->open_bi();
  ASSERT_TRUE(s);
  ::testing::internal::CaptureStderr();
  (void)s->first.write_all(payload(65));
  (void)s->first.finish();
  // No answer: the server ends its side of the stream once it has given up on the request.
  auto answer = s->second.read_to_end(kMaxFetchAnswerBytes);
  // Either an error or an empty stream is accepted; what matters is that no answer comes.
  EXPECT_TRUE(!answer || answer->empty());
  conn->close(0, "bye");
  // serving() returns to 0 once the client has closed.
  EXPECT_TRUE(eventually([&] { return a.server->serving() == 0; }));
  // The one stderr line names the read that refused the 65-byte request.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "blob serve err: read FetchRequest: read_to_end: stream too long\n");
}

TEST(BlobServer, StopClosesWhatItServesAndEndsItsThreads) {
  // Waits for blob threads left by earlier tests to end, so the counts below start from zero.
  ASSERT_TRUE(eventually([] { return test::threads_named("blob-") == 0; }));
  Peer a;
  // Threads name themselves once running.
  EXPECT_TRUE(eventually([] { return test::threads_named("blob-accept") == 1; }));
  EXPECT_TRUE(eventually([] { return test::threads_named("blob-deadlines") == 1; }));
  transport::test::Node client;
  auto conn = client.t.connect(a.id.peer_id(), a.addr());
  ASSERT_TRUE(conn);
  // One connection is being served, so stop has something to close.
  ASSERT_TRUE(eventually([&] { return a.server->serving() == 1; }));

  a.server->stop();
  // The count is zero as soon as stop returns, with no waiting.
  EXPECT_EQ(a.server->serving(), 0u);
  CloseReason why = conn->wait_closed();
  // The client sees the server's shutdown reason.
  EXPECT_EQ(why.reason, "shutdown");
  // Every thread whose name begins with blob- ends.
  EXPECT_TRUE(eventually([] { return test::threads_named("blob-") == 0; }));
  a.server->stop();  // again: nothing left to do
}

// ---------------- the plane on its own ----------------

class EmbeddedPlane : public ::testing::Test {
 protected:
  // Publishes a 50-byte payload seeded by the time, so each call in a test makes a different blob.
  // On failure it records the failure and returns Digest{}.
  Digest publish(Kind kind, uint64_t when) {
    auto r =
        plane.publish(author, place(), std::move(kind), payload(50, static_cast<uint8_t>(when)),
                      when, SocketAddr::v4({192, 0, 2, 7}, 4433));
    EXPECT_TRUE(r);
    return r ? r->digest : Digest{};
  }

  Identity author = Identity::generate();
  // store is declared before plane, so it is built first and plane can share it; the tests then
  // look into store directly.
  std::shared_ptr<BlobStore> store = std::make_shared<BlobStore>();
  Embedded plane{store};
};

TEST_F(EmbeddedPlane, FetchWithoutAnEndpointAnswersOnlyFromTheStore) {
  Digest held = publish(Recording{}, 1);
  FetchTarget target{held, *SocketAddr::parse("127.0.0.1:9"), author.peer_id(), place(),
                     std::nullopt};
  // The held digest is answered from the store with no dialling.
  auto local = plane.fetch(target);
  ASSERT_TRUE(local) << local.error().full();
  EXPECT_EQ(*local, *store->get(held));

  // For a digest not held, the plane has no endpoint to ask, and says so.
  target.digest[0] ^= 1;
  auto missing = plane.fetch(target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "no QUIC endpoint");
}

TEST_F(EmbeddedPlane, CountsRecordingsAndFollowsTheStore) {
  EXPECT_TRUE(plane.is_empty());
  EXPECT_EQ(plane.recordings(), 0u);
  // Four kinds are published: two Recordings, a GesturePath and an Association. Only the first two
  // count as recordings.
  Digest r1 = publish(Recording{Codec::Opus, 1}, 1);
  publish(Recording{Codec::Opus, 2}, 2);
  publish(GesturePath{1}, 3);
  publish(Association{1}, 4);
  EXPECT_FALSE(plane.is_empty());
  EXPECT_EQ(plane.len(), 4u);
  EXPECT_EQ(plane.recordings(), 2u);
  EXPECT_EQ(plane.all_summaries().size(), 4u);

  // remove's result holds whether anything was removed: true the first time, and false for a
  // digest already gone, which is not an error.
  auto removed = plane.remove(r1);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  auto again = plane.remove(r1);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(plane.recordings(), 1u);
  EXPECT_FALSE(plane.get(r1));
  EXPECT_FALSE(plane.summary(r1));
}

TEST_F(EmbeddedPlane, IngestKeepsTheAnnouncedPlaceAndHostButTheBlobsOwnFacts) {
  // Signed with an empty gesture key and host. The announced summary supplies both, and also gives
  // a wrong author, time and size.
  auto made =
      sign_blob(author, GestureKey{}, Recording{Codec::Opus, 9}, payload(80), 77, SocketAddr());
  ASSERT_TRUE(made);
  Summary announced = made->summary;
  announced.gesture_key = place();
  announced.host = SocketAddr::v4({198, 51, 100, 2}, 7000);
  announced.author = Identity::generate().peer_id();
  announced.published = 1;
  announced.bytes = 1;
  ASSERT_TRUE(plane.ingest(made->blob, announced));
  // Place and host come from the announcement, while author, time and size are taken from the blob
  // itself: 77 and 80 as signed.
  Summary kept = *plane.summary(announced.digest);
  EXPECT_EQ(kept.gesture_key, place());
  EXPECT_EQ(kept.host, announced.host);
  EXPECT_EQ(kept.author, author.peer_id());
  EXPECT_EQ(kept.published, 77u);
  EXPECT_EQ(kept.bytes, 80u);

  Blob bad = made->blob;
  bad.payload[0] ^= 1;
  Summary other = announced;
  other.digest[5] ^= 1;
  // A changed payload offered under a changed digest is refused with digest mismatch, and the
  // store still holds one blob.
  auto refused = plane.ingest(bad, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "digest mismatch");
  EXPECT_EQ(plane.len(), 1u);
}

TEST_F(EmbeddedPlane, StatusAndTheDaemonOnlyOperations) {
  EXPECT_EQ(plane.status(), (PlaneStatus{"embedded", std::nullopt, 0, {}}));
  // quic_store hands back the very store the plane was built on, compared by pointer.
  EXPECT_EQ(plane.quic_store(), store);
  EXPECT_FALSE(plane.transport());
  Digest d = publish(Recording{}, 1);
  // The calls below give nothing, refuse with a named error, or accept with nothing to do.
  EXPECT_FALSE(plane.root(d));
  EXPECT_FALSE(plane.export_provider(d));
  EXPECT_EQ(plane.import_provider(payload(10)).error().full(),
            "this content plane does not import provider handles");
  EXPECT_TRUE(plane.allow_push_from(payload(10), kPushTtlSecs));
  EXPECT_EQ(plane.push_to(d, payload(10), kPushTtlSecs).error().full(),
            "this content plane does not push");
  EXPECT_FALSE(plane.degraded());
  EXPECT_EQ(plane.reconcile(), 0u);
}

TEST(EmbeddedFetch, AHostThatNeverFinishesItsAnswerRunsIntoTheDeadline) {
  // The host takes the request and then sends nothing more, keeping the connection alive.
  transport::test::Node host;
  // A host that accepts one connection and one stream, reads the request, writes one byte, and
  // then waits for the fetcher to close.
  std::thread serve([&] {
    auto conn = host.t.accept();
    if (!conn) return;
    auto streams = conn->accept_bi();
    if (!streams) return;
    (void)streams->second.read_to_end(64);
    (void)streams->first.write_all(wire::Bytes{0});  // the start of an answer, never its end
    // The connection stays open until the fetcher gives up, so only the deadline can end the
    // fetch.
    conn->wait_closed();
  });
  Peer b(std::nullopt);
  Digest digest{};
  digest.fill(7);
  // fetch_blob is called directly with a 200 ms deadline, without going through a plane.
  auto fetched = fetch_blob(b.t, host.id.peer_id(), host.addr(), digest, place(), *b.store, 200ms);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().full(), "read FetchResponse: read_to_end: timed out");
  // The timed-out fetch stores nothing.
  EXPECT_TRUE(b.store->is_empty());
  // Joined only after the fetch, whose close lets wait_closed return.
  serve.join();
}

}  // namespace
}  // namespace mirvel::node
