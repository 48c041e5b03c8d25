// The real `pemto-daemon`, driven over its unix socket.
#include <gtest/gtest.h>

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include "base/blake3.h"
#include "base/hex.h"
#include "base/support/small_tmpfs.h"
#include "pemto_daemon/client.h"
#include "pemto_daemon/limits.h"
#include "pemto_daemon/socket_io.h"
#include "pemto_daemon/support/daemon_process.h"
#include "pemto_daemon/support/fail_dir_sync.h"
#include "pemto_daemon/ticket.h"
#include "pemto_proto/base64.h"
#include "pemto_proto/envelope.h"

namespace mirvel::pemto_daemon {
namespace {

namespace fs = std::filesystem;
using pemto_proto::PinPolicy;
using pemto_proto::Request;
using pemto_proto::ResponseData;
using testing::DaemonProcess;
using testing::TempDir;

std::vector<uint8_t> random_bytes(size_t n) {
  if (sodium_init() < 0) std::abort();
  std::vector<uint8_t> out(n);
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string b64(const std::vector<uint8_t>& bytes) {
  return pemto_proto::base64::encode(bytes);
}

// Runs a test body against one daemon and checks that it stops cleanly and leaves no socket.
class OneDaemon : public ::testing::Test {
 protected:
  void TearDown() override {
    ASSERT_EQ(daemon.stop(), 0) << daemon.stderr_text();
    EXPECT_FALSE(fs::exists(daemon.socket()));
  }

  TempDir dir;
  DaemonProcess daemon{dir.path(), "a"};
};

// The reply of a request that must succeed, as the kind `T`.
template <class T>
T expect_reply(const DaemonProcess& d, const Request& request) {
  auto reply = d.call(request);
  if (!reply) {
    ADD_FAILURE() << request.type() << ": " << reply.error().full();
    return T{};
  }
  auto* r = reply->get_if<T>();
  if (!r) {
    ADD_FAILURE() << request.type() << ": " << reply->debug();
    return T{};
  }
  return *r;
}

std::string expect_error(const DaemonProcess& d, const Request& request) {
  auto reply = d.call(request);
  if (reply) {
    ADD_FAILURE() << request.type() << " succeeded: " << reply->debug();
    return "";
  }
  return reply.error().message();
}

pemto_proto::HashStatus status_of(const DaemonProcess& d, const std::string& hash) {
  return expect_reply<ResponseData::HashStatus>(d, Request::Status{hash}).status;
}

// The whole reply envelope, error code and all.
std::optional<pemto_proto::Envelope> envelope_of(const DaemonProcess& d, const Request& request) {
  std::string line;
  pemto_proto::write_request(line, request);
  auto reply = exchange(d.socket(), line, std::chrono::seconds(120), kMaxLineBytes);
  if (!reply) {
    ADD_FAILURE() << request.type() << ": " << reply.error().full();
    return std::nullopt;
  }
  auto envelope = pemto_proto::read_envelope(*reply);
  if (!envelope) ADD_FAILURE() << request.type() << ": " << envelope.error().full();
  return envelope ? std::optional(std::move(*envelope)) : std::nullopt;
}

TEST_F(OneDaemon, PutThenReadGivesTheSameBytesUnderTheirBlake3Hash) {
  std::vector<std::vector<uint8_t>> contents = {{}, {0}, random_bytes(1000), random_bytes(1 << 20)};
  for (size_t i = 0; i < 256; ++i)
    contents.back()[i] = static_cast<uint8_t>(i);
  for (const auto& bytes : contents) {
    auto added = expect_reply<ResponseData::Added>(daemon, Request::Put{b64(bytes)});
    EXPECT_EQ(added.hash, hex::encode(blake3::hash(bytes)));
    EXPECT_EQ(added.bytes, bytes.size());
    // The same bytes give the same hash again.
    EXPECT_EQ(expect_reply<ResponseData::Added>(daemon, Request::Put{b64(bytes)}).hash, added.hash);
    EXPECT_EQ(expect_reply<ResponseData::Bytes>(daemon, Request::Read{added.hash}).data,
              b64(bytes));
    // Upper-case hex names the same content; the reply stays lower case.
    std::string upper = added.hash;
    for (char& c : upper)
      c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(expect_reply<ResponseData::Bytes>(daemon, Request::Read{upper}).data, b64(bytes));
    auto s = status_of(daemon, added.hash);
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.total_bytes, bytes.size());
  }
  EXPECT_EQ(expect_error(daemon, Request::Put{"aGVsbG8"}),
            "pemto error: data is not canonical Base64");
  // A non-ASCII letter (here "é", two bytes of UTF-8) is no Base64 character, whatever a
  // lenient decoder makes of it.
  EXPECT_EQ(expect_error(daemon, Request::Put{"aGVs\xc3\xa9G8"}),
            "pemto error: data is not canonical Base64");
  EXPECT_EQ(expect_error(daemon, Request::Read{std::string(64, '0')}),
            fmt::format("pemto error: {} is not in this store", std::string(64, '0')));
  EXPECT_EQ(expect_error(daemon, Request::Read{"abc"}),
            "pemto error: invalid hash \"abc\": expected 64 hexadecimal digits");
}

TEST_F(OneDaemon, PinsAreCountedListedAndUndone) {
  auto hash = expect_reply<ResponseData::Added>(daemon, Request::Put{b64({1, 2, 3})}).hash;
  EXPECT_FALSE(status_of(daemon, hash).pinned);
  EXPECT_EQ(expect_reply<ResponseData::Pinned>(daemon, Request::Pin{hash, PinPolicy{true}}).hash,
            hash);
  auto s = status_of(daemon, hash);
  EXPECT_TRUE(s.complete);
  EXPECT_TRUE(s.pinned);
  EXPECT_EQ(s.have_bytes, 3u);
  auto global = expect_reply<ResponseData::Status>(daemon, Request::Status{}).status;
  EXPECT_EQ(global.pins, 1u);
  EXPECT_EQ(global.store_path, daemon.store().native());
  ASSERT_TRUE(global.node_id);
  EXPECT_TRUE(canonical_id(*global.node_id));
  EXPECT_TRUE(global.relays.empty());
  auto pins = expect_reply<ResponseData::Pins>(daemon, Request::List{}).pins;
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0], (pemto_proto::PinInfo{hash, PinPolicy{true}, true, 3, 3}));

