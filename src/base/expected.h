// `mirvel::expected`: std::expected where the standard library has it (g++ 12 in C++23 mode).
// clang 14, which builds the fuzz targets against the same libstdc++, cannot compile
// libstdc++'s <expected>, so for it we carry a small equivalent with the same interface subset.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace mirvel {
using std::expected;
using std::unexpect;
using std::unexpect_t;
using std::unexpected;
}  // namespace mirvel
#else
#include <cstdlib>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirvel {

// Carries an error into an expected. error() returns it by const reference, by mutable reference,
// or moved out of an rvalue, following the value category of the wrapper.
template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(const E& e) : e_(e) {}
  constexpr explicit unexpected(E&& e) : e_(std::move(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// Lets unexpected(e) deduce E from its argument, so callers need not name the error type.
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  // The explicit default constructor stops a bare {} from converting to this tag, so only unexpect
  // selects the error-constructing overloads.
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Holds T at variant index 0 or E at index 1, and has_value tests the index. value() aborts when
// an error is held instead of throwing. operator*, operator-> and error() do no check of their
// own, so std::get throws bad_variant_access on the wrong alternative.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Excluding expected itself keeps copies and moves on the implicit constructors instead of this
  // converting one.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             std::is_constructible_v<T, U &&>)
  expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  // Builds E in place from the arguments after the unexpect tag, so no temporary unexpected is
  // needed.
  template <class... A>
  explicit expected(unexpect_t, A&&... a) : v_(std::in_place_index<1>, std::forward<A>(a)...) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& d) const& {
    // Converts d to T only when an error is held; otherwise a copy of the value is returned.
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }

 private:
  void check() const {
    if (!has_value()) std::abort();
  }
  std::variant<T, E> v_;
};

// An empty optional means success, so a default-constructed expected<void, E> holds no error.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : e_(std::in_place, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : e_(std::in_place, std::move(u).error()) {}
  template <class... A>
  explicit expected(unexpect_t, A&&... a) : e_(std::in_place, std::forward<A>(a)...) {}

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (!has_value()) std::abort();
  }
  // Does nothing and does not check for an error; only value() aborts.
  void operator*() const {}
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace mirvel
#endif
