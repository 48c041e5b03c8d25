/*
 * Implements the bench: `join`, `tick` and `event` each end in `dispatch`, which snapshots the
 * instance's state and variables, hands the event to the instance with the current member list and
 * monotonic time, then diffs the variables. `event` first turns the user's text into an event tag
 * through `resolve_event`, which accepts a service-prefix and tag pair, a bare tag number, or a
 * declared message name. `describe_effect` and `show_value` only render text for the log. The
 * effects are never executed here.
 */
#include "services/bench.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/hex.h"

namespace mirvel::node {

namespace {

// An unsigned 16-bit decimal: digits only, one optional leading "+", no overflow.
std::optional<uint16_t> parse_tag(std::string_view text) {
  // The "+" is stripped before the emptiness check, so "+" alone is rejected. The bound is checked
  // after every digit, so `n` stays at most 655359 and cannot wrap: "65535" parses, "65536" fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > UINT16_MAX) return std::nullopt;
  }
  return static_cast<uint16_t>(n);
}

// Only A–Z are folded. Other bytes, including UTF-8 sequences, must match exactly.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// The first `n` bytes of an id in hex.
std::string hex_prefix(const GestureKey& id, size_t n) {
  // Two hex digits per byte, so n = 4 gives eight characters.
  return hex::encode(std::span(id.bytes).first(n));
}

}  // namespace

Bench::Bench(sm::Manifest manifest, const GestureKey& place)
    : inst_(std::move(manifest), place, BENCH_SELF_ID) {}

Dispatch Bench::dispatch(const sm::EventTag& tag, const std::optional<PeerId>& sender,
                         std::span<const uint8_t> payload) {
  Dispatch d;
  d.before = inst_.state();
  // A copy, because `on_event` mutates the instance's variables, which are then compared against
  // this snapshot.
  const sm::Vars old = inst_.vars();
  // Rebuilt on every dispatch from `peers_`, in join order, so the instance always sees the
  // current pretend membership.
  std::vector<sm::Member> members;
  members.reserve(peers_.size());
  for (const auto& p : peers_)
    members.emplace_back(p.id, p.addr);

  d.effects = inst_.on_event(tag, sender, payload, members, MonoClock::now());

  // Both maps are in name order, so the changes come out sorted.
  for (const auto& [name, now] : inst_.vars()) {
    auto it = old.find(name);
    if (it == old.end()) {
      d.changed.push_back(VarChange{name, std::nullopt, now});
    } else if (!(it->second == now)) {
      d.changed.push_back(VarChange{name, it->second, now});
    }
  }
  d.after = inst_.state();
  return d;
}

std::pair<BenchPeer, Dispatch> Bench::join() {
  const uint8_t n = next_++;
  BenchPeer peer{fmt::format("p{}", n),
                 SocketAddr::v4({127, 0, 0, 1}, static_cast<uint16_t>(7000 + n)), PeerId{}};
  peer.id.bytes.fill(n);
  // Added before dispatching, so the member list passed with `Joined` already includes the
  // newcomer.
  peers_.push_back(peer);
  Dispatch d = dispatch(sm::event::Joined{}, peer.id, {});
  return {std::move(peer), std::move(d)};
}

Dispatch Bench::tick() {
  return dispatch(sm::event::Tick{}, std::nullopt, {});
}

expected<Dispatch, std::string> Bench::event(std::string_view spec,
                                             std::span<const uint8_t> payload,
                                             const std::optional<std::string>& sender) {
  auto tag = resolve_event(spec);
  if (!tag) return unexpected(std::move(tag.error()));
  // With no sender named, the bench's own id is the sender. An unknown name returns before
  // dispatch, leaving the instance untouched.
  PeerId from = BENCH_SELF_ID;
  if (sender) {
    auto it = std::find_if(peers_.begin(), peers_.end(),
                           [&](const BenchPeer& p) { return p.name == *sender; });
    if (it == peers_.end())
      return unexpected(fmt::format("no such member: {} (see `peers`)", *sender));
    from = it->id;
  }
  return dispatch(*tag, from, payload);
}

std::vector<sm::event::Message> Bench::handled_events() const {
  std::vector<sm::event::Message> out;
  for (const auto& h : inst_.manifest().handlers) {
    const auto* m = std::get_if<sm::event::Message>(&h.on);
    // Non-message handlers are skipped. Only an entry equal to the one just kept is dropped, so
    // repeats that are not adjacent survive.
    if (!m || (!out.empty() && out.back() == *m)) continue;
    out.push_back(*m);
  }
  return out;
}

