// The compact binary encoding: the one encoding of every frame, blob, blob file and saved table.
//
// Fields in declaration order without names; u8, i8 and bool as one byte; u16, u32 and u64 as
// LEB128 varints (i64 zigzag first); fixed byte arrays raw; byte strings, text and sequences
// with a u64 varint count; optionals with a 0/1 tag; enumerations as a u32 varint index followed
// by the variant's content; socket addresses as an enumeration of IPv4 and IPv6.
//
// A record declares its fields once, and gets encoding, decoding, equality and its diagnostic
// text form from that one declaration:
//
//   struct Ping {
//     GestureKey leaf;
//     PeerId peer_id;
//     bool talking = false;
//     MIRVEL_RECORD(Ping, leaf, peer_id, talking)
//   };
//
// An enumeration is a std::variant of records (each record is one variant, named by its type),
// or a plain C++ enum declared with MIRVEL_ENUM. A variant holding exactly one value is declared
// with MIRVEL_NEWTYPE and shows as `Name(value)`; one holding nothing with MIRVEL_UNIT.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/expected.h"
#include "base/socket_addr.h"
#include "schema/pp_map.h"

namespace mirvel::wire {

using Bytes = std::vector<uint8_t>;

enum class WireError : uint8_t {
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOption,
  InvalidValue,
};

std::string_view message(WireError e);
std::string_view name(WireError e);

template <class T>
using Decoded = expected<T, WireError>;

// ---------------------------------------------------------------------------------------------
// Declaring records and enumerations

template <class C, class M>
struct FieldRef {
  constexpr FieldRef(std::string_view n, M C::*p) : name(n), ptr(p) {}
  std::string_view name;
  M C::*ptr;
};

#define MIRVEL_WIRE_FIELD_(f) ::mirvel::wire::FieldRef(#f, &Self_::f)

// Declares the fields of a record, in wire order.
#define MIRVEL_RECORD(Type, ...)                                                \
  static constexpr std::string_view kWireName = #Type;                          \
  static constexpr auto wire_fields() {                                         \
    using Self_ = Type;                                                         \
    return std::make_tuple(MIRVEL_PP_MAP(MIRVEL_WIRE_FIELD_, __VA_ARGS__));     \
  }                                                                             \
  friend bool operator==(const Type&, const Type&) = default

// A variant that carries exactly one value: shown as `Type(value)`.
#define MIRVEL_NEWTYPE(Type, field)          \
  static constexpr bool kWireNewtype = true; \
  MIRVEL_RECORD(Type, field)

// A variant that carries nothing: shown as `Type`.
#define MIRVEL_UNIT(Type)                                                      \
  static constexpr std::string_view kWireName = #Type;                         \
  static constexpr auto wire_fields() { return std::tuple<>(); }               \
  friend bool operator==(const Type&, const Type&) = default

#define MIRVEL_WIRE_ENUM_NAME_(v) std::string_view(#v)

// A C-like enumeration, encoded as its variant index.
#define MIRVEL_ENUM(Name, ...)                                                          \
  enum class Name : uint32_t { __VA_ARGS__ };                                           \
  [[maybe_unused]] inline constexpr auto wire_enum_names(Name) {                        \
    return std::array{MIRVEL_PP_MAP(MIRVEL_WIRE_ENUM_NAME_, __VA_ARGS__)};              \
  }

template <class T>
concept Record = requires { T::wire_fields(); };

template <class T>
concept Newtype = Record<T> && requires { T::kWireNewtype; };

// Fixed runs of raw bytes with a name of their own (GestureKey, PeerId).
template <class T>
concept RawBytes = requires(T t) {
  T::kRawBytes;
  t.bytes;
};

template <class T>
concept WireEnum = std::is_enum_v<T> && requires(T t) { wire_enum_names(t); };

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_std_array : std::false_type {};
template <class T, size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

template <class T>
struct is_byte_array : std::false_type {};
template <size_t N>
struct is_byte_array<std::array<uint8_t, N>> : std::true_type {};

template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... A>
struct is_tuple_like<std::tuple<A...>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Writing

// Bytes of the LEB128 varint of `v`.
constexpr size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<uint8_t>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
  }
  void raw(std::span<const uint8_t> bytes) {
    // resize + memcpy rather than insert: GCC 12 misjudges inserts into an empty vector at -O2
    // as overflowing (-Wstringop-overflow).
    if (bytes.empty()) return;
    size_t at = out_.size();
    out_.resize(at + bytes.size());
    std::memcpy(out_.data() + at, bytes.data(), bytes.size());
  }
  void bytes(std::span<const uint8_t> bytes) {
    varint(bytes.size());
    raw(bytes);
  }

  template <class T>
  void write(const T& v);

 private:
  Bytes& out_;
};

