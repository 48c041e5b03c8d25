/*
 * Checks the JSON line form of pemto_proto requests in both directions. to_json and write_request
 * must produce exactly each text in kAllTypes, and read_request must turn that same text back into
 * an equal Request, so one table entry covers writing and reading at once. Faulty input is judged
 * by its error message with the trailing position cut off. read_pin_policy is driven directly
 * through a json::Reader to cover the object and array forms of a policy.
 */
#include "pemto_proto/request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "schema/wire.h"

namespace mirvel::pemto_proto {
namespace {

// Every variant, with the exact line our program writes for it.
struct WriteCase {
  Request request;
  // Expected output, compared byte for byte; the last entry keeps raw UTF-8 bytes that must pass
  // through unescaped.
  std::string_view text;
};

// Covers both policy values, both materialize modes, Status with and without a hash, and a ttl of
// UINT64_MAX to show the full u64 range is written as a plain decimal.
const WriteCase kAllTypes[] = {
    {Request::Add{"/tmp/a.blob", false},
     R"({"type":"add","path":"/tmp/a.blob","recursive":false})"},
    {Request::Pin{"ab", {true}}, R"({"type":"pin","hash":"ab","policy":{"open_lan":true}})"},
    {Request::Pin{"ab", {false}}, R"({"type":"pin","hash":"ab","policy":{"open_lan":false}})"},
    {Request::Unpin{"ab"}, R"({"type":"unpin","hash":"ab"})"},
    {Request::Materialize{"ab", "/w/ab.out", MaterializeMode::ReflinkOrCopy},
     R"({"type":"materialize","hash":"ab","dest":"/w/ab.out","mode":"reflink-or-copy"})"},
    {Request::Materialize{"ab", "/w/ab.out", MaterializeMode::Copy},
     R"({"type":"materialize","hash":"ab","dest":"/w/ab.out","mode":"copy"})"},
    {Request::Put{"AAEC"}, R"({"type":"put","data":"AAEC"})"},
    {Request::Read{"ab"}, R"({"type":"read","hash":"ab"})"},
    {Request::Status{}, R"({"type":"status"})"},
    {Request::Status{"ab"}, R"({"type":"status","hash":"ab"})"},
    {Request::List{}, R"({"type":"list"})"},
    {Request::TicketExport{"ab"}, R"({"type":"ticket_export","hash":"ab"})"},
    {Request::TicketImport{"t", {false}},
     R"({"type":"ticket_import","ticket":"t","pin_policy":{"open_lan":false}})"},
    {Request::PeerTrust{"n"}, R"({"type":"peer_trust","node_id":"n"})"},
    {Request::PeerUntrust{"n"}, R"({"type":"peer_untrust","node_id":"n"})"},
    {Request::PeerAllowPush{"n", 1800},
     R"({"type":"peer_allow_push","node_id":"n","ttl_secs":1800})"},
    {Request::PeerAllowPush{"n", UINT64_MAX},
     R"({"type":"peer_allow_push","node_id":"n","ttl_secs":18446744073709551615})"},
    {Request::PeerList{}, R"({"type":"peer_list"})"},
    {Request::Push{"ab", "n"}, R"({"type":"push","hash":"ab","node_id":"n"})"},
    {Request::Gc{}, R"({"type":"gc"})"},
    {Request::Subscribe{}, R"({"type":"subscribe"})"},
    // Texts: only the quotation mark, the reverse solidus and control characters are escaped.
    {Request::Add{"/a \"q\" b\\c\nd\x01\x1f\t\b\f\r/caf\xc3\xa9", false},
     "{\"type\":\"add\",\"path\":\"/a \\\"q\\\" b\\\\c\\nd\\u0001\\u001f\\t\\b\\f\\r/caf\xc3\xa9\","
     "\"recursive\":false}"},
};

TEST(PemtoRequest, EveryVariantWritesItsExactLine) {
  // The variant's type() is streamed on failure so the failing case can be told apart.
  for (const auto& c : kAllTypes)
    EXPECT_EQ(to_json(c.request), c.text) << c.request.type();
  // Writing appends: a caller may have put something in front.
  std::string out = "x";
  // The string already holds "x", so a result of just the status line would mean write_request
  // replaced rather than appended.
  write_request(out, Request::Status{});
  EXPECT_EQ(out, R"(x{"type":"status"})");
}

TEST(PemtoRequest, TheDaemonReadsBackWhatTheProgramWrites) {
  for (const auto& c : kAllTypes) {
    // Reading every written text back into an equal Request keeps the reader and writer in
    // agreement.
    auto back = read_request(c.text);
    // ASSERT stops the loop before *back is used on a failed read.
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.request) << c.text;
  }
  // Members in any order, unknown ones skipped.
  auto reordered =
      read_request(R"({"policy":{"open_lan":true,"x":[1]},"z":null,"hash":"h","type":"pin"})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*reordered, Request(Request::Pin{"h", {true}}));
}

std::string without_position(const std::string& message) {
  return message.substr(0, message.rfind(" at line "));
}

TEST(PemtoRequest, FaultyRequestsAreRefusedInWords) {
  struct Case {
    std::string_view text, message;
  } cases[] = {
      {R"({"type":"frobnicate"})",
       "unknown variant `frobnicate`, expected one of `add`, `pin`, `unpin`, `materialize`, "
       "`put`, `read`, `status`, `list`, `ticket_export`, `ticket_import`, `peer_trust`, "
       "`peer_untrust`, `peer_allow_push`, `peer_list`, `push`, `gc`, `subscribe`"},
      {R"({"hash":"h"})", "missing field `type`"},
      {R"({"type":"pin","hash":"h"})", "missing field `policy`"},
      {R"({"type":"read","hash":"h","hash":"g"})", "duplicate field `hash`"},
      {R"({"type":"peer_allow_push","node_id":"n","ttl_secs":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"materialize","hash":"h","dest":"d","mode":"clone"})",
       "unknown variant `clone`, expected `reflink-or-copy` or `copy`"},
      {R"({"type":"put","data":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"status"} {})", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    // ASSERT_FALSE ends the test before error() would be taken from a successful result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(without_position(r.error().message()), c.message) << c.text;
  }
}

// A missing open_lan reads as false, and a nested object's open_lan is skipped along with its
// unknown member, as the first two cases show.
TEST(PemtoRequest, PinPolicyReadsAsAnObjectOrAnArrayAndShowsItsFields) {
  struct Case {
    std::string_view text, result;
  } cases[] = {
      {"{}", "false"},
      {R"({"open_lan":true,"other":{"open_lan":1}})", "true"},
      {R"({"open_lan":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"open_lan":false,"open_lan":true})", "duplicate field `open_lan`"},
      {"[]", "false"},
      {"[true]", "true"},
      {"[true, false]", "invalid length 2, expected 1 element in sequence"},
      {"null", "invalid type: null, expected struct PinPolicy"},
  };
  for (const auto& c : cases) {
    // The policy text is given to a Reader on its own, since read_pin_policy reads from a Reader
    // rather than a whole request line.
    json::Reader r(c.text);
    auto p = read_pin_policy(r);
    // Folds success and failure into one string, so a single table column holds either the value
    // or the message.
    EXPECT_EQ(p ? (p->open_lan ? "true" : "false") : without_position(p.error().message()),
              c.result)
        << c.text;
  }
  // The debug form names the struct and its field, independent of the JSON form.
  EXPECT_EQ(wire::debug(PinPolicy{true}), "PinPolicy { open_lan: true }");
  EXPECT_EQ(wire::debug(PinPolicy{false}), "PinPolicy { open_lan: false }");
}

}  // namespace
}  // namespace mirvel::pemto_proto
