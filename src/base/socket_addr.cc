/*
 * Converts an IPv4 or IPv6 address with port to and from text, the socket API's structures and
 * hashes. Parsing splits host from port, checks the port as plain decimal and hands the host to
 * inet_pton; printing uses inet_ntop for IPv4 and an RFC 5952 formatter for IPv6. IPv4 bytes sit
 * in the first four of a 16-byte array whose rest stays zero, so comparison and hashing can use
 * the whole array.
 */
#include "base/socket_addr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/keyed_hash.h"

namespace mirvel {

SocketAddr SocketAddr::v4(std::array<uint8_t, 4> ip, uint16_t port) {
  SocketAddr a;
  a.family_ = Family::V4;
  std::memcpy(a.ip_.data(), ip.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<uint8_t, 16> ip, uint16_t port, uint32_t scope_id) {
  SocketAddr a;
  a.family_ = Family::V6;
  a.ip_ = ip;
  a.port_ = port;
  a.scope_id_ = scope_id;
  return a;
}

namespace {

// Digits only: no sign, no blanks, within the type.
template <class T>
bool parse_decimal(std::string_view text, T& out) {
  // Refuses an empty text, a sign or a blank before from_chars sees it.
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end check refuses trailing text such as "80x"; a value out of range, like "70000" for a
  // 16-bit port, fails through ec.
  return ec == std::errc() && end == text.data() + text.size();
}

// RFC 5952: lowercase, no leading zeros, the longest run of two or more zero groups (the first
// of equal runs) shortened to "::", and IPv4-mapped addresses with the IPv4 part dotted.
std::string ipv6_text(const std::array<uint8_t, 16>& ip) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0)
      ++j;
    // Only a strictly longer run replaces the best, so of two equal zero runs the first is kept.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is printed as "0", not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // A colon separates groups, but none follows a "::" just written; e.g. 2001:db8:0:0:0:0:0:1
    // gives "2001:db8", then "::", then "1".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  uint32_t scope_id = 0;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bracketed form must be closed and followed directly by ":" and a port, so "[::1]" alone
    // or "[::1]80" is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    if (auto percent = inside.find('%'); percent != std::string_view::npos) {
      if (!parse_decimal(inside.substr(percent + 1), scope_id)) return std::nullopt;
      inside = inside.substr(0, percent);
    }
    host = std::string(inside);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon splits host from port; an unbracketed IPv6 text such as "::1:80" leaves host
    // "::1", which inet_pton for IPv4 then refuses.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  uint16_t port = 0;
  if (!parse_decimal(port_text, port)) return std::nullopt;
  // inet_pton stops at a NUL: "192.0.2.1\0junk" would pass as 192.0.2.1.
  if (host.find('\0') != std::string::npos) return std::nullopt;
  if (v6) {
    std::array<uint8_t, 16> ip;
    if (inet_pton(AF_INET6, host.c_str(), ip.data()) != 1) return std::nullopt;
    return SocketAddr::v6(ip, port, scope_id);
  }
  std::array<uint8_t, 4> ip;
  if (inet_pton(AF_INET, host.c_str(), ip.data()) != 1) return std::nullopt;
  return SocketAddr::v4(ip, port);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  // The length is checked before the cast, so a short buffer is never read as the larger
  // structure.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &in->sin_addr, 4);
    return SocketAddr::v4(ip, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> ip;
    std::memcpy(ip.data(), &in6->sin6_addr, 16);
    return SocketAddr::v6(ip, ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

bool SocketAddr::is_unspecified() const {
  size_t n = is_v4() ? 4 : 16;
  for (size_t i = 0; i < n; ++i)
    if (ip_[i]) return false;
  return true;
}

bool SocketAddr::is_loopback() const {
  if (is_v4()) return ip_[0] == 127;
  for (size_t i = 0; i < 15; ++i)
    if (ip_[i]) return false;
  return ip_[15] == 1;
}

bool SocketAddr::is_link_local() const {
  if (is_v4()) return ip_[0] == 169 && ip_[1] == 254;
  return ip_[0] == 0xfe && (ip_[1] & 0xc0) == 0x80;
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Zeroing first leaves every field not set below, such as sin_zero or the flow info, at zero.
  std::memset(&out, 0, sizeof out);
  if (is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port_);
    std::memcpy(&in->sin_addr, ip_.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port_);
  in6->sin6_scope_id = scope_id_;
  std::memcpy(&in6->sin6_addr, ip_.data(), 16);
  return sizeof(sockaddr_in6);
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  if (is_v4()) {
    inet_ntop(AF_INET, ip_.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, port_);
  }
  if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", ipv6_text(ip_), scope_id_, port_);
  return fmt::format("[{}]:{}", ipv6_text(ip_), port_);
}

}  // namespace mirvel

uint64_t mirvel::network_host(const SocketAddr& addr) {
  uint8_t bytes[4 + 1 + 8] = {'h', 'o', 's', 't'};
  bytes[4] = static_cast<uint8_t>(addr.family());
  // For IPv6 only the first 8 bytes, the /64, are copied; for IPv4 the tail stays zero from the
  // initializer. The port is left out, so every port of one host gives the same value.
  std::memcpy(bytes + 5, addr.ip_bytes().data(), addr.is_v4() ? 4 : 8);
  const uint64_t h = keyed_hash(bytes);
  // A hash of 0 is moved to 1 so the result is never 0.
  return h == 0 ? 1 : h;
}

size_t std::hash<mirvel::SocketAddr>::operator()(const mirvel::SocketAddr& a) const noexcept {
  uint8_t buf[19];
  // Hashes family, port in big-endian order and all 16 address bytes; the scope id is left out, so
  // addresses differing only in it share a hash while equality still tells them apart.
  buf[0] = static_cast<uint8_t>(a.family());
  buf[1] = static_cast<uint8_t>(a.port() >> 8);
  buf[2] = static_cast<uint8_t>(a.port());
  std::memcpy(buf + 3, a.ip_bytes().data(), 16);
  return mirvel::keyed_hash(buf);
}
