// The replies the receive loop handles itself, as a hostile peer can shape them: pongs (from
// the relay and from peers), DHT place announcements, and `Nodes` and `Providers` answers, both
// unasked and as answers to the lookups and probes this node runs. Nothing crashes; the routing
// table, the strikes and the punch list stay within their bounds; every lookup ends with no
// query left waiting; a lookup returns at most 8 contacts and never this node.
//
// Input: records of [source (1 byte)] [mode (1 byte)] [length (2 bytes, LE)] [datagram]. A
// record whose mode is odd starts a lookup (mode bit 1: a probe instead of a walk); each request
// the lookup sends takes the next record as its answer, coming from the address asked, with the
// request's query id unless the record's mode bit 2 keeps its own. A pong from the relay (source
// 0xff) likewise echoes the id of the hello said to it, unless mode bit 2 keeps its own.
//
// The node's socket is bound to 127.0.0.1, so that whatever the loop sends (answers, punches to
// introduced addresses) cannot leave this machine.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "client/recv_loop.h"
#include "dht/dht_client.h"
#include "schema/frame.h"

namespace {

using namespace mirvel;
using namespace mirvel::node;
using namespace std::chrono_literals;

class Clock final : public DhtClient::Clock {
 public:
  Instant now() override { return t; }
  void wait_until(std::condition_variable&, std::unique_lock<std::mutex>&,
                  Instant deadline) override {
    t = std::max(t, deadline);
  }
  Instant t = Instant(1000s);
};

SocketAddr source(uint8_t n) {
  return SocketAddr::v4({127, 0, 0, static_cast<uint8_t>(1 + n % 16)},
                        static_cast<uint16_t>(9000 + n / 16));
}
const SocketAddr kRelay = SocketAddr::v4({127, 0, 0, 200}, 9041);

PeerId peer_of(uint8_t n) {
  PeerId p;
  p.bytes.fill(n);
  return p;
}

struct Record {
  uint8_t source = 0;
  uint8_t mode = 0;
  std::span<const uint8_t> datagram;
};

bool is_reply(const schema::Frame& f) {
  if (const auto* b = std::get_if<schema::body::Bootstrap>(&f.body))
    return std::holds_alternative<schema::bootstrap::Pong>(b->message);
  if (const auto* d = std::get_if<schema::body::Dht>(&f.body))
    return std::holds_alternative<schema::dht::Announce>(d->message) ||
           std::holds_alternative<schema::dht::Nodes>(d->message) ||
           std::holds_alternative<schema::dht::Providers>(d->message);
  return false;
}

// The record's frame with its query id set to `id`, encoded; none for other kinds.
std::optional<wire::Bytes> as_answer(const schema::Frame& f, uint64_t id) {
  schema::Frame copy = f;
  auto* d = std::get_if<schema::body::Dht>(&copy.body);
  if (d == nullptr) return std::nullopt;
  if (auto* n = std::get_if<schema::dht::Nodes>(&d->message)) {
    n->query_id = id;
  } else if (auto* p = std::get_if<schema::dht::Providers>(&d->message)) {
    p->query_id = id;
  } else {
    return std::nullopt;
  }
  auto bytes = schema::Frame::encode(copy);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto identity = std::make_shared<const Identity>(Identity::generate());
  static const auto socket = *UdpSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));

  std::deque<Record> records;
  while (size >= 4) {
    const size_t len = std::min<size_t>(data[2] | size_t{data[3]} << 8, size - 4);
    records.push_back(Record{data[0], data[1], std::span<const uint8_t>(data + 4, len)});
    data += 4 + len;
    size -= 4 + len;
  }

  auto clock = std::make_shared<Clock>();
  Host host;
  host.socket = socket;
  host.local_addr = *socket->local_addr();
  host.identity = identity;
  host.substrate = make_shared_substrate(identity->peer_id(), host.local_addr, clock->t);
  {
    auto node = host.substrate->lock();
    for (uint8_t i = 0; i < 8; ++i)
      node->dht.table.observe({clock->t, source(i), peer_of(i + 1), dht::node_key(peer_of(i + 1))});
  }
  client::RecvLoop* loop_ptr = nullptr;
  auto sender = [&](const SocketAddr& to, std::span<const uint8_t> request) {
    if (records.empty() || loop_ptr == nullptr) return;
    const Record r = records.front();
    records.pop_front();
    auto asked = schema::Frame::decode(request);
    auto frame = schema::Frame::decode(r.datagram);
    if (!asked || !frame) return;
    uint64_t id = 0;
    if (const auto* d = std::get_if<schema::body::Dht>(&asked->body))
      std::visit(
          [&](const auto& m) {
            if constexpr (requires { m.query_id; }) id = m.query_id;
          },
          d->message);
    if (r.mode & 4) {
      loop_ptr->handle(r.datagram, to, clock->t);
    } else if (auto answer = as_answer(*frame, id)) {
      loop_ptr->handle(*answer, to, clock->t);
    }
  };
  host.dht = DhtClient::create(sender, host.local_addr, identity->peer_id(), dht_of(host.substrate),
                               clock, DhtClient::Limits{});
  constexpr uint32_t kHello = 0x5eed1e55;
  const auto relay = std::make_shared<client::RelayAddress>(kRelay);
  relay->said_hello(kHello);
  client::RecvLoop loop(host, relay);
  loop_ptr = &loop;

  while (!records.empty()) {
    const Record r = records.front();
    records.pop_front();
    clock->t += std::chrono::seconds(r.mode >> 4);
    if (r.mode & 1) {
      if (r.mode & 2) {
        std::vector<schema::dht::Contact> contacts;
        {
          auto node = host.substrate->lock();
          contacts = node->dht.contacts_near(node->dht.own_key, DhtClient::kProbeWidth);
        }
        host.dht->probe(std::move(contacts));
      } else {
        GestureKey target;
        std::memset(target.bytes.data(), r.source, target.bytes.size());
        target.bytes[0] = 0x20;
        DhtClient::ProviderMap found;
        const auto contacts = host.dht->walk(target, found);
        if (contacts.size() > DhtClient::kWalkWidth) std::abort();
        for (const auto& c : contacts)
          if (c.peer_id == identity->peer_id()) std::abort();
        if (found.size() > DhtClient::kMaxWalkProviders) std::abort();
      }
      if (host.dht->pending_count() != 0) std::abort();
    } else {
      auto frame = schema::Frame::decode(r.datagram);
      if (!frame || !is_reply(*frame)) continue;
      std::optional<wire::Bytes> echoed;
      if (auto* b = std::get_if<schema::body::Bootstrap>(&frame->body);
          b && r.source == 0xff && !(r.mode & 4)) {
        std::get<schema::bootstrap::Pong>(b->message).id = kHello;
        if (auto bytes = schema::Frame::encode(*frame)) echoed = std::move(*bytes);
      }
      loop.handle(echoed ? std::span<const uint8_t>(*echoed) : r.datagram,
                  (r.source == 0xff) ? kRelay : source(r.source), clock->t);
    }
    auto node = host.substrate->lock();
    if (node->dht.table.len() > dht::RoutingTable::kCapacity) std::abort();
    if (node->dht.table.strike_count() > dht::RoutingTable::kMaxStrikes) std::abort();
    if (loop.punches().size() > client::kMaxIntroductions) std::abort();
  }
  return 0;
}