  // Each pin is a hold of its own, and the content stays pinned until every hold is given back:
  // two clients pinning one content must not let go of it for each other.
  expect_reply<ResponseData::Pinned>(daemon, Request::Pin{hash, PinPolicy{false}});
  expect_reply<ResponseData::Done>(daemon, Request::Unpin{hash});
  EXPECT_TRUE(status_of(daemon, hash).pinned);
  EXPECT_EQ(expect_reply<ResponseData::Status>(daemon, Request::Status{}).status.pins, 1u);
  EXPECT_EQ(expect_reply<ResponseData::GcDone>(daemon, Request::Gc{}).blobs_removed, 0u);
  EXPECT_TRUE(status_of(daemon, hash).complete);

  expect_reply<ResponseData::Done>(daemon, Request::Unpin{hash});
  EXPECT_FALSE(status_of(daemon, hash).pinned);
  EXPECT_EQ(expect_reply<ResponseData::Status>(daemon, Request::Status{}).status.pins, 0u);
  // Unpinning what is not pinned has nothing to undo.
  expect_reply<ResponseData::Done>(daemon, Request::Unpin{hash});
  // Unpinned content stays until collected; then it goes however fresh it is, and is no longer
  // handed out.
  EXPECT_TRUE(status_of(daemon, hash).complete);
  EXPECT_EQ(expect_reply<ResponseData::GcDone>(daemon, Request::Gc{}).blobs_removed, 1u);
  EXPECT_FALSE(status_of(daemon, hash).complete);
  EXPECT_EQ(expect_error(daemon, Request::Read{hash}),
            fmt::format("pemto error: {} is not in this store", hash));
}

TEST_F(OneDaemon, CollectionTakesOnlyContentNeitherPinnedNorRecentlyStored) {
  auto old = expect_reply<ResponseData::Added>(daemon, Request::Put{b64({1})}).hash;
  auto again = expect_reply<ResponseData::Added>(daemon, Request::Put{b64({2})}).hash;
  auto pinned = expect_reply<ResponseData::Added>(daemon, Request::Put{b64({3})}).hash;
  expect_reply<ResponseData::Pinned>(daemon, Request::Pin{pinned, PinPolicy{true}});
  // Let go, then stored and pinned again: as fresh, and as held, as any.
  auto back = expect_reply<ResponseData::Added>(daemon, Request::Put{b64({4})}).hash;
  auto repinned = expect_reply<ResponseData::Added>(daemon, Request::Put{b64({5})}).hash;
  for (const auto& h : {back, repinned}) {
    expect_reply<ResponseData::Pinned>(daemon, Request::Pin{h, PinPolicy{true}});
    expect_reply<ResponseData::Done>(daemon, Request::Unpin{h});
  }
  expect_reply<ResponseData::Added>(daemon, Request::Put{b64({4})});
  expect_reply<ResponseData::Pinned>(daemon, Request::Pin{repinned, PinPolicy{true}});
  auto age = [&](const std::string& hash) {
    fs::path blob = daemon.store() / "blobs" / hash;
    fs::last_write_time(blob, fs::last_write_time(blob) - kGcGrace - std::chrono::minutes(1));
  };
  for (const auto& h : {old, again, pinned})
    age(h);
  // Stored again, as a client does before it pins: as fresh as new content.
  expect_reply<ResponseData::Added>(daemon, Request::Put{b64({2})});
  EXPECT_EQ(expect_reply<ResponseData::GcDone>(daemon, Request::Gc{}).blobs_removed, 1u);
  EXPECT_FALSE(status_of(daemon, old).complete);
  for (const auto& h : {again, pinned, back, repinned})
    EXPECT_TRUE(status_of(daemon, h).complete) << h;
}

// Content stored again while a client lets go of its last hold on it: the store is another
// client's, whose pin comes next (two programs on the daemon, one taking in a voice that the
// other's retention lets go). Whether the store comes before the unpin or after it, the content
// keeps the grace a store gives, and the collection between them leaves it for that pin.
TEST_F(OneDaemon, ContentStoredAsItsLastHoldGoesKeepsItsGrace) {
  for (const bool stored_first : {true, false}) {
    SCOPED_TRACE(stored_first ? "stored before the unpin" : "stored after the unpin");
    const auto bytes = random_bytes(64);
    const auto hash = expect_reply<ResponseData::Added>(daemon, Request::Put{b64(bytes)}).hash;
    expect_reply<ResponseData::Pinned>(daemon, Request::Pin{hash, PinPolicy{true}});
    if (stored_first) expect_reply<ResponseData::Added>(daemon, Request::Put{b64(bytes)});
    expect_reply<ResponseData::Done>(daemon, Request::Unpin{hash});
    if (!stored_first) expect_reply<ResponseData::Added>(daemon, Request::Put{b64(bytes)});
    expect_reply<ResponseData::GcDone>(daemon, Request::Gc{});
    EXPECT_TRUE(status_of(daemon, hash).complete) << "collected before the pin of its store";
    expect_reply<ResponseData::Pinned>(daemon, Request::Pin{hash, PinPolicy{false}});
    EXPECT_TRUE(status_of(daemon, hash).complete);
  }
}

