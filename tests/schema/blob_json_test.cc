/*
 * Tests the JSON form of a blob Summary: the exact pretty-printed text from to_json, reading it
 * back with summary_from_json, the variations the reader accepts, and the exact error messages it
 * gives for refused input. Expected text comes either from a hand-written document or from
 * lines(), a document with one member per line. with_line swaps one of those lines, so each error
 * position can be read off by line number. A randomized test reads back summaries written with
 * different indentation units and depths.
 */
#include "schema/blob_json.h"

#include <gtest/gtest.h>

#include "support/random_value.h"

namespace mirvel::schema::blob {
namespace {

// Each array gets its own run of values (gesture_key 0..19, digest 100..131, author 224..255), so
// the expected text shows which field holds which bytes. published is 2^31 = 2147483648, and the
// host carries a scope id.
Summary example() {
  Summary s;
  for (uint8_t i = 0; i < 20; ++i)
    s.gesture_key.bytes[i] = i;
  for (uint8_t i = 0; i < 32; ++i)
    s.digest[i] = static_cast<uint8_t>(100 + i);
  for (uint8_t i = 0; i < 32; ++i)
    s.author.bytes[i] = static_cast<uint8_t>(224 + i);
  s.kind = Recording{Codec::Opus, 1500};
  s.published = uint64_t{1} << 31;
  s.bytes = 300;
  // The scope suffix %3 must survive into the JSON string unchanged.
  s.host = *SocketAddr::parse("[fe80::1%3]:443");
  return s;
}

// Written independently of our writer, by the usual two-space pretty printer.
constexpr std::string_view kExampleJson = R"({
  "gesture_key": [
    0,
    1,
    2,
    3,
    4,
    5,
    6,
    7,
    8,
    9,
    10,
    11,
    12,
    13,
    14,
    15,
    16,
    17,
    18,
    19
  ],
  "digest": [
    100,
    101,
    102,
    103,
    104,
    105,
    106,
    107,
    108,
    109,
    110,
    111,
    112,
    113,
    114,
    115,
    116,
    117,
    118,
    119,
    120,
    121,
    122,
    123,
    124,
    125,
    126,
    127,
    128,
    129,
    130,
    131
  ],
  "author": [
    224,
    225,
    226,
    227,
    228,
    229,
    230,
    231,
    232,
    233,
    234,
    235,
    236,
    237,
    238,
    239,
    240,
    241,
    242,
    243,
    244,
    245,
    246,
    247,
    248,
    249,
    250,
    251,
    252,
    253,
    254,
    255
  ],
  "kind": {
    "Recording": {
      "codec": "Opus",
      "duration_ms": 1500
    }
  },
  "published": 2147483648,
  "bytes": 300,
  "host": "[fe80::1%3]:443"
})";

TEST(SummaryJson, WriterLayoutIsExact) {
  // to_json with no extra arguments must match the hand-written text byte for byte, including the
  // two-space indent and the ": " separator.
  EXPECT_EQ(to_json(example()), kExampleJson);
  // Inside an enclosing document one level deep, every line after the first moves right by one
  // indentation unit.
  std::string nested;
  // After every newline, insert one more indentation unit. The first line "{" stays put, while the
  // closing "}" moves right with everything else.
  for (char c : kExampleJson) {
    nested += c;
    if (c == '\n') nested += "  ";
  }
  // The two trailing arguments are the indentation unit and the starting depth.
  EXPECT_EQ(to_json(example(), "  ", 1), nested);
  // Reading the independently written text must give back the same summary.
  EXPECT_EQ(*summary_from_json(kExampleJson), example());
}

