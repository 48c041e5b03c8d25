#include "base/blake3.h"

#include <algorithm>
#include <atomic>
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

// ---- Many chains side by side. ----
//
// Whole chunks are independent chains of 16 compressions, and the parents of one tree level are
// independent single compressions, so both are run L at a time: each state word is a vector
// holding that word of every chain. The vectors are the compiler's generic ones; the same kernel
// is compiled once for the baseline target (four lanes, SSE2 on x86-64, plain scalar code
// elsewhere) and, on x86-64, once each for SSE4.1, AVX2 and AVX-512 with function target
// attributes. Which of those runs is chosen when the program starts, from what the CPU reports,
// so the build itself still targets no particular CPU.

template <size_t L>
struct Lanes;
template <>
struct Lanes<4> {
  typedef uint32_t Words __attribute__((vector_size(16)));
  typedef uint8_t Bytes __attribute__((vector_size(16)));
};
template <>
struct Lanes<8> {
  typedef uint32_t Words __attribute__((vector_size(32)));
  typedef uint8_t Bytes __attribute__((vector_size(32)));
};
template <>
struct Lanes<16> {
  typedef uint32_t Words __attribute__((vector_size(64)));
  typedef uint8_t Bytes __attribute__((vector_size(64)));
};

// Vectors are passed by reference only: passing one by value between functions compiled for
// different targets would change the calling convention.

// Rotations as shifts: AVX-512 has a rotate instruction and compilers turn this form into it;
// elsewhere it is the plain two shifts and an or.
struct ShiftRotate {
  template <int N, class V>
  static MIRVEL_INLINE void rotr(V& x) {
    x = (x >> N) | (x << (32 - N));
  }
};

// Rotations by 16 and 8 bits move whole bytes: one byte shuffle (SSSE3 and later) instead of
// three operations.
template <size_t L>
struct ShuffleRotate {
  template <int N>
  static MIRVEL_INLINE void rotr(typename Lanes<L>::Words& x) {
    using Bytes = typename Lanes<L>::Bytes;
    if constexpr (N == 16 || N == 8) {
      // A cast between vectors of one size reinterprets their bits, in registers.
      Bytes b = (Bytes)x;
      Bytes r;
      if constexpr (N == 16) {
        if constexpr (L == 4)
          r = __builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
        else
          r = __builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                      18, 19, 16, 17, 22, 23, 20, 21, 26, 27, 24, 25, 30, 31, 28,
                                      29);
      } else {
        if constexpr (L == 4)
          r = __builtin_shufflevector(b, b, 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
        else
          r = __builtin_shufflevector(b, b, 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                      17, 18, 19, 16, 21, 22, 23, 20, 25, 26, 27, 24, 29, 30, 31,
                                      28);
      }
      x = (typename Lanes<L>::Words)r;
    } else {
      ShiftRotate::rotr<N>(x);
    }
  }
};

template <class R, class V>
MIRVEL_INLINE void g_lanes(V& a, V& b, V& c, V& d, const V& x, const V& y) {
  a = a + b + x;
  d ^= a;
  R::template rotr<16>(d);
  c = c + d;
  b ^= c;
  R::template rotr<12>(b);
  a = a + b + y;
  d ^= a;
  R::template rotr<8>(d);
  c = c + d;
  b ^= c;
  R::template rotr<7>(b);
}

