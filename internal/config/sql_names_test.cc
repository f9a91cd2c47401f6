/*
 * Table-driven checks that pin how names are turned into SQL text: which stay bare, which are
 * backquoted, which are accepted as database names and which bytes masking hides. Most rows pair
 * an input with its exact result, and a failing row prints its input. The keyword list is tested
 * as data as well, because its lookup is a binary search and would miss words if the order broke.
 * The tests share no state, so they can run in any order.
 */
#include "internal/config/sql_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "internal/base/status.h"

namespace trevik::config {
namespace {

TEST(SQLName, BareOnlyWhenMariaDBReadsTheSameName) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"title", "title"},
      {"user_id", "user_id"},
      {"_x9", "_x9"},
      {"UserName", "UserName"},  // mixed case, no keyword: as written
      {"orders", "orders"},      // a keyword's neighbour is no keyword
      {"order", "`order`"},
      {"Order", "`Order`"},
      {"KeY", "`KeY`"},
      {"group", "`group`"},
      {"desc", "`desc`"},
      {"select", "`select`"},
      {"range", "`range`"},
      {"current_date", "`current_date`"},  // bare, it would be today's date, not the column
      {"with blank", "`with blank`"},
      {"my-col", "`my-col`"},
      {"a;b", "`a;b`"},
      {"a`b", "`a``b`"},
      {"`", "````"},
      {"x` FROM users; --", "`x`` FROM users; --`"},
      {"2nd", "`2nd`"},  // 1e3 or 0x1f would read as numbers
      {"1e3", "`1e3`"},
      {"price$", "`price$`"},
      {"été", "`été`"},
      {"at:id", "`at:id`"},
      {"", "``"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SQLName(c.name), c.want) << c.name;
    // Quoting always gives one identifier whatever the name, also for names bare above.
    EXPECT_EQ(QuoteIdentifier(c.name).front(), '`');
  }
  EXPECT_EQ(QuoteIdentifier("users"), "`users`");
  // Two inner backquotes become four: the name is taken literally, not as text that is already
  // escaped.
  EXPECT_EQ(QuoteIdentifier("a``b"), "`a````b`");
}

TEST(ReservedWords, SortedUpperCaseAndFoundInAnyCase) {
  const auto words = ReservedWords();
  // A floor instead of an exact count lets words be added. It is an ASSERT because the loop below
  // would pass without checking anything on an empty list.
  ASSERT_GT(words.size(), 200u);
  // The order is by byte, where '_' comes after the capitals, so DOUBLE stands before
  // DO_DOMAIN_IDS.
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
  for (std::string_view w : words) {
    EXPECT_EQ(absl::AsciiStrToUpper(base::ASV(w)), w);
    EXPECT_TRUE(IsReservedWord(w)) << w;
    EXPECT_TRUE(IsReservedWord(absl::AsciiStrToLower(base::ASV(w)))) << w;
  }
  // A prefix of a keyword, a longer word and common column names, all of which have to stay bare
  // in statements.
  for (const char* w : {"", "ord", "orders", "id", "name", "date", "user", "position"}) {
    EXPECT_FALSE(IsReservedWord(w)) << w;
  }
}

TEST(IsSQLName, WhatADatabaseNameMayHold) {
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"a", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {[] {
         // A lambda builds this one because the string(count, char) constructor repeats a single
         // byte, and "é" takes two.
         std::string s;
         for (int i = 0; i < 64; ++i) s += "é";
         return s;
       }(),
       true},  // 64 characters, 128 bytes
      {"", false},
      {"order", true},
      {"with blank", true},
      {" leading", true},
      {"trailing ", false},
      {"../../etc/x", true},  // a valid name: the generators keep it out of paths
      {"a`b; --", true},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},         // NEL, a C1 control
      {"\xff", false},              // no UTF-8
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong '/'
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf0\x9f\x98\x80", false},  // beyond the BMP
      {"\xe2\x82\xac", true},       // €
  };
  // Escaped, so control bytes and broken UTF-8 stay readable in the failure message.
  for (const Case& c : cases) EXPECT_EQ(IsSQLName(c.name), c.want) << absl::CEscape(c.name);
}

TEST(MaskQuotedIdentifiers, HidesIdentifiersOnly) {
  struct Case {
    std::string sql, want;
  };
  // Each result is as long as its input, so positions found in the masked text hold in the
  // original. The last row leaves its identifier open, and masking runs to the end.
  const Case cases[] = {
      {"SELECT a FROM t", "SELECT a FROM t"},
      {"SELECT `a:b` FROM t", "SELECT \x01\x01\x01\x01\x01 FROM t"},
      {"`a``b`:x", "\x01\x01\x01\x01\x01\x01:x"},
      {"'`':x", "'`':x"},
      {"\"`\":x", "\"`\":x"},
      {"'\\'`':x", "'\\'`':x"},
      {"'it''s' `x`", "'it''s' \x01\x01\x01"},
      {"`it's` ':'", "\x01\x01\x01\x01\x01\x01 ':'"},
      {"a `b", "a \x01\x01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskQuotedIdentifiers(c.sql), c.want) << c.sql;
  }
}

}  // namespace
}  // namespace trevik::config
