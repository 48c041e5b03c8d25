// Blob records: the signed content (`Blob`), its description (`Summary`), the answer of a fetch
// and the gossip that announces and retracts blobs.
#pragma once

#include <optional>
#include <variant>

#include "schema/common.h"

namespace mirvel::schema::blob {

// Audio codec of a recording.
MIRVEL_ENUM(Codec, Opus);

struct Recording {
  Codec codec = Codec::Opus;
  uint32_t duration_ms = 0;
  MIRVEL_RECORD(Recording, codec, duration_ms);
};
struct ServiceManifest {
  uint16_t format = 0;
  MIRVEL_RECORD(ServiceManifest, format);
};
struct StateMachine {
  uint16_t version = 0;
  MIRVEL_RECORD(StateMachine, version);
};
// The sketch of a place's stroke.
struct GesturePath {
  uint16_t version = 0;
  MIRVEL_RECORD(GesturePath, version);
};
// A reply link.
struct Association {
  uint16_t version = 0;
  MIRVEL_RECORD(Association, version);
};

// What a blob's payload is.
using Kind = std::variant<Recording, ServiceManifest, StateMachine, GesturePath, Association>;

struct Summary {
  GestureKey gesture_key;
  // Digest of the blob's canonical bytes: its identity everywhere.
  Digest digest{};
  PeerId author;
  Kind kind;
  // Seconds since the UNIX epoch.
  uint64_t published = 0;
  // Payload length.
  uint32_t bytes = 0;
  // Where the blob can be fetched.
  SocketAddr host;
  MIRVEL_RECORD(Summary, gesture_key, digest, author, kind, published, bytes, host);
};

struct Blob {
  PeerId author;
  uint64_t published = 0;
  Kind kind;
  Bytes payload;
  // 64 bytes when valid; any length is carried and left to verification.
  Bytes signature;
  MIRVEL_RECORD(Blob, author, published, kind, payload, signature);
};

// The bytes a blob's signature and digest cover: its encoding without the signature.
Bytes canonical_bytes(const Blob& blob);

struct Found {
  Blob blob;
  MIRVEL_NEWTYPE(Found, blob);
};
struct NotFound {
  MIRVEL_UNIT(NotFound);
};
struct Refused {
  MIRVEL_UNIT(Refused);
};

// The answer on a fetch stream.
using FetchResponse = std::variant<Found, NotFound, Refused>;

struct Announce {
  Summary summary;
  // Forwarding count, 0 at the origin.
  uint8_t hop = 0;
  // The content daemon's root hash, when the announcer knows one.
  std::optional<Digest> root;
  MIRVEL_RECORD(Announce, summary, hop, root);
};

struct Retract {
  Digest digest{};
  PeerId peer_id;
  // Seconds since the UNIX epoch.
  uint64_t issued = 0;
  Bytes sig;
  uint8_t hop = 0;
  MIRVEL_RECORD(Retract, digest, peer_id, issued, sig, hop);
};

using Message = std::variant<Announce, Retract>;

}  // namespace mirvel::schema::blob
