// The content plane: the one interface through which the node keeps and exchanges signed blobs.
// Two implementations exist, chosen once at start-up and shared by every thread: the in-process
// plane (the node's own blob store, fetching over QUIC) and the daemon plane (blobs kept by the
// external content daemon). Every operation may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/identity.h"
#include "content/blob_store.h"

namespace mirvel::node {

// The plane's state for display.
struct PlaneStatus {
  // "embedded" or "pemto".
  std::string plane;
  // The content daemon's node id.
  std::optional<std::string> node_id;
  // Pinned contents.
  uint64_t pins = 0;
  // (relay, state text).
  std::vector<std::pair<std::string, std::string>> relays;

  friend bool operator==(const PlaneStatus&, const PlaneStatus&) = default;
};

// A blob to get, and where it was announced.
struct FetchTarget {
  Digest digest{};
  // The holder's QUIC endpoint: the host address of the blob's summary.
  SocketAddr host;
  // Who must answer at `host`: the summary's author.
  PeerId host_id;
  GestureKey gesture_key;
  // The content root announced for the blob (the daemon plane fetches by it).
  std::optional<Digest> root;
  // Where the holder's own datagrams were last heard from, when that is not `host`. The holder's
  // endpoint shares its control socket, so this reaches it too, where the summary's host may not:
  // a holder behind the same NAT names the NAT's public address, which many NATs do not loop
  // back. Tried first.
  std::optional<SocketAddr> heard_at = std::nullopt;
  // Whether `host` has shown that it receives what this node sends (it answered a probe). A dial
  // to a host that has not is charged for the handshake packets it may send, so it gives up when
  // those are spent: a summary can name any address, silent ones included.
  bool host_proven = false;
};

// Provider handles and push allowances are given for this long by the node.
inline constexpr uint64_t kPushTtlSecs = 1800;

class ContentPlane {
 public:
  virtual ~ContentPlane() = default;

  // The plane's state, or nothing when it cannot be told.
  virtual std::optional<PlaneStatus> status() = 0;
  // Signs a new blob of this node and stores it. The answer says whether it will survive a
  // restart: a store whose write failed keeps the blob for this run only, and the user must be
  // told.
  virtual Result<Accepted> publish(const Identity& identity, const GestureKey& gesture_key,
                                   Kind kind, wire::Bytes payload, uint64_t published,
                                   const SocketAddr& host) = 0;
  virtual std::optional<Blob> get(const Digest& digest) = 0;
  virtual std::optional<Summary> summary(const Digest& digest) = 0;
  virtual std::vector<Summary> all_summaries() = 0;
  virtual size_t len() = 0;
  virtual bool is_empty() { return len() == 0; }
  // Held blobs of kind recording.
  virtual size_t recordings();
  // Hooks for the plane's background work: nothing pauses it; the client resumes a degraded
  // plane on its tick.
  virtual void pause() {}
  virtual void resume() {}
  virtual bool degraded() { return false; }
  // Obtains the blob, from the plane itself or from elsewhere, and holds it afterwards.
  virtual Result<Blob> fetch(const FetchTarget& target) = 0;
  // The daemon's content root of a held blob.
  virtual std::optional<Digest> root(const Digest& /*digest*/) { return std::nullopt; }
  // A provider ticket through which others can fetch that content.
  virtual std::optional<wire::Bytes> export_provider(const Digest& /*root*/) {
    return std::nullopt;
  }
  virtual Result<void> import_provider(std::span<const uint8_t> /*ticket*/) {
    return fail("this content plane does not import provider handles");
  }
  // Lets the peer named by `peer` (a provider ticket, or a daemon node id) push content to this
  // plane for `ttl_secs`.
  virtual Result<void> allow_push_from(std::span<const uint8_t> /*peer*/, uint64_t /*ttl_secs*/) {
    return {};
  }
  // Pushes the content `root` to the peer named by `peer`.
  virtual Result<void> push_to(const Digest& /*root*/, std::span<const uint8_t> /*peer*/,
                               uint64_t /*ttl_secs*/) {
    return fail("this content plane does not push");
  }
  // Takes in a blob received elsewhere, verified against the summary's digest first.
  virtual Result<Accepted> ingest(const Blob& blob, const Summary& summary) = 0;
  // Whether the digest was held; an error when it could not be forgotten for good.
  virtual Result<bool> remove(const Digest& digest) = 0;
  // The store a QUIC blob server may serve.
  virtual std::shared_ptr<BlobStore> quic_store() { return nullptr; }
  virtual uint64_t reconcile() { return 0; }
};

using SharedPlane = std::shared_ptr<ContentPlane>;

}  // namespace mirvel::node
