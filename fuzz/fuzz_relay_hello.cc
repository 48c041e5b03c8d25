// The relay's answer to a run of hostile datagrams from a handful of sources, with its clock
// moving: nothing crashes; only hellos and pongs of this version draw anything, and all of it
// is the relay's own. A source gets at most one answer to its hellos in its answer interval: a
// hello of the relay's, or once it has echoed one, a pong that names it and at most 8 other
// addresses, never itself, all of which echoed the relay's hello too. Addresses that never did
// get nothing but the relay's hellos, at most three times the bytes of the hellos from their
// network host.
//
// Input: records of [source (1 byte)] [milliseconds to advance (1 byte, times 16)]
// [length (1 byte)] [datagram]. A length of 255 takes no datagram: the source answers the last
// hello the relay sent it, as a node does.
#include <cstdlib>
#include <map>
#include <set>

#include "relay/relay.h"
#include "schema/frame.h"

namespace {

using namespace mirvel;
using namespace std::chrono_literals;
namespace bootstrap = schema::bootstrap;

SocketAddr source(uint8_t n) {
  if (n & 0x80) {
    std::array<uint8_t, 16> ip{};
    ip[0] = 0xfd;
    ip[15] = n;
    return SocketAddr::v6(ip, static_cast<uint16_t>(9000 + (n & 7)));
  }
  return SocketAddr::v4({10, 0, static_cast<uint8_t>(n >> 3), n},
                        static_cast<uint16_t>(9000 + (n & 7)));
}

std::optional<bootstrap::Message> message_of(std::span<const uint8_t> bytes) {
  auto frame = schema::Frame::decode(bytes);
  if (!frame) return std::nullopt;
  const auto* b = std::get_if<schema::body::Bootstrap>(&frame->body);
  if (!b) return std::nullopt;
  return b->message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PeerId own;
  own.bytes.fill(0x42);
  relay::Relay relay(own, [](std::string_view) {});
  const SocketAddr local = SocketAddr::v4({192, 0, 2, 1}, relay::kDefaultPort);
  Instant now = Instant(1000s);
  std::map<SocketAddr, Instant> answered;
  std::map<SocketAddr, uint32_t> asked;
  std::set<SocketAddr> echoed;
  std::map<uint64_t, uint64_t> hellos_from, hellos_to;
  while (size >= 3) {
    const SocketAddr from = source(data[0]);
    now += std::chrono::milliseconds(16 * data[1]);
    const bool answers = data[2] == 255;
    const size_t len = answers ? 0 : std::min<size_t>(data[2], size - 3);
    wire::Bytes datagram(data + 3, data + 3 + len);
    data += 3 + len;
    size -= 3 + len;
    if (answers) {
      auto it = asked.find(from);
      if (it == asked.end()) continue;
      datagram = *schema::Frame::encode(schema::Frame{
          schema::SCHEMA_VERSION,
          schema::body::Bootstrap{bootstrap::Pong{it->second, local, {}, std::nullopt}}});
      echoed.insert(from);
    }

    const auto in = message_of(datagram);
    const bool hello = in && std::holds_alternative<bootstrap::Hello>(*in);
    if (hello) hellos_from[network_host(from)] += datagram.size();
    const auto sent = relay.on_datagram(datagram, from, local, now);
    if (!sent.empty() && !(in && (hello || std::holds_alternative<bootstrap::Pong>(*in))))
      std::abort();
    bool answered_hello = false;
    for (const relay::Outgoing& o : sent) {
      if (o.from != local) std::abort();
      const auto out = message_of(o.bytes);
      if (!out) std::abort();
      if (const auto* h = std::get_if<bootstrap::Hello>(&*out)) {
        if (h->id == 0 || h->peer_id != own || o.to != from || !hello) std::abort();
        asked[from] = h->id;
        hellos_to[network_host(from)] += o.bytes.size();
        if (hellos_to[network_host(from)] > relay::kAmplification * hellos_from[network_host(from)])
          std::abort();
        answered_hello = true;
        continue;
      }
      const auto& pong = std::get<bootstrap::Pong>(*out);
      if (pong.observed != o.to || pong.peer_id != own) std::abort();
      if (pong.peers.size() > relay::kIntroductions) std::abort();
      if (!echoed.contains(o.to)) std::abort();
      for (const SocketAddr& p : pong.peers)
        if (p == o.to || !echoed.contains(p)) std::abort();
      if (hello && o.to == from) answered_hello = true;
    }
    if (answered_hello) {
      if (auto it = answered.find(from);
          it != answered.end() && now - it->second < relay::kAnswerInterval)
        std::abort();
      answered[from] = now;
    }
    if (relay.peers() > relay::kMaxPeers || relay.newcomers() > relay::kMaxNewcomers) std::abort();
  }
  return 0;
}
