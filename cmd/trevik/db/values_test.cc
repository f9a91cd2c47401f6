// The pure pieces of trevik-db: value conversions, type mapping and the
// query parameter rules. Everything that talks to MariaDB is tested through the real program
// in tests/db_*_test.cc.
#include "cmd/trevik/db/values.h"

#include <gtest/gtest.h>

#include "cmd/trevik/db/handlers.h"
#include "internal/protocol/message.h"

namespace trevik::db {
namespace {

// Fields not named here stay zero; `us` is the fraction in microseconds, so half a second is
// 500000.
MYSQL_TIME civil(unsigned y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0,
                 unsigned s = 0, unsigned long us = 0) {
  MYSQL_TIME t{};
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s;
  t.second_part = us;
  return t;
}

// The fraction cases cover both ends: 500000 loses its trailing zeros and becomes .5, while 123
// must keep its leading ones and become .000123.
TEST(FormatDateTime, RFC3339WithFractionOnlyWhenPresent) {
  struct Case {
    MYSQL_TIME t;
    const char* want;
  } cases[] = {
      {civil(2024, 5, 1, 10, 0, 0), "2024-05-01T10:00:00Z"},
      {civil(2024, 5, 1), "2024-05-01T00:00:00Z"},
      {civil(2024, 5, 1, 10, 0, 0, 500000), "2024-05-01T10:00:00.5Z"},
      {civil(2024, 5, 1, 10, 0, 0, 123), "2024-05-01T10:00:00.000123Z"},
      {civil(0, 0, 0), "0001-01-01T00:00:00Z"},
      {civil(999, 12, 31, 23, 59, 59), "0999-12-31T23:59:59Z"},
      // A zero day rolls back to the last day of the month before, as a calendar would.
      {civil(2024, 3, 0), "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.t), c.want);
}

// Parsed values are checked through FormatDateTime, so a failure here can also come from the
// formatter. The lengths are passed by hand and must match the literals.
TEST(ParseDateTime, TextProtocolForms) {
  MYSQL_TIME t;
  ASSERT_TRUE(ParseDateTime("2024-05-01 10:20:30.25", 22, &t));
  EXPECT_EQ(FormatDateTime(t), "2024-05-01T10:20:30.25Z");
  ASSERT_TRUE(ParseDateTime("2024-05-01", 10, &t));
  EXPECT_EQ(FormatDateTime(t), "2024-05-01T00:00:00Z");
  ASSERT_TRUE(ParseDateTime("0000-00-00 00:00:00", 19, &t));
  EXPECT_EQ(FormatDateTime(t), "0001-01-01T00:00:00Z");
  // Each text fails at a different check: too short, wrong separators, T instead of a space, a dot
  // without digits, seven fraction digits, and letters in the year.
  for (const char* bad : {"2024-05", "2024/05/01", "2024-05-01T10:20:30", "2024-05-01 10:20:30.",
                          "2024-05-01 10:20:30.1234567", "abcd-05-01"}) {
    EXPECT_FALSE(ParseDateTime(bad, std::strlen(bad), &t)) << bad;
  }
}

// The last two inputs are the largest float and the smallest normal one, where the shortest form
// needs an exponent.
TEST(FloatValue, ShortestFormOfThe32BitValue) {
  std::string out;
  protocol::AppendJson(out, Json::array({FloatValue(1.1f), FloatValue(3.0f), FloatValue(-0.1f),
                                         FloatValue(3.4028235e38f), FloatValue(1.17549435e-38f)}));
  EXPECT_EQ(out, "[1.1,3,-0.1,3.4028235e+38,1.1754944e-38]");
}

// Known names match in either case and come back in the mapped spelling; a name without a mapping
// comes back exactly as given, as "YEAR" shows. The display width matters for tinyint(1), which is
// a bool, unlike plain tinyint.
TEST(MapMySQLType, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"int", "int"},
      {"BIGINT", "int"},
      {"tinyint", "int"},
      {"tinyint(1)", "bool"},
      {"Boolean", "bool"},
      {"varchar", "string"},
      {"char", "string"},
      {"longtext", "text"},
      {"mediumblob", "blob"},
      {"decimal", "float"},
      {"double", "float"},
      {"timestamp", "datetime"},
      {"date", "date"},
      {"time", "time"},
      {"json", "json"},
      {"enum", "enum"},
      {"YEAR", "YEAR"},
      {"tinytext", "tinytext"},
      {"varbinary", "varbinary"},
  };
  for (const auto& c : cases) EXPECT_EQ(mapMySQLType(c.in), c.want) << c.in;
}

// A missing query, one that is not a string and null parameters all give the same message.
TEST(ExtractQueryParams, Rules) {
  EXPECT_EQ(extractQueryParams(Json::object()).status().message(), "query is required");
  EXPECT_EQ(extractQueryParams(Json{{"query", 5.0}}).status().message(), "query is required");
  EXPECT_EQ(extractQueryParams(Json(nullptr)).status().message(), "query is required");

  // An empty string is still a string, so it is accepted here.
  auto empty = extractQueryParams(Json{{"query", ""}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Query, "");

  auto withArgs =
      extractQueryParams(Json{{"query", "q"}, {"args", Json::array({1.0, "x", nullptr})}});
  ASSERT_TRUE(withArgs.ok());
  ASSERT_EQ(withArgs->Args.size(), 3u);
  EXPECT_EQ(withArgs->Args[1], "x");

  // args of another type is no argument list, not an error.
  for (Json args : {Json("x"), Json(3.0), Json::object(), Json(nullptr)}) {
    auto r = extractQueryParams(Json{{"query", "q"}, {"args", args}});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->Args.empty());
  }
}

}  // namespace
}  // namespace trevik::db