TEST_F(OneDaemon, ContentAnywhereElseIsNeitherHeldNorObtainedWithoutASource) {
  std::string absent = hex::encode(blake3::hash(std::vector<uint8_t>{9}));
  auto s = status_of(daemon, absent);
  EXPECT_FALSE(s.complete);
  EXPECT_FALSE(s.pinned);
  EXPECT_EQ(s.have_bytes, 0u);
  EXPECT_FALSE(s.total_bytes);
  expect_reply<ResponseData::Pinned>(daemon, Request::Pin{absent, PinPolicy{false}});
  s = status_of(daemon, absent);
  EXPECT_FALSE(s.complete);
  EXPECT_TRUE(s.pinned);
}

TEST_F(OneDaemon, FaultyRequestsGetErrorsAndTheConnectionEnds) {
  struct Case {
    std::string_view line, contains;
  } cases[] = {
      {R"({"type":"frobnicate"})",
       R"({"ok":false,"error":{"code":"bad_request","message":"unknown variant `frobnicate`, expected one of `add`)"},
      {R"({"type":"pin","hash":"ab"})", "missing field `policy`"},
      {"not json", R"("code":"bad_request")"},
      {"", R"("code":"bad_request")"},
      {R"({"type":"subscribe"})", R"("code":"unimplemented")"},
      {R"({"type":"push","hash":"00","node_id":"x"})", R"("code":"invalid_argument")"},
  };
  for (const auto& c : cases) {
    auto reply = exchange(daemon.socket(), c.line, std::chrono::seconds(60), kMaxLineBytes);
    ASSERT_TRUE(reply) << c.line << ": " << reply.error().full();
    EXPECT_NE(reply->find(c.contains), std::string::npos) << c.line << " -> " << *reply;
  }
  // A request line past the bound is refused without being read to its end.
  std::string huge = R"({"type":"put","data":")" + std::string(kMaxLineBytes, 'A') + "\"}";
  auto reply = exchange(daemon.socket(), huge, std::chrono::seconds(60), kMaxLineBytes);
  if (reply) {
    EXPECT_NE(reply->find("request larger than"), std::string::npos) << *reply;
  } else {
    // The daemon may close before the whole request is written.
    EXPECT_NE(reply.error().full().find("writing the request"), std::string::npos)
        << reply.error().full();
  }
  // The daemon still serves.
  expect_reply<ResponseData::Status>(daemon, Request::Status{});
}

