#pragma once
// A visitor made of lambdas, for std::visit over tagged unions.

namespace support {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Clang 16 does not deduce aggregate template arguments on its own.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace support
