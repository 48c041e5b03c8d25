#include "pemto_proto/base64.h"

#include <gtest/gtest.h>

namespace mirvel::pemto_proto::base64 {
namespace {

using namespace std::literals;

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(PemtoBase64, RfcVectorsBothWays) {
  struct Case {
    std::string_view plain, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xff\xfe\x00\x80"sv, "//4AgA=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode(bytes(c.plain)), c.text);
    EXPECT_EQ(encoded_size(c.plain.size()), c.text.size());
    auto back = decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, bytes(c.plain));
  }
}

TEST(PemtoBase64, OnlyCanonicalTextDecodes) {
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm-v",
                               "Zm_v", "Zg==Zg==", "====", "Z===", "Zm9vY", "Zm9v="})
    EXPECT_FALSE(decode(bad)) << bad;
}

}  // namespace
}  // namespace mirvel::pemto_proto::base64
