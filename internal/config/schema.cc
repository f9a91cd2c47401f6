#include "internal/config/schema.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "internal/base/status.h"

namespace trevik::config {
namespace {

using Kind = YamlValue::Kind;

absl::Status typeError(const std::string& key, const std::string& want) {
  return absl::InvalidArgumentError(absl::StrCat(key, ": expected ", want));
}

// Each reader leaves the field at its zero value when the key is absent or null, the way an
// unset key reads.
absl::Status readText(const YamlValue& m, const std::string& key, std::string& out) {
  const YamlValue* v = m.Find(key);
  if (v == nullptr || v->kind == Kind::Null) return absl::OkStatus();
  if (!v->IsScalar()) return typeError(key, "a text");
  out = v->scalar;
  return absl::OkStatus();
}

absl::Status readBool(const YamlValue& m, const std::string& key, bool& out) {
  const YamlValue* v = m.Find(key);
  if (v == nullptr || v->kind == Kind::Null) return absl::OkStatus();
  if (v->kind != Kind::Bool) return typeError(key, "a boolean");
  out = v->scalar[0] == 't' || v->scalar[0] == 'T';
  return absl::OkStatus();
}

absl::Status readInt(const YamlValue& m, const std::string& key, int& out) {
  const YamlValue* v = m.Find(key);
  if (v == nullptr || v->kind == Kind::Null) return absl::OkStatus();
  if (v->kind != Kind::Int) return typeError(key, "an integer");
  std::string digits = v->scalar;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    base = digits[1] == 'x' ? 16 : 8;
    digits = digits.substr(2);
  }
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(digits.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || n < std::numeric_limits<int>::min() ||
      n > std::numeric_limits<int>::max()) {
    return typeError(key, "an integer in range");
  }
  out = static_cast<int>(n);
  return absl::OkStatus();
}

absl::Status readTextList(const YamlValue& m, const std::string& key,
                          std::vector<std::string>& out) {
  const YamlValue* v = m.Find(key);
  if (v == nullptr || v->kind == Kind::Null) return absl::OkStatus();
  if (v->kind != Kind::Sequence) return typeError(key, "a list");
  for (const YamlValue& item : v->items) {
    if (item.kind == Kind::Null) {
      out.emplace_back();
    } else if (item.IsScalar()) {
      out.push_back(item.scalar);
    } else {
      return typeError(key, "a list of texts");
    }
  }
  return absl::OkStatus();
}

// The mapping under `key`, or nullptr when it is absent or null.
absl::StatusOr<const YamlValue*> readMapping(const YamlValue& m, const std::string& key) {
  const YamlValue* v = m.Find(key);
  if (v == nullptr || v->kind == Kind::Null) return nullptr;
  if (v->kind != Kind::Mapping) return typeError(key, "a mapping");
  return v;
}

absl::StatusOr<Column> parseColumn(const YamlValue& v) {
  Column c;
  if (v.kind == Kind::Null) return c;
  if (v.kind != Kind::Mapping) return typeError("column", "a mapping");
  for (absl::Status s : {readText(v, "type", c.Type), readInt(v, "length", c.Length),
                         readBool(v, "required", c.Required), readBool(v, "primary", c.Primary),
                         readBool(v, "auto", c.Auto), readBool(v, "unique", c.Unique),
                         readText(v, "default", c.Default), readText(v, "foreign", c.Foreign),
                         readText(v, "filter", c.Filter)}) {
    if (!s.ok()) return s;
  }
  return c;
}

absl::StatusOr<Table> parseTable(const YamlValue& v) {
  Table t;
  if (v.kind == Kind::Null) return t;
  if (v.kind != Kind::Mapping) return typeError("table", "a mapping");
  absl::StatusOr<const YamlValue*> columns = readMapping(v, "columns");
  if (!columns.ok()) return columns.status();
  if (*columns != nullptr) {
    for (const auto& [name, cv] : (*columns)->entries) {
      absl::StatusOr<Column> c = parseColumn(cv);
      if (!c.ok()) return base::Wrap(c.status(), "column " + name);
      t.Columns.emplace(name, std::move(*c));
    }
  }
  for (absl::Status s : {readTextList(v, "primary", t.Primary), readTextList(v, "crud", t.CRUD),
                         readText(v, "order", t.Order), readBool(v, "soft_delete", t.SoftDelete),
                         readBool(v, "cascade", t.Cascade)}) {
    if (!s.ok()) return s;
  }
  return t;
}

// Column lists of one statement: names, their placeholders or "name = ?" items, and values.
struct Bound {
  std::vector<std::string> names;
  std::vector<Value> args;
};

}  // namespace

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
    if (name != key && !c.Auto && c.Filter != "owner") out.push_back(name);
  }
  return out;
}

