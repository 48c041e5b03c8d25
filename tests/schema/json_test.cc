/*
 * Tests the JSON Reader and Writer: syntax checking with line and column positions, bounded
 * nesting, scalar reads with range and type errors, records read from objects or arrays by field
 * presence, internally and externally tagged enums, and pretty or compact output. The Reader is
 * pull-style: the caller opens a container, steps with next_element or next_key, reads each value
 * with a typed call and ends with finish, which refuses leftover text. Record helpers take a Shape
 * of fields and a callback given each field's index, so one callback serves both the object and
 * the array form of a record.
 */
#include "schema/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace mirvel::schema::json {
namespace {

// Reads a whole document as a value of any kind.
Result<void> check(std::string_view text) {
  // skip validates one value of any kind; finish then refuses anything but whitespace after it, as
  // the "1 2" case shows.
  Reader r(text);
  if (auto s = r.skip(); !s) return s;
  return r.finish();
}

std::string error_of(const Result<void>& r) {
  // "ok" stands for success so that success and every error compare as plain strings.
  return r ? "ok" : r.error().message();
}

TEST(JsonSyntax, WellFormedDocumentsAreAccepted) {
  for (std::string_view ok :
       {"null", "true", "false", "0", "-0", "12", "-12.5e+3", "1E-2", "0.5", "\"\"",
        "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"", "\"caf\xc3\xa9\"", "[]",
        "[1, [2, [3]], {}]", "{}", "{\"a\": {\"b\": [null]}, \"a\": 1}", " \t\r\n[ 1 , 2 ] \n"})
    EXPECT_EQ(error_of(check(ok)), "ok") << ok;
}

TEST(JsonSyntax, MalformedDocumentsAreRefusedWithAPosition) {
  struct Case {
    std::string_view text, message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDE00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\\uD83D\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD83Dx\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD83D\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD83D\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(check(c.text)), c.message) << c.text;
}

TEST(JsonSyntax, NestingDeeperThanTheLimitIsRefusedWithoutRecursingFurther) {
  // Exactly kMaxDepth open brackets are accepted; one more fails at the column of that extra
  // bracket, kMaxDepth + 1.
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_EQ(error_of(check(ok)), "ok");
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(error_of(check(deep)),
            fmt::format("recursion limit exceeded at line 1 column {}", kMaxDepth + 1));
  // Hostile depth far past the limit costs nothing more.
  std::string hostile(1 << 20, '{');
  // A million open braces must fail at the limit rather than recurse a million deep.
  EXPECT_FALSE(check(hostile));
  std::string objects;
  // Each "{\"a\":" is five characters, so the (kMaxDepth + 1)th brace stands at column 5 *
  // kMaxDepth + 1.
  for (size_t i = 0; i <= kMaxDepth; ++i)
    objects += "{\"a\":";
  EXPECT_EQ(error_of(check(objects)),
            fmt::format("recursion limit exceeded at line 1 column {}", 5 * kMaxDepth + 1));
}

TEST(JsonScalars, StringsUnescape) {
  // A surrogate pair escape becomes one four-byte UTF-8 sequence, and raw UTF-8 passes through
  // unchanged.
  Reader r(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20AC\uD83D\uDE00", "caf)"
           "\xc3\xa9"
           R"("])");
  ASSERT_TRUE(r.begin_array());
  std::vector<std::string> got;
  while (*r.next_element())
    got.push_back(*r.read_string("a string"));
  EXPECT_EQ(got, (std::vector<std::string>{"a\"b\\c/d\b\f\n\r\t",
                                           "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "caf\xc3\xa9"}));
}

// read_uint(max, name) refuses integers above max with "invalid value" and other kinds with
// "invalid type", naming the expected value after "expected"; negative text, even -0, is refused,
// and numbers past 2^64-1 are quoted whole. The column is the end of the offending token.
TEST(JsonScalars, IntegersWithinTheirRange) {
  struct Case {
    std::string_view text;
    uint64_t max;
    std::string_view result;  // the value, or the message
  } cases[] = {
      {"0", 255, "0"},
      {"255", 255, "255"},
      {"256", 255, "invalid value: integer `256`, expected T at line 1 column 3"},
      {"4294967295", 4294967295, "4294967295"},
      {"4294967296", 4294967295,
       "invalid value: integer `4294967296`, expected T at line 1 column 10"},
      {"18446744073709551615", UINT64_MAX, "18446744073709551615"},
      {"18446744073709551616", UINT64_MAX,
       "invalid value: integer `18446744073709551616`, expected T at line 1 column 20"},
      {"99999999999999999999999", UINT64_MAX,
       "invalid value: integer `99999999999999999999999`, expected T at line 1 column 23"},
      {"-1", UINT64_MAX, "invalid value: integer `-1`, expected T at line 1 column 2"},
      {"-0", UINT64_MAX, "invalid value: integer `-0`, expected T at line 1 column 2"},
      {"1.0", UINT64_MAX, "invalid type: floating point `1.0`, expected T at line 1 column 3"},
      {"1e3", UINT64_MAX, "invalid type: floating point `1e3`, expected T at line 1 column 3"},
      {"\"1\"", UINT64_MAX, "invalid type: string \"1\", expected T at line 1 column 3"},
      {"true", UINT64_MAX, "invalid type: boolean `true`, expected T at line 1 column 4"},
      {"null", UINT64_MAX, "invalid type: null, expected T at line 1 column 4"},
      {" [1]", UINT64_MAX, "invalid type: sequence, expected T at line 1 column 2"},
      {"{}", UINT64_MAX, "invalid type: map, expected T at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto v = r.read_uint(c.max, "T");
    EXPECT_EQ(v ? std::to_string(*v) : v.error().message(), c.result) << c.text;
  }
}

TEST(JsonScalars, BoolsNullsAndTheirMismatches) {
  Reader r("[true, false, null, \"x\\ny\", 3]");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_bool("a boolean"), true);
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_bool("a boolean"), false);
  ASSERT_TRUE(*r.next_element());
  EXPECT_TRUE(r.read_null("unit"));
  ASSERT_TRUE(*r.next_element());
  // The mismatch message shows the string re-escaped, so the newline appears as \n; column 26 is
  // its closing quote.
  EXPECT_EQ(r.read_bool("a boolean").error().message(),
            "invalid type: string \"x\\ny\", expected a boolean at line 1 column 26");
}

// A record with every kind of presence, read the serde way.
struct Rec {
  uint64_t a = 0;
  std::optional<std::string> b;
  bool c = false;
  std::vector<uint64_t> d;
};

constexpr Field kRecFields[] = {
    {"a"}, {"b", Presence::Optional}, {"c"}, {"d", Presence::Defaulted}};

// The callback's index f follows kRecFields order; the same callback serves the object form and
// the array form, and finish refuses text after the record.
Result<Rec> read_rec(std::string_view text, Excess excess) {
  Shape shape{"struct Rec", kRecFields, excess};
  Reader r(text);
  Rec rec;
  auto ok = read_struct(r, shape, [&](Reader& r, size_t f) -> Result<void> {
    switch (f) {
      case 0:
        return assign(rec.a, r.read_uint(UINT64_MAX, "u64"));
      case 1: {
        // Peeking first lets a null b leave the optional empty instead of failing read_string.
        auto t = r.peek();
        if (!t) return unexpected(std::move(t.error()));
        if (*t == Type::Null) return r.read_null("a string");
        return assign(rec.b, r.read_string("a string"));
      }
      case 2:
        return assign(rec.c, r.read_bool("a boolean"));
      default:
        return read_array(r, "a sequence", [&](Reader& r, size_t) -> Result<void> {
          auto v = r.read_uint(UINT64_MAX, "u64");
          if (!v) return unexpected(std::move(v.error()));
          rec.d.push_back(*v);
          return {};
        });
    }
  });
  if (!ok) return unexpected(std::move(ok.error()));
  if (auto end = r.finish(); !end) return unexpected(std::move(end.error()));
  return rec;
}

std::string show(const Result<Rec>& r) {
  if (!r) return r.error().message();
  std::string d;
  for (auto v : r->d)
    d += fmt::format("{},", v);
  return fmt::format("a={} b={} c={} d=[{}]", r->a, r->b ? *r->b : "none", r->c, d);
}

// Unknown keys are skipped even when repeated or when their value holds duplicate keys; missing
// fields are reported at the closing brace. In the array form elements fill fields by position:
// too few gives "invalid length", and an extra element gives "trailing characters" under
// Excess::TrailingCharacters but a full count of elements under Excess::InvalidLength.
TEST(JsonRecords, ObjectsAndArraysByPresence) {
  struct Case {
    std::string_view text;
    Excess excess;
    std::string_view result;
  } cases[] = {
      {R"({"a": 1, "b": "x", "c": true, "d": [2, 3]})", Excess::TrailingCharacters,
       "a=1 b=x c=true d=[2,3,]"},
      {R"({"c": false, "a": 7})", Excess::TrailingCharacters, "a=7 b=none c=false d=[]"},
      {R"({"c": true, "zz": [{"a": 1, "a": 2}], "a": 1, "zz": 5})", Excess::TrailingCharacters,
       "a=1 b=none c=true d=[]"},
      {R"({"c": true})", Excess::TrailingCharacters, "missing field `a` at line 1 column 11"},
      {R"({"a": 1, "b": null})", Excess::TrailingCharacters,
       "missing field `c` at line 1 column 19"},
      {R"({"a": 1, "c": true, "a": 2})", Excess::TrailingCharacters,
       "duplicate field `a` at line 1 column 23"},
      {R"({"a": 1, "c": true, "d": null})", Excess::TrailingCharacters,
       "invalid type: null, expected a sequence at line 1 column 29"},
      {R"([1, "x", true, [4]])", Excess::TrailingCharacters, "a=1 b=x c=true d=[4,]"},
      {R"([1, null, true])", Excess::TrailingCharacters, "a=1 b=none c=true d=[]"},
      {R"([1])", Excess::TrailingCharacters,
       "invalid length 1, expected struct Rec with 4 elements at line 1 column 3"},
      {R"([])", Excess::TrailingCharacters,
       "invalid length 0, expected struct Rec with 4 elements at line 1 column 2"},
      {R"([1, null])", Excess::TrailingCharacters,
       "invalid length 2, expected struct Rec with 4 elements at line 1 column 9"},
      {R"([1, null, true, [], 9])", Excess::TrailingCharacters,
       "trailing characters at line 1 column 21"},
      {R"([1, null, true, [],])", Excess::TrailingCharacters, "trailing comma at line 1 column 20"},
      {R"([1, null, true, [], 9, 10])", Excess::InvalidLength,
       "invalid length 6, expected 4 elements in sequence at line 1 column 26"},
      {R"([1, null, true, []])", Excess::InvalidLength, "a=1 b=none c=true d=[]"},
      {R"("rec")", Excess::TrailingCharacters,
       "invalid type: string \"rec\", expected struct Rec at line 1 column 5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(read_rec(c.text, c.excess)), c.result) << c.text;
}

// read_array_fields reads fields after a tag element already taken, and its lengths count fields
// only: ["added", "h"] reports 1, and the fourth element makes 3.
TEST(JsonRecords, PiecesServeRecordsWhoseTagComesFirstOrLast) {
  // An array whose first element is a tag, then the fields.
  constexpr Field fields[] = {{"hash"}, {"bytes"}};
  Shape shape{"struct variant Reply::Added", fields, Excess::InvalidLength};
  auto tagged_array = [&](std::string_view text) {
    Reader r(text);
    if (auto b = r.begin_array(); !b) return b.error().message();
    if (!*r.next_element()) return std::string("no tag");
    auto tag = r.read_string("variant identifier");
    return error_of(read_array_fields(r, shape, [](Reader& r, size_t) { return r.skip(); })) +
           " after " + *tag;
  };
  EXPECT_EQ(tagged_array(R"(["added", "h", 3])"), "ok after added");
  EXPECT_EQ(tagged_array(R"(["added", "h"])"),
            "invalid length 1, expected struct variant Reply::Added with 2 elements at line 1 "
            "column 14 after added");
  EXPECT_EQ(tagged_array(R"(["added", "h", 3, 4])"),
            "invalid length 3, expected 2 elements in sequence at line 1 column 20 after added");

  // Members walked by hand, the tag wherever it stands.
  auto by_hand = [&](std::string_view text) {
    Reader r(text);
    // FieldTracker is fed only field keys: take reports a duplicate, finish reports a missing
    // field once the object is closed, and keys not in the shape pass, as "x" does here.
    FieldTracker tracker(shape);
    std::string tag = "none";
    if (auto b = r.begin_object(); !b) return b.error().message();
    for (;;) {
      auto key = r.next_key();
      if (!key) return key.error().message();
      if (!*key) break;
      if (**key == "kind") {
        tag = *r.read_string("variant identifier");
        continue;
      }
      auto field = tracker.take(r, **key);
      if (!field) return field.error().message();
      if (auto s = r.skip(); !s) return s.error().message();
    }
    return error_of(tracker.finish(r)) + " " + tag;
  };
  EXPECT_EQ(by_hand(R"({"bytes": 1, "x": 2, "hash": "h", "kind": "added"})"), "ok added");
  EXPECT_EQ(by_hand(R"({"bytes": 1, "kind": "added", "bytes": 2})"),
            "duplicate field `bytes` at line 1 column 37");
  EXPECT_EQ(by_hand(R"({"kind": "added", "bytes": 1})"),
            "missing field `hash` at line 1 column 29 added");
}

// The tag may come anywhere in an object, and fields are handed to the callback in document order,
// so "added 3 h" comes before "hash". A bad tag fails as soon as it is read, before the broken
// rest. For "done" the callback reads nothing: remaining object members are ignored, but an
// array's extra element is refused and an empty array lacks the tag.
TEST(JsonRecords, InternallyTaggedRecordsFindTheirTagAnywhere) {
  constexpr std::string_view kinds[] = {"added", "done"};
  constexpr Field added_fields[] = {{"hash"}, {"bytes"}};
  const Shape added{"struct variant Reply::Added", added_fields, Excess::InvalidLength};
  auto read = [&](std::string_view text) -> std::string {
    Reader r(text);
    std::string got;
    auto ok = read_internally_tagged(
        r, "kind", kinds, "enum Reply", [&](size_t v, TaggedContent& c) -> Result<void> {
          got = std::string(kinds[v]);
          if (v == 1) return {};  // reads nothing: an array's excess is still refused
          return c.read_fields(added, [&](Reader& r, size_t f) -> Result<void> {
            if (f == 0) {
              auto h = r.read_string("a string");
              if (!h) return unexpected(std::move(h.error()));
              got += " " + *h;
              return {};
            }
            auto n = r.read_uint(UINT64_MAX, "u64");
            if (!n) return unexpected(std::move(n.error()));
            got += fmt::format(" {}", *n);
            return {};
          });
        });
    if (!ok) return ok.error().message();
    if (auto end = r.finish(); !end) return end.error().message();
    return got;
  };
  struct Case {
    std::string_view text, result;
  } cases[] = {
      {R"({"kind": "added", "hash": "h", "bytes": 3})", "added h 3"},
      {R"({"bytes": 3, "x": {"y": [1]}, "hash": "h", "kind": "added"})", "added 3 h"},
      {R"({"bytes": "3", "kind": "added"})",
       "invalid type: string \"3\", expected u64 at line 1 column 13"},
      {R"({"kind": "added", "kind": "added"})", "duplicate field `kind` at line 1 column 24"},
      {R"({"hash": "h", "bytes": 3})", "missing field `kind` at line 1 column 25"},
      {R"({"hash": "h", "kind": "added", "hash": "g", "bytes": 1})",
       "duplicate field `hash` at line 1 column 37"},
      {R"({"kind": "added", "hash": "h"})", "missing field `bytes` at line 1 column 30"},
      // The tag is judged before the rest of the object is read.
      {R"({"kind": "Added", "hash": nonsense)",
       "unknown variant `Added`, expected `added` or `done` at line 1 column 16"},
      {R"({"kind": 1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"({"kind": "done", "anything": [1, 2], "anything": null})", "done"},
      {R"(["added", "h", 3])", "added h 3"},
      {R"(["added", "h"])",
       "invalid length 1, expected struct variant Reply::Added with 2 elements at line 1 column "
       "14"},
      {R"(["done"])", "done"},
      {R"(["done", 1])", "invalid length 1, expected 0 elements in sequence at line 1 column 11"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"("added")", "invalid type: string \"added\", expected enum Reply at line 1 column 7"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read(c.text), c.result) << c.text;
}

// Lengths are worded in the singular for a one-field shape, in both the too-short and too-long
// messages.
TEST(JsonRecords, OneFieldRecordsSayElementNotElements) {
  constexpr Field fields[] = {{"x"}};
  Shape shape{"struct One", fields, Excess::InvalidLength};
  auto read = [&](std::string_view text) {
    Reader r(text);
    return error_of(read_struct(r, shape, [](Reader& r, size_t) { return r.skip(); }));
  };
  EXPECT_EQ(read("[]"), "invalid length 0, expected struct One with 1 element at line 1 column 2");
  EXPECT_EQ(read("[1, 2]"), "invalid length 2, expected 1 element in sequence at line 1 column 6");
}

TEST(JsonEnums, NamesAndTheirExpectations) {
  constexpr std::string_view one[] = {"Opus"};
  constexpr std::string_view two[] = {"A", "B"};
  constexpr std::string_view three[] = {"bad_request", "io", "not_found"};
  // one_of lists one name bare, two joined by "or", and three or more after "one of".
  EXPECT_EQ(one_of(one), "`Opus`");
  EXPECT_EQ(one_of(two), "`A` or `B`");
  EXPECT_EQ(one_of(three), "one of `bad_request`, `io`, `not_found`");

  // read_enum takes a bare string or a map of one key; unit_variant then requires null as that
  // key's value, and a second key gives "invalid length 2".
  auto read = [&](std::string_view text) -> std::string {
    Reader r(text);
    size_t got = 99;
    auto ok = read_enum(r, three, [&](Reader& r, size_t i, VariantForm form) {
      got = i;
      return unit_variant(r, form);
    });
    if (!ok) return ok.error().message();
    return std::to_string(got);
  };
  EXPECT_EQ(read(R"("io")"), "1");
  EXPECT_EQ(read(R"({"not_found": null})"), "2");
  EXPECT_EQ(read(R"("IO")"),
            "unknown variant `IO`, expected one of `bad_request`, `io`, `not_found` at line 1 "
            "column 4");
  EXPECT_EQ(read(R"({"io": 1})"), "invalid type: integer `1`, expected unit at line 1 column 8");
  EXPECT_EQ(read("7"), "expected value at line 1 column 1");
  EXPECT_EQ(read(R"({"io": null, "io": null})"),
            "invalid length 2, expected map with a single key at line 1 column 24");
}

TEST(JsonReader, AValueKeptByItsOffsetReadsAgainWithItsOwnPositions) {
  // How an internally tagged record reads members that come before its tag.
  std::string_view text = "{\"n\": \n  \"x\", \"kind\": \"k\"}";
  Reader r(text);
  ASSERT_TRUE(r.begin_object());
  ASSERT_EQ(**r.next_key(), "n");
  size_t kept = r.offset();
  ASSERT_TRUE(r.skip());
  ASSERT_EQ(**r.next_key(), "kind");
  ASSERT_EQ(*r.read_string("a string"), "k");
  ASSERT_FALSE(*r.next_key());
  ASSERT_TRUE(r.finish());
  Reader again(text, kept);
  EXPECT_EQ(again.read_uint(10, "u64").error().message(),
            "invalid type: string \"x\", expected u64 at line 2 column 5");
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
  // indent nullopt writes compact text; level sets the indentation nested lines start from, while
  // the first brace itself gets none, and empty containers stay {} or [] in both layouts.
  auto write = [](std::optional<std::string_view> indent, size_t level) {
    std::string out;
    Writer w(out, indent, level);
    w.begin_object();
    w.key("type");
    w.string("pin");
    w.key("list");
    w.begin_array();
    w.uint(1);
    w.boolean(true);
    w.null();
    w.end_array();
    w.key("empty");
    w.begin_object();
    w.end_object();
    w.key("none");
    w.begin_array();
    w.end_array();
    w.key("policy");
    w.begin_object();
    w.key("open_lan");
    w.boolean(false);
    w.end_object();
    w.end_object();
    return out;
  };
  EXPECT_EQ(
      write(std::nullopt, 0),
      R"({"type":"pin","list":[1,true,null],"empty":{},"none":[],"policy":{"open_lan":false}})");
  EXPECT_EQ(write("  ", 0), R"({
  "type": "pin",
  "list": [
    1,
    true,
    null
  ],
  "empty": {},
  "none": [],
  "policy": {
    "open_lan": false
  }
})");
  EXPECT_EQ(
      write("\t", 1),
      "{\n\t\t\"type\": \"pin\",\n\t\t\"list\": [\n\t\t\t1,\n\t\t\ttrue,\n\t\t\tnull\n\t\t],\n"
      "\t\t\"empty\": {},\n\t\t\"none\": [],\n\t\t\"policy\": {\n\t\t\t\"open_lan\": false\n"
      "\t\t}\n\t}");
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  append_string(out, "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f caf\xc3\xa9");
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f caf\xc3\xa9\"");
  Reader r(out);
  EXPECT_EQ(*r.read_string("a string"), "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f caf\xc3\xa9");
}

}  // namespace
}  // namespace mirvel::schema::json
