// GPDBData: a blob store in rows of the GPDB service (table "KT.GPDBData" unless named, shared
// rows: user id "GPDBEVERYONE", master table "GPDB"). One row per blob: ID the blob's id, STR0 the
// file name (empty when none), STR1 the metadata text, NUM0 the size in bytes, META64 the base64 of
// the bytes.
//
// The operations block their caller until the service has answered (not on the HTTP delivery
// thread); the async twins run them on a fresh background queue. Nothing throws: a failed store
// is false or nothing, a missing or corrupted row nothing (", corrupted file." is printed after
// the id when the bytes do not decode).
#pragma once

#include "ktvantor/gpdb/GPDB.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

namespace ktv {

class GPDBData {
 public:
  struct Result {
    Data data;
    std::optional<std::string> fileName;
    std::string metaDataEncoded;
  };

  explicit GPDBData(std::string appId, std::string tableName = "KT.GPDBData");

  std::string appId;
  std::string tableName;

  // Stores the bytes under a fresh id; the id, or nothing.
  std::optional<std::string> storeData(const Data& data, std::optional<std::string> fileName = std::nullopt,
                                       const std::string& metadata = {});
  bool storeData(const std::string& id, const Data& data, std::optional<std::string> fileName = std::nullopt,
                 const std::string& metadata = {});
  // Stores the file's bytes under a fresh id, its last path component as the file name.
  std::optional<std::string> storeFile(const std::filesystem::path& url);
  [[nodiscard]] std::optional<Result> getData(const std::string& id);
  // Writes the blob to `to` (through a temporary file renamed into place); false when absent.
  bool downloadFile(const std::string& id, const std::filesystem::path& to);
  bool removeData(const std::string& id);

  [[nodiscard]] std::future<std::optional<std::string>> asyncStoreData(
      Data data, std::optional<std::string> fileName = {}, std::string metadata = {});
  [[nodiscard]] std::future<std::optional<Result>> asyncGetData(std::string id);
  void storeData(Data data, std::optional<std::string> fileName, std::string metadata,
                 std::function<void(std::optional<std::string>)> completion);
  void getData(std::string id, std::function<void(std::optional<Result>)> completion);

 private:
  std::shared_ptr<GPDB> gpdb_;
};

}  // namespace ktv