// Each Kind variant is written as an object with a single key naming the variant, whose value
// holds that variant's fields. The cases include edge values such as a 0 duration and format
// 65535.
TEST(SummaryJson, KindsAndHostsAreWrittenInTheirForms) {
  struct Case {
    Kind kind;
    std::string_view json;
  } kinds[] = {
      {Recording{Codec::Opus, 0},
       "{\n  \"Recording\": {\n    \"codec\": \"Opus\",\n    \"duration_ms\": 0\n  }\n}"},
      {ServiceManifest{65535}, "{\n  \"ServiceManifest\": {\n    \"format\": 65535\n  }\n}"},
      {StateMachine{2}, "{\n  \"StateMachine\": {\n    \"version\": 2\n  }\n}"},
      {GesturePath{1}, "{\n  \"GesturePath\": {\n    \"version\": 1\n  }\n}"},
      {Association{1}, "{\n  \"Association\": {\n    \"version\": 1\n  }\n}"},
  };
  for (const auto& c : kinds) {
    std::string out;
    // This writer starts at depth 0 and holds only the kind value, so the expected text begins
    // with "{" in column 1.
    json::Writer w(out, "  ");
    write_json(w, c.kind);
    EXPECT_EQ(out, c.json);
    // read_kind_json must accept exactly what write_json produced.
    json::Reader r(out);
    EXPECT_EQ(*read_kind_json(r), c.kind);
  }
  // Hosts are written as one string in their text form: IPv4 with a port, bracketed IPv6, and
  // scoped link-local.
  for (std::string_view host : {"192.0.2.1:9041", "[2001:db8::1]:443", "[fe80::1%3]:443"}) {
    Summary s = example();
    s.host = *SocketAddr::parse(host);
    std::string out = to_json(s);
    // host is the last member, so its line is followed directly by a newline and the closing
    // brace. The "}}" is fmt's escape for a single brace.
    EXPECT_NE(out.find(fmt::format("\"host\": \"{}\"\n}}", host)), std::string::npos) << out;
    EXPECT_EQ(*summary_from_json(out), s);
  }
}

TEST(SummaryJson, RandomSummariesReadBackEqual) {
  // The fixed seed makes the 300 random summaries the same on every run.
  testing::Rng rng(2104);
  for (int i = 0; i < 300; ++i) {
    Summary s = testing::random_value<Summary>(rng);
    // For about half of the IPv6 hosts, the address is rebuilt with a random 32-bit scope id, so
    // scoped addresses are covered.
    if (!s.host.is_v4() && rng() % 2)
      s.host = SocketAddr::v6(s.host.ip_bytes(), s.host.port(), static_cast<uint32_t>(rng()));
    // A tab is chosen when i is a multiple of 3, otherwise two spaces, and i % 4 sets depths 0 to
    // 3. For example, i = 6 writes with a tab at depth 2.
    auto back = summary_from_json(to_json(s, i % 3 ? "  " : "\t", i % 4));
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(*back, s) << wire::debug(s);
  }
}

// `open`, the parts separated by `sep`, `close`.
std::string join(const std::vector<std::string>& parts, std::string_view sep = "\n",
                 std::string_view open = "", std::string_view close = "") {
  // For example, join({"a", "b"}, ",", "[", "]") gives "[a,b]". With no parts the result is just
  // open followed by close.
  std::string out(open);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  out += close;
  return out;
}

// The values of member lines, without their keys.
std::vector<std::string> values(std::vector<std::string> members) {
  // Keeps the text after the first ": ". In these member lines that is the first separator, since
  // no key contains one.
  for (auto& m : members)
    m = m.substr(m.find(": ") + 2);
  return members;
}

// A summary document with one member a line and compact values, so that positions are easy to
// read off: each entry is one line.
std::vector<std::string> lines() {
  // Gives a compact byte array of n copies of v; for example, bytes(3, 17) is "[17,17,17]".
  auto bytes = [](size_t n, int v) {
    return join(std::vector<std::string>(n, std::to_string(v)), ",", "[", "]");
  };
  return {
      "{",
      "\"gesture_key\": " + bytes(20, 17) + ",",
      "\"digest\": " + bytes(32, 68) + ",",
      "\"author\": " + bytes(32, 34) + ",",
      R"("kind": {"Recording": {"codec": "Opus", "duration_ms": 1500}},)",
      R"("published": 2147483648,)",
      R"("bytes": 300,)",
      R"("host": "192.0.2.1:9041")",
      "}",
  };
}

// Matches the document from lines() field for field.
Summary lines_summary() {
  Summary s;
  s.gesture_key.bytes.fill(17);
  s.digest.fill(68);
  s.author.bytes.fill(34);
  s.kind = Recording{Codec::Opus, 1500};
  s.published = uint64_t{1} << 31;
  s.bytes = 300;
  s.host = *SocketAddr::parse("192.0.2.1:9041");
  return s;
}

// The document with line `n` (1-based) replaced.
std::string with_line(size_t n, std::string line) {
  auto ls = lines();
  // at() throws when n is past the last line, and also when n is 0, since n - 1 then wraps around.
  ls.at(n - 1) = std::move(line);
  return join(ls);
}

// The seven members' lines without separators, in declaration order.
std::vector<std::string> members() {
  auto ls = lines();
  // Drops the opening and closing brace lines.
  std::vector<std::string> out(ls.begin() + 1, ls.end() - 1);
  // Strips the separating commas; the host line has none.
  for (auto& m : out)
    if (m.back() == ',') m.pop_back();
  return out;
}

