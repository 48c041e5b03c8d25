#include "content/embedded.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/print.h"
#include "base/thread.h"

namespace mirvel::node {

using schema::blob::FetchResponse;
using schema::blob::Found;
using schema::blob::NotFound;
using schema::blob::Refused;
using transport::Connection;
using transport::Transport;

namespace {

// A FetchResponse is written as the index of its alternative, then the alternative.
constexpr uint32_t kFoundIndex = 0;

Error decode_error(wire::WireError e, std::string context) {
  return Error(std::string(wire::message(e)), ErrorKind::InvalidData).context(std::move(context));
}

}  // namespace

// ---------------- the exchange ----------------

Result<Digest> read_fetch_request(std::span<const uint8_t> request) {
  auto digest = wire::decode<Digest>(request);
  if (!digest) return fail(decode_error(digest.error(), "decode FetchRequest"));
  return *digest;
}

Result<FetchAnswer> read_fetch_response(std::span<const uint8_t> answer) {
  wire::Reader reader(answer);
  auto response = reader.read<FetchResponse>();
  if (!response) return fail(decode_error(response.error(), "decode FetchResponse"));
  return FetchAnswer{std::move(*response), reader.position()};
}

Result<Blob> fetch_blob(Transport& transport, const PeerId& host_id, const SocketAddr& host,
                        const Digest& digest, const GestureKey& gesture_key, BlobStore& store,
                        std::chrono::nanoseconds answer_deadline,
                        std::optional<std::chrono::nanoseconds> handshake_limit) {
  // An announcement can carry an address that names no host (its author had no endpoint of its
  // own to name); dialling it would reach this machine or nothing at all.
  if (host.is_unspecified() || host.port() == 0)
    return fail(Error(fmt::format("{} names no host to dial", host), ErrorKind::InvalidInput)
                    .context("connect to host"));
  auto conn = handshake_limit ? transport.connect(host_id, host, *handshake_limit)
                              : transport.connect(host_id, host);
  if (!conn) return fail(std::move(conn.error()).context("connect to host"));
  auto streams = conn->open_bi();
  if (!streams) return fail(std::move(streams.error()));
  auto& [send, recv] = *streams;

  const wire::Bytes request = wire::encode(digest);
  if (auto r = send.write_all(request); !r) return fail(std::move(r.error()));
  if (auto r = send.finish(); !r) return fail(std::move(r.error()));

  auto answer =
      recv.read_to_end(kMaxFetchAnswerBytes,
                       MonoClock::now() + std::chrono::duration_cast<Duration>(answer_deadline));
  if (!answer) return fail(std::move(answer.error()).context("read FetchResponse"));
  auto read = read_fetch_response(*answer);
  if (!read) return fail(std::move(read.error()));
  FetchResponse& response = read->response;

  if (auto* found = std::get_if<Found>(&response)) {
    // The blob is checked on the answer's own bytes, and moved into the store; the caller's copy
    // takes the answer's buffer, already filled, rather than a fresh one.
    const std::span<const uint8_t> read_from(answer->data(), read->read);
    Blob out{
        found->blob.author, found->blob.published, found->blob.kind, {}, found->blob.signature};
    const size_t size = found->blob.payload.size();
    const auto at = canonical_payload_offset(found->blob, read_from);
    if (!at) out.payload = found->blob.payload;
    auto kept = store.ingest(std::move(found->blob), digest, gesture_key, host, read_from);
    if (!kept) return fail(std::move(kept.error()));
    if (at) {
      std::memmove(answer->data(), answer->data() + *at, size);
      answer->resize(size);
      out.payload = std::move(*answer);
    }
    conn->close(0, "bye");
    return out;
  }
  if (std::holds_alternative<NotFound>(response)) return fail("host does not have digest");
  return fail("host refused fetch");
}

Result<void> serve_one(Connection& conn, const BlobStore& store,
                       const std::function<void()>& request_read) {
  auto streams = conn.accept_bi();
  if (!streams) return fail(std::move(streams.error()));
  auto& [send, recv] = *streams;

  auto request = recv.read_to_end(kMaxFetchRequestBytes);
  if (!request) return fail(std::move(request.error()).context("read FetchRequest"));
  auto digest = read_fetch_request(*request);
  if (!digest) return fail(std::move(digest.error()));
  if (request_read) request_read();

  if (auto entry = store.held(*digest)) {
    // Found, then the blob's encoding, sent from the stored blob itself: a large payload is not
    // copied into an answer first.
    static_assert(std::is_same_v<std::variant_alternative_t<kFoundIndex, FetchResponse>, Found>);
    const EncodingParts parts = encoding_parts(entry->blob);
    wire::Bytes head = wire::encode(kFoundIndex);
    head.insert(head.end(), parts.head.begin(), parts.head.end());
    for (std::span<const uint8_t> part :
         {std::span<const uint8_t>(head), std::span<const uint8_t>(entry->blob.payload),
          std::span<const uint8_t>(parts.tail)})
      if (auto r = send.write_all(part); !r) return fail(std::move(r.error()));
  } else {
    if (auto r = send.write_all(wire::encode(FetchResponse(NotFound{}))); !r)
      return fail(std::move(r.error()));
  }
  if (auto r = send.finish(); !r) return fail(std::move(r.error()));
  return {};
}

// ---------------- the plane ----------------

Embedded::Embedded(std::shared_ptr<BlobStore> store, std::optional<Transport> transport,
                   std::chrono::nanoseconds handshake_limit)
    : store_(std::move(store)),
      transport_(std::move(transport)),
      handshake_limit_(handshake_limit) {}

std::optional<PlaneStatus> Embedded::status() {
  return PlaneStatus{"embedded", std::nullopt, 0, {}};
}

Result<Accepted> Embedded::publish(const Identity& identity, const GestureKey& gesture_key,
                                   Kind kind, wire::Bytes payload, uint64_t published,
                                   const SocketAddr& host) {
  return store_->publish(identity, gesture_key, std::move(kind), std::move(payload), published,
                         host);
}

std::optional<Blob> Embedded::get(const Digest& digest) {
  return store_->get(digest);
}

std::optional<Summary> Embedded::summary(const Digest& digest) {
  return store_->summary(digest);
}

std::vector<Summary> Embedded::all_summaries() {
  return store_->all_summaries();
}

size_t Embedded::len() {
  return store_->len();
}

Result<Blob> Embedded::fetch(const FetchTarget& target) {
  if (auto held = store_->get(target.digest)) return std::move(*held);
  if (!transport_) return fail("no QUIC endpoint");
  if (target.heard_at && *target.heard_at != target.host) {
    auto blob = fetch_blob(*transport_, target.host_id, *target.heard_at, target.digest,
                           target.gesture_key, *store_, kFetchAnswerDeadline, handshake_limit_);
    if (blob) return blob;
  }
  return fetch_blob(*transport_, target.host_id, target.host, target.digest, target.gesture_key,
                    *store_, kFetchAnswerDeadline,
                    target.host_proven ? std::nullopt : std::optional(handshake_limit_));
}

Result<Accepted> Embedded::ingest(const Blob& blob, const Summary& summary) {
  return store_->ingest(blob, summary.digest, summary.gesture_key, summary.host);
}

Result<bool> Embedded::remove(const Digest& digest) {
  return store_->remove(digest);
}

// ---------------- the server ----------------

namespace {

// After a failed accept, so that a persistent failure prints a few lines a second, not
// thousands.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(200);
// How long one accept waits before the loop looks whether the server is stopping: the longest
// `stop` waits for the accepting thread.
constexpr auto kAcceptPoll = std::chrono::milliseconds(100);

// The reasons the server closes a connection with (code 0 in each case).
constexpr std::string_view kDeadlineReason = "timed out";
constexpr std::string_view kBusyReason = "busy";
constexpr std::string_view kShutdownReason = "shutdown";

}  // namespace

struct BlobServer::State {
  State(Transport t, std::shared_ptr<BlobStore> s, BlobServerOptions o)
      : transport(std::move(t)), store(std::move(s)), options(std::move(o)) {}

