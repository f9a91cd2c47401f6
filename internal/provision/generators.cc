/*
 * Derives three kinds of output from an app's schema.yaml: a CRUD query file per table, the
 * login_data queries in queries/auth.yaml, and the routes in app.yaml. The three schema-wide
 * functions each go through readTables, filter names with usableTables, build a YamlValue tree and
 * write it with WriteFileAtomic. They do not call one another, but two of them can write
 * queries/auth.yaml, so both start from what that file already holds and set only their own keys.
 * Tables and columns are sorted, so the output does not follow the order of the schema.
 */
#include "internal/provision/generators.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "internal/base/atomic_file.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/config/sql_names.h"
#include "internal/config/yaml.h"
#include "internal/provision/app_names.h"

namespace trevik::provision {
namespace {

using config::YamlValue;

// Second header line of a query file; the first, which names the table, is put in front when the
// file is written.
constexpr char kQueriesHeader2[] = "# Généré automatiquement depuis schema.yaml\n\n";
constexpr char kAuthHeader[] =
    "# Requêtes d'authentification\n"
    "# login_data généré automatiquement depuis schema.yaml\n\n";
constexpr char kRoutesHeader2[] = "# Routes générées automatiquement depuis schema.yaml\n\n";

YamlValue textList(const std::vector<std::string>& texts) {
  YamlValue list = YamlValue::List();
  for (const auto& t : texts) list.Append(YamlValue::Text(t));
  return list;
}

std::string appDir(const std::string& root, const std::string& app) {
  return root + "/apps/" + app;
}

// The escaping keeps a name with line breaks or control characters on one log line. Names reach
// the log mostly because they were refused, so they may hold anything.
std::string quoted(const std::string& name) {
  return absl::StrCat("\"", absl::CHexEscape(name), "\"");
}

// An empty document counts as an empty mapping, so an empty schema.yaml means nothing to generate.
// A list or a single value at the top is an error.
absl::StatusOr<YamlValue> parseMapping(const std::string& text) {
  auto v = YamlValue::Parse(text);
  if (!v.ok()) return v.status();
  if (v->Type == YamlValue::Kind::Null) return YamlValue::Map();
  if (v->Type != YamlValue::Kind::Mapping) {
    return absl::InvalidArgumentError("the document is not a mapping");
  }
  return v;
}

// The schema's `tables` mapping, or nullopt when it has none (nothing to generate).
absl::StatusOr<std::optional<YamlValue>> readTables(const std::string& root,
                                                    const std::string& app) {
  // Checked before the name goes into a path: the allowed form has no dot or slash, so a name such
  // as "../x" cannot lead out of the apps directory.
  if (!IsAppName(app)) return absl::InvalidArgumentError("invalid app id");
  auto text = base::ReadFile(appDir(root, app) + "/schema.yaml");
  if (!text.ok()) return base::Wrap(text.status(), "read schema");
  auto doc = parseMapping(*text);
  if (!doc.ok()) return base::Wrap(doc.status(), "parse schema");
  const YamlValue* tables = doc->Find("tables");
  if (tables == nullptr || tables->Type != YamlValue::Kind::Mapping) return std::nullopt;
  // Returns a copy, because `doc` ends with this function. The pointers usableTables hands out
  // point into the caller's copy, which must outlive them.
  return *tables;
}

// Creates one level only, so the app's own directory must exist. A directory that is already there
// is success, also when it is reached through a symbolic link, since stat follows links.
absl::Status makeQueriesDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return absl::OkStatus();
  // Saved at once, because the stat below may overwrite errno.
  const int err = errno;
  struct stat st;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return absl::OkStatus();
  }
  // EEXIST gets here only when the path is not a usable directory, so it is reported as ENOTDIR.
  return base::ErrnoStatus(err == EEXIST ? ENOTDIR : err, "mkdir " + dir);
}

// The kind must be Bool: a text value that reads "true" does not count, nor does an absent key
// (null).
bool isTrue(const YamlValue* v) {
  return v != nullptr && v->Type == YamlValue::Kind::Bool &&
         (v->Scalar == "true" || v->Scalar == "True" || v->Scalar == "TRUE");
}

