// Random values of any record the compact encoding knows, driven by the record declarations:
// every field, every variant alternative, every varint length.
#pragma once

#include <random>
#include <string>
#include <variant>

#include "schema/wire.h"

namespace mirvel::testing {

using Rng = std::mt19937_64;

// Declared ahead so the helpers in detail can recurse into it for variant alternatives before its
// definition appears.
template <class T>
T random_value(Rng& rng);

namespace detail {

// An integer whose magnitude spreads over every varint length of its type.
template <class T>
T random_int(Rng& rng) {
  // 64 random bits shifted right by 0–63 give values whose bit length ranges from 64 down to 1.
  // The cast keeps T's low bits, so narrow types get short values only for large shifts, and
  // signed types can come out negative.
  uint64_t bits = rng();
  unsigned shift = static_cast<unsigned>(rng() % 64);
  return static_cast<T>(bits >> shift);
}

template <class V, size_t I = 0>
V variant_at(Rng& rng, size_t index) {
  if constexpr (I + 1 < std::variant_size_v<V>) {
    if (index != I) return variant_at<V, I + 1>(rng, index);
  }
  return V(std::in_place_index<I>, random_value<std::variant_alternative_t<I, V>>(rng));
}

}  // namespace detail

// A variant holding its `index`th alternative, itself random.
template <class V>
V random_variant(Rng& rng, size_t index) {
  return detail::variant_at<V>(rng, index);
}

template <class T>
T random_value(Rng& rng) {
  using namespace wire;
  if constexpr (std::is_same_v<T, bool>) {
    return rng() & 1;
  } else if constexpr (std::is_integral_v<T>) {
    return detail::random_int<T>(rng);
  } else if constexpr (WireEnum<T>) {
    // Draws an index below the count of names wire_enum_names gives for T.
    return static_cast<T>(rng() % wire_enum_names(T{}).size());
  } else if constexpr (RawBytes<T>) {
    T v;
    for (auto& b : v.bytes)
      b = static_cast<uint8_t>(rng());
    return v;
  } else if constexpr (std::is_same_v<T, SocketAddr>) {
    // Scope ids never travel in the compact encoding, so random addresses have none.
    if (rng() & 1)
      return SocketAddr::v4(random_value<std::array<uint8_t, 4>>(rng), random_value<uint16_t>(rng));
    // Reached when the low bit above is clear, so each address family comes up with even odds.
    return SocketAddr::v6(random_value<std::array<uint8_t, 16>>(rng), random_value<uint16_t>(rng));
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Strings are zero to five whole pieces from this fixed list, mixing single-byte and
    // multi-byte pieces.
    static constexpr std::string_view kPieces[] = {
        "a", "Z", " ", "\"", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    std::string s;
    for (size_t n = rng() % 6; n; --n)
      s += kPieces[rng() % std::size(kPieces)];
    return s;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // Lengths 0–79, so the empty case and multi-byte length varints both occur.
    Bytes b(rng() % 80);
    for (auto& x : b)
      x = static_cast<uint8_t>(rng());
    return b;
  } else if constexpr (is_std_array<T>::value) {
    T v;
    for (auto& e : v)
      e = random_value<typename T::value_type>(rng);
    return v;
  } else if constexpr (is_vector<T>::value) {
    // Zero to four elements, so empty vectors are covered.
    T v;
    for (size_t n = rng() % 5; n; --n)
      v.push_back(random_value<typename T::value_type>(rng));
    return v;
  } else if constexpr (is_optional<T>::value) {
    if (rng() & 1) return T(random_value<typename T::value_type>(rng));
    return T();
  } else if constexpr (is_tuple_like<T>::value) {
    // The comma fold assigns the elements left to right, so rng draws follow element order.
    T v;
    std::apply(
        [&](auto&... e) { ((e = random_value<std::remove_cvref_t<decltype(e)>>(rng)), ...); }, v);
    return v;
  } else if constexpr (is_variant<T>::value) {
    return random_variant<T>(rng, rng() % std::variant_size_v<T>);
  } else if constexpr (Record<T>) {
    // wire_fields() yields one descriptor per field whose ptr is a member pointer; each field gets
    // a random value of its own declared type, after value-initialising the whole record.
    T v{};
    std::apply(
        [&](const auto&... f) {
          ((v.*(f.ptr) = random_value<std::remove_cvref_t<decltype(v.*(f.ptr))>>(rng)), ...);
        },
        T::wire_fields());
    return v;
  } else {
    // always_false depends on T, so the assertion fires only when an unsupported type is
    // instantiated.
    static_assert(always_false<T>, "no random values for this type");
  }
}

}  // namespace mirvel::testing
