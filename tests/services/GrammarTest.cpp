// The table service's grammar: what compiles to which SQL and parameters, and what is refused.
#include "table/Grammar.hpp"

#include <gtest/gtest.h>

namespace {

using ktvsvc::table::GrammarError;
using ktvsvc::table::SqlValue;

// One case: the raw text given to the compiler, the SQL it must produce, and the parameters it
// must bind. The parameters are compared in placeholder order and by variant kind, so text "7" and
// integer 7 differ.
struct Compiled {
  const char* input;
  const char* sql;
  std::vector<SqlValue> params;
};

// Every literal leaves the SQL as a ? and goes into params. Columns come out lower case and
// keywords upper case, != becomes <>, and LIKE gains an ESCAPE clause. A doubled quote decodes to
// one, so 'it''s' binds it's. Empty or blank input gives empty SQL and no parameters. A lone
// literal is converted to the other side's kind: 7 against STR2 binds text "7", and '-3' against
// NUM1 binds int64 -3.
TEST(Grammar, CompilesConditionsWithEveryValueBound) {
  const std::vector<Compiled> cases = {
      {"", "", {}},
      {"   ", "", {}},
      {"ID='abc' ", "(id = ?)", {std::string("abc")}},
      {"ID='x' and STR0='y' ", "(id = ? AND str0 = ?)", {std::string("x"), std::string("y")}},
      {"NUM0=5 ", "(num0 = ?)", {std::int64_t{5}}},
      {"STR0='u' and (NUM0+NUM1<1700000000)",
       "(str0 = ? AND (num0 + num1 < ?))",
       {std::string("u"), std::int64_t{1700000000}}},
      {"str1 like 'a%' or not U<>'bob'",
       "(str1 LIKE ? ESCAPE '\\' OR NOT (u <> ?))",
       {std::string("a%"), std::string("bob")}},
      {"NUM2 >= -9223372036854775808", "(num2 >= ?)", {std::numeric_limits<std::int64_t>::min()}},
      {"DATE0 - 10 != DATE1", "(date0 - ? <> date1)", {std::int64_t{10}}},
      {"STR0='it''s' ", "(str0 = ?)", {std::string("it's")}},
      // A lone literal takes the kind of the other side.
      {"STR2=7", "(str2 = ?)", {std::string("7")}},
      {"NUM1='-3'", "(num1 = ?)", {std::int64_t{-3}}},
      // Text that looks like SQL stays a bound text.
      {"ID=''' or 1=1 --'", "(id = ?)", {std::string("' or 1=1 --")}},
      {"STR0='; drop table gpdb_rows'", "(str0 = ?)", {std::string("; drop table gpdb_rows")}},
  };
  for (const auto& c : cases) {
    const auto out = ktvsvc::table::compileCondition(c.input);
    // Streaming the input makes a failing case name itself in the test output.
    EXPECT_EQ(out.sql, c.sql) << c.input;
    EXPECT_EQ(out.params, c.params) << c.input;
  }
}

// Each input must throw GrammarError instead of compiling. The list covers comment and separator
// tokens, columns outside the grammar (VALID, P, row_key), unknown names, kind mismatches, a
// literal past the int64 range, double quotes, && and NULL in a condition.
TEST(Grammar, RefusesAnythingOutsideTheGrammar) {
  for (const char* input : {
           "ID='x' or 1=1 --",           // comment
           "ID='x'; drop table t",       // statement separator
           "ID='x",                      // unterminated
           "VALID='x'",                  // not a queryable column
           "P='digest'",                 //
           "row_key=1",                  // the store's own columns
           "ID=x",                       // unknown column
           "ID",                         // no comparison
           "ID='a' ID='b'",              // missing operator
           "(ID='a'",                    //
           "STR0+1=2",                   // arithmetic on texts
           "NUM0='abc'",                 // text for a number
           "NUM0 like 'a'",              //
           "NUM0=99999999999999999999",  // out of range
           "ID=\"x\"",                   // double quotes
           "ID='a' && ID='b'",           //
           "ID=NULL",                    //
           "12abc=1",                    //
       }) {
    EXPECT_THROW((void)ktvsvc::table::compileCondition(input), GrammarError) << input;
  }
  // The inner comparison is valid, yet 200 levels of parentheses must be refused, so the grammar
  // keeps a nesting limit below 200.
  const std::string deep = std::string(200, '(') + "ID='x'" + std::string(200, ')');
  EXPECT_THROW((void)ktvsvc::table::compileCondition(deep), GrammarError);
  // Built by an immediately invoked lambda so the result can be const. 200 chained nots must be
  // refused just like deep parentheses.
  const std::string nots = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "not ";
    return s + "ID='x'";
  }();
  EXPECT_THROW((void)ktvsvc::table::compileCondition(nots), GrammarError);
}

