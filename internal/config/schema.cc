#include "internal/config/schema.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "internal/base/status.h"
#include "internal/config/sql_names.h"

namespace trevik::config {
namespace {

// Every column of the table as it stands in a select list.
std::string selectList(const Table& t) {
  return absl::StrJoin(t.GetSelectColumns(), ", ",
                       [](std::string* out, const std::string& name) { *out += SQLName(name); });
}

void readColumn(YamlFields& f, Column& c) {
  f.Text("type", c.Type);
  f.Int("length", c.Length);
  f.Bool("required", c.Required);
  f.Bool("primary", c.Primary);
  f.Bool("auto", c.Auto);
  f.Bool("unique", c.Unique);
  // Kept as text whatever the column's type: `default: 0` is stored as "0".
  f.Text("default", c.Default);
  f.Text("foreign", c.Foreign);
  f.Text("filter", c.Filter);
}

void readTable(YamlFields& f, Table& t) {
  YamlFields columns = f.Mapping("columns");
  for (const auto& [name, value] : columns.Entries()) {
    YamlFields cf = columns.Entry(name, value);
    // Indexing the map creates the column before its keys are read, so one with no settings still
    // exists, with the defaults of Column.
    readColumn(cf, t.Columns[name]);
  }
  f.TextList("primary", t.Primary);
  f.TextList("crud", t.CRUD);
  f.Text("order", t.Order);
  f.Bool("soft_delete", t.SoftDelete);
  f.Bool("cascade", t.Cascade);
}

// Column lists of one statement: names, their placeholders or "name = ?" items, and values.
struct Bound {
  std::vector<std::string> names;
  // args[i] belongs to names[i]; push to both or to neither, or values shift to other columns.
  std::vector<Value> args;
};

}  // namespace

// The match is exact and case-sensitive, and a table without a crud list offers nothing.
bool Table::HasCRUD(std::string_view op) const {
  return std::find(CRUD.begin(), CRUD.end(), op) != CRUD.end();
}

std::string Table::GetOwnerColumn() const {
  for (const auto& [name, c] : Columns) {
    if (c.Filter == "owner") return name;
  }
  return "";
}

std::string Table::GetPrimaryKey() const {
  if (Primary.size() == 1) return Primary[0];
  // Reached with no `primary` list or with several entries. The map is sorted, so of several
  // flagged columns the first by name wins.
  for (const auto& [name, c] : Columns) {
    if (c.Primary) return name;
  }
  return "id";
}

std::vector<std::string> Table::GetSelectColumns() const {
  std::vector<std::string> out;
  for (const auto& [name, c] : Columns) out.push_back(name);
  return out;
}

std::vector<std::string> Table::GetInsertColumns() const {
  std::vector<std::string> out;
  for (const auto& [name, c] : Columns) {
    if (!c.Auto) out.push_back(name);
  }
  return out;
}

std::vector<std::string> Table::GetUpdateColumns() const {
  const std::string key = GetPrimaryKey();
  std::vector<std::string> out;
  for (const auto& [name, c] : Columns) {
    // Leaving out the key and the owner column keeps an update from renaming a row or handing it
    // to another user, even when the data names them.
    if (name != key && !c.Auto && c.Filter != "owner") out.push_back(name);
  }
  return out;
}

Values Table::ValidateInput(const Values& data) const {
  Values out;
  for (const auto& [k, v] : data) {
    // Automatic, key and owner columns pass here too; the insert and update builders narrow the
    // set further.
    if (Columns.contains(k)) out.emplace(k, v);
  }
  return out;
}

std::string Table::BuildListQuery(const std::string& table) const {
  std::string sql = absl::StrCat("SELECT ", selectList(*this), " FROM ", SQLName(table));
  std::vector<std::string> conds;
  if (std::string owner = GetOwnerColumn(); !owner.empty()) {
    conds.push_back(SQLName(owner) + " = ?");
  }
  if (SoftDelete) conds.push_back("deleted_at IS NULL");
  if (!conds.empty()) absl::StrAppend(&sql, " WHERE ", absl::StrJoin(conds, " AND "));
  // Not sent through SQLName, because the clause can hold more than a name, such as "position
  // ASC".
  if (!Order.empty()) absl::StrAppend(&sql, " ORDER BY ", Order);
  return sql;
}

std::string Table::BuildShowQuery(const std::string& table) const {
  std::string sql = absl::StrCat("SELECT ", selectList(*this), " FROM ", SQLName(table), " WHERE ",
                                 SQLName(GetPrimaryKey()), " = ?");
  if (std::string owner = GetOwnerColumn(); !owner.empty()) {
    absl::StrAppend(&sql, " AND ", SQLName(owner), " = ?");
  }
  if (SoftDelete) sql += " AND deleted_at IS NULL";
  return sql;
}

Statement Table::BuildInsertQuery(const std::string& table, const Values& data) const {
  Bound b;
  for (const std::string& name : GetInsertColumns()) {
    auto it = data.find(name);
    // Only a missing key is skipped; a key present with a null value is inserted as null.
    if (it == data.end()) continue;
    b.names.push_back(SQLName(name));
    b.args.push_back(it->second);
  }
  // One "?" per collected name, so two names give "VALUES (?, ?)".
  std::vector<std::string> marks(b.names.size(), "?");
  return Statement{absl::StrCat("INSERT INTO ", SQLName(table), " (", absl::StrJoin(b.names, ", "),
                                ") VALUES (", absl::StrJoin(marks, ", "), ")"),
                   std::move(b.args)};
}

Statement Table::BuildUpdateQuery(const std::string& table, const Value& id, const Value& ownerID,
                                  const Values& data) const {
  Bound b;
  for (const std::string& name : GetUpdateColumns()) {
    auto it = data.find(name);
    if (it == data.end()) continue;
    b.names.push_back(SQLName(name) + " = ?");
    b.args.push_back(it->second);
  }
  // With no SET item there is no valid UPDATE to write, so callers must check for empty SQL before
  // running it.
  if (b.names.empty()) return Statement{};
  Statement out{absl::StrCat("UPDATE ", SQLName(table), " SET ", absl::StrJoin(b.names, ", "),
                             " WHERE ", SQLName(GetPrimaryKey()), " = ?"),
                std::move(b.args)};
  // Arguments must follow the placeholders: the SET values first, then the row identifier, then
  // the owner. Setting title on row 5 for owner 7 gives {title, 5, 7}.
  out.Args.push_back(id);
  if (std::string owner = GetOwnerColumn(); !owner.empty() && !ownerID.is_null()) {
    absl::StrAppend(&out.SQL, " AND ", SQLName(owner), " = ?");
    out.Args.push_back(ownerID);
  }
  return out;
}

Statement Table::BuildDeleteQuery(const std::string& table, const Value& id,
                                  const Value& ownerID) const {
  Statement out{
      absl::StrCat("DELETE FROM ", SQLName(table), " WHERE ", SQLName(GetPrimaryKey()), " = ?"),
      {id}};
  if (std::string owner = GetOwnerColumn(); !owner.empty() && !ownerID.is_null()) {
    absl::StrAppend(&out.SQL, " AND ", SQLName(owner), " = ?");
    out.Args.push_back(ownerID);
  }
  return out;
}

std::vector<ChildRelation> Schema::GetChildRelations(const std::string& parent) const {
  std::vector<ChildRelation> out;
  for (const auto& [tableName, table] : Tables) {
    // A table that refers to itself, such as a parent_id in the same table, is not reported as its
    // own child.
    if (tableName == parent) continue;
    for (const auto& [colName, col] : table.Columns) {
      if (col.Foreign.empty()) continue;
      // Without a dot, find returns npos and substr keeps the whole text, so "projects.id" and
      // "projects" both yield "projects".
      const std::string referenced = col.Foreign.substr(0, col.Foreign.find('.'));
      if (referenced == parent) out.push_back(ChildRelation{tableName, colName, parent});
    }
  }
  return out;
}

absl::StatusOr<Schema> ParseSchemaYAML(const std::string& text) {
  absl::StatusOr<YamlValue> doc = YamlValue::Parse(text);
  if (!doc.ok()) return doc.status();
  Schema out;
  YamlFields root(*doc, "schema.yaml");
  root.Text("app", out.App);
  root.Text("version", out.Version);
  YamlFields tables = root.Mapping("tables");
  for (const auto& [name, value] : tables.Entries()) {
    YamlFields tf = tables.Entry(name, value);
    readTable(tf, out.Tables[name]);
  }
  // Checked once, after all tables are read: a type mismatch inside a column surfaces here, and
  // the half-filled schema is dropped.
  if (!root.ok()) return root.status();
  return out;
}

std::shared_ptr<const Schema> loadSchema(const std::string& appDir) {
  absl::StatusOr<std::string> text =
      ReadFileText((std::filesystem::path(appDir) / "schema.yaml").string());
  if (!text.ok()) return nullptr;
  absl::StatusOr<Schema> schema = ParseSchemaYAML(*text);
  if (!schema.ok()) return nullptr;
  return std::make_shared<const Schema>(std::move(*schema));
}

}  // namespace trevik::config
