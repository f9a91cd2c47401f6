/*
 * Checks the two halves of the query code: Build, which turns a query, a role and parameters into
 * a statement, and the path from YAML files to typed lookups. The Build tests are tables of
 * BuildCase values run through one parameterized body and touch no files. The file tests write a
 * small tree, call loadQueries and ask the result for entries of right and wrong types. The last
 * test goes through Registry::Load and checks what ends up attached to an app when its query or
 * schema files are good, broken or absent.
 */
#include "internal/config/queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/config/config.h"
#include "internal/config/schema.h"
#include "tests/support/support.h"

namespace trevik::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A temporary directory addressed by relative paths. Path() without an argument gives the root
// itself, which is what Registry takes, while loadQueries gets the app directory, such as
// Path("app").
class TempTree : public testing::TempDir {
 public:
  std::string Write(const std::string& rel, const std::string& content) const {
    testing::WriteFile(Path(rel), content);
    return Path(rel);
  }
  std::string Path(const std::string& rel = "") const { return (fs::path(path()) / rel).string(); }
};

// ---------------------------------------------------------------------------------------------
// Build

struct BuildCase {
  // Becomes the last part of the test's name through the lambda given to each suite, so it must be
  // unique within its suite and use only letters, digits and underscores.
  std::string name;
  // Filled as an aggregate in the order Query, Filters, Order: {"SELECT id FROM t", {}, "position
  // ASC"} has no filters and sorts by position.
  QueryConfig query;
  std::string role;
  Values params;
  std::string wantSQL;
  std::vector<Value> wantArgs;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BuildCase. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class BuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildTest, StatementAndArguments) {
  const BuildCase& c = GetParam();
  Statement got = c.query.Build(c.role, c.params);
  // Text and arguments are compared separately, so a failure shows whether the SQL or the binding
  // is off. The order of the arguments counts, as they match the placeholders by position.
  EXPECT_EQ(got.SQL, c.wantSQL);
  EXPECT_EQ(got.Args, c.wantArgs);
}

// Shared by several suites: an unlisted role is limited to its own rows through "default", while
// admin has an entry of its own that is empty and so gets no condition at all. Deleting the admin
// entry would therefore restrict admin, not free it.
const std::map<std::string, std::string> kOwnerFilters = {{"default", "user_id = :user_id"},
                                                          {"admin", ""}};

// Which filter a role gets. An entry for the role wins even when empty, so admin keeps "SELECT id
// FROM t" and binds nothing although user_id is supplied. A role without an entry, the empty role
// included, takes "default": user with user_id 7 gets " WHERE user_id = ?" and the argument 7.
// With neither entry the query stays as it is; another role's filter is not borrowed.
INSTANTIATE_TEST_SUITE_P(
    Roles, BuildTest,
    ::testing::Values(BuildCase{"DefaultFilterForUnlistedRole",
                                {"SELECT id FROM t", {{"default", "user_id = :user_id"}}, ""},
                                "user",
                                {{"user_id", 7}},
                                "SELECT id FROM t WHERE user_id = ?",
                                {7}},
                      BuildCase{"EmptyOwnEntryMeansNoCondition",
                                {"SELECT id FROM t", kOwnerFilters, ""},
                                "admin",
                                {{"user_id", 7}},
                                "SELECT id FROM t",
                                {}},
                      BuildCase{"AuthRoleFallsBackToDefault",
                                {"SELECT id FROM t", kOwnerFilters, ""},
                                "auth",
                                {{"user_id", 7}},
                                "SELECT id FROM t WHERE user_id = ?",
                                {7}},
                      BuildCase{
                          "OwnEntryWinsOverDefault",
                          {"SELECT id FROM t",
                           {{"default", "user_id = :user_id"}, {"auth", "team_id = :team_id"}},
                           ""},
                          "auth",
                          {{"user_id", 7}, {"team_id", 3}},
                          "SELECT id FROM t WHERE team_id = ?",
                          {3}},
                      BuildCase{"NoEntryAndNoDefault",
                                {"SELECT id FROM t", {{"admin", "1 = 1"}}, ""},
                                "user",
                                {},
                                "SELECT id FROM t",
                                {}},
                      BuildCase{"EmptyRoleUsesDefault",
                                {"SELECT id FROM t", kOwnerFilters, ""},
                                "",
                                {{"user_id", "u1"}},
                                "SELECT id FROM t WHERE user_id = ?",
                                {"u1"}}),
    [](const auto& info) { return info.param.name; });