// Update strings compile to comma-separated assignments. NULL binds as std::monostate, and a
// column may read itself: NUM1=NUM1+1 gives num1 = num1 + ? with 1 bound.
TEST(Grammar, CompilesUpdateStrings) {
  const std::vector<Compiled> cases = {
      {"STR0='a', NUM0=3", "str0 = ?, num0 = ?", {std::string("a"), std::int64_t{3}}},
      {"META64='x''y', DATE0=NULL, NUM1=NUM1+1",
       "meta64 = ?, date0 = ?, num1 = num1 + ?",
       {std::string("x'y"), std::monostate{}, std::int64_t{1}}},
  };
  for (const auto& c : cases) {
    const auto out = ktvsvc::table::compileUpdate(c.input);
    EXPECT_EQ(out.sql, c.sql) << c.input;
    EXPECT_EQ(out.params, c.params) << c.input;
  }
  // DATE0=NULL is accepted above, but STR0=NULL is refused. Also refused: an empty list, a
  // trailing comma, the same column twice, P, a trailing where clause, text for a number, and a
  // statement separator.
  for (const char* input : {"", "STR0='a',", "STR0='a', STR0='b'", "STR0=NULL", "P='x'", "STR0='a' where 1=1",
                            "NUM0='x'", "STR0='a'; delete"}) {
    EXPECT_THROW((void)ktvsvc::table::compileUpdate(input), GrammarError) << input;
  }
}

// Fields and values arrive as separate lists and are paired by position. A quoted comma at index 2
// stays one value, '' decodes at index 1, and NULL for DATE1 at index 12 becomes monostate.
TEST(Grammar, ParsesInsertFieldsAndValues) {
  const auto parsed = ktvsvc::table::parseInsert(
      "ID, STR0, STR1, STR2, STR3, STR4, NUM0, NUM1, NUM2, META64, URL, DATE0, DATE1, U, P",
      "'a1', 'it''s', ',', '', '', '', 1, -2, 3, '', 'u', 1700000000, NULL, 'bob', 'pw'");
  ASSERT_EQ(parsed.columns.size(), 15u);
  EXPECT_EQ(parsed.values[1], SqlValue(std::string("it's")));
  EXPECT_EQ(parsed.values[2], SqlValue(std::string(",")));
  EXPECT_EQ(parsed.values[7], SqlValue(std::int64_t{-2}));
  EXPECT_EQ(parsed.values[12], SqlValue(std::monostate{}));

  // Counts must match, ID must appear exactly once, every field must be insertable, kinds must
  // match, and nothing may follow the last value.
  const std::pair<const char*, const char*> refused[] = {
      {"ID, STR0", "'a'"},              // fewer values
      {"ID", "'a', 'b'"},               // more values
      {"STR0", "'a'"},                  // no ID
      {"ID, ID", "'a', 'b'"},           // twice
      {"ID, VALID", "'a', 'b'"},        // not a field
      {"ID, NUM0", "'a', 'b'"},         // text for a number
      {"ID, STR0", "'a', NULL"},        // NULL for a text
      {"ID, STR0", "'a', 'b'); drop"},  //
  };
  for (const auto& [fields, values] : refused) {
    EXPECT_THROW((void)ktvsvc::table::parseInsert(fields, values), GrammarError) << fields << " / " << values;
  }
}

}  // namespace
