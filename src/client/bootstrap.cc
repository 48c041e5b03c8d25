/*
 * Keeps the node in touch with its relay and checks whether the network still accepts the frames
 * this build sends. The relay client runs on a detached thread. It first resolves a relay given by
 * name, then stores the address in a shared RelayAddress and repeats rounds. Each round notes a
 * fresh random hello id in RelayAddress before the hello goes, so the receive loop can match pongs
 * with `answers`; every `kStatsEveryRounds` rounds a statistics frame follows. The version check
 * fetches a small document through libcurl, reads its "min" number and raises a shared atomic flag
 * when that exceeds `SCHEMA_VERSION`. Both loops go on until their Pause callback returns false.
 */
#include "client/bootstrap.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/print.h"
#include "base/thread.h"
#include "schema/wire.h"

namespace mirvel::client {

namespace bs = schema::bootstrap;

std::string default_relay_text() {
  return fmt::format("{}:{}", kDefaultRelayHost, kDefaultRelayPort);
}

bool sleep_and_go_on(Duration d) {
  std::this_thread::sleep_for(d);
  return true;
}

// ---- Relay client ----

namespace {

// Saturates instead of truncating: on a 64-bit size_t, n = 5,000,000,000 gives 4294967295 rather
// than the wrapped 705032704.
uint32_t count32(size_t n) {
  return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

// The guard `s` is released at return, so the node lock covers only these three reads.
NodeCounts read_node_counts(PoisonMutex<node::Substrate>& node) {
  auto s = node.lock();
  return {count32(s->dht.table.len()), count32(s->dht.table.verified_count()),
          count32(s->dht.store.len())};
}

schema::Frame hello_frame(uint32_t id, const PeerId& own_id) {
  return schema::Frame{schema::SCHEMA_VERSION, schema::body::Bootstrap{bs::Hello{id, own_id}}};
}

schema::Frame stats_frame(const PeerId& own_id, const node::DhtClient::Stats& a,
                          const NodeCounts& c) {
  return schema::Frame{
      schema::SCHEMA_VERSION,
      schema::body::Bootstrap{bs::Stats{own_id, a.lookups, a.lookups_empty, a.rounds, a.queries,
                                        a.replies, a.timeouts, a.probes, a.probe_answers, c.table,
                                        c.table_verified, c.providers}}};
}

// Retries on 0 because RelayAddress fills its unused hello slots with 0, and `answers` rejects 0.
// The function-local static makes `sodium_init` run once even when several threads call in.
uint32_t fresh_hello_id() {
  // randombytes cannot fail once libsodium is initialised; without a random source the node
  // could not keep its identity or its cookies secret either.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) std::abort();
  for (;;)
    if (const uint32_t id = randombytes_random(); id != 0) return id;
}

RelayClient::RelayClient(std::shared_ptr<RelayAddress> relay, DatagramSender send,
                         std::shared_ptr<node::DhtClient> dht, node::SharedSubstrate node,
                         PeerId own_id)
    : relay_(std::move(relay)),
      send_(std::move(send)),
      dht_(std::move(dht)),
      node_(std::move(node)),
      own_id_(own_id) {}

void RelayClient::round() {
  const std::optional<SocketAddr> relay = relay_->get();
  if (!relay) return;
  // Noted before it goes, so that the receive loop knows the id when the pong comes in.
  const uint32_t id = fresh_hello_id();
  relay_->said_hello(id);
  if (auto hello = schema::Frame::encode(hello_frame(id, own_id_)); !hello) {
    mirvel::print_to(stderr, "bootstrap encode err: {}\n", hello.error());
  } else if (auto sent = send_(*relay, *hello); !sent) {
    mirvel::print_to(stderr, "bootstrap send err: {}\n", sent.error());
  }
  // `counter_` starts at 0, so the very first round carries a report: with kStatsEveryRounds = 3,
  // reports go on rounds 0, 3, 6 and so on. `stats_window` and the node lock are touched only on
  // those rounds.
  if (counter_ % kStatsEveryRounds == 0) {
    const node::DhtClient::Stats activity = dht_->stats_window();
    const NodeCounts counts = read_node_counts(*node_);
    // Nothing answers a report: one that cannot go out is simply not made this round.
    if (auto stats = schema::Frame::encode(stats_frame(own_id_, activity, counts)))
      (void)send_(*relay, *stats);
  }
  ++counter_;  // wraps after 8000 years of rounds
}

Result<void> spawn_bootstrap_client(std::shared_ptr<RelayAddress> relay, DatagramSender send,
                                    std::shared_ptr<node::DhtClient> dht,
                                    node::SharedSubstrate node, const PeerId& own_id,
                                    Duration interval, Pause pause) {
  auto client = std::make_shared<RelayClient>(std::move(relay), std::move(send), std::move(dht),
                                              std::move(node), own_id);
  // The lambda holds a shared_ptr to the client, so the client lives exactly as long as the
  // detached thread. A round always runs before the first pause.
  return spawn_detached("", [client, interval, pause = std::move(pause)] {
    do {
      client->round();
    } while (pause(interval));
  });
}

// Leaves `addr` empty, so `spawn_relay_client` resolves the name on its own thread.
RelaySpec RelaySpec::named(std::string host_port) {
  RelaySpec r;
  r.name = std::move(host_port);
  return r;
}

void RelayAddress::set(const SocketAddr& a) {
  std::lock_guard lock(mu_);
  addr_ = a;
}

std::optional<SocketAddr> RelayAddress::get() const {
  std::lock_guard lock(mu_);
  return addr_;
}

// shift_left by one drops hellos_[0], the oldest id, and frees the last slot for the newest.
// Example: {0, 0, 7, 9} followed by said_hello(4) gives {0, 7, 9, 4}.
void RelayAddress::said_hello(uint32_t id) {
  std::lock_guard lock(mu_);
  std::shift_left(hellos_.begin(), hellos_.end(), 1);
  hellos_.back() = id;
}

// Rejecting 0 matters while fewer than four hellos have gone out: the untouched slots hold 0, and
// a pong echoing 0 would otherwise match them.
bool RelayAddress::answers(uint32_t id) const {
  std::lock_guard lock(mu_);
  return id != 0 && std::find(hellos_.begin(), hellos_.end(), id) != hellos_.end();
}

std::string_view family_name(SocketAddr::Family family) {
  return family == SocketAddr::Family::V4 ? "IPv4" : "IPv6";
}

// Splits at the last colon, so "[::1]:9041" gives host "[::1]" and port "9041", and the brackets
// are then stripped. The hints leave the family open. The loop keeps the first address of the
// wanted family and only notes that another family appeared. When no address converts at all,
// nullopt comes back without a message.
std::optional<SocketAddr> resolve_bootstrap(std::string_view text, SocketAddr::Family family,
                                            bool quiet) {
  // Returns nullopt itself, so every failure path can `return did_not(...)` directly.
  const auto did_not = [&](std::string_view why) {
    if (!quiet) mirvel::print_to(stderr, "bootstrap {} did not resolve: {}\n", text, why);
    return std::nullopt;
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return did_not("invalid socket address");
  std::string host(text.substr(0, colon));
  const std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // On failure getaddrinfo hands back no list, so this return does not reach `freeaddrinfo`.
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return did_not(::gai_strerror(rc));
  std::optional<SocketAddr> found;
  bool other_family = false;
  for (addrinfo* r = res; r && !found; r = r->ai_next) {
    auto a = SocketAddr::from_sockaddr(r->ai_addr, r->ai_addrlen);
    if (a && a->family() == family)
      found = a;
    else if (a)
      other_family = true;
  }
  ::freeaddrinfo(res);
  if (!found && other_family)
    return did_not(fmt::format("no {} address, which the node's {} socket needs",
                               family_name(family), family_name(family)));
  return found;
}

Result<void> spawn_relay_client(RelaySpec relay, SocketAddr::Family family,
                                std::shared_ptr<RelayAddress> known, DatagramSender send,
                                std::shared_ptr<node::DhtClient> dht, node::SharedSubstrate node,
                                const PeerId& own_id, Duration interval, Pause pause,
                                Resolver resolve) {
  // The lambda is `mutable` so the captured sender, DHT client and node can be moved into the
  // RelayClient below. When `relay.addr` is already set, the resolving loop is skipped.
  return spawn_detached(
      "", [relay = std::move(relay), family, known = std::move(known), send = std::move(send),
           dht = std::move(dht), node = std::move(node), own_id, interval, pause = std::move(pause),
           resolve = std::move(resolve)]() mutable {
        std::optional<SocketAddr> addr = relay.addr;
        // A name that does not resolve (no network yet, no DNS on this network) is said once and
        // tried again every round, silently.
        for (bool quiet = false; !addr; quiet = true) {
          addr = resolve(relay.name, family, quiet);
          if (!addr && !pause(interval)) return;
        }
        // The address is set before any round, because `round` sends nothing while RelayAddress
        // has none.
        known->set(*addr);
        mirvel::print_to(stdout, "bootstrap: pinging {} every {}s\n", *addr,
                         std::chrono::duration_cast<std::chrono::seconds>(interval).count());
        RelayClient client(known, std::move(send), std::move(dht), std::move(node), own_id);
        do {
          client.round();
        } while (pause(interval));
      });
}

// ---- Version check ----

std::string default_version_url() {
  return fmt::format("https://{}/version", kDefaultRelayHost);
}

// Example: `{"min": "3"}` leaves ` "3"}` after the key, and the first digit gives 3. `"min":-5`
// gives 5, since the sign is skipped like any other character. For "256" the check fires at 256
// and returns none. The check runs after each digit, so `value` stays below 2560 and cannot
// overflow.
std::optional<uint8_t> min_version(std::string_view doc) {
  constexpr std::string_view kKey = "\"min\":";
  const size_t at = doc.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = doc.substr(at + kKey.size());
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t first =
      static_cast<size_t>(std::find_if(rest.begin(), rest.end(), is_digit) - rest.begin());
  if (first == rest.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t i = first; i < rest.size() && is_digit(rest[i]); ++i) {
    value = value * 10 + static_cast<unsigned>(rest[i] - '0');
    if (value > std::numeric_limits<uint8_t>::max()) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

namespace {

// curl_global_init is not thread-safe, so call_once makes concurrent first requests run it only
// once.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string text;
  size_t max = 0;
  bool too_long = false;
};

// Returning anything other than `len` makes curl abort the transfer. The size check comes before
// the append, so `text` never grows past `max`, and `too_long` records why the transfer stopped.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t len = size * n;
  if (body->text.size() + len > body->max) {
    body->too_long = true;
    return 0;  // ends the transfer with a write error
  }
  body->text.append(data, len);
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

Result<std::string> https_get(const HttpsGet& request) {
  init_curl_once();
  // The deleter runs curl_easy_cleanup on every return path below.
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot start an HTTPS request");
  CURL* c = curl.get();
  Body body{{}, request.max_body_bytes, false};
  char error_text[CURL_ERROR_SIZE] = {};
  // Clamped to at least 1 ms: in libcurl a timeout of 0 means no timeout, so a zero or
  // sub-millisecond duration would otherwise wait forever.
  const long timeout_ms = static_cast<long>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()));
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Signals are the process's, and this runs on a background thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Makes an HTTP status of 400 or above fail `curl_easy_perform` instead of delivering the error
  // page as the body.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(c);
  const std::string context = fmt::format("GET {}", request.url);
  // Checked before `rc`, which in this case holds only curl's generic write error.
  if (body.too_long) {
    return fail(Error(fmt::format("body longer than {} bytes", request.max_body_bytes),
                      ErrorKind::InvalidData)
                    .context(context));
  }
  if (rc != CURLE_OK) {
    const ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TimedOut : ErrorKind::Other;
    // The error buffer, when curl filled it, names the specific cause; the code's text is the
    // fallback.
    std::string text = error_text[0] ? error_text : curl_easy_strerror(rc);
    return fail(Error(std::move(text), kind).context(context));
  }
  if (!wire::valid_utf8({reinterpret_cast<const uint8_t*>(body.text.data()), body.text.size()}))
    return fail(Error("body is not UTF-8 text", ErrorKind::InvalidData).context(context));
  return std::move(body.text);
}

std::optional<uint8_t> check_version(const HttpsGet& request, std::atomic<bool>& flag) {
  auto doc = https_get(request);
  if (!doc) return std::nullopt;
  auto min = min_version(*doc);
  // Only raises the flag: a minimum at or below this build's version, or a failed fetch, leaves an
  // earlier `true` in place.
  if (min && *min > schema::SCHEMA_VERSION) flag.store(true);
  return min;
}

Result<void> spawn_version_check(HttpsGet request, std::atomic<bool>& flag, Duration interval,
                                 Pause pause) {
  init_curl_once();
  // `flag` is captured by reference, so it must outlive the detached thread; OUTDATED, as a
  // global, does.
  return spawn_detached("version-check",
                        [request = std::move(request), &flag, interval, pause = std::move(pause)] {
                          do {
                            check_version(request, flag);
                          } while (pause(interval));
                        });
}

// Discards the spawn result: a thread that fails to start just means no check happens.
void spawn_version_check() {
  HttpsGet request;
  request.url = default_version_url();
  (void)spawn_version_check(std::move(request), OUTDATED, kVersionCheckInterval, sleep_and_go_on);
}

}  // namespace mirvel::client
