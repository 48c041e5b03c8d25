// Keeping in touch with the relay: the relay client, which greets the relay every 20 s and
// reports this node's DHT activity every minute, and the version check, which asks the built-in
// relay's host over HTTPS for the lowest frame version the network still accepts.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/identity.h"
#include "base/socket_addr.h"
#include "dht/dht_client.h"
#include "node/substrate.h"
#include "schema/frame.h"

namespace mirvel::client {

// The relay of the deployment: its host answers hellos on UDP and serves the version document.
inline constexpr std::string_view kDefaultRelayHost = "relay.mirvel.net";
inline constexpr uint16_t kDefaultRelayPort = 9041;
// "host:port", as the relay address is resolved.
std::string default_relay_text();

// ---- Relay client ----

// Between two hellos to the relay. A NAT forgets a UDP mapping that carries nothing for a while:
// Linux conntrack after 30 s while unanswered, many home routers after 30 to 60 s. A mapping that
// lapses loses the relay's introductions (they arrive through it), and a NAT that picks a new
// port for the next one makes the relay introduce a stale address. Every 20 s keeps it open
// against the shortest of these.
inline constexpr Duration kRelayInterval = std::chrono::seconds(20);
// The statistics report goes with every third hello: once a minute, as it always has.
inline constexpr uint32_t kStatsEveryRounds = 3;

// Sends one datagram on the node's UDP socket (the one the receive loop reads, so that the
// relay's answers arrive there).
using DatagramSender =
    std::function<Result<void>(const SocketAddr& to, std::span<const uint8_t> datagram)>;

// Waits out the pause between two rounds; false ends the loop (only tests ask for that).
using Pause = std::function<bool(Duration)>;
// Sleeps, and always goes on.
bool sleep_and_go_on(Duration d);

// The sizes a statistics report carries besides the DHT activity.
struct NodeCounts {
  uint32_t table = 0;
  uint32_t table_verified = 0;
  uint32_t providers = 0;
  friend bool operator==(const NodeCounts&, const NodeCounts&) = default;
};

// Reads the counts under the node lock, held for nothing else. Counts past 32 bits saturate.
NodeCounts read_node_counts(PoisonMutex<node::Substrate>& node);

schema::Frame hello_frame(uint32_t id, const PeerId& own_id);
schema::Frame stats_frame(const PeerId& own_id, const node::DhtClient::Stats& activity,
                          const NodeCounts& counts);

// Hello ids a pong of the relay may echo: the relay answers a hello with its id, and a pong it
// pushes to introduce a newcomer carries the id of this node's last hello, which may be a few
// rounds old when hellos were lost (the relay introduces a node for 65 s after its last hello).
// Four rounds cover that and a pong that comes late.
inline constexpr size_t kRelayHellosRemembered = 4;

// The relay's address once the relay client knows it, and the ids of the last hellos sent there.
// The receive loop reads both for every pong: a pong from there is the relay's only when it echoes
// one of those ids, since anyone can send a datagram with the relay's address as its source. Until
// a relay given by name has resolved, and for good when there is no relay, it holds no address.
class RelayAddress {
 public:
  RelayAddress() = default;
  explicit RelayAddress(std::optional<SocketAddr> a) : addr_(a) {}
  void set(const SocketAddr& a);
  std::optional<SocketAddr> get() const;
  // A hello carrying `id` goes to the relay now; the oldest remembered id is forgotten.
  void said_hello(uint32_t id);
  // Whether `id` is that of one of the last `kRelayHellosRemembered` hellos.
  bool answers(uint32_t id) const;

 private:
  mutable std::mutex mu_;
  std::optional<SocketAddr> addr_;
  // Ids of hellos, oldest first; 0 is never a hello's id.
  std::array<uint32_t, kRelayHellosRemembered> hellos_{};
};

// A fresh id for a hello to the relay: random and never 0, so that no one who has not read the
// hello can answer it.
uint32_t fresh_hello_id();

class RelayClient {
 public:
  // `relay` holds the relay's address; the id of each hello is noted there before it goes.
  RelayClient(std::shared_ptr<RelayAddress> relay, DatagramSender send,
              std::shared_ptr<node::DhtClient> dht, node::SharedSubstrate node, PeerId own_id);

  // One round: a hello with a fresh id, then, every `kStatsEveryRounds` rounds from the first,
  // the statistics since the previous report; then the round counter goes up. A hello that
  // cannot be encoded or sent is reported on standard error; a report that cannot is dropped
  // silently (nothing answers it). Without an address in `relay` nothing goes.
  void round();
  uint32_t counter() const { return counter_; }

