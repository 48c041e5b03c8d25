/*
 * Publishes this process's host and service records through the Avahi daemon and browses for the
 * same service type, all driven by one Avahi threaded poll. start_mdns builds State step by step
 * (poll, client, entry group with both records, browser) and starts the poll thread only at the
 * end, so no callback runs on a half-built State. Each callback gets the State pointer as user
 * data: browse events open resolvers up to a cap, and each resolved address that is not this
 * process's own goes to `found`. Dropping the handle destroys State, which stops the poll before
 * freeing the client and then the poll.
 */
#include "client/mdns.h"

#include "base/print.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

namespace mirvel::client {

// For example, port 4000 and pid 1234 give "exhibit-4000-1234".
std::string mdns_instance_name(uint16_t port, pid_t pid) {
  return fmt::format("exhibit-{}-{}", port, pid);
}

// For example, port 4000 and pid 1234 give "mirvel-4000-1234.local.".
std::string mdns_host_name(uint16_t port, pid_t pid) {
  return fmt::format("mirvel-{}-{}.local.", port, pid);
}

// For example, the instance "exhibit-4000-1234" matches "exhibit-4000-1234._mirvel._udp.local" but
// not "exhibit-4000-12345._mirvel._udp.local", where the character after the prefix is '5'. The
// size test keeps that index in range.
bool is_own_service(std::string_view full_name, std::string_view instance_name) {
  // The instance label comes first and ends at the first dot (ours has no dot to escape).
  return full_name.starts_with(instance_name) && full_name.size() > instance_name.size() &&
         full_name[instance_name.size()] == '.';
}

// Everything lives on the threaded poll's thread once it runs; before that (while starting) and
// after it stopped (while dropping) only the owner touches it.
struct MdnsHandle::State {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  std::string instance;
  std::string host;
  SocketAddr address;
  PeerFound found;
  // The count of open resolvers: raised in on_browse only when one is created, and lowered in
  // on_resolved after it is freed. Both run on the poll thread.
  size_t resolving = 0;

  // The poll is stopped first so that no callback runs while the client it serves is being freed.
  ~State() {
    if (poll) avahi_threaded_poll_stop(poll);
    // Frees the group, the browser and any resolver still open.
    if (client) avahi_client_free(client);
    // The poll goes last, because the client was created on it.
    if (poll) avahi_threaded_poll_free(poll);
  }
};

namespace {

using State = MdnsHandle::State;

std::string avahi_text(int error) {
  return avahi_strerror(error);
}

// One message with its cause: `start` prints only an error's own message.
Error avahi_failure(std::string_view step, int error) {
  return Error(fmt::format("{}: {}", step, avahi_text(error)));
}

// Only a failure is reported; every other client state is ignored.
void on_client(AvahiClient*, AvahiClientState state, void*) {
  // The daemon went away: our record and browser are gone with it. Nothing to do but say so.
  if (state == AVAHI_CLIENT_FAILURE)
    mirvel::print_to(stderr, "WARN: mDNS daemon connection lost\n");
}

void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* user) {
  auto* s = static_cast<State*>(user);
  // A collision is only reported: no other name is tried, and the group is left as it is.
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    mirvel::print_to(stderr, "WARN: mDNS name {} is taken on this network\n", s->instance);
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    mirvel::print_to(stderr, "WARN: mDNS advertisement failed: {}\n",
                     avahi_text(avahi_client_errno(avahi_entry_group_get_client(group))));
  }
}

// Copies the address bytes in the order Avahi stores them, and keeps the resolved port. Any other
// protocol gives none, and that result is never handed to `found`.
std::optional<SocketAddr> to_socket_addr(const AvahiAddress& a, uint16_t port) {
  if (a.proto == AVAHI_PROTO_INET) {
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &a.data.ipv4.address, 4);
    return SocketAddr::v4(ip, port);
  }
  if (a.proto == AVAHI_PROTO_INET6) {
    std::array<uint8_t, 16> ip;
    std::memcpy(ip.data(), a.data.ipv6.address, 16);
    return SocketAddr::v6(ip, port);
  }
  return std::nullopt;
}

// Every event, whether found or failed, frees the resolver and lowers `resolving`, so a failed
// resolution also frees its place under the cap.
void on_resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                 const char* name, const char* type, const char* domain, const char*,
                 const AvahiAddress* address, uint16_t port, AvahiStringList*,
                 AvahiLookupResultFlags, void* user) {
  auto* s = static_cast<State*>(user);
  if (event == AVAHI_RESOLVER_FOUND && name && type && domain && address) {
    // A full name that does not fit this buffer fails to join, and that service is passed over.
    char full[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(full, sizeof full, name, type, domain) == 0 &&
        !is_own_service(full, s->instance)) {
      if (auto peer = to_socket_addr(*address, port)) {
        // Nothing may unwind through Avahi's C frames.
        try {
          s->found(*peer);
        } catch (const std::exception& e) {
          mirvel::print_to(stderr, "mDNS browser: {}\n", e.what());
        }
      }
    }
  }
  avahi_service_resolver_free(r);
  --s->resolving;
}

