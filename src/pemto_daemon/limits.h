// The bounds of the daemon: everything a client or another daemon can make grow stops here.
#pragma once

#include <chrono>
#include <cstddef>

#include "pemto_proto/base64.h"

namespace mirvel::pemto_daemon {

// The largest content the daemon stores. Our program's blobs are a voice recording of under a
// minute with its summary, far below this.
inline constexpr size_t kMaxBlobBytes = size_t{16} << 20;

// The longest request or reply line: a "put" or a "bytes" reply of the largest content in
// Base64, with room for the JSON around it.
inline constexpr size_t kMaxLineBytes = pemto_proto::base64::encoded_size(kMaxBlobBytes) + 65536;

// Connections served at once; more wait in the listen backlog. Each may hold a few copies of the
// largest line in memory, and our program makes a handful of calls at a time.
inline constexpr size_t kMaxConnections = 16;
inline constexpr int kListenBacklog = 64;

// A client has this long to send its whole request, and then to take its whole reply.
inline constexpr auto kRequestDeadline = std::chrono::seconds(30);
inline constexpr auto kReplyDeadline = std::chrono::seconds(60);

// A "stall" connection (a test switch) is let go after this long even if the client stays.
inline constexpr auto kStallLimit = std::chrono::minutes(10);

// One exchange with another daemon, when fetching or pushing.
inline constexpr auto kPeerCallTimeout = std::chrono::seconds(30);
// A pin tries to obtain its content before it answers, for at most this long, well inside the
// 120 s our program waits for a reply; the background retries take over after it. A round of
// retries gives each missing hash as long as one exchange.
inline constexpr auto kPinFetchBudget = std::chrono::seconds(20);

// Pinned hashes: each costs a line in meta.json, rewritten on every change.
inline constexpr size_t kMaxPins = 65536;
// Holds of one pinned content. Each program on the daemon holds a content once for each
// recording it lists, so a handful is usual; a client that pins in a loop is refused past this.
inline constexpr uint64_t kMaxHolds = 65536;
// Other daemons we know of (from tickets and push allowances); the least recently named goes
// first when full.
inline constexpr size_t kMaxPeers = 1024;
// Hashes with known providers, and providers kept per hash.
inline constexpr size_t kMaxProvidedHashes = 4096;
inline constexpr size_t kMaxProvidersPerHash = 8;
// Announcements read from the discovery directory per look.
inline constexpr size_t kMaxDiscovered = 64;

// Incomplete pins are tried again this often.
inline constexpr auto kRetryInterval = std::chrono::seconds(2);

// Garbage collection spares content younger than this: a "put" is followed by its "pin" in a
// second request, and must not be collected in between.
inline constexpr auto kGcGrace = std::chrono::minutes(10);
// Unpinned hashes remembered for collection without that grace; past this many, the others wait
// for it like any content. At most every pin let go since the last collection.
inline constexpr size_t kMaxReleased = kMaxPins;

}  // namespace mirvel::pemto_daemon
