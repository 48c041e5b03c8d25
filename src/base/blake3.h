// BLAKE3 in its plain (unkeyed) hash mode: blob digests are the BLAKE3 hash of a blob's canonical
// bytes, and Debian 12 ships no BLAKE3 library, so this is our own portable implementation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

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

  void push_chunk_cv(Cv cv, uint64_t total_chunks);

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

}  // namespace mirvel::blake3
