// Fuzz target: the tables a tenant's database reports to a scan, with hostile names ("..",
// "a/b", "../../etc/x", blanks, quotes, NUL, non-ASCII), turned into schema.yaml and from there
// into the query files, the login data and the routes, as the console's scan does.
//   - No file is written outside the app's directory: after the generators ran, the only
//     files under the configuration root are the app's app.yaml, schema.yaml and
//     queries/<name>.yaml with <name> a plain identifier.
//   - The schema keeps only tables and columns whose names pass config::IsSQLName, and the
//     schema.yaml written reads back as a schema.
//   - Every generated read query keeps each name of its select list and FROM as one identifier:
//     the names MariaDB would read back out of the statement text are the schema's names.
// Input: the `tables` object of an introspection as JSON; any other text is read as lines,
// the first naming a table and the others its columns.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_split.h"
#include "fuzz/check.h"
#include "internal/config/schema.h"
#include "internal/config/sql_names.h"
#include "internal/config/yaml.h"
#include "internal/provision/app_names.h"
#include "internal/provision/generators.h"
#include "internal/provision/schema_scan.h"
#include "spdlog/spdlog.h"

namespace {

using trevik::config::YamlValue;
using trevik::fuzz::Check;
namespace fs = std::filesystem;

constexpr char kApp[] = "shop";
constexpr char kAppYAML[] =
    "app: shop\nversion: \"1\"\nbase_path: /shop\nhosts: [shop.example]\nroutes: []\n";

struct Dirs {
  std::string root, appDir;
  Dirs() {
    root =
        (fs::temp_directory_path() / ("trevik-scan-fuzz-" + std::to_string(::getpid()))).string() +
        "/config";
    appDir = root + "/apps/" + kApp;
  }
  ~Dirs() {
    std::error_code ec;
    fs::remove_all(fs::path(root).parent_path(), ec);
  }
};

const Dirs& dirs() {
  static const Dirs d;
  return d;
}

nlohmann::json tablesFrom(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) return j;
  std::vector<std::string> lines =
      absl::StrSplit(absl::string_view(text.data(), text.size()), '\n');
  nlohmann::json columns = nlohmann::json::object();
  for (size_t i = 1; i < lines.size(); ++i) {
    columns[lines[i]] = {{"type", "int"}, {"foreign", lines[0] + ".id"}};
  }
  columns["user_id"] = {{"type", "int"}};
  columns["deleted_at"] = {{"type", "datetime"}};
  return {{lines[0], {{"columns", columns}, {"primary", {lines.back()}}}}};
}

// Every file under the root, relative to the app's directory; a file elsewhere fails.
void checkFiles(const Dirs& d) {
  for (const auto& e : fs::recursive_directory_iterator(d.root)) {
    if (e.is_directory() && !e.is_symlink()) continue;
    const std::string p = e.path().string();
    const std::string prefix = d.appDir + "/";
    Check(p.starts_with(prefix), "every file lies in the app's directory", p);
    const std::string rel = p.substr(prefix.size());
    if (rel == "app.yaml" || rel == "schema.yaml") continue;
    Check(rel.starts_with("queries/") && rel.ends_with(".yaml") && e.is_regular_file(),
          "only query files are added", rel);
    const std::string name = rel.substr(8, rel.size() - 8 - 5);
    Check(trevik::provision::IsRoutableName(name), "a query file is named by an identifier", rel);
  }
}

// Reads one identifier at the front of `s` as MariaDB does: a backquoted one (a doubled
// backquote standing for one) or a bare run of [A-Za-z0-9_$] that is no reserved word.
std::optional<std::string> readIdentifier(std::string_view& s) {
  if (s.starts_with('`')) {
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] != '`') {
        out += s[i];
      } else if (i + 1 < s.size() && s[i + 1] == '`') {
        out += '`';
        ++i;
      } else {
        s.remove_prefix(i + 1);
        return out;
      }
    }
    return std::nullopt;
  }
  size_t n = 0;
  while (n < s.size() &&
         (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '_' || s[n] == '$')) {
    ++n;
  }
  std::string out(s.substr(0, n));
  if (n == 0 || trevik::config::IsReservedWord(out)) return std::nullopt;
  s.remove_prefix(n);
  return out;
}