// ---------------------------------------------------------------------------------------------
// Reading

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  std::span<const uint8_t> rest() const { return in_.subspan(pos_); }

  // Reads one value from where the previous one stopped.
  template <class T>
  Decoded<T> read() {
    T v{};
    if (!read_into(v)) return unexpected(error_);
    return v;
  }

  // The primitive steps; each returns false after recording the first error.
  bool fail(WireError e) {
    error_ = e;
    return false;
  }
  WireError error() const { return error_; }

  bool u8(uint8_t& v) {
    if (pos_ >= in_.size()) return fail(WireError::UnexpectedEnd);
    v = in_[pos_++];
    return true;
  }
  // An unsigned LEB128 varint of at most `limit` bytes whose last permitted byte is at most
  // `bound`.
  bool varint(uint64_t& v, unsigned limit, uint8_t bound) {
    uint64_t value = 0;
    for (unsigned i = 0; i < limit; ++i) {
      if (pos_ >= in_.size()) return fail(WireError::UnexpectedEnd);
      uint8_t b = in_[pos_++];
      if (i + 1 == limit) {
        if (b > bound) return fail(WireError::BadVarint);
        value |= static_cast<uint64_t>(b) << (7 * i);
        break;
      }
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) break;
    }
    v = value;
    return true;
  }
  bool u16(uint16_t& v) {
    uint64_t x;
    if (!varint(x, 3, 0x03)) return false;
    v = static_cast<uint16_t>(x);
    return true;
  }
  bool u32(uint32_t& v) {
    uint64_t x;
    if (!varint(x, 5, 0x0f)) return false;
    v = static_cast<uint32_t>(x);
    return true;
  }
  bool u64(uint64_t& v) { return varint(v, 10, 0x01); }
  bool raw(uint8_t* dst, size_t n) {
    if (remaining() < n) return fail(WireError::UnexpectedEnd);
    if (n) std::memcpy(dst, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  // A u64 count of elements or bytes.
  bool count(uint64_t& n) { return u64(n); }
  // How many elements of `elem_size` bytes to reserve for a declared count: only when the input
  // could back it, and never past 1 MiB of decoded elements.
  size_t reservation(uint64_t n, size_t elem_size) const {
    if (n > remaining()) return 0;
    size_t cap = (size_t{1} << 20) / (elem_size ? elem_size : 1);
    return static_cast<size_t>(n < cap ? n : cap);
  }

  template <class T>
  bool read_into(T& v);

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  WireError error_ = WireError::UnexpectedEnd;
};

bool valid_utf8(std::span<const uint8_t> bytes);

// ---------------------------------------------------------------------------------------------
// The rules, by type

template <class T>
inline constexpr bool always_false = false;

template <class T>
void Writer::write(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    u8(v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    u8(v);
  } else if constexpr (std::is_same_v<T, int8_t>) {
    u8(static_cast<uint8_t>(v));
  } else if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                       std::is_same_v<T, uint64_t>) {
    varint(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
  } else if constexpr (WireEnum<T>) {
    varint(static_cast<uint32_t>(v));
  } else if constexpr (RawBytes<T>) {
    raw(v.bytes);
  } else if constexpr (std::is_same_v<T, SocketAddr>) {
    varint(static_cast<uint32_t>(v.family()));
    raw(std::span(v.ip_bytes()).first(v.is_v4() ? 4 : 16));
    varint(v.port());
  } else if constexpr (std::is_same_v<T, std::string>) {
    bytes(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    bytes(v);
  } else if constexpr (is_byte_array<T>::value) {
    raw(v);
  } else if constexpr (is_std_array<T>::value) {
    for (const auto& e : v) write(e);
  } else if constexpr (is_vector<T>::value) {
    varint(v.size());
    for (const auto& e : v) write(e);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      u8(1);
      write(*v);
    } else {
      u8(0);
    }
  } else if constexpr (is_tuple_like<T>::value) {
    std::apply([&](const auto&... e) { (write(e), ...); }, v);
  } else if constexpr (is_variant<T>::value) {
    varint(static_cast<uint32_t>(v.index()));
    std::visit([&](const auto& alt) { write(alt); }, v);
  } else if constexpr (Record<T>) {
    std::apply([&](const auto&... f) { (write(v.*(f.ptr)), ...); }, T::wire_fields());
  } else {
    static_assert(always_false<T>, "no compact encoding for this type");
  }
}

namespace detail {

template <class V, size_t... I>
bool read_variant(Reader& r, V& v, uint32_t index, std::index_sequence<I...>) {
  bool ok = false;
  // Exactly one alternative matches the index; the caller checked the range.
  (void)((index == I ? (ok = r.read_into(v.template emplace<I>()), true) : false) || ...);
  return ok;
}

}  // namespace detail

template <class T>
bool Reader::read_into(T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    uint8_t b;
    if (!u8(b)) return false;
    if (b > 1) return fail(WireError::BadBool);
    v = b == 1;
    return true;
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return u8(v);
  } else if constexpr (std::is_same_v<T, int8_t>) {
    uint8_t b;
    if (!u8(b)) return false;
    v = static_cast<int8_t>(b);
    return true;
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return u16(v);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return u32(v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return u64(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    uint64_t z;
    if (!u64(z)) return false;
    v = static_cast<int64_t>((z >> 1) ^ (0 - (z & 1)));
    return true;
  } else if constexpr (WireEnum<T>) {
    uint32_t index;
    if (!u32(index)) return false;
    if (index >= wire_enum_names(T{}).size()) return fail(WireError::InvalidValue);
    v = static_cast<T>(index);
    return true;
  } else if constexpr (RawBytes<T>) {
    return raw(v.bytes.data(), v.bytes.size());
  } else if constexpr (std::is_same_v<T, SocketAddr>) {
    uint32_t index;
    if (!u32(index)) return false;
    if (index == 0) {
      std::array<uint8_t, 4> ip;
      uint16_t port;
      if (!raw(ip.data(), 4) || !u16(port)) return false;
      v = SocketAddr::v4(ip, port);
      return true;
    }
    if (index == 1) {
      std::array<uint8_t, 16> ip;
      uint16_t port;
      if (!raw(ip.data(), 16) || !u16(port)) return false;
      v = SocketAddr::v6(ip, port);
      return true;
    }
    return fail(WireError::InvalidValue);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    uint64_t n;
    if (!count(n)) return false;
    if (n > remaining()) return fail(WireError::UnexpectedEnd);
    auto bytes = in_.subspan(pos_, static_cast<size_t>(n));
    if constexpr (std::is_same_v<T, std::string>) {
      if (!valid_utf8(bytes)) return fail(WireError::BadUtf8);
      v.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      v.assign(bytes.begin(), bytes.end());
    }
    pos_ += bytes.size();
    return true;
  } else if constexpr (is_byte_array<T>::value) {
    return raw(v.data(), v.size());
  } else if constexpr (is_std_array<T>::value) {
    for (auto& e : v)
      if (!read_into(e)) return false;
    return true;
  } else if constexpr (is_vector<T>::value) {
    uint64_t n;
    if (!count(n)) return false;
    v.clear();
    v.reserve(reservation(n, sizeof(typename T::value_type)));
    for (uint64_t i = 0; i < n; ++i) {
      // Every element takes at least one byte: an exhausted input cannot back more of them.
      if (remaining() == 0) return fail(WireError::UnexpectedEnd);
      if (!read_into(v.emplace_back())) return false;
    }
    return true;
  } else if constexpr (is_optional<T>::value) {
    uint8_t tag;
    if (!u8(tag)) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if (tag != 1) return fail(WireError::BadOption);
    return read_into(v.emplace());
  } else if constexpr (is_tuple_like<T>::value) {
    return std::apply([&](auto&... e) { return (read_into(e) && ...); }, v);
  } else if constexpr (is_variant<T>::value) {
    uint32_t index;
    if (!u32(index)) return false;
    if (index >= std::variant_size_v<T>) return fail(WireError::InvalidValue);
    return detail::read_variant(*this, v, index,
                                std::make_index_sequence<std::variant_size_v<T>>());
  } else if constexpr (Record<T>) {
    return std::apply([&](const auto&... f) { return (read_into(v.*(f.ptr)) && ...); },
                      T::wire_fields());
  } else {
    static_assert(always_false<T>, "no compact encoding for this type");
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
void encode_into(Bytes& out, const T& v) {
  Writer(out).write(v);
}

template <class T>
Bytes encode(const T& v) {
  Bytes out;
  encode_into(out, v);
  return out;
}

// Decodes a value from the front of `in`; bytes after it are ignored.
template <class T>
Decoded<T> decode(std::span<const uint8_t> in) {
  Reader r(in);
  return r.read<T>();
}

// ---------------------------------------------------------------------------------------------
// The diagnostic text form: `Name { field: value, ... }`, `Name(value)` for a one-value variant,
// byte arrays and byte strings as bracketed lists of decimal numbers.

template <class T>
void debug_into(std::string& out, const T& v);

template <class T>
std::string debug(const T& v) {
  std::string out;
  debug_into(out, v);
  return out;
}

void debug_bytes(std::string& out, std::span<const uint8_t> bytes);
void debug_text(std::string& out, std::string_view text);

template <class T>
concept HasDebug = requires(const T& t) {
  { t.debug() } -> std::convertible_to<std::string>;
};

template <class T>
void debug_into(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += fmt::to_string(+v);
  } else if constexpr (WireEnum<T>) {
    out += wire_enum_names(v)[static_cast<uint32_t>(v)];
  } else if constexpr (RawBytes<T>) {
    debug_bytes(out, v.bytes);
  } else if constexpr (HasDebug<T>) {
    out += v.debug();
  } else if constexpr (std::is_same_v<T, SocketAddr>) {
    out += v.to_string();
  } else if constexpr (std::is_same_v<T, std::string>) {
    debug_text(out, v);
  } else if constexpr (std::is_same_v<T, Bytes> || is_byte_array<T>::value) {
    debug_bytes(out, v);
  } else if constexpr (is_std_array<T>::value || is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      debug_into(out, e);
    }
    out += ']';
  } else if constexpr (is_optional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      debug_into(out, *v);
      out += ')';
    }
  } else if constexpr (is_tuple_like<T>::value) {
    out += '(';
    bool first = true;
    std::apply(
        [&](const auto&... e) {
          ((out += first ? "" : ", ", first = false, debug_into(out, e)), ...);
        },
        v);
    out += ')';
  } else if constexpr (is_variant<T>::value) {
    std::visit([&](const auto& alt) { debug_into(out, alt); }, v);
  } else if constexpr (Newtype<T>) {
    out += T::kWireName;
    out += '(';
    debug_into(out, v.*(std::get<0>(T::wire_fields()).ptr));
    out += ')';
  } else if constexpr (Record<T>) {
    out += T::kWireName;
    constexpr size_t n = std::tuple_size_v<decltype(T::wire_fields())>;
    if constexpr (n > 0) {
      out += " { ";
      bool first = true;
      std::apply(
          [&](const auto&... f) {
            ((out += first ? "" : ", ", first = false, out += f.name, out += ": ",
              debug_into(out, v.*(f.ptr))),
             ...);
          },
          T::wire_fields());
      out += " }";
    }
  } else {
    static_assert(always_false<T>, "no diagnostic form for this type");
  }
}

}  // namespace mirvel::wire

template <>
struct fmt::formatter<mirvel::wire::WireError> : fmt::formatter<std::string_view> {
  auto format(mirvel::wire::WireError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(mirvel::wire::message(e), ctx);
  }
};
