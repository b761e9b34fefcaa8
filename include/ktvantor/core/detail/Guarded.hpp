// Calls user callbacks so that an exception they throw is printed instead of escaping into the
// container or queue that called them.
#pragma once

#include "ktvantor/platform/Print.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace ktv::detail {

template <class F, class... Args>
void invokeGuarded(std::string_view what, F&& f, Args&&... args) noexcept {
  try {
    std::forward<F>(f)(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    print(std::string(what) + " threw: " + e.what());
  } catch (...) {
    print(std::string(what) + " threw an unknown exception");
  }
}

}  // namespace ktv::detail
