// Helpers shared by KTShell and the one-shot functions. Internal to the process area.
#pragma once

#include "ktvantor/core/detail/FreshQueue.hpp"  // runDetached

#include <functional>

namespace ktv::detail {

// Flushes the file systems by running "/bin/sync" and waiting for it (sync() when it cannot run).
void flushFileSystems();

// Calls a caller's callback; an exception it throws is printed and goes no further.
void callSafely(const std::function<void()>& callback, const char* what) noexcept;

}  // namespace ktv::detail
