/*
 * Parses the table service's condition, update, field and value texts with a recursive-descent
 * Parser that produces SQL text and a matching list of bound values. Each public entry point
 * builds its own Parser over one input, and the constructor reads the first token. The parse
 * methods then consume tokens through next() and throw GrammarError, with the input's label and
 * byte offset, at the first problem. Column identifiers always come from the kColumns table,
 * indexed by the Column enum. Operands are carried as Terms so that a lone literal can be rebound
 * to the kind of the column it meets.
 */
#include "table/Grammar.hpp"

#include <array>
#include <charconv>
#include <limits>

namespace ktvsvc::table {

namespace {

// Per-column facts, looked up by the Column's enum value: the wire name that columnNamed matches,
// the SQL identifier, whether values are integers, and whether they may be NULL.
struct ColumnInfo {
  std::string_view wire;
  std::string_view sql;
  bool numeric;
  bool nullable;
};

// Entries must stay in the order of the Column enumerators, because info() indexes this array by
// the enum's value; only DATE0 and DATE1 are nullable.
constexpr std::array<ColumnInfo, kColumnCount> kColumns{{
    {"ID", "id", false, false},
    {"STR0", "str0", false, false},
    {"STR1", "str1", false, false},
    {"STR2", "str2", false, false},
    {"STR3", "str3", false, false},
    {"STR4", "str4", false, false},
    {"NUM0", "num0", true, false},
    {"NUM1", "num1", true, false},
    {"NUM2", "num2", true, false},
    {"META64", "meta64", false, false},
    {"URL", "url", false, false},
    {"DATE0", "date0", true, true},
    {"DATE1", "date1", true, true},
    {"U", "u", false, false},
    {"P", "p", false, false},
}};

const ColumnInfo& info(Column c) {
  return kColumns[static_cast<std::size_t>(c)];
}

// Case folding covers ASCII A–Z only: "STR0" matches "str0", but other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Deeper nesting than this is refused rather than recursed into.
constexpr int kMaxDepth = 64;

enum class Tok : std::uint8_t { end, word, integer, text, op, open, close, comma };

struct Token {
  Tok kind = Tok::end;
  std::string text;  // the word, the digits, the unquoted text or the operator
  // Byte offset of the token's first character, reported in errors; an end token sits at the input
  // length, after any trailing blanks.
  std::size_t at = 0;
};

// Value kinds of expressions.
enum class Kind : std::uint8_t { number, text };

// An operand or a sum while it is compiled. A lone literal can still change kind: an integer
// compared with a text column is bound as text, a text holding an integer compared with a
// number column is bound as an integer.
struct Term {
  std::string sql;
  std::vector<SqlValue> params;
  Kind kind = Kind::text;
  bool lone = false;  // a single literal
};

class Parser {
 public:
  // The first token is read here, so a lexical error at the very start of the input is thrown by
  // the constructor.
  Parser(std::string_view input, std::string_view what) : input_(input), what_(what) { next(); }

  SqlFragment condition() {
    // A blank input yields an empty fragment, meaning every row; any other condition is wrapped in
    // parentheses so callers can combine it with further SQL.
    if (tok_.kind == Tok::end) return {};
    Term t = orExpr(0);
    // Leftover tokens are refused: "NUM0 = 1 2" parses NUM0 = 1 and then fails at the 2.
    expect(Tok::end, "end of the condition");
    return {"(" + t.sql + ")", std::move(t.params)};
  }

  SqlFragment update() {
    SqlFragment out;
    std::array<bool, kColumnCount> seen{};
    do {
      // On every round after the first, the current token is the comma that ended the previous
      // round; out.sql is empty only before the first assignment.
      if (!out.sql.empty()) next();  // the comma
      const auto at = tok_.at;
      const Column column = queryableColumn();
      if (seen[static_cast<std::size_t>(column)])
        fail("column " + std::string(wireName(column)) + " set twice", at);
      seen[static_cast<std::size_t>(column)] = true;
      if (tok_.kind != Tok::op || tok_.text != "=") fail("expected '='", tok_.at);
      next();
      if (!out.sql.empty()) out.sql += ", ";
      out.sql += std::string(sqlName(column)) + " = ";
      // NULL is accepted only as a whole value, never inside a sum, and it is bound as a NULL
      // parameter.
      if (isNull()) {
        if (!isNullable(column)) fail(std::string(wireName(column)) + " cannot be NULL", tok_.at);
        next();
        out.sql += "?";
        out.params.emplace_back(std::monostate{});
        continue;
      }
      const auto valueAt = tok_.at;
      Term value = sum(0);
      // "NUM0 = NUM0 + 1" gives "num0 = num0 + ?" with 1 bound; "STR0 = 5" binds the text "5";
      // "NUM0 = STR1" is refused because a column is never converted.
      convert(value, isNumeric(column) ? Kind::number : Kind::text, valueAt);
      out.sql += value.sql;
      for (auto& p : value.params) out.params.push_back(std::move(p));
    } while (tok_.kind == Tok::comma);
    expect(Tok::end, "',' or the end of the update");
    return out;
  }

