// The addresses a node gives out: the one mDNS advertises on a machine with two network cards,
// and the relay it says hello to when the relay is named in another address family than the
// node's socket.
#include <gtest/gtest.h>

#include <string>

#include "lan/support/lan_nodes.h"
#include "lan/support/netlab.h"

namespace mirvel::lan {
namespace {

class Addresses : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netlab::unavailable()) GTEST_SKIP() << *why;
  }
  netlab::Machine& machine(const std::string& name, netlab::MachineSetup setup = {}) {
    auto m = lab_.add_machine(name, std::move(setup));
    EXPECT_TRUE(m) << m.error().full();
    if (!m) throw std::runtime_error("no machine");
    return **m;
  }
  netlab::Lab lab_;
};

// A bound to its second card: B must be told that card's address, where A listens, and never
// the first card's, which the routing table would pick.
TEST_F(Addresses, MdnsAdvertisesTheAddressTheNodeIsBoundTo) {
  netlab::Machine& a = machine("a");
  netlab::Machine& b = machine("b");
  ASSERT_TRUE(lab_.connect(a, "10.77.1.1/24", b, "10.77.1.2/24"));
  ASSERT_TRUE(lab_.connect(a, "10.77.2.1/24", b, "10.77.2.2/24"));
  ASSERT_TRUE(a.default_route("10.77.1.2"));
  for (netlab::Machine* m : {&a, &b}) {
    auto up = m->start_mdns();
    ASSERT_TRUE(up) << up.error().full();
  }
  auto node_a = start_node(a, "node-a", {"--bind", "10.77.2.1:0"});
  ASSERT_TRUE(node_a) << node_a.error().full();
  const auto id_a = words((*node_a)->ask("id"));
  ASSERT_EQ(id_a.size(), 4u) << lab_.logs();
  const std::string port = id_a[3].substr(id_a[3].rfind(':') + 1);
  EXPECT_EQ(id_a[2], "10.77.2.1:" + port);

  auto node_b = start_node(b, "node-b");
  ASSERT_TRUE(node_b) << node_b.error().full();
  const std::string bound = "10.77.2.1:" + port;
  const auto peers = ask_until(
      **node_b, "peers", [&](const std::string& l) { return l.find(bound) != std::string::npos; });
  ASSERT_TRUE(peers);
  EXPECT_NE(peers->find(bound), std::string::npos) << lab_.logs();
  EXPECT_EQ(peers->find("10.77.1.1:" + port), std::string::npos)
      << "B was told an address where A does not listen\n"
      << lab_.logs();
  EXPECT_NE((*node_a)->log().find("(" + bound + ")"), std::string::npos) << (*node_a)->log();
}

// The node's socket is IPv4: a relay must be taken in IPv4, and a relay that has no IPv4
// address is said to be unusable once, not failed on every round.
TEST_F(Addresses, TheRelayIsTakenInTheFamilyOfTheNodesSocket) {
  struct Case {
    const char* name;
    // /etc/hosts of the machine; the built-in relay's name is looked up there.
    const char* hosts;
    // MIRVEL_BOOTSTRAP, when set.
    const char* bootstrap;
    // The node reaches the relay (which answers on 127.0.0.1 only).
    bool reaches;
    // What the node must say, when it does not.
    const char* says;
  };
  const Case cases[] = {
      {"a name with both families, IPv6 listed first",
       "::1 relay.mirvel.net\n127.0.0.1 relay.mirvel.net localhost\n", nullptr, true, nullptr},
      {"an IPv6 address", "127.0.0.1 localhost\n", "[::1]:9041", false, "[::1]:9041"},
      {"a name with IPv6 alone", "::1 relay.mirvel.net\n127.0.0.1 localhost\n", nullptr, false,
       "relay.mirvel.net:9041"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netlab::MachineSetup setup;
    setup.hosts = c.hosts;
    netlab::Machine& m = machine(fmt::format("m{}", n++), setup);
    ASSERT_TRUE(start_relay(m, "127.0.0.1:9041"));
    std::vector<std::string> env;
    if (c.bootstrap) env.push_back(fmt::format("MIRVEL_BOOTSTRAP={}", c.bootstrap));
    auto node = start_node(m, "node", {}, env);
    ASSERT_TRUE(node) << node.error().full();
    netlab::Process& p = **node;
    if (c.reaches) {
      const auto observed = ask_until(p, "observed", [](const std::string& l) {
        return l.rfind("observed 127.0.0.1:", 0) == 0;
      });
      EXPECT_TRUE(observed && observed->rfind("observed 127.0.0.1:", 0) == 0)
          << "the relay never answered\n"
          << m.logs();
    } else {
      const std::string says = c.says;
      netlab::wait_for([&] {
        const std::string log = p.log();
        return log.find("no IPv4 address") != std::string::npos ||
               log.find("Address family not supported") != std::string::npos;
      });
      const std::string log = p.log();
      EXPECT_NE(log.find(says), std::string::npos) << log;
      EXPECT_NE(log.find("no IPv4 address"), std::string::npos) << log;
      EXPECT_EQ(log.find("Address family not supported"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace mirvel::lan
