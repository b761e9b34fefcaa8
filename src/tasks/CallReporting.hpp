// Calls a block and reports (prints) an exception it throws instead of letting it escape, for the
// timers and time limits, whose bookkeeping must go on after a caller's block failed.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"

#include <exception>
#include <string>
#include <string_view>

namespace ktv::detail {

inline void callReportingExceptions(const Block& block, std::string_view what) {
  if (!block) return;
  try {
    block();
  } catch (const std::exception& e) {
    print(std::string(what) + ": the block threw: " + e.what());
  } catch (...) {
    print(std::string(what) + ": the block threw an unknown exception");
  }
}

}  // namespace ktv::detail
