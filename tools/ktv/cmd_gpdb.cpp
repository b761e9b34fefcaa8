// ktv gpdb: the rows of the remote table service from the command line.
//
//   ktv gpdb select|insert|update|delete|distinct --app A --user U --master M --table T
//            [--where COND] [--set COLUMN=VALUE]... [--id ID] [--field COLUMN] [--http]
//
// select prints the rows as a JSON array; distinct the values of --field as a JSON array. insert
// takes --id (else a fresh one) and --set for STR0..STR4, NUM0..NUM2, URL, META64, DATE0, DATE1
// (seconds since 1970), U and P (the plain password); update takes --where (or --id) and --set;
// delete takes --where (or --id). The service's address and the shared secret come from the
// configuration (gpdb.host, gpdb.port, gpdb.secret); --http talks plain HTTP. Errors: a message
// on standard error and exit status 1.
#include "Cli.hpp"
#include "Command.hpp"

#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/platform/Print.hpp"

#include <atomic>
#include <charconv>
#include <iostream>
#include <memory>

namespace {

struct GpdbOptions {
  std::string action;
  std::string app, user, master, table;
  std::optional<std::string> where, id, field;
  std::vector<std::string> sets;
  bool http = false;
};

std::int64_t integerValue(const std::string& column, const std::string& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    ktvtool::usageError(column + " takes a whole number, not \"" + text + "\"");
  }
  return value;
}

// Applies one "COLUMN=VALUE" to the insert and the update forms alike.
void applySet(const std::string& set, ktv::GPDB::NewRecord& record, ktv::GPDB::Changes& changes,
              bool& userOrPassword) {
  const auto eq = set.find('=');
  if (eq == std::string::npos) ktvtool::usageError("--set takes COLUMN=VALUE, not \"" + set + "\"");
  std::string column = set.substr(0, eq);
  for (auto& c : column) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string value = set.substr(eq + 1);
  std::string* const texts[] = {&record.str0, &record.str1, &record.str2, &record.str3, &record.str4};
  std::optional<std::string>* const changed[] = {&changes.str0, &changes.str1, &changes.str2, &changes.str3,
                                                 &changes.str4};
  std::int64_t* const numbers[] = {&record.num0, &record.num1, &record.num2};
  std::optional<std::int64_t>* const changedNumbers[] = {&changes.num0, &changes.num1, &changes.num2};
  if (column.size() == 4 && column.starts_with("STR") && column[3] >= '0' && column[3] <= '4') {
    *texts[column[3] - '0'] = value;
    *changed[column[3] - '0'] = value;
  } else if (column.size() == 4 && column.starts_with("NUM") && column[3] >= '0' && column[3] <= '2') {
    *numbers[column[3] - '0'] = integerValue(column, value);
    *changedNumbers[column[3] - '0'] = integerValue(column, value);
  } else if (column == "URL") {
    record.url = value;
    changes.url = value;
  } else if (column == "META64") {
    record.meta64 = value;
    changes.meta64 = value;
  } else if (column == "DATE0" || column == "DATE1") {
    const auto date = ktv::gpdb::dateOf(integerValue(column, value));
    (column == "DATE0" ? record.date0 : record.date1) = date;
    (column == "DATE0" ? changes.date0 : changes.date1) = date;
  } else if (column == "U" || column == "P") {
    (column == "U" ? record.username : record.password) = value;
    userOrPassword = true;
  } else {
    ktvtool::usageError("--set: unknown column \"" + column + "\"");
  }
}

void run(const GpdbOptions& o) {
  ktv::GPDB db(o.app, o.user, o.master, std::nullopt, std::nullopt, o.http);
  ktv::GPDB::NewRecord record{.table = o.table, .id = o.id};
  ktv::GPDB::Changes changes;
  bool userOrPassword = false;
  for (const auto& set : o.sets) applySet(set, record, changes, userOrPassword);
  if (o.where && o.id) ktvtool::usageError("--where and --id exclude each other");
  const std::string condition = o.where ? *o.where : ktv::GPDB::condition({.id = o.id});
  // The library's diagnostic lines (a transport error, the service's errors) go to standard error
  // and make the command fail: standard output carries only the rows.
  auto diagnostics = std::make_shared<std::atomic<bool>>(false);
  ktv::setPrintSink([diagnostics](std::string_view line) {
    ktvtool::printError(line);
    *diagnostics = true;
  });

  if (o.action == "select") {
    const auto rows = db.select(o.table, condition);
    if (*diagnostics) ktvtool::fail("the select failed");
    std::cout << nlohmann::ordered_json(rows).dump(2) << "\n";
  } else if (o.action == "distinct") {
    if (!o.field) ktvtool::usageError("distinct needs --field");
    const auto values = db.selectDistinct(o.table, *o.field);
    if (*diagnostics) ktvtool::fail("the select failed");
    std::cout << nlohmann::json(values).dump(2) << "\n";
  } else if (o.action == "insert") {
    if (o.where) ktvtool::usageError("insert takes --id, not --where");
    if (!db.newRecord(record)) ktvtool::fail("the service did not store the row");
  } else if (o.action == "update") {
    if (userOrPassword) ktvtool::usageError("update cannot change U or P");
    if (o.sets.empty()) ktvtool::usageError("update needs --set");
    if (!db.update(o.table, condition, changes)) ktvtool::fail("the service did not update the rows");
  } else {
    if (!db.delete_(o.table, condition)) ktvtool::fail("the service did not delete the rows");
  }
}

void setupGpdb(CLI::App& app) {
  auto options = std::make_shared<GpdbOptions>();
  auto* cmd =
      app.add_subcommand("gpdb", "Select, insert, update and delete rows of the remote table service");
  cmd->add_option("ACTION", options->action, "select, insert, update, delete or distinct")
      ->required()
      ->check(CLI::IsMember({"select", "insert", "update", "delete", "distinct"}));
  cmd->add_option("--app", options->app, "application id")->required();
  cmd->add_option("--user", options->user, "user id")->required();
  cmd->add_option("--master", options->master, "master table (dbtable)")->required();
  cmd->add_option("--table", options->table, "table")->required();
  cmd->add_option("--where", options->where, "condition, for example \"STR0='a' and NUM0>3\"");
  cmd->add_option("--set", options->sets, "COLUMN=VALUE for insert and update (repeatable)");
  cmd->add_option("--id", options->id, "the row's ID");
  cmd->add_option("--field", options->field, "the column of distinct");
  cmd->add_flag("--http", options->http, "plain HTTP instead of HTTPS");
  cmd->callback([options] { run(*options); });
}

}  // namespace

KTV_COMMAND("gpdb", setupGpdb);