  // Unlike conditions and updates, this goes through columnNamed rather than queryableColumn, so P
  // is accepted as a field.
  std::vector<Column> fields() {
    std::vector<Column> out;
    std::array<bool, kColumnCount> seen{};
    for (;;) {
      const auto at = tok_.at;
      if (tok_.kind != Tok::word) fail("expected a column name", at);
      const auto column = columnNamed(tok_.text);
      if (!column) fail("unknown column '" + tok_.text + "'", at);
      if (seen[static_cast<std::size_t>(*column)]) fail("column " + tok_.text + " named twice", at);
      seen[static_cast<std::size_t>(*column)] = true;
      out.push_back(*column);
      next();
      if (tok_.kind != Tok::comma) break;
      next();
    }
    expect(Tok::end, "',' or the end of the fields");
    // This check runs after the whole list has been read, so its error reports offset 0.
    if (!seen[static_cast<std::size_t>(Column::id)]) fail("the fields must include ID", 0);
    return out;
  }

  // Values are matched to columns by position: the n-th value is converted for columns[n]. Only
  // literals and NULL are accepted, never columns or sums.
  std::vector<SqlValue> values(const std::vector<Column>& columns) {
    std::vector<SqlValue> out;
    for (;;) {
      const auto at = tok_.at;
      // The check comes before a value is read, so a surplus is reported at the first extra value.
      if (out.size() == columns.size()) fail("more values than fields", at);
      const Column column = columns[out.size()];
      if (isNull()) {
        if (!isNullable(column)) fail(std::string(wireName(column)) + " cannot be NULL", at);
        next();
        out.emplace_back(std::monostate{});
      } else {
        Term t = literal();
        convert(t, isNumeric(column) ? Kind::number : Kind::text, at);
        // literal() always yields exactly one parameter, so front() holds the converted value.
        out.push_back(std::move(t.params.front()));
      }
      if (tok_.kind != Tok::comma) break;
      next();
    }
    expect(Tok::end, "',' or the end of the values");
    if (out.size() != columns.size()) fail("fewer values than fields", tok_.at);
    return out;
  }

 private:
  // Messages read like "condition: unknown column 'X' at 4", giving the input's label and a byte
  // offset.
  [[noreturn]] void fail(const std::string& problem, std::size_t at) const {
    throw GrammarError(std::string(what_) + ": " + problem + " at " + std::to_string(at));
  }

  void expect(Tok kind, std::string_view wanted) const {
    if (tok_.kind != kind) fail("expected " + std::string(wanted), tok_.at);
  }

  bool isWord(std::string_view word) const {
    return tok_.kind == Tok::word && equalsIgnoringCase(tok_.text, word);
  }
  bool isNull() const { return isWord("null"); }