// How filter and order are attached to the query text. The filter is joined with AND when " WHERE
// " stands in the query in either letter case, otherwise with WHERE: for id 1 and user_id 7, "...
// WHERE id = :id" ends in "WHERE id = ? AND user_id = ?" with the arguments 1, 7. In the two-line
// show query the line break comes before FROM, so WHERE still has its blanks and is recognized. A
// default config has nothing to join and gives an empty statement, even with a parameter at hand.
INSTANTIATE_TEST_SUITE_P(
    Joining, BuildTest,
    ::testing::Values(
        BuildCase{"ExistingWhereJoinsWithAnd",
                  {"SELECT id FROM t WHERE id = :id", kOwnerFilters, ""},
                  "user",
                  {{"id", 1}, {"user_id", 7}},
                  "SELECT id FROM t WHERE id = ? AND user_id = ?",
                  {1, 7}},
        BuildCase{"LowerCaseWhereCountsToo",
                  {"select id from t where id = :id", kOwnerFilters, ""},
                  "user",
                  {{"id", 1}, {"user_id", 7}},
                  "select id from t where id = ? AND user_id = ?",
                  {1, 7}},
        // The WHERE test wants a blank on both sides: after a line break the keyword is not
        // seen, and the statement gets a second WHERE (broken SQL, kept as the rule says).
        BuildCase{"WhereAfterLineBreakGetsSecondWhere",
                  {"SELECT id FROM t\nWHERE id = :id", kOwnerFilters, ""},
                  "user",
                  {{"id", 1}, {"user_id", 7}},
                  "SELECT id FROM t\nWHERE id = ? WHERE user_id = ?",
                  {1, 7}},
        BuildCase{"GeneratedShowQueryOnTwoLines",
                  {"SELECT id, title\nFROM tasks WHERE id = :id", kOwnerFilters, ""},
                  "user",
                  {{"id", 4}, {"user_id", 7}},
                  "SELECT id, title\nFROM tasks WHERE id = ? AND user_id = ?",
                  {4, 7}},
        BuildCase{"OrderAfterFilter",
                  {"SELECT id FROM t", kOwnerFilters, "position ASC"},
                  "user",
                  {{"user_id", 7}},
                  "SELECT id FROM t WHERE user_id = ? ORDER BY position ASC",
                  {7}},
        BuildCase{"OrderWithoutFilter",
                  {"SELECT id FROM t", {}, "position ASC"},
                  "user",
                  {},
                  "SELECT id FROM t ORDER BY position ASC",
                  {}},
        // The filter goes at the very end, even behind a LIMIT of the statement.
        BuildCase{"FilterAppendedAtTheVeryEnd",
                  {"SELECT id FROM t LIMIT 5", kOwnerFilters, ""},
                  "user",
                  {{"user_id", 7}},
                  "SELECT id FROM t LIMIT 5 WHERE user_id = ?",
                  {7}},
        BuildCase{"MissingQueryConfigIsEmpty", {}, "user", {{"id", 1}}, "", {}}),
    [](const auto& info) { return info.param.name; });

