// introspect through the real trevik-db against the harness MariaDB.
#include <gtest/gtest.h>

#include "tests/db_support.h"

namespace trevik::testing {
namespace {

// A database without tables must still give an ok answer whose "tables" is an empty object. A null
// or an absent key would fail the comparison.
TEST(DBIntrospect, EmptyDatabase) {
  AppDatabase db("intro_empty");
  DBService svc({EntryFor("app", db)});
  // Nullable columns without a default of their own report the text NULL as their default.
  Answer a = svc.Call("introspect", {{"app_id", "app"}});
  ASSERT_TRUE(a.ok()) << a.Raw;
  // The whole result is compared, so an extra key fails the test as surely as a missing one.
  EXPECT_EQ(a.result(),
            (json{{"app", "app"}, {"database", db.name()}, {"tables", json::object()}}));
}

TEST(DBIntrospect, TablesColumnsKeysAndConstraints) {
  AppDatabase db("intro");
  // UNIQUE constraints named uq in two tables here and in another database: each marks only
  // its own table's column.
  AppDatabase other("intro_other");
  // This database has no entry in the service below. Its uq covers posts.body, while the app's own
  // posts has uq on slug, so a lookup by table and constraint name alone would wrongly mark
  // posts.body unique.
  other.Exec("CREATE TABLE posts (slug VARCHAR(20), body TEXT, CONSTRAINT uq UNIQUE (body(10)));");
  // users comes first because both foreign keys of posts refer to it, and the view selects from
  // it.
  db.Exec(R"sql(
CREATE TABLE users (
  id INT AUTO_INCREMENT PRIMARY KEY,
  email VARCHAR(100) NOT NULL UNIQUE,
  created DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  kind ENUM('a','b') NOT NULL DEFAULT 'a',
  active TINYINT(1),
  bio TEXT, photo BLOB, score DOUBLE, price DECIMAL(8,2), born DATE, wake TIME, meta JSON,
  yr YEAR, big BIGINT UNSIGNED
);
CREATE TABLE posts (
  id INT AUTO_INCREMENT PRIMARY KEY,
  user_id INT NOT NULL,
  author_id INT,
  slug VARCHAR(20),
  body VARCHAR(20),
  CONSTRAINT fk_owner FOREIGN KEY (user_id) REFERENCES users (id),
  CONSTRAINT fk_author FOREIGN KEY (author_id) REFERENCES users (id),
  CONSTRAINT uq UNIQUE (slug)
);
CREATE TABLE pages (slug VARCHAR(20), body VARCHAR(20), CONSTRAINT uq UNIQUE (body));
CREATE TABLE tags (a INT, b VARCHAR(5), label CHAR(3), PRIMARY KEY (b, a));
CREATE VIEW user_emails AS SELECT email FROM users;
)sql");
  DBService svc({EntryFor("app", db)});
  Answer a = svc.Call("introspect", {{"app_id", "app"}});
  ASSERT_TRUE(a.ok()) << a.Raw;

  // Defaults are expected as SQL expression text, so kind gives 'a' with its quotes. A NOT NULL
  // column without a default has no "default" key at all. The enum's length is that of its longest
  // member, here 1, and JSON shows the length of LONGTEXT, which MariaDB stores it as. Only
  // fk_owner adds a "filter"; fk_author gives just "foreign". The table-level "primary" list
  // appears for the two-column key of tags, as a, b although the key is declared (b, a).
  json want = json::parse(R"js({
  "posts": {
    "columns": {
      "author_id": {"default": "NULL", "foreign": "users.id", "type": "int"},
      "body": {"default": "NULL", "length": 20, "type": "string"},
      "id": {"auto": true, "primary": true, "required": true, "type": "int"},
      "slug": {"default": "NULL", "length": 20, "type": "string", "unique": true},
      "user_id": {"filter": "owner", "foreign": "users.id", "required": true, "type": "int"}
    },
    "crud": ["list", "show", "create", "update", "delete"]
  },
  "pages": {
    "columns": {
      "body": {"default": "NULL", "length": 20, "type": "string", "unique": true},
      "slug": {"default": "NULL", "length": 20, "type": "string"}
    },
    "crud": ["list", "show", "create", "update", "delete"]
  },
  "tags": {
    "columns": {
      "a": {"primary": true, "required": true, "type": "int"},
      "b": {"length": 5, "primary": true, "required": true, "type": "string"},
      "label": {"default": "NULL", "length": 3, "type": "string"}
    },
    "crud": ["list", "show", "create", "update", "delete"],
    "primary": ["a", "b"]
  },
  "users": {
    "columns": {
      "active": {"default": "NULL", "type": "int"},
      "big": {"default": "NULL", "type": "int"},
      "bio": {"default": "NULL", "length": 65535, "type": "text"},
      "born": {"default": "NULL", "type": "date"},
      "created": {"default": "current_timestamp()", "type": "datetime"},
      "email": {"length": 100, "required": true, "type": "string", "unique": true},
      "id": {"auto": true, "primary": true, "required": true, "type": "int"},
      "kind": {"default": "'a'", "length": 1, "required": true, "type": "enum"},
      "meta": {"default": "NULL", "length": 4294967295, "type": "text"},
      "photo": {"default": "NULL", "length": 65535, "type": "blob"},
      "price": {"default": "NULL", "type": "float"},
      "score": {"default": "NULL", "type": "float"},
      "wake": {"default": "NULL", "type": "time"},
      "yr": {"default": "NULL", "type": "year"}
    },
    "crud": ["list", "show", "create", "update", "delete"]
  }
})js");
  json tables = a.result()["tables"];
  // The presence check has to stop the test: indexing a missing name in this non-const json would
  // insert a null and change the size checked below.
  for (auto& [name, table] : want.items()) {
    ASSERT_TRUE(tables.contains(name)) << name;
    // Comparing column by column first names the exact column that differs.
    for (auto& [col, obj] : table["columns"].items()) {
      EXPECT_EQ(tables[name]["columns"][col], obj) << name << "." << col;
    }
    // Catches what the column loop can't see: unexpected columns, "crud" and the table-level
    // "primary".
    EXPECT_EQ(tables[name], table) << name;
  }
  EXPECT_FALSE(tables.contains("user_emails"));  // views are not tables
  // The loop visits only the wanted tables, so the count is what exposes an extra one.
  EXPECT_EQ(tables.size(), 4u);
  EXPECT_EQ(a.result()["database"], db.name());
  EXPECT_EQ(a.result()["app"], "app");
}

}  // namespace
}  // namespace trevik::testing
