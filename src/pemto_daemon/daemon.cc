#include "pemto_daemon/daemon.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/thread.h"
#include "pemto_daemon/client.h"
#include "pemto_daemon/limits.h"
#include "pemto_daemon/ticket.h"
#include "pemto_proto/base64.h"
#include "schema/json.h"

namespace mirvel::pemto_daemon {

namespace fs = std::filesystem;
using pemto_proto::Envelope;
using pemto_proto::ErrorCode;
using pemto_proto::PinPolicy;
using pemto_proto::Request;
using pemto_proto::ResponseData;

namespace {

// One line of output. Never throws: a closed or full standard stream must not end the daemon.
template <class... Args>
void say(std::FILE* to, fmt::format_string<Args...> f, Args&&... args) {
  std::string line;
  try {
    line = fmt::format(f, std::forward<Args>(args)...);
  } catch (...) {
    return;
  }
  std::fputs(line.c_str(), to);
  std::fflush(to);
}

// The requests of a daemon from before inline transfer: no "put", no "read".
constexpr std::string_view kOldTypes[] = {
    "add",        "pin",          "unpin",           "materialize",
    "status",     "list",         "ticket_export",   "ticket_import",
    "peer_trust", "peer_untrust", "peer_allow_push", "peer_list",
    "push",       "gc",           "subscribe"};

// How long shutdown waits for the threads still at work before the process ends anyway.
constexpr auto kShutdownWait = std::chrono::seconds(5);

// An error reply to a pin or an unpin means that it changed nothing, unless its code is
// "internal": then the daemon did what was asked and cannot vouch for it (a pin that meta.json
// names, but that a crash of the machine may yet undo). Refusals never take that code, so that a
// client can tell the two apart.
ErrorCode code_of(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::NotFound:
      return ErrorCode::NotFound;
    case ErrorKind::InvalidInput:
    case ErrorKind::InvalidData:
      return ErrorCode::InvalidArgument;
    default:
      return ErrorCode::Io;
  }
}

Envelope failure(const Error& e) {
  return Envelope::failure(code_of(e), e.full());
}

Envelope bad_hash(std::string_view text) {
  return Envelope::failure(ErrorCode::InvalidArgument,
                           fmt::format("invalid hash {:?}: expected 64 hexadecimal digits", text));
}

// A peer named by a ticket or by its bare node id.
struct PeerName {
  std::string node_id;
  std::optional<fs::path> socket;
};

std::optional<PeerName> parse_peer(std::string_view text) {
  if (auto t = parse_ticket(text)) return PeerName{t->node_id, t->socket};
  if (auto id = canonical_id(text)) return PeerName{*id, std::nullopt};
  return std::nullopt;
}

// A path with a NUL byte would be cut short at it by the system, and the request would act on
// another file than the one it names.
std::optional<Envelope> bad_path(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return Envelope::failure(ErrorCode::InvalidArgument,
                           fmt::format("{:?} is not a path: it holds a NUL byte", path));
}

Envelope bad_peer(std::string_view text) {
  return Envelope::failure(ErrorCode::InvalidArgument,
                           fmt::format("{:?} is neither a node id nor a ticket", text));
}

// Where a file written at `path` lands: its directory with every link resolved, then its name.
// Nothing when the directory cannot be resolved (a write there fails on its own).
std::optional<fs::path> landing_place(const fs::path& path) {
  std::error_code ec;
  fs::path dir = fs::canonical(path.has_parent_path() ? path.parent_path() : ".", ec);
  if (ec) return std::nullopt;
  return dir / path.filename();
}

// Whether `path` is `dir` or lies below it, by whole components.
bool within(const fs::path& dir, const fs::path& path) {
  return std::mismatch(dir.begin(), dir.end(), path.begin(), path.end()).first == dir.end();
}

// A copy of `src` at `dest` sharing its blocks, on file systems that can; false where they
// cannot (the caller then copies).
bool reflink(const fs::path& src, const fs::path& dest) {
  file_io::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  fs::path tmp = file_io::unique_temp_sibling(dest);
  file_io::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out) return false;
  bool ok = ::ioctl(out.get(), FICLONE, in.get()) == 0 && ::fsync(out.get()) == 0 && out.close() &&
            ::rename(tmp.c_str(), dest.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  (void)file_io::fsync_dir(dest.parent_path());
  return true;
}

// The reply of another kind than `data`'s, for the "wrong-kind" test switch.
ResponseData wrong_kind(const ResponseData& data) {
  if (data.get_if<ResponseData::Done>()) return ResponseData::Pinned{""};
  return ResponseData::Done{};
}

}  // namespace