// Replacement runs from left to right and ends at the first name without a value. With id = 1 and
// b = 2, "id = :id AND a = :a AND b = :b" binds id, stops at :a and leaves :b as written although
// b is known. Ordinary string literals are not masked: in '10:30' the name is 30, which stops the
// scan or, when the parameters hold "30", is replaced. A colon with no name after it looks up ""
// and stops as well. The whole run of name characters is taken, so :user_id is not read as :user.
INSTANTIATE_TEST_SUITE_P(
    Parameters, BuildTest,
    ::testing::Values(BuildCase{"UnknownFirstNameStopsEverything",
                                {"SELECT id FROM t WHERE id = :id AND user_id = :user_id", {}, ""},
                                "user",
                                {{"user_id", 7}},
                                "SELECT id FROM t WHERE id = :id AND user_id = :user_id",
                                {}},
                      BuildCase{"StopsAtLaterUnknownName",
                                {"SELECT id FROM t WHERE id = :id AND a = :a AND b = :b", {}, ""},
                                "user",
                                {{"id", 1}, {"b", 2}},
                                "SELECT id FROM t WHERE id = ? AND a = :a AND b = :b",
                                {1}},
                      BuildCase{"TimeLiteralStopsReplacement",
                                {"SELECT id FROM t WHERE at > '10:30' AND id = :id", {}, ""},
                                "user",
                                {{"id", 1}},
                                "SELECT id FROM t WHERE at > '10:30' AND id = :id",
                                {}},
                      BuildCase{"TimeLiteralReplacedWhenParamsHoldItsDigits",
                                {"SELECT id FROM t WHERE at > '10:30' AND id = :id", {}, ""},
                                "user",
                                {{"id", 1}, {"30", "x"}},
                                "SELECT id FROM t WHERE at > '10?' AND id = ?",
                                {"x", 1}},
                      BuildCase{"RepeatedNameRepeatsArgument",
                                {"SELECT id FROM t WHERE a = :x OR b = :x", {}, ""},
                                "user",
                                {{"x", "v"}},
                                "SELECT id FROM t WHERE a = ? OR b = ?",
                                {"v", "v"}},
                      BuildCase{"LongestNameRun",
                                {"SELECT id FROM t WHERE user_id = :user_id", {}, ""},
                                "user",
                                {{"user", 1}, {"user_id", 2}},
                                "SELECT id FROM t WHERE user_id = ?",
                                {2}},
                      BuildCase{
                          "ArgumentsInPlaceholderOrder",
                          {"SELECT id FROM t WHERE b = :b AND a = :a", kOwnerFilters, ":sort"},
                          "user",
                          {{"a", 1}, {"b", 2}, {"user_id", 3}, {"sort", 4}},
                          "SELECT id FROM t WHERE b = ? AND a = ? AND user_id = ? ORDER BY ?",
                          {2, 1, 3, 4}},
                      BuildCase{"ValuesNeverEnterTheText",
                                {"SELECT id FROM t WHERE name = :name", {}, ""},
                                "user",
                                {{"name", "x' OR '1'='1"}},
                                "SELECT id FROM t WHERE name = ?",
                                {"x' OR '1'='1"}},
                      BuildCase{"NullAndDoubleValuesKept",
                                {"UPDATE t SET a = :a, b = :b", {}, ""},
                                "user",
                                {{"a", nullptr}, {"b", 2.5}},
                                "UPDATE t SET a = ?, b = ?",
                                {nullptr, 2.5}},
                      BuildCase{"ColonWithoutNameStops",
                                {"SELECT ':' AS c FROM t WHERE id = :id", {}, ""},
                                "user",
                                {{"id", 1}},
                                "SELECT ':' AS c FROM t WHERE id = :id",
                                {}},
                      BuildCase{"NameAtEndOfText",
                                {"SELECT id FROM t WHERE id=:id", {}, ""},
                                "user",
                                {{"id", 1}},
                                "SELECT id FROM t WHERE id=?",
                                {1}}),
    [](const auto& info) { return info.param.name; });

