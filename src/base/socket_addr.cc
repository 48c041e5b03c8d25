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

SocketAddr SocketAddr::v6(std::array<uint8_t, 16> ip, uint16_t port) {
  SocketAddr a;
  a.family_ = Family::V6;
  a.ip_ = ip;
  a.port_ = port;
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535)
    return std::nullopt;
  if (v6) {
    std::array<uint8_t, 16> ip;
    if (inet_pton(AF_INET6, host.c_str(), ip.data()) != 1) return std::nullopt;
    return SocketAddr::v6(ip, static_cast<uint16_t>(port));
  }
  std::array<uint8_t, 4> ip;
  if (inet_pton(AF_INET, host.c_str(), ip.data()) != 1) return std::nullopt;
  return SocketAddr::v4(ip, static_cast<uint16_t>(port));
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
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

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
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
  std::memcpy(&in6->sin6_addr, ip_.data(), 16);
  return sizeof(sockaddr_in6);
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  if (is_v4()) {
    inet_ntop(AF_INET, ip_.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, port_);
  }
  inet_ntop(AF_INET6, ip_.data(), buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, port_);
}

}  // namespace mirvel

size_t std::hash<mirvel::SocketAddr>::operator()(const mirvel::SocketAddr& a) const noexcept {
  uint8_t buf[19];
  buf[0] = static_cast<uint8_t>(a.family());
  buf[1] = static_cast<uint8_t>(a.port() >> 8);
  buf[2] = static_cast<uint8_t>(a.port());
  std::memcpy(buf + 3, a.ip_bytes().data(), 16);
  return mirvel::keyed_hash(buf);
}
