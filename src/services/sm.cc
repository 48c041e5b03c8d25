/*
 * Computes the encoded size and nesting depth of values, builds expression trees, and turns values
 * and manifests into a compact wire form and back. `Encoder` writes a manifest field by field, and
 * `Decoder` reads the fields back in the same order. Decoding is bounded three ways: a nesting
 * level per value or expression, one item count shared by the whole decode, and a byte window of
 * kMaxManifestBytes. The first failure is turned into a `DecodeError` by `error()`.
 */
#include "services/sm.h"

#include <algorithm>

namespace mirvel::node::sm {

namespace {

// Seven bits per byte. Example: 127 takes 1 byte, 128 takes 2, 16384 takes 3.
size_t varint_size(uint64_t n) {
  size_t len = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++len;
  }
  return len;
}

size_t string_size(size_t len) {
  return varint_size(len) + len;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values and expressions

size_t encoded_size(const Value& v) {
  switch (v.kind()) {
    case Value::kUnit:
      return 1;
    case Value::kInt: {
      int64_t n = std::get<Value::kInt>(v.v);
      // Zigzag keeps small magnitudes short: -1 maps to 1 and 1 to 2, so -64 maps to 127 and takes
      // 1 + 1 bytes, while 64 maps to 128 and takes 1 + 2.
      return 1 + varint_size((static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63));
    }
    case Value::kBytes:
      return 1 + string_size(std::get<Value::kBytes>(v.v).size());
    case Value::kPeer:
      return 1 + PeerId::kSize;
    case Value::kGesture:
      return 1 + GestureKey::kSize;
    case Value::kList: {
      const auto& items = std::get<Value::kList>(v.v);
      // A tag, the item count, then each item's own size.
      size_t n = 1 + varint_size(items.size());
      for (const auto& e : items)
        n += encoded_size(e);
      return n;
    }
    case Value::kText:
      return 1 + string_size(std::get<Value::kText>(v.v).size());
  }
  // A kind outside the switch counts as one byte, like `Unit`.
  return 1;
}

// Any value that is not a list, and an empty list, has depth 1. Example: `[[1]]` has depth 3.
size_t depth(const Value& v) {
  const auto* items = std::get_if<Value::kList>(&v.v);
  if (!items) return 1;
  size_t deepest = 0;
  for (const auto& e : *items)
    deepest = std::max(deepest, depth(e));
  return 1 + deepest;
}

Expr Expr::var(std::string name) {
  Expr e;
  e.op = ExprOp::Var;
  e.name = std::move(name);
  return e;
}

Expr Expr::lit(Value value) {
  Expr e;
  e.op = ExprOp::Lit;
  e.value = std::move(value);
  return e;
}

Expr Expr::of(ExprOp op) {
  Expr e;
  e.op = op;
  return e;
}

namespace {

Expr binary(ExprOp op, Expr a, Expr b) {
  Expr e = Expr::of(op);
  e.args.push_back(std::move(a));
  e.args.push_back(std::move(b));
  return e;
}

}  // namespace

Expr Expr::eq(Expr a, Expr b) {
  return binary(ExprOp::Eq, std::move(a), std::move(b));
}

Expr Expr::is_member(Expr a) {
  Expr e = of(ExprOp::IsMember);
  e.args.push_back(std::move(a));
  return e;
}

Expr Expr::add(Expr a, Expr b) {
  return binary(ExprOp::Add, std::move(a), std::move(b));
}

bool Manifest::declares_state(std::string_view name) const {
  return std::find(states.begin(), states.end(), name) != states.end();
}

std::string_view message(DecodeError e) {
  switch (e) {
    case DecodeError::Malformed:
      return "malformed state machine";
    case DecodeError::TooDeep:
      return "state machine nested too deeply";
    case DecodeError::TooLarge:
      return "state machine too large";
  }
  // An error outside the switch reads as malformed.
  return "malformed state machine";
}

// ---------------------------------------------------------------------------------------------
// Encoding

namespace {

class Encoder {
 public:
  explicit Encoder(Bytes& out) : w_(out) {}

  void value(const Value& v) {
    // Every value starts with its kind, which `Decoder::value` reads first to choose how to read
    // the rest.
    w_.varint(v.kind());
    switch (v.kind()) {
      case Value::kUnit:
        break;
      case Value::kInt:
        w_.write(std::get<Value::kInt>(v.v));
        break;
      case Value::kBytes:
        w_.bytes(std::get<Value::kBytes>(v.v));
        break;
      case Value::kPeer:
        w_.raw(std::get<Value::kPeer>(v.v).bytes);
        break;
      case Value::kGesture:
        w_.raw(std::get<Value::kGesture>(v.v).bytes);
        break;
      case Value::kList: {
        const auto& items = std::get<Value::kList>(v.v);
        w_.varint(items.size());
        for (const auto& e : items)
          value(e);
        break;
      }
      case Value::kText:
        text(std::get<Value::kText>(v.v));
        break;
    }
  }

  void expr(const Expr& e) {
    // Operations without operands write only this index, which `Decoder::expr` accepts by default.
    w_.varint(static_cast<uint32_t>(e.op));
    switch (e.op) {
      case ExprOp::Var:
        text(e.name);
        break;
      case ExprOp::Lit:
        value(e.value);
        break;
      case ExprOp::Eq:
      case ExprOp::Add:
      case ExprOp::IsMember: {
        // A tree built in code with the wrong number of operands still encodes as something
        // that decodes: missing operands are written as `Unit` literals.
        size_t want = e.op == ExprOp::IsMember ? 1 : 2;
        for (size_t i = 0; i < want; ++i) {
          if (i < e.args.size()) {
            expr(e.args[i]);
          } else {
            expr(Expr::lit(Value::unit()));
          }
        }
        break;
      }
      default:
        break;
    }
  }

  void step(const Step& s) {
    // The variant index is the tag: `Decoder::step` maps 0 to 3 to Set, Go, Send and Publish, so
    // the order of `Step`'s alternatives is part of the format.
    w_.varint(s.index());
    std::visit(
        [&](const auto& st) {
          using T = std::decay_t<decltype(st)>;
          if constexpr (std::is_same_v<T, step::Set>) {
            text(st.var);
            expr(st.value);
          } else if constexpr (std::is_same_v<T, step::Go>) {
            text(st.state);
          } else if constexpr (std::is_same_v<T, step::Send>) {
            // 0 is one peer, followed by its id; 1 is all members, with nothing after it.
            w_.varint(st.to.index());
            if (const auto* p = std::get_if<target::Peer>(&st.to)) w_.raw(p->id.bytes);
            w_.raw(st.service.bytes);
            w_.varint(st.tag);
            expr(st.body);
          } else {
            w_.write(st.kind);
            expr(st.body);
            // A presence marker: 0 for no place, 1 followed by the place.
            if (st.place) {
              w_.varint(1);
              w_.raw(st.place->bytes);
            } else {
              w_.varint(0);
            }
          }
        },
        s);
  }

  void manifest(const Manifest& m) {
    w_.raw(m.id.bytes);
    w_.varint(m.version);
    w_.varint(m.states.size());
    for (const auto& s : m.states)
      text(s);
    text(m.initial);
    w_.varint(m.vars.size());
    for (const auto& [name, v] : m.vars) {
      text(name);
      value(v);
    }
    w_.varint(m.messages.size());
    for (const auto& [tag, name] : m.messages) {
      w_.varint(tag);
      text(name);
    }
    w_.varint(m.handlers.size());
    for (const auto& h : m.handlers) {
      w_.write(h.on);
      w_.varint(h.guards.size());
      for (const auto& g : h.guards)
        expr(g);
      w_.varint(h.steps.size());
      for (const auto& s : h.steps)
        step(s);
    }
  }

 private:
  void text(std::string_view s) {
    w_.bytes(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }

  wire::Writer w_;
};

// ---------------------------------------------------------------------------------------------
// Decoding

class Decoder {
 public:
  Decoder(std::span<const uint8_t> in, bool cut) : r_(in), cut_(cut) {}

  // The error to report once a read failed.
  DecodeError error() const {
    // A depth or item bound that tripped takes precedence over the reader's own error.
    if (fault_) return *fault_;
    // Running off the end of a window narrowed to kMaxManifestBytes means the manifest is
    // longer than that, not truncated.
    if (cut_ && r_.error() == WireError::UnexpectedEnd) return DecodeError::TooLarge;
    return DecodeError::Malformed;
  }

  bool manifest(Manifest& m) {
    // The id comes as raw bytes and the version as a u16, in the order `Encoder::manifest` writes
    // them.
    if (!r_.raw(m.id.bytes.data(), m.id.bytes.size()) || !r_.u16(m.version)) return false;
    uint64_t n;
    if (!count(n)) return false;
    // The reservation is capped, so a large claimed count cannot reserve much before its items are
    // read.
    reserve(m.states, n);
    for (uint64_t i = 0; i < n; ++i)
      if (!item() || !text(m.states.emplace_back())) return false;
    if (!text(m.initial)) return false;
    if (!count(n)) return false;
    reserve(m.vars, n);
    for (uint64_t i = 0; i < n; ++i) {
      auto& [name, v] = m.vars.emplace_back();
      if (!item() || !text(name) || !value(v, 0)) return false;
    }
    if (!count(n)) return false;
    reserve(m.messages, n);
    for (uint64_t i = 0; i < n; ++i) {
      auto& [tag, name] = m.messages.emplace_back();
      if (!item() || !r_.u16(tag) || !text(name)) return false;
    }
    if (!count(n)) return false;
    reserve(m.handlers, n);
    for (uint64_t i = 0; i < n; ++i)
      if (!item() || !handler(m.handlers.emplace_back())) return false;
    return true;
  }

  bool value(Value& v, size_t level) {
    if (!enter(level) || !item()) return false;
    uint32_t index;
    if (!r_.u32(index)) return false;
    switch (index) {
      case Value::kUnit:
        v = Value::unit();
        return true;
      case Value::kInt: {
        int64_t n;
        if (!r_.read_into(n)) return false;
        v = Value::integer(n);
        return true;
      }
      case Value::kBytes: {
        Bytes b;
        if (!r_.read_into(b)) return false;
        v = Value::bytes(std::move(b));
        return true;
      }
      case Value::kPeer: {
        PeerId p;
        if (!r_.raw(p.bytes.data(), p.bytes.size())) return false;
        v = Value::peer(p);
        return true;
      }
      case Value::kGesture: {
        GestureKey g;
        if (!r_.raw(g.bytes.data(), g.bytes.size())) return false;
        v = Value::gesture(g);
        return true;
      }
      case Value::kList: {
        uint64_t n;
        if (!count(n)) return false;
        Value::List items;
        reserve(items, n);
        for (uint64_t i = 0; i < n; ++i)
          if (!value(items.emplace_back(), level + 1)) return false;
        v = Value::list(std::move(items));
        return true;
      }
      case Value::kText: {
        std::string s;
        if (!text(s)) return false;
        v = Value::text(std::move(s));
        return true;
      }
      default:
        // An unknown kind fails the whole decode.
        return r_.fail(WireError::InvalidValue);
    }
  }

 private:
  bool expr(Expr& e, size_t level) {
    if (!enter(level) || !item()) return false;
    uint32_t index;
    if (!r_.u32(index)) return false;
    // Indexes past the last operation are refused before they are cast.
    if (index >= kExprOps) return r_.fail(WireError::InvalidValue);
    e.op = static_cast<ExprOp>(index);
    switch (e.op) {
      case ExprOp::Var:
        return text(e.name);
      // A literal's value sits one level below the expression that holds it.
      case ExprOp::Lit:
        return value(e.value, level + 1);
      case ExprOp::Eq:
      case ExprOp::Add:
        // The operand count is fixed by the operation, so a decoded tree always has the operands
        // the evaluator needs.
        e.args.resize(2);
        return expr(e.args[0], level + 1) && expr(e.args[1], level + 1);
      case ExprOp::IsMember:
        e.args.resize(1);
        return expr(e.args[0], level + 1);
      default:
        return true;
    }
  }

  bool handler(Handler& h) {
    if (!r_.read_into(h.on)) return false;
    uint64_t n;
    if (!count(n)) return false;
    reserve(h.guards, n);
    for (uint64_t i = 0; i < n; ++i)
      if (!expr(h.guards.emplace_back(), 0)) return false;
    if (!count(n)) return false;
    reserve(h.steps, n);
    for (uint64_t i = 0; i < n; ++i)
      if (!item() || !step(h.steps.emplace_back())) return false;
    return true;
  }

  bool step(Step& s) {
    uint32_t index;
    if (!r_.u32(index)) return false;
    switch (index) {
      case 0: {
        auto& st = s.emplace<step::Set>();
        return text(st.var) && expr(st.value, 0);
      }
      case 1:
        return text(s.emplace<step::Go>().state);
      case 2: {
        auto& st = s.emplace<step::Send>();
        uint32_t to;
        if (!r_.u32(to)) return false;
        // Targets other than 0 (one peer) and 1 (all members) are refused.
        if (to == 0) {
          PeerId p;
          if (!r_.raw(p.bytes.data(), p.bytes.size())) return false;
          st.to = target::Peer{p};
        } else if (to == 1) {
          st.to = target::All{};
        } else {
          return r_.fail(WireError::InvalidValue);
        }
        return r_.raw(st.service.bytes.data(), st.service.bytes.size()) && r_.u16(st.tag) &&
               expr(st.body, 0);
      }
      case 3: {
        auto& st = s.emplace<step::Publish>();
        if (!r_.read_into(st.kind) || !expr(st.body, 0)) return false;
        uint64_t marker;
        if (!r_.u64(marker)) return false;
        if (marker == 0) return true;
        // Any marker other than 0 or 1 is refused.
        if (marker != 1) return r_.fail(WireError::InvalidValue);
        GestureKey place;
        if (!r_.raw(place.bytes.data(), place.bytes.size())) return false;
        st.place = place;
        return true;
      }
      default:
        return r_.fail(WireError::InvalidValue);
    }
  }

  bool text(std::string& s) { return r_.read_into(s); }

  // Since every entry takes at least one byte, a count larger than the bytes left fails here,
  // before any loop or reservation uses it.
  bool count(uint64_t& n) {
    if (!r_.count(n)) return false;
    // Every entry takes at least one byte.
    if (n > r_.remaining()) return r_.fail(WireError::UnexpectedEnd);
    return true;
  }

  template <class T>
  void reserve(std::vector<T>& v, uint64_t n) {
    v.reserve(std::min<size_t>(r_.reservation(n, sizeof(T)), kMaxManifestItems));
  }

  // Levels 0 to kMaxDepth - 1 are accepted; reaching kMaxDepth is reported as TooDeep.
  bool enter(size_t level) {
    if (level < kMaxDepth) return true;
    fault_ = DecodeError::TooDeep;
    return false;
  }

  // One counter for the whole decode: states, variables, messages, handlers, steps, values and
  // expressions all count against kMaxManifestItems.
  bool item() {
    if (++items_ <= kMaxManifestItems) return true;
    fault_ = DecodeError::TooLarge;
    return false;
  }

  wire::Reader r_;
  bool cut_;
  size_t items_ = 0;
  std::optional<DecodeError> fault_;
};

}  // namespace

void encode_into(Bytes& out, const Value& v) {
  Encoder(out).value(v);
}

Bytes encode(const Value& v) {
  Bytes out;
  encode_into(out, v);
  return out;
}

Bytes encode(const Manifest& m) {
  Bytes out;
  Encoder(out).manifest(m);
  return out;
}

Bytes encode(const EventBody& b) {
  return wire::encode(b);
}

expected<Manifest, DecodeError> decode_manifest(std::span<const uint8_t> in) {
  // Longer input is narrowed to the window, and running off its end is then reported as TooLarge
  // by `Decoder::error`.
  const bool cut = in.size() > kMaxManifestBytes;
  Decoder d(cut ? in.first(kMaxManifestBytes) : in, cut);
  Manifest m;
  if (!d.manifest(m)) return unexpected(d.error());
  return m;
}

// A lone value gets the same window, depth bound and item bound as a manifest.
expected<Value, DecodeError> decode_value(std::span<const uint8_t> in) {
  const bool cut = in.size() > kMaxManifestBytes;
  Decoder d(cut ? in.first(kMaxManifestBytes) : in, cut);
  Value v;
  if (!d.value(v, 0)) return unexpected(d.error());
  return v;
}

std::optional<EventBody> decode_event_body(std::span<const uint8_t> in) {
  // Read by the generic wire decoder, not `Decoder`, so the depth and item bounds above do not
  // apply here.
  auto body = wire::decode<EventBody>(in);
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace mirvel::node::sm