// The entries of a table that count: mapping-valued columns with a valid name, by name.
std::vector<std::pair<std::string, const YamlValue*>> usableColumns(const std::string& table,
                                                                    const YamlValue& cols) {
  std::vector<std::pair<std::string, const YamlValue*>> out;
  for (const auto& [name, col] : cols.Entries) {
    if (col.Type != YamlValue::Kind::Mapping) continue;
    if (!config::IsSQLName(name)) {
      TLOG("[admin] generate: column {} of table {} left out: not a valid name", quoted(name),
           quoted(table));
      continue;
    }
    // Points into `cols`, which must outlive the returned list.
    out.emplace_back(name, &col);
  }
  // Sorts by bytes, so upper-case names come before lower-case ones.
  std::sort(out.begin(), out.end());
  return out;
}

// Every column but user_id, id first, then ascending.
std::vector<std::string> selectList(
    const std::vector<std::pair<std::string, const YamlValue*>>& cols) {
  // For the columns id, body, title and user_id the result is id, body, title.
  std::vector<std::string> out;
  bool hasID = false;
  for (const auto& [name, col] : cols) {
    if (name == "id") {
      hasID = true;
    } else if (name != "user_id") {
      out.push_back(name);
    }
  }
  if (hasID) out.insert(out.begin(), "id");
  return out;
}

// "SELECT <select list>\nFROM <table>", every name as it may stand in SQL.
std::string selectFrom(const std::string& table,
                       const std::vector<std::pair<std::string, const YamlValue*>>& cols) {
  return absl::StrCat("SELECT ",
                      absl::StrJoin(selectList(cols), ", ",
                                    [](std::string* out, const std::string& name) {
                                      *out += config::SQLName(name);
                                    }),
                      "\nFROM ", config::SQLName(table));
}

bool hasColumn(const std::vector<std::pair<std::string, const YamlValue*>>& cols,
               std::string_view name) {
  return std::any_of(cols.begin(), cols.end(), [&](const auto& c) { return c.first == name; });
}

// Shared by list, show, update and delete, so that the four agree on whose rows they reach: the
// default entry compares user_id with the :user_id parameter. Create gets no filter.
YamlValue ownerFilter() {
  YamlValue f = YamlValue::Map();
  f.Set("admin", YamlValue::Text(""));
  f.Set("default", YamlValue::Text("user_id = :user_id"));
  return f;
}

