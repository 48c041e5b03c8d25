// What a node operation asks the world to do. The protocol core never acts: it returns these in
// order, and the host carries them out after the node lock is released.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "schema/frame.h"

namespace mirvel::node {

using schema::Digest;

namespace effect {

// Encode `frame` and send it as one datagram to `to`.
struct Send {
  SocketAddr to;
  schema::Frame frame;
  MIRVEL_RECORD(Send, to, frame);
};

// One relayed live-audio packet to play.
struct AudioReceived {
  PeerId src;
  uint64_t seq = 0;
  wire::Bytes opus;
  MIRVEL_RECORD(AudioReceived, src, seq, opus);
};

// Let the content daemon of the peer described by `ticket` push blobs to this node.
struct AllowPushFrom {
  wire::Bytes ticket;
  MIRVEL_RECORD(AllowPushFrom, ticket);
};

// Fetch blob `digest` of place `gesture_key` from `host`, where `host_id` must answer.
struct FetchBlobNeeded {
  Digest digest{};
  SocketAddr host;
  PeerId host_id;
  GestureKey gesture_key;
  // The holder's content-daemon root, when the announcement carried one.
  std::optional<Digest> root;
  MIRVEL_RECORD(FetchBlobNeeded, digest, host, host_id, gesture_key, root);
};

// Sign, store and announce a new blob.
struct PublishBlobNeeded {
  GestureKey gesture_key;
  schema::blob::Kind kind;
  wire::Bytes payload;
  // The service whose machine asked for it; none when the user did. What a service has this
  // node sign is held under a budget of its own.
  std::optional<GestureKey> service = std::nullopt;
  MIRVEL_RECORD(PublishBlobNeeded, gesture_key, kind, payload);
};

// Remove a held blob from the content store.
struct ForgetBlob {
  Digest digest{};
  // The keys of the node's own provider records of it, and those the index filed it under,
  // under which it stops offering it at once: the removal may wait for a busy store.
  std::vector<GestureKey> places = {};
  MIRVEL_RECORD(ForgetBlob, digest);
};

}  // namespace effect

using Effect = std::variant<effect::Send, effect::AudioReceived, effect::AllowPushFrom,
                            effect::FetchBlobNeeded, effect::PublishBlobNeeded, effect::ForgetBlob>;
using Effects = std::vector<Effect>;

// A `Send` of a frame built here: every frame this node builds carries the current version.
inline Effect send(const SocketAddr& to, schema::Body body) {
  return effect::Send{to, schema::Frame{schema::SCHEMA_VERSION, std::move(body)}};
}

}  // namespace mirvel::node