// Names written as quoted identifiers (a scanned column may be called `at:id` or `a where b`)
// are names: no parameter, no WHERE keyword inside them.
INSTANTIATE_TEST_SUITE_P(
    QuotedIdentifiers, BuildTest,
    ::testing::Values(BuildCase{"ColonInsideIdentifierIsNoParameter",
                                {"SELECT `at:id`, id FROM t WHERE id = :id", {}, ""},
                                "user",
                                {{"id", 4}},
                                "SELECT `at:id`, id FROM t WHERE id = ?",
                                {4}},
                      BuildCase{"DoubledBackquoteStaysInside",
                                {"SELECT `a``:id` FROM `t``` WHERE b = :id", {}, ""},
                                "user",
                                {{"id", 4}},
                                "SELECT `a``:id` FROM `t``` WHERE b = ?",
                                {4}},
                      BuildCase{"WhereInsideIdentifierIsNoClause",
                                {"SELECT `x WHERE y`\nFROM `order`", kOwnerFilters, "position ASC"},
                                "user",
                                {{"user_id", 7}},
                                "SELECT `x WHERE y`\nFROM `order` WHERE user_id = ? ORDER BY "
                                "position ASC",
                                {7}},
                      BuildCase{"BackquoteInsideLiteralOpensNothing",
                                {"SELECT '`' AS q, \"`\" AS r FROM t WHERE id = :id", {}, ""},
                                "user",
                                {{"id", 4}},
                                "SELECT '`' AS q, \"`\" AS r FROM t WHERE id = ?",
                                {4}},
                      BuildCase{"EscapedQuoteKeepsTheLiteralOpen",
                                {"SELECT 'it\\'s `' AS q FROM t WHERE id = :id", {}, ""},
                                "user",
                                {{"id", 4}},
                                "SELECT 'it\\'s `' AS q FROM t WHERE id = ?",
                                {4}},
                      BuildCase{"QuoteInsideIdentifierOpensNoLiteral",
                                {"SELECT `it's` FROM t WHERE id = :id", {}, ""},
                                "user",
                                {{"id", 4}},
                                "SELECT `it's` FROM t WHERE id = ?",
                                {4}},
                      BuildCase{"UnclosedIdentifierHidesTheRest",
                                {"SELECT `a FROM t WHERE id = :id", {}, ""},
                                "user",
                                {{"id", 4}},
                                "SELECT `a FROM t WHERE id = :id",
                                {}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Files and lookups

constexpr char kTasksYAML[] = R"(
raw: "  SELECT 1  "
list:
  query: |
    SELECT id, title
    FROM tasks
  filters:
    default: " user_id = :user_id "
    admin: ""
    guest:
    robot: 5
  order: " position ASC "
  extra: [1, 2]
weird:
  query: 5
  filters: [a, b]
  order:
    x: y
create:
  table: tasks
  fields: [title, 7, position, [nested], "user_id"]
  filters:
    default: user_id = :user_id
numbers:
  a: 5
  b: "5"
  c: true
  d: 1.5
  e: ~
  f: plain text
  g: |
    block
  h: 0x1F
  i: .inf
  j: 1e3
  k: 10:30
  l: yes
  m: -7
  n: "  padded  "
seq: [a, b]
count: 3
nothing:
)";

// Loads one tree per test. The tests only read queries_, through the getters, and the entry names
// they use are those of kTasksYAML.
class QueriesFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One good file beside three that must not count. notes.txt and other.yml hold valid YAML, so
    // their names alone rule them out; bad.yaml has the right name but does not parse. None of the
    // three makes the load fail.
    tree_.Write("app/queries/tasks.yaml", kTasksYAML);
    tree_.Write("app/queries/notes.txt", "x: SELECT 1\n");
    tree_.Write("app/queries/other.yml", "x: SELECT 1\n");
    tree_.Write("app/queries/bad.yaml", "a: [unclosed\n");
    queries_ = loadQueries(tree_.Path("app"));
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // queries_ without a check of their own.
    ASSERT_NE(queries_, nullptr);
  }
  TempTree tree_;
  std::shared_ptr<const Queries> queries_;
};

TEST_F(QueriesFilesTest, OnlyReadableYamlFilesCount) {
  // Only tasks.yaml is left. A skipped file is then the same as an unknown domain: the lookups
  // below answer "" or nullopt and give no hint of why the file is absent.
  EXPECT_EQ(queries_->FileCount(), 1u);
  EXPECT_EQ(queries_->Get("tasks", "raw"), "SELECT 1");
  EXPECT_EQ(queries_->Get("notes", "x"), "");
  EXPECT_EQ(queries_->Get("other", "x"), "");
  EXPECT_FALSE(queries_->GetMap("bad", "a").has_value());
}

TEST_F(QueriesFilesTest, GetAnswersTextEntriesOnly) {
  // The YAML text is quoted with blanks at both ends, so this also shows the trimming.
  EXPECT_EQ(queries_->Get("tasks", "raw"), "SELECT 1");
  EXPECT_EQ(queries_->Get("tasks", "list"), "");   // a mapping
  EXPECT_EQ(queries_->Get("tasks", "seq"), "");    // a list
  EXPECT_EQ(queries_->Get("tasks", "count"), "");  // a number is no text
  // `nothing:` exists with a null value, the next entry does not exist, and then the whole domain
  // is unknown. The caller gets the same "" in these three cases.
  EXPECT_EQ(queries_->Get("tasks", "nothing"), "");
  EXPECT_EQ(queries_->Get("tasks", "missing"), "");
  EXPECT_EQ(queries_->Get("missing", "raw"), "");
}