Daemon::Daemon(Config config, Store store)
    : config_(std::move(config)),
      store_(std::move(store)),
      node_id_(store_.meta().node_id),
      meta_(store_.meta()) {}

Result<std::shared_ptr<Daemon>> Daemon::open(Config config) {
  auto store = Store::open(config.store);
  if (!store) return unexpected(std::move(store.error()));
  // Tickets carry the socket path to other daemons, whose working directory is not ours.
  if (config.socket.is_relative()) {
    std::error_code ec;
    auto absolute = fs::absolute(config.socket, ec);
    if (ec) return fail(Error(ec.message()).context("resolving the socket path"));
    config.socket = absolute;
  }
  std::shared_ptr<Daemon> d(new Daemon(std::move(config), std::move(*store)));
  if (d->config_.discovery) {
    auto discovery = Discovery::open(d->config_.discovery_dir);
    if (discovery) {
      d->discovery_ = std::move(*discovery);
    } else {
      say(stderr, "WARN: discovery is off: {:#}\n", discovery.error());
    }
  }
  return d;
}

// ---------------------------------------------------------------------------------------------
// Requests

Envelope Daemon::handle(const Request& request) {
  if (config_.misbehave == Misbehave::Old &&
      (request.get_if<Request::Put>() || request.get_if<Request::Read>()))
    return Envelope::failure(ErrorCode::BadRequest,
                             fmt::format("unknown variant `{}`, expected {}", request.type(),
                                         schema::json::one_of(kOldTypes)));
  Envelope reply = std::visit([&](const auto& r) { return on(r); }, request.value);
  if (config_.misbehave == Misbehave::WrongKind && reply.data) reply.data = wrong_kind(*reply.data);
  return reply;
}

Envelope Daemon::on(const Request::Add& r) {
  if (auto bad = bad_path(r.path)) return *bad;
  auto bytes = file_io::read_prefix(r.path, kMaxBlobBytes + 1);
  if (!bytes) {
    if (bytes.error().os_error() == EISDIR || bytes.error().kind() == ErrorKind::Other) {
      std::error_code ec;
      if (fs::is_directory(r.path, ec)) {
        if (r.recursive)
          return Envelope::failure(ErrorCode::Unimplemented,
                                   "adding a directory tree is not supported");
        return Envelope::failure(ErrorCode::InvalidArgument,
                                 fmt::format("{} is a directory", r.path));
      }
    }
    return failure(bytes.error().context(fmt::format("reading {}", r.path)));
  }
  auto hash = put_content(*bytes, true);
  if (!hash) return failure(hash.error());
  return Envelope::success(ResponseData::Added{*hash, bytes->size()});
}

Envelope Daemon::on(const Request::Put& r) {
  auto bytes = pemto_proto::base64::decode(r.data);
  if (!bytes) return Envelope::failure(ErrorCode::InvalidArgument, "data is not canonical Base64");
  auto hash = put_content(*bytes, true);
  if (!hash) return failure(hash.error());
  return Envelope::success(ResponseData::Added{*hash, bytes->size()});
}

Result<std::vector<uint8_t>> Daemon::read_out(std::string_view hash) {
  auto bytes = store_.read(hash);
  if (bytes && config_.misbehave == Misbehave::AlterBytes) {
    if (bytes->empty()) {
      bytes->push_back(0);
    } else {
      (*bytes)[bytes->size() / 2] ^= 0x01;
    }
  }
  return bytes;
}

Envelope Daemon::on(const Request::Read& r) {
  auto hash = canonical_id(r.hash);
  if (!hash) return bad_hash(r.hash);
  auto bytes = read_out(*hash);
  if (!bytes) return failure(bytes.error());
  return Envelope::success(ResponseData::Bytes{pemto_proto::base64::encode(*bytes)});
}