template <class R, class V>
MIRVEL_INLINE void round_lanes(V v[16], const V m[16], int r) {
  const uint8_t* s = kSchedule.at[r];
  g_lanes<R>(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g_lanes<R>(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g_lanes<R>(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g_lanes<R>(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g_lanes<R>(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g_lanes<R>(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g_lanes<R>(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g_lanes<R>(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// The two halves of the perfect shuffle of `a` and `b`: their first halves interleaved element
// by element, and their second halves.
template <size_t L>
MIRVEL_INLINE void interleave(typename Lanes<L>::Words& lo, typename Lanes<L>::Words& hi,
                              const typename Lanes<L>::Words& a,
                              const typename Lanes<L>::Words& b) {
  if constexpr (L == 4) {
    lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  } else if constexpr (L == 8) {
    lo = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
    hi = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
  } else {
    lo = __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    hi =
        __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  }
}

// Loads block `p` of each of the L chains (chain l's at p + l * stride) so that m[i] holds word
// i of every chain. Each row of L words is loaded whole; pairing row j with row j + L/2 in a
// perfect shuffle, log2(L) times over, turns the rows into columns.
template <size_t L>
MIRVEL_INLINE void load_transposed(const uint8_t* p, size_t stride,
                                   typename Lanes<L>::Words m[16]) {
  using V = typename Lanes<L>::Words;
  // The loops are unrolled before anything else sees them, so that every row stays in a
  // register: left as loops over arrays, GCC moves the rows through the stack in halves.
#pragma GCC unroll 4
  for (size_t group = 0; group < 16 / L; ++group) {
    V a[L], b[L];
    // One pointer stepping from row to row: computing each row's address afresh takes a
    // register per row, and GCC spills them.
    const uint8_t* row = p + group * L * 4;
#pragma GCC unroll 16
    for (size_t l = 0; l < L; ++l, row += stride) {
      std::memcpy(&a[l], row, sizeof(V));
      if constexpr (std::endian::native == std::endian::big) {
        for (size_t w = 0; w < L; ++w)
          a[l][w] = __builtin_bswap32(a[l][w]);
      }
    }
    // Stages alternate between the two arrays: an even number for 4 and 16 lanes ends in `a`,
    // the three for 8 lanes in `b`.
#pragma GCC unroll 4
    for (size_t stage = 1; stage < L; stage *= 4) {
#pragma GCC unroll 8
      for (size_t j = 0; j < L / 2; ++j)
        interleave<L>(b[2 * j], b[2 * j + 1], a[j], a[j + L / 2]);
      if (stage * 2 == L) break;
#pragma GCC unroll 8
      for (size_t j = 0; j < L / 2; ++j)
        interleave<L>(a[2 * j], a[2 * j + 1], b[j], b[j + L / 2]);
    }
    const V* rows = (std::countr_zero(L) % 2 == 0) ? a : b;
#pragma GCC unroll 16
    for (size_t j = 0; j < L; ++j)
      m[group * L + j] = rows[j];
  }
}

// One batch of chains for the kernels: L inputs `stride` bytes apart, each `blocks` blocks long.
// Chain l counts from `counter + l` when `increment` is set (chunks), else from `counter`
// (parents); every block carries `flags`, the first also `flags_start` and the last `flags_end`.
struct Chains {
  const uint8_t* input;
  size_t stride;
  size_t blocks;
  uint64_t counter;
  bool increment;
  uint32_t flags;
  uint32_t flags_start;
  uint32_t flags_end;
};

// Writes the 32-byte chaining value of each of the L chains to out + 32 * l. GCC leaves the short
// loops over state words rolled unless told, and then keeps the whole state in memory.
template <size_t L, class R>
MIRVEL_INLINE void hash_chains(const Chains& c, uint8_t* out) {
  using V = typename Lanes<L>::Words;
  V counter_lo{};
  V counter_hi{};
  for (size_t l = 0; l < L; ++l) {
    const uint64_t n = c.counter + (c.increment ? l : 0);
    counter_lo[l] = static_cast<uint32_t>(n);
    counter_hi[l] = static_cast<uint32_t>(n >> 32);
  }
  const V iv[4] = {V{} + kIv[0], V{} + kIv[1], V{} + kIv[2], V{} + kIv[3]};
  V h[8] = {iv[0], iv[1], iv[2], iv[3], V{} + kIv[4], V{} + kIv[5], V{} + kIv[6], V{} + kIv[7]};
  for (size_t b = 0; b < c.blocks; ++b) {
    // L chains read L streams at once, more than the hardware prefetcher follows well: each
    // block asks for the same block of the next batch of chains, which is what the next call
    // will most likely read. Past the input that address is computed as a number, never
    // formed as a pointer into the input, and a prefetch never faults.
    uintptr_t ahead = reinterpret_cast<uintptr_t>(c.input) + L * c.stride + b * kBlockLen;
#pragma GCC unroll 16
    for (size_t l = 0; l < L; ++l, ahead += c.stride)
      __builtin_prefetch(reinterpret_cast<const void*>(ahead));
    V m[16];
    load_transposed<L>(c.input + b * kBlockLen, c.stride, m);
    uint32_t flags = c.flags;
    if (b == 0) flags |= c.flags_start;
    if (b + 1 == c.blocks) flags |= c.flags_end;
    V v[16] = {h[0],       h[1],  h[2],       h[3],       h[4],
               h[5],       h[6],  h[7],       iv[0],      iv[1],
               iv[2],      iv[3], counter_lo, counter_hi, V{} + static_cast<uint32_t>(kBlockLen),
               V{} + flags};
    round_lanes<R>(v, m, 0);
    round_lanes<R>(v, m, 1);
    round_lanes<R>(v, m, 2);
    round_lanes<R>(v, m, 3);
    round_lanes<R>(v, m, 4);
    round_lanes<R>(v, m, 5);
    round_lanes<R>(v, m, 6);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
      h[i] = v[i] ^ v[i + 8];
  }
  uint32_t words[8][L];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i)
    std::memcpy(words[i], &h[i], sizeof(V));
  for (size_t l = 0; l < L; ++l) {
    for (int i = 0; i < 8; ++i)
      store_le32(out + 32 * l + 4 * i, words[i][l]);
  }
}

using ChainsKernel = void (*)(const Chains&, uint8_t*);

void chains_portable(const Chains& c, uint8_t* out) {
  hash_chains<4, ShiftRotate>(c, out);
}

#if defined(__x86_64__)
#define MIRVEL_HAVE_X86_KERNELS 1

__attribute__((target("sse4.1"))) void chains_sse41(const Chains& c, uint8_t* out) {
  hash_chains<4, ShuffleRotate<4>>(c, out);
}

__attribute__((target("avx2"))) void chains_avx2(const Chains& c, uint8_t* out) {
  hash_chains<8, ShuffleRotate<8>>(c, out);
}

__attribute__((target("avx512f"))) void chains_avx512(const Chains& c, uint8_t* out) {
  hash_chains<16, ShiftRotate>(c, out);
}
#endif

// One chain at a time, for what is left over after the kernels' batches.
void chain_one(const Chains& c, uint8_t* out) {
  uint32_t cv[8];
  std::copy(kIv, kIv + 8, cv);
  for (size_t b = 0; b < c.blocks; ++b) {
    uint32_t m[16];
    load_block(c.input + b * kBlockLen, m);
    uint32_t flags = c.flags;
    if (b == 0) flags |= c.flags_start;
    if (b + 1 == c.blocks) flags |= c.flags_end;
    compress_cv(cv, m, c.counter, kBlockLen, flags);
  }
  for (int i = 0; i < 8; ++i)
    store_le32(out + 4 * i, cv[i]);
}

struct Kernel {
  ChainsKernel run;
  size_t lanes;
};

// The kernels one instruction set may use, widest first.
struct Kernels {
  std::array<Kernel, 4> widest_first;
  size_t count;
};

bool cpu_runs(Simd simd) {
#ifdef MIRVEL_HAVE_X86_KERNELS
  __builtin_cpu_init();
  switch (simd) {
    case Simd::Portable:
      return true;
    case Simd::Sse41:
      return __builtin_cpu_supports("sse4.1");
    case Simd::Avx2:
      return __builtin_cpu_supports("avx2");
    case Simd::Avx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
#else
  return simd == Simd::Portable;
#endif
}

constexpr Simd kAllSimd[] = {Simd::Portable, Simd::Sse41, Simd::Avx2, Simd::Avx512};
constexpr size_t kSimdCount = std::size(kAllSimd);

// `simd`'s own kernel, then the narrower ones the CPU runs, then the portable one.
Kernels kernels_for(Simd simd) {
  Kernels k{};
  auto add = [&](ChainsKernel run, size_t lanes) {
    k.widest_first[k.count++] = Kernel{run, lanes};
  };
#ifdef MIRVEL_HAVE_X86_KERNELS
  if (simd >= Simd::Avx512 && cpu_runs(Simd::Avx512)) add(chains_avx512, 16);
  if (simd >= Simd::Avx2 && cpu_runs(Simd::Avx2)) add(chains_avx2, 8);
  if (simd >= Simd::Sse41 && cpu_runs(Simd::Sse41)) add(chains_sse41, 4);
#endif
  if (simd == Simd::Portable || k.count == 0) add(chains_portable, 4);
  return k;
}

struct Dispatch {
  std::array<Kernels, kSimdCount> by_simd;
  Simd widest = Simd::Portable;
};

const Dispatch& dispatch() {
  static const Dispatch d = [] {
    Dispatch out;
    for (Simd s : kAllSimd) {
      out.by_simd[static_cast<size_t>(s)] = kernels_for(s);
      if (cpu_runs(s)) out.widest = s;
    }
    return out;
  }();
  return d;
}

// The instruction set forced by `force_simd`, or -1 for the widest the CPU runs.
std::atomic<int> forced_simd{-1};

const Kernels& active_kernels() {
  const Dispatch& d = dispatch();
  const int forced = forced_simd.load(std::memory_order_relaxed);
  return d.by_simd[forced < 0 ? static_cast<size_t>(d.widest) : static_cast<size_t>(forced)];
}

// Runs `n` chains laid out as `c` describes for its first, writing their chaining values one
// after another to `out`. `out` may overlap the input as far as a level of parents overlaps its
// children (out at or before the input, half its length): every batch reads all its input
// before it writes.
void hash_many(const Kernels& k, Chains c, size_t n, uint8_t* out) {
  for (size_t i = 0; i < k.count; ++i) {
    const Kernel& kernel = k.widest_first[i];
    for (; n >= kernel.lanes; n -= kernel.lanes) {
      kernel.run(c, out);
      c.input += kernel.lanes * c.stride;
      if (c.increment) c.counter += kernel.lanes;
      out += 32 * kernel.lanes;
    }
  }
  for (; n > 0; --n) {
    chain_one(c, out);
    c.input += c.stride;
    if (c.increment) ++c.counter;
    out += 32;
  }
}

// The most chunks hashed as one subtree: their chaining values wait in a buffer on the stack
// (32 bytes each) while the levels of parents above them are run side by side.
constexpr size_t kMaxSubtreeChunks = 512;

// The chaining value of the subtree of `chunks` (a power of two, at most kMaxSubtreeChunks)
// whole chunks at `input`, the first of them chunk number `counter`. Never the root.
std::array<uint32_t, 8> hash_subtree(const Kernels& k, const uint8_t* input, size_t chunks,
                                     uint64_t counter) {
  alignas(64) uint8_t cvs[kMaxSubtreeChunks * 32];
  hash_many(k, Chains{input, kChunkLen, kBlocksPerChunk, counter, true, 0, kChunkStart, kChunkEnd},
            chunks, cvs);
  // Each level's parents read their two children, 64 adjacent bytes, and take their place.
  for (; chunks > 1; chunks /= 2)
    hash_many(k, Chains{cvs, 2 * 32, 1, 0, false, kParent, 0, 0}, chunks / 2, cvs);
  std::array<uint32_t, 8> cv;
  for (int i = 0; i < 8; ++i)
    cv[i] = load_le32(cvs + 4 * i);
  return cv;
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

void Hasher::push_cv(Cv cv, uint64_t total_chunks, unsigned level) {
  // `cv` covers the last 2^level of `total_chunks` chunks. Each further trailing zero bit of the
  // count closes one more complete subtree. Merging eagerly is safe because a subtree is only
  // pushed once later input is known to follow, so none of these parents can be the root.
  total_chunks >>= level;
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
      push_cv(chunk_cv_, chunk_counter_ + 1, 0);
      ++chunk_counter_;
      std::copy(kIv, kIv + 8, chunk_cv_.begin());
      block_len_ = 0;
      blocks_done_ = 0;
    }
    // At a chunk boundary, whole chunks go straight from the input, as the largest subtrees that
    // their position in the tree allows, always keeping at least one byte back: whatever comes
    // last must stay open for finalize.
    if (blocks_done_ == 0 && block_len_ == 0 && n > kChunkLen) {
      const Kernels& kernels = active_kernels();
      while (n > kChunkLen) {
        size_t chunks = std::bit_floor(std::min((n - 1) / kChunkLen, kMaxSubtreeChunks));
        // A subtree starts at a multiple of its own size.
        if (chunk_counter_ != 0)
          chunks = std::min(chunks, static_cast<size_t>(chunk_counter_ & (~chunk_counter_ + 1)));
        Cv cv = hash_subtree(kernels, p, chunks, chunk_counter_);
        chunk_counter_ += chunks;
        push_cv(cv, chunk_counter_, static_cast<unsigned>(std::countr_zero(chunks)));
        p += chunks * kChunkLen;
        n -= chunks * kChunkLen;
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

std::vector<Simd> supported_simd() {
  std::vector<Simd> out;
  for (Simd s : kAllSimd)
    if (cpu_runs(s)) out.push_back(s);
  return out;
}

bool force_simd(std::optional<Simd> simd) {
  if (!simd) {
    forced_simd.store(-1, std::memory_order_relaxed);
    return true;
  }
  if (!cpu_runs(*simd)) return false;
  forced_simd.store(static_cast<int>(*simd), std::memory_order_relaxed);
  return true;
}

Digest hash(std::span<const uint8_t> input) {
  Hasher h;
  h.update(input);
  return h.finalize();
}

}  // namespace mirvel::blake3
