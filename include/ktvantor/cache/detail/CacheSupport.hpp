// Helpers shared by the caches and precalculation stores: safe file names, the whole-second
// time-to-live rule, millisecond time stamps and the asynchronous twins' plumbing.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Types.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace ktv {

// The closure of an asynchronous twin: calling it starts the work and gives its future result.
template <class T>
using AsyncClosure = std::function<std::future<T>()>;

namespace detail {

// A single path component made from a key or a name, which can never leave the folder it is put
// in. A name without "/", NUL or "%" that is not "", "." or ".." is kept as it is (so ordinary keys
// keep readable file names); otherwise "%", "/" and NUL are written as "%25", "%2F" and "%00",
// "." and ".." become "%2E" and "%2E%2E", and "" becomes "%". Distinct names give distinct
// components. Names longer than the file system allows are not shortened: writing them fails,
// which the stores treat as a failed write (a later read misses).
[[nodiscard]] std::string fileNameComponent(std::string_view name);

// The whole-second time-to-live rule: expired when the seconds elapsed since `creationDate`,
// truncated toward zero, are greater than `ttlInSeconds`. Never expired without a time to live.
[[nodiscard]] inline bool isExpired(Date creationDate, std::optional<int> ttlInSeconds, Date now) {
  if (!ttlInSeconds) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - creationDate).count();
  return elapsed > *ttlInSeconds;
}

// Milliseconds since 1970, rounded to the nearest integer.
[[nodiscard]] inline std::int64_t millisecondsSince1970(Date date) {
  return std::chrono::round<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

// Seconds between 1970-01-01 and 2001-01-01, the reference of the stored dates.
inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

// Dates as seconds since 1 January 2001 (the stored date encoding of the precalculation files).
[[nodiscard]] double secondsSince2001(Date date);
[[nodiscard]] Date dateFromSecondsSince2001(double seconds);

// Creates a folder and its parents, private to the user (0700: the stores live in the user's own
// folders); failures are ignored (a later write or read simply fails).
void createFolders(const std::filesystem::path& folder) noexcept;
// Deletes a file or a folder with everything in it; failures are ignored.
void removeQuietly(const std::filesystem::path& path) noexcept;

// Blocks the calling thread until the future is ready and returns its value (or rethrows its
// exception). The worker pool is told that the thread waits, so waiting inside a pool block does
// not starve other blocks.
template <class T>
T awaitFuture(std::future<T> future) {
  {
    ScopedBlockingWait blocking;
    future.wait();
  }
  return future.get();
}

// Runs `body` on a fresh user-initiated queue and gives its result (or exception) as a future.
// Never blocks the caller.
template <class T, class F>
std::future<T> runAsync(F body) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto shared = std::make_shared<F>(std::move(body));
  Queue::execute(true, [promise, shared] {
    try {
      if constexpr (std::is_void_v<T>) {
        (*shared)();
        promise->set_value();
      } else {
        promise->set_value((*shared)());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

// The asynchronous twin of a keyed store's getValueOrCalc: on a fresh queue, with no key awaits
// the closure; otherwise calls state->getValueOrCalc(key, closure) with a closure that awaits the
// caller's. `state` is held until the work is done.
template <class Value, class State, class Key>
std::future<std::optional<Value>> asyncGetValueOrCalc(std::shared_ptr<State> state, std::optional<Key> id,
                                                      AsyncClosure<std::optional<Value>> closure) {
  return runAsync<std::optional<Value>>(
      [state = std::move(state), id = std::move(id), closure = std::move(closure)]() -> std::optional<Value> {
        auto wait = [&] { return awaitFuture(closure()); };
        if (!id) return wait();
        return state->getValueOrCalc(*id, wait);
      });
}

// The textual description of a value for diagnostics: texts as they are, values that can be
// written to a stream as written, anything else as its type name.
template <class T>
[[nodiscard]] std::string describe(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (requires(std::ostream & os) { os << value; }) {
    std::ostringstream out;
    out << value;
    return out.str();
  } else {
    return typeid(T).name();
  }
}

}  // namespace detail
}  // namespace ktv
