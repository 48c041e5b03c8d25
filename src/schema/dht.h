// DHT traffic: requests and answers matched by the requester's query id, announcements and blob
// listings.
#pragma once

#include <utility>
#include <variant>
#include <vector>

#include "schema/blob.h"
#include "schema/common.h"

namespace mirvel::schema::dht {

// A peer as one node tells another about it.
struct Contact {
  // The contact's node key.
  GestureKey key;
  PeerId peer_id;
  // Where the sender last saw it.
  SocketAddr addr;
  MIRVEL_RECORD(Contact, key, peer_id, addr);
};

// A node holds a blob.
struct Provider {
  PeerId peer_id;
  Digest digest{};
  // The content daemon's hash of the stored content.
  Digest root{};
  SocketAddr addr;
  // The content daemon's ticket, as the bytes of its text; may be empty.
  Bytes pemto_endpoint;
  // Seconds since the UNIX epoch.
  uint64_t published = 0;
  MIRVEL_RECORD(Provider, peer_id, digest, root, addr, pemto_endpoint, published);
};

// A place's sketch as quantised points.
using Path = std::vector<std::pair<int8_t, int8_t>>;

struct Announce {
  GestureKey key;
  SocketAddr from;
  Path path;
  uint8_t hop = 0;
  PeerId peer_id;
  MIRVEL_RECORD(Announce, key, from, path, hop, peer_id);
};

struct FindNode {
  uint64_t query_id = 0;
  GestureKey target;
  SocketAddr from;
  PeerId peer_id;
  MIRVEL_RECORD(FindNode, query_id, target, from, peer_id);
};

struct Nodes {
  uint64_t query_id = 0;
  std::vector<Contact> contacts;
  MIRVEL_RECORD(Nodes, query_id, contacts);
};

// Note the order: the provider record comes before `from`.
struct Provide {
  GestureKey key;
  Provider provider;
  SocketAddr from;
  PeerId peer_id;
  MIRVEL_RECORD(Provide, key, provider, from, peer_id);
};

struct GetProviders {
  uint64_t query_id = 0;
  GestureKey key;
  SocketAddr from;
  PeerId peer_id;
  MIRVEL_RECORD(GetProviders, query_id, key, from, peer_id);
};

struct Providers {
  uint64_t query_id = 0;
  GestureKey key;
  std::vector<Provider> providers;
  std::vector<Contact> closer;
  MIRVEL_RECORD(Providers, query_id, key, providers, closer);
};

struct GetNearby {
  GestureKey key;
  SocketAddr from;
  PeerId peer_id;
  MIRVEL_RECORD(GetNearby, key, from, peer_id);
};

struct Listing {
  GestureKey key;
  blob::Summary summary;
  Provider provider;
  PeerId peer_id;
  MIRVEL_RECORD(Listing, key, summary, provider, peer_id);
};

using Message =
    std::variant<Announce, FindNode, Nodes, Provide, GetProviders, Providers, GetNearby, Listing>;

}  // namespace mirvel::schema::dht