TEST_F(QueriesFilesTest, GetMapKeepsTextValuesTrimmed) {
  // `numbers` mixes the scalar forms. 5, true, 1.5, ~, 0x1F, .inf, 1e3 and -7 are dropped because
  // they read as other types, while b: "5" stays since its quotes make it text. The block scalar g
  // ends in a line break, which trimming removes.
  auto m = queries_->GetMap("tasks", "numbers");
  ASSERT_TRUE(m.has_value());
  // Quoted and block scalars are text whatever they look like; plain ones that read as
  // null, booleans or numbers are not. 10:30 and yes are plain text under YAML's core schema.
  EXPECT_THAT(*m, UnorderedElementsAre(Pair("b", "5"), Pair("f", "plain text"), Pair("g", "block"),
                                       Pair("k", "10:30"), Pair("l", "yes"), Pair("n", "padded")));
  // A text, a list and a missing entry give nullopt, unlike a mapping without text values, which
  // would give an empty map.
  EXPECT_FALSE(queries_->GetMap("tasks", "raw").has_value());
  EXPECT_FALSE(queries_->GetMap("tasks", "seq").has_value());
  EXPECT_FALSE(queries_->GetMap("tasks", "missing").has_value());
}

TEST_F(QueriesFilesTest, GetQueryFromMapping) {
  auto q = queries_->GetQuery("tasks", "list");
  ASSERT_TRUE(q.has_value());
  // The block scalar keeps its inner line break and loses the last one. The unknown key `extra` in
  // the same entry has no effect.
  EXPECT_EQ(q->Query, "SELECT id, title\nFROM tasks");
  // "guest:" is null, "robot: 5" a number: both dropped, so those roles use the default.
  EXPECT_THAT(q->Filters,
              UnorderedElementsAre(Pair("default", "user_id = :user_id"), Pair("admin", "")));
  EXPECT_EQ(q->Order, "position ASC");

  // The query holds no " WHERE ", so the default filter opens one, and the order follows it. For
  // guest with user_id 2 the one placeholder binds 2.
  EXPECT_EQ(
      q->Build("guest", {{"user_id", 2}}),
      (Statement{"SELECT id, title\nFROM tasks WHERE user_id = ? ORDER BY position ASC", {2}}));
  // The empty admin entry survived the load as "", so no condition is added and user_id goes
  // unused. Had it been dropped like guest, admin would see only its own rows.
  EXPECT_EQ(q->Build("admin", {{"user_id", 2}}),
            (Statement{"SELECT id, title\nFROM tasks ORDER BY position ASC", {}}));
}

TEST_F(QueriesFilesTest, GetQueryIgnoresWrongTypes) {
  // The entry is a mapping, so there is a result, but its parts have the wrong types: a number as
  // query, a list as filters, a mapping as order. Each is passed over and leaves its field empty,
  // so a caller that needs SQL must check Query and not just has_value().
  auto q = queries_->GetQuery("tasks", "weird");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Query, "");
  EXPECT_THAT(q->Filters, IsEmpty());
  EXPECT_EQ(q->Order, "");
}

TEST_F(QueriesFilesTest, TextEntryIsAQueryButNoWriteDefinition) {
  // A plain text is shorthand for a query without filters, so Build gives the same statement for
  // any role. A write definition has no such short form.
  auto q = queries_->GetQuery("tasks", "raw");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Query, "SELECT 1");
  EXPECT_THAT(q->Filters, IsEmpty());
  EXPECT_EQ(q->Order, "");
  EXPECT_FALSE(queries_->GetCUD("tasks", "raw").has_value());

  // Here there is neither a text nor a mapping to read: a list, a number, a null and an absent
  // entry. This differs from `weird` above, which is a mapping and yields a config.
  EXPECT_FALSE(queries_->GetQuery("tasks", "seq").has_value());
  EXPECT_FALSE(queries_->GetQuery("tasks", "count").has_value());
  EXPECT_FALSE(queries_->GetQuery("tasks", "nothing").has_value());
  EXPECT_FALSE(queries_->GetQuery("tasks", "missing").has_value());
  // A missing query answers an empty statement through a default QueryConfig.
  EXPECT_EQ(queries_->GetQuery("tasks", "missing").value_or(QueryConfig{}).Build("user", {}),
            Statement{});
}

