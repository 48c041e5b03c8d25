// Hostile recents.bin, favourites.bin and replies.seen: decoding never reads out of bounds,
// takes no more records than asked, accounts for every byte up to them, and writes back exactly
// the bytes it read; the recents kept from any file hold one entry per place, at most 24.
#include <algorithm>
#include <cstdlib>
#include <span>

#include "client/saved_lists.h"

namespace {

using namespace mirvel;
using namespace mirvel::client;

template <class Records>
void check_counts(const Records& r, std::span<const uint8_t> bytes, size_t record, size_t max) {
  const size_t whole = bytes.size() / record;
  if (r.items.size() != std::min(whole, max)) std::abort();
  if (r.overlong != (whole > max)) std::abort();
  if (r.tail_bytes != bytes.size() % record) std::abort();
}

void keys(std::span<const uint8_t> bytes, size_t max) {
  const auto r = decode_keys(bytes, max);
  check_counts(r, bytes, kKeyRecordBytes, max);
  const wire::Bytes back = encode_keys(r.items);
  if (!std::equal(back.begin(), back.end(), bytes.begin())) std::abort();

  SavedLists lists(std::nullopt);
  for (auto it = r.items.rbegin(); it != r.items.rend(); ++it)
    lists.note_recent(*it);
  const auto& recents = lists.recents();
  if (recents.size() > kMaxRecents) std::abort();
  for (size_t i = 0; i < recents.size(); ++i)
    for (size_t j = i + 1; j < recents.size(); ++j)
      if (same_place(recents[i], recents[j])) std::abort();
  if (!r.items.empty() && recents.front() != r.items.front()) std::abort();
}

void digests(std::span<const uint8_t> bytes, size_t max) {
  const auto r = decode_digests(bytes, max);
  check_counts(r, bytes, kDigestRecordBytes, max);
  const wire::Bytes back = encode_digests(r.items);
  if (!std::equal(back.begin(), back.end(), bytes.begin())) std::abort();

  SavedLists lists(std::nullopt);
  const size_t added = lists.mark_replies_seen(r.items);
  if (added != lists.seen_reply_count() || added > r.items.size()) std::abort();
  for (const auto& d : r.items)
    if (!lists.is_reply_seen(d)) std::abort();
}

}  // namespace

// The first byte picks the record kind (its low bit) and the most records to take (the rest);
// the file follows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> file(data + 1, size - 1);
  const size_t max = data[0] >> 1;
  if (data[0] & 1)
    digests(file, max);
  else
    keys(file, max);
  return 0;
}