  // Released by `stop` once the accepting thread no longer uses it.
  std::optional<Transport> transport;
  const std::shared_ptr<BlobStore> store;
  const BlobServerOptions options;

  struct Watch {
    Instant deadline;
    Connection conn;
  };

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool accepting = false;  // the accepting thread runs
  bool watching = false;   // the deadline thread runs
  size_t active = 0;       // connections handed to a worker (or being handed), not yet done
  // One entry per active connection: at most `max_connections`.
  std::unordered_map<uint64_t, Watch> watched;
  uint64_t next_id = 0;

  void set_deadline(uint64_t id, Duration from_now) {
    {
      std::lock_guard lk(mu);
      // A connection already closed for its deadline stays closed.
      if (auto it = watched.find(id); it != watched.end() && it->second.deadline != Instant::max())
        it->second.deadline = MonoClock::now() + from_now;
    }
    cv.notify_all();
  }

  void done(uint64_t id) {
    {
      std::lock_guard lk(mu);
      watched.erase(id);
      --active;
    }
    cv.notify_all();
  }

  // Whether the deadline thread closed the connection.
  bool expired(uint64_t id) const {
    std::lock_guard lk(mu);
    auto it = watched.find(id);
    return it != watched.end() && it->second.deadline == Instant::max();
  }

