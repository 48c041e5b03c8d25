// Strokes drawn at a place (phrases) and the bench over the place's state machine.
#include <fmt/format.h>

#include "base/hex.h"
#include "base/key.h"
#include "base/normalize.h"
#include "base/resample.h"
#include "base/verbs.h"
#include "client/session.h"

namespace mirvel::client {

namespace {

// The machine of a place where none is published: one state and nothing to react to.
node::sm::Manifest fresh_machine(const GestureKey& place) {
  node::sm::Manifest m;
  m.id = place;
  m.version = 1;
  m.states = {"idle"};
  m.initial = "idle";
  return m;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Relies on is_hex_digit having passed: anything above '9' and at most 'F' is upper case, anything
// else lower case, so 'c' gives 12.
uint8_t hex_value(char c) {
  if (c <= '9') return static_cast<uint8_t>(c - '0');
  if (c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return static_cast<uint8_t>(c - 'a' + 10);
}

// The typed payload: hex digits, optionally after "0x", white space around ignored.
std::optional<wire::Bytes> parse_payload(std::string_view text, std::string& rest) {
  // The whitespace set matches the characters std::isspace treats as space in the C locale.
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Text that is all white space becomes empty here.
  text = first == std::string_view::npos ? std::string_view{} : text.substr(first);
  // On empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so the text stays empty
  // rather than throwing.
  text = text.substr(0, text.find_last_not_of(kSpace) + 1);
  // Only a lower-case "0x" is stripped; "0X12" keeps its prefix and then fails on the 'X'.
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  // `rest` is the trimmed text without the prefix, set even on success, so a failure message can
  // show what was read.
  rest = std::string(text);
  // An odd digit count fails, while empty text passes and gives a payload of zero bytes.
  if (text.size() % 2 != 0) return std::nullopt;
  wire::Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    if (!is_hex_digit(text[i]) || !is_hex_digit(text[i + 1])) return std::nullopt;
    // The first digit of each pair is the high nibble: "a5" gives 10 << 4 | 5 = 165.
    out.push_back(static_cast<uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1])));
  }
  return out;
}

}  // namespace

// Turns one dispatch into indented log lines: a state move first, then variable changes, then
// effects; a dispatch with none of these gives a single placeholder line.
std::vector<std::string> render_dispatch(const node::Bench& bench, const node::Dispatch& d) {
  const bool moved = d.before != d.after;
  if (!moved && d.changed.empty() && d.effects.empty()) return {"  (nothing moved)"};
  std::vector<std::string> lines;
  if (moved) lines.push_back(fmt::format("  {} → {}", d.before, d.after));
  for (const node::VarChange& c : d.changed) {
    // A change with no earlier value is a variable set for the first time, shown without "was".
    if (c.before)
      lines.push_back(fmt::format("  set {} = {} (was {})", c.name,
                                  node::bench::show_value(c.after),
                                  node::bench::show_value(*c.before)));
    else
      lines.push_back(fmt::format("  set {} = {}", c.name, node::bench::show_value(c.after)));
  }
  for (const node::Effect& e : d.effects)
    lines.push_back(fmt::format("  → {}", bench.describe_effect(e)));
  return lines;
}

Outputs Session::phrase_stroke(std::span<const Point> points) {
  touch();
  // Strokes too short to key, or drawn anywhere but at a place, do nothing.
  if (points.size() < kMinStrokePoints || view_ != View::AtPlace) return {};
  const GestureKey key =
      key::gesture_key_from_path(normalize::normalize(resample::resample(points, kStrokePoints)));
  const uint8_t verb = verbs::resolve(key);
  // An out-and-back toggles talking; a talk still opening counts as on, so the stroke closes it.
  if (verb == verbs::OUT_AND_BACK) return set_talking(!(talking_ || talk_opening_));
  // A stroke with no verb, or any verb while the bench is disabled, is a search: the flow is reset
  // and its outputs come before the search's.
  if (verb == verbs::NO_VERB || !config_.bench) {
    Outputs out = reset_flow();
    Outputs search = finish_stroke(points);
    out.insert(out.end(), search.begin(), search.end());
    return out;
  }
  // Any other verb opens the bench over the current place's machine, or the fresh one when none is
  // published.
  if (!current_) return {};
  const GestureKey place = current_->key;
  auto published = manifest_at(place);
  const std::string first =
      fmt::format("{} at {}", published ? "opened the machine" : "fresh machine", short_key(place));
  // Emplacing replaces a bench already open; its log starts with the line saying which machine was
  // taken.
  bench_.emplace(BenchState{
      node::Bench(published ? std::move(*published) : fresh_machine(place), place), {first}});
  view_ = View::OnBench;
  return {Output::BenchChanged};
}