expected<sm::EventTag, std::string> Bench::resolve_event(std::string_view spec) const {
  const sm::Manifest& m = inst_.manifest();
  // The handled events with this tag whose service id's hex begins with `prefix`. An event
  // handled by two separate runs of handlers is one candidate, not two: otherwise it could never
  // be named at all.
  auto candidates = [&](uint16_t tag, std::string_view prefix) {
    std::vector<sm::event::Message> out;
    for (const auto& e : handled_events()) {
      if (e.tag != tag || !e.service.to_hex().starts_with(prefix)) continue;
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    }
    return out;
  };

  // Example "0xAB:3": the tag is 3 and "0x" is removed, giving prefix "ab". An empty prefix (":3")
  // matches every service handling tag 3. Exactly one candidate is required.
  if (auto colon = spec.find(':'); colon != std::string_view::npos) {
    std::string_view tag_text = spec.substr(colon + 1);
    auto tag = parse_tag(tag_text);
    if (!tag) return unexpected(fmt::format("not an event tag: {}", tag_text));
    std::string_view raw = spec.substr(0, colon);
    if (raw.size() >= 2 && raw.starts_with("0x")) raw.remove_prefix(2);
    std::string prefix(raw);
    std::transform(prefix.begin(), prefix.end(), prefix.begin(), ascii_lower);
    auto found = candidates(*tag, prefix);
    if (found.size() == 1) return sm::EventTag(found[0]);
    if (found.empty())
      return unexpected(fmt::format("no handled event {} on a service {}…", *tag, prefix));
    return unexpected(fmt::format("service prefix {}… is ambiguous", prefix));
  }

  // A bare number that no handler reacts to still resolves, to this manifest's own service, so
  // unhandled tags can be sent. Because numbers are tried first, a message whose name is all
  // digits can't be reached by name.
  if (auto tag = parse_tag(spec)) {
    auto found = candidates(*tag, "");
    if (found.empty()) return sm::EventTag(sm::event::Message{m.id, *tag});
    if (found.size() == 1) return sm::EventTag(found[0]);
    std::vector<std::string> names;
    for (const auto& e : found)
      names.push_back(fmt::format("{}:{}", hex_prefix(e.service, 2), e.tag));
    return unexpected(fmt::format("tag {} is handled for several services — say which: {}", *tag,
                                  fmt::join(names, ", ")));
  }

  // The first declared name that matches, ignoring ASCII case, wins.
  for (const auto& [tag, name] : m.messages)
    if (equal_ignoring_ascii_case(name, spec)) return sm::EventTag(sm::event::Message{m.id, tag});
  std::vector<std::string_view> declared;
  for (const auto& [tag, name] : m.messages)
    declared.push_back(name);
  return unexpected(fmt::format(
      "unknown event `{}` — this service declares: {}", spec,
      declared.empty() ? std::string("(none)") : fmt::to_string(fmt::join(declared, ", "))));
}

std::vector<std::pair<std::string, sm::Value>> Bench::vars() const {
  // Copied in the instance map's iteration order.
  return {inst_.vars().begin(), inst_.vars().end()};
}

const std::string* Bench::message_name(uint16_t tag) const {
  // Linear scan. The returned pointer refers into the manifest held by `inst_` and is null when no
  // message declares the tag.
  for (const auto& [t, name] : inst_.manifest().messages)
    if (t == tag) return &name;
  return nullptr;
}

std::string Bench::describe_effect(const Effect& effect) const {
  // The target is shown by pretend-member name when the address matches one, otherwise as the
  // address text. Frames that are not service frames fall back to their wire debug form.
  if (const auto* send = std::get_if<effect::Send>(&effect)) {
    auto peer = std::find_if(peers_.begin(), peers_.end(),
                             [&](const BenchPeer& p) { return p.addr == send->to; });
    const std::string target = peer != peers_.end() ? peer->name : send->to.to_string();
    const auto* svc = std::get_if<schema::body::Service>(&send->frame.body);
    if (!svc) return fmt::format("send {} to {}", wire::debug(send->frame.body), target);
    auto body = sm::decode_event_body(svc->envelope.payload);
    if (!body) return fmt::format("send opaque service payload to {}", target);
    // A display name is looked up only for this machine's own service. Other services' events are
    // shown by tag and a shortened id.
    const std::string* name =
        svc->envelope.service == inst_.manifest().id ? message_name(body->tag) : nullptr;
    const std::string event = name ? fmt::format("{}({})", *name, body->tag)
                                   : fmt::format("event {} of service {}", body->tag,
                                                 bench::hex20(svc->envelope.service));
    return fmt::format("send {} ({} byte payload) to {}", event, body->body.size(), target);
  }
  if (const auto* pub = std::get_if<effect::PublishBlobNeeded>(&effect)) {
    // "here" when the blob goes to the bench's own place.
    const std::string at =
        pub->gesture_key == inst_.place() ? std::string("here") : bench::hex20(pub->gesture_key);
    return fmt::format("publish blob {} at {} ({} bytes)", wire::debug(pub->kind), at,
                       pub->payload.size());
  }
  // Every other effect kind is shown in its wire debug form.
  return wire::debug(effect);
}

namespace bench {

std::string hex20(const GestureKey& id) {
  return hex_prefix(id, 4) + "…";
}

std::string show_value(const sm::Value& v) {
  switch (v.kind()) {
    case sm::Value::kUnit:
      return "[]";
    case sm::Value::kInt:
      return fmt::to_string(std::get<sm::Value::kInt>(v.v));
    case sm::Value::kBytes: {
      const auto& b = std::get<sm::Value::kBytes>(v.v);
      // Example: a 10-byte string shows as "0x", 16 hex digits, then "… (10 bytes)".
      if (b.size() <= 8) return "0x" + hex::encode(b);
      return fmt::format("0x{}… ({} bytes)", hex::encode(std::span(b).first(8)), b.size());
    }
    case sm::Value::kPeer:
      return fmt::format("peer {}…", std::get<sm::Value::kPeer>(v.v).short_hex());
    case sm::Value::kGesture:
      return fmt::format("gesture {}…", hex_prefix(std::get<sm::Value::kGesture>(v.v), 4));
    case sm::Value::kList: {
      std::vector<std::string> items;
      for (const auto& e : std::get<sm::Value::kList>(v.v))
        items.push_back(show_value(e));
      return fmt::format("[{}]", fmt::join(items, ", "));
    }
    case sm::Value::kText:
      return std::get<sm::Value::kText>(v.v);
  }
  // Reached only for a kind none of the cases above handles.
  return "[]";
}

}  // namespace bench

}  // namespace mirvel::node