TEST_F(OneDaemon, FilesGoInByPathAndComeOutByPath) {
  auto bytes = random_bytes(5000);
  fs::path in = dir.path() / "in.blob";
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto added = expect_reply<ResponseData::Added>(daemon, Request::Add{in.native(), false});
  EXPECT_EQ(added.hash, hex::encode(blake3::hash(bytes)));
  EXPECT_EQ(added.bytes, bytes.size());
  for (auto mode :
       {pemto_proto::MaterializeMode::ReflinkOrCopy, pemto_proto::MaterializeMode::Copy}) {
    fs::path out = dir.path() / "out.blob";
    auto m = expect_reply<ResponseData::Materialized>(
        daemon, Request::Materialize{added.hash, out.native(), mode});
    EXPECT_EQ(m.bytes, bytes.size());
    if (mode == pemto_proto::MaterializeMode::Copy) {
      EXPECT_FALSE(m.reflinked);
    }
    std::ifstream f(out, std::ios::binary);
    std::vector<uint8_t> back((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(back, bytes);
    fs::remove(out);
  }
  EXPECT_NE(expect_error(daemon, Request::Add{dir.path().native(), false}).find("is a directory"),
            std::string::npos);
  EXPECT_NE(expect_error(daemon, Request::Add{(dir.path() / "missing").native(), false})
                .find("No such file"),
            std::string::npos);
  // A NUL byte would cut the path short: the file before it is neither read nor written.
  std::string cut = in.native() + std::string("\0.x", 3);
  EXPECT_NE(expect_error(daemon, Request::Add{cut, false}).find("holds a NUL byte"),
            std::string::npos);
  fs::path short_dest = dir.path() / "cut";
  EXPECT_NE(expect_error(daemon, Request::Materialize{added.hash,
                                                      short_dest.native() + std::string("\0x", 2),
                                                      pemto_proto::MaterializeMode::Copy})
                .find("holds a NUL byte"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(short_dest));
}

TEST(PemtoDaemon, ContentAndPinsOutliveARestart) {
  TempDir dir;
  std::string hash, once, node;
  {
    DaemonProcess d(dir.path(), "a");
    hash = expect_reply<ResponseData::Added>(d, Request::Put{b64({4, 5})}).hash;
    once = expect_reply<ResponseData::Added>(d, Request::Put{b64({6})}).hash;
    expect_reply<ResponseData::Pinned>(d, Request::Pin{hash, PinPolicy{true}});
    expect_reply<ResponseData::Pinned>(d, Request::Pin{hash, PinPolicy{true}});
    expect_reply<ResponseData::Pinned>(d, Request::Pin{once, PinPolicy{false}});
    node = *expect_reply<ResponseData::Status>(d, Request::Status{}).status.node_id;
    ASSERT_EQ(d.stop(), 0);
  }
  std::optional<DaemonProcess> d;
  d.emplace(dir.path(), "a");
  auto pins = expect_reply<ResponseData::Pins>(*d, Request::List{}).pins;
  ASSERT_EQ(pins.size(), 2u);
  const auto& held = pins[0].hash == hash ? pins[0] : pins[1];
  EXPECT_EQ(held.hash, hash);
  EXPECT_TRUE(held.policy.open_lan);
  EXPECT_EQ(*expect_reply<ResponseData::Status>(*d, Request::Status{}).status.node_id, node);
  EXPECT_EQ(expect_reply<ResponseData::Bytes>(*d, Request::Read{hash}).data, b64({4, 5}));
  // Both holds came back: the first unpin leaves it pinned.
  expect_reply<ResponseData::Done>(*d, Request::Unpin{hash});
  EXPECT_TRUE(status_of(*d, hash).pinned);
  ASSERT_EQ(d->stop(), 0);

  // A meta.json of an earlier build names no holds: each of its pins is held once.
  std::ofstream(dir.path() / "a" / "meta.json", std::ios::trunc) << fmt::format(
      R"({{"node_id":"{}","pins":{{"{}":{{"open_lan":true}},"{}":{{}}}}}})", node, hash, once);
  d.emplace(dir.path(), "a");
  for (const auto& h : {hash, once}) {
    EXPECT_TRUE(status_of(*d, h).pinned);
    expect_reply<ResponseData::Done>(*d, Request::Unpin{h});
    EXPECT_FALSE(status_of(*d, h).pinned);
  }
  EXPECT_EQ(d->stop(), 0);
}

// A pin or an unpin that meta.json cannot record (a full disk) is refused and changes nothing,
// now or after a restart: answered as done, it would be forgotten by the next start, and a voice
// a program lists would be collected, or one it let go stay pinned for good.
TEST(PemtoDaemon, PinsAndUnpinsTheStoreCannotRecordAreRefusedAndChangeNothing) {
  mirvel::testing::SmallTmpfs disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  std::optional<DaemonProcess> d;
  d.emplace(disk.path(), "a");
  const std::string held = expect_reply<ResponseData::Added>(*d, Request::Put{b64({1})}).hash;
  const std::string loose = expect_reply<ResponseData::Added>(*d, Request::Put{b64({2})}).hash;
  expect_reply<ResponseData::Pinned>(*d, Request::Pin{held, PinPolicy{true}});
  ASSERT_TRUE(disk.fill());

  const std::string full = "No space left on device";
  for (const auto& [request, what] :
       {std::pair{Request{Request::Pin{loose, PinPolicy{true}}}, "a new pin"},
        std::pair{Request{Request::Pin{held, PinPolicy{true}}}, "a second hold"},
        std::pair{Request{Request::Unpin{held}}, "an unpin"}}) {
    SCOPED_TRACE(what);
    EXPECT_NE(expect_error(*d, request).find(full), std::string::npos);
    EXPECT_TRUE(status_of(*d, held).pinned);
    EXPECT_FALSE(status_of(*d, loose).pinned);
  }
  // Collection still frees what no pin holds, and nothing else.
  auto aged = d->store() / "blobs" / loose;
  fs::last_write_time(aged, fs::last_write_time(aged) - kGcGrace - std::chrono::minutes(1));
  EXPECT_EQ(expect_reply<ResponseData::GcDone>(*d, Request::Gc{}).blobs_removed, 1u);

  ASSERT_EQ(d->stop(), 0) << d->stderr_text();
  disk.free();
  d.emplace(disk.path(), "a");
  EXPECT_TRUE(status_of(*d, held).complete);
  // Held exactly once, as before the refused requests.
  expect_reply<ResponseData::Done>(*d, Request::Unpin{held});
  EXPECT_FALSE(status_of(*d, held).pinned);
  EXPECT_EQ(d->stop(), 0);
}

// A pin or an unpin whose new meta.json took the old one's place, but whose directory could not
// be synced (a disk going bad). The daemon holds in memory what the file that a restart reads
// names, and answers so that no client counts on a hold that a crash of the machine may still
// take: an unpin as done, since the file no longer names that hold; a pin with an error of code
// "internal", unlike a refusal that changed nothing, since the file names the hold but not surely.
TEST(PemtoDaemon, APinOrUnpinWhoseDirectorySyncFailedHoldsWhatTheFileNames) {
  for (const bool pin : {true, false}) {
    SCOPED_TRACE(pin ? "a pin" : "an unpin");
    TempDir dir;
    std::optional<DaemonProcess> d;
    d.emplace(dir.path(), "a", testing::fail_dir_sync_env());
    ASSERT_TRUE(d->running()) << d->stderr_text();
    const std::string hash = expect_reply<ResponseData::Added>(*d, Request::Put{b64({1})}).hash;
    if (!pin) expect_reply<ResponseData::Pinned>(*d, Request::Pin{hash, PinPolicy{true}});

    ASSERT_TRUE(testing::fail_next_sync_of(d->store()));
    auto reply = envelope_of(
        *d, pin ? Request{Request::Pin{hash, PinPolicy{true}}} : Request{Request::Unpin{hash}});
    ASSERT_TRUE(reply);
    ASSERT_TRUE(testing::sync_failed(d->store())) << "no sync of meta.json failed";
    if (pin) {
      ASSERT_FALSE(reply->ok) << "a pin answered as made";
      ASSERT_TRUE(reply->error);
      EXPECT_EQ(reply->error->code, pemto_proto::ErrorCode::Internal) << reply->error->message;
    } else {
      EXPECT_TRUE(reply->ok && reply->data && reply->data->get_if<ResponseData::Done>())
          << "an unpin that meta.json took answered as refused";
    }
    const bool held = status_of(*d, hash).pinned;
    EXPECT_EQ(held, pin);

    ASSERT_EQ(d->stop(), 0) << d->stderr_text();
    d.emplace(dir.path(), "a");
    EXPECT_EQ(status_of(*d, hash).pinned, held) << "memory and meta.json disagreed";
    EXPECT_EQ(d->stop(), 0);
  }
}

// A put whose blob file took its place, but whose directory could not be synced after it (a disk
// going bad), is answered with an error and leaves the file behind. The same bytes stored again
// (the plane's retry, the same voice taken in from a peer) are answered as stored only once
// `blobs/` is synced: its client then pins and lists them, and a crash of the machine could still
// drop the file that the unsynced directory names.
TEST(PemtoDaemon, ContentIsAnsweredAsStoredOnlyOnceItsDirectoryEntryIsSynced) {
  struct Case {
    const char* name;
    std::function<Request(const fs::path& dir, const std::vector<uint8_t>& bytes)> store;
  };
  const Case cases[] = {
      {"a put",
       [](const fs::path&, const std::vector<uint8_t>& bytes) {
         return Request{Request::Put{b64(bytes)}};
       }},
      {"an add",
       [](const fs::path& dir, const std::vector<uint8_t>& bytes) {
         const fs::path in = dir / "in.blob";
         std::ofstream(in, std::ios::binary)
             .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
         return Request{Request::Add{in.native(), false}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DaemonProcess d(dir.path(), "a", testing::fail_dir_sync_env());
    ASSERT_TRUE(d.running()) << d.stderr_text();
    const auto bytes = random_bytes(64);
    const std::string hash = hex::encode(blake3::hash(bytes));
    const fs::path blobs = d.store() / "blobs";

    ASSERT_TRUE(testing::fail_next_sync_of(blobs));
    expect_error(d, c.store(dir.path(), bytes));
    ASSERT_TRUE(testing::sync_failed(blobs)) << "no sync of blobs/ failed";
    ASSERT_TRUE(fs::exists(blobs / hash));

    // The disk still fails: the same bytes again are not answered as stored.
    ASSERT_TRUE(testing::fail_next_sync_of(blobs));
    auto again = envelope_of(d, c.store(dir.path(), bytes));
    ASSERT_TRUE(again);
    EXPECT_TRUE(testing::sync_failed(blobs)) << "answered without a sync of blobs/";
    EXPECT_FALSE(again->ok) << "answered as stored, though its directory entry is not synced";
    fs::remove(blobs / testing::kFailSyncMarker);

    // The disk is back: stored, once synced.
    EXPECT_EQ(expect_reply<ResponseData::Added>(d, c.store(dir.path(), bytes)).hash, hash);
    EXPECT_EQ(expect_reply<ResponseData::Bytes>(d, Request::Read{hash}).data, b64(bytes));
    EXPECT_EQ(d.stop(), 0) << d.stderr_text();
  }
}

// A pin that meta.json cannot take, of content let go and so to be collected at once, while a
// client stores that content again: that store is as fresh as any, and its client pins it next,
// so the refused pin leaves it the grace a store gives. Without such a store the refused pin
// changes nothing, and the content still goes at the next collection.
TEST(PemtoDaemon, APinRefusedWhileItsContentIsStoredAgainLeavesThatStoreItsGrace) {
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored again meanwhile" : "not stored meanwhile");
    TempDir dir;
    DaemonProcess d(dir.path(), "a", testing::fail_dir_sync_env());
    ASSERT_TRUE(d.running()) << d.stderr_text();
    const auto bytes = random_bytes(64);
    const auto hash = expect_reply<ResponseData::Added>(d, Request::Put{b64(bytes)}).hash;
    expect_reply<ResponseData::Pinned>(d, Request::Pin{hash, PinPolicy{true}});
    expect_reply<ResponseData::Done>(d, Request::Unpin{hash});

    std::future<std::optional<pemto_proto::Envelope>> pin;
    testing::HeldFileSync sync(d.store());
    pin = std::async(std::launch::async, [&] {
      return envelope_of(d, Request::Pin{hash, PinPolicy{false}});
    });
    ASSERT_TRUE(sync.arrived()) << "no rewrite of meta.json came";
    if (stored) expect_reply<ResponseData::Added>(d, Request::Put{b64(bytes)});
    sync.release(false);
    const auto refused = pin.get();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok) << "a pin that meta.json could not take answered as made";
    EXPECT_FALSE(status_of(d, hash).pinned);

    expect_reply<ResponseData::GcDone>(d, Request::Gc{});
    EXPECT_EQ(status_of(d, hash).complete, stored)
        << (stored ? "collected before the pin of its store" : "kept, though let go");
    if (stored) {
      expect_reply<ResponseData::Pinned>(d, Request::Pin{hash, PinPolicy{false}});
      EXPECT_TRUE(status_of(d, hash).complete);
    }
    EXPECT_EQ(d.stop(), 0) << d.stderr_text();
  }
}

// The siblings of meta.json in a store's root, by name, sorted.
std::vector<std::string> meta_siblings(const fs::path& store) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(store)) {
    const std::string name = e.path().filename().native();
    if (name.starts_with("meta.json.") && name.ends_with(".tmp")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A daemon killed while it rewrites meta.json leaves its temporary sibling in the store's root;
// the next start clears it away, however many kills came before, and leaves alone the files that
// only look alike.
TEST(PemtoDaemon, KillsDuringMetaRewritesLeaveNoSiblingsPastTheNextStart) {
  TempDir dir;
  std::string hash;
  {
    DaemonProcess d(dir.path(), "a");
    hash = expect_reply<ResponseData::Added>(d, Request::Put{b64({7, 7})}).hash;
    ASSERT_EQ(d.stop(), 0) << d.stderr_text();
  }
  const fs::path store = dir.path() / "a";
  // What a writer killed between creating its sibling and renaming it leaves behind.
  std::ofstream(store / "meta.json.0123456789abcdef.tmp") << R"({"node_id":)";
  const std::vector<std::string> not_ours = {"meta.json.0123456789ABCDEF.tmp",
                                             "meta.json.backup.tmp"};
  for (const auto& name : not_ours)
    std::ofstream(store / name) << "kept";

  std::mt19937 rng(9);
  for (int kill = 0; kill < 30; ++kill) {
    SCOPED_TRACE(kill);
    DaemonProcess d(dir.path(), "a");
    ASSERT_TRUE(d.running()) << d.stderr_text();
    EXPECT_EQ(meta_siblings(store), not_ours);
    // Every pin and unpin rewrites meta.json.
    std::atomic<bool> done{false};
    std::thread pinner([&] {
      while (!done) {
        (void)d.call(Request::Pin{hash, PinPolicy{true}});
        (void)d.call(Request::Unpin{hash});
      }
    });
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution(0, 20000)(rng)));
    d.kill();
    done = true;
    pinner.join();
  }
  DaemonProcess d(dir.path(), "a");
  ASSERT_TRUE(d.running()) << d.stderr_text();
  EXPECT_EQ(meta_siblings(store), not_ours);
  EXPECT_EQ(expect_reply<ResponseData::Bytes>(d, Request::Read{hash}).data, b64({7, 7}));
  EXPECT_EQ(d.stop(), 0);
}

TEST(PemtoDaemon, MaterializingOverItsOwnFilesIsRefused) {
  TempDir dir;
  std::string hash, other;
  {
    DaemonProcess d(dir.path(), "a");
    hash = expect_reply<ResponseData::Added>(d, Request::Put{b64({1, 2, 3})}).hash;
    other = expect_reply<ResponseData::Added>(d, Request::Put{b64({4, 5, 6})}).hash;
    expect_reply<ResponseData::Pinned>(d, Request::Pin{other, PinPolicy{true}});
    fs::create_directory_symlink(d.store(), dir.path() / "link");
    for (const fs::path& dest :
         {d.store() / "blobs" / other, d.store() / "meta.json", d.store() / "blobs" / "new",
          d.store() / "blobs", dir.path() / "link" / "meta.json", d.socket()}) {
      for (auto mode :
           {pemto_proto::MaterializeMode::ReflinkOrCopy, pemto_proto::MaterializeMode::Copy}) {
        EXPECT_NE(expect_error(d, Request::Materialize{hash, dest.native(), mode})
                      .find("is one of this daemon's own files"),
                  std::string::npos)
            << dest;
      }
    }
    EXPECT_EQ(expect_reply<ResponseData::Bytes>(d, Request::Read{other}).data, b64({4, 5, 6}));
    expect_reply<ResponseData::Materialized>(
        d, Request::Materialize{hash, (dir.path() / "out").native(),
                                pemto_proto::MaterializeMode::Copy});
    // Still reachable on its socket.
    expect_reply<ResponseData::Status>(d, Request::Status{});
    ASSERT_EQ(d.stop(), 0) << d.stderr_text();
  }
  // meta.json is intact: the daemon starts again with its pin.
  DaemonProcess d(dir.path(), "a");
  ASSERT_TRUE(d.running()) << d.stderr_text();
  auto pins = expect_reply<ResponseData::Pins>(d, Request::List{}).pins;
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].hash, other);
  EXPECT_EQ(d.stop(), 0);
}

TEST(PemtoDaemon, ASecondDaemonOnALiveSocketRefusesToStart) {
  TempDir dir;
  DaemonProcess a(dir.path(), "a");
  DaemonProcess b(dir.path(), "b", {{"PEMTO_SOCKET", a.socket().native()}});
  EXPECT_FALSE(b.running());
  EXPECT_NE(b.stderr_text().find("another daemon answers at"), std::string::npos)
      << b.stderr_text();
  EXPECT_EQ(a.stop(), 0);
}

// Two daemons: `a` holds content, `b` is told about it.
class TwoDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    content = random_bytes(3000);
    hash = expect_reply<ResponseData::Added>(a, Request::Put{b64(content)}).hash;
    ticket = expect_reply<ResponseData::Ticket>(a, Request::TicketExport{hash}).ticket;
  }
  void TearDown() override {
    EXPECT_EQ(a.stop(), 0) << a.stderr_text();
    EXPECT_EQ(b.stop(), 0) << b.stderr_text();
    EXPECT_FALSE(fs::exists(a.socket()));
    EXPECT_FALSE(fs::exists(b.socket()));
  }

  TempDir dir;
  DaemonProcess a{dir.path(), "a"};
  DaemonProcess b{dir.path(), "b"};
  std::vector<uint8_t> content;
  std::string hash, ticket;
};

