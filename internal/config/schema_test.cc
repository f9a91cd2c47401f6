/*
 * Checks schema parsing, loading from disk, the column rules of a table and the exact text and
 * arguments of the SQL built from it. Most table tests pass a YAML fragment to table(), which
 * parses it as a table called t, and then compare results with literals. The parameterized suites
 * keep their cases in small structs and share one test body for each kind of check. Two closing
 * tests look at the builders as a group: one matches every argument to its column, the other
 * covers names that need quotes.
 */
#include "internal/config/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "absl/strings/str_split.h"
#include "tests/support/support.h"

namespace trevik::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// id (primary, auto), user_id (owner), title, position, created_at (auto), deleted_at; soft
// delete; list order.
constexpr char kSchemaYAML[] = R"(
app: demo
version: "2"
tables:
  tasks:
    columns:
      id: {type: int, primary: true, auto: true, required: true}
      user_id: {type: int, required: true, filter: owner, foreign: users.id}
      title: {type: string, length: 200, required: true}
      position: {type: int, default: 0}
      created_at: {type: datetime, auto: true}
      deleted_at: {type: datetime}
      project_id: {type: int, foreign: projects.id}
    crud: [list, show, create, update, delete]
    order: position ASC
    soft_delete: true
    cascade: false
  projects:
    columns:
      id: {type: int, primary: true, auto: true}
      name: {type: string, unique: true, length: 0x40}
      parent_id: {type: int, foreign: projects.id}
    cascade: true
  users:
    columns:
      id: {type: int, primary: true}
      email: {type: string}
  links:
    columns:
      a: {type: int}
      b: {type: int}
    primary: [a, b]
  empty:
)";

// Wraps the fragment under "tables:" and "t:", so the fragment must be indented by four spaces to
// land inside the table.
Table table(const std::string& yaml) {
  absl::StatusOr<Schema> s = ParseSchemaYAML("tables:\n  t:\n" + yaml);
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
  // that returns a Table.
  EXPECT_TRUE(s.ok()) << s.status();
  // A failed parse has already been recorded; the empty table only lets the calling test go on
  // without reading an absent schema.
  return s.ok() ? s->Tables.at("t") : Table{};
}

TEST(ParseSchemaTest, ReadsEveryKey) {
  absl::StatusOr<Schema> s = ParseSchemaYAML(kSchemaYAML);
  // Must stop the test on failure, because the lines below dereference s.
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(s->App, "demo");
  EXPECT_EQ(s->Version, "2");
  // tasks, projects, users, links and empty: a table name with nothing after it still counts.
  EXPECT_EQ(s->Tables.size(), 5u);

  const Table& tasks = s->Tables.at("tasks");
  EXPECT_EQ(tasks.Columns.size(), 7u);
  // Values follow the declaration order of Column: type, length, required, primary, auto, unique,
  // default, foreign, filter. A key missing from the YAML, here unique, keeps its default.
  EXPECT_EQ(tasks.Columns.at("id"), (Column{"int", 0, true, true, true, false, "", "", ""}));
  EXPECT_EQ(tasks.Columns.at("user_id"),
            (Column{"int", 0, true, false, false, false, "", "users.id", "owner"}));
  EXPECT_EQ(tasks.Columns.at("title").Length, 200);
  // The YAML holds the number 0, while the field holds its text.
  EXPECT_EQ(tasks.Columns.at("position").Default, "0");
  EXPECT_THAT(tasks.CRUD, ElementsAre("list", "show", "create", "update", "delete"));
  EXPECT_EQ(tasks.Order, "position ASC");
  EXPECT_TRUE(tasks.IsSoftDelete());
  EXPECT_FALSE(tasks.IsCascade());

  const Table& projects = s->Tables.at("projects");
  EXPECT_TRUE(projects.Columns.at("name").Unique);
  // Hexadecimal lengths are read as numbers: 0x40 is 4 * 16 = 64.
  EXPECT_EQ(projects.Columns.at("name").Length, 64);
  EXPECT_TRUE(projects.IsCascade());
  EXPECT_FALSE(projects.IsSoftDelete());

  EXPECT_THAT(s->Tables.at("links").Primary, ElementsAre("a", "b"));
  // Compares with a default-constructed table, which proves that a null table entry sets no field
  // at all.
  EXPECT_EQ(s->Tables.at("empty"), Table{});
}

