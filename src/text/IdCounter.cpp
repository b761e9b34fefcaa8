#include "text/IdCounter.hpp"

#include "ktvantor/platform/Print.hpp"
#include "ktvantor/platform/UserDefaults.hpp"

#include <algorithm>
#include <limits>

namespace ktv::detail {

std::uint64_t IdCounter::next() {
  std::lock_guard lock(mutex_);
  if (!reserved_ || current_ >= upper_) reserve();
  return ++current_;
}

void IdCounter::reserve() {
  // The new block starts above both the stored end and this process's own last id, so a store
  // that was reset or replaced meanwhile cannot make this process repeat itself.
  constexpr auto kMaxStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t base = current_;
  bool ok = false;
  bool overflow = false;
  const auto stored = UserDefaults::standard()->update(
      key_,
      [&](const std::optional<PlistValue>& old) -> std::optional<PlistValue> {
        // A value of another kind counts as 0, as an integer read of it would give.
        const std::uint64_t previous = old ? old->asUInt64().value_or(0) : 0;
        base = std::max(previous, current_);
        if (base > kMaxStored - blockSize_) {
          overflow = true;
          return old;
        }
        return PlistValue(base + blockSize_);
      },
      &ok);
  if (!ok || !stored || overflow) {
    print("Ooops! Something went wrong: cannot reserve ids under \"" + key_ +
          "\" in the user-defaults store");
    base = current_;
  }
  upper_ = base + blockSize_;
  current_ = base;
  reserved_ = true;
}

}  // namespace ktv::detail
