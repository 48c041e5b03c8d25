// Decoding must not reserve memory on the strength of a declared count: this test binary
// replaces the global allocator to see the largest single request made while a frame decodes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "schema/frame.h"
#include "schema/json.h"
#include "support/bytes.h"

namespace {
std::atomic<bool> g_watch{false};
std::atomic<size_t> g_largest{0};
}  // namespace

void* operator new(size_t n) {
  if (g_watch.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace mirvel::schema {
namespace {

using testing::cat;
using testing::Repeat;

// Runs `f` and gives the largest single allocation it made.
template <class F>
size_t largest_allocation(F&& f) {
  g_largest = 0;
  g_watch = true;
  f();
  g_watch = false;
  return g_largest;
}

TEST(DecodeAllocation, AHugeRosterCountBackedByThreeEntriesReservesNothingForIt) {
  // A roster declaring 2^40 members, followed by three real ones.
  wire::Bytes datagram = cat({"0a 00 02", Repeat{0x11, 20}});
  wire::encode_into(datagram, uint64_t{1} << 40);
  for (uint8_t i = 1; i <= 3; ++i) {
    auto entry = cat({Repeat{i, 32}, "01 00c0000201d146 08 05"});
    datagram.insert(datagram.end(), entry.begin(), entry.end());
  }
  expected<Frame, DecodeError> got = unexpected(DecodeError{});
  size_t largest = largest_allocation([&] { got = Frame::decode(datagram); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (DecodeError{DecodeError::Malformed{WireError::UnexpectedEnd}}));
  // The three entries (and their address lists) are all the memory the count got.
  EXPECT_LE(largest, 4 * sizeof(leaf::Entry));
  EXPECT_GT(largest, 0u);  // the watch sees the entries themselves
}

TEST(DecodeAllocation, HugeByteStringAndAddressCountsReserveNothing) {
  struct Case {
    const char* name;
    wire::Bytes datagram;
  } cases[] = {
      {"relay payload of 2^40 bytes", cat({"0a 04", Repeat{0x11, 40}, "01 8080808080 20", "0102"})},
      {"join with 2^40 candidates",
       cat({"0a 00 00", Repeat{0x11, 52}, "8080808080 20", "00c0000201d146"})},
      {"nodes with 2^40 contacts", cat({"0a 02 02 01 8080808080 20", Repeat{0x11, 52}, "00"})},
  };
  for (const auto& c : cases) {
    expected<Frame, DecodeError> got = unexpected(DecodeError{});
    size_t largest = largest_allocation([&] { got = Frame::decode(c.datagram); });
    EXPECT_FALSE(got) << c.name;
    EXPECT_LE(largest, 256u) << c.name;
  }
}

TEST(DecodeAllocation, ATaggedRecordKeepsNothingOfTheMembersBeforeItsTag) {
  // Its tag last, after 100,000 members of five bytes that no variant reads: nothing is kept of
  // them while the tag is sought (a copy of each would cost ten times the text).
  std::string text = "{";
  for (int i = 0; i < 100000; ++i)
    text += R"("":0,)";
  text += R"("hash":"h","kind":"added"})";
  constexpr std::string_view kinds[] = {"added", "done"};
  constexpr json::Field fields[] = {{"hash"}};
  const json::Shape added{"struct variant Reply::Added", fields};
  std::string hash;
  Result<void> ok;
  size_t largest = largest_allocation([&] {
    json::Reader r(text);
    ok = json::read_internally_tagged(r, "kind", kinds, "enum Reply",
                                      [&](size_t, json::TaggedContent& c) {
                                        return c.read_fields(added, [&](json::Reader& r, size_t) {
                                          return json::assign(hash, r.read_string("a string"));
                                        });
                                      });
  });
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(hash, "h");
  EXPECT_LE(largest, 1024u);
}

}  // namespace
}  // namespace mirvel::schema
