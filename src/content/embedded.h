// The in-process content plane: the node's own blob store, and blob fetches over QUIC when the
// node has a QUIC endpoint. Also both ends of the fetch exchange (one request per connection:
// 32 digest bytes, then one `FetchResponse`) and the blob server that answers peers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "content/blob_store.h"
#include "content/content.h"
#include "transport/transport.h"

namespace mirvel::node {

// A fetch request is 32 digest bytes; a server reads no more than this much of one, so a peer
// cannot make it buffer more.
inline constexpr size_t kMaxFetchRequestBytes = 64;
// A fetcher reads at most `kMaxFetchAnswerBytes` (16 MiB) of answer.
// A host has this long from the request to the end of its answer. A connection stays up as long
// as the host sends something, so without it a host trickling bytes would hold the fetch for
// ever; 16 MiB fit in it down to about 60 KB/s.
inline constexpr std::chrono::seconds kFetchAnswerDeadline{300};

// The server's reading of a fetch request: the 32 digest bytes at its front.
Result<Digest> read_fetch_request(std::span<const uint8_t> request);
// The fetcher's reading of an answer: the response, and how many bytes it took (a found blob
// is checked on them). Bytes after the response are ignored.
struct FetchAnswer {
  schema::blob::FetchResponse response;
  size_t read = 0;
};
Result<FetchAnswer> read_fetch_response(std::span<const uint8_t> answer);

// A dial with another address still to try, or to an address that has not answered this node,
// gives up when its handshake has not completed in this long: handshakes take a few round trips,
// and a silent address would otherwise hold a fetch worker for the whole idle timeout, and take
// a handshake packet about every doubling of this time until then. Within it a dial sends its
// Initial and three repeats (the first after about a second, each wait twice the last); that is
// what such a dial is charged.
inline constexpr std::chrono::seconds kFirstAddressHandshake{8};

// Dials `host` with `host_id` pinned, asks for `digest`, checks the blob against it and keeps it
// in `store` (filed under `gesture_key`, held at `host`) before returning it. Refuses to dial an
// address that names no host or no port: announcements may carry one. `handshake_limit` bounds
// the dial's handshake (none: the idle timeout does).
Result<Blob> fetch_blob(transport::Transport& transport, const PeerId& host_id,
                        const SocketAddr& host, const Digest& digest, const GestureKey& gesture_key,
                        BlobStore& store,
                        std::chrono::nanoseconds answer_deadline = kFetchAnswerDeadline,
                        std::optional<std::chrono::nanoseconds> handshake_limit = std::nullopt);

// Answers one fetch request on an accepted connection from `store`. `request_read`, when given,
// runs once the request is in and before the answer is sent.
Result<void> serve_one(transport::Connection& conn, const BlobStore& store,
                       const std::function<void()>& request_read = {});

class Embedded final : public ContentPlane {
 public:
  // `transport` is absent when the node's QUIC endpoint could not be bound: held blobs are still
  // served from the store, but nothing can be fetched.
  // `handshake_limit` bounds the dials that must not wait long (tests shorten it, with the
  // endpoint's timers).
  explicit Embedded(std::shared_ptr<BlobStore> store,
                    std::optional<transport::Transport> transport = std::nullopt,
                    std::chrono::nanoseconds handshake_limit = kFirstAddressHandshake);

  std::optional<PlaneStatus> status() override;
  Result<Accepted> publish(const Identity& identity, const GestureKey& gesture_key, Kind kind,
                           wire::Bytes payload, uint64_t published,
                           const SocketAddr& host) override;
  std::optional<Blob> get(const Digest& digest) override;
  std::optional<Summary> summary(const Digest& digest) override;
  std::vector<Summary> all_summaries() override;
  size_t len() override;
  Result<Blob> fetch(const FetchTarget& target) override;
  // Verified against the summary's digest; the stored summary takes everything but the digest,
  // gesture key and host from the blob itself.
  Result<Accepted> ingest(const Blob& blob, const Summary& summary) override;
  Result<bool> remove(const Digest& digest) override;
  std::shared_ptr<BlobStore> quic_store() override { return store_; }

  // What the blob server needs besides the store.
  const std::optional<transport::Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<BlobStore> store_;
  std::optional<transport::Transport> transport_;
  std::chrono::nanoseconds handshake_limit_;
};

// Connections served at once. Each costs a thread and, while answering, a hold on one stored blob
// (at most 16 MiB, kept alive even if the store lets go of it meanwhile); peers beyond this wait
// in the transport's accept queue, which has its own bound.
// A few peers fetching from one desktop at once is normal; dozens is not.
inline constexpr size_t kMaxServedConnections = 32;
// From accepting a connection until its 32-byte request is in. A request is one round trip; a
// peer that has sent nothing by then is stalling and loses its slot.
inline constexpr std::chrono::seconds kServeRequestDeadline{10};
// From the request until the fetcher has taken the answer and said goodbye. A recording is a few
// hundred kilobytes, seconds even on a slow uplink; the generous rest covers the largest blobs
// on a fair link. Without it the slot would be held until the idle timeout (300 s) ended a
// connection whose peer never closes.
inline constexpr std::chrono::seconds kServeAnswerDeadline{60};

// Knobs for tests. A node uses the defaults.
struct BlobServerOptions {
  size_t max_connections = kMaxServedConnections;
  Duration request_deadline = kServeRequestDeadline;
  Duration answer_deadline = kServeAnswerDeadline;
  // Starts one connection's worker thread; tests make it fail.
  std::function<Result<void>(std::function<void()>)> spawn;
};

// Accepts QUIC connections and answers one fetch on each, every connection on its own worker, at
// most `max_connections` at once. A connection is closed once its deadline passes, whatever its
// peer does. Errors go to standard error ("blob serve err: ..." per connection, "blob accept
// err: ..." for a failed accept) and never stop the server.
class BlobServer {
 public:
  static Result<std::unique_ptr<BlobServer>> start(transport::Transport transport,
                                                   std::shared_ptr<BlobStore> store,
                                                   BlobServerOptions options = {});
  BlobServer(const BlobServer&) = delete;
  BlobServer& operator=(const BlobServer&) = delete;
  // Stops.
  ~BlobServer();

  // Closes the connections being served, stops accepting and waits for every worker to end.
  void stop();

  // Connections being served right now.
  size_t serving() const;

  struct State;

 private:
  explicit BlobServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mirvel::node