// Empty text, null or empty mappings and null scalars all count as "not set", and unknown keys are
// ignored whatever they contain.
TEST(ParseSchemaTest, AcceptedForms) {
  for (const char* text :
       {"", "app: x\n", "tables:\n", "tables: {}\n", "tables:\n  t:\n    columns:\n      c:\n",
        "tables:\n  t:\n    columns: {c: {length: ~, required: null}}\n",
        "app: x\nunknown: [1, {a: b}]\n"}) {
    EXPECT_TRUE(ParseSchemaYAML(text).ok()) << text;
  }
}

// Quoting decides the type: "255" in quotes is text and fails for length, "true" in quotes fails
// for a flag, and so does a bare yes. Other entries cover a fraction, a number too large for a
// 32-bit int, a list or mapping in the wrong place, a table named twice and text that is not YAML.
TEST(ParseSchemaTest, TypeMismatchesFail) {
  for (const char* text : {
           "tables: [a, b]\n",
           "[1, 2]\n",
           "tables:\n  t: [a]\n",
           "tables:\n  t:\n    columns: [a, b]\n",
           "tables:\n  t:\n    columns:\n      c: text\n",
           "tables:\n  t:\n    columns:\n      c: {length: \"255\"}\n",
           "tables:\n  t:\n    columns:\n      c: {length: long}\n",
           "tables:\n  t:\n    columns:\n      c: {length: 1.5}\n",
           "tables:\n  t:\n    columns:\n      c: {length: 99999999999}\n",
           "tables:\n  t:\n    columns:\n      c: {required: \"true\"}\n",
           "tables:\n  t:\n    columns:\n      c: {auto: yes}\n",
           "tables:\n  t:\n    columns:\n      c: {type: [int]}\n",
           "tables:\n  t:\n    primary: id\n",
           "tables:\n  t:\n    crud: [list, {a: b}]\n",
           "tables:\n  t:\n    soft_delete: 1\n",
           "tables:\n  t:\n    order: {a: b}\n",
           "app: [x]\n",
           "tables:\n  t: {}\n  t: {}\n",
           "tables: [unclosed\n",
       }) {
    // Streaming the text identifies the entry that failed, since the loop carries on through the
    // rest.
    EXPECT_FALSE(ParseSchemaYAML(text).ok()) << text;
  }
}

class TempTree : public testing::TempDir {
 public:
  // Writes <dir>/<rel> and returns the directory.
  std::string Write(const std::string& rel, const std::string& content) const {
    testing::WriteFile((fs::path(path()) / rel).string(), content);
    return path();
  }
};

// Each failure gets a directory of its own, so no schema.yaml left by one step can influence the
// next.
TEST(LoadSchemaTest, AbsentOnAnyFailure) {
  TempTree none;
  EXPECT_EQ(loadSchema(none.path()), nullptr);
  EXPECT_EQ(loadSchema(none.path() + "/no-such-dir"), nullptr);

  TempTree broken;
  broken.Write("schema.yaml", "tables: [unclosed\n");
  EXPECT_EQ(loadSchema(broken.path()), nullptr);

  TempTree mistyped;
  // This is well-formed YAML; it fails only because the word is no boolean, so it exercises the
  // field check and not the YAML parser.
  mistyped.Write("schema.yaml", "tables:\n  t:\n    soft_delete: sometimes\n");
  EXPECT_EQ(loadSchema(mistyped.path()), nullptr);

  TempTree dir;
  // The path exists but is a directory, so reading it as a text file has to fail.
  fs::create_directory(fs::path(dir.path()) / "schema.yaml");
  EXPECT_EQ(loadSchema(dir.path()), nullptr);

  TempTree good;
  good.Write("schema.yaml", kSchemaYAML);
  std::shared_ptr<const Schema> s = loadSchema(good.path());
  // Guards the dereferences below; a null pointer here would crash the test program instead of
  // failing one test.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->App, "demo");
  EXPECT_EQ(s->Tables.size(), 5u);
}

// ---------------------------------------------------------------------------------------------
// Table operations

