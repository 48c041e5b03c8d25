#include "services/instance.h"

#include <algorithm>

namespace mirvel::node::sm {

namespace {

// Bytes one variable counts against kMaxStateBytes.
size_t var_bytes(const std::string& name, const Value& v) {
  return name.size() + encoded_size(v);
}

// The fuel that copying or walking a value costs: its bytes, and kValueFuel for each value in
// it, since a list of small values costs far more to copy than its few bytes on the wire.
uint64_t values_in(const Value& v) {
  uint64_t n = 1;
  if (const auto* items = std::get_if<Value::kList>(&v.v))
    for (const auto& e : *items)
      n += values_in(e);
  return n;
}

uint64_t price(const Value& v) {
  return encoded_size(v) + kValueFuel * values_in(v);
}

// A guard fails on `Unit` and `Int` 0 and holds on everything else, empty values included.
bool holds(const Value& v) {
  if (v.is_unit()) return false;
  if (const auto* n = std::get_if<Value::kInt>(&v.v)) return *n != 0;
  return true;
}

bool matches(const EventTag& on, const EventTag& event) {
  if (on.index() != event.index()) return false;
  if (const auto* m = std::get_if<event::Message>(&on)) {
    const auto& e = std::get<event::Message>(event);
    return m->service == e.service && m->tag == e.tag;
  }
  return true;
}

// Evaluates expressions against one event's fuel. Once the fuel is gone or a value goes past its
// bounds, every further evaluation gives `Unit` and the result is refused.
class Evaluator {
 public:
  Evaluator(const Context& ctx, uint64_t& fuel) : ctx_(ctx), fuel_(fuel) {}

  // The value, or none when a bound refused it.
  std::optional<Value> run(const Expr& e) {
    refused_ = false;
    Value v = eval(e, 0);
    if (refused_) return std::nullopt;
    return v;
  }

  bool out_of_fuel() const { return fuel_ == 0; }

  // Pays for work outside expressions; false once the fuel is gone.
  bool spend(uint64_t units) {
    if (units >= fuel_) {
      fuel_ = 0;
      refused_ = true;
      return false;
    }
    fuel_ -= units;
    return true;
  }

 private:
  // Pays for a value just copied or built.
  Value paid(Value v) {
    if (!spend(price(v))) return Value::unit();
    return v;
  }

  Value refuse() {
    refused_ = true;
    return Value::unit();
  }

  Value eval(const Expr& e, size_t level) {
    // Decoded trees are never this deep; trees built in code are held to the same bound.
    if (refused_ || !spend(kNodeFuel) || level >= kMaxDepth) return refuse();
    switch (e.op) {
      case ExprOp::Var: {
        auto it = ctx_.vars.find(e.name);
        return it == ctx_.vars.end() ? Value::unit() : paid(it->second);
      }
      case ExprOp::Lit:
        return paid(e.value);
      case ExprOp::State:
        return paid(Value::text(ctx_.state));
      case ExprOp::Members: {
        if (!spend(ctx_.members.size() * (kValueFuel + 1 + PeerId::kSize))) return refuse();
        Value::List peers;
        peers.reserve(ctx_.members.size());
        for (const auto& [id, addr] : ctx_.members)
          peers.push_back(Value::peer(id));
        return Value::list(std::move(peers));
      }
      case ExprOp::SelfId:
        return Value::peer(ctx_.me);
      case ExprOp::Sender:
        return ctx_.sender ? Value::peer(*ctx_.sender) : Value::unit();
      case ExprOp::Payload: {
        if (!spend(ctx_.payload.size())) return refuse();
        return Value::bytes(Bytes(ctx_.payload.begin(), ctx_.payload.end()));
      }
      // Whole seconds since the event's instant. The core keeps no clock: an event is
      // evaluated at its own instant, so no time has passed.
      case ExprOp::Elapsed:
        return Value::integer(0);
      case ExprOp::Eq: {
        if (e.args.size() != 2) return Value::integer(0);
        Value a = eval(e.args[0], level + 1);
        Value b = eval(e.args[1], level + 1);
        return Value::integer(a == b ? 1 : 0);
      }
      case ExprOp::IsMember: {
        if (e.args.size() != 1) return Value::integer(0);
        Value a = eval(e.args[0], level + 1);
        const auto* p = std::get_if<Value::kPeer>(&a.v);
        bool found = p && std::any_of(ctx_.members.begin(), ctx_.members.end(),
                                      [&](const Member& m) { return m.first == *p; });
        return Value::integer(found ? 1 : 0);
      }
      case ExprOp::Add: {
        if (e.args.size() != 2) return Value::unit();
        Value a = eval(e.args[0], level + 1);
        Value b = eval(e.args[1], level + 1);
        return add(std::move(a), std::move(b));
      }
    }
    return Value::unit();
  }

