#include "node/saved.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/file_io.h"
#include "base/hex.h"
#include "base/identity.h"
#include "content/blob.h"

namespace mirvel::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using schema::blob::Codec;
using schema::blob::Recording;
using schema::blob::Summary;
using schema::dht::Provider;

const Instant kT0 = Instant(1'000'000s);
// A later process: its monotonic clock has nothing to do with the one that saved.
const Instant kT1 = Instant(500'000s);
const WallTime kWall0 = WallTime(1'700'000'000s);
// 1700000000 as a varint.
const std::string kSavedAtHex = "80e2cfaa06";

std::string rep(std::string_view hex_byte, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += hex_byte;
  return out;
}

PeerId peer(uint8_t n) {
  PeerId p;
  p.bytes[0] = n;
  return p;
}
// peer(n) in hex, and its node key: 0x20, the first 16 bytes of the id, three zero bytes.
std::string peer_hex(uint8_t n) {
  return hex::encode(peer(n).bytes);
}
std::string node_key_hex(uint8_t n) {
  return "20" + peer_hex(n).substr(0, 32) + "000000";
}

Digest filled(uint8_t b) {
  Digest d;
  d.fill(b);
  return d;
}

GestureKey place() {
  GestureKey k;
  k.bytes[0] = 0x20;
  k.bytes[1] = 0x05;
  return k;
}
const std::string kPlaceHex = "2005" + rep("00", 18);

Provider provider(uint8_t n, std::string_view ticket) {
  Provider p;
  p.peer_id = peer(n);
  p.digest = filled(0x11);
  p.root = filled(0x22);
  p.addr = SocketAddr::v4({198, 51, 100, n}, 7000);
  p.pemto_endpoint.assign(ticket.begin(), ticket.end());
  p.published = 1'700'000'000;
  return p;
}

Summary listing() {
  Summary s;
  s.gesture_key = place();
  s.digest = filled(0x11);
  s.author = peer(3);
  s.kind = Recording{Codec::Opus, 1500};
  s.published = 1'700'000'000;
  s.bytes = 300;
  s.host = SocketAddr::v4({198, 51, 100, 3}, 7000);
  return s;
}

std::string file_hex(const fs::path& path) {
  auto bytes = file_io::read_prefix(path, 1 << 20);
  return bytes ? hex::encode(*bytes) : "<unreadable>";
}

ino_t inode(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SavedTest : public ::testing::Test {
 protected:
  SavedTest() {
    std::string tmpl = (fs::temp_directory_path() / "saved_test.XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    paths = TablePaths::in(dir);
  }
  ~SavedTest() override { fs::remove_all(dir); }

  static SharedSubstrate fresh_node(Instant now) {
    return make_shared_substrate(peer(0xaa), SocketAddr::v4({127, 0, 0, 1}, 4000), now);
  }
  void observe(uint8_t n, uint8_t ip_last, Instant seen) {
    node->lock()->dht.table.observe(dht::PeerRecord{
        seen, SocketAddr::v4({192, 0, 2, ip_last}, 9000), peer(n), dht::node_key(peer(n))});
  }
  // Two contacts and two provider records of known ages at kT0.
  void fill_tables(uint64_t old_contact_age, uint64_t old_provider_age) {
    observe(2, 8, kT0 - std::chrono::seconds(old_contact_age));
    observe(1, 7, kT0 - 10s);
    auto s = node->lock();
    s->dht.store.put_listing(place(), provider(3, "t"), listing(), kT0 - 60s);
    s->dht.store.put(place(), provider(4, ""), kT0 - std::chrono::seconds(old_provider_age));
  }

  fs::path dir;
  TablePaths paths;
  SharedSubstrate node = fresh_node(kT0);
};

TEST_F(SavedTest, ContactsFileHasTheExactBytes) {
  wire::Bytes last;
  ASSERT_TRUE(host::save_contacts(*paths.contacts, *node, kT0, last, kWall0));
  EXPECT_EQ(file_hex(*paths.contacts), kSavedAtHex + "00");
  EXPECT_EQ(hex::encode(last), "00");

  fill_tables(3, 5);
  ASSERT_TRUE(host::save_contacts(*paths.contacts, *node, kT0, last, kWall0));
  // Sorted by key whatever the table's order; address as the v4 variant, port 9000 as a varint.
  const std::string row1 = node_key_hex(1) + peer_hex(1) + "00c0000207a846";
  const std::string row2 = node_key_hex(2) + peer_hex(2) + "00c0000208a846";
  EXPECT_EQ(file_hex(*paths.contacts), kSavedAtHex + "02" + row1 + "0a" + row2 + "03");
  EXPECT_EQ(hex::encode(last), "02" + row1 + row2);
  // The temporary sibling is gone once the file is in place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(SavedTest, ProvidersFileHasTheExactBytes) {
  fill_tables(3, 5);
  wire::Bytes last;
  ASSERT_TRUE(host::save_providers(*paths.providers, *node, kT0, last, kWall0));
  auto provider_hex = [](uint8_t n, std::string_view ticket_hex) {
    return peer_hex(n) + rep("11", 32) + rep("22", 32) + "00c63364" + hex::encode(std::array{n}) +
           "d836" + std::string(ticket_hex) + kSavedAtHex;
  };
  // Recording (variant 0) of Opus (0), 1500 ms; published; 300 bytes; host.
  const std::string summary_hex = kPlaceHex + rep("11", 32) + peer_hex(3) + "0000dc0b" +
                                  kSavedAtHex + "ac02" + "00c6336403d836";
  const std::string row3 = kPlaceHex + provider_hex(3, "0174") + "01" + summary_hex;
  const std::string row4 = kPlaceHex + provider_hex(4, "00") + "00";
  EXPECT_EQ(file_hex(*paths.providers), kSavedAtHex + "02" + row3 + "3c" + row4 + "05");
  EXPECT_EQ(hex::encode(last), "02" + row3 + row4);
}

TEST_F(SavedTest, TombstoneRowsCarryTheirReceiptAndTheFirstFormStillReads) {
  const std::vector<TombstoneRow> rows = {{filled(0x33), peer(5), 0x0102030405060708, 0x0a0b},
                                          {filled(0x44), peer(6), 7, 9}};
  ASSERT_TRUE(host::save_tombstone_rows(*paths.tombstones, rows));
  EXPECT_EQ(host::kTombstonesHeader, "mirvel tombs v2\n");
  const std::string header = "6d697276656c20746f6d62732076320a";
  EXPECT_EQ(file_hex(*paths.tombstones), header + rep("33", 32) + peer_hex(5) + "0807060504030201" +
                                             "0b0a000000000000" + rep("44", 32) + peer_hex(6) +
                                             "0700000000000000" + "0900000000000000");
  EXPECT_EQ(host::load_tombstone_rows(*paths.tombstones), rows);

  // The first form: raw 72-byte rows, no header, no receipt.
  const std::string first = rep("33", 32) + peer_hex(5) + "0807060504030201";
  auto legacy = *hex::decode(first + first + first);
  TombstoneRow without_receipt = rows[0];
  without_receipt.received.reset();

  // Any length reads; a trailing partial row is dropped.
  struct Case {
    const char* form;
    wire::Bytes bytes;
    size_t length, want;
    TombstoneRow row;
  };
  const Case cases[] = {
      {"now", host::encode_tombstones(std::vector(3, rows[0])), 16 + 240, 3, rows[0]},
      {"now", host::encode_tombstones(std::vector(3, rows[0])), 16 + 239, 2, rows[0]},
      {"now", host::encode_tombstones(std::vector(3, rows[0])), 16 + 79, 0, rows[0]},
      {"now", host::encode_tombstones(std::vector(3, rows[0])), 16, 0, rows[0]},
      {"first", legacy, 216, 3, without_receipt},
      {"first", legacy, 150, 2, without_receipt},
      {"first", legacy, 143, 1, without_receipt},
      {"first", legacy, 71, 0, without_receipt},
      {"either", legacy, 0, 0, without_receipt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} form, {} bytes", c.form, c.length));
    wire::Bytes bytes = c.bytes;
    bytes.resize(c.length);
    ASSERT_TRUE(file_io::replace_file(*paths.tombstones, bytes));
    EXPECT_EQ(host::load_tombstone_rows(*paths.tombstones),
              std::vector<TombstoneRow>(c.want, c.row));
  }
  ASSERT_TRUE(host::save_tombstone_rows(*paths.tombstones, {}));
  EXPECT_EQ(fs::file_size(*paths.tombstones), 0u);
  EXPECT_TRUE(host::load_tombstone_rows(dir / "missing.bin").empty());
}

// A tombstone lives 30 days from when this node received the retraction, however often the node
// restarts in between: its receipt goes into the file, and a restored one is as old as it was.
TEST_F(SavedTest, RestoredTombstonesExpireOnScheduleAcrossRestarts) {
  using Days = std::chrono::duration<int64_t, std::ratio<86400>>;
  const Identity author = Identity::generate();
  const Digest d = filled(0x31);
  const uint64_t issued = unix_secs(kWall0);
  node->lock()->discovery.on_retract(d, author.peer_id(), issued,
                                     sign_retraction(author, d, issued), kT0);
  ASSERT_TRUE(node->lock()->discovery.tombstone(d, author.peer_id()));
  SavedTables(paths).save(*node, 1, kT0, kWall0);

  // Ten days later the node starts again, on a monotonic clock of its own, and saves its
  // tombstones once more when another arrives.
  {
    auto restarted = fresh_node(kT1);
    SavedTables tables(paths);
    tables.load(*restarted, kT1, kWall0 + Days(10));
    restarted->lock()->tick(kT1);
    ASSERT_TRUE(restarted->lock()->discovery.tombstone(d, author.peer_id()));
    restarted->lock()->discovery.restore_tombstone({filled(0x55), peer(5), issued}, kT1);
    tables.save(*restarted, 1, kT1, kWall0 + Days(10));
  }
  // Ten days after that, again: ten days are left, and not one more.
  const Instant start = kT1 + 1000s;
  auto restarted = fresh_node(start);
  SavedTables(paths).load(*restarted, start, kWall0 + Days(20));
  auto s = restarted->lock();
  s->tick(start + Days(10) - 1s);
  EXPECT_TRUE(s->discovery.tombstone(d, author.peer_id()));
  s->tick(start + Days(10));
  EXPECT_FALSE(s->discovery.tombstone(d, author.peer_id()));
  EXPECT_TRUE(s->discovery.tombstone(filled(0x55), peer(5)));
}

// One run with a wrong clock neither drops a young tombstone nor keeps it for good. A kiosk that
// starts before its clock is set, or a machine whose clock is months off, still keeps a
// retraction of yesterday: each row's age is measured on the clock that wrote the file, and the
// pause between two runs counts for at most half a tombstone's life.
TEST_F(SavedTest, AWrongClockInOneRunNeitherDropsNorKeepsATombstoneForGood) {
  using Days = std::chrono::duration<int64_t, std::ratio<86400>>;
  const Identity author = Identity::generate();
  const Digest d = filled(0x31);
  const uint64_t issued = unix_secs(kWall0) - 86400;
  struct Case {
    const char* name;
    // How far the clock of the middle run is off, at its start and at its save.
    Days off;
  };
  const Case cases[] = {{"60 days behind", Days(-60)}, {"40 days ahead", Days(40)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(*paths.tombstones);
    // A retraction received a day before the first run saved its tombstones.
    {
      auto first = fresh_node(kT0);
      first->lock()->discovery.on_retract(d, author.peer_id(), issued,
                                          sign_retraction(author, d, issued), kT0 - Days(1));
      SavedTables(paths).save(*first, 1, kT0, kWall0);
    }
    // An hour later the node runs for an hour with its clock off, and saves its tombstones when
    // another retraction arrives.
    {
      auto wrong = fresh_node(kT1);
      SavedTables tables(paths);
      tables.load(*wrong, kT1, kWall0 + 1h + c.off);
      EXPECT_TRUE(wrong->lock()->discovery.tombstone(d, author.peer_id()));
      wrong->lock()->discovery.restore_tombstone({filled(0x55), peer(5), issued}, kT1 + 1h);
      tables.save(*wrong, 3600, kT1 + 1h, kWall0 + 2h + c.off);
    }
    // The next run, with the clock right again, still holds it, and lets it go within its life.
    const Instant start = kT1 + Days(1);
    auto right = fresh_node(start);
    SavedTables(paths).load(*right, start, kWall0 + 3h);
    auto s = right->lock();
    s->tick(start + Days(13));
    EXPECT_TRUE(s->discovery.tombstone(d, author.peer_id()));
    s->tick(start + Days(29));
    EXPECT_FALSE(s->discovery.tombstone(d, author.peer_id()));
  }
}

// Rows saved before receipts were count from their retraction's time.
TEST_F(SavedTest, TombstonesOfTheFirstFormCountFromTheirIssueTime) {
  const std::string row = [] {
    std::string out = rep("31", 32) + peer_hex(5);
    const uint64_t issued = unix_secs(kWall0) - 29 * 86400;
    for (int i = 0; i < 8; ++i)
      out += fmt::format("{:02x}", (issued >> (8 * i)) & 0xff);
    return out;
  }();
  // Written, as its date says, just before this start.
  ASSERT_TRUE(file_io::replace_file_dated(*paths.tombstones, *hex::decode(row),
                                          static_cast<int64_t>(unix_secs(kWall0))));
  auto restarted = fresh_node(kT1);
  SavedTables(paths).load(*restarted, kT1, kWall0);
  auto s = restarted->lock();
  ASSERT_TRUE(s->discovery.tombstone(filled(0x31), peer(5)));
  s->tick(kT1 + 86399s);
  EXPECT_TRUE(s->discovery.tombstone(filled(0x31), peer(5)));
  s->tick(kT1 + 86400s);
  EXPECT_FALSE(s->discovery.tombstone(filled(0x31), peer(5)));
}

TEST_F(SavedTest, RestoredRecordsKeepAgeingAcrossTheRestart) {
  // Saved at kWall0: contacts aged 10 and 86350, providers aged 60 and 1750.
  fill_tables(86'350, 1'750);
  SavedTables saver(paths);
  saver.save(*node, 60, kT0, kWall0);

  struct Case {
    const char* name;
    WallTime load_wall;
    // Whole seconds the restored records are taken to have waited; none for a row dropped.
    std::optional<uint64_t> elapsed;
    std::string messages;
  };
  const std::string both =
      fmt::format("restored {{}} provider record(s) from {}\n", paths.providers->string()) +
      fmt::format("restored {{}} contact(s) from {}\n", paths.contacts->string());
  const Case cases[] = {
      // 86350 + 100 and 1750 + 100 are past the limits: only the younger rows come back.
      {"100 s later", kWall0 + 100s, 100, fmt::format(fmt::runtime(both), 1, 1)},
      // A file from the future counts as written just now.
      {"clock behind", kWall0 - 1000s, 0, fmt::format(fmt::runtime(both), 2, 2)},
      {"a day later", kWall0 + 86'400s, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto restarted = fresh_node(kT1);
    ::testing::internal::CaptureStderr();
    SavedTables(paths).load(*restarted, kT1, c.load_wall);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.messages);

    auto s = restarted->lock();
    if (!c.elapsed) {
      EXPECT_EQ(s->dht.table.len(), 0u);
      EXPECT_EQ(s->dht.store.len(), 0u);
      continue;
    }
    const auto waited = std::chrono::seconds(*c.elapsed);
    EXPECT_EQ(s->dht.table.last_seen(peer(1)), kT1 - 10s - waited);
    EXPECT_EQ(s->dht.table.records()[0].addr, SocketAddr::v4({192, 0, 2, 7}, 9000));
    EXPECT_FALSE(s->dht.table.is_verified(peer(1)));
    EXPECT_EQ(s->dht.table.last_seen(peer(2)).has_value(), *c.elapsed == 0);
    const auto* records = s->dht.store.records(place());
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(records->size(), *c.elapsed == 0 ? 2u : 1u);
    EXPECT_EQ((*records)[0].provider, provider(3, "t"));
    EXPECT_EQ((*records)[0].listing, listing());
    EXPECT_EQ((*records)[0].stored_at, kT1 - 60s - waited);
  }
}

TEST_F(SavedTest, StartUpEntersSavedTombstonesWithoutReplacingHeldOnes) {
  const Digest d1 = filled(0x31), d2 = filled(0x32);
  const uint64_t saved = unix_secs(kWall0);
  ASSERT_TRUE(host::save_tombstone_rows(
      *paths.tombstones,
      std::vector<TombstoneRow>{{d1, peer(5), 100, saved - 10}, {d2, peer(5), 200, saved - 70}},
      kWall0));
  auto restarted = fresh_node(kT1);
  restarted->lock()->discovery.restore_tombstone({d1, peer(5), 999}, kT1 - 50s);
  SavedTables saver(paths);
  saver.load(*restarted, kT1, kWall0);
  {
    auto s = restarted->lock();
    EXPECT_EQ(s->discovery.tombstone(d1, peer(5)), (Tombstone{peer(5), 999, kT1 - 50s}));
    EXPECT_EQ(s->discovery.tombstone(d2, peer(5)), (Tombstone{peer(5), 200, kT1 - 70s}));
  }
  // What was loaded is not written back while nothing changes.
  const ino_t before = inode(*paths.tombstones);
  saver.save(*restarted, 1, kT1 + 1s, kWall0);
  EXPECT_EQ(inode(*paths.tombstones), before);
}

TEST_F(SavedTest, TablesAreRewrittenOnlyWhenTheirRowsChange) {
  fill_tables(3, 5);
  wire::Bytes last;
  ASSERT_TRUE(host::save_contacts(*paths.contacts, *node, kT0, last, kWall0));
  // Older by a minute: only the ages differ.
  EXPECT_FALSE(host::save_contacts(*paths.contacts, *node, kT0 + 60s, last, kWall0 + 60s));
  observe(1, 9, kT0 + 61s);  // a new address
  EXPECT_TRUE(host::save_contacts(*paths.contacts, *node, kT0 + 61s, last, kWall0 + 61s));
  observe(9, 9, kT0 + 62s);  // a new contact
  EXPECT_TRUE(host::save_contacts(*paths.contacts, *node, kT0 + 62s, last, kWall0 + 62s));
  node->lock()->dht.table.unresponsive(peer(9), kT0 + 63s);
  node->lock()->dht.table.unresponsive(peer(9), kT0 + 63s);  // quarantined: its record goes
  EXPECT_TRUE(host::save_contacts(*paths.contacts, *node, kT0 + 63s, last, kWall0 + 63s));
  EXPECT_FALSE(host::save_contacts(*paths.contacts, *node, kT0 + 64s, last, kWall0 + 64s));

  // The ticker's schedule: both tables at every 60th pass when changed, providers at every
  // 300th regardless; tombstones whenever they changed.
  SavedTables saver(paths);
  auto rewritten = [&](uint64_t pass) {
    std::vector<ino_t> before;
    for (const auto& p : {paths.contacts, paths.providers, paths.tombstones})
      before.push_back(inode(*p));
    saver.save(*node, pass, kT0 + std::chrono::seconds(pass), kWall0);
    std::string out;
    for (int i = 0; const auto& p : {paths.contacts, paths.providers, paths.tombstones})
      if (inode(*p) != before[i++]) out += p->filename().string() + " ";
    return out;
  };
  EXPECT_EQ(rewritten(59), "");
  EXPECT_EQ(rewritten(60), "contacts.bin providers.bin ");
  EXPECT_EQ(rewritten(120), "");
  EXPECT_EQ(rewritten(300), "providers.bin ");
  node->lock()->discovery.restore_tombstone({filled(0x31), peer(5), 1}, kT0);
  EXPECT_EQ(rewritten(301), "tombstones.bin ");
  EXPECT_EQ(rewritten(302), "");
}

TEST_F(SavedTest, ATombstoneReplacedByANewerRetractionIsSaved) {
  const Identity author = Identity::generate();
  const Digest d = filled(0x31);
  SavedTables saver(paths);
  for (uint64_t issued : {100, 200}) {
    {
      auto n = node->lock();
      n->discovery.on_retract(d, author.peer_id(), issued, sign_retraction(author, d, issued), kT0);
      ASSERT_EQ(n->discovery.tombstone(d, author.peer_id())->issued, issued);
    }
    saver.save(*node, issued, kT0, kWall0);
    // One tombstone both times: the count alone would not show the change.
    EXPECT_EQ(host::load_tombstone_rows(*paths.tombstones),
              (std::vector<TombstoneRow>{{d, author.peer_id(), issued, unix_secs(kWall0)}}));
  }
}

TEST_F(SavedTest, FailedWritesLeaveNoTraceAndAreTriedAgain) {
  fill_tables(3, 5);
  node->lock()->discovery.restore_tombstone({filled(0x31), peer(5), 1}, kT0);
  const fs::path later = dir / "not-yet";
  SavedTables saver(TablePaths::in(later));
  saver.save(*node, 60, kT0, kWall0);
  ASSERT_FALSE(fs::exists(later));

  fs::create_directory(later);
  // A failed tombstone write waits for the next due save instead of retrying every second.
  saver.save(*node, 61, kT0, kWall0);
  EXPECT_FALSE(fs::exists(later / kTombstonesFileName));
  saver.save(*node, 120, kT0, kWall0);
  for (auto name : {kContactsFileName, kProvidersFileName, kTombstonesFileName})
    EXPECT_TRUE(fs::exists(later / name)) << name;
}

TEST_F(SavedTest, AFileThatDoesNotDecodeIsReportedAndIgnored) {
  fill_tables(3, 5);
  wire::Bytes contacts_last, providers_last;
  ASSERT_TRUE(host::save_contacts(*paths.contacts, *node, kT0, contacts_last, kWall0));
  ASSERT_TRUE(host::save_providers(*paths.providers, *node, kT0, providers_last, kWall0));
  const auto good_contacts = *file_io::read_prefix(*paths.contacts, 1 << 20);
  const auto good_providers = *file_io::read_prefix(*paths.providers, 1 << 20);

  struct Case {
    const char* name;
    // Contents of both files; none for a directory in their place, "-" for no file.
    std::optional<std::string> contacts, providers;
    bool reported;
  };
  auto cut = [](wire::Bytes b) {
    b.pop_back();
    return std::string(b.begin(), b.end());
  };
  // saved_at, then a row count of 2^64 - 1 with nothing behind it.
  const std::string endless = std::string("\x01", 1) + std::string(9, '\xff') + "\x01";
  const Case cases[] = {
      {"truncated", cut(good_contacts), cut(good_providers), true},
      {"garbage", "not a table at all", "not a table at all", true},
      {"empty", "", "", true},
      {"endless count", endless, endless, true},
      {"missing", "-", "-", false},
      {"directory", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, content] :
         {std::pair{*paths.contacts, c.contacts}, {*paths.providers, c.providers}}) {
      fs::remove_all(path);
      if (!content) {
        fs::create_directory(path);
      } else if (*content != "-") {
        ASSERT_TRUE(file_io::replace_file(
            path, std::span(reinterpret_cast<const uint8_t*>(content->data()), content->size())));
      }
    }
    auto restarted = fresh_node(kT1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(host::load_providers(*paths.providers, *restarted, kT1, kWall0), 0u);
    EXPECT_EQ(host::load_contacts(*paths.contacts, *restarted, kT1, kWall0), 0u);
    const std::string expected =
        c.reported ? fmt::format("{}: unreadable, ignored\n{}: unreadable, ignored\n",
                                 paths.providers->string(), paths.contacts->string())
                   : "";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(restarted->lock()->dht.table.len(), 0u);
    EXPECT_EQ(restarted->lock()->dht.store.len(), 0u);
  }

  // The next save puts a good file in place of a bad one.
  fs::remove_all(*paths.contacts);
  ASSERT_TRUE(file_io::replace_file(*paths.contacts, std::vector<uint8_t>{0xff}));
  wire::Bytes fresh;
  ASSERT_TRUE(host::save_contacts(*paths.contacts, *node, kT0, fresh, kWall0));
  EXPECT_EQ(*file_io::read_prefix(*paths.contacts, 1 << 20), good_contacts);
}

// Files we never wrote: each is restored only as far as it is sound, and anything else is
// reported, never taken in whole.
TEST_F(SavedTest, HostileTableFilesRestoreOnlyWhatTheTablesCanHold) {
  auto contact = [](uint8_t n, std::optional<PeerId> under = std::nullopt) {
    return dht::ContactRow{dht::node_key(under.value_or(peer(n))), peer(n),
                           SocketAddr::v4({192, 0, 2, n}, 9000), 10};
  };
  auto contacts_file = [](std::vector<dht::ContactRow> rows) {
    return wire::encode(host::ContactsFile{unix_secs(kWall0), std::move(rows)});
  };
  auto provider_row = [](uint8_t n, size_t ticket_bytes) {
    return dht::ProviderRow{place(), provider(n, std::string(ticket_bytes, 't')), listing(), 10};
  };
  auto providers_file = [](std::vector<dht::ProviderRow> rows) {
    return wire::encode(host::ProvidersFile{unix_secs(kWall0), std::move(rows)});
  };
  auto padded = [](wire::Bytes b, size_t size) {
    b.resize(size, 0);
    return b;
  };
  std::vector<dht::ContactRow> crowd;
  for (uint8_t n = 1; n <= 60; ++n)
    crowd.push_back(contact(n));

  struct Case {
    const char* name;
    wire::Bytes contacts, providers;
    uint64_t contacts_restored, providers_restored;
    bool reported;
  };
  const Case cases[] = {
      {"duplicate rows", contacts_file({contact(1), contact(1)}),
       providers_file({provider_row(3, 1), provider_row(3, 1)}), 1, 1, false},
      // The first row names another peer's key, the second this node under a foreign key.
      {"rows under a key not their own",
       contacts_file({contact(1, peer(2)), contact(0xaa, peer(3))}), providers_file({}), 0, 0,
       false},
      {"more contacts than the table holds", contacts_file(crowd), providers_file({}),
       dht::RoutingTable::kCapacity, 0, false},
      {"a ticket longer than the store keeps", contacts_file({}),
       providers_file({provider_row(3, dht::ProviderStore::kMaxEndpointBytes + 1),
                       provider_row(4, dht::ProviderStore::kMaxEndpointBytes)}),
       0, 1, false},
      {"trailing bytes up to the limit",
       padded(contacts_file({contact(1)}), host::kMaxContactsFileBytes),
       padded(providers_file({provider_row(3, 1)}), host::kMaxProvidersFileBytes), 1, 1, false},
      {"one byte past the limit",
       padded(contacts_file({contact(1)}), host::kMaxContactsFileBytes + 1),
       padded(providers_file({provider_row(3, 1)}), host::kMaxProvidersFileBytes + 1), 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(file_io::replace_file(*paths.contacts, c.contacts));
    ASSERT_TRUE(file_io::replace_file(*paths.providers, c.providers));
    auto restarted = fresh_node(kT1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(host::load_providers(*paths.providers, *restarted, kT1, kWall0),
              c.providers_restored);
    EXPECT_EQ(host::load_contacts(*paths.contacts, *restarted, kT1, kWall0), c.contacts_restored);
    const std::string expected =
        c.reported ? fmt::format("{}: unreadable, ignored\n{}: unreadable, ignored\n",
                                 paths.providers->string(), paths.contacts->string())
                   : "";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    auto s = restarted->lock();
    EXPECT_EQ(s->dht.table.len(), c.contacts_restored);
    EXPECT_EQ(s->dht.store.len(), c.providers_restored);
    EXPECT_FALSE(s->dht.table.last_seen(peer(0xaa)).has_value());
  }

  // Tombstones: duplicates enter once, and no more rows are read than the node can hold.
  const TombstoneRow row{filled(0x31), peer(5), 7, unix_secs(kWall0)};
  ASSERT_TRUE(host::save_tombstone_rows(*paths.tombstones, std::vector(3, row), kWall0));
  auto restarted = fresh_node(kT1);
  SavedTables(paths).load(*restarted, kT1, kWall0);
  EXPECT_EQ(restarted->lock()->discovery.tombstone_count(), 1u);
  std::vector<TombstoneRow> many(BlobDiscovery::kMaxTombstones + 1, row);
  many.back().issued = 8;
  ASSERT_TRUE(host::save_tombstone_rows(*paths.tombstones, many));
  const auto loaded = host::load_tombstone_rows(*paths.tombstones);
  ASSERT_EQ(loaded.size(), BlobDiscovery::kMaxTombstones);
  EXPECT_EQ(loaded.back(), row);
}

TEST_F(SavedTest, StartUpClearsTheSiblingsOfKilledWritersOnceTheyAreStale) {
  auto plant = [&](const std::string& name, int64_t age_secs) {
    const fs::path p = dir / name;
    EXPECT_TRUE(file_io::replace_file(p, std::vector<uint8_t>{1, 2, 3}));
    const timespec times[2] = {{static_cast<time_t>(unix_secs(kWall0)) - age_secs, 0},
                               {static_cast<time_t>(unix_secs(kWall0)) - age_secs, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  struct Case {
    std::string name;
    int64_t age_secs;
    bool removed;
  };
  const Case cases[] = {
      {"contacts.bin.0123456789abcdef.tmp", host::kStaleTempSecs, true},
      {"providers.bin.fedcba9876543210.tmp", 10 * host::kStaleTempSecs, true},
      {"tombstones.bin.00000000000000aa.tmp", host::kStaleTempSecs, true},
      // Perhaps another process still writing.
      {"contacts.bin.0123456789abcdee.tmp", host::kStaleTempSecs - 1, false},
      // Not a sibling of ours.
      {"contacts.bin.0123456789ABCDEF.tmp", host::kStaleTempSecs, false},
      {"contacts.bin.0123456789abcde.tmp", host::kStaleTempSecs, false},
      {"recents.bin.0123456789abcdef.tmp", host::kStaleTempSecs, false},
      {"contacts.bin.tmp", host::kStaleTempSecs, false},
  };
  for (const auto& c : cases)
    plant(c.name, c.age_secs);
  SavedTables(paths).load(*fresh_node(kT1), kT1, kWall0);
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
}

}  // namespace
}  // namespace mirvel::node
