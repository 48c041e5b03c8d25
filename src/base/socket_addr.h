// An IPv4 or IPv6 address with a port: the address of a peer on every layer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace mirvel {

class SocketAddr {
 public:
  enum class Family : uint8_t { V4 = 0, V6 = 1 };

  // 0.0.0.0:0
  SocketAddr() = default;
  static SocketAddr v4(std::array<uint8_t, 4> ip, uint16_t port);
  // The scope id names the interface of a link-local address. The compact encoding never carries
  // it (a decoded address has 0); it lives only in text forms and in the socket API.
  static SocketAddr v6(std::array<uint8_t, 16> ip, uint16_t port, uint32_t scope_id = 0);
  // "192.0.2.1:9041", "[2001:db8::1]:443" or "[fe80::1%3]:443" (a decimal scope id).
  static std::optional<SocketAddr> parse(std::string_view text);
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  uint16_t port() const { return port_; }
  void set_port(uint16_t port) { port_ = port; }
  // Always 0 for IPv4.
  uint32_t scope_id() const { return scope_id_; }
  // The first 4 bytes for IPv4, all 16 for IPv6, in network order.
  const std::array<uint8_t, 16>& ip_bytes() const { return ip_; }
  std::array<uint8_t, 4> ip4() const { return {ip_[0], ip_[1], ip_[2], ip_[3]}; }
  bool is_unspecified() const;
  bool is_loopback() const;
  // 169.254.0.0/16 or fe80::/10: an address that names a host on one link only.
  bool is_link_local() const;

  // Fills `out` for bind/sendto/connect; returns the length used.
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  // IPv6 in its canonical text form (RFC 5952), with "%scope" inside the brackets when the scope
  // id is not 0.
  std::string to_string() const;

  auto operator<=>(const SocketAddr&) const = default;
  bool operator==(const SocketAddr&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> ip_{};
  uint16_t port_ = 0;
  uint32_t scope_id_ = 0;
};

// The network host an address belongs to, as a keyed hash: the IPv4 address, or the /64 of an
// IPv6 address (one subscriber's usual allocation). The unit of the per-source shares of the
// node's tables. Never 0, which the tables keep for this node's own entries.
uint64_t network_host(const SocketAddr& addr);

}  // namespace mirvel

template <>
struct std::hash<mirvel::SocketAddr> {
  size_t operator()(const mirvel::SocketAddr& a) const noexcept;
};

template <>
struct fmt::formatter<mirvel::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const mirvel::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
