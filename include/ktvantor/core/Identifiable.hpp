// Identifiable: a type whose values carry an identifier, as a data member `id` or a member
// function `id()`. Containers use it to find and remove elements by identifier.
#pragma once

#include <concepts>
#include <utility>

namespace ktv {

template <class T>
concept Identifiable = requires(const T& t) {
  t.id();
}
|| requires(const T& t) {
  t.id;
};

// The identifier of an Identifiable value.
template <Identifiable T>
[[nodiscard]] decltype(auto) identifierOf(const T& value) {
  if constexpr (requires { value.id(); }) {
    return value.id();
  } else {
    return (value.id);
  }
}

template <Identifiable T>
using IdentifierOf = std::remove_cvref_t<decltype(identifierOf(std::declval<const T&>()))>;

}  // namespace ktv