TEST_F(TwoDaemons, ATicketLetsTheOtherDaemonObtainTheContent) {
  auto t = parse_ticket(ticket);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->hash, hash);
  EXPECT_EQ(t->socket, a.socket());
  EXPECT_FALSE(status_of(b, hash).complete);
  EXPECT_EQ(
      expect_reply<ResponseData::Pinned>(b, Request::TicketImport{ticket, PinPolicy{false}}).hash,
      hash);
  auto s = status_of(b, hash);
  EXPECT_TRUE(s.complete);
  EXPECT_TRUE(s.pinned);
  EXPECT_EQ(expect_reply<ResponseData::Bytes>(b, Request::Read{hash}).data, b64(content));
  auto peers = expect_reply<ResponseData::Peers>(b, Request::PeerList{}).peers;
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].node_id, t->node_id);
  EXPECT_TRUE(peers[0].connected);

  EXPECT_NE(expect_error(b, Request::TicketImport{"pemto1:nonsense", PinPolicy{false}})
                .find("is not a pemto ticket"),
            std::string::npos);
  EXPECT_NE(expect_error(b, Request::TicketExport{std::string(64, 'a')}).find("not in this store"),
            std::string::npos);
}

TEST_F(TwoDaemons, APushHandsContentToTheDaemonATicketNames) {
  auto other = expect_reply<ResponseData::Added>(b, Request::Put{b64({7})}).hash;
  std::string b_ticket = expect_reply<ResponseData::Ticket>(b, Request::TicketExport{other}).ticket;
  expect_reply<ResponseData::Done>(a, Request::PeerAllowPush{b_ticket, 1800});
  auto pushed = expect_reply<ResponseData::Pushed>(a, Request::Push{hash, b_ticket});
  EXPECT_EQ(pushed.hash, hash);
  EXPECT_EQ(pushed.bytes, content.size());
  // Handed over, not held: the programs there pin what they list.
  auto s = status_of(b, hash);
  EXPECT_TRUE(s.complete);
  EXPECT_FALSE(s.pinned);
  EXPECT_EQ(expect_reply<ResponseData::Bytes>(b, Request::Read{hash}).data, b64(content));
  // Once named by a ticket, the peer's bare node id is enough.
  std::string b_node = parse_ticket(b_ticket)->node_id;
  expect_reply<ResponseData::Pushed>(a, Request::Push{hash, b_node});
  EXPECT_NE(expect_error(a, Request::Push{hash, std::string(64, 'e')}).find("no socket known"),
            std::string::npos);
}