TEST_F(QueriesFilesTest, GetCUDAndFilterFallback) {
  auto c = queries_->GetCUD("tasks", "create");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Table, "tasks");
  // The file lists [title, 7, position, [nested], "user_id"]. The number and the inner list are
  // dropped and the rest close up in their written order, so an index here need not match the
  // index in the file.
  EXPECT_THAT(c->Fields, ElementsAre("title", "position", "user_id"));
  EXPECT_EQ(c->GetFilter("user"), "user_id = :user_id");
  EXPECT_EQ(c->GetFilter("auth"), "user_id = :user_id");

  auto list = queries_->GetCUD("tasks", "list");  // any mapping reads as a write definition
  ASSERT_TRUE(list.has_value());
  // `list` is a read query without `table` and `fields`, so both stay empty. Having a value does
  // not mean that the definition can be used for a write.
  EXPECT_EQ(list->Table, "");
  EXPECT_THAT(list->Fields, IsEmpty());
  // The two roles part ways here: admin has its own empty entry, which is returned as it is, while
  // the null entry of guest was dropped at load and the default applies.
  EXPECT_EQ(list->GetFilter("admin"), "");
  EXPECT_EQ(list->GetFilter("guest"), "user_id = :user_id");

  EXPECT_FALSE(queries_->GetCUD("tasks", "seq").has_value());
  EXPECT_FALSE(queries_->GetCUD("tasks", "missing").has_value());
  EXPECT_EQ(CUDConfig{}.GetFilter("user"), "");
  // With an entry for admin alone and no default, user gets "" rather than admin's condition.
  EXPECT_EQ((CUDConfig{"t", {}, {{"admin", "a = 1"}}}.GetFilter("user")), "");
}

TEST(LoadQueriesTest, MissingDirectoryGivesNoQueriesThatAnswerEmpty) {
  TempTree tree;
  // The app directory exists and only its queries directory is missing, which is the normal state
  // of an app without queries.
  tree.Write("app/app.yaml", "app: x\n");
  std::shared_ptr<const Queries> q = loadQueries(tree.Path("app"));
  EXPECT_EQ(q, nullptr);
  // With a null pointer this is the shared empty instance, so callers can run their lookups
  // without testing for null first.
  const Queries& empty = Queries::OrEmpty(q);
  EXPECT_EQ(empty.FileCount(), 0u);
  EXPECT_EQ(empty.Get("tasks", "list"), "");
  EXPECT_FALSE(empty.GetQuery("tasks", "list").has_value());
  EXPECT_FALSE(empty.GetCUD("tasks", "create").has_value());
  EXPECT_FALSE(empty.GetMap("tasks", "list").has_value());
}

TEST(LoadQueriesTest, WhichEntriesCount) {
  TempTree tree;
  tree.Write("app/queries/a.yaml", "x: SELECT 1\n");
  tree.Write("app/queries/empty.yaml", "");           // parses: a domain without entries
  tree.Write("app/queries/list.yaml", "- a\n- b\n");  // not a mapping
  tree.Write("app/queries/scalar.yaml", "just text\n");
  // A repeated key is a parse error that costs the whole file, at the top level as well as inside
  // an entry; neither of the two values is picked.
  tree.Write("app/queries/dup.yaml", "x: SELECT 1\nx: SELECT 2\n");
  tree.Write("app/queries/nested-dup.yaml", "x:\n  query: a\n  query: b\n");
  tree.Write("app/queries/.yaml", "x: SELECT 9\n");  // five characters: the empty domain
  // Without the dot the name does not end in ".yaml", unlike the file above it.
  tree.Write("app/queries/yaml", "x: SELECT 1\n");
  // This makes dir.yaml a directory with a matching name. It is skipped and not descended into, so
  // inner.yaml does not count.
  tree.Write("app/queries/dir.yaml/inner.yaml", "x: SELECT 1\n");
  tree.Write("target/real.txt", "x: SELECT 2\n");
  // The link is not itself a directory, so it passes the directory check and falls out later, when
  // reading it fails.
  fs::create_directory_symlink(tree.Path("app/queries/dir.yaml"),
                               tree.Path("app/queries/linkdir.yaml"));
  // The domain comes from the name of the link, not from its target: real.txt would not match by
  // itself but is read as "linked".
  fs::create_symlink(tree.Path("target/real.txt"), tree.Path("app/queries/linked.yaml"));

  std::shared_ptr<const Queries> q = loadQueries(tree.Path("app"));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->FileCount(), 4u);  // a, empty, "", linked
  EXPECT_EQ(q->Get("a", "x"), "SELECT 1");
  EXPECT_EQ(q->Get("", "x"), "SELECT 9");
  EXPECT_EQ(q->Get("linked", "x"), "SELECT 2");
  // An empty answer for x although both lines in the file are texts, because the file was skipped
  // as a whole.
  EXPECT_EQ(q->Get("dup", "x"), "");
  EXPECT_FALSE(q->GetQuery("nested-dup", "x").has_value());
}

