// The replies of the content daemon: the `ResponseData` that a successful envelope carries in its
// "data" member, one JSON object tagged by its member "kind", and the records inside it. The
// members of `GlobalStatus` and `HashStatus` stand beside "kind", not under a key of their own.
// Every JSON name is the C++ field's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "pemto_proto/request.h"
#include "schema/json.h"
#include "schema/wire.h"

namespace mirvel::pemto_proto {

// One relay of the daemon.
struct RelayInfo {
  std::string url;
  bool connected = false;
  std::optional<std::string> last_error;
  // The reason the relay refused us, when it did.
  std::optional<std::string> auth_denied;
  MIRVEL_RECORD(RelayInfo, url, connected, last_error, auth_denied);
};

// The daemon's overall state.
struct GlobalStatus {
  std::string version;
  uint32_t protocol = 0;
  std::optional<std::string> node_id;
  std::string store_path;
  uint64_t pins = 0;
  uint64_t connected_peers = 0;
  std::vector<RelayInfo> relays;
  MIRVEL_RECORD(GlobalStatus, version, protocol, node_id, store_path, pins, connected_peers,
                relays);
};

// The daemon's state of one content hash.
struct HashStatus {
  std::string hash;
  uint64_t have_bytes = 0;
  std::optional<uint64_t> total_bytes;
  bool complete = false;
  bool pinned = false;
  std::vector<std::string> active_peers;
  MIRVEL_RECORD(HashStatus, hash, have_bytes, total_bytes, complete, pinned, active_peers);
};

// One pinned hash.
struct PinInfo {
  std::string hash;
  PinPolicy policy;
  bool complete = false;
  uint64_t have_bytes = 0;
  std::optional<uint64_t> total_bytes;
  MIRVEL_RECORD(PinInfo, hash, policy, complete, have_bytes, total_bytes);
};

// One peer of the daemon.
struct PeerInfo {
  std::string node_id;
  bool connected = false;
  MIRVEL_RECORD(PeerInfo, node_id, connected);
};

// The variants of `ResponseData`, each also reachable as `ResponseData::Name`.
namespace response {

struct Added {
  std::string hash;
  uint64_t bytes = 0;
  MIRVEL_RECORD(Added, hash, bytes);
};
struct Pinned {
  std::string hash;
  MIRVEL_RECORD(Pinned, hash);
};
struct Done {
  MIRVEL_UNIT(Done);
};
struct Materialized {
  uint64_t bytes = 0;
  bool reflinked = false;
  MIRVEL_RECORD(Materialized, bytes, reflinked);
};
// The stored bytes as Base64 text.
struct Bytes {
  std::string data;
  MIRVEL_RECORD(Bytes, data);
};
struct Status {
  GlobalStatus status;
  MIRVEL_NEWTYPE(Status, status);
};
struct HashStatus {
  pemto_proto::HashStatus status;
  MIRVEL_NEWTYPE(HashStatus, status);
};
struct Pins {
  std::vector<PinInfo> pins;
  MIRVEL_RECORD(Pins, pins);
};
struct Ticket {
  std::string ticket;
  MIRVEL_RECORD(Ticket, ticket);
};
struct Peers {
  std::vector<PeerInfo> peers;
  MIRVEL_RECORD(Peers, peers);
};
struct GcDone {
  uint64_t blobs_removed = 0;
  MIRVEL_RECORD(GcDone, blobs_removed);
};
struct Pushed {
  std::string hash;
  uint64_t bytes = 0;
  MIRVEL_RECORD(Pushed, hash, bytes);
};

}  // namespace response

struct ResponseData {
  using Added = response::Added;
  using Pinned = response::Pinned;
  using Done = response::Done;
  using Materialized = response::Materialized;
  using Bytes = response::Bytes;
  using Status = response::Status;
  using HashStatus = response::HashStatus;
  using Pins = response::Pins;
  using Ticket = response::Ticket;
  using Peers = response::Peers;
  using GcDone = response::GcDone;
  using Pushed = response::Pushed;

  using Variant = std::variant<Added, Pinned, Done, Materialized, Bytes, Status, HashStatus, Pins,
                               Ticket, Peers, GcDone, Pushed>;

  // The "kind" names, in variant order.
  static constexpr std::string_view kKinds[] = {"added",  "pinned", "done",        "materialized",
                                                "bytes",  "status", "hash_status", "pins",
                                                "ticket", "peers",  "gc_done",     "pushed"};
  static_assert(std::size(kKinds) == std::variant_size_v<Variant>);

  Variant value;

  ResponseData() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, ResponseData>)
          ResponseData(T&& v)  // NOLINT: implicit on purpose, like the variant it wraps
      : value(std::forward<T>(v)) {}

  std::string_view kind() const { return kKinds[value.index()]; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // The diagnostic form on one line: `Done`, `Pinned { hash: "ab" }`,
  // `HashStatus(HashStatus { hash: "ab", have_bytes: 3, total_bytes: Some(3), … })`.
  std::string debug() const;
  friend bool operator==(const ResponseData&, const ResponseData&) = default;
};

// Reads the value of an envelope's "data" member. The kind is judged as soon as it is met;
// the other members are then read as the chosen variant's fields. An array is read by position,
// the kind first.
Result<ResponseData> read_response(json::Reader& r);

// Writes the reply as one object, "kind" first and absent optional members left out (the
// daemon's side; our program only reads replies).
void write_response(json::Writer& w, const ResponseData& data);

}  // namespace mirvel::pemto_proto
