// Homes on the internet, for tests: an "internet" machine, and homes behind routers that do what
// home routers do. A router masquerades its home's traffic behind its own address on the
// internet (keeping source ports where it can) and lets in from the internet only what answers
// something sent out; it drops the rest. Every home uses 192.168.1.0/24, as homes do, so an
// address that leaks out of one home names a machine in every other.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lan/support/netlab.h"

namespace mirvel::lan {

inline const std::string kIptables = "/usr/sbin/iptables";

// A home router: its machine and its two sides.
struct Router {
  netlab::Machine* machine = nullptr;
  std::string wan;         // its interface towards the internet
  std::string lan;         // its interface (or bridge) towards the home
  std::string public_ip;   // its address on the internet
  std::string gateway_ip;  // the internet machine's address facing it
};

inline Result<void> run_all(netlab::Machine& m, const std::vector<std::vector<std::string>>& cmds) {
  for (const auto& cmd : cmds)
    if (auto r = m.run(cmd); !r) return fail(std::move(r.error()));
  return {};
}

// Masquerading out of `wan`; from the internet, only answers to what went out.
inline Result<void> make_home_router(netlab::Machine& m, const std::string& wan,
                                     const std::string& lan) {
  if (auto r = m.set_forwarding(true); !r) return r;
  return run_all(
      m, {
             {kIptables, "-t", "nat", "-A", "POSTROUTING", "-o", wan, "-j", "MASQUERADE"},
             {kIptables, "-P", "FORWARD", "DROP"},
             {kIptables, "-A", "FORWARD", "-i", lan, "-o", wan, "-j", "ACCEPT"},
             // Between the machines of the home too, where its switch is a bridge that the
             // system may hand to the firewall.
             {kIptables, "-A", "FORWARD", "-i", lan, "-o", lan, "-j", "ACCEPT"},
             {kIptables, "-A", "FORWARD", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED",
              "-j", "ACCEPT"},
             {kIptables, "-P", "INPUT", "DROP"},
             {kIptables, "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"},
             {kIptables, "-A", "INPUT", "-i", lan, "-j", "ACCEPT"},
             {kIptables, "-A", "INPUT", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j",
              "ACCEPT"},
         });
}

// Home number `n` (1, 2, ...): a router on the internet at 198.18.<n>.2, the internet machine
// facing it at 198.18.<n>.1, and the home's machines behind it at 192.168.1.2, .3, ... on one
// switch (a bridge in the router when there are several).
inline Result<Router> add_home(netlab::Lab& lab, netlab::Machine& internet, int n,
                               const std::vector<netlab::Machine*>& machines) {
  // The internet passes datagrams between its networks.
  if (auto f = internet.set_forwarding(true); !f) return fail(std::move(f.error()));
  auto made = lab.add_machine(fmt::format("router{}", n));
  if (!made) return fail(std::move(made.error()));
  Router r;
  r.machine = *made;
  r.public_ip = fmt::format("198.18.{}.2", n);
  r.gateway_ip = fmt::format("198.18.{}.1", n);
  auto wan = lab.connect(internet, r.gateway_ip + "/24", *r.machine, r.public_ip + "/24");
  if (!wan) return fail(std::move(wan.error()));
  r.wan = wan->second;
  if (auto d = r.machine->default_route(r.gateway_ip); !d) return fail(std::move(d.error()));
  if (machines.size() == 1) {
    auto cable = lab.connect(*r.machine, "192.168.1.1/24", *machines[0], "192.168.1.2/24");
    if (!cable) return fail(std::move(cable.error()));
    r.lan = cable->first;
  } else {
    r.lan = "br0";
    if (auto b = r.machine->ip({"link", "add", "br0", "type", "bridge"}); !b)
      return fail(std::move(b.error()));
    for (size_t i = 0; i < machines.size(); ++i) {
      auto cable = lab.connect(*r.machine, "", *machines[i], fmt::format("192.168.1.{}/24", i + 2));
      if (!cable) return fail(std::move(cable.error()));
      if (auto p = r.machine->ip({"link", "set", cable->first, "master", "br0"}); !p)
        return fail(std::move(p.error()));
    }
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"addr", "add", "192.168.1.1/24", "dev", "br0"},
          std::vector<std::string>{"link", "set", "br0", "up"}})
      if (auto p = r.machine->ip(cmd); !p) return fail(std::move(p.error()));
  }
  for (netlab::Machine* m : machines)
    if (auto d = m->default_route("192.168.1.1"); !d) return fail(std::move(d.error()));
  if (auto rules = make_home_router(*r.machine, r.wan, r.lan); !rules)
    return fail(std::move(rules.error()));
  return r;
}

// Why homes cannot be made here, besides the lab's own reasons.
inline std::optional<std::string> no_router_tools() {
  if (::access(kIptables.c_str(), X_OK) != 0)
    return std::string("iptables is not installed (scripts/install-deps installs it)");
  return std::nullopt;
}

}  // namespace mirvel::lan
