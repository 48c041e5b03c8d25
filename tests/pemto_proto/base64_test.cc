#include "pemto_proto/base64.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <random>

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
                               "Zm_v", "Zg==Zg==", "====", "Z===", "Zm9vY", "Zm9v=",
                               // Not ASCII: "/" in disguise for libsodium.
                               "\xffg==", "Zm9\x80", "\xc3\xa9Zm"})
    EXPECT_FALSE(decode(bad)) << bad;
}

// libsodium's strict decoder of the original variant, the reference for what is canonical.
std::optional<std::vector<uint8_t>> sodium_decode(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string sodium_encode(std::span<const uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Texts that are canonical, and the same texts with one character changed, dropped or added
// anywhere, or cut short: our decoder takes exactly what libsodium's strict one takes, and gives
// the same bytes, except that it also refuses the bytes above ASCII that libsodium takes for "/";
// our encoder writes what libsodium writes.
TEST(PemtoBase64, AgreesWithLibsodiumOnValidAndDamagedText) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(3);
  // Besides random bytes, every character class that matters: the alphabet's ends, padding,
  // the URL-safe variant's letters, blanks, a NUL and bytes with the top bit set.
  const std::string specials = std::string("AZaz09+/=-_ \t\r\n.") + '\0' + "\x80\xff";
  for (size_t len = 0; len < 200; ++len) {
    std::vector<uint8_t> plain(len);
    for (auto& b : plain)
      b = static_cast<uint8_t>(rng());
    const std::string text = encode(plain);
    ASSERT_EQ(text, sodium_encode(plain)) << len;
    ASSERT_EQ(decode(text), plain) << len;

    std::vector<std::string> damaged;
    for (size_t pos = 0; pos < text.size(); ++pos) {
      std::string t = text;
      t[pos] = specials[rng() % specials.size()];
      damaged.push_back(t);
      t[pos] = static_cast<char>(rng());
      damaged.push_back(t);
      damaged.push_back(std::string(text).erase(pos, 1));
      damaged.push_back(std::string(text).insert(pos, 1, specials[rng() % specials.size()]));
      damaged.push_back(text.substr(0, pos));
    }
    // Trailing bits: the last character before padding, each of its 64 values.
    if (len % 3 != 0) {
      const size_t pos = text.find('=') - 1;
      for (char c :
           std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
        std::string t = text;
        t[pos] = c;
        damaged.push_back(t);
      }
    }
    for (const std::string& t : damaged) {
      // libsodium reads any byte with the top bit set as "/"; no such text is canonical.
      if (std::ranges::any_of(t, [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }))
        ASSERT_FALSE(decode(t)) << "from " << text << " to " << t;
      else
        ASSERT_EQ(decode(t), sodium_decode(t)) << "from " << text << " to " << t;
    }
  }
}

// Long content decodes in runs of groups: a bad character in any group of a long text is found,
// wherever it falls in its run.
TEST(PemtoBase64, LongTextIsCheckedInEveryGroup) {
  std::vector<uint8_t> plain(3 * 1000 + 2);
  for (size_t i = 0; i < plain.size(); ++i)
    plain[i] = static_cast<uint8_t>(i * 7);
  const std::string text = encode(plain);
  ASSERT_EQ(decode(text), plain);
  for (size_t pos = 0; pos < text.size(); pos += 37) {
    for (char bad : {'=', '-', '\n', '\x80'}) {
      std::string t = text;
      t[pos] = bad;
      EXPECT_FALSE(decode(t)) << pos << " " << static_cast<int>(bad);
    }
  }
}

}  // namespace
}  // namespace mirvel::pemto_proto::base64