Envelope Daemon::on(const Request::Materialize& r) {
  auto hash = canonical_id(r.hash);
  if (!hash) return bad_hash(r.hash);
  if (auto bad = bad_path(r.dest)) return *bad;
  fs::path dest(r.dest);
  // Content written over a blob or meta.json would damage the store, and over the socket file it
  // would cut the daemon off from its clients. (A guard against mistakes, not a barrier: the
  // client is the user, who may write there anyway.)
  if (auto landing = landing_place(dest)) {
    std::error_code ec;
    fs::path store = fs::canonical(store_.dir(), ec);
    if ((!ec && within(store, *landing)) || landing == landing_place(config_.socket))
      return Envelope::failure(ErrorCode::InvalidArgument,
                               fmt::format("{} is one of this daemon's own files", r.dest));
  }
  // Read (and so checked) even when the copy shares blocks: damaged content never goes out.
  auto bytes = read_out(*hash);
  if (!bytes) return failure(bytes.error());
  bool reflinked = r.mode == pemto_proto::MaterializeMode::ReflinkOrCopy &&
                   config_.misbehave != Misbehave::AlterBytes &&
                   reflink(store_.blob_path(*hash), dest);
  if (!reflinked) {
    if (auto w = file_io::replace_file(dest, *bytes); !w)
      return failure(w.error().context(fmt::format("writing {}", r.dest)));
  }
  return Envelope::success(ResponseData::Materialized{bytes->size(), reflinked});
}

Envelope Daemon::pin(const std::string& hash, PinPolicy policy) {
  {
    // A pin answered as made is in meta.json: otherwise a restart would forget it and the next
    // collection take content its client lists. Held in memory first, so that a collection
    // running meanwhile spares it, and given back when the file cannot take it.
    std::lock_guard writing(meta_write_mu_);
    std::optional<Pin> was;
    bool was_released = false;
    Meta snapshot;
    {
      std::lock_guard l(mu_);
      auto it = meta_.pins.find(hash);
      if (it == meta_.pins.end() && meta_.pins.size() >= kMaxPins)
        return Envelope::failure(ErrorCode::InvalidArgument,
                                 fmt::format("this daemon holds at most {} pins", kMaxPins));
      if (it != meta_.pins.end() && it->second.holds >= kMaxHolds)
        return Envelope::failure(
            ErrorCode::InvalidArgument,
            fmt::format("{} is pinned {} times already, as often as it may", hash, kMaxHolds));
      if (it != meta_.pins.end()) was = it->second;
      // Open to the local network while any hold asked for it: one program's own voice stays
      // open when another program fetches it too.
      if (was) policy.open_lan = policy.open_lan || was->policy.open_lan;
      meta_.pins[hash] = Pin{policy, was ? was->holds + 1 : 1};
      was_released = released_.erase(hash) > 0;
      snapshot = meta_;
    }
    bool in_place = false;
    if (auto saved = store_.save_meta(snapshot, &in_place); !saved) {
      Error e = std::move(saved.error()).context(fmt::format("pinning {}", hash));
      // Only the sync after the rename failed: the file a restart reads names the hold, and so
      // does memory, or the two would part at the next start. A crash of the machine may still
      // undo it, so it is not answered as made; nor as refused, which would say nothing changed.
      // Its client neither counts on it nor gives it back: at worst a hold that nobody lists.
      if (in_place)
        return Envelope::failure(
            ErrorCode::Internal,
            fmt::format("{:#}; the pin is held, but a crash of this machine may undo it", e));
      std::lock_guard l(mu_);
      bool stored_since = false;
      if (was) {
        meta_.pins[hash] = *was;
      } else {
        meta_.pins.erase(hash);
        stored_since = stored_while_pinned_.erase(hash) > 0;
      }
      // Content let go goes at the next collection again, unless a client stored it while this
      // pin held it: that store is as fresh as any, and its client's pin may be on its way.
      if (was_released && !stored_since) released_.insert(hash);
      return failure(e);
    }
  }
  if (!store_.size(hash)) obtain(hash, io::Clock::now() + kPinFetchBudget);
  return Envelope::success(ResponseData::Pinned{hash});
}

