/*
 * Stores binary blobs as rows of one table in a GPDB store. Each blob is base64-encoded into the
 * meta64 column, with its file name in str0, the caller's metadata in str1 and its byte count in
 * num0. Reads select the row by ID and decode meta64 back into bytes. The blocking calls do the
 * work directly. The future and completion variants copy the whole object into a task on Queue and
 * run the same blocking call there, and every copy shares the one GPDB handle through the shared
 * pointer.
 */
#include "ktvantor/gpdb/GPDBData.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/core/detail/AtomicFile.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/tasks/Queue.hpp"
#include "ktvantor/text/Base64.hpp"
#include "ktvantor/text/KTId.hpp"

#include <fstream>
#include <iterator>

namespace ktv {
namespace {

// Runs body on Queue and hands its return value back through a future; the promise lives in a
// shared pointer so the queued lambda keeps it alive after detached has returned.
template <class R, class F>
std::future<R> detached(F body) {
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  Queue::execute(false, [promise, body = std::move(body)]() mutable { promise->set_value(body()); });
  return future;
}

}  // namespace

// The GPDB handle uses the all-users id and reads gpdb.nonsecure from Config, defaulting to false;
// this->appId names the member because the parameter of the same name has already been moved from.
GPDBData::GPDBData(std::string appId, std::string tableName)
    : appId(std::move(appId)),
      tableName(std::move(tableName)),
      gpdb_(std::make_shared<GPDB>(this->appId, std::string(GPDB::allUserId), "GPDB", std::nullopt,
                                   std::nullopt, Config::getBool("gpdb.nonsecure", false))) {}

// Returns whatever newRecord reports; a missing file name is stored as an empty str0, which
// getData later reads back as no file name.
bool GPDBData::storeData(const std::string& id, const Data& data, std::optional<std::string> fileName,
                         const std::string& metadata) {
  const auto text = base64Encode(std::span<const std::uint8_t>(data));
  print("dataString.count = " + std::to_string(text.size()));
  return gpdb_->newRecord(GPDB::NewRecord{.table = tableName,
                                          .id = id,
                                          .str0 = fileName.value_or(""),
                                          .str1 = metadata,
                                          .num0 = static_cast<std::int64_t>(data.size()),
                                          .meta64 = text});
}

// Generates a fresh id with KTId::newId and returns it only when the write succeeded, so a caller
// never gets an id for a row that was not stored.
std::optional<std::string> GPDBData::storeData(const Data& data, std::optional<std::string> fileName,
                                               const std::string& metadata) {
  auto id = KTId::newId("", "", true);
  if (!storeData(id, data, std::move(fileName), metadata)) return std::nullopt;
  return id;
}

// Reads the whole file in binary mode and stores it under a new id, named after the path's last
// component and with the default metadata.
std::optional<std::string> GPDBData::storeFile(const std::filesystem::path& url) {
  std::ifstream in(url, std::ios::binary);
  if (!in) {
    print("GPDBData.storeFile (cannot read " + url.string());
    return std::nullopt;
  }
  Data data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error can leave partial bytes, so the call stops here instead of storing a truncated
  // blob.
  if (in.bad()) return std::nullopt;
  return storeData(data, url.filename().string());
}

std::optional<GPDBData::Result> GPDBData::getData(const std::string& id) {
  // The id has its single quotes doubled before it goes into the condition; when several rows
  // match, only the first is used.
  auto rows = gpdb_->select(tableName, "ID='" + gpdb::quoted(id) + "' ");
  if (rows.empty()) return std::nullopt;
  // A missing meta64 is decoded as empty text; a decode failure is reported as a corrupted file
  // and yields nullopt.
  auto bytes = base64Decode(rows.front().meta64.value_or(""));
  if (!bytes) {
    print(id + ", corrupted file.");
    return std::nullopt;
  }
  Result result{Data(bytes->begin(), bytes->end()), std::nullopt, rows.front().str1};
  // An empty str0 means no name was stored, so fileName stays nullopt.
  if (!rows.front().str0.empty()) result.fileName = rows.front().str0;
  return result;
}

bool GPDBData::downloadFile(const std::string& id, const std::filesystem::path& to) {
  auto result = getData(id);
  if (!result) return false;
  // Writes through writeFileAtomically with mode 0644; a returned error text is printed and turned
  // into false.
  auto error = detail::writeFileAtomically(
      to, std::string_view(reinterpret_cast<const char*>(result->data.data()), result->data.size()), 0644);
  if (error) print("GPDBData.downloadFile (" + *error);
  return !error;
}

bool GPDBData::removeData(const std::string& id) {
  // Deletes by quoted ID and returns what delete_ reports.
  return gpdb_->delete_(tableName, "ID='" + gpdb::quoted(id) + "' ");
}

std::future<std::optional<std::string>> GPDBData::asyncStoreData(Data data,
                                                                 std::optional<std::string> fileName,
                                                                 std::string metadata) {
  // self is a copy of this object, so the task does not depend on the caller's object staying
  // alive; the data and strings are moved in.
  return detached<std::optional<std::string>>(
      [self = *this, data = std::move(data), fileName = std::move(fileName),
       metadata = std::move(metadata)]() mutable { return self.storeData(data, fileName, metadata); });
}

std::future<std::optional<GPDBData::Result>> GPDBData::asyncGetData(std::string id) {
  return detached<std::optional<Result>>(
      [self = *this, id = std::move(id)]() mutable { return self.getData(id); });
}

void GPDBData::storeData(Data data, std::optional<std::string> fileName, std::string metadata,
                         std::function<void(std::optional<std::string>)> completion) {
  // The completion is called inside the queued task once the store has finished, with the new id
  // or nullopt; an empty function is skipped.
  Queue::execute(false, [self = *this, data = std::move(data), fileName = std::move(fileName),
                         metadata = std::move(metadata), completion = std::move(completion)]() mutable {
    auto id = self.storeData(data, fileName, metadata);
    if (completion) completion(std::move(id));
  });
}

void GPDBData::getData(std::string id, std::function<void(std::optional<Result>)> completion) {
  // Same pattern as the store variant: the lookup runs in the queued task and its result goes to
  // the completion, if one is set.
  Queue::execute(false, [self = *this, id = std::move(id), completion = std::move(completion)]() mutable {
    auto result = self.getData(id);
    if (completion) completion(std::move(result));
  });
}

}  // namespace ktv
