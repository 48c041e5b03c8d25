// The frame: what every UDP datagram between peers and the relay carries. A version byte, then
// the body; no magic, length or checksum, the datagram boundary delimits it.
#pragma once

#include <string>
#include <variant>

#include "schema/blob.h"
#include "schema/bootstrap.h"
#include "schema/common.h"
#include "schema/dht.h"
#include "schema/leaf.h"
#include "schema/service.h"

namespace mirvel::schema {

// The only version this node speaks; there is no negotiation.
inline constexpr uint8_t SCHEMA_VERSION = 10;

// The alternatives of `Body`, named as the variants are.
namespace body {

struct Leaf {
  leaf::Message message;
  MIRVEL_NEWTYPE(Leaf, message);
};
struct Bootstrap {
  bootstrap::Message message;
  MIRVEL_NEWTYPE(Bootstrap, message);
};
struct Dht {
  dht::Message message;
  MIRVEL_NEWTYPE(Dht, message);
};
struct Blob {
  blob::Message message;
  MIRVEL_NEWTYPE(Blob, message);
};
struct Service {
  // The leaf the service runs in.
  GestureKey leaf;
  service::Envelope envelope;
  MIRVEL_RECORD(Service, leaf, envelope);
};

}  // namespace body

using Body = std::variant<body::Leaf, body::Bootstrap, body::Dht, body::Blob, body::Service>;

// Why `Frame::decode` refused a datagram.
struct DecodeError {
  // The bytes do not read as a frame.
  struct Malformed {
    WireError kind;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  // A readable frame of another version.
  struct Version {
    uint8_t got;
    uint8_t expected;
    friend bool operator==(const Version&, const Version&) = default;
  };

  std::variant<Malformed, Version> value;

  bool is_malformed() const { return std::holds_alternative<Malformed>(value); }
  bool is_version() const { return std::holds_alternative<Version>(value); }
  // `Malformed(UnexpectedEnd)` or `Version { got: 9, expected: 10 }`.
  std::string debug() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Senders fill in the version themselves; every frame this node builds carries SCHEMA_VERSION.
struct Frame {
  uint8_t version = SCHEMA_VERSION;
  Body body;
  MIRVEL_RECORD(Frame, version, body);

  // Never fails in practice (the buffer only grows); callers treat a failure as a send that did
  // not happen.
  static expected<Bytes, WireError> encode(const Frame& frame);
  // The body is read before the version is judged: a datagram of another version whose body is
  // unreadable is `Malformed`, not `Version`. Bytes after the body are ignored.
  static expected<Frame, DecodeError> decode(std::span<const uint8_t> datagram);
};

}  // namespace mirvel::schema
