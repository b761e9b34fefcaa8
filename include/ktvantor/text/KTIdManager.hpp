// Numeric identifiers that never repeat.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>

namespace ktv {

// Issues unsigned 64-bit ids.
//
// - The static `newIntId()` draws on the "KTIdManager" counter of the user-defaults store: a
//   process reserves a block of 1001 ids at a time with one atomic read-modify-write of the
//   store and hands them out in increasing order, so ids never repeat across runs, threads or
//   processes of the same application. Serialised by a process-wide lock; the first call of a
//   run and every 1001st call after it write the store, the others do not touch it. If the store
//   cannot be written the failure is printed and ids still never repeat within the process.
// - An object is a counter of its own (coded as {"currentId": n}): `newId()` adds one to
//   `currentId` and returns it, so an object restored from its coding goes on where it stopped.
//   Thread-safe.
class KTIdManager {
 public:
  KTIdManager() = default;
  explicit KTIdManager(std::uint64_t currentId) : currentId_(currentId) {}
  KTIdManager(const KTIdManager& other) : currentId_(other.currentId()) {}
  KTIdManager& operator=(const KTIdManager& other) {
    currentId_.store(other.currentId());
    return *this;
  }

  // The last id this object handed out (0 before the first).
  [[nodiscard]] std::uint64_t currentId() const { return currentId_.load(); }
  // The next id of this object.
  std::uint64_t newId() { return currentId_.fetch_add(1) + 1; }

  // The next id of the process-wide "KTIdManager" counter (see the class comment).
  [[nodiscard]] static std::uint64_t newIntId();
  // The same as newIntId.
  [[nodiscard]] static std::uint64_t newInt64Id() { return newIntId(); }

 private:
  std::atomic<std::uint64_t> currentId_{0};
};

void to_json(nlohmann::ordered_json& j, const KTIdManager& m);
// Throws nlohmann::json::exception when "currentId" is missing or not an unsigned number.
void from_json(const nlohmann::ordered_json& j, KTIdManager& m);

}  // namespace ktv