TEST(LoadQueriesTest, EmptyDirectoryGivesZeroFiles) {
  TempTree tree;
  // The directory can be listed but holds nothing, so the result is an object with zero files, not
  // null. Null is kept for a directory that cannot be listed.
  fs::create_directories(tree.Path("app/queries"));
  std::shared_ptr<const Queries> q = loadQueries(tree.Path("app"));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->FileCount(), 0u);
}

TEST(ParseQueryFileTest, Errors) {
  // The value is a number and so of no use as a query, but parsing accepts it; entry types are
  // judged by the getters at lookup.
  EXPECT_TRUE(ParseQueryFile("a: 1\n").ok());
  // An empty text succeeds and gives no entries.
  EXPECT_TRUE(ParseQueryFile("").ok());
  // Valid YAML, but the top level has to be a mapping from entry names to entries.
  EXPECT_FALSE(ParseQueryFile("[1, 2]").ok());
  EXPECT_FALSE(ParseQueryFile("a: [unclosed\n").ok());
  // A second ": " on the same line is not valid in a plain scalar, so the parser itself refuses
  // it.
  EXPECT_FALSE(ParseQueryFile("a: b: c\n").ok());
  EXPECT_FALSE(ParseQueryFile("? [a, b]\n: c\n").ok());  // a key that is no scalar
  // An alias expanding into itself must not recurse without end.
  EXPECT_FALSE(ParseQueryFile("a: &x [*x]\n").ok());
}

// The registry attaches both to the app and never fails a load because of them.
TEST(RegistryAttachTest, QueriesAndSchemaAttachedAtLoad) {
  TempTree tree;
  // Three apps cover the outcomes: good has both extras in order, broken has both but unusable,
  // and none has neither. They share one registry, so a fault in broken must not cost the others
  // their data.
  tree.Write("apps/good/app.yaml", "app: good\n");
  tree.Write("apps/good/queries/tasks.yaml", "list:\n  query: SELECT id FROM tasks\n");
  tree.Write("apps/good/schema.yaml",
             "app: good\ntables:\n  tasks:\n    columns:\n      id: {type: int, primary: true}\n");
  tree.Write("apps/broken/app.yaml", "app: broken\n");
  tree.Write("apps/broken/queries/bad.yaml", "a: [unclosed\n");
  tree.Write("apps/broken/schema.yaml", "tables: [not, a, mapping]\n");
  tree.Write("apps/none/app.yaml", "app: none\n");

  Registry reg(tree.Path());
  // Load() succeeds in spite of the two unusable files of broken; a faulty app.yaml, by contrast,
  // stops the scan.
  ASSERT_TRUE(reg.Load().ok());

  auto good = reg.GetByApp("good");
  ASSERT_NE(good, nullptr);
  ASSERT_NE(good->Queries, nullptr);
  EXPECT_EQ(good->Queries->FileCount(), 1u);
  EXPECT_EQ(good->Queries->GetQuery("tasks", "list")->Query, "SELECT id FROM tasks");
  ASSERT_NE(good->Schema, nullptr);
  // The key is found through `primary: true` on the id column, which shows that the schema was
  // parsed and not merely noticed.
  EXPECT_EQ(good->Schema->Tables.at("tasks").GetPrimaryKey(), "id");

  auto broken = reg.GetByApp("broken");
  ASSERT_NE(broken, nullptr);
  ASSERT_NE(broken->Queries, nullptr);
  // The queries directory can be listed and its one file is skipped, which leaves an object with
  // zero files. A schema is a single file, so when it cannot be used there is no object at all.
  EXPECT_EQ(broken->Queries->FileCount(), 0u);
  EXPECT_EQ(broken->Schema, nullptr);

  auto none = reg.GetByApp("none");
  ASSERT_NE(none, nullptr);
  // No queries directory means a null pointer here, so code that takes Queries from an app goes
  // through OrEmpty or checks first.
  EXPECT_EQ(none->Queries, nullptr);
  EXPECT_EQ(none->Schema, nullptr);
}

}  // namespace
}  // namespace trevik::config