Envelope Daemon::on(const Request::Pin& r) {
  auto hash = canonical_id(r.hash);
  if (!hash) return bad_hash(r.hash);
  return pin(*hash, r.policy);
}

Envelope Daemon::on(const Request::Unpin& r) {
  auto hash = canonical_id(r.hash);
  if (!hash) return bad_hash(r.hash);
  // One hold goes; the content stays pinned while others hold it. The file is written before
  // memory lets go, so that neither a collection meanwhile nor a failed write takes content
  // that is still held on disk.
  std::lock_guard writing(meta_write_mu_);
  Meta next;
  {
    std::lock_guard l(mu_);
    // Unpinning what is not pinned has nothing to undo.
    if (!meta_.pins.contains(*hash)) return Envelope::success(ResponseData::Done{});
    next = meta_;
  }
  auto it = next.pins.find(*hash);
  const bool last = it->second.holds <= 1;
  if (last) {
    next.pins.erase(it);
  } else {
    --it->second.holds;
  }
  bool in_place = false;
  if (auto saved = store_.save_meta(next, &in_place); !saved) {
    Error e = std::move(saved.error()).context(fmt::format("unpinning {}", *hash));
    if (!in_place) return failure(e);
    // Only the sync after the rename failed: the file a restart reads no longer names the hold,
    // so memory lets go of it too, and the unpin is done. A crash of the machine may bring the
    // hold back, with nobody to give it back: content kept that nobody lists. Answered as
    // refused, the unpin's client would take the hold for kept, and list what the next start
    // no longer holds.
    say(stderr, "WARN: {:#}; a crash of this machine may bring the hold back\n", e);
  }
  std::lock_guard l(mu_);
  meta_ = std::move(next);
  // Content let go is collected at the next "gc" however fresh it is: its grace is for the
  // moment between a put and its pin, which lies behind it. Not so for content stored again
  // while it was held: that store is another client's, whose pin may be on its way.
  const bool stored_since = last && stored_while_pinned_.erase(*hash) > 0;
  if (last && !stored_since && released_.size() < kMaxReleased && store_.size(*hash))
    released_.insert(*hash);
  return Envelope::success(ResponseData::Done{});
}

pemto_proto::HashStatus Daemon::hash_status(const std::string& hash) {
  pemto_proto::HashStatus s;
  s.hash = hash;
  auto size = store_.size(hash);
  s.complete = size.has_value();
  s.have_bytes = size.value_or(0);
  s.total_bytes = size;
  std::lock_guard l(mu_);
  s.pinned = meta_.pins.contains(hash);
  if (auto it = fetching_.find(hash); it != fetching_.end()) s.active_peers.push_back(it->second);
  return s;
}

Envelope Daemon::on(const Request::Status& r) {
  if (r.hash) {
    auto hash = canonical_id(*r.hash);
    if (!hash) return bad_hash(*r.hash);
    return Envelope::success(ResponseData::HashStatus{hash_status(*hash)});
  }
  pemto_proto::GlobalStatus s;
  s.version = std::string(kVersion);
  s.protocol = kProtocol;
  s.node_id = node_id_;
  s.store_path = store_.dir().native();
  std::lock_guard l(mu_);
  s.pins = meta_.pins.size();
  s.connected_peers = static_cast<uint64_t>(std::count_if(
      peers_.begin(), peers_.end(), [](const auto& p) { return p.second.connected; }));
  // No relays: this daemon never reaches beyond this machine.
  return Envelope::success(ResponseData::Status{std::move(s)});
}

Envelope Daemon::on(const Request::List&) {
  std::map<std::string, Pin> pins;
  {
    std::lock_guard l(mu_);
    pins = meta_.pins;
  }
  ResponseData::Pins out;
  for (const auto& [hash, pin] : pins) {
    auto size = store_.size(hash);
    out.pins.push_back({hash, pin.policy, size.has_value(), size.value_or(0), size});
  }
  return Envelope::success(std::move(out));
}

