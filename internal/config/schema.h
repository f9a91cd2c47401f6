// Table schema of an app (<appDir>/schema.yaml): per table its columns with type and
// constraints, a composite primary key, the CRUD operations offered, a list order, and the
// soft-delete and cascade flags; plus the builders of the five generic CRUD statements.
//
// Columns are kept in ascending name order, so every list of columns and every statement
// built from a table names its columns in that order. In a statement, names come from the
// configuration only (the table name given by the caller, the column names of the table) and
// are written by SQLName (sql_names.h): bare when plain, quoted when a reserved word or odd
// characters need it; values only ever travel as arguments, and a data key that is no column
// is never used.
//
// Thread-safety: a Schema, Table or Column is an immutable value once loaded; any number of
// threads may read one at the same time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "internal/config/queries.h"

namespace trevik::config {

// One column of a table.
struct Column {
  std::string Type;  // "int", "string", "datetime", ... or a database type passed through
  int Length = 0;    // maximum character length; 0 when none
  bool Required = false;
  bool Primary = false;
  bool Auto = false;  // filled by the database (auto-increment)
  bool Unique = false;
  std::string Default;
  std::string Foreign;  // "table.column" it references, or ""
  std::string Filter;   // "owner": holds the identifier of the user who owns the row

  bool operator==(const Column&) const = default;
};

// A table that references another through a foreign column.
struct ChildRelation {
  std::string ChildTable;
  std::string ChildColumn;
  std::string ParentTable;

  bool operator==(const ChildRelation&) const = default;
};

// One table of the schema and the statements served from it.
struct Table {
  std::map<std::string, Column> Columns;
  std::vector<std::string> Primary;  // columns of a composite key; empty for a single column
  std::vector<std::string> CRUD;     // offered among "list", "show", "create", "update", "delete"
  std::string Order;                 // ORDER BY clause without the keywords
  bool SoftDelete = false;           // a row with deleted_at set counts as deleted
  bool Cascade = false;

  bool HasCRUD(std::string_view op) const;
  // The column whose filter is "owner", or "".
  std::string GetOwnerColumn() const;
  // The single `primary` entry, else a column marked primary, else "id".
  std::string GetPrimaryKey() const;
  bool IsCompositePK() const { return Primary.size() > 1; }
  bool IsSoftDelete() const { return SoftDelete; }
  bool IsCascade() const { return Cascade; }
  std::vector<std::string> GetSelectColumns() const;
  // Every column not filled by the database.
  std::vector<std::string> GetInsertColumns() const;
  // Every column that is neither the key, nor automatic, nor the owner column.
  std::vector<std::string> GetUpdateColumns() const;
  // The entries of `data` whose key is a column of the table, values unchanged.
  Values ValidateInput(const Values& data) const;

  // The builders. `table` must be a table name from the configuration. The owner identifier is
  // absent when null. List and show take their arguments from the caller: list the owner
  // identifier when the table has an owner column; show the row identifier, then the owner
  // identifier when the table has an owner column.
  std::string BuildListQuery(const std::string& table) const;
  std::string BuildShowQuery(const std::string& table) const;
  // Only columns that are not automatic and are keys of `data`; may list no column at all.
  Statement BuildInsertQuery(const std::string& table, const Values& data) const;
  // An empty statement (nothing to run) when `data` sets no updatable column. Restricted to the
  // owner only when the table has an owner column and `ownerID` is not null.
  Statement BuildUpdateQuery(const std::string& table, const Value& id, const Value& ownerID,
                             const Values& data) const;
  // Always a real DELETE, also for soft-delete tables.
  Statement BuildDeleteQuery(const std::string& table, const Value& id, const Value& ownerID) const;

  bool operator==(const Table&) const = default;
};

class Schema {
 public:
  std::string App;
  std::string Version;
  std::map<std::string, Table> Tables;

  // Every column of another table whose `foreign` names `parent` before its first ".".
  std::vector<ChildRelation> GetChildRelations(const std::string& parent) const;
};

// Parses a schema.yaml text. Fails when it is no YAML or a key has the wrong type (a quoted
// number for `length`, a text for a flag, a list where a mapping belongs...).
absl::StatusOr<Schema> ParseSchemaYAML(const std::string& text);

// Reads <appDir>/schema.yaml. Null when it is missing, unreadable or does not parse.
std::shared_ptr<const Schema> loadSchema(const std::string& appDir);

}  // namespace trevik::config
