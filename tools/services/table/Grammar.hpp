// The grammar of the table service: conditions, update strings and insert values are parsed here
// and compiled into SQL whose every value is a bound parameter. Nothing from a request is pasted
// into SQL text: column names come from a fixed list, operators from a fixed set.
//
// Conditions:   expr := and ("or" and)* ; and := not ("and" not)* ; not := "not" not | primary
//               primary := "(" expr ")" | sum op sum ; op := = != <> < <= > >= like
//               sum := term (("+" | "-") term)* over numbers only ; term := column | literal
//               An empty (or blank) condition selects every row.
// Update texts: COLUMN=value ("," COLUMN=value)*, value a sum, a text literal or NULL (dates).
// Literals:     'text' with '' for a quote inside, decimal integers with an optional "-".
// Keywords and column names are case-insensitive. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ktvsvc::table {

// The columns of a row, in the order of the insert field list.
enum class Column : std::uint8_t {
  id,
  str0,
  str1,
  str2,
  str3,
  str4,
  num0,
  num1,
  num2,
  meta64,
  url,
  date0,
  date1,
  u,
  p
};
inline constexpr std::size_t kColumnCount = 15;

// The column with this wire name ("STR0", any case), or nothing.
[[nodiscard]] std::optional<Column> columnNamed(std::string_view name);
[[nodiscard]] std::string_view wireName(Column column);  // "STR0"
[[nodiscard]] std::string_view sqlName(Column column);   // "str0"
[[nodiscard]] bool isNumeric(Column column);             // NUM0..NUM2, DATE0, DATE1
[[nodiscard]] bool isNullable(Column column);            // DATE0, DATE1
// Conditions, update strings and distinct selects name every column but the password digest P.
[[nodiscard]] bool isQueryable(Column column);

// A bound value: NULL, an integer or a text.
using SqlValue = std::variant<std::monostate, std::int64_t, std::string>;

// SQL text with "?" for each parameter, in the order of `params`.
struct SqlFragment {
  std::string sql;
  std::vector<SqlValue> params;
};

// Input the grammar refuses; what() names the problem and where it is.
class GrammarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The condition as a boolean SQL expression; an empty `sql` for a blank condition (every row).
[[nodiscard]] SqlFragment compileCondition(std::string_view condition);

// The update string as SQL assignments ("str0 = ?, num0 = num0 + ?"), each column at most once.
[[nodiscard]] SqlFragment compileUpdate(std::string_view update);

// One column's value per field of an insert; fields and values must match in number, every field
// be a column named once, and ID be among them.
struct InsertValues {
  std::vector<Column> columns;
  std::vector<SqlValue> values;
};
[[nodiscard]] InsertValues parseInsert(std::string_view fields, std::string_view values);

}  // namespace ktvsvc::table
