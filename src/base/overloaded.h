// One visitor from several lambdas, for std::visit.
#pragma once

namespace mirvel {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang 14 does not deduce an aggregate's template arguments on its own.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace mirvel
