/*
 * Builds an app's schema.yaml from the db service's description of its database.
 * ScanAndGenerateSchema checks its inputs, makes the call, checks the shape of the answer and only
 * then converts and writes, so each earlier failure returns before the file is touched. The
 * conversion works in two passes: the first turns each table into a mapping, and the second marks
 * cascading parents, which needs the soft_delete keys of all tables in place.
 */
#include "internal/provision/schema_scan.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "internal/base/atomic_file.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/config/sql_names.h"
#include "internal/config/yaml.h"
#include "internal/provision/app_names.h"

namespace trevik::provision {
namespace {

using config::YamlValue;
using nlohmann::json;

const char* const kAllOps[] = {"list", "show", "create", "update", "delete"};

// Strict on type: a missing key, the number 1 or the text "true" all count as false.
bool isTrue(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The member `key` when it is a non-empty text.
const std::string* nonEmptyText(const json& obj, const char* key) {
  // The returned pointer refers into obj and is good only while obj lives unchanged. A number does
  // not count as text, so a default of 0 is dropped while "0" is kept.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return &it->get_ref<const std::string&>();
}

YamlValue convertColumn(const std::string& name, const json& col) {
  YamlValue out = YamlValue::Map();
  if (auto it = col.find("type"); it != col.end() && it->is_string()) {
    out.Set("type", YamlValue::Text(it->get<std::string>()));
  }
  if (auto it = col.find("length"); it != col.end() && it->is_number()) {
    const double len = it->get<double>();
    // The fraction is cut off: 200.0 becomes 200. Zero and negative lengths give no key.
    if (len > 0) out.Set("length", YamlValue::Int(static_cast<int64_t>(std::trunc(len))));
  }
  if (isTrue(col, "primary")) out.Set("primary", YamlValue::Bool(true));
  if (isTrue(col, "auto")) out.Set("auto", YamlValue::Bool(true));
  if (isTrue(col, "required")) out.Set("required", YamlValue::Bool(true));
  if (const std::string* d = nonEmptyText(col, "default")) out.Set("default", YamlValue::Text(*d));
  if (isTrue(col, "unique")) out.Set("unique", YamlValue::Bool(true));
  if (const std::string* f = nonEmptyText(col, "foreign")) out.Set("foreign", YamlValue::Text(*f));
  // Ownership goes by the column name alone, whatever its type or foreign key.
  if (name == "user_id") out.Set("filter", YamlValue::Text("owner"));
  return out;
}

YamlValue textList(const std::vector<std::string>& texts) {
  YamlValue list = YamlValue::List();
  for (const auto& t : texts) list.Append(YamlValue::Text(t));
  return list;
}

// Escaping keeps control characters and line breaks in a name from breaking up the log line.
std::string quoted(const std::string& name) {
  return absl::StrCat("\"", absl::CHexEscape(name), "\"");
}

}  // namespace

YamlValue convertTablesToSchema(const json& tables) {
  YamlValue out = YamlValue::Map();
  if (!tables.is_object()) return out;
  // nlohmann's object keeps its keys ascending, so tables and columns come in name order.
  for (const auto& [tableName, table] : tables.items()) {
    if (!table.is_object()) continue;
    if (!config::IsSQLName(tableName)) {
      TLOG("[admin] scan: table {} left out: not a valid name", quoted(tableName));
      continue;
    }
    YamlValue t = YamlValue::Map();
    bool hasUserID = false;
    bool softDelete = false;
    if (auto cols = table.find("columns"); cols != table.end() && cols->is_object()) {
      YamlValue columns = YamlValue::Map();
      for (const auto& [colName, col] : cols->items()) {
        if (!col.is_object()) continue;
        if (!config::IsSQLName(colName)) {
          TLOG("[admin] scan: column {} of table {} left out: not a valid name", quoted(colName),
               quoted(tableName));
          continue;
        }
        // Reached only past the checks above: a user_id whose description is not an object does
        // not give the table its operations.
        hasUserID = hasUserID || colName == "user_id";
        if (colName == "deleted_at") {
          auto type = col.find("type");
          // The type must be exactly datetime; a deleted_at of type date, or without a type,
          // leaves soft deletion off.
          softDelete = type != col.end() && type->is_string() && *type == "datetime";
        }
        columns.Set(colName, convertColumn(colName, col));
      }
      t.Set("columns", std::move(columns));
    }
    if (auto primary = table.find("primary");
        primary != table.end() && primary->is_array() && !primary->empty()) {
      std::vector<std::string> keys;
      for (const auto& k : *primary) {
        if (k.is_string() && config::IsSQLName(k.get_ref<const std::string&>())) {
          keys.push_back(k.get<std::string>());
        }
      }
      // When no usable name is left, the key is omitted rather than written as an empty list.
      if (!keys.empty()) t.Set("primary", textList(keys));
    }
    if (softDelete) t.Set("soft_delete", YamlValue::Bool(true));
    std::vector<std::string> crud;
    // Without user_id the list stays empty, and such a table gets no query file and no routes.
    if (hasUserID) crud.assign(std::begin(kAllOps), std::end(kAllOps));
    t.Set("crud", textList(crud));
    out.Set(tableName, std::move(t));
  }

  // A soft-deleting parent cascades when another soft-deleting table refers to it.
  auto isSoftDelete = [](const YamlValue& t) { return t.Find("soft_delete") != nullptr; };
  // Names are collected first and marked afterwards, so nothing in out changes while the nested
  // loops hold references into it.
  std::vector<std::string> cascading;
  for (const auto& [parent, p] : out.Entries) {
    if (!isSoftDelete(p)) continue;
    // The dot keeps one table name from matching the start of another: "users." matches users.id
    // but not users_old.id.
    const std::string prefix = parent + ".";
    bool referenced = false;
    for (const auto& [child, c] : out.Entries) {
      // A table that refers to itself does not cascade on that account.
      if (child == parent || !isSoftDelete(c)) continue;
      const YamlValue* cols = c.Find("columns");
      if (cols == nullptr) continue;
      for (const auto& [colName, col] : cols->Entries) {
        const YamlValue* f = col.Find("foreign");
        referenced = referenced || (f != nullptr && f->Scalar.starts_with(prefix));
      }
    }
    if (referenced) cascading.push_back(parent);
  }
  for (auto& [name, t] : out.Entries) {
    if (std::find(cascading.begin(), cascading.end(), name) != cascading.end()) {
      t.Set("cascade", YamlValue::Bool(true));
    }
  }
  return out;
}

absl::StatusOr<int> ScanAndGenerateSchema(const base::Context& ctx, protocol::Pool* db,
                                          const std::string& configRoot, const std::string& app) {
  if (db == nullptr) return absl::FailedPreconditionError("db service not available");
  // The app id becomes a path: refuse anything but an app name before asking anyone.
  if (!IsAppName(app)) return absl::InvalidArgumentError("invalid app id");
  protocol::Request req = protocol::NewRequest("introspect", json{{"app_id", app}});
  req.TimeoutMs = kIntrospectTimeoutMs;
  auto resp = db->Call(ctx, req);
  if (!resp.ok()) return base::Wrap(resp.status(), "introspect call");
  // Three kinds of failure are kept apart: the call did not get through, the service answered with
  // an error, or the answer lacks the expected shape.
  if (!resp->ok()) {
    if (resp->Error) return absl::UnknownError("introspect failed: " + resp->Error->Message);
    return absl::UnknownError("introspect failed");
  }
  if (!resp->Result || !resp->Result->is_object()) {
    return absl::InvalidArgumentError("invalid introspect result");
  }
  auto tables = resp->Result->find("tables");
  if (tables == resp->Result->end() || !tables->is_object()) {
    return absl::InvalidArgumentError("no tables in result");
  }
  // Counts what the database reported, before conversion: three tables of which one has an invalid
  // name still give 3.
  const int count = static_cast<int>(tables->size());
  YamlValue doc = YamlValue::Map();
  doc.Set("app", YamlValue::Text(app));
  doc.Set("tables", convertTablesToSchema(*tables));
  const std::string path = configRoot + "/apps/" + app + "/schema.yaml";
  if (absl::Status s = base::WriteFileAtomic(path, config::EmitYaml(doc), 0644); !s.ok()) {
    return base::Wrap(s, "write schema.yaml");
  }
  return count;
}

}  // namespace trevik::provision