  Value add(Value a, Value b) {
    if (a.is_unit()) return b;
    if (auto* x = std::get_if<Value::kInt>(&a.v)) {
      if (auto* y = std::get_if<Value::kInt>(&b.v))
        // Two's complement wrap-around, without signed overflow.
        return Value::integer(
            static_cast<int64_t>(static_cast<uint64_t>(*x) + static_cast<uint64_t>(*y)));
    }
    if (auto* x = std::get_if<Value::kBytes>(&a.v)) {
      if (auto* y = std::get_if<Value::kBytes>(&b.v)) {
        if (!spend(x->size() + y->size())) return refuse();
        x->insert(x->end(), y->begin(), y->end());
        return bounded(std::move(a));
      }
    }
    if (auto* x = std::get_if<Value::kList>(&a.v)) {
      if (!spend(price(a) + price(b))) return refuse();
      if (auto* y = std::get_if<Value::kList>(&b.v)) {
        x->insert(x->end(), std::make_move_iterator(y->begin()), std::make_move_iterator(y->end()));
      } else {
        x->push_back(std::move(b));
      }
      return bounded(std::move(a));
    }
    if (b.is_unit()) return a;
    return Value::unit();
  }

  // A value built by `Add` within the size and nesting bounds, else a refusal.
  Value bounded(Value v) {
    if (encoded_size(v) > kMaxValueBytes || depth(v) > kMaxDepth) return refuse();
    return v;
  }

