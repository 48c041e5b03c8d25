// Finding peers on the local network: this node advertises itself as a DNS-SD service and
// browses for the same service type, through the Avahi daemon of the machine (over the system
// D-Bus). Every other node's service that resolves becomes a discovered peer, one per address.
//
// A missing or failing Avahi daemon is not fatal: `start_mdns` fails and the node runs without
// local discovery.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/socket_addr.h"

namespace mirvel::client {

inline constexpr std::string_view kMdnsServiceType = "_mirvel._udp.local.";
// The service type and domain as Avahi takes them.
inline constexpr std::string_view kMdnsAvahiType = "_mirvel._udp";
inline constexpr std::string_view kMdnsDomain = "local";
// Resolutions under way at once. Each service a host on the local network announces starts
// one, and any host can announce as many as it likes; past this, new services are passed over
// until earlier resolutions finish (a service that stays is announced again and found then).
inline constexpr size_t kMaxPendingResolutions = 64;

// "exhibit-<port>-<pid>": unique per process and socket on this machine.
std::string mdns_instance_name(uint16_t port, pid_t pid);
// "mirvel-<port>-<pid>.local."
std::string mdns_host_name(uint16_t port, pid_t pid);
// Whether a resolved service is this process's own: the instance label of its full name is our
// instance name. (A process on the same port whose id begins with our digits is another node.)
bool is_own_service(std::string_view full_name, std::string_view instance_name);

// Hands a discovered peer's address on; runs on the mDNS facility's thread.
using PeerFound = std::function<void(const SocketAddr&)>;

// Keeps the advertisement and the browser alive; dropping it withdraws both.
class MdnsHandle {
 public:
  struct State;
  explicit MdnsHandle(std::unique_ptr<State> state);
  ~MdnsHandle();
  MdnsHandle(MdnsHandle&&) noexcept;
  MdnsHandle& operator=(MdnsHandle&&) noexcept;

  const std::string& instance_name() const;
  // The address advertised for this node.
  const SocketAddr& address() const;

 private:
  std::unique_ptr<State> state_;
};

// Advertises this node's UDP control port (TXT "v=1") under the host name of `mdns_host_name`
// with the IP of `address`, the address the node states for itself (127.0.0.1, or ::1, when that
// names no host), prints "mDNS advertise: <instance>  (<ip>:<port>)", and starts browsing; `found`
// gets every other node's resolved address. Fails when the daemon cannot be reached or refuses
// the record.
Result<MdnsHandle> start_mdns(const SocketAddr& address, PeerFound found);

}  // namespace mirvel::client