Envelope Daemon::on(const Request::TicketExport& r) {
  auto hash = canonical_id(r.hash);
  if (!hash) return bad_hash(r.hash);
  if (!store_.size(*hash))
    return Envelope::failure(ErrorCode::NotFound, fmt::format("{} is not in this store", *hash));
  return Envelope::success(ResponseData::Ticket{format_ticket({node_id_, *hash, config_.socket})});
}

Envelope Daemon::on(const Request::TicketImport& r) {
  auto ticket = parse_ticket(r.ticket);
  if (!ticket)
    return Envelope::failure(ErrorCode::InvalidArgument,
                             fmt::format("{:?} is not a pemto ticket", r.ticket));
  if (ticket->node_id != node_id_) {
    std::lock_guard l(mu_);
    name_peer(ticket->node_id, ticket->socket);
    add_provider(ticket->hash, {ticket->node_id, ticket->socket});
  }
  return pin(ticket->hash, r.pin_policy);
}

Envelope Daemon::on(const Request::PeerTrust& r) {
  auto peer = parse_peer(r.node_id);
  if (!peer) return bad_peer(r.node_id);
  std::lock_guard l(mu_);
  name_peer(peer->node_id, peer->socket).trusted = true;
  return Envelope::success(ResponseData::Done{});
}

Envelope Daemon::on(const Request::PeerUntrust& r) {
  auto peer = parse_peer(r.node_id);
  if (!peer) return bad_peer(r.node_id);
  std::lock_guard l(mu_);
  if (auto it = peers_.find(peer->node_id); it != peers_.end()) it->second.trusted = false;
  return Envelope::success(ResponseData::Done{});
}

Envelope Daemon::on(const Request::PeerAllowPush& r) {
  auto peer = parse_peer(r.node_id);
  if (!peer) return bad_peer(r.node_id);
  auto now = io::Clock::now();
  // A lifetime beyond the clock's range is as good as forever; it is cut to what the clock can
  // still count from now, since the sum would overflow.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(io::Clock::time_point::max() - now);
  auto ttl = std::chrono::seconds(
      std::min<uint64_t>(r.ttl_secs, static_cast<uint64_t>(std::max<int64_t>(room.count(), 0))));
  std::lock_guard l(mu_);
  name_peer(peer->node_id, peer->socket).push_allowed_until = now + ttl;
  return Envelope::success(ResponseData::Done{});
}

Envelope Daemon::on(const Request::PeerList&) {
  ResponseData::Peers out;
  std::lock_guard l(mu_);
  for (const auto& [id, peer] : peers_)
    out.peers.push_back({id, peer.connected});
  return Envelope::success(std::move(out));
}

Envelope Daemon::on(const Request::Push& r) {
  auto hash = canonical_id(r.hash);
  if (!hash) return bad_hash(r.hash);
  auto peer = parse_peer(r.node_id);
  if (!peer) return bad_peer(r.node_id);
  std::optional<fs::path> socket;
  {
    std::lock_guard l(mu_);
    Peer& p = name_peer(peer->node_id, peer->socket);
    socket = p.socket;
  }
  if (!socket)
    return Envelope::failure(ErrorCode::NotFound,
                             fmt::format("no socket known for peer {}", peer->node_id));
  auto bytes = store_.read(*hash);
  if (!bytes) return failure(bytes.error());
  // Programs sharing this daemon name it in their tickets, and push to each other through it:
  // the content is here already.
  if (peer->node_id == node_id_ || *socket == config_.socket)
    return Envelope::success(ResponseData::Pushed{*hash, bytes->size()});
  // Handed over, not pinned: the programs on the other daemon pin what they list and let it go
  // when they no longer do, and a pin of ours there would be a hold that nobody ever gives back.
  // Until one of them pins it, it is kept as any content stored there, for a collection's grace
  // at least.
  auto pushed = [&]() -> Result<void> {
    auto added = call(*socket, Request::Put{pemto_proto::base64::encode(*bytes)}, kPeerCallTimeout);
    if (!added) return unexpected(std::move(added.error()));
    auto* a = added->get_if<ResponseData::Added>();
    if (!a) return fail(fmt::format("unexpected put reply: {}", added->debug()));
    if (a->hash != *hash) return fail(fmt::format("{} came back as {}", *hash, a->hash));
    return {};
  }();
  {
    std::lock_guard l(mu_);
    if (auto it = peers_.find(peer->node_id); it != peers_.end())
      it->second.connected = pushed.has_value();
  }
  if (!pushed)
    return Envelope::failure(
        ErrorCode::Io, fmt::format("pushing {} to {}: {:#}", *hash, peer->node_id, pushed.error()));
  return Envelope::success(ResponseData::Pushed{*hash, bytes->size()});
}