// Takes the first state-machine summary indexed at the key; the node lock is dropped before the
// content store is read. A missing blob or a manifest that fails to decode gives nothing, as no
// summary does.
std::optional<node::sm::Manifest> Session::manifest_at(const GestureKey& key) {
  std::optional<Digest> digest;
  {
    auto node = net_.host.substrate->lock();
    for (const auto& s : node->discovery.index().at(key))
      if (std::holds_alternative<schema::blob::StateMachine>(s.kind)) {
        digest = s.digest;
        break;
      }
  }
  if (!digest) return std::nullopt;
  auto blob = net_.host.content->get(*digest);
  if (!blob) return std::nullopt;
  auto manifest = node::sm::decode_manifest(blob->payload);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

Outputs Session::bench_log(std::vector<std::string> lines) {
  auto& log = bench_->log;
  for (auto& l : lines)
    log.push_back(std::move(l));
  // Keeps only the newest BENCH_LOG_LIMIT lines: with a limit of 100 and 103 lines held, the first
  // 3 go. Callers must have a bench open.
  if (log.size() > BENCH_LOG_LIMIT)
    log.erase(log.begin(), log.begin() + static_cast<ptrdiff_t>(log.size() - BENCH_LOG_LIMIT));
  return {Output::BenchChanged};
}

Outputs Session::bench_join() {
  touch();
  if (!bench_) return {};
  // With no bench open, join and tick do nothing; otherwise a header line comes before the
  // dispatch lines.
  auto [peer, dispatch] = bench_->bench.join();
  std::vector<std::string> lines{fmt::format("{} joined", peer.name)};
  for (auto& l : render_dispatch(bench_->bench, dispatch))
    lines.push_back(std::move(l));
  return bench_log(std::move(lines));
}

Outputs Session::bench_tick() {
  touch();
  if (!bench_) return {};
  auto dispatch = bench_->bench.tick();
  std::vector<std::string> lines{"tick"};
  for (auto& l : render_dispatch(bench_->bench, dispatch))
    lines.push_back(std::move(l));
  return bench_log(std::move(lines));
}

Outputs Session::bench_event(std::string_view spec, std::string_view payload_text) {
  touch();
  if (!bench_) return {};
  std::string rest;
  auto payload = parse_payload(payload_text, rest);
  if (!payload)
    return bench_log({fmt::format("! {}", fmt::format("payload is not hex bytes: {}", rest))});
  node::Bench& bench = bench_->bench;
  std::optional<std::string> sender;
  // The event is sent as from the first peer on the bench, or, with none, with no sender, logged
  // as "self".
  if (!bench.peers().empty()) sender = bench.peers().front().name;
  auto dispatch = bench.event(spec, *payload, sender);
  if (!dispatch) return bench_log({fmt::format("! {}", dispatch.error())});
  std::vector<std::string> lines{
      fmt::format("{} from {}", spec, sender ? std::string_view(*sender) : "self")};
  for (auto& l : render_dispatch(bench, *dispatch))
    lines.push_back(std::move(l));
  return bench_log(std::move(lines));
}

Outputs Session::close_bench() {
  touch();
  // Closing works only from the bench view and returns to the place, whose voices are redrawn.
  if (view_ != View::OnBench) return {};
  bench_.reset();
  view_ = View::AtPlace;
  return {Output::BenchChanged, Output::VoicesChanged};
}

std::vector<std::pair<std::string, std::string>> Session::bench_events() const {
  if (!bench_) return {};
  const node::Bench& bench = bench_->bench;
  const node::sm::Manifest& m = bench.instance().manifest();
  std::vector<std::pair<std::string, std::string>> rows;
  // Declared messages come first as "name(tag)" rows. Handled events of the machine's own service
  // are added only when undeclared, so none is listed twice.
  for (const auto& [tag, name] : m.messages)
    rows.emplace_back(fmt::format("{}({})", name, tag), name);
  for (const auto& ev : bench.handled_events()) {
    if (ev.service == m.id) {
      const bool declared = std::any_of(m.messages.begin(), m.messages.end(),
                                        [&](const auto& msg) { return msg.first == ev.tag; });
      if (!declared) rows.emplace_back(fmt::format("event {}", ev.tag), fmt::format("{}", ev.tag));
    } else {
      // Events of other services are labelled by the first two bytes of the service id in hex.
      const std::string prefix = hex::encode(std::span(ev.service.bytes).first(2));
      rows.emplace_back(fmt::format("{}…:{}", prefix, ev.tag),
                        fmt::format("{}:{}", prefix, ev.tag));
    }
  }
  return rows;
}

std::optional<size_t> Session::bench_wire_len() const {
  if (!bench_) return std::nullopt;
  // The size of the manifest as encoded for the wire, or nothing when no bench is open.
  return node::sm::encode(bench_->bench.instance().manifest()).size();
}

}  // namespace mirvel::client