// Two programs sharing this daemon push each other their voices through it: that holds nothing
// more, so the author's own unpin still lets the content go.
TEST_F(OneDaemon, APushToItselfHoldsNothingMore) {
  auto hash = expect_reply<ResponseData::Added>(daemon, Request::Put{b64({3, 1})}).hash;
  expect_reply<ResponseData::Pinned>(daemon, Request::Pin{hash, PinPolicy{true}});
  std::string own = expect_reply<ResponseData::Ticket>(daemon, Request::TicketExport{hash}).ticket;
  EXPECT_EQ(expect_reply<ResponseData::Pushed>(daemon, Request::Push{hash, own}).bytes, 2u);
  expect_reply<ResponseData::Done>(daemon, Request::Unpin{hash});
  EXPECT_FALSE(status_of(daemon, hash).pinned);
}

TEST_F(OneDaemon, PushAllowancesOfAnyLengthAreTaken) {
  std::string peer(64, 'c');
  // Lifetimes past the end of the daemon's clock included: they are as good as forever.
  for (uint64_t ttl : {uint64_t{0}, uint64_t{1800}, uint64_t{1} << 33, uint64_t{1} << 40,
                       std::numeric_limits<uint64_t>::max()})
    expect_reply<ResponseData::Done>(daemon, Request::PeerAllowPush{peer, ttl});
  expect_reply<ResponseData::Status>(daemon, Request::Status{});
}

