/*
 * Checks the URL helpers on literal inputs, with no server involved. Decoding and encoding are
 * tested separately and then against each other in a round trip. The path and target cases pair
 * hostile-looking inputs with the exact text, or yes or no, expected for them.
 */
#include "internal/web/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevik::web {
namespace {

TEST(ParseQuery, DecodesInOrderAndRefusesMalformedEscapes) {
  // The doubled '&' adds no pair, the second "a" is kept in its place, and "=empty" gives a pair
  // with an empty name.
  auto v = ParseQuery("a=1&b=x+y&&c=%C3%A9&a=2&flag&=empty");
  ASSERT_TRUE(v.ok()) << v.status();
  EXPECT_EQ(
      *v, (Values{{"a", "1"}, {"b", "x y"}, {"c", "é"}, {"a", "2"}, {"flag", ""}, {"", "empty"}}));
  EXPECT_EQ(FirstValue(*v, "a"), "1");
  EXPECT_EQ(FirstValue(*v, "missing"), "");

  // "%g0=1" has its bad escape in the name; "a=1;b=2" fails on the semicolon.
  for (const char* bad : {"a=%", "a=%4", "a=%zz", "%g0=1", "a=1;b=2"}) {
    EXPECT_FALSE(ParseQuery(bad).ok()) << bad;
  }
  auto e = ParseQuery("x=%zz");
  EXPECT_EQ(e.status().message(), "invalid URL escape \"%zz\"");
}

TEST(QueryEscape, RoundTripsThroughParseQuery) {
  // Left unescaped, the '&' would cut this value in two, and the '+' would come back as a blank.
  const std::string value = "Trop de tentatives & é/?#=+%\r\n";
  EXPECT_EQ(QueryEscape("Trop de tentatives"), "Trop+de+tentatives");
  auto back = ParseQuery("m=" + QueryEscape(value));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(FirstValue(*back, "m"), value);
}

TEST(CleanPath, CollapsesSlashesAndDotSegments) {
  // "/admin/." ends in a dot, not a slash, so its result has no trailing slash.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/admin", "/admin"},
      {"/admin/", "/admin/"},
      {"//admin//apps", "/admin/apps"},
      {"/admin/./apps/", "/admin/apps/"},
      {"/admin/apps/../infra", "/admin/infra"},
      {"/admin/../../..", "/"},
      {"/admin/.", "/admin"},
      {"//evil.example/admin/", "/evil.example/admin/"},
      {"/admin/..//evil.example/", "/evil.example/"},
      {"/\\evil.example/.", "/\\evil.example"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(EscapeTarget, EncodesWhatCouldSplitHeadersOrChangeTheHost) {
  EXPECT_EQ(EscapeTarget("/admin/login?error=Trop+de+tentatives"),
            "/admin/login?error=Trop+de+tentatives");
  EXPECT_EQ(EscapeTarget("/admin/apps/café"), "/admin/apps/caf%C3%A9");
  EXPECT_EQ(EscapeTarget("/admin/x\r\nSet-Cookie: a=b"), "/admin/x%0D%0ASet-Cookie:%20a=b");
  EXPECT_EQ(EscapeTarget("/\\evil"), "/%5Cevil");
  // Unlike EscapeTarget, EscapePath also encodes '%', '?' and '#'.
  EXPECT_EQ(EscapePath("/admin/a b%?#\\é"), "/admin/a%20b%25%3F%23%5C%C3%A9");
}

TEST(IsBelow, OnlyPathsUnderTheRoot) {
  // "/administrator" begins with the root's characters, but an 'i' follows them.
  const std::pair<const char*, bool> cases[] = {
      {"/admin", true},
      {"/admin/", true},
      {"/admin/apps?x=1", true},
      {"/admin?x", true},
      {"/administrator", false},
      {"//evil.example/admin/", false},
      {"/admin//evil", false},
      {"https://evil.example/admin", false},
      {"/%5Cevil.example", false},
      {"", false},
  };
  for (auto [target, want] : cases) EXPECT_EQ(IsBelow(target, "/admin"), want) << target;
}

}  // namespace
}  // namespace trevik::web