  // Skips spaces, tabs and line breaks, then reads one token starting at pos_ and leaves pos_ just
  // after it.
  void next() {
    while (pos_ < input_.size() &&
           (input_[pos_] == ' ' || input_[pos_] == '\t' || input_[pos_] == '\n' || input_[pos_] == '\r')) {
      ++pos_;
    }
    tok_ = Token{Tok::end, {}, pos_};
    if (pos_ >= input_.size()) return;
    const char c = input_[pos_];
    auto isWordChar = [](char ch) {
      return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    };
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
      const auto start = pos_;
      while (pos_ < input_.size() && isWordChar(input_[pos_])) ++pos_;
      tok_.kind = Tok::word;
      tok_.text = input_.substr(start, pos_ - start);
    } else if (c >= '0' && c <= '9') {
      const auto start = pos_;
      while (pos_ < input_.size() && input_[pos_] >= '0' && input_[pos_] <= '9') ++pos_;
      // Digits followed by a letter or underscore, as in "12ab", are refused instead of being
      // split into two tokens.
      if (pos_ < input_.size() && isWordChar(input_[pos_])) fail("malformed number", start);
      tok_.kind = Tok::integer;
      tok_.text = input_.substr(start, pos_ - start);
    } else if (c == '\'') {
      const auto start = pos_++;
      tok_.kind = Tok::text;
      // A doubled quote stands for one quote, so 'it''s' reads as it's; reaching the end of the
      // input first fails at the opening quote.
      for (;;) {
        if (pos_ >= input_.size()) fail("unterminated text", start);
        if (input_[pos_] == '\'') {
          if (pos_ + 1 < input_.size() && input_[pos_ + 1] == '\'') {
            tok_.text += '\'';
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        tok_.text += input_[pos_++];
      }
    } else if (c == '(' || c == ')' || c == ',') {
      tok_.kind = c == '(' ? Tok::open : c == ')' ? Tok::close : Tok::comma;
      ++pos_;
    } else if (c == '=' || c == '+' || c == '-') {
      tok_.kind = Tok::op;
      tok_.text = std::string(1, c);
      ++pos_;
    } else if (c == '<' || c == '>' || c == '!') {
      tok_.kind = Tok::op;
      tok_.text = std::string(1, c);
      ++pos_;
      // The accepted two-character operators are <=, >=, <> and !=; a '!' with no '=' after it is
      // refused.
      if (pos_ < input_.size() && (input_[pos_] == '=' || (c == '<' && input_[pos_] == '>')))
        tok_.text += input_[pos_++];
      if (tok_.text == "!") fail("unexpected '!'", pos_ - 1);
    } else {
      fail("unexpected character", pos_);
    }
  }

  // P is reported as an unknown column here, exactly like a name missing from the table.
  Column queryableColumn() {
    if (tok_.kind != Tok::word) fail("expected a column name", tok_.at);
    const auto column = columnNamed(tok_.text);
    if (!column || !isQueryable(*column)) fail("unknown column '" + tok_.text + "'", tok_.at);
    next();
    return *column;
  }

  Term orExpr(int depth) { return chain(depth, "or", " OR ", &Parser::andExpr); }
  Term andExpr(int depth) { return chain(depth, "and", " AND ", &Parser::notExpr); }

  // operand (word operand)*, joined with the SQL operator.
  Term chain(int depth, std::string_view word, std::string_view sqlOp, Term (Parser::*operand)(int)) {
    // The chain is left-associative, and parameters are appended in text order so they match the
    // order of the "?" placeholders.
    Term left = (this->*operand)(depth);
    while (isWord(word)) {
      next();
      Term right = (this->*operand)(depth);
      join(left, sqlOp, std::move(right));
    }
    return left;
  }

  Term notExpr(int depth) {
    // Depth grows with each "not" and each parenthesis, so nesting beyond kMaxDepth fails before
    // recursion gets deep.
    if (depth > kMaxDepth) fail("nested too deeply", tok_.at);
    if (isWord("not")) {
      next();
      Term inner = notExpr(depth + 1);
      // The operand is parenthesized so the input's grouping is kept in the SQL.
      inner.sql = "NOT (" + inner.sql + ")";
      return inner;
    }
    if (tok_.kind == Tok::open) {
      next();
      Term inner = orExpr(depth + 1);
      expect(Tok::close, "')'");
      next();
      inner.sql = "(" + inner.sql + ")";
      return inner;
    }
    return comparison();
  }

  // In "NUM0 = '7'" the right literal becomes the integer 7. In "'7' = NUM0" the right side is a
  // column, so the left literal is converted instead. "STR0 = NUM0" fails because neither side is
  // lone.
  Term comparison() {
    const auto leftAt = tok_.at;
    Term left = sum(0);
    if (tok_.kind != Tok::op && !isWord("like")) fail("expected a comparison", tok_.at);
    const auto opAt = tok_.at;
    std::string op = tok_.kind == Tok::op ? tok_.text : "like";
    if (op == "+" || op == "-") fail("expected a comparison", opAt);
    next();
    const auto rightAt = tok_.at;
    Term right = sum(0);
    // LIKE needs text on both sides; an integer literal is bound as its decimal text.
    if (op == "like") {
      convert(left, Kind::text, leftAt);
      convert(right, Kind::text, rightAt);
    } else if (left.kind != right.kind) {
      // A lone literal takes the kind of the other side.
      if (right.lone) {
        convert(right, left.kind, rightAt);
      } else {
        convert(left, right.kind, leftAt);
      }
    }
    std::string sqlOp = op == "!=" ? "<>" : op == "like" ? "LIKE" : op;
    left.sql += " " + sqlOp + " " + right.sql;
    // Backslash is the escape character of the pattern, so the pattern 'a\%' matches the text
    // "a%".
    if (op == "like") left.sql += " ESCAPE '\\'";
    for (auto& p : right.params) left.params.push_back(std::move(p));
    // The comparison as a whole is no longer a literal, so it is never rebound.
    left.lone = false;
    return left;
  }

  // Any '+' or '-' forces both operands to be numbers: "NUM0 + '3'" binds 3 as an integer, while
  // "STR0 + 1" fails. A single term comes back with its kind unchanged.
  Term sum(int) {
    const auto firstAt = tok_.at;
    Term left = term();
    while (tok_.kind == Tok::op && (tok_.text == "+" || tok_.text == "-")) {
      const std::string op = tok_.text;
      next();
      const auto rightAt = tok_.at;
      Term right = term();
      convert(left, Kind::number, firstAt);
      convert(right, Kind::number, rightAt);
      left.sql += " " + op + " " + right.sql;
      for (auto& p : right.params) left.params.push_back(std::move(p));
      left.lone = false;
    }
    return left;
  }

  Term term() {
    // Keywords and NULL are not taken as column names; they fall through to literal(), which
    // refuses them as values.
    if (tok_.kind == Tok::word && !isWord("and") && !isWord("or") && !isWord("not") && !isWord("like") &&
        !isNull()) {
      const Column column = queryableColumn();
      return {std::string(sqlName(column)), {}, isNumeric(column) ? Kind::number : Kind::text, false};
    }
    return literal();
  }

  // A text literal or an integer with an optional minus sign.
  Term literal() {
    if (tok_.kind == Tok::text) {
      Term t{"?", {SqlValue(tok_.text)}, Kind::text, true};
      next();
      return t;
    }
    // The minus sign is a separate token, so "- 5" with a space also reads as -5; a range error
    // points at the sign.
    bool negative = false;
    const auto at = tok_.at;
    if (tok_.kind == Tok::op && tok_.text == "-") {
      negative = true;
      next();
    }
    if (tok_.kind != Tok::integer) fail("expected a value", tok_.at);
    const auto value = integerOf(tok_.text, negative);
    if (!value) fail("number out of range", at);
    next();
    return {"?", {SqlValue(*value)}, Kind::number, true};
  }

  // The magnitude is parsed unsigned. A negative magnitude one above the int64 maximum maps to the
  // minimum, while the same digits without a sign are out of range.
  static std::optional<std::int64_t> integerOf(std::string_view digits, bool negative) {
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
      if (magnitude > kMax) return std::nullopt;
      return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }

  // Makes the term of kind `to`, rebinding a lone literal when its value allows, else refuses.
  void convert(Term& t, Kind to, std::size_t at) const {
    if (t.kind == to) return;
    // An integer always converts to text through its decimal form. A text converts to a number
    // only if it is an optional '-' followed by digits in range: '-42' becomes -42, but '4.2' and
    // '' are refused.
    if (t.lone) {
      if (to == Kind::text) {
        t.params.front() = std::to_string(std::get<std::int64_t>(t.params.front()));
        t.kind = to;
        return;
      }
      const auto& text = std::get<std::string>(t.params.front());
      const bool negative = !text.empty() && text.front() == '-';
      const auto digits = std::string_view(text).substr(negative ? 1 : 0);
      const bool allDigits =
          !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
      if (const auto value = allDigits ? integerOf(digits, negative) : std::nullopt) {
        t.params.front() = *value;
        t.kind = to;
        return;
      }
    }
    // Terms that are not lone (columns, sums, comparisons) are never converted.
    fail(to == Kind::number ? "expected a number" : "expected a text", at);
  }

  // The right term's parameters follow its SQL, keeping placeholders and values in the same order.
  static void join(Term& left, std::string_view op, Term&& right) {
    left.sql.append(op).append(right.sql);
    for (auto& p : right.params) left.params.push_back(std::move(p));
  }

  std::string_view input_;
  std::string_view what_;
  std::size_t pos_ = 0;
  Token tok_;
};

}  // namespace

// A linear search; the index of the match is the Column's value.
std::optional<Column> columnNamed(std::string_view name) {
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (equalsIgnoringCase(kColumns[i].wire, name)) return static_cast<Column>(i);
  }
  return std::nullopt;
}

std::string_view wireName(Column column) {
  return info(column).wire;
}
std::string_view sqlName(Column column) {
  return info(column).sql;
}
bool isNumeric(Column column) {
  return info(column).numeric;
}
bool isNullable(Column column) {
  return info(column).nullable;
}
bool isQueryable(Column column) {
  return column != Column::p;
}

SqlFragment compileCondition(std::string_view condition) {
  return Parser(condition, "condition").condition();
}

SqlFragment compileUpdate(std::string_view update) {
  return Parser(update, "updateString").update();
}

// Fields are parsed first because they give each value its type; either parse may throw
// GrammarError.
InsertValues parseInsert(std::string_view fields, std::string_view values) {
  InsertValues out;
  out.columns = Parser(fields, "fields").fields();
  out.values = Parser(values, "values").values(out.columns);
  return out;
}

}  // namespace ktvsvc::table