TEST(PemtoDaemon, DiscoveryFindsContentOnTheOtherDaemonsOfThisMachine) {
  TempDir dir;
  DaemonProcess a(dir.path(), "a", {{"PEMTO_DISCOVERY", "true"}});
  DaemonProcess b(dir.path(), "b", {{"PEMTO_DISCOVERY", "true"}});
  DaemonProcess hidden(dir.path(), "c", {{"PEMTO_DISCOVERY", "false"}});
  auto content = random_bytes(100);
  auto hash = expect_reply<ResponseData::Added>(a, Request::Put{b64(content)}).hash;
  expect_reply<ResponseData::Pinned>(b, Request::Pin{hash, PinPolicy{false}});
  EXPECT_TRUE(status_of(b, hash).complete);
  EXPECT_EQ(expect_reply<ResponseData::Bytes>(b, Request::Read{hash}).data, b64(content));
  // A daemon with discovery off neither looks nor is found.
  expect_reply<ResponseData::Pinned>(hidden, Request::Pin{hash, PinPolicy{false}});
  EXPECT_FALSE(status_of(hidden, hash).complete);
  for (auto* d : {&a, &b, &hidden})
    EXPECT_EQ(d->stop(), 0);
  // Announcements go with their daemons.
  EXPECT_TRUE(fs::is_empty(dir.path() / "pemto-peers"));
}