 private:
  std::shared_ptr<RelayAddress> relay_;
  DatagramSender send_;
  std::shared_ptr<node::DhtClient> dht_;
  node::SharedSubstrate node_;
  PeerId own_id_;
  uint32_t counter_ = 0;
};

// Starts the relay client on a detached, unnamed thread: a round at once, then one after every
// `pause` of `interval`, for as long as `pause` says to go on. A poisoned node lock ends the
// thread.
Result<void> spawn_bootstrap_client(std::shared_ptr<RelayAddress> relay, DatagramSender send,
                                    std::shared_ptr<node::DhtClient> dht,
                                    node::SharedSubstrate node, const PeerId& own_id,
                                    Duration interval = kRelayInterval,
                                    Pause pause = sleep_and_go_on);

// Where the relay is, as the command line or the environment names it: an address, or a
// "host:port" still to be resolved, or neither (no relay).
struct RelaySpec {
  std::optional<SocketAddr> addr;
  std::string name;

  RelaySpec() = default;
  RelaySpec(std::nullopt_t) {}                                // NOLINT: no relay
  RelaySpec(const SocketAddr& a) : addr(a) {}                 // NOLINT: a relay by address
  RelaySpec(const std::optional<SocketAddr>& a) : addr(a) {}  // NOLINT
  static RelaySpec named(std::string host_port);

  bool empty() const { return !addr && name.empty(); }
};

// Resolves "host:port" through the system resolver (blocking) to its first address of `family`,
// the family of the socket that will talk to it. Says on standard error when the name does not
// resolve, or resolves only to the other family; `quiet` keeps it silent (a retry of a name that
// already failed).
std::optional<SocketAddr> resolve_bootstrap(std::string_view text, SocketAddr::Family family,
                                            bool quiet = false);
// The word for a family in messages: "IPv4" or "IPv6".
std::string_view family_name(SocketAddr::Family family);

// Starts the relay client for `relay`, whose socket is of `family`, on a detached thread. A
// relay given by name is resolved there first, so that nothing waits for DNS; a name that does
// not resolve is tried again at every `interval`. Once the address is known it goes into
// `known`, "bootstrap: pinging <relay> every 20s" is printed, and the rounds begin. `resolve`
// stands in for the system resolver in tests.
using Resolver = std::function<std::optional<SocketAddr>(std::string_view text,
                                                         SocketAddr::Family family, bool quiet)>;
Result<void> spawn_relay_client(RelaySpec relay, SocketAddr::Family family,
                                std::shared_ptr<RelayAddress> known, DatagramSender send,
                                std::shared_ptr<node::DhtClient> dht, node::SharedSubstrate node,
                                const PeerId& own_id, Duration interval = kRelayInterval,
                                Pause pause = sleep_and_go_on,
                                Resolver resolve = resolve_bootstrap);

// ---- Version check ----

// Raised when the network no longer accepts the frames this build sends; never lowered again.
// The window reads it.
inline std::atomic<bool> OUTDATED{false};

inline constexpr Duration kVersionCheckInterval = std::chrono::hours(6);
inline constexpr Duration kVersionRequestTimeout = std::chrono::seconds(10);
// The document is one short JSON object; a body larger than this is not it, and reading on
// would only let the server fill our memory.
inline constexpr size_t kMaxVersionDocumentBytes = 64 * 1024;

// "https://<built-in relay host>/version": always the built-in host, whichever relay is used.
std::string default_version_url();

// The number after the first `"min":` in the document: the run of ASCII digits that follows the
// first digit after the colon, whatever comes before it (spaces, quotes and signs alike). None
// when the key is missing, no digit follows, or the number does not fit 8 bits.
std::optional<uint8_t> min_version(std::string_view document);

struct HttpsGet {
  std::string url;
  // For the whole request: connecting, the TLS handshake and the body.
  Duration timeout = kVersionRequestTimeout;
  // Trust anchors in place of the system's store (tests use their own).
  std::optional<std::filesystem::path> ca_file;
  size_t max_body_bytes = kMaxVersionDocumentBytes;
};

// A blocking HTTPS GET (https only, no redirects): the body, when the request completes in time
// with a status below 400 and the body is valid UTF-8 of at most `max_body_bytes`.
Result<std::string> https_get(const HttpsGet& request);

// One check: fetches the document and raises `flag` when its minimum is above the frame version
// this build sends. Failures change nothing and say nothing. Returns the minimum read, if any.
std::optional<uint8_t> check_version(const HttpsGet& request, std::atomic<bool>& flag);

// Starts the "version-check" thread: a check at once, then one after every `pause` of 6 h. A
// thread that cannot be started means no check, silently.
void spawn_version_check();
// The same against another document and flag (tests).
Result<void> spawn_version_check(HttpsGet request, std::atomic<bool>& flag, Duration interval,
                                 Pause pause);

}  // namespace mirvel::client
