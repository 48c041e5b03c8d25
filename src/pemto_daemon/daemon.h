// `pemto-daemon`: a small content daemon for one user. It keeps content in its store under the
// BLAKE3 hash of the bytes, answers one JSON request per connection on its unix socket with one
// JSON reply line, and obtains content it is told to pin from the other daemons of this machine:
// those named by tickets, and (with discovery on) those announced in the discovery directory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file_io.h"
#include "pemto_daemon/config.h"
#include "pemto_daemon/discovery.h"
#include "pemto_daemon/socket_io.h"
#include "pemto_daemon/store.h"
#include "pemto_proto/envelope.h"
#include "pemto_proto/request.h"

namespace mirvel::pemto_daemon {

// What "status" reports as the daemon's version and protocol.
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr uint32_t kProtocol = 1;

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  // Opens the store and, with discovery on, the discovery directory (a failure there only
  // warns: the daemon then works with tickets alone).
  static Result<std::shared_ptr<Daemon>> open(Config config);

  // Answers one request. Runs on the caller's thread, which it may block while it asks other
  // daemons for content (each exchange bounded by `kPeerCallTimeout`).
  pemto_proto::Envelope handle(const pemto_proto::Request& request);

  // Listens on the configured socket and serves until SIGINT or SIGTERM, then removes its socket
  // file and its announcement. Call from the main thread before any other thread exists: the two
  // signals are blocked for the whole process and taken through a signal descriptor.
  Result<void> serve();

  const std::string& node_id() const { return node_id_; }
  const Config& config() const { return config_; }

 private:
  struct Peer {
    std::optional<std::filesystem::path> socket;
    bool connected = false;
    bool trusted = false;
    std::optional<io::Clock::time_point> push_allowed_until;
    // For eviction: the least recently named peer goes first.
    uint64_t named = 0;
  };
  struct Source {
    std::string node_id;
    std::filesystem::path socket;
  };
  using Discovered = std::vector<std::pair<std::string, std::filesystem::path>>;

  Daemon(Config config, Store store);

  pemto_proto::Envelope on(const pemto_proto::Request::Add& r);
  pemto_proto::Envelope on(const pemto_proto::Request::Pin& r);
  pemto_proto::Envelope on(const pemto_proto::Request::Unpin& r);
  pemto_proto::Envelope on(const pemto_proto::Request::Materialize& r);
  pemto_proto::Envelope on(const pemto_proto::Request::Put& r);
  pemto_proto::Envelope on(const pemto_proto::Request::Read& r);
  pemto_proto::Envelope on(const pemto_proto::Request::Status& r);
  pemto_proto::Envelope on(const pemto_proto::Request::List& r);
  pemto_proto::Envelope on(const pemto_proto::Request::TicketExport& r);
  pemto_proto::Envelope on(const pemto_proto::Request::TicketImport& r);
  pemto_proto::Envelope on(const pemto_proto::Request::PeerTrust& r);
  pemto_proto::Envelope on(const pemto_proto::Request::PeerUntrust& r);
  pemto_proto::Envelope on(const pemto_proto::Request::PeerAllowPush& r);
  pemto_proto::Envelope on(const pemto_proto::Request::PeerList& r);
  pemto_proto::Envelope on(const pemto_proto::Request::Push& r);
  pemto_proto::Envelope on(const pemto_proto::Request::Gc& r);
  pemto_proto::Envelope on(const pemto_proto::Request::Subscribe& r);

  // Content as handed out: altered under the "alter-bytes" test switch.
  Result<std::vector<uint8_t>> read_out(std::string_view hash);
  pemto_proto::Envelope pin(const std::string& hash, pemto_proto::PinPolicy policy);
  pemto_proto::HashStatus hash_status(const std::string& hash);
  // Tries the known sources of `hash` (its providers, then the discovered daemons) until one
  // hands over content that hashes right or `deadline` passes; true when the store holds it
  // afterwards. Waits for another fetch in progress only until the deadline.
  bool obtain(const std::string& hash, io::Clock::time_point deadline,
              const Discovered* discovered = nullptr);
  Result<void> fetch_from(const std::filesystem::path& socket, const std::string& hash,
                          std::chrono::milliseconds timeout);
  Discovered discovered() const;
  // Records a peer (and its socket when known) under mu_, evicting the least recently named one
  // when the table is full.
  Peer& name_peer(const std::string& node_id, const std::optional<std::filesystem::path>& socket);
  void add_provider(const std::string& hash, Source source);
  // `Store::put` under `collect_mu_`; `by_client` for a put or add, not for content obtained
  // from another daemon.
  Result<std::string> put_content(std::span<const uint8_t> bytes, bool by_client);

  void serve_connection(file_io::UniqueFd fd);
  void retry_loop();
  // Thread bookkeeping, so that shutdown can wait for the threads still at work.
  void thread_started(bool connection);
  void thread_ended(bool connection);
  struct ThreadEnd;

  const Config config_;
  const Store store_;
  const std::string node_id_;
  std::optional<Discovery> discovery_;

  std::mutex mu_;
  Meta meta_;
  // Hashes unpinned since they were last stored or pinned: collected without waiting for
  // `kGcGrace`.
  std::set<std::string> released_;
  // Pinned hashes that a client stored again while they were held: the store may be that of a
  // client that has yet to pin it, so when the last hold goes the content keeps its grace rather
  // than join `released_`. At most one entry per pin (dropped when the last hold goes, or when
  // the first is refused).
  std::set<std::string> stored_while_pinned_;
  std::map<std::string, Peer> peers_;
  uint64_t naming_ = 0;
  std::map<std::string, std::vector<Source>> providers_;
  // The node id asked for each hash being fetched right now.
  std::map<std::string, std::string> fetching_;

  // Puts (shared) against garbage collection (exclusive, one hash at a time): a put of content
  // already held only renews its time, which must not fall between collection's look at that
  // time and its removal of the file.
  std::shared_mutex collect_mu_;
  // Serialises pins and unpins with their meta.json rewrites: the file written last is the latest
  // state, and a pin the file could not take is given back exactly.
  std::mutex meta_write_mu_;
  // One fetch at a time: a pin's own attempt and the background retries do not interleave. A
  // flag under a mutex rather than a timed mutex, so that a waiter can give up at its deadline.
  std::mutex fetch_mu_;
  std::condition_variable fetch_cv_;
  bool fetch_busy_ = false;

  std::atomic<bool> stop_{false};
  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  size_t connections_ = 0;
  size_t threads_ = 0;
};

}  // namespace mirvel::pemto_daemon