struct KeyCase {
  // Used as the suffix of the generated test name, so it must be unique in its suite and hold only
  // letters, digits and underscores.
  std::string name;
  std::string yaml;
  std::string wantKey;
  bool wantComposite;
};
// GoogleTest finds this overload by argument type and prints the case name in place of a dump of
// the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class PrimaryKeyTest : public ::testing::TestWithParam<KeyCase> {};

// The two results are independent: a two-entry `primary` list is composite, yet GetPrimaryKey
// still returns one name.
TEST_P(PrimaryKeyTest, Key) {
  Table t = table(GetParam().yaml);
  EXPECT_EQ(t.GetPrimaryKey(), GetParam().wantKey);
  EXPECT_EQ(t.IsCompositePK(), GetParam().wantComposite);
}

// The cases follow the order of fallbacks. With primary: [slug] the single entry wins over the
// flag on code. With primary: [a, b] the list is passed over, so the flagged b is returned, or
// "id" when no column is flagged. "id" comes back even if the table has no such column.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrimaryKeyTest,
    ::testing::Values(
        KeyCase{"ColumnMarkedPrimary", "    columns: {code: {primary: true}, name: {}}\n", "code",
                false},
        KeyCase{"SingleEntryWinsOverColumnFlag",
                "    columns: {code: {primary: true}, slug: {}}\n    primary: [slug]\n", "slug",
                false},
        KeyCase{"CompositeFallsToColumnFlag",
                "    columns: {a: {}, b: {primary: true}}\n    primary: [a, b]\n", "b", true},
        KeyCase{"CompositeWithoutFlagIsId", "    columns: {a: {}, b: {}}\n    primary: [a, b]\n",
                "id", true},
        KeyCase{"NothingIsId", "    columns: {title: {}}\n", "id", false},
        KeyCase{"NoColumnsIsId", "    crud: [list]\n", "id", false}),
    [](const auto& info) { return info.param.name; });

// Four columns shrink step by step: select keeps all four, insert drops the automatic id and
// created_at, and update also drops the owner column, which leaves title alone.
TEST(TableTest, ColumnSets) {
  Table t = table(
      "    columns:\n"
      "      id: {primary: true, auto: true}\n"
      "      user_id: {filter: owner}\n"
      "      title: {}\n"
      "      created_at: {auto: true}\n");
  EXPECT_EQ(t.GetOwnerColumn(), "user_id");
  EXPECT_THAT(t.GetSelectColumns(), UnorderedElementsAre("id", "user_id", "title", "created_at"));
  // The owner column stays insertable, because a new row has to be given its owner at some point.
  EXPECT_THAT(t.GetInsertColumns(), UnorderedElementsAre("user_id", "title"));
  EXPECT_THAT(t.GetUpdateColumns(), ElementsAre("title"));

  // The key is left out of the update columns even when it is not automatic.
  Table manual = table("    columns: {code: {primary: true}, name: {}}\n");
  EXPECT_THAT(manual.GetUpdateColumns(), ElementsAre("name"));
  // A key that the database does not fill must be supplied on insert, so code appears here though
  // it is missing from the update columns.
  EXPECT_THAT(manual.GetInsertColumns(), UnorderedElementsAre("code", "name"));
  EXPECT_EQ(manual.GetOwnerColumn(), "");

  // "Owner" in another letter case is no owner.
  EXPECT_EQ(table("    columns: {u: {filter: Owner}}\n").GetOwnerColumn(), "");
}

// Whole strings are compared: a different letter case or an empty string does not match, and a
// default table offers no operation.
TEST(TableTest, HasCRUDIsExact) {
  Table t = table("    crud: [list, show]\n");
  EXPECT_TRUE(t.HasCRUD("list"));
  EXPECT_TRUE(t.HasCRUD("show"));
  EXPECT_FALSE(t.HasCRUD("List"));
  EXPECT_FALSE(t.HasCRUD("delete"));
  EXPECT_FALSE(t.HasCRUD(""));
  EXPECT_FALSE(Table{}.HasCRUD("list"));
}

