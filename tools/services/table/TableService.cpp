/*
 * Each POST body is read up to a size limit, decoded as an HTML form and passed to handle, which
 * dispatches on "action", checks the signature and asks the TableStore to do the work. The answer
 * is a JSON text with an HTTP status. Malformed input, a bad signature and grammar errors are
 * thrown as a Refusal. Storage failures arrive as StoreError. Both are turned into the same
 * one-element error array by errorAnswer.
 */
#include "table/TableService.hpp"

#include "ktvantor/text/Base64.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace ktvsvc::table {

namespace {

using nlohmann::ordered_json;

// With the charset, cpp-httplib leaves answers uncompressed: its brotli at the highest quality costs
// more than the table work, and answers mostly travel on a local network.
constexpr const char* kJsonType = "application/json; charset=utf-8";

// errorAnswer maps these codes to HTTP statuses: 1 to 400, 2 to 403, and anything else to 500.
enum ErrorCode : int { kMalformed = 1, kRefused = 2, kStorage = 3 };

// A request that is answered with an error object.
struct Refusal {
  int code;
  std::string message;
};

// The replace handler writes invalid UTF-8 in stored text as U+FFFD instead of throwing during
// serialisation.
std::string dump(const ordered_json& json) {
  return json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Answer errorAnswer(const Refusal& refusal) {
  // Example: code 2 gives 403. Code 3, or any other value besides 1 and 2, gives 500.
  const int status = refusal.code == kMalformed ? 400 : refusal.code == kRefused ? 403 : 500;
  ordered_json error = ordered_json::object({{"error", refusal.code}, {"sql", refusal.message}});
  // The error object goes inside an array, in the same shape as a list of errors.
  return {status, dump(ordered_json::array({error}))};
}

// The reference points into `params`, so it stays valid only as long as the map does.
const std::string& required(const FormParams& params, std::string_view name) {
  auto it = params.find(name);
  if (it == params.end()) throw Refusal{kMalformed, "missing parameter " + std::string(name)};
  return it->second;
}

std::string decoded(const FormParams& params, std::string_view name) {
  auto text = ktv::base64Decode(required(params, name));
  if (!text) throw Refusal{kMalformed, "parameter " + std::string(name) + " is not base64"};
  return std::move(*text);
}

void checkValidation(const FormParams& params, std::string_view payload, const std::string& secret) {
  auto it = params.find("validation");
  // A missing "validation" parameter is refused the same way as a wrong one. The digest is
  // recomputed from the payload each action chooses.
  if (it == params.end() || !ktv::gpdb::digestsEqual(it->second, ktv::gpdb::validation(payload, secret))) {
    throw Refusal{kRefused, "validation refused"};
  }
}

// A GrammarError is turned into a code-1 refusal, so a bad condition or update gets 400 and not a
// storage error.
SqlFragment compiled(SqlFragment (*compile)(std::string_view), std::string_view text) {
  try {
    return compile(text);
  } catch (const GrammarError& e) {
    throw Refusal{kMalformed, e.what()};
  }
}

// NUM values are sent as decimal text. DATE0, DATE1 and VALID are written only when the stored
// value is present, so a NULL column leaves its key out.
ordered_json rowJson(const Scope& scope, const StoredRow& row) {
  const auto& v = row.values;
  ordered_json j = ordered_json::object();
  j["APPIDF"] = scope.appId;
  j["USERIDF"] = scope.userId;
  j["TABLEF"] = scope.table;
  j["ID"] = v.id;
  for (std::size_t i = 0; i < 5; ++i) j["STR" + std::to_string(i)] = v.str[i];
  for (std::size_t i = 0; i < 3; ++i) j["NUM" + std::to_string(i)] = std::to_string(v.num[i]);
  j["URL"] = v.url;
  if (v.date0) j["DATE0"] = std::to_string(*v.date0);
  if (v.date1) j["DATE1"] = std::to_string(*v.date1);
  j["META64"] = v.meta64;
  if (row.valid) j["VALID"] = *row.valid;
  j["U"] = v.username;
  j["P"] = v.password;
  return j;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Valid only after isHex has accepted `c`. Or-ing 0x20 lowercases a letter, so 'B' becomes 'b' and
// gives 11.
int hexValue(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Example: "a%2Bb+c" decodes to "a+b c". A literal '+' must arrive as "%2B".
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // The check fails when fewer than two characters follow the '%'. For "%4" at the end, i + 2
      // equals the size and the body is rejected.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Empty pairs such as the middle of "a=1&&b=2" are skipped. A pair without '=' gets an empty
// value. Any undecodable part or repeated name rejects the whole body.
std::optional<FormParams> decodeForm(std::string_view body) {
  FormParams params;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const auto pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = percentDecoded(pair.substr(0, eq));
    auto value = percentDecoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    if (!params.emplace(std::move(*name), std::move(*value)).second) return std::nullopt;
  }
  return params;
}

TableService::TableService(std::unique_ptr<TableStore> store, std::string secret)
    : store_(std::move(store)), secret_(std::move(secret)) {}

// "nonsecure" is the inverse of `tls`. The secret itself is never printed.
std::vector<std::string> TableService::clientSettings(const std::string& host, int port, bool tls) const {
  return {"gpdb.host = " + host, "gpdb.port = " + std::to_string(port),
          std::string("gpdb.nonsecure = ") + (tls ? "false" : "true"),
          "gpdb.secret = (the service's shared secret, from its configuration)"};
}

void TableService::install(httplib::Server& server, std::size_t bodyLimit) {
  server.Post("/gpdb/gpdb.php", [this, bodyLimit](const httplib::Request&, httplib::Response& response,
                                                  const httplib::ContentReader& reader) {
    std::string body;
    bool tooLarge = false;
    const bool complete = reader([&](const char* data, std::size_t size) {
      // The subtraction cannot wrap, because body.size() never exceeds bodyLimit. Example: limit
      // 100, body 90 and a 20-byte chunk give 20 > 10, so the read stops.
      tooLarge = size > bodyLimit - body.size();
      if (!tooLarge) body.append(data, size);
      return !tooLarge;
    });
    // The reader reports failure when the callback stopped it or the read broke. Oversize answers
    // 413, anything else 400, both with no body.
    if (!complete) {
      response.status = tooLarge ? 413 : 400;
      return;
    }
    const auto params = decodeForm(body);
    const Answer answer = params ? handle(*params) : errorAnswer({kMalformed, "malformed form body"});
    response.status = answer.status;
    response.set_content(answer.body, kJsonType);
  });
}

Answer TableService::handle(const FormParams& params) {
  try {
    // The action and all four scope parameters are required for every action, before any
    // action-specific work.
    const std::string& action = required(params, "action");
    const Scope scope{required(params, "dbtable"), required(params, "table"), required(params, "appId"),
                      required(params, "userId")};
    // The inner try turns storage failures into code 3. Refusals thrown inside it pass through to
    // the outer catch unchanged.
    try {
      if (action == "select") {
        const auto condition = decoded(params, "condition");
        // The signature is checked before the condition is compiled or the store is called.
        checkValidation(params, condition, secret_);
        const auto rows = store_->select(scope, compiled(compileCondition, condition));
        ordered_json out = ordered_json::array();
        for (const auto& row : rows) out.push_back(rowJson(scope, row));
        return {200, dump(out)};
      }
      if (action == "selectDistinct") {
        const auto& fieldId = required(params, "fieldId");
        const auto column = columnNamed(fieldId);
        // The name must map to a column and that column must be queryable. Otherwise the request
        // is refused before any SQL is built.
        if (!column || !isQueryable(*column))
          throw Refusal{kMalformed, "fieldId: unknown column '" + fieldId + "'"};
        return {200, dump(ordered_json(store_->distinct(scope, *column)))};
      }
      if (action == "insert") {
        const auto fields = decoded(params, "fields");
        const auto values = decoded(params, "values");
        // Inserts are signed over the raw base64 "values" parameter, not the decoded text.
        checkValidation(params, required(params, "values"), secret_);
        InsertValues parsed;
        try {
          parsed = parseInsert(fields, values);
        } catch (const GrammarError& e) {
          throw Refusal{kMalformed, e.what()};
        }
        store_->insert(scope, parsed);
        return {200, "[]"};
      }
      if (action == "update") {
        const auto condition = decoded(params, "condition");
        const auto update = decoded(params, "updateString");
        // The signature covers the decoded condition immediately followed by the decoded update
        // string.
        checkValidation(params, condition + update, secret_);
        (void)store_->update(scope, compiled(compileCondition, condition), compiled(compileUpdate, update));
        return {200, "[]"};
      }
      if (action == "delete") {
        const auto condition = decoded(params, "condition");
        checkValidation(params, condition, secret_);
        (void)store_->remove(scope, compiled(compileCondition, condition));
        return {200, "[]"};
      }
      throw Refusal{kMalformed, "unknown action"};
    } catch (const StoreError& e) {
      return errorAnswer({kStorage, e.what()});
    }
  } catch (const Refusal& refusal) {
    return errorAnswer(refusal);
  }
}

}  // namespace ktvsvc::table