TEST(SummaryJson, AcceptedVariations) {
  auto reversed = members();
  std::reverse(reversed.begin(), reversed.end());
  // Puts host first and gesture_key last, so the reader must match members by key, not by
  // position.
  std::string reversed_doc = join(reversed, ",\n", "{\n", "\n}");
  // The array form lists the seven values by position, in declaration order, with no keys.
  std::string array_doc = join(values(members()), ", ", "[", "]");

  struct Case {
    const char* name;
    // Each case must read back as lines_summary(). Unknown members are skipped whatever they hold,
    // including "gesture key", whose space keeps it from matching gesture_key. An unknown member
    // is accepted even when given twice, while a repeated known field is refused.
    std::string json;
  } cases[] = {
      {"as written", join(lines())},
      {"members in reverse order", reversed_doc},
      {"array form", array_doc},
      {"extra member holding an object",
       with_line(1, R"({"extra": {"a": [1, {"b": null}], "c": "x"},)")},
      {"extra member holding a number", with_line(1, R"({"zzz": -1.5e300,)")},
      {"extra member holding null", with_line(1, R"({"gesture key": null,)")},
      {"unknown member given twice", with_line(1, R"({"x": 1, "x": true,)")},
      {"kind as an array", with_line(5, R"("kind": {"Recording": ["Opus", 1500]},)")},
      {"kind with an unknown member",
       with_line(
           5, R"("kind": {"Recording": {"duration_ms": 1500, "rate": 48000, "codec": "Opus"}},)")},
      {"codec as a tagged unit",
       with_line(5, R"("kind": {"Recording": {"codec": {"Opus": null}, "duration_ms": 1500}},)")},
      {"blanks everywhere", " \t\r\n" + join(lines()) + " \n\t\r "},
      {"escaped key", with_line(8, R"("h\u006fst": "192.0.2.1:9041")")},
  };
  for (const auto& c : cases) {
    auto got = summary_from_json(c.json);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, lines_summary()) << c.name;
  }
  // The ServiceManifest variant is also accepted in its positional array form.
  Summary manifest = lines_summary();
  manifest.kind = ServiceManifest{65535};
  EXPECT_EQ(*summary_from_json(with_line(5, R"("kind": {"ServiceManifest": [65535]},)")), manifest);
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += piece;
  return out;
}