  bool is_stopping() const {
    std::lock_guard lk(mu);
    return stopping;
  }
};

namespace {

using State = BlobServer::State;

// Closes every connection whose deadline has passed; ends once the server stops and nothing is
// being served any more.
void watch_deadlines(State& s) {
  std::unique_lock lk(s.mu);
  while (!(s.stopping && s.active == 0)) {
    const Instant now = MonoClock::now();
    std::vector<Connection> due;
    std::optional<Instant> next;
    for (auto& [id, w] : s.watched) {
      if (w.deadline <= now) {
        due.push_back(w.conn);
        w.deadline = Instant::max();  // closed once; the worker takes the entry out
      } else if (w.deadline != Instant::max() && (!next || w.deadline < *next)) {
        next = w.deadline;
      }
    }
    if (!due.empty()) {
      lk.unlock();
      for (auto& c : due)
        c.close(0, kDeadlineReason);
      due.clear();
      lk.lock();
      continue;
    }
    if (next)
      s.cv.wait_until(lk, *next);
    else
      s.cv.wait(lk);
  }
}

void serve_connection(const std::shared_ptr<State>& s, Connection conn, uint64_t id) {
  struct Done {
    State& s;
    uint64_t id;
    ~Done() { s.done(id); }
  } done{*s, id};
  auto r = serve_one(conn, *s->store, [&] { s->set_deadline(id, s->options.answer_deadline); });
  if (!r && !s->is_stopping()) {
    Error e = std::move(r.error());
    if (s->expired(id)) e = std::move(e).context("deadline passed");
    mirvel::print_to(stderr, "blob serve err: {:#}\n", e);
  }
  // The fetcher says goodbye once it has the whole answer; until then the answer may still be
  // in flight. The deadline bounds the wait for one that never does.
  conn.wait_closed();
}

void accept_connections(const std::shared_ptr<State>& s) {
  struct Ended {
    State& s;
    ~Ended() {
      {
        std::lock_guard lk(s.mu);
        s.accepting = false;
      }
      s.cv.notify_all();
    }
  } ended{*s};
  for (;;) {
    {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return s->stopping || s->active < s->options.max_connections; });
      if (s->stopping) return;
    }
    auto conn = s->transport->accept_for(kAcceptPoll);
    if (!conn) {
      if (s->is_stopping()) return;
      if (conn.error().kind() == ErrorKind::TimedOut) continue;
      mirvel::print_to(stderr, "blob accept err: {:#}\n", conn.error());
      std::unique_lock lk(s->mu);
      s->cv.wait_for(lk, kAcceptRetryPause, [&] { return s->stopping; });
      continue;
    }
    uint64_t id;
    {
      std::lock_guard lk(s->mu);
      if (s->stopping) return;
      id = s->next_id++;
      s->watched.emplace(id, State::Watch{MonoClock::now() + s->options.request_deadline, *conn});
      ++s->active;
    }
    s->cv.notify_all();
    auto started = s->options.spawn(
        [s, conn = *conn, id]() mutable { serve_connection(s, std::move(conn), id); });
    if (!started) {
      // Only this peer loses out; the next may find a thread.
      mirvel::print_to(stderr, "blob serve err: {:#}\n", started.error());
      conn->close(0, kBusyReason);
      s->done(id);
    }
  }
}

}  // namespace

Result<std::unique_ptr<BlobServer>> BlobServer::start(Transport transport,
                                                      std::shared_ptr<BlobStore> store,
                                                      BlobServerOptions options) {
  if (!options.spawn) {
    options.spawn = [](std::function<void()> body) {
      return spawn_detached("blob-serve", std::move(body));
    };
  }
  if (options.max_connections == 0) options.max_connections = 1;
  auto s = std::make_shared<State>(std::move(transport), std::move(store), std::move(options));
  s->watching = true;
  auto watcher = spawn_detached("blob-deadlines", [s] {
    struct Ended {
      State& s;
      ~Ended() {
        {
          std::lock_guard lk(s.mu);
          s.watching = false;
        }
        s.cv.notify_all();
      }
    } ended{*s};
    watch_deadlines(*s);
  });
  if (!watcher) {
    s->watching = false;
    return fail(std::move(watcher.error()).context("start blob server"));
  }
  s->accepting = true;
  auto acceptor = spawn_detached("blob-accept", [s] { accept_connections(s); });
  if (!acceptor) {
    {
      std::lock_guard lk(s->mu);
      s->accepting = false;
      s->stopping = true;
    }
    s->cv.notify_all();
    return fail(std::move(acceptor.error()).context("start blob server"));
  }
  return std::unique_ptr<BlobServer>(new BlobServer(std::move(s)));
}

BlobServer::~BlobServer() {
  stop();
}

void BlobServer::stop() {
  State& s = *state_;
  std::vector<Connection> open;
  {
    std::lock_guard lk(s.mu);
    if (!s.stopping) {
      s.stopping = true;
      for (auto& [id, w] : s.watched)
        open.push_back(w.conn);
    }
  }
  s.cv.notify_all();
  for (auto& c : open)
    c.close(0, kShutdownReason);
  open.clear();
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return !s.accepting && s.active == 0 && !s.watching; });
  lk.unlock();
  // The endpoint is the node's; only this share of it goes.
  s.transport.reset();
}

size_t BlobServer::serving() const {
  std::lock_guard lk(state_->mu);
  return state_->active;
}

}  // namespace mirvel::node
