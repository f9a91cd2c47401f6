// Fuzz target: the tables a tenant's database reports to a scan, with hostile names ("..",
// "a/b", "../../etc/x", blanks, quotes, NUL, non-ASCII), turned into schema.yaml and from there
// into the query files, the login data and the routes, as the console's scan does.
//   - No file is written outside the app's directory: after the generators ran, the only
//     files under the configuration root are the app's app.yaml, schema.yaml and
//     queries/<name>.yaml with <name> a plain identifier.
//   - The schema keeps only tables and columns of the form [A-Za-z_][A-Za-z0-9_]*, and the
//     schema.yaml written reads back as a schema.
// Input: the `tables` object of an introspection as JSON; any other text is read as lines,
// the first naming a table and the others its columns.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "absl/strings/str_split.h"
#include "cmd/trevik/admin/app_names.h"
#include "cmd/trevik/admin/generators.h"
#include "cmd/trevik/admin/schema_scan.h"
#include "fuzz/check.h"
#include "internal/config/schema.h"
#include "internal/config/yaml.h"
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
    Check(trevik::admin::IsIdentifier(name), "a query file is named by an identifier", rel);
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

  const YamlValue schema = trevik::admin::convertTablesToSchema(tables);
  Check(schema.IsMapping(), "the tables are a mapping");
  for (const auto& [table, t] : schema.entries) {
    Check(trevik::admin::IsIdentifier(table), "a kept table is an identifier", table);
    if (const YamlValue* cols = t.Find("columns")) {
      for (const auto& c : cols->entries) {
        Check(trevik::admin::IsIdentifier(c.first), "a kept column is an identifier", c.first);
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

  for (absl::Status s : {trevik::admin::GenerateQueriesFromSchema(d.root, kApp),
                         trevik::admin::UpdateLoginData(d.root, kApp),
                         trevik::admin::GenerateRoutesFromSchema(d.root, kApp)}) {
    Check(s.ok(), "the generators accept a scanned schema", s.ToString() + "\n" + text);
  }
  checkFiles(d);
  return 0;
}
