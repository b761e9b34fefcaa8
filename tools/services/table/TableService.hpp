// The table service: "POST /gpdb/gpdb.php" with the GPDB form parameters, answered in JSON.
//
// - select: the array of rows of the scope that match the condition ("condition", base64),
//   signed by "validation" over the condition text;
// - selectDistinct: the array of the distinct values of "fieldId" in the scope, as texts;
// - insert ("fields", "values"), update ("condition", "updateString"), delete ("condition"):
//   the array of errors, [] on success. Inserts sign the base64 "values", updates the condition
//   text followed by the update string, deletes the condition text.
// A refused or failed request answers [{"error": code, "sql": "<what is wrong>"}] with code
// 1 (malformed request, HTTP 400), 2 (missing or wrong validation, 403), 3 (storage failure, 500).
// Nothing of a refused request reaches the database. Handlers run on many threads at once.
#pragma once

#include "ServiceModule.hpp"
#include "table/TableStore.hpp"

#include <map>

namespace ktvsvc::table {

// The form parameters of a request; the same name twice is refused.
using FormParams = std::map<std::string, std::string, std::less<>>;

// Decodes an application/x-www-form-urlencoded body ("+" is a space, "%XX" a byte). Nothing when a
// "%" is not followed by two hexadecimal digits or a name comes twice.
[[nodiscard]] std::optional<FormParams> decodeForm(std::string_view body);

// The JSON text and HTTP status of the answer to one request.
struct Answer {
  int status = 200;
  std::string body;
};

class TableService final : public ServiceModule {
 public:
  // `secret`: the shared secret that signs requests.
  TableService(std::unique_ptr<TableStore> store, std::string secret);

  [[nodiscard]] std::string name() const override { return "table"; }
  void install(httplib::Server& server, std::size_t bodyLimit) override;
  [[nodiscard]] std::vector<std::string> clientSettings(const std::string& host, int port,
                                                        bool tls) const override;
  [[nodiscard]] std::string storage() const override { return store_->description(); }

  // Answers one decoded request (what the route does after reading the body).
  [[nodiscard]] Answer handle(const FormParams& params);

 private:
  std::unique_ptr<TableStore> store_;
  std::string secret_;
};

}  // namespace ktvsvc::table
