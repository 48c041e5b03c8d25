#include "base/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace mirvel::blake3 {

namespace {

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;
constexpr size_t kBlocksPerChunk = kChunkLen / kBlockLen;

constexpr uint32_t kChunkStart = 1u << 0;
constexpr uint32_t kChunkEnd = 1u << 1;
constexpr uint32_t kParent = 1u << 2;
constexpr uint32_t kRoot = 1u << 3;

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr int kRounds = 7;

// Which message word each round reads at each position. Rather than shuffling the message between
// rounds we index it through this table, built from the one permutation at compile time, so each
// fully unrolled round reads its words straight from registers.
struct Schedule {
  uint8_t at[kRounds][16];
};

constexpr Schedule make_schedule() {
  constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule s{};
  for (int i = 0; i < 16; ++i)
    s.at[0][i] = static_cast<uint8_t>(i);
  for (int r = 1; r < kRounds; ++r) {
    for (int i = 0; i < 16; ++i)
      s.at[r][i] = s.at[r - 1][kPermutation[i]];
  }
  return s;
}

constexpr Schedule kSchedule = make_schedule();

#define MIRVEL_INLINE inline __attribute__((always_inline))

MIRVEL_INLINE uint32_t load_le32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

MIRVEL_INLINE void store_le32(uint8_t* p, uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  std::memcpy(p, &w, 4);
}

MIRVEL_INLINE void load_block(const uint8_t* p, uint32_t m[16]) {
  for (int i = 0; i < 16; ++i)
    m[i] = load_le32(p + 4 * i);
}

// ---- One compression at a time: blocks of a partial chunk, parents and the root. ----

MIRVEL_INLINE void g(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t x, uint32_t y) {
  a = a + b + x;
  d = std::rotr(d ^ a, 16);
  c = c + d;
  b = std::rotr(b ^ c, 12);
  a = a + b + y;
  d = std::rotr(d ^ a, 8);
  c = c + d;
  b = std::rotr(b ^ c, 7);
}

MIRVEL_INLINE void round(uint32_t v[16], const uint32_t m[16], int r) {
  const uint8_t* s = kSchedule.at[r];
  g(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

MIRVEL_INLINE void permute_rounds(uint32_t v[16], const uint32_t cv[8], const uint32_t m[16],
                                  uint64_t counter, uint32_t block_len, uint32_t flags) {
  for (int i = 0; i < 8; ++i)
    v[i] = cv[i];
  for (int i = 0; i < 4; ++i)
    v[8 + i] = kIv[i];
  v[12] = static_cast<uint32_t>(counter);
  v[13] = static_cast<uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  round(v, m, 0);
  round(v, m, 1);
  round(v, m, 2);
  round(v, m, 3);
  round(v, m, 4);
  round(v, m, 5);
  round(v, m, 6);
}

// The chaining-value form of the compression: only the first half of the output.
void compress_cv(uint32_t cv[8], const uint32_t m[16], uint64_t counter, uint32_t block_len,
                 uint32_t flags) {
  uint32_t v[16];
  permute_rounds(v, cv, m, counter, block_len, flags);
  for (int i = 0; i < 8; ++i)
    cv[i] = v[i] ^ v[i + 8];
}

// The full 64-byte output, which only the root's extendable output needs.
void compress_full(const uint32_t cv[8], const uint32_t m[16], uint64_t counter, uint32_t block_len,
                   uint32_t flags, uint32_t out[16]) {
  uint32_t v[16];
  permute_rounds(v, cv, m, counter, block_len, flags);
  for (int i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

// ---- Whole chunks side by side. ----
//
// Every chunk is an independent chain of 16 compressions, so we run kLanes chunks at once, each
// state word a vector holding that word of every chunk. The vectors are the compiler's generic
// ones: it maps them onto whatever SIMD registers the target has (one SSE2 register each on a
// baseline x86-64 build) or onto plain scalar code, with nothing target-specific written here.
// Four lanes keep the whole state in the sixteen registers of baseline x86-64; eight measured no
// faster there.

constexpr size_t kLanes = 4;

using Lanes = uint32_t __attribute__((vector_size(kLanes * sizeof(uint32_t))));

template <int N>
MIRVEL_INLINE Lanes rotr_lanes(Lanes x) {
  return (x >> N) | (x << (32 - N));
}

MIRVEL_INLINE void g_lanes(Lanes& a, Lanes& b, Lanes& c, Lanes& d, Lanes x, Lanes y) {
  a = a + b + x;
  d = rotr_lanes<16>(d ^ a);
  c = c + d;
  b = rotr_lanes<12>(b ^ c);
  a = a + b + y;
  d = rotr_lanes<8>(d ^ a);
  c = c + d;
  b = rotr_lanes<7>(b ^ c);
}

MIRVEL_INLINE void round_lanes(Lanes v[16], const Lanes m[16], int r) {
  const uint8_t* s = kSchedule.at[r];
  g_lanes(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g_lanes(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g_lanes(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g_lanes(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g_lanes(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g_lanes(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g_lanes(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g_lanes(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// Loads the same block of each of the kLanes chunks starting at `p`, so that m[i] holds word i
// of every chunk: rows of four words are loaded whole and turned into columns with shuffles.
MIRVEL_INLINE void load_transposed(const uint8_t* p, Lanes m[16]) {
  static_assert(kLanes == 4, "the shuffles below transpose 4 by 4");
  for (int i = 0; i < 16; i += 4) {
    Lanes r[4];
    for (size_t l = 0; l < 4; ++l) {
      std::memcpy(&r[l], p + l * kChunkLen + 4 * i, sizeof(Lanes));
      if constexpr (std::endian::native == std::endian::big) {
        for (size_t w = 0; w < 4; ++w)
          r[l][w] = __builtin_bswap32(r[l][w]);
      }
    }
    Lanes t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    Lanes t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    Lanes t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    Lanes t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    m[i + 0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    m[i + 1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    m[i + 2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    m[i + 3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  }
}

// Hashes kLanes consecutive whole chunks starting at chunk index `counter` (none of them the
// root) and writes their chaining values.
void hash_chunks_lanes(const uint8_t* input, uint64_t counter, std::array<uint32_t, 8>* out) {
  Lanes h[8];
  Lanes counter_lo{};
  Lanes counter_hi{};
  for (size_t l = 0; l < kLanes; ++l) {
    counter_lo[l] = static_cast<uint32_t>(counter + l);
    counter_hi[l] = static_cast<uint32_t>((counter + l) >> 32);
  }
  for (int i = 0; i < 8; ++i)
    h[i] = Lanes{} + kIv[i];
  for (size_t b = 0; b < kBlocksPerChunk; ++b) {
    Lanes m[16];
    load_transposed(input + b * kBlockLen, m);
    uint32_t flags = 0;
    if (b == 0) flags |= kChunkStart;
    if (b == kBlocksPerChunk - 1) flags |= kChunkEnd;
    Lanes v[16];
    for (int i = 0; i < 8; ++i)
      v[i] = h[i];
    for (int i = 0; i < 4; ++i)
      v[8 + i] = Lanes{} + kIv[i];
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = Lanes{} + static_cast<uint32_t>(kBlockLen);
    v[15] = Lanes{} + flags;
    round_lanes(v, m, 0);
    round_lanes(v, m, 1);
    round_lanes(v, m, 2);
    round_lanes(v, m, 3);
    round_lanes(v, m, 4);
    round_lanes(v, m, 5);
    round_lanes(v, m, 6);
    for (int i = 0; i < 8; ++i)
      h[i] = v[i] ^ v[i + 8];
  }
  for (size_t l = 0; l < kLanes; ++l) {
    for (int i = 0; i < 8; ++i)
      out[l][i] = h[i][l];
  }
}

void hash_chunk(const uint8_t* input, uint64_t counter, uint32_t cv[8]) {
  std::copy(kIv, kIv + 8, cv);
  for (size_t b = 0; b < kBlocksPerChunk; ++b) {
    uint32_t m[16];
    load_block(input + b * kBlockLen, m);
    uint32_t flags = 0;
    if (b == 0) flags |= kChunkStart;
    if (b == kBlocksPerChunk - 1) flags |= kChunkEnd;
    compress_cv(cv, m, counter, kBlockLen, flags);
  }
}

// The last compression of a node, held back so that it can be done either as a plain chaining
// value or, for the root, with the root flag and any output counter.
struct Output {
  uint32_t cv[8];
  uint32_t m[16];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;
};

Output parent_output(const std::array<uint32_t, 8>& left, const uint32_t right[8]) {
  Output o;
  std::copy(kIv, kIv + 8, o.cv);
  std::copy(left.begin(), left.end(), o.m);
  std::copy(right, right + 8, o.m + 8);
  o.counter = 0;
  o.block_len = kBlockLen;
  o.flags = kParent;
  return o;
}

}  // namespace

void Hasher::reset() {
  std::copy(kIv, kIv + 8, chunk_cv_.begin());
  chunk_counter_ = 0;
  block_.fill(0);
  block_len_ = 0;
  blocks_done_ = 0;
  stack_len_ = 0;
}

void Hasher::push_chunk_cv(Cv cv, uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count closes one complete subtree. Merging eagerly is
  // safe because a chunk is only pushed once later input is known to follow, so none of these
  // parents can be the root.
  while ((total_chunks & 1) == 0) {
    uint32_t right[8];
    std::copy(cv.begin(), cv.end(), right);
    Output o = parent_output(stack_[--stack_len_], right);
    compress_cv(o.cv, o.m, o.counter, o.block_len, o.flags);
    std::copy(o.cv, o.cv + 8, cv.begin());
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Hasher::update(std::span<const uint8_t> input) {
  const uint8_t* p = input.data();
  size_t n = input.size();
  while (n > 0) {
    // A full chunk is closed only now that more input shows it is not the last one.
    if (blocks_done_ == kBlocksPerChunk - 1 && block_len_ == kBlockLen) {
      uint32_t m[16];
      load_block(block_.data(), m);
      uint32_t flags = kChunkEnd | (blocks_done_ == 0 ? kChunkStart : 0);
      compress_cv(chunk_cv_.data(), m, chunk_counter_, kBlockLen, flags);
      push_chunk_cv(chunk_cv_, chunk_counter_ + 1);
      ++chunk_counter_;
      std::copy(kIv, kIv + 8, chunk_cv_.begin());
      block_len_ = 0;
      blocks_done_ = 0;
    }
    // At a chunk boundary, whole chunks go straight from the input, always keeping at least one
    // byte back: whatever comes last must stay open for finalize.
    if (blocks_done_ == 0 && block_len_ == 0 && n > kChunkLen) {
      size_t chunks = (n - 1) / kChunkLen;
      for (; chunks >= kLanes; chunks -= kLanes) {
        std::array<Cv, kLanes> cvs;
        hash_chunks_lanes(p, chunk_counter_, cvs.data());
        for (const Cv& cv : cvs) {
          push_chunk_cv(cv, chunk_counter_ + 1);
          ++chunk_counter_;
        }
        p += kLanes * kChunkLen;
        n -= kLanes * kChunkLen;
      }
      for (; chunks > 0; --chunks) {
        Cv cv;
        hash_chunk(p, chunk_counter_, cv.data());
        push_chunk_cv(cv, chunk_counter_ + 1);
        ++chunk_counter_;
        p += kChunkLen;
        n -= kChunkLen;
      }
      continue;
    }
    if (block_len_ == kBlockLen) {
      uint32_t m[16];
      load_block(block_.data(), m);
      compress_cv(chunk_cv_.data(), m, chunk_counter_, kBlockLen,
                  blocks_done_ == 0 ? kChunkStart : 0);
      ++blocks_done_;
      block_len_ = 0;
    }
    // Blocks that are neither the last of their chunk nor of the input skip the buffer.
    while (block_len_ == 0 && n > kBlockLen && blocks_done_ < kBlocksPerChunk - 1) {
      uint32_t m[16];
      load_block(p, m);
      compress_cv(chunk_cv_.data(), m, chunk_counter_, kBlockLen,
                  blocks_done_ == 0 ? kChunkStart : 0);
      ++blocks_done_;
      p += kBlockLen;
      n -= kBlockLen;
    }
    size_t take = std::min(kBlockLen - block_len_, n);
    std::memcpy(block_.data() + block_len_, p, take);
    block_len_ += take;
    p += take;
    n -= take;
  }
}

void Hasher::finalize_xof(std::span<uint8_t> out) const {
  Output o;
  std::copy(chunk_cv_.begin(), chunk_cv_.end(), o.cv);
  // Bytes past block_len_ may hold an earlier block's leftovers; the last block is zero-padded.
  uint8_t last[kBlockLen] = {};
  std::memcpy(last, block_.data(), block_len_);
  load_block(last, o.m);
  o.counter = chunk_counter_;
  o.block_len = static_cast<uint32_t>(block_len_);
  o.flags = kChunkEnd | (blocks_done_ == 0 ? kChunkStart : 0);
  for (size_t i = stack_len_; i > 0; --i) {
    uint32_t right[8];
    std::copy(o.cv, o.cv + 8, right);
    compress_cv(right, o.m, o.counter, o.block_len, o.flags);
    o = parent_output(stack_[i - 1], right);
  }
  uint64_t output_counter = 0;
  for (size_t pos = 0; pos < out.size(); pos += kBlockLen) {
    uint32_t words[16];
    compress_full(o.cv, o.m, output_counter++, o.block_len, o.flags | kRoot, words);
    uint8_t bytes[kBlockLen];
    for (int i = 0; i < 16; ++i)
      store_le32(bytes + 4 * i, words[i]);
    std::memcpy(out.data() + pos, bytes, std::min(kBlockLen, out.size() - pos));
  }
}

Digest Hasher::finalize() const {
  Digest d;
  finalize_xof(d);
  return d;
}

Digest hash(std::span<const uint8_t> input) {
  Hasher h;
  h.update(input);
  return h.finalize();
}

}  // namespace mirvel::blake3