TEST(SummaryJson, RefusedWithTheirMessages) {
  // Lists the variant names in the order that unknown-variant messages report them.
  const std::string kinds =
      "one of `Recording`, `ServiceManifest`, `StateMachine`, `GesturePath`, `Association`";
  auto six = members();
  six.pop_back();
  std::string six_doc = join(values(six), ",\n", "[");
  std::string seven_doc = six_doc + ",\n\"192.0.2.1:9041\"";
  six_doc += "\n]";

  struct Case {
    const char* name;
    std::string json;
    std::string message;
  } cases[] = {
      {"empty document", "", "EOF while parsing a value at line 1 column 0"},
      {"a number", " 5", "invalid type: integer `5`, expected struct Summary at line 1 column 2"},
      {"a string", "\"Summary\"",
       "invalid type: string \"Summary\", expected struct Summary at line 1 column 9"},
      {"null", "null", "invalid type: null, expected struct Summary at line 1 column 4"},
      {"duplicate digest", with_line(4, R"("digest": [],)"),
       "duplicate field `digest` at line 4 column 8"},
      {"missing host", with_line(8, R"("hostname": "192.0.2.1:9041")"),
       "missing field `host` at line 9 column 1"},
      {"missing everything", "{}", "missing field `gesture_key` at line 1 column 2"},
      {"array of six", six_doc,
       "invalid length 6, expected struct Summary with 7 elements at line 7 column 1"},
      {"array of eight", seven_doc + ",\n1]", "trailing characters at line 8 column 1"},
      {"array with a trailing comma", seven_doc + ",\n]", "trailing comma at line 8 column 1"},
      {"duration_ms 2^32",
       with_line(5, R"("kind": {"Recording": {"codec": "Opus", "duration_ms": 4294967296}},)"),
       "invalid value: integer `4294967296`, expected u32 at line 5 column 65"},
      {"format 65536", with_line(5, R"("kind": {"ServiceManifest": {"format": 65536}},)"),
       "invalid value: integer `65536`, expected u16 at line 5 column 44"},
      {"version as a fraction", with_line(5, R"("kind": {"GesturePath": {"version": 1.0}},)"),
       "invalid type: floating point `1.0`, expected u16 at line 5 column 39"},
      {"published negative", with_line(6, R"("published": -1,)"),
       "invalid value: integer `-1`, expected u64 at line 6 column 15"},
      {"published past u64", with_line(6, R"("published": 18446744073709551616,)"),
       "invalid value: integer `18446744073709551616`, expected u64 at line 6 column 33"},
      {"published with an exponent", with_line(6, R"("published": 2e9,)"),
       "invalid type: floating point `2e9`, expected u64 at line 6 column 16"},
      {"bytes as a string", with_line(7, R"("bytes": "300",)"),
       "invalid type: string \"300\", expected u32 at line 7 column 14"},
      {"kind as a bare name", with_line(5, R"("kind": "Recording",)"),
       "invalid type: unit variant, expected struct variant at line 5 column 19"},
      {"unknown kind", with_line(5, R"("kind": {"Song": {"version": 1}},)"),
       "unknown variant `Song`, expected " + kinds + " at line 5 column 15"},
      {"unknown kind as a bare name", with_line(5, R"("kind": "recording",)"),
       "unknown variant `recording`, expected " + kinds + " at line 5 column 19"},
      {"kind with a second member",
       with_line(5, R"("kind": {"GesturePath": {"version": 1}, "Association": {"version": 1}},)"),
       "invalid length 2, expected map with a single key at line 5 column 70"},
      {"kind as a number", with_line(5, R"("kind": 3,)"), "expected value at line 5 column 9"},
      {"kind as an empty object", with_line(5, R"("kind": {},)"),
       "expected value at line 5 column 10"},
      {"recording without duration", with_line(5, R"("kind": {"Recording": {"codec": "Opus"}},)"),
       "missing field `duration_ms` at line 5 column 39"},
      {"recording with codec twice",
       with_line(5, R"("kind": {"Recording": {"codec": "Opus", "codec": "Opus"}},)"),
       "duplicate field `codec` at line 5 column 47"},
      {"recording as a short array", with_line(5, R"("kind": {"Recording": ["Opus"]},)"),
       "invalid length 1, expected struct variant Kind::Recording with 2 elements at line 5 column "
       "30"},
      {"gesture path as an empty array", with_line(5, R"("kind": {"GesturePath": []},)"),
       "invalid length 0, expected struct variant Kind::GesturePath with 1 element at line 5 "
       "column 26"},
      {"state machine as a number", with_line(5, R"("kind": {"StateMachine": 2},)"),
       "invalid type: integer `2`, expected struct variant Kind::StateMachine at line 5 column 26"},
      {"unknown codec",
       with_line(5, R"("kind": {"Recording": {"codec": "Vorbis", "duration_ms": 1}},)"),
       "unknown variant `Vorbis`, expected `Opus` at line 5 column 40"},
      {"unknown codec, tagged",
       with_line(5, R"("kind": {"Recording": {"codec": {"opus": null}, "duration_ms": 1}},)"),
       "unknown variant `opus`, expected `Opus` at line 5 column 39"},
      {"codec carrying a value",
       with_line(5, R"("kind": {"Recording": {"codec": {"Opus": 1}, "duration_ms": 1}},)"),
       "invalid type: integer `1`, expected unit at line 5 column 42"},
      {"gesture key too short", with_line(2, R"("gesture_key": [1, 2, 3],)"),
       "invalid length 3, expected an array of length 20 at line 2 column 24"},
      {"gesture key as hex", with_line(2, R"("gesture_key": "0102",)"),
       "invalid type: string \"0102\", expected an array of length 20 at line 2 column 21"},
      {"digest byte 256", with_line(3, R"("digest": [256],)"),
       "invalid value: integer `256`, expected u8 at line 3 column 14"},
      {"author too long", with_line(4, "\"author\": [" + repeat("0,", 32) + "0],"),
       "trailing characters at line 4 column 76"},
      {"host as a number", with_line(8, R"("host": 9041)"),
       "invalid type: integer `9041`, expected socket address at line 8 column 12"},
      {"host without a port", with_line(8, R"("host": "192.0.2.1")"),
       "invalid socket address syntax at line 8 column 19"},
      {"host with a bad scope", with_line(8, R"("host": "[fe80::1%eth0]:443")"),
       "invalid socket address syntax at line 8 column 28"},
      {"trailing characters", join(lines()) + "\n}", "trailing characters at line 10 column 1"},
      {"two documents", join(lines()) + " {}", "trailing characters at line 9 column 3"},
      {"unterminated", join(lines()).substr(0, 40), "EOF while parsing a list at line 2 column 38"},
  };
  for (const auto& c : cases) {
    auto got = summary_from_json(c.json);
    // Every case must be refused, and its message must match exactly, position included.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace mirvel::schema::blob
