#pragma once
// What the core asks of a hardware transport's results: each operation returns a
// std::expected whose error has a display text, either a plain text or an error value with
// to_string() (as the bridge driver's errors have). The core keeps only that text.

#include <concepts>
#include <string>

namespace otdr_core {

[[nodiscard]] inline const std::string& failure_text(const std::string& text) {
  return text;
}

template <class E>
requires requires(const E& error) {
  { error.to_string() } -> std::convertible_to<std::string>;
}
[[nodiscard]] std::string failure_text(const E& error) {
  return error.to_string();
}

// A std::expected-like result holding a T, whose error has a display text.
template <class R, class T>
concept TransportResult = std::same_as<typename R::value_type, T> && requires(const R& result) {
  { result.has_value() } -> std::same_as<bool>;
  { failure_text(result.error()) } -> std::convertible_to<std::string>;
};

}  // namespace otdr_core