// The names "SELECT a, b\nFROM t..." reads as: the select list, sorted, and the table.
std::optional<std::pair<std::vector<std::string>, std::string>> namesOf(std::string_view sql) {
  if (!sql.starts_with("SELECT ")) return std::nullopt;
  sql.remove_prefix(7);
  std::vector<std::string> cols;
  // A table whose only column is user_id has an empty select list: the generators write it as
  // it comes, and the database refuses the statement.
  if (!sql.starts_with("\nFROM ")) {
    while (true) {
      auto name = readIdentifier(sql);
      if (!name) return std::nullopt;
      cols.push_back(*name);
      if (!sql.starts_with(", ")) break;
      sql.remove_prefix(2);
    }
  }
  if (!sql.starts_with("\nFROM ")) return std::nullopt;
  sql.remove_prefix(6);
  auto table = readIdentifier(sql);
  if (!table || !(sql.empty() || sql.starts_with(' '))) return std::nullopt;
  std::sort(cols.begin(), cols.end());
  return std::make_pair(cols, *table);
}

// A read query of `table` names exactly the table and its columns but user_id.
void checkNames(const YamlValue& schema, const std::string& table, const std::string& sql) {
  const YamlValue* t = schema.Find(table);
  Check(t != nullptr, "a generated query belongs to a schema table", table);
  std::vector<std::string> want;
  if (const YamlValue* cols = t->Find("columns")) {
    for (const auto& c : cols->Entries) {
      if (c.Key != "user_id" && c.Value.IsMapping()) want.push_back(c.Key);
    }
  }
  std::sort(want.begin(), want.end());
  auto got = namesOf(sql);
  Check(got.has_value() && got->first == want && got->second == table,
        "the statement names the table and its columns", sql);
}

void checkQueries(const Dirs& d, const YamlValue& schema) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(d.appDir + "/queries", ec)) {
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = YamlValue::Parse(text);
    Check(doc.ok() && doc->IsMapping(), "a query file reads back", text);
    const std::string table = e.path().stem().string();
    for (const char* key : {"list", "show"}) {
      if (const YamlValue* q = doc->Find(key); q != nullptr && q->Find("query") != nullptr) {
        checkNames(schema, table, q->Find("query")->Scalar);
      }
    }
    if (const YamlValue* login = doc->Find("login_data")) {
      for (const auto& [t, q] : login->Entries) checkNames(schema, t, q.Scalar);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each left-out name is logged; a line per input would only slow the search.
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Dirs& d = dirs();
  const nlohmann::json tables =
      tablesFrom(std::string_view(reinterpret_cast<const char*>(data), size));

  const YamlValue schema = trevik::provision::convertTablesToSchema(tables);
  Check(schema.IsMapping(), "the tables are a mapping");
  for (const auto& [table, t] : schema.Entries) {
    Check(trevik::config::IsSQLName(table), "a kept table has a valid name", table);
    if (const YamlValue* cols = t.Find("columns")) {
      for (const auto& c : cols->Entries) {
        Check(trevik::config::IsSQLName(c.Key), "a kept column has a valid name", c.Key);
      }
    }
  }

  std::error_code ec;
  fs::remove_all(d.root, ec);
  fs::create_directories(d.appDir);
  std::ofstream(d.appDir + "/app.yaml") << kAppYAML;
  YamlValue doc = YamlValue::Map();
  doc.Set("app", YamlValue::Text(kApp));
  doc.Set("tables", schema);
  const std::string text = trevik::config::EmitYaml(doc);
  std::ofstream(d.appDir + "/schema.yaml") << text;
  auto parsed = trevik::config::ParseSchemaYAML(text);
  Check(parsed.ok(), "the schema written reads back", parsed.status().ToString() + "\n" + text);

  for (absl::Status s : {trevik::provision::GenerateQueriesFromSchema(d.root, kApp),
                         trevik::provision::UpdateLoginData(d.root, kApp),
                         trevik::provision::GenerateRoutesFromSchema(d.root, kApp)}) {
    Check(s.ok(), "the generators accept a scanned schema", s.ToString() + "\n" + text);
  }
  checkFiles(d);
  checkQueries(d, schema);
  return 0;
}