Values Table::ValidateInput(const Values& data) const {
  Values out;
  for (const auto& [k, v] : data) {
    if (Columns.contains(k)) out.emplace(k, v);
  }
  return out;
}

std::string Table::BuildListQuery(const std::string& table) const {
  std::string sql =
      absl::StrCat("SELECT ", absl::StrJoin(GetSelectColumns(), ", "), " FROM ", table);
  std::vector<std::string> conds;
  if (std::string owner = GetOwnerColumn(); !owner.empty()) conds.push_back(owner + " = ?");
  if (SoftDelete) conds.push_back("deleted_at IS NULL");
  if (!conds.empty()) absl::StrAppend(&sql, " WHERE ", absl::StrJoin(conds, " AND "));
  if (!Order.empty()) absl::StrAppend(&sql, " ORDER BY ", Order);
  return sql;
}

std::string Table::BuildShowQuery(const std::string& table) const {
  std::string sql = absl::StrCat("SELECT ", absl::StrJoin(GetSelectColumns(), ", "), " FROM ",
                                 table, " WHERE ", GetPrimaryKey(), " = ?");
  if (std::string owner = GetOwnerColumn(); !owner.empty()) {
    absl::StrAppend(&sql, " AND ", owner, " = ?");
  }
  if (SoftDelete) sql += " AND deleted_at IS NULL";
  return sql;
}

Statement Table::BuildInsertQuery(const std::string& table, const Values& data) const {
  Bound b;
  for (const std::string& name : GetInsertColumns()) {
    auto it = data.find(name);
    if (it == data.end()) continue;
    b.names.push_back(name);
    b.args.push_back(it->second);
  }
  std::vector<std::string> marks(b.names.size(), "?");
  return Statement{absl::StrCat("INSERT INTO ", table, " (", absl::StrJoin(b.names, ", "),
                                ") VALUES (", absl::StrJoin(marks, ", "), ")"),
                   std::move(b.args)};
}

Statement Table::BuildUpdateQuery(const std::string& table, const Value& id, const Value& ownerID,
                                  const Values& data) const {
  Bound b;
  for (const std::string& name : GetUpdateColumns()) {
    auto it = data.find(name);
    if (it == data.end()) continue;
    b.names.push_back(name + " = ?");
    b.args.push_back(it->second);
  }
  if (b.names.empty()) return Statement{};
  Statement out{absl::StrCat("UPDATE ", table, " SET ", absl::StrJoin(b.names, ", "), " WHERE ",
                             GetPrimaryKey(), " = ?"),
                std::move(b.args)};
  out.Args.push_back(id);
  if (std::string owner = GetOwnerColumn(); !owner.empty() && !ownerID.is_null()) {
    absl::StrAppend(&out.SQL, " AND ", owner, " = ?");
    out.Args.push_back(ownerID);
  }
  return out;
}

Statement Table::BuildDeleteQuery(const std::string& table, const Value& id,
                                  const Value& ownerID) const {
  Statement out{absl::StrCat("DELETE FROM ", table, " WHERE ", GetPrimaryKey(), " = ?"), {id}};
  if (std::string owner = GetOwnerColumn(); !owner.empty() && !ownerID.is_null()) {
    absl::StrAppend(&out.SQL, " AND ", owner, " = ?");
    out.Args.push_back(ownerID);
  }
  return out;
}

std::vector<ChildRelation> Schema::GetChildRelations(const std::string& parent) const {
  std::vector<ChildRelation> out;
  for (const auto& [tableName, table] : Tables) {
    if (tableName == parent) continue;
    for (const auto& [colName, col] : table.Columns) {
      if (col.Foreign.empty()) continue;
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
  if (doc->kind == Kind::Null) return out;
  if (doc->kind != Kind::Mapping) return typeError("schema", "a mapping");
  for (absl::Status s : {readText(*doc, "app", out.App), readText(*doc, "version", out.Version)}) {
    if (!s.ok()) return s;
  }
  absl::StatusOr<const YamlValue*> tables = readMapping(*doc, "tables");
  if (!tables.ok()) return tables.status();
  if (*tables != nullptr) {
    for (const auto& [name, tv] : (*tables)->entries) {
      absl::StatusOr<Table> t = parseTable(tv);
      if (!t.ok()) return base::Wrap(t.status(), "table " + name);
      out.Tables.emplace(name, std::move(*t));
    }
  }
  return out;
}

std::shared_ptr<const Schema> loadSchema(const std::string& appDir) {
  absl::StatusOr<std::string> text =
      readFileText((std::filesystem::path(appDir) / "schema.yaml").string());
  if (!text.ok()) return nullptr;
  absl::StatusOr<Schema> schema = ParseSchemaYAML(*text);
  if (!schema.ok()) return nullptr;
  return std::make_shared<const Schema>(std::move(*schema));
}

}  // namespace trevik::config