Envelope Daemon::on(const Request::Gc&) {
  uint64_t removed = 0;
  for (const auto& hash : store_.hashes()) {
    // Both looks, and the removal, under the locks that puts and pins take: a put that renews
    // the content's time, or a pin, either comes first and spares it, or comes after and finds
    // it gone (and stores or fetches it afresh).
    std::unique_lock collecting(collect_mu_);
    std::lock_guard l(mu_);
    if (meta_.pins.contains(hash)) continue;
    if (!released_.contains(hash) && store_.younger_than(hash, kGcGrace)) continue;
    if (!store_.remove(hash)) continue;
    ++removed;
    released_.erase(hash);
  }
  return Envelope::success(ResponseData::GcDone{removed});
}

Result<std::string> Daemon::put_content(std::span<const uint8_t> bytes, bool by_client) {
  std::shared_lock l(collect_mu_);
  auto hash = store_.put(bytes);
  // Stored anew, it is as fresh as new content, to be pinned next.
  if (hash) {
    std::lock_guard m(mu_);
    released_.erase(*hash);
    // A client that stores what another holds pins it next, maybe after the last hold has gone.
    // Content obtained for a pin is no client's store.
    if (by_client && meta_.pins.contains(*hash)) stored_while_pinned_.insert(*hash);
  }
  return hash;
}

Envelope Daemon::on(const Request::Subscribe&) {
  return Envelope::failure(ErrorCode::Unimplemented,
                           "subscribe needs a stream of events; this daemon gives one reply per "
                           "request");
}

// ---------------------------------------------------------------------------------------------
// Peers and fetching

Daemon::Peer& Daemon::name_peer(const std::string& node_id, const std::optional<fs::path>& socket) {
  auto it = peers_.find(node_id);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxPeers) {
      auto oldest = std::min_element(
          peers_.begin(), peers_.end(),
          [](const auto& a, const auto& b) { return a.second.named < b.second.named; });
      peers_.erase(oldest);
    }
    it = peers_.emplace(node_id, Peer{}).first;
  }
  if (socket) it->second.socket = socket;
  it->second.named = ++naming_;
  return it->second;
}

void Daemon::add_provider(const std::string& hash, Source source) {
  auto it = providers_.find(hash);
  if (it == providers_.end()) {
    // Full: the entry for another hash goes (the smallest; any would do, none is precious).
    if (providers_.size() >= kMaxProvidedHashes) providers_.erase(providers_.begin());
    it = providers_.emplace(hash, std::vector<Source>{}).first;
  }
  auto& list = it->second;
  std::erase_if(list, [&](const Source& s) { return s.node_id == source.node_id; });
  // The newest ticket first: it is the likeliest to lead to a running daemon.
  list.insert(list.begin(), std::move(source));
  if (list.size() > kMaxProvidersPerHash) list.resize(kMaxProvidersPerHash);
}

Daemon::Discovered Daemon::discovered() const {
  if (!discovery_) return {};
  return discovery_->others(node_id_);
}

Result<void> Daemon::fetch_from(const fs::path& socket, const std::string& hash,
                                std::chrono::milliseconds timeout) {
  auto reply = call(socket, Request::Read{hash}, timeout);
  if (!reply) return unexpected(std::move(reply.error()));
  auto* bytes = reply->get_if<ResponseData::Bytes>();
  if (!bytes) return fail(fmt::format("unexpected read reply: {}", reply->debug()));
  auto data = pemto_proto::base64::decode(bytes->data);
  if (!data) return fail("the content is not canonical Base64");
  if (content_hash(*data) != hash) {
    say(stderr, "WARN: the daemon at {} sent content that does not hash to {}\n", socket.native(),
        hash);
    return fail("the content does not hash to its name");
  }
  auto stored = put_content(*data, false);
  if (!stored) return unexpected(std::move(stored.error()));
  return {};
}