// The test switches: each makes the daemon fault in one way its clients must survive.
TEST(PemtoDaemonMisbehaving, OldDaemonsKnowNeitherPutNorRead) {
  TempDir dir;
  DaemonProcess d(dir.path(), "a", {{"PEMTO_TEST_MISBEHAVE", "old"}});
  for (const Request& r :
       {Request(Request::Put{"AA=="}), Request(Request::Read{std::string(64, '0')})}) {
    auto e = expect_error(d, r);
    EXPECT_NE(e.find(fmt::format("unknown variant `{}`", r.type())), std::string::npos) << e;
    // Neither is among the requests it lists as known.
    std::string known = e.substr(e.find("expected"));
    EXPECT_EQ(known.find("`put`"), std::string::npos) << e;
    EXPECT_EQ(known.find("`read`"), std::string::npos) << e;
  }
  // The file requests still work.
  fs::path in = dir.path() / "x";
  std::ofstream(in) << "x";
  auto added = expect_reply<ResponseData::Added>(d, Request::Add{in.native(), false});
  expect_reply<ResponseData::Materialized>(
      d, Request::Materialize{added.hash, (dir.path() / "y").native(),
                              pemto_proto::MaterializeMode::ReflinkOrCopy});
  EXPECT_EQ(d.stop(), 0);
}

TEST(PemtoDaemonMisbehaving, WrongKindRepliesNeverMatchTheRequest) {
  TempDir dir;
  DaemonProcess d(dir.path(), "a", {{"PEMTO_TEST_MISBEHAVE", "wrong-kind"}});
  struct Case {
    Request request;
    std::string_view right_kind;
  } cases[] = {{Request::Status{}, "status"},
               {Request::Put{"AA=="}, "added"},
               {Request::Unpin{std::string(64, '1')}, "done"},
               {Request::Pin{std::string(64, '1'), PinPolicy{true}}, "pinned"}};
  for (const auto& c : cases) {
    auto reply = d.call(c.request);
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_NE(reply->kind(), c.right_kind);
  }
  EXPECT_EQ(d.stop(), 0);
}

TEST(PemtoDaemonMisbehaving, StallingOrClosingDaemonsNeverAnswer) {
  TempDir dir;
  DaemonProcess stall(dir.path(), "a", {{"PEMTO_TEST_MISBEHAVE", "stall"}});
  DaemonProcess close(dir.path(), "b", {{"PEMTO_TEST_MISBEHAVE", "close"}});
  auto stalled = exchange(stall.socket(), R"({"type":"status"})", std::chrono::milliseconds(300),
                          kMaxLineBytes);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), ErrorKind::TimedOut) << stalled.error().full();
  auto closed =
      exchange(close.socket(), R"({"type":"status"})", std::chrono::seconds(60), kMaxLineBytes);
  ASSERT_TRUE(closed) << closed.error().full();
  EXPECT_EQ(*closed, "");
  EXPECT_FALSE(close.call(Request::Status{}));
  // A stalled client connection does not keep the daemon from stopping.
  auto fd = io::connect_unix(stall.socket());
  ASSERT_TRUE(fd);
  EXPECT_EQ(stall.stop(), 0);
  EXPECT_EQ(close.stop(), 0);
}

TEST(PemtoDaemonMisbehaving, NeverPinLeavesPinsIncompleteThoughASourceIsNamed) {
  TempDir dir;
  DaemonProcess a(dir.path(), "a");
  DaemonProcess b(dir.path(), "b", {{"PEMTO_TEST_MISBEHAVE", "never-pin"}});
  auto hash = expect_reply<ResponseData::Added>(a, Request::Put{b64({1})}).hash;
  auto ticket = expect_reply<ResponseData::Ticket>(a, Request::TicketExport{hash}).ticket;
  expect_reply<ResponseData::Pinned>(b, Request::TicketImport{ticket, PinPolicy{false}});
  auto s = status_of(b, hash);
  EXPECT_TRUE(s.pinned);
  EXPECT_FALSE(s.complete);
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

TEST(PemtoDaemonMisbehaving, AlteredBytesDoNotHashToTheirNameAndAreRefusedByOtherDaemons) {
  TempDir dir;
  DaemonProcess a(dir.path(), "a", {{"PEMTO_TEST_MISBEHAVE", "alter-bytes"}});
  DaemonProcess b(dir.path(), "b");
  auto content = random_bytes(64);
  auto hash = expect_reply<ResponseData::Added>(a, Request::Put{b64(content)}).hash;
  EXPECT_EQ(hash, hex::encode(blake3::hash(content)));
  auto data = expect_reply<ResponseData::Bytes>(a, Request::Read{hash}).data;
  auto bytes = pemto_proto::base64::decode(data);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), content.size());
  EXPECT_NE(*bytes, content);
  EXPECT_NE(hex::encode(blake3::hash(*bytes)), hash);

  auto ticket = expect_reply<ResponseData::Ticket>(a, Request::TicketExport{hash}).ticket;
  expect_reply<ResponseData::Pinned>(b, Request::TicketImport{ticket, PinPolicy{false}});
  EXPECT_FALSE(status_of(b, hash).complete);
  EXPECT_NE(b.stderr_text().find("sent content that does not hash to " + hash), std::string::npos)
      << b.stderr_text();
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

}  // namespace
}  // namespace mirvel::pemto_daemon