TEST(TableTest, ValidateInputKeepsColumnsOnly) {
  Table t = table(
      "    columns: {id: {primary: true, auto: true}, user_id: {filter: owner}, "
      "title: {}}\n");
  // Five entries go in and three come out. The automatic id and the null user_id stay, as only the
  // key is looked at; the entry whose key contains SQL is dropped because no column has that exact
  // name.
  Values got = t.ValidateInput(
      {{"title", "x"}, {"nope", 1}, {"id", 5}, {"user_id", nullptr}, {"title; DROP TABLE t", 2}});
  EXPECT_EQ(got, (Values{{"title", "x"}, {"id", 5}, {"user_id", nullptr}}));
  EXPECT_THAT(t.ValidateInput({{"nope", 1}}), IsEmpty());
}

TEST(SchemaTest, ChildRelations) {
  // projects has a column pointing at itself, and tasks has four foreign columns of which two
  // match: one with ".id" and one with the bare table name. projects_archive and Projects show
  // that the whole name is compared, with its letter case.
  absl::StatusOr<Schema> s = ParseSchemaYAML(R"(
tables:
  projects:
    columns:
      id: {primary: true}
      parent_id: {foreign: projects.id}
  tasks:
    columns:
      id: {primary: true}
      project_id: {foreign: projects.id}
      owner_project: {foreign: projects}
      archived: {foreign: projects_archive.id}
      other: {foreign: Projects.id}
  notes:
    columns:
      task_id: {foreign: tasks.id}
      project_id: {foreign: projects.id}
)");
  ASSERT_TRUE(s.ok()) << s.status();
  // parent_id is absent because a table is never listed as its own child.
  EXPECT_THAT(s->GetChildRelations("projects"),
              UnorderedElementsAre(ChildRelation{"tasks", "project_id", "projects"},
                                   ChildRelation{"tasks", "owner_project", "projects"},
                                   ChildRelation{"notes", "project_id", "projects"}));
  EXPECT_THAT(s->GetChildRelations("tasks"),
              ElementsAre(ChildRelation{"notes", "task_id", "tasks"}));
  EXPECT_THAT(s->GetChildRelations("notes"), IsEmpty());
  // A parent that is not in the schema gives an empty list, not an error.
  EXPECT_THAT(s->GetChildRelations("missing"), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Statement builders

const char kNotes[] = "    columns: {id: {primary: true, auto: true}, title: {}}\n";
// position is declared last but sorts before title, so the expected SQL shows name order and not
// YAML order.
const char kOrdered[] =
    "    columns: {id: {primary: true, auto: true}, title: {}, position: {}}\n"
    "    order: position ASC\n";
// Has both conditions, owner and soft delete, so it shows how they are joined and in which order.
const char kOwned[] =
    "    columns:\n"
    "      id: {primary: true, auto: true}\n"
    "      user_id: {filter: owner}\n"
    "      title: {}\n"
    "      deleted_at: {}\n"
    "    soft_delete: true\n";
const char kOwnedNoSoft[] =
    "    columns: {id: {primary: true, auto: true}, user_id: {filter: owner}, title: {}}\n";
const char kSoftOnly[] =
    "    columns: {id: {primary: true, auto: true}, title: {}, deleted_at: {}}\n"
    "    soft_delete: true\n"
    "    order: title DESC\n";
// Neither a `primary` list, a flagged column nor a column named id, so the key falls through to
// "id".
const char kNoKeyInfo[] = "    columns: {title: {}, body: {}}\n";
// The key is not automatic, so insert accepts it while update ignores it as a value to set.
const char kCode[] = "    columns: {code: {primary: true}, name: {}}\n";

// One table with the full text expected from both read builders; spacing, column order and
// condition order all count.
struct ReadCase {
  std::string name;
  std::string yaml;
  std::string wantList;
  std::string wantShow;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadBuilderTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadBuilderTest, ListAndShow) {
  Table t = table(GetParam().yaml);
  EXPECT_EQ(t.BuildListQuery("t"), GetParam().wantList);
  EXPECT_EQ(t.BuildShowQuery("t"), GetParam().wantShow);
}

// In the list query the owner is the only placeholder; in the show query the row identifier comes
// first and the owner second, which is the order callers must bind. The deleted_at test takes no
// argument. The order clause shows up in the list query only, as the show query selects by key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBuilderTest,
    ::testing::Values(
        ReadCase{"Plain", kNotes, "SELECT id, title FROM t",
                 "SELECT id, title FROM t WHERE id = ?"},
        ReadCase{"Ordered", kOrdered, "SELECT id, position, title FROM t ORDER BY position ASC",
                 "SELECT id, position, title FROM t WHERE id = ?"},
        ReadCase{"OwnerAndSoftDelete", kOwned,
                 "SELECT deleted_at, id, title, user_id FROM t WHERE user_id = ? AND "
                 "deleted_at IS NULL",
                 "SELECT deleted_at, id, title, user_id FROM t WHERE id = ? AND user_id = ? AND "
                 "deleted_at IS NULL"},
        ReadCase{"OwnerOnly", kOwnedNoSoft, "SELECT id, title, user_id FROM t WHERE user_id = ?",
                 "SELECT id, title, user_id FROM t WHERE id = ? AND user_id = ?"},
        ReadCase{"SoftDeleteOnlyWithOrder", kSoftOnly,
                 "SELECT deleted_at, id, title FROM t WHERE deleted_at IS NULL ORDER BY title DESC",
                 "SELECT deleted_at, id, title FROM t WHERE id = ? AND deleted_at IS NULL"},
        ReadCase{"NoKeyInformationUsesId", kNoKeyInfo, "SELECT body, title FROM t",
                 "SELECT body, title FROM t WHERE id = ?"},
        ReadCase{"OwnKeyColumn", kCode, "SELECT code, name FROM t",
                 "SELECT code, name FROM t WHERE code = ?"},
        // No columns at all gives an empty select list: broken SQL, as the rule yields it.
        ReadCase{"NoColumns", "    crud: [list]\n", "SELECT  FROM t",
                 "SELECT  FROM t WHERE id = ?"}),
    [](const auto& info) { return info.param.name; });

struct WriteCase {
  std::string name;
  std::string yaml;
  // Other text than "insert" or "update" runs the delete builder, so a misspelled value would test
  // the wrong method.
  std::string op;  // insert | update | delete
  Values data;
  // Read by update and delete only; insert cases leave it and the owner as {}.
  Value id;
  Value owner;
  Statement want;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteBuilderTest : public ::testing::TestWithParam<WriteCase> {};

// Text and arguments are compared separately, so a failure tells which half is wrong.
TEST_P(WriteBuilderTest, StatementAndArguments) {
  const WriteCase& c = GetParam();
  Table t = table(c.yaml);
  Statement got = c.op == "insert"   ? t.BuildInsertQuery("t", c.data)
                  : c.op == "update" ? t.BuildUpdateQuery("t", c.id, c.owner, c.data)
                                     : t.BuildDeleteQuery("t", c.id, c.owner);
  EXPECT_EQ(got.SQL, c.want.SQL);
  EXPECT_EQ(got.Args, c.want.Args);
}

// The insert builder walks the table's columns and looks each one up in the data, so a data key
// never reaches the SQL, even one containing SQL text. The owner is written only if the data has
// user_id; the builder does not add it. A null value for name still takes a placeholder and an
// argument.
INSTANTIATE_TEST_SUITE_P(
    Insert, WriteBuilderTest,
    ::testing::Values(
        WriteCase{"AutoAndUnknownKeysLeftOut",
                  kNotes,
                  "insert",
                  {{"id", 9}, {"title", "x"}, {"nope", 1}, {"title) VALUES (1); --", 2}},
                  {},
                  {},
                  {"INSERT INTO t (title) VALUES (?)", {"x"}}},
        WriteCase{"OwnerInsertedOnlyWhenGiven",
                  kOwned,
                  "insert",
                  {{"title", "x"}, {"user_id", 7}},
                  {},
                  {},
                  {"INSERT INTO t (title, user_id) VALUES (?, ?)", {"x", 7}}},
        WriteCase{"OwnerNotAddedWhenMissing",
                  kOwned,
                  "insert",
                  {{"title", "x"}},
                  {},
                  {},
                  {"INSERT INTO t (title) VALUES (?)", {"x"}}},
        WriteCase{"ManualKeyInserted",
                  kCode,
                  "insert",
                  {{"code", "A1"}, {"name", nullptr}},
                  {},
                  {},
                  {"INSERT INTO t (code, name) VALUES (?, ?)", {"A1", nullptr}}},
        // Nothing qualifies: a row of defaults.
        WriteCase{"NoColumnGivesEmptyLists",
                  kNotes,
                  "insert",
                  {{"id", 1}, {"nope", 2}},
                  {},
                  {},
                  {"INSERT INTO t () VALUES ()", {}}}),
    [](const auto& info) { return info.param.name; });

// In the first case id is the key, user_id the owner column and nope no column, so no SET item is
// left and the statement is empty. In OwnerGivenRestricts the 8 in the data is ignored and the 7
// passed as owner goes into the WHERE clause; the arguments are deleted_at, title, 5, 7. A null
// owner, or a table without an owner column, drops that condition along with its argument.
INSTANTIATE_TEST_SUITE_P(
    Update, WriteBuilderTest,
    ::testing::Values(WriteCase{"NothingToUpdateIsEmpty",
                                kOwned,
                                "update",
                                {{"id", 1}, {"user_id", 7}, {"nope", 3}},
                                5,
                                7,
                                {"", {}}},
                      WriteCase{"OwnerAbsentMeansUnrestricted",
                                kOwned,
                                "update",
                                {{"title", "y"}},
                                5,
                                nullptr,
                                {"UPDATE t SET title = ? WHERE id = ?", {"y", 5}}},
                      WriteCase{
                          "OwnerGivenRestricts",
                          kOwned,
                          "update",
                          {{"title", "y"}, {"deleted_at", "2024-01-01 00:00:00"}, {"user_id", 8}},
                          5,
                          7,
                          {"UPDATE t SET deleted_at = ?, title = ? WHERE id = ? AND user_id = ?",
                           {"2024-01-01 00:00:00", "y", 5, 7}}},
                      WriteCase{"OwnerIgnoredWithoutOwnerColumn",
                                kNotes,
                                "update",
                                {{"title", "y"}},
                                5,
                                7,
                                {"UPDATE t SET title = ? WHERE id = ?", {"y", 5}}},
                      WriteCase{"KeyFromSchema",
                                kCode,
                                "update",
                                {{"code", "B"}, {"name", "n"}},
                                "A1",
                                nullptr,
                                {"UPDATE t SET name = ? WHERE code = ?", {"n", "A1"}}},
                      WriteCase{"NoKeyInformationUsesId",
                                kNoKeyInfo,
                                "update",
                                {{"title", "a"}, {"body", "b"}},
                                3,
                                nullptr,
                                {"UPDATE t SET body = ?, title = ? WHERE id = ?", {"b", "a", 3}}}),
    [](const auto& info) { return info.param.name; });

// The data is unused here. A row identifier passed as the text "5" stays text in the arguments,
// and an owner of 7 is ignored when the table has no owner column.
INSTANTIATE_TEST_SUITE_P(
    Delete, WriteBuilderTest,
    ::testing::Values(
        WriteCase{"SoftDeleteTableStillDeletes",
                  kSoftOnly,
                  "delete",
                  {},
                  5,
                  nullptr,
                  {"DELETE FROM t WHERE id = ?", {5}}},
        WriteCase{"OwnerGiven",
                  kOwned,
                  "delete",
                  {},
                  5,
                  7,
                  {"DELETE FROM t WHERE id = ? AND user_id = ?", {5, 7}}},
        WriteCase{
            "OwnerAbsent", kOwned, "delete", {}, 5, nullptr, {"DELETE FROM t WHERE id = ?", {5}}},
        WriteCase{
            "NoOwnerColumn", kNotes, "delete", {}, "5", 7, {"DELETE FROM t WHERE id = ?", {"5"}}},
        WriteCase{"NoKeyInformationUsesId",
                  kNoKeyInfo,
                  "delete",
                  {},
                  1,
                  nullptr,
                  {"DELETE FROM t WHERE id = ?", {1}}}),
    [](const auto& info) { return info.param.name; });

// Whatever order the columns come in, each placeholder's argument is its own column's value.
TEST(BuilderAlignmentTest, ArgumentsFollowColumns) {
  // The columns are declared out of alphabetical order on purpose, so an argument list built in
  // YAML order would not line up.
  Table t = table(
      "    columns: {id: {primary: true, auto: true}, zeta: {}, alpha: {}, mid: {}, "
      "user_id: {filter: owner}, b2: {}}\n");
  Values data;
  // Each value spells out its column's name, so any swap between two columns shows up as a
  // mismatch.
  for (const std::string& c : t.GetSelectColumns()) data[c] = "value of " + c;

  Statement ins = t.BuildInsertQuery("t", data);
  const size_t open = ins.SQL.find('(');
  // Takes the text between the first "(" and the first ")", which is the column list; this works
  // because none of these names contains a parenthesis.
  const std::string cols = ins.SQL.substr(open + 1, ins.SQL.find(')') - open - 1);
  std::vector<std::string> names = absl::StrSplit(cols, ", ");
  // Stops before the loop, which would otherwise index past the end of the shorter vector.
  ASSERT_EQ(names.size(), ins.Args.size());
  ASSERT_EQ(names.size(), 5u);  // all but the automatic id
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ins.Args[i], "value of " + names[i]);

  Statement upd = t.BuildUpdateQuery("t", 1, 2, data);
  // " SET " is five characters long, so set points at the first item.
  const size_t set = upd.SQL.find(" SET ") + 5;
  std::vector<std::string> items =
      absl::StrSplit(upd.SQL.substr(set, upd.SQL.find(" WHERE ") - set), ", ");
  // The two extra arguments are the row identifier and the owner, which belong to the WHERE
  // clause.
  ASSERT_EQ(items.size() + 2, upd.Args.size());
  // Six columns minus the key and the owner leave alpha, b2, mid and zeta.
  ASSERT_EQ(items.size(), 4u);  // not id, not user_id
  for (size_t i = 0; i < items.size(); ++i) {
    // Cutting the last four characters, " = ?", turns "alpha = ?" back into "alpha".
    EXPECT_EQ(upd.Args[i], "value of " + items[i].substr(0, items[i].size() - 4));
  }
  // Right after the four SET values: index 4 holds the row identifier 1, and index 5 the owner 2.
  EXPECT_EQ(upd.Args[items.size()], 1);
  EXPECT_EQ(upd.Args[items.size() + 1], 2);
}

// Reserved words and odd characters in the table's names stand as quoted identifiers in every
// statement; the order clause is written as the schema has it.
TEST(BuildersTest, NamesNeedingQuotesAreQuoted) {
  // key is a reserved word, two names hold a space and one a backtick. The order clause brings its
  // own backticks, as the builder does not quote it.
  Table t = table(
      "    columns:\n"
      "      key: {primary: true}\n"
      "      \"unit price\": {}\n"
      "      \"a`b\": {}\n"
      "      \"owner id\": {filter: owner}\n"
      "    order: \"`unit price` DESC\"\n");
  // The backtick inside a`b is doubled within the quotes. The table name is quoted too, since
  // order is reserved.
  EXPECT_EQ(t.BuildListQuery("order"),
            "SELECT `a``b`, `key`, `owner id`, `unit price` FROM `order` WHERE `owner id` = ? "
            "ORDER BY `unit price` DESC");
  EXPECT_EQ(t.BuildShowQuery("order"),
            "SELECT `a``b`, `key`, `owner id`, `unit price` FROM `order` WHERE `key` = ? AND "
            "`owner id` = ?");
  // The owner column is absent from the data, so it appears in neither list.
  EXPECT_EQ(t.BuildInsertQuery("order", {{"key", 1}, {"unit price", 2}}),
            (Statement{"INSERT INTO `order` (`key`, `unit price`) VALUES (?, ?)", {1, 2}}));
  // The data lists unit price first, but the SET items follow column order, so 4 for a`b comes
  // before 3, followed by row 5 and owner 7.
  EXPECT_EQ(t.BuildUpdateQuery("order", 5, 7, {{"unit price", 3}, {"a`b", 4}}),
            (Statement{"UPDATE `order` SET `a``b` = ?, `unit price` = ? WHERE `key` = ? AND "
                       "`owner id` = ?",
                       {4, 3, 5, 7}}));
  EXPECT_EQ(t.BuildDeleteQuery("order", 5, 7),
            (Statement{"DELETE FROM `order` WHERE `key` = ? AND `owner id` = ?", {5, 7}}));
}

}  // namespace
}  // namespace trevik::config