  const Context& ctx_;
  uint64_t& fuel_;
  bool refused_ = false;
};

}  // namespace

Value eval(const Expr& e, const Context& ctx) {
  uint64_t fuel = kEventFuel;
  return Evaluator(ctx, fuel).run(e).value_or(Value::unit());
}

Bytes body_bytes(const Value& v) {
  if (v.is_unit()) return {};
  if (const auto* b = std::get_if<Value::kBytes>(&v.v)) return *b;
  return encode(v);
}

Instance::Instance(Manifest manifest, const GestureKey& place, const PeerId& me,
                   Allowance allowance)
    : manifest_(std::move(manifest)),
      state_(manifest_.initial),
      me_(me),
      place_(place),
      allowance_(allowance) {
  for (const auto& [name, v] : manifest_.vars)
    vars_.insert_or_assign(name, v);
  for (const auto& [name, v] : vars_)
    state_bytes_ += var_bytes(name, v);
}

void TokenBucket::refill(Instant now) {
  // A full bucket earns nothing: the next token is due a whole period after one is taken.
  if (!since_ || level_ == capacity_) {
    since_ = now;
    return;
  }
  if (now <= *since_) return;
  const auto periods = static_cast<uint64_t>((now - *since_) / period_);
  if (periods == 0) return;
  const uint64_t room = capacity_ - level_;
  if (per_period_ == 0 || periods >= (room + per_period_ - 1) / per_period_) {
    level_ = capacity_;
    since_ = now;
  } else {
    level_ += periods * per_period_;
    since_ = *since_ + static_cast<Duration::rep>(periods) * period_;
  }
}

Effects Instance::on_event(const EventTag& tag, const std::optional<PeerId>& sender,
                           std::span<const uint8_t> payload, std::span<const Member> members,
                           Instant at) {
  allowance_.fuel.refill(at);
  allowance_.publishes.refill(at);
  const uint64_t granted = std::min(kEventFuel, allowance_.fuel.available());
  uint64_t fuel = granted;
  Effects out = run(tag, sender, payload, members, at, fuel);
  allowance_.fuel.take(granted - fuel);
  return out;
}

Effects Instance::run(const EventTag& tag, const std::optional<PeerId>& sender,
                      std::span<const uint8_t> payload, std::span<const Member> members, Instant at,
                      uint64_t& fuel) {
  Effects out;
  const Context ctx{state_, vars_, me_, sender, payload, members, at};
  Evaluator ev(ctx, fuel);

  const Handler* chosen = nullptr;
  for (const auto& h : manifest_.handlers) {
    if (!matches(h.on, tag)) continue;
    bool all_hold = true;
    for (const auto& g : h.guards) {
      auto v = ev.run(g);
      // A guard cut short by a bound does not hold.
      if (!v || !holds(*v)) {
        all_hold = false;
        break;
      }
    }
    // An event that spent its fuel on guards runs nothing.
    if (ev.out_of_fuel()) return out;
    if (all_hold) {
      chosen = &h;
      break;
    }
  }
  if (!chosen) return out;

  size_t sends = 0;
  size_t publishes = 0;
  for (const auto& s : chosen->steps) {
    // Out of fuel, the event stops where it is: what it did so far stands.
    if (ev.out_of_fuel()) break;
    if (const auto* set = std::get_if<step::Set>(&s)) {
      auto v = ev.run(set->value);
      if (!v || encoded_size(*v) > kMaxValueBytes) continue;
      auto it = vars_.find(set->var);
      const size_t before = it == vars_.end() ? 0 : var_bytes(set->var, it->second);
      const size_t after = var_bytes(set->var, *v);
      // Shrinking is always allowed, even above the cap, which a manifest's own starting values
      // may fill.
      if (after > before && state_bytes_ - before + after > kMaxStateBytes) continue;
      state_bytes_ = state_bytes_ - before + after;
      if (it == vars_.end()) {
        vars_.emplace(set->var, std::move(*v));
      } else {
        it->second = std::move(*v);
      }
    } else if (const auto* go = std::get_if<step::Go>(&s)) {
      if (!ev.spend(manifest_.states.size())) break;
      if (manifest_.declares_state(go->state)) state_ = go->state;
    } else if (const auto* snd = std::get_if<step::Send>(&s)) {
      auto v = ev.run(snd->body);
      if (!v) continue;
      Bytes body = body_bytes(*v);
      if (body.size() > kMaxValueBytes) continue;
      const uint64_t cost = body.size() + 64;
      schema::service::Envelope envelope{snd->service, manifest_.version,
                                         encode(EventBody{snd->tag, std::move(body)})};
      const schema::Body frame = schema::body::Service{place_, std::move(envelope)};
      if (const auto* peer = std::get_if<target::Peer>(&snd->to)) {
        auto it = std::find_if(members.begin(), members.end(),
                               [&](const Member& m) { return m.first == peer->id; });
        if (it == members.end() || sends == kMaxSendsPerEvent) continue;
        if (!ev.spend(cost)) break;
        ++sends;
        out.push_back(node::send(it->second, frame));
      } else {
        for (const auto& [id, addr] : members) {
          if (sends == kMaxSendsPerEvent || !ev.spend(cost)) break;
          ++sends;
          out.push_back(node::send(addr, frame));
        }
      }
    } else if (const auto* pub = std::get_if<step::Publish>(&s)) {
      auto v = ev.run(pub->body);
      if (!v) continue;
      if (publishes == kMaxPublishesPerEvent || allowance_.publishes.available() == 0) continue;
      Bytes body = body_bytes(*v);
      if (body.size() > kMaxValueBytes || !ev.spend(body.size())) continue;
      ++publishes;
      allowance_.publishes.take(1);
      out.push_back(
          effect::PublishBlobNeeded{pub->place.value_or(place_), pub->kind, std::move(body)});
    }
  }
  return out;
}

}  // namespace mirvel::node::sm
