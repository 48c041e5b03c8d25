// BLAKE3 in its plain (unkeyed) hash mode: blob digests are the BLAKE3 hash of a blob's canonical
// bytes, and Debian 12 ships no BLAKE3 library, so this is our own implementation: portable
// code, with wider SIMD paths for long inputs chosen at run time from what the CPU offers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mirvel::blake3 {

inline constexpr size_t kDigestSize = 32;
using Digest = std::array<uint8_t, kDigestSize>;

// Incremental hasher: any sequence of `update` calls gives the digest of the concatenated input.
// Its state is a fixed-size value (no allocation), so it can be copied freely.
class Hasher {
 public:
  Hasher() { reset(); }

  void update(std::span<const uint8_t> input);

  // Leaves the hasher as it was, so more input may follow and give a longer message's digest.
  Digest finalize() const;

  // Fills `out` with the extendable output of any length; its first 32 bytes are `finalize()`.
  void finalize_xof(std::span<uint8_t> out) const;

  void reset();

 private:
  using Cv = std::array<uint32_t, 8>;

  static constexpr size_t kBlockLen = 64;
  // Enough for 2^54 chunks of 1 KiB, i.e. every input whose length fits in 64 bits.
  static constexpr size_t kMaxDepth = 54;

  // Pushes the chaining value of the subtree of 2^level chunks that ends after `total_chunks`.
  void push_cv(Cv cv, uint64_t total_chunks, unsigned level);

  // The chunk being filled: its running chaining value, the partial block not yet compressed
  // (kept back because it may turn out to be the chunk's last), and how many blocks went in.
  Cv chunk_cv_;
  uint64_t chunk_counter_;
  std::array<uint8_t, kBlockLen> block_;
  size_t block_len_;
  size_t blocks_done_;
  // Chaining values of complete subtrees still waiting for a right sibling, left to right.
  std::array<Cv, kMaxDepth> stack_;
  size_t stack_len_;
};

Digest hash(std::span<const uint8_t> input);

// The instruction sets that whole chunks and parents are hashed with, many side by side. Every
// one gives the same digests.
enum class Simd { Portable, Sse41, Avx2, Avx512 };

// Those this CPU runs, narrowest first; the widest is used unless one is forced.
std::vector<Simd> supported_simd();

// Makes every hasher in the process use `simd` (with the narrower ones for what is left over),
// or with nothing the widest again; false, changing nothing, when the CPU does not run `simd`.
// For tests and benchmarks, which try each path in turn.
bool force_simd(std::optional<Simd> simd);

}  // namespace mirvel::blake3
