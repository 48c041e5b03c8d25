// Two machines on one network, each with its own avahi-daemon and a node as the program runs
// it. A leaves a voice at a place and goes idle; B, switched on later, draws the same shape as
// another hand would: it must arrive at A's place, meet A there (A came back to it from its
// recent places), fetch the voice byte for byte and hear A talk live. With a relay on the
// network, with mDNS alone, and with mDNS alone on a network that has no route out.
#include <gtest/gtest.h>

#include <string>

#include "lan/support/lan_nodes.h"
#include "lan/support/netlab.h"
#include "lan/support/voice_story.h"

namespace mirvel::lan {
namespace {

struct Setup {
  const char* name;
  bool relay;
  bool default_route;
};

class TwoMachines : public testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    if (auto why = netlab::unavailable()) GTEST_SKIP() << *why;
    auto a = lab_.add_machine("a");
    ASSERT_TRUE(a) << a.error().full();
    auto b = lab_.add_machine("b");
    ASSERT_TRUE(b) << b.error().full();
    a_ = *a;
    b_ = *b;
    auto cable = lab_.connect(*a_, "10.77.1.1/24", *b_, "10.77.1.2/24");
    ASSERT_TRUE(cable) << cable.error().full();
    if (GetParam().default_route) {
      ASSERT_TRUE(a_->default_route("10.77.1.2"));
      ASSERT_TRUE(b_->default_route("10.77.1.1"));
    }
    for (netlab::Machine* m : {a_, b_}) {
      auto up = m->start_mdns();
      ASSERT_TRUE(up) << up.error().full();
    }
  }

  netlab::Lab lab_;
  netlab::Machine* a_ = nullptr;
  netlab::Machine* b_ = nullptr;
};

TEST_P(TwoMachines, ASimilarStrokeFindsTheOthersVoiceAndBothMeetThere) {
  Story story;
  if (GetParam().relay) {
    auto relay = start_relay(*a_, "10.77.1.1:9041");
    ASSERT_TRUE(relay) << relay.error().full();
    story.env.push_back("MIRVEL_BOOTSTRAP=10.77.1.1:9041");
  }
  tell(lab_, *a_, *b_, story);
}

INSTANTIATE_TEST_SUITE_P(Lan, TwoMachines,
                         testing::Values(Setup{"RelayAndMdns", true, true},
                                         Setup{"MdnsOnly", false, true},
                                         Setup{"MdnsOnlyWithoutADefaultRoute", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirvel::lan
