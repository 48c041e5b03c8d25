/*
 * Checks SocketAddr's text form: parse takes dotted IPv4 or bracketed IPv6 with an optional
 * numeric zone, then a decimal port. to_string prints a canonical form that parses back to an
 * equal address, and malformed text, hostnames and bytes after a NUL are refused.
 */
#include "base/socket_addr.h"

#include <gtest/gtest.h>

namespace mirvel {
namespace {

TEST(SocketAddr, TextFormsReadBackAndPrintCanonically) {
  struct Case {
    std::string_view in, out;
    uint32_t scope;
  } cases[] = {
      {"192.0.2.1:9041", "192.0.2.1:9041", 0},
      {"[2001:db8::1]:443", "[2001:db8::1]:443", 0},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443", 0},
      // A single zero group stays; of two equal runs the first is shortened.
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1", 0},
      {"[2001:0:0:1:0:0:0:1]:1", "[2001:0:0:1::1]:1", 0},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1", 0},
      {"[::]:0", "[::]:0", 0},
      {"[::1]:80", "[::1]:80", 0},
      {"[::1.2.3.4]:80", "[::102:304]:80", 0},
      {"[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]:80", 0},
      {"[fe80::1%3]:443", "[fe80::1%3]:443", 3},
      {"[fe80::1%0]:443", "[fe80::1]:443", 0},
      {"[fe80::1%4294967295]:1", "[fe80::1%4294967295]:1", 4294967295},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->to_string(), c.out) << c.in;
    EXPECT_EQ(a->scope_id(), c.scope) << c.in;
    // Printing then parsing again must give an equal address, zone included; a %0 zone prints as
    // no zone and still compares equal.
    EXPECT_EQ(SocketAddr::parse(a->to_string()), a) << c.in;
  }
}

TEST(SocketAddr, MalformedTextIsRefused) {
  for (std::string_view bad :
       {"", "192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "192.0.2.1:+80", "192.0.2.1:-1",
        "192.0.2.1: 80", "192.0.2.01:80", "::1:80", "[::1]", "[::1]80", "[::1%]:80", "[::1%x]:80",
        "[::1%-3]:80", "[::1%4294967296]:80", "[192.0.2.1]:80", "host:80"})
    EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
  // The address parser reads up to a NUL byte; what follows it must not pass unseen.
  using namespace std::string_view_literals;
  for (std::string_view bad : {"192.0.2.1\0junk:80"sv, "[::1\0junk]:80"sv})
    EXPECT_FALSE(SocketAddr::parse(bad)) << bad.substr(0, bad.find('\0'));
}

TEST(SocketAddr, ScopeIdReachesTheSocketApi) {
  auto a = *SocketAddr::parse("[fe80::1%3]:443");
  sockaddr_storage ss;
  // to_sockaddr fills the storage and returns the length of what it filled, here an IPv6 socket
  // address.
  ASSERT_EQ(a.to_sockaddr(ss), sizeof(sockaddr_in6));
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, 3u);
  // The scope id takes part in comparison, so the same address and port without a zone is a
  // different address.
  EXPECT_NE(a, *SocketAddr::parse("[fe80::1]:443"));
}

}  // namespace
}  // namespace mirvel