bool Daemon::obtain(const std::string& hash, io::Clock::time_point deadline,
                    const Discovered* known) {
  if (config_.misbehave == Misbehave::NeverPin) return false;
  {
    std::unique_lock l(fetch_mu_);
    if (!fetch_cv_.wait_until(l, deadline, [&] { return !fetch_busy_; })) return false;
    fetch_busy_ = true;
  }
  struct Release {
    Daemon& d;
    ~Release() {
      {
        std::lock_guard l(d.fetch_mu_);
        d.fetch_busy_ = false;
      }
      d.fetch_cv_.notify_one();
    }
  } release{*this};
  if (store_.size(hash)) return true;
  std::vector<Source> sources;
  {
    std::lock_guard l(mu_);
    if (auto it = providers_.find(hash); it != providers_.end()) sources = it->second;
  }
  Discovered looked;
  if (!known) {
    looked = discovered();
    known = &looked;
  }
  // Not a structured binding: clang 14, which builds the fuzz targets, cannot capture one.
  for (const auto& daemon : *known) {
    bool listed = std::any_of(sources.begin(), sources.end(),
                              [&](const Source& s) { return s.node_id == daemon.first; });
    if (!listed) sources.push_back({daemon.first, daemon.second});
  }
  for (const auto& source : sources) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - io::Clock::now());
    if (stop_ || left.count() <= 0) break;
    if (source.socket == config_.socket) continue;
    {
      std::lock_guard l(mu_);
      fetching_[hash] = source.node_id;
    }
    auto got = fetch_from(source.socket, hash,
                          std::min<std::chrono::milliseconds>(left, kPeerCallTimeout));
    {
      std::lock_guard l(mu_);
      fetching_.erase(hash);
      if (auto it = peers_.find(source.node_id); it != peers_.end())
        it->second.connected = got.has_value();
    }
    if (got) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Serving

void Daemon::thread_started(bool connection) {
  std::lock_guard l(threads_mu_);
  ++threads_;
  if (connection) ++connections_;
}

void Daemon::thread_ended(bool connection) {
  std::lock_guard l(threads_mu_);
  --threads_;
  if (connection) --connections_;
  threads_cv_.notify_all();
}

// Counts a thread out when it ends, whether it returns or fails.
struct Daemon::ThreadEnd {
  Daemon& daemon;
  bool connection;
  ~ThreadEnd() { daemon.thread_ended(connection); }
};

void Daemon::serve_connection(file_io::UniqueFd fd) {
  auto line = io::read_line(fd.get(), kMaxLineBytes, io::Clock::now() + kRequestDeadline, &stop_);
  if (!line) {
    // A client that sent too much hears why; one that timed out or left hears nothing.
    if (line.error().kind() == ErrorKind::InvalidData) {
      std::string out;
      pemto_proto::write_envelope(
          out, Envelope::failure(ErrorCode::BadRequest,
                                 fmt::format("request larger than {} bytes", kMaxLineBytes)));
      out += '\n';
      (void)io::write_all(fd.get(), out, io::Clock::now() + kReplyDeadline);
    }
    return;
  }
  if (config_.misbehave == Misbehave::Close) return;
  if (config_.misbehave == Misbehave::Stall) {
    io::wait_for_close(fd.get(), io::Clock::now() + kStallLimit, stop_);
    return;
  }
  auto request = pemto_proto::read_request(*line);
  Envelope reply = request ? handle(*request)
                           : Envelope::failure(ErrorCode::BadRequest, request.error().message());
  std::string out;
  pemto_proto::write_envelope(out, reply);
  out += '\n';
  (void)io::write_all(fd.get(), out, io::Clock::now() + kReplyDeadline);
}

