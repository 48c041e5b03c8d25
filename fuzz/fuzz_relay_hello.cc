// The relay's answer to a run of hostile datagrams from a handful of sources, with its clock
// moving: nothing crashes; only hellos of this version are answered, each with a pong to its
// own source that names that source and at most 8 other addresses, never the source itself;
// one source is answered at most once in its answer interval.
//
// Input: records of [source (1 byte)] [milliseconds to advance (1 byte, times 16)]
// [length (1 byte)] [datagram].
#include <cstdlib>
#include <map>

#include "relay/relay.h"
#include "schema/frame.h"

namespace {

using namespace mirvel;
using namespace std::chrono_literals;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PeerId own;
  own.bytes.fill(0x42);
  relay::Relay relay(own);
  Instant now = Instant(1000s);
  std::map<SocketAddr, Instant> answered;
  while (size >= 3) {
    const SocketAddr from = source(data[0]);
    now += std::chrono::milliseconds(16 * data[1]);
    const size_t len = std::min<size_t>(data[2], size - 3);
    const std::span<const uint8_t> datagram(data + 3, len);
    data += 3 + len;
    size -= 3 + len;

    auto answer = relay.on_datagram(datagram, from, now);
    if (!answer) continue;
    auto frame = schema::Frame::decode(datagram);
    if (!frame) std::abort();
    const auto& hello =
        std::get<schema::bootstrap::Hello>(std::get<schema::body::Bootstrap>(frame->body).message);
    auto reply = schema::Frame::decode(*answer);
    if (!reply) std::abort();
    const auto& pong =
        std::get<schema::bootstrap::Pong>(std::get<schema::body::Bootstrap>(reply->body).message);
    if (pong.id != hello.id || pong.observed != from || pong.peer_id != own) std::abort();
    if (pong.peers.size() > relay::kIntroductions) std::abort();
    for (const SocketAddr& p : pong.peers)
      if (p == from) std::abort();
    if (auto it = answered.find(from);
        it != answered.end() && now - it->second < relay::kAnswerInterval)
      std::abort();
    answered[from] = now;
    if (relay.peers() > relay::kMaxPeers) std::abort();
  }
  return 0;
}
