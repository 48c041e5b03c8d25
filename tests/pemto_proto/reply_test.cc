/*
 * Tests the reader of daemon replies. read_envelope parses an envelope of ok, data and error,
 * either as an object with named members or as an array by position, with data read as a
 * kind-tagged ResponseData. Each expectation is a string: show turns a parsed envelope into "ok=…
 * data=… error=…" using each part's debug form, or returns the reader's message without its
 * position. That way accepted and refused inputs compare the same way. The last test writes each
 * kind with to_json and reads it back, so the writer and reader are checked against each other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pemto_proto/envelope.h"
#include "pemto_proto/response.h"
#include "schema/wire.h"

namespace mirvel::pemto_proto {
namespace {

// Cuts from the last " at line " onward, so expectations do not depend on where the reader
// stopped. A message without that suffix stays whole, because rfind gives npos and substr then
// keeps everything.
std::string without_position(const std::string& message) {
  return message.substr(0, message.rfind(" at line "));
}

// An envelope in one line: "ok=true data=Done error=None", or the reader's message.
std::string show(std::string_view text) {
  auto e = read_envelope(text);
  if (!e) return without_position(e.error().message());
  // A missing error prints as None, the same way as a missing data member.
  std::string error = "None";
  if (e->error) error = wire::debug(*e->error);
  // data uses ResponseData::debug, the same form the DiagnosticForms test expects in messages.
  return fmt::format("ok={} data={} error={}", e->ok, e->data ? e->data->debug() : "None", error);
}

// The reply of a successful request: `data` placed in an envelope.
std::string show_data(std::string_view data) {
  // The doubled braces are fmt's escape for literal braces. data goes in unchanged, so broken data
  // text reaches the reader exactly as written in a case.
  return show(fmt::format(R"({{"ok":true,"data":{}}})", data));
}

// The tail of every unknown-kind message: the twelve wire names in order. Cases in the faulty-data
// test write KINDS for it.
constexpr std::string_view kKindList =
    "one of `added`, `pinned`, `done`, `materialized`, `bytes`, `status`, `hash_status`, "
    "`pins`, `ticket`, `peers`, `gc_done`, `pushed`";

// The cases below fix these rules. ok is required and must be a boolean. data and error may be
// absent. A repeated known member fails, while unknown members are skipped even when repeated.
// error.code takes only the listed lower-case names, also as a one-key map. An error may be a
// two-element array. An array envelope reads by position, may stop after ok, and fails when empty
// or longer than three. Only blanks, tabs, CR and LF may follow the value.
TEST(PemtoEnvelope, ReadsByTheRulesOfTheEnvelope) {
  struct Case {
    std::string_view text;
    std::string result;
  } cases[] = {
      {R"({"ok":true,"data":null})", "ok=true data=None error=None"},
      {R"({"ok":true})", "ok=true data=None error=None"},
      {R"({"data":null})", "missing field `ok`"},
      {R"({"ok":false,"error":{"code":"not_found","message":"no such hash"}})",
       R"(ok=false data=None error=ApiError { code: NotFound, message: "no such hash" })"},
      {R"({"ok":false,"error":{"message":"m","code":"io","extra":[1]}})",
       R"(ok=false data=None error=ApiError { code: Io, message: "m" })"},
      {R"({"ok":false,"error":{"code":"gone","message":"lost"}})",
       "unknown variant `gone`, expected one of `bad_request`, `invalid_argument`, `not_found`, "
       "`io`, `internal`, `unimplemented`"},
      {R"({"ok":false,"error":{"code":"IO","message":"lost"}})",
       "unknown variant `IO`, expected one of `bad_request`, `invalid_argument`, `not_found`, "
       "`io`, `internal`, `unimplemented`"},
      {R"({"ok":false,"error":{"code":{"internal":null},"message":"m"}})",
       R"(ok=false data=None error=ApiError { code: Internal, message: "m" })"},
      {R"({"ok":false,"error":{"code":3,"message":"m"}})", "expected value"},
      {R"({"ok":false,"error":{"code":"io"}})", "missing field `message`"},
      {R"({"ok":false,"error":{"message":7}})", "invalid type: integer `7`, expected a string"},
      {R"({"ok":false,"error":{}})", "missing field `code`"},
      {R"({"ok":false,"error":{"code":"io","message":"a","code":"io"}})", "duplicate field `code`"},
      {R"({"ok":false,"error":["unimplemented","later"]})",
       R"(ok=false data=None error=ApiError { code: Unimplemented, message: "later" })"},
      {R"({"ok":false,"error":[]})", "invalid length 0, expected struct ApiError with 2 elements"},
      {R"({"ok":false,"error":["io"]})",
       "invalid length 1, expected struct ApiError with 2 elements"},
      {R"({"ok":false,"error":["io","m",3]})", "trailing characters"},
      {R"({"ok":false,"error":"io"})", "invalid type: string \"io\", expected struct ApiError"},
      {R"({"ok":true,"ok":false})", "duplicate field `ok`"},
      {R"({"ok":true,"data":{"kind":"done"},"data":null})", "duplicate field `data`"},
      {R"({"x":{"ok":1},"ok":true,"y":[[["deep"]]],"x":2})", "ok=true data=None error=None"},
      {R"({"ok":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"ok":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"ok":null})", "invalid type: null, expected a boolean"},
      {"[true]", "ok=true data=None error=None"},
      {R"([false,null,{"code":"io","message":"m"}])",
       R"(ok=false data=None error=ApiError { code: Io, message: "m" })"},
      {R"([true,{"kind":"done"}])", "ok=true data=Done error=None"},
      {"[]", "invalid length 0, expected struct Envelope with 3 elements"},
      {"[true,null,null,null]", "trailing characters"},
      {"[true,null,null,]", "trailing comma"},
      {R"("ok")", "invalid type: string \"ok\", expected struct Envelope"},
      {"true", "invalid type: boolean `true`, expected struct Envelope"},
      // Both optional members present: the record keeps both; what that means is the caller's.
      {R"({"ok":true,"data":{"kind":"pinned","hash":"h"},"error":{"code":"io","message":"m"}})",
       R"(ok=true data=Pinned { hash: "h" } error=ApiError { code: Io, message: "m" })"},
      // After the value only blanks, tabs, carriage returns and line feeds.
      {"{\"ok\":true} \t\r\n", "ok=true data=None error=None"},
      {"{\"ok\":true} x", "trailing characters"},
      {"{\"ok\":true}{}", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"({"ok":true)", "EOF while parsing an object"},
      // A fault inside "data" fails the whole envelope.
      {R"({"ok":true,"data":{"kind":"nope"}})",
       fmt::format("unknown variant `nope`, expected {}", kKindList)},
  };
  // Streaming the input on failure shows which case broke.
  for (const auto& c : cases)
    EXPECT_EQ(show(c.text), c.result) << c.text;
}

// Each kind's JSON maps to one debug form. Optional fields that are absent read as None and
// present ones as Some(…). A byte count at the u64 maximum, 18446744073709551615, reads exactly.
TEST(PemtoReply, ReadsEveryKindAndShowsItsDiagnosticForm) {
  struct Case {
    std::string_view data, result;
  } cases[] = {
      {R"({"kind":"added","hash":"ab","bytes":3})", R"(Added { hash: "ab", bytes: 3 })"},
      {R"({"kind":"pinned","hash":"ab"})", R"(Pinned { hash: "ab" })"},
      {R"({"kind":"done"})", "Done"},
      {R"({"kind":"materialized","bytes":9,"reflinked":false})",
       "Materialized { bytes: 9, reflinked: false }"},
      {R"({"kind":"bytes","data":"q\"b\\s\n"})", R"(Bytes { data: "q\"b\\s\n" })"},
      {R"({"kind":"status","version":"0.4","protocol":1,"node_id":"n1","store_path":"/s",)"
       R"("pins":2,"connected_peers":0,"relays":[{"url":"https://r/","connected":true,)"
       R"("auth_denied":"no"}]})",
       R"(Status(GlobalStatus { version: "0.4", protocol: 1, node_id: Some("n1"), )"
       R"(store_path: "/s", pins: 2, connected_peers: 0, relays: [RelayInfo { url: "https://r/", )"
       R"(connected: true, last_error: None, auth_denied: Some("no") }] }))"},
      {R"({"kind":"hash_status","hash":"h","have_bytes":3,"total_bytes":3,"complete":true,)"
       R"("pinned":false,"active_peers":["p","q"]})",
       R"(HashStatus(HashStatus { hash: "h", have_bytes: 3, total_bytes: Some(3), )"
       R"(complete: true, pinned: false, active_peers: ["p", "q"] }))"},
      {R"({"kind":"pins","pins":[{"hash":"h","policy":{"open_lan":true},"complete":false,)"
       R"("have_bytes":0}]})",
       R"(Pins { pins: [PinInfo { hash: "h", policy: PinPolicy { open_lan: true }, )"
       R"(complete: false, have_bytes: 0, total_bytes: None }] })"},
      {R"({"kind":"pins","pins":[]})", "Pins { pins: [] }"},
      {R"({"kind":"ticket","ticket":"t"})", R"(Ticket { ticket: "t" })"},
      {R"({"kind":"peers","peers":[{"node_id":"n","connected":false}]})",
       R"(Peers { peers: [PeerInfo { node_id: "n", connected: false }] })"},
      {R"({"kind":"peers","peers":[]})", "Peers { peers: [] }"},
      {R"({"kind":"gc_done","blobs_removed":4})", "GcDone { blobs_removed: 4 }"},
      {R"({"kind":"pushed","hash":"h","bytes":18446744073709551615})",
       R"(Pushed { hash: "h", bytes: 18446744073709551615 })"},
  };
  // show_data wraps each data in a success envelope, so every expectation carries the same ok=true
  // … error=None framing.
  for (const auto& c : cases)
    EXPECT_EQ(show_data(c.data), fmt::format("ok=true data={} error=None", c.result)) << c.data;
}

// Covers the kind tag found anywhere among the members, and numbers outside u64 or u32 or written
// as floats. Records nested in lists fail the whole reply. Arrays read by position with the kind
// first, e.g. ["pinned","h"] gives Pinned. Too few elements name the struct's expected count, and
// too many name the sequence length.
TEST(PemtoReply, RefusesFaultyDataInTheReadersWords) {
  struct Case {
    std::string_view data, result;
  } cases[] = {
      // The kind: anywhere among the members, judged as soon as it is met.
      {R"({"hash":"h","bytes":1,"kind":"added"})", R"(Added { hash: "h", bytes: 1 })"},
      {R"({"kind":"done","kind":"done"})", "duplicate field `kind`"},
      {R"({"hash":"h"})", "missing field `kind`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"list"})", "unknown variant `list`, expected KINDS"},
      {R"({"kind":"Added","hash":"h","bytes":1})", "unknown variant `Added`, expected KINDS"},
      {R"({"kind":"nope","then":garbage)", "unknown variant `nope`, expected KINDS"},
      {R"("added")",
       "invalid type: string \"added\", expected internally tagged enum ResponseData"},
      {"7", "invalid type: integer `7`, expected internally tagged enum ResponseData"},
      // Members beside the kind.
      {R"({"kind":"done","x":1,"y":{"z":[]},"x":2})", "Done"},
      {R"({"kind":"added","hash":"h","bytes":1,"hash":"g"})", "duplicate field `hash`"},
      {R"({"kind":"added","hash":"h","bytes":1,"u":1,"u":2})", R"(Added { hash: "h", bytes: 1 })"},
      {R"({"kind":"added","hash":"h","bytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"added","hash":"h","bytes":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"kind":"added","hash":"h","bytes":1e3})",
       "invalid type: floating point `1e3`, expected u64"},
      {R"({"kind":"added","hash":"h","bytes":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"kind":"added","bytes":1})", "missing field `hash`"},
      {R"({"kind":"materialized","bytes":1,"reflinked":"no"})",
       "invalid type: string \"no\", expected a boolean"},
      // GlobalStatus.
      {R"({"kind":"status","version":"v","protocol":1,"store_path":"/s","pins":0,)"
       R"("connected_peers":0})",
       R"(Status(GlobalStatus { version: "v", protocol: 1, node_id: None, store_path: "/s", )"
       R"(pins: 0, connected_peers: 0, relays: [] }))"},
      {R"({"kind":"status","version":"v","protocol":1,"node_id":null,"store_path":"/s",)"
       R"("pins":0,"connected_peers":0,"relays":null})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"status","version":"v","protocol":4294967296,"store_path":"/s","pins":0,)"
       R"("connected_peers":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"status","version":"v","protocol":1,"pins":0,"connected_peers":0})",
       "missing field `store_path`"},
      {R"({"kind":"status","status":{"version":"v","protocol":1,"store_path":"/s","pins":0,)"
       R"("connected_peers":0}})",
       "missing field `version`"},
      {R"({"kind":"status","version":"v","protocol":1,"store_path":"/s","pins":0,)"
       R"("connected_peers":0,"relays":[{"url":"u","connected":false,"last_error":null,)"
       R"("auth_denied":null}]})",
       R"(Status(GlobalStatus { version: "v", protocol: 1, node_id: None, store_path: "/s", )"
       R"(pins: 0, connected_peers: 0, relays: [RelayInfo { url: "u", connected: false, )"
       R"(last_error: None, auth_denied: None }] }))"},
      {R"({"kind":"status","version":"v","protocol":1,"store_path":"/s","pins":0,)"
       R"("connected_peers":0,"relays":[{"url":"u"}]})",
       "missing field `connected`"},
      // HashStatus: required keys are named in table order.
      {R"({"kind":"hash_status","have_bytes":0,"pinned":false,"active_peers":[]})",
       "missing field `hash`"},
      {R"({"kind":"hash_status","hash":"h","have_bytes":0,"complete":false,"pinned":false})",
       "missing field `active_peers`"},
      {R"({"kind":"hash_status","hash":"h","have_bytes":0,"complete":false,"pinned":false,)"
       R"("active_peers":[1]})",
       "invalid type: integer `1`, expected a string"},
      // Lists of records fail as a whole.
      {R"({"kind":"pins","pins":[{"hash":"a","policy":{},"complete":true,"have_bytes":1},)"
       R"({"hash":"b","complete":true,"have_bytes":1}]})",
       "missing field `policy`"},
      {R"({"kind":"pins","pins":[{"hash":"a","policy":{"open_lan":1},"complete":true,)"
       R"("have_bytes":1}]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"peers","peers":{}})", "invalid type: map, expected a sequence"},
      {R"({"kind":"peers","peers":["n"]})", "invalid type: string \"n\", expected struct PeerInfo"},
      // Arrays read by position, the kind first.
      {R"(["pinned","h"])", R"(Pinned { hash: "h" })"},
      {R"(["pinned"])",
       "invalid length 0, expected struct variant ResponseData::Pinned with 1 element"},
      {R"(["added","h"])",
       "invalid length 1, expected struct variant ResponseData::Added with 2 elements"},
      {R"(["added","h",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["done"])", "Done"},
      {R"(["done",1])", "invalid length 1, expected 0 elements in sequence"},
      {"[]", "missing field `kind`"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["status","v",1,null,"/s",2,0])",
       R"(Status(GlobalStatus { version: "v", protocol: 1, node_id: None, store_path: "/s", )"
       R"(pins: 2, connected_peers: 0, relays: [] }))"},
      {R"(["status","v",1])", "invalid length 2, expected struct GlobalStatus with 7 elements"},
      {R"(["status","v",1,null,"/s",2,0,[],9])",
       "invalid length 8, expected 7 elements in sequence"},
      {R"(["hash_status","h",1])", "invalid length 2, expected struct HashStatus with 6 elements"},
      {R"(["hash_status","h",1,null,true,false,[]])",
       R"(HashStatus(HashStatus { hash: "h", have_bytes: 1, total_bytes: None, complete: true, )"
       R"(pinned: false, active_peers: [] }))"},
      {R"(["pins",[["h",[true],false,0]]])",
       R"(Pins { pins: [PinInfo { hash: "h", policy: PinPolicy { open_lan: true }, )"
       R"(complete: false, have_bytes: 0, total_bytes: None }] })"},
      {R"(["pins",[["h",[],false]]])", "invalid length 3, expected struct PinInfo with 5 elements"},
      {R"(["status","v",1,null,"/s",2,0,[["u",true]]])",
       R"(Status(GlobalStatus { version: "v", protocol: 1, node_id: None, store_path: "/s", )"
       R"(pins: 2, connected_peers: 0, relays: [RelayInfo { url: "u", connected: true, )"
       R"(last_error: None, auth_denied: None }] }))"},
      {R"(["status","v",1,null,"/s",2,0,[["u"]]])",
       "invalid length 1, expected struct RelayInfo with 4 elements"},
      {R"(["peers",[["n"]]])", "invalid length 1, expected struct PeerInfo with 2 elements"},
      {R"(["peers",[["n",true,1]]])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) {
    std::string want(c.result);
    // KINDS keeps each case short. One replacement is enough, since each message holds the word
    // once.
    if (auto at = want.find("KINDS"); at != std::string::npos) want.replace(at, 5, kKindList);
    // A result that starts with one of these debug forms is a successful read, so it gets the
    // success framing. Any other result is an error message and is compared bare.
    if (want.find("Added {") == 0 || want.find("Done") == 0 || want.find("Status(") == 0 ||
        want.find("HashStatus(") == 0 || want.find("Pins {") == 0 || want.find("Pinned {") == 0)
      want = fmt::format("ok=true data={} error=None", want);
    EXPECT_EQ(show_data(c.data), want) << c.data;
  }
}

TEST(PemtoReply, DiagnosticFormsGoIntoMessagesAsTheyStand) {
  // The debug form is used in messages as it stands, e.g. Done for a unit kind.
  EXPECT_EQ(fmt::format("unexpected pin reply: {}", ResponseData(ResponseData::Done{}).debug()),
            "unexpected pin reply: Done");
  EXPECT_EQ(ResponseData(ResponseData::Ticket{"a\x01"}).debug(), "Ticket { ticket: \"a\\u{1}\" }");
  // kind() gives the wire name, here hash_status, even for a default-built record.
  EXPECT_EQ(ResponseData(ResponseData::HashStatus{}).kind(), "hash_status");
}

// What the daemon writes, our program reads back unchanged.
TEST(PemtoReply, EveryKindSurvivesTheDaemonsWriterAndOurReader) {
  // Built by position in the order the debug forms show: version, protocol, node_id, store_path,
  // pins, connected_peers and relays. The two relays cover last_error set with auth_denied absent,
  // and the reverse.
  GlobalStatus status{
      "0.1.0",
      1,
      "node",
      "/store",
      3,
      1,
      {RelayInfo{"u", false, "down", std::nullopt}, RelayInfo{"v", true, {}, "no"}}};
  // By position: hash "h", have_bytes 5, total_bytes 9, complete false, pinned true, active_peers
  // {"p"}.
  HashStatus hash_status{"h", 5, 9, false, true, {"p"}};
  // One value of every kind, plus edge values: a hash with a newline and a quote that the writer
  // must escape, a default GlobalStatus, PinInfo with and without total_bytes, and UINT64_MAX.
  ResponseData all[] = {
      ResponseData::Added{"h\n\"", 3},
      ResponseData::Pinned{"h"},
      ResponseData::Done{},
      ResponseData::Materialized{7, true},
      ResponseData::Bytes{"AAEC"},
      ResponseData::Status{status},
      ResponseData::Status{GlobalStatus{}},
      ResponseData::HashStatus{hash_status},
      ResponseData::Pins{{PinInfo{"h", {true}, true, 3, 3}, PinInfo{"g", {false}, false, 0, {}}}},
      ResponseData::Ticket{"t"},
      ResponseData::Peers{{PeerInfo{"n", true}}},
      ResponseData::GcDone{2},
      ResponseData::Pushed{"h", UINT64_MAX},
  };
  for (const auto& data : all) {
    for (const auto& envelope :
         {Envelope::success(data), Envelope{true, data, ApiError{ErrorCode::Io, "m"}}}) {
      auto text = to_json(envelope);
      // The writer's text holds no blank or raw newline, even for the hash containing a newline,
      // which must therefore be escaped.
      EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
      auto back = read_envelope(text);
      ASSERT_TRUE(back) << text << ": " << back.error().message();
      EXPECT_EQ(*back, envelope) << text;
    }
  }
  // Fixes the exact text: ok first, then data with its kind first, and an absent error left out
  // rather than written as null.
  EXPECT_EQ(to_json(Envelope::success(ResponseData::Pinned{"h"})),
            R"({"ok":true,"data":{"kind":"pinned","hash":"h"}})");
  // A failure leaves data out and writes the code under its lower-case wire name.
  EXPECT_EQ(to_json(Envelope::failure(ErrorCode::NotFound, "no")),
            R"({"ok":false,"error":{"code":"not_found","message":"no"}})");
  // Casting each index of kErrorCodes to ErrorCode reaches every code, provided the codes are
  // numbered from 0 in the table's order.
  for (size_t i = 0; i < std::size(kErrorCodes); ++i) {
    Envelope e = Envelope::failure(static_cast<ErrorCode>(i), "m");
    EXPECT_EQ(*read_envelope(to_json(e)), e);
  }
}

}  // namespace
}  // namespace mirvel::pemto_proto