void Daemon::retry_loop() {
  for (;;) {
    {
      std::unique_lock l(threads_mu_);
      threads_cv_.wait_for(l, kRetryInterval, [&] { return stop_.load(); });
    }
    if (stop_) return;
    std::vector<std::string> missing;
    {
      std::lock_guard l(mu_);
      for (const auto& [hash, pin] : meta_.pins)
        missing.push_back(hash);
    }
    std::erase_if(missing, [&](const std::string& h) { return store_.size(h).has_value(); });
    if (missing.empty()) continue;
    // One look at the discovery directory per round, not one per hash.
    Discovered known = discovered();
    for (const auto& hash : missing) {
      if (stop_) return;
      obtain(hash, io::Clock::now() + kPeerCallTimeout, &known);
    }
  }
}

Result<void> Daemon::serve() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
    return fail("blocking the stop signals");
  file_io::UniqueFd sigfd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sigfd) return fail(file_io::os_error().context("opening a signal descriptor"));
  ::signal(SIGPIPE, SIG_IGN);

  const fs::path& path = config_.socket;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail(fmt::format("{} exists and is not a socket", path.native()));
    // A socket file no daemon answers on is left from one that died; a live one is not ours.
    if (io::connect_unix(path))
      return fail(fmt::format("another daemon answers at {}", path.native()));
    ::unlink(path.c_str());
  }
  auto listener = io::listen_unix(path, kListenBacklog);
  if (!listener)
    return fail(std::move(listener.error()).context(fmt::format("listening on {}", path.native())));

  if (discovery_) {
    if (auto a = discovery_->announce(node_id_, path); !a)
      say(stderr, "WARN: announcing this daemon in {}: {:#}\n", config_.discovery_dir.native(),
          a.error());
  }
  say(stdout, "pemto-daemon {}: node {}, store {}, socket {}, discovery {}, wan upload {}\n",
      kVersion, node_id_, store_.dir().native(), path.native(), discovery_ ? "on" : "off",
      config_.wan_upload ? "on (unused)" : "off");
  if (config_.misbehave != Misbehave::None)
    say(stderr, "WARN: test switch PEMTO_TEST_MISBEHAVE={} is on\n", name(config_.misbehave));

  auto self = shared_from_this();
  thread_started(false);
  if (auto r = spawn_detached("pemto-retry",
                              [self] {
                                ThreadEnd end{*self, false};
                                self->retry_loop();
                              });
      !r) {
    thread_ended(false);
    say(stderr, "WARN: incomplete pins are not retried: {:#}\n", r.error());
  }

  for (;;) {
    bool room;
    {
      std::lock_guard l(threads_mu_);
      room = connections_ < kMaxConnections;
    }
    // At the cap the listener is not watched: further clients wait in the backlog.
    pollfd fds[2] = {{sigfd.get(), POLLIN, 0}, {listener->get(), POLLIN, 0}};
    int n = ::poll(fds, room ? 2 : 1, room ? -1 : 100);
    if (n < 0 && errno != EINTR) {
      say(stderr, "WARN: waiting for clients: {}\n", file_io::os_error().message());
      break;
    }
    if (n <= 0) continue;
    if (fds[0].revents) break;
    if (!fds[1].revents) continue;
    file_io::UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    thread_started(true);
    auto fd = std::make_shared<file_io::UniqueFd>(std::move(conn));
    if (auto r = spawn_detached("pemto-conn",
                                [self, fd] {
                                  // The slot comes back however the connection ends.
                                  ThreadEnd end{*self, true};
                                  self->serve_connection(std::move(*fd));
                                });
        !r) {
      thread_ended(true);
      say(stderr, "WARN: a client was turned away: {:#}\n", r.error());
    }
  }

  stop_ = true;
  threads_cv_.notify_all();
  listener = file_io::UniqueFd();
  ::unlink(path.c_str());
  if (discovery_) discovery_->withdraw(node_id_);
  std::unique_lock l(threads_mu_);
  if (!threads_cv_.wait_for(l, kShutdownWait, [&] { return threads_ == 0; }))
    return fail(fmt::format("{} threads were still at work when the daemon stopped", threads_));
  return {};
}

}  // namespace mirvel::pemto_daemon
