// The persistent id counters behind KTIdManager::newIntId and KTId::newUInt64Id.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace ktv::detail {

// Hands out increasing ids from a block reserved in the user-defaults store under `key`.
//
// A reservation is one atomic read-modify-write of the key: the stored value S becomes
// S + blockSize and this process owns ids S + 1 to S + blockSize. So a fresh run starts above
// every id an earlier run could have handed out, and two processes never share a block. The
// first call of a run reserves; the next blockSize - 1 calls touch nothing. next() is serialised
// by a lock. When the store cannot be written, the failure is printed and the process goes on
// with a block above its own last id, so ids still never repeat within the process.
class IdCounter {
 public:
  IdCounter(std::string key, std::uint64_t blockSize) : key_(std::move(key)), blockSize_(blockSize) {}
  IdCounter(const IdCounter&) = delete;
  IdCounter& operator=(const IdCounter&) = delete;

  [[nodiscard]] std::uint64_t next();

 private:
  void reserve();

  std::mutex mutex_;
  const std::string key_;
  const std::uint64_t blockSize_;
  std::uint64_t current_ = 0;  // last id handed out
  std::uint64_t upper_ = 0;    // last id of the reserved block
  bool reserved_ = false;
};

}  // namespace ktv::detail
