// The requests our program writes to the content daemon, one compact JSON object per request
// line: {"type":"pin","hash":"…","policy":{"open_lan":true}}. The members follow the tag in the
// order of each variant's fields, and every JSON name is the C++ field's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "schema/json.h"
#include "schema/wire.h"

namespace mirvel::pemto_proto {

namespace json = schema::json;

// Written {"open_lan":true}; shown as `PinPolicy { open_lan: true }`.
struct PinPolicy {
  // Whether the daemon may serve the pinned content openly to peers on the local network.
  bool open_lan = false;
  MIRVEL_RECORD(PinPolicy, open_lan);
};

// Written "reflink-or-copy" and "copy".
MIRVEL_ENUM(MaterializeMode, ReflinkOrCopy, Copy);

// The variants of `Request`, each also reachable as `Request::Name`.
namespace request {

// Stores the file at `path` (the daemon reads it itself).
struct Add {
  std::string path;
  bool recursive = false;
  MIRVEL_RECORD(Add, path, recursive);
};
struct Pin {
  std::string hash;
  PinPolicy policy;
  MIRVEL_RECORD(Pin, hash, policy);
};
struct Unpin {
  std::string hash;
  MIRVEL_RECORD(Unpin, hash);
};
// Writes the content of `hash` into the file `dest`.
struct Materialize {
  std::string hash;
  std::string dest;
  MaterializeMode mode = MaterializeMode::ReflinkOrCopy;
  MIRVEL_RECORD(Materialize, hash, dest, mode);
};
// Stores the bytes whose Base64 text is `data`.
struct Put {
  std::string data;
  MIRVEL_RECORD(Put, data);
};
struct Read {
  std::string hash;
  MIRVEL_RECORD(Read, hash);
};
// The daemon's overall state, or with `hash` that content's state; an absent hash is left
// out of the text entirely.
struct Status {
  std::optional<std::string> hash;
  MIRVEL_RECORD(Status, hash);
};
struct List {
  MIRVEL_UNIT(List);
};
struct TicketExport {
  std::string hash;
  MIRVEL_RECORD(TicketExport, hash);
};
struct TicketImport {
  std::string ticket;
  PinPolicy pin_policy;
  MIRVEL_RECORD(TicketImport, ticket, pin_policy);
};
struct PeerTrust {
  std::string node_id;
  MIRVEL_RECORD(PeerTrust, node_id);
};
struct PeerUntrust {
  std::string node_id;
  MIRVEL_RECORD(PeerUntrust, node_id);
};
struct PeerAllowPush {
  std::string node_id;
  uint64_t ttl_secs = 0;
  MIRVEL_RECORD(PeerAllowPush, node_id, ttl_secs);
};
struct PeerList {
  MIRVEL_UNIT(PeerList);
};
struct Push {
  std::string hash;
  std::string node_id;
  MIRVEL_RECORD(Push, hash, node_id);
};
struct Gc {
  MIRVEL_UNIT(Gc);
};
struct Subscribe {
  MIRVEL_UNIT(Subscribe);
};

}  // namespace request

struct Request {
  using Add = request::Add;
  using Pin = request::Pin;
  using Unpin = request::Unpin;
  using Materialize = request::Materialize;
  using Put = request::Put;
  using Read = request::Read;
  using Status = request::Status;
  using List = request::List;
  using TicketExport = request::TicketExport;
  using TicketImport = request::TicketImport;
  using PeerTrust = request::PeerTrust;
  using PeerUntrust = request::PeerUntrust;
  using PeerAllowPush = request::PeerAllowPush;
  using PeerList = request::PeerList;
  using Push = request::Push;
  using Gc = request::Gc;
  using Subscribe = request::Subscribe;

  using Variant = std::variant<Add, Pin, Unpin, Materialize, Put, Read, Status, List, TicketExport,
                               TicketImport, PeerTrust, PeerUntrust, PeerAllowPush, PeerList, Push,
                               Gc, Subscribe>;

  // The "type" names, in variant order.
  static constexpr std::string_view kTypes[] = {"add",
                                                "pin",
                                                "unpin",
                                                "materialize",
                                                "put",
                                                "read",
                                                "status",
                                                "list",
                                                "ticket_export",
                                                "ticket_import",
                                                "peer_trust",
                                                "peer_untrust",
                                                "peer_allow_push",
                                                "peer_list",
                                                "push",
                                                "gc",
                                                "subscribe"};
  static_assert(std::size(kTypes) == std::variant_size_v<Variant>);

  Variant value;

  Request() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Request>)
          Request(T&& v)  // NOLINT: implicit on purpose, `call(Request::Put{data})` reads naturally
      : value(std::forward<T>(v)) {}

  std::string_view type() const { return kTypes[value.index()]; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const Request&, const Request&) = default;
};

// Appends the request as one compact JSON object, without a line feed. Never fails.
void write_request(std::string& out, const Request& request);
std::string to_json(const Request& request);

// Reads one request object (the daemon's side): the variant's members in any order, unknown ones
// skipped, and an unknown "type" refused with "unknown variant `{}`, expected one of `add`, …".
Result<Request> read_request(std::string_view text);

// Reads a policy value: an object whose "open_lan" is a boolean (absent reads as false), or an
// array of at most one boolean.
Result<PinPolicy> read_pin_policy(json::Reader& r);

}  // namespace mirvel::pemto_proto
