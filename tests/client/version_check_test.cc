// The version check, against an HTTPS server of the test on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "client/bootstrap.h"
#include "client/support/https_server.h"

namespace mirvel::client {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Each case pairs a document with what min_version should return; nullopt means no usable version.
struct MinCase {
  std::string document;
  std::optional<uint8_t> min;
};

// Traced from the cases: in {"min": -3} the minus sign lies between colon and digits and is
// skipped, giving 3; in {"min": "x", "note": 42} the skip runs past the string and the next key to
// 42. {"min" : 20} yields nothing, so the colon must follow the key directly. 300 exceeds 255, the
// range of the uint8_t result.
TEST(MinVersion, ReadsTheDigitsAfterTheFirstMinKey) {
  const MinCase cases[] = {
      {R"({"min": 10, "max": 12})", 10},
      {R"({"min":11})", 11},
      // Whatever stands between the colon and the digits is passed over.
      {R"({"min": "12"})", 12},
      {R"({"min": -3})", 3},
      {R"({"min": "x", "note": 42})", 42},
      {R"({"min":007})", 7},
      {R"({"min": 255})", 255},
      // Too large for the version byte, or no number at all.
      {R"({"min": 300})", std::nullopt},
      {R"({"min": 99999999999999999999999})", std::nullopt},
      {R"({"min": "none"})", std::nullopt},
      {R"({"max": 20})", std::nullopt},
      {R"({"min" : 20})", std::nullopt},
      {R"({min: 20})", std::nullopt},
      {"", std::nullopt},
      // The first key counts, even when a later one would parse.
      {R"({"min": 12, "min": 3})", 12},
  };
  // Streaming the document names the failing case in the test output.
  for (const auto& c : cases)
    EXPECT_EQ(min_version(c.document), c.min) << c.document;
}

class VersionCheckTest : public testing::Test {
 protected:
  // Builds a GET of the test server's /version that trusts only the server's own CA file; tests
  // change url or ca_file on the returned copy.
  HttpsGet request(Duration timeout = 10s) {
    HttpsGet r;
    r.url = server_.url("/version");
    r.timeout = timeout;
    r.ca_file = server_.ca_file();
    return r;
  }

  test::HttpsServer server_;
  // The flag check_version raises; it starts false in every test.
  std::atomic<bool> outdated_{false};
};

// The flag stays down at a minimum of 10 and rises at 11, so the threshold lies between them.
TEST_F(VersionCheckTest, AMinimumAboveOurFrameVersionRaisesTheFlagForGood) {
  server_.answer(200, R"({"min": 10})");
  EXPECT_EQ(check_version(request(), outdated_), 10);
  EXPECT_FALSE(outdated_);
  server_.answer(200, R"({"min": 11, "latest": "2.0"})");
  EXPECT_EQ(check_version(request(), outdated_), 11);
  EXPECT_TRUE(outdated_);
  // A later, lower answer does not lower it again.
  server_.answer(200, R"({"min": 9})");
  // The returned minimum follows the latest answer even though the flag stays set.
  EXPECT_EQ(check_version(request(), outdated_), 9);
  EXPECT_TRUE(outdated_);
  // Every request the server saw must be a plain HTTP/1.1 GET of /version.
  EXPECT_THAT(server_.requests(), testing::Each(testing::StartsWith("GET /version HTTP/1.1")));
}

// What the server answers (status, body), a substring expected in the https_get error, and a name
// for the instantiated test.
struct BadAnswer {
  std::string name;
  int status;
  std::string body;
  std::string error;
};

class BadVersionAnswerTest : public VersionCheckTest,
                             public testing::WithParamInterface<BadAnswer> {};

// https_get must fail first, so the nullopt from check_version comes from the rejected answer; the
// flag must not move.
TEST_P(BadVersionAnswerTest, ChangesNothing) {
  const BadAnswer& a = GetParam();
  server_.answer(a.status, a.body);
  auto got = https_get(request());
  ASSERT_FALSE(got);
  EXPECT_THAT(fmt::format("{:#}", got.error()), HasSubstr(a.error));
  EXPECT_EQ(check_version(request(), outdated_), std::nullopt);
  EXPECT_FALSE(outdated_);
}

// NotText gives an explicit length of 13 so the two bytes after the 11-character JSON are kept;
// TooLong pads the body past 100000 bytes, over the 65536 limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadVersionAnswerTest,
    testing::Values(BadAnswer{"ServerError", 500, R"({"min": 50})", "500"},
                    BadAnswer{"NotFound", 404, R"({"min": 50})", "404"},
                    BadAnswer{"NotText", 200, std::string("{\"min\": 50}\xff\xfe", 13), "UTF-8"},
                    BadAnswer{"TooLong", 200,
                              R"({"min": 50, "pad": ")" + std::string(100'000, 'x') + "\"}",
                              "longer than 65536"}),
    [](const auto& info) { return info.param.name; });

TEST_F(VersionCheckTest, AServerWeDoNotTrustIsRefused) {
  server_.answer(200, R"({"min": 50})");
  HttpsGet r = request();
  // A CA that did not sign the server's certificate, so verification fails.
  r.ca_file = server_.other_ca_file();
  auto got = https_get(r);
  ASSERT_FALSE(got);
  EXPECT_THAT(fmt::format("{:#}", got.error()), HasSubstr("certificate verification failed"));
  EXPECT_EQ(check_version(r, outdated_), std::nullopt);
  EXPECT_FALSE(outdated_);
}

TEST_F(VersionCheckTest, ASilentServerTimesOut) {
  // The server sends nothing back, so the 300ms timeout must come back as TimedOut.
  server_.stay_silent();
  auto got = https_get(request(300ms));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::TimedOut) << fmt::format("{:#}", got.error());
  EXPECT_EQ(check_version(request(300ms), outdated_), std::nullopt);
  EXPECT_FALSE(outdated_);
}

TEST_F(VersionCheckTest, PlainHttpIsNotSpoken) {
  HttpsGet r = request();
  r.url = "http://127.0.0.1:1/version";
  auto got = https_get(r);
  ASSERT_FALSE(got);
  EXPECT_THAT(fmt::format("{:#}", got.error()), HasSubstr("not supported"));
}

TEST_F(VersionCheckTest, TheThreadChecksAtOnceThenEverySixHours) {
  server_.answer(200, R"({"min": 12})");
  std::atomic<int> pauses{0};
  std::atomic<Duration::rep> asked{0};
  // The callback records the pause asked for and returns false; after the immediate check, exactly
  // one pause of 6h is expected.
  ASSERT_TRUE(spawn_version_check(request(), outdated_, kVersionCheckInterval, [&](Duration d) {
    asked = d.count();
    ++pauses;
    return false;
  }));
  // Polls for up to 3000 × 10ms, 30 seconds, for the first pause.
  for (int i = 0; i < 3000 && pauses == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pauses, 1);
  EXPECT_TRUE(outdated_);
  EXPECT_EQ(Duration(asked.load()), 6h);
}

// Both the version URL and the relay text derive from kDefaultRelayHost, the relay on port 9041.
TEST(VersionUrl, AlwaysTheBuiltInRelayHost) {
  EXPECT_EQ(default_version_url(), fmt::format("https://{}/version", kDefaultRelayHost));
  EXPECT_EQ(default_relay_text(), fmt::format("{}:9041", kDefaultRelayHost));
}

}  // namespace
}  // namespace mirvel::client