// The tables of the mapping whose value is a mapping, ascending: those with a valid name, or
// with `routable`, those whose name may also name a query file and routes.
std::vector<std::pair<std::string, const YamlValue*>> usableTables(const YamlValue& tables,
                                                                   bool routable) {
  std::vector<std::pair<std::string, const YamlValue*>> out;
  for (const auto& [name, t] : tables.Entries) {
    if (t.Type != YamlValue::Kind::Mapping) continue;
    if (!config::IsSQLName(name)) {
      TLOG("[admin] generate: table {} left out: not a valid name", quoted(name));
      continue;
    }
    // Login data puts a table's name only into SQL and as a key, so it asks with `routable` false.
    // Query files and routes need the narrower form, because there the name becomes part of a
    // path.
    if (routable && !IsRoutableName(name)) {
      TLOG("[admin] generate: table {} gets no query file and no routes: not a plain identifier",
           quoted(name));
      continue;
    }
    out.emplace_back(name, &t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Null when `crud` is absent, not a list or empty; callers then skip the table. A list with at
// least one entry brings all five queries into the query file, whatever it names, while routes are
// made only for the operations it names.
const YamlValue* crudList(const YamlValue& table) {
  const YamlValue* crud = table.Find("crud");
  if (crud == nullptr || crud->Type != YamlValue::Kind::Sequence || crud->Items.empty()) {
    return nullptr;
  }
  return crud;
}

// Without a value for `auth` the key is left out altogether, which is not the same output as an
// explicit false.
YamlValue route(const std::string& path, const std::string& method, const std::string& scenario,
                std::optional<bool> auth) {
  YamlValue r = YamlValue::Map();
  if (auth) r.Set("auth", YamlValue::Bool(*auth));
  r.Set("method", YamlValue::Text(method));
  r.Set("path", YamlValue::Text(path));
  r.Set("scenario", YamlValue::Text(scenario));
  return r;
}

}  // namespace

// Builds the five CRUD entries of one table and writes them to its query file. A table without a
// `columns` mapping is no error: the call succeeds and writes nothing.
absl::Status generateTableQueries(const std::string& queriesDir, const std::string& table,
                                  const YamlValue& tableMap) {
  // The name becomes a file name and SQL: checked here too, whoever the caller is.
  if (!IsRoutableName(table))
    return absl::InvalidArgumentError("invalid table name " + quoted(table));
  const YamlValue* colsMap = tableMap.Find("columns");
  if (colsMap == nullptr || colsMap->Type != YamlValue::Kind::Mapping) return absl::OkStatus();
  const auto cols = usableColumns(table, *colsMap);
  // Ownership follows from the mere presence of a user_id column here, whereas UpdateLoginData
  // looks for a column whose `filter` is "owner".
  const bool owned = hasColumn(cols, "user_id");

  std::vector<std::string> createFields, updateFields;
  for (const auto& [name, col] : cols) {
    // Automatic columns and the three timestamps are in neither field list, though they stay in
    // the SELECT.
    if (isTrue(col->Find("auto")) || name == "created_at" || name == "updated_at" ||
        name == "deleted_at") {
      continue;
    }
    createFields.push_back(name);
    // Update leaves out primary keys and the owner as well. With id (auto, primary), title,
    // user_id and created_at, create takes title and user_id, and update takes title alone.
    if (!isTrue(col->Find("primary")) && name != "user_id") updateFields.push_back(name);
  }
  const std::string select = selectFrom(table, cols);

  YamlValue list = YamlValue::Map();
  list.Set("query", YamlValue::Text(select));
  if (owned) list.Set("filters", ownerFilter());
  if (hasColumn(cols, "position")) list.Set("order", YamlValue::Text("position ASC"));
  YamlValue show = YamlValue::Map();
  show.Set("query", YamlValue::Text(select + " WHERE id = :id"));
  if (owned) show.Set("filters", ownerFilter());
  YamlValue create = YamlValue::Map();
  create.Set("table", YamlValue::Text(table));
  create.Set("fields", textList(createFields));
  YamlValue update = YamlValue::Map();
  update.Set("table", YamlValue::Text(table));
  update.Set("fields", textList(updateFields));
  if (owned) update.Set("filters", ownerFilter());
  YamlValue del = YamlValue::Map();
  del.Set("table", YamlValue::Text(table));
  if (owned) del.Set("filters", ownerFilter());

  const std::string path = queriesDir + "/" + table + ".yaml";
  // The file of any table but auth is rebuilt from this empty mapping, so entries added to it by
  // hand do not outlast the next run.
  YamlValue doc = YamlValue::Map();
  if (table == "auth") {
    // The app's own authentication queries and the login data live in this file too.
    if (auto text = base::ReadFile(path); text.ok()) {
      if (auto existing = parseMapping(*text); existing.ok()) doc = std::move(*existing);
    }
  }
  doc.Set("list", std::move(list));
  doc.Set("show", std::move(show));
  doc.Set("create", std::move(create));
  doc.Set("update", std::move(update));
  doc.Set("delete", std::move(del));
  return base::WriteFileAtomic(
      path, absl::StrCat("# Requêtes CRUD ", table, "\n", kQueriesHeader2, config::EmitYaml(doc)),
      0644);
}

absl::Status GenerateQueriesFromSchema(const std::string& configRoot, const std::string& app) {
  auto tables = readTables(configRoot, app);
  if (!tables.ok()) return tables.status();
  const std::string dir = appDir(configRoot, app) + "/queries";
  // Comes before the check for tables, so the directory exists afterwards even when the schema has
  // none.
  if (absl::Status s = makeQueriesDir(dir); !s.ok()) return base::Wrap(s, "create queries dir");
  if (!tables->has_value()) return absl::OkStatus();
  for (const auto& [name, table] : usableTables(**tables, true)) {
    if (crudList(*table) == nullptr) continue;
    // The first failure ends the run; files already written for earlier tables stay.
    if (absl::Status s = generateTableQueries(dir, name, *table); !s.ok()) {
      return base::Wrap(s, "generate queries for " + name);
    }
  }
  return absl::OkStatus();
}

// Collects one query per owned table under the table's name and stores them as login_data. Unlike
// the CRUD files it needs no `crud` list, and its queries take the user as a positional "?"
// instead of :user_id.
absl::Status UpdateLoginData(const std::string& configRoot, const std::string& app) {
  auto tables = readTables(configRoot, app);
  if (!tables.ok()) return tables.status();
  if (!tables->has_value()) return absl::OkStatus();
  YamlValue loginData = YamlValue::Map();
  for (const auto& [name, table] : usableTables(**tables, false)) {
    const YamlValue* colsMap = table->Find("columns");
    if (colsMap == nullptr || colsMap->Type != YamlValue::Kind::Mapping) continue;
    const auto cols = usableColumns(name, *colsMap);
    const bool owned = std::any_of(cols.begin(), cols.end(), [](const auto& c) {
      const YamlValue* f = c.second->Find("filter");
      return f != nullptr && f->IsText() && f->Scalar == "owner";
    });
    if (!owned) continue;
    std::string query = selectFrom(name, cols) + " WHERE user_id = ?";
    if (hasColumn(cols, "position")) query += " ORDER BY position";
    loginData.Set(name, YamlValue::Text(std::move(query)));
  }
  // Without an owned table, auth.yaml is neither created nor changed.
  if (loginData.Entries.empty()) return absl::OkStatus();

  const std::string dir = appDir(configRoot, app) + "/queries";
  const std::string path = dir + "/auth.yaml";
  // The CRUD entries of a table named auth and the app's own queries share this file, so they are
  // loaded first and written back with the new login_data.
  YamlValue doc = YamlValue::Map();
  if (auto text = base::ReadFile(path); text.ok()) {
    if (auto existing = parseMapping(*text); existing.ok()) doc = std::move(*existing);
  }
  doc.Set("login_data", std::move(loginData));
  // Made only now, so an app without owned tables gets no directory from this call.
  if (absl::Status s = makeQueriesDir(dir); !s.ok()) return base::Wrap(s, "create queries dir");
  if (absl::Status s = base::WriteFileAtomic(path, kAuthHeader + config::EmitYaml(doc), 0644);
      !s.ok()) {
    return base::Wrap(s, "write auth.yaml");
  }
  return absl::OkStatus();
}

// Replaces the `routes` of app.yaml and writes the other keys back as they were read. The file
// must exist already, since this function does not start one from nothing.
absl::Status GenerateRoutesFromSchema(const std::string& configRoot, const std::string& app) {
  auto tables = readTables(configRoot, app);
  if (!tables.ok()) return tables.status();
  const std::string path = appDir(configRoot, app) + "/app.yaml";
  auto text = base::ReadFile(path);
  if (!text.ok()) return base::Wrap(text.status(), "read app.yaml");
  auto doc = parseMapping(*text);
  if (!doc.ok()) return base::Wrap(doc.status(), "parse app.yaml");
  // Tested after app.yaml was read and parsed, so a missing or malformed app.yaml is reported even
  // when there is nothing to generate.
  if (!tables->has_value()) return absl::OkStatus();

  // Starts from an empty list, so routes written by hand are not carried over. The four /auth
  // routes come first and are there even when no table has a `crud` list.
  YamlValue routes = YamlValue::List();
  // These two carry an explicit auth: false, as a caller has no login yet; logout and me leave the
  // key out.
  for (const char* op : {"register", "login"}) {
    routes.Append(
        route(absl::StrCat("/auth/", op), "POST", absl::StrCat(app, "/auth/", op), false));
  }
  routes.Append(route("/auth/logout", "POST", app + "/auth/logout", std::nullopt));
  routes.Append(route("/auth/me", "GET", app + "/auth/me", std::nullopt));
  struct Op {
    const char* name;
    const char* method;
    bool withID;
  };
  // This table sets the order of a table's routes, not the `crud` list. For app shop and table
  // items with crud [show, list], GET /items (shop/items/list) comes first, then GET /items/{id}
  // (shop/items/show).
  static constexpr Op kOps[] = {{"list", "GET", false},
                                {"create", "POST", false},
                                {"show", "GET", true},
                                {"update", "PUT", true},
                                {"delete", "DELETE", true}};
  for (const auto& [name, table] : usableTables(**tables, true)) {
    const YamlValue* crud = crudList(*table);
    if (crud == nullptr) continue;
    for (const Op& op : kOps) {
      // An entry named twice still gives one route, and a name outside kOps gives none.
      const bool named = std::any_of(crud->Items.begin(), crud->Items.end(), [&](const auto& i) {
        return i.IsText() && i.Scalar == op.name;
      });
      if (!named) continue;
      routes.Append(route(absl::StrCat("/", name, op.withID ? "/{id}" : ""), op.method,
                          absl::StrCat(app, "/", name, "/", op.name), std::nullopt));
    }
  }
  doc->Set("routes", std::move(routes));
  if (absl::Status s = base::WriteFileAtomic(
          path, absl::StrCat("# Application ", app, "\n", kRoutesHeader2, config::EmitYaml(*doc)),
          0644);
      !s.ok()) {
    return base::Wrap(s, "write app.yaml");
  }
  return absl::OkStatus();
}

}  // namespace trevik::provision