// Only new services count; removal and other browser events are ignored, so a peer that leaves is
// never reported.
void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* user) {
  auto* s = static_cast<State*>(user);
  if (event != AVAHI_BROWSER_NEW || !name || !type || !domain) return;
  // Our own record costs no resolution.
  if (std::string_view(name) == s->instance) return;
  // At the cap, the event is dropped, not queued.
  if (s->resolving >= kMaxPendingResolutions) return;
  // The resolver gets the same State as user data; no slot is counted when creation fails.
  if (avahi_service_resolver_new(s->client, iface, proto, name, type, domain, AVAHI_PROTO_UNSPEC,
                                 static_cast<AvahiLookupFlags>(0), on_resolved, s))
    ++s->resolving;
}

// The IP alone, without brackets or port.
std::string ip_text(const SocketAddr& a) {
  // INET6_ADDRSTRLEN fits either family, and zeroing the buffer makes a failed conversion yield an
  // empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.is_v4() ? AF_INET : AF_INET6, a.ip_bytes().data(), buf, sizeof buf);
  return buf;
}

// The reverse of to_socket_addr; the port is left out, because it is passed separately with the
// service record.
AvahiAddress to_avahi(const SocketAddr& a) {
  AvahiAddress out{};
  if (a.is_v4()) {
    out.proto = AVAHI_PROTO_INET;
    std::memcpy(&out.data.ipv4.address, a.ip_bytes().data(), 4);
  } else {
    out.proto = AVAHI_PROTO_INET6;
    std::memcpy(out.data.ipv6.address, a.ip_bytes().data(), 16);
  }
  return out;
}

}  // namespace

MdnsHandle::MdnsHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
MdnsHandle::~MdnsHandle() = default;
// Moving only moves the pointer; the State stays where it is, so the pointer Avahi's callbacks
// hold stays valid.
MdnsHandle::MdnsHandle(MdnsHandle&&) noexcept = default;
MdnsHandle& MdnsHandle::operator=(MdnsHandle&&) noexcept = default;

const std::string& MdnsHandle::instance_name() const {
  return state_->instance;
}
const SocketAddr& MdnsHandle::address() const {
  return state_->address;
}

// Each early return drops `s`, and its destructor frees whatever had been created up to that
// point.
Result<MdnsHandle> start_mdns(const SocketAddr& address, PeerFound found) {
  const uint16_t port = address.port();
  auto s = std::make_unique<State>();
  s->found = std::move(found);
  s->poll = avahi_threaded_poll_new();
  if (!s->poll) return fail("cannot create the mDNS event loop");
  int error = 0;
  s->client = avahi_client_new(avahi_threaded_poll_get(s->poll), static_cast<AvahiClientFlags>(0),
                               on_client, s.get(), &error);
  if (!s->client) return fail(avahi_failure("connect to the mDNS daemon", error));

  s->address = address;
  // An unspecified bound address becomes loopback of the same family, with the port kept, so the
  // record names a reachable address.
  if (address.is_unspecified())
    s->address = address.is_v4()
                     ? SocketAddr::v4({127, 0, 0, 1}, port)
                     : SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port);
  s->instance = mdns_instance_name(port, ::getpid());
  s->host = mdns_host_name(port, ::getpid());

  s->group = avahi_entry_group_new(s->client, on_group, s.get());
  if (!s->group)
    return fail(avahi_failure("create the mDNS record", avahi_client_errno(s->client)));
  const AvahiAddress record = to_avahi(s->address);
  // Only the forward record: the reverse one for a shared address (every process on this
  // machine advertises the same IP) would collide between processes.
  if (int rv = avahi_entry_group_add_address(s->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             AVAHI_PUBLISH_NO_REVERSE, s->host.c_str(), &record);
      rv < 0)
    return fail(avahi_failure(fmt::format("mDNS host name {}", s->host), rv));
  // These are copied into std::string because string_view gives no terminating null for the C
  // calls.
  const std::string type(kMdnsAvahiType), domain(kMdnsDomain);
  if (int rv = avahi_entry_group_add_service(
          s->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
          s->instance.c_str(), type.c_str(), domain.c_str(), s->host.c_str(), port, "v=1", nullptr);
      rv < 0)
    return fail(avahi_failure(fmt::format("mDNS service {}", s->instance), rv));
  // Committing starts publication; a collision or failure arrives later, through on_group.
  if (int rv = avahi_entry_group_commit(s->group); rv < 0)
    return fail(avahi_failure("publish the mDNS record", rv));
  mirvel::print_to(stdout, "mDNS advertise: {}  ({}:{})\n", s->instance, ip_text(s->address), port);
  // Flushed so the line shows at once even when stdout is a pipe.
  std::fflush(stdout);

  // The browser exists before the poll runs, so its first events wait for the poll thread.
  s->browser = avahi_service_browser_new(s->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                         type.c_str(), domain.c_str(),
                                         static_cast<AvahiLookupFlags>(0), on_browse, s.get());
  if (!s->browser)
    return fail(avahi_failure("browse for mDNS peers", avahi_client_errno(s->client)));
  // Callbacks can run from here on. A start failure drops `s` without the poll thread ever having
  // run.
  if (int rv = avahi_threaded_poll_start(s->poll); rv < 0)
    return fail("cannot start the mDNS event loop");
  return MdnsHandle(std::move(s));
}

}  // namespace mirvel::client
