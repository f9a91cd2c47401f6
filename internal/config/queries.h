// Named queries of an app: every <appDir>/queries/<domain>.yaml, each file a mapping from entry
// names to entries. An entry is an SQL text, a read query (`query` with :name parameters,
// `filters` per role, `order`) or a write definition (`table`, `fields`, `filters`).
// QueryConfig::Build turns a read query into a statement with ? placeholders and its arguments
// for one caller's role and parameters; parameter values never enter the statement text.
//
// Thread-safety: a Queries, QueryConfig or CUDConfig is an immutable value once built; any
// number of threads may read one at the same time.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "internal/config/yaml.h"

namespace trevik::config {

// A value bound to a placeholder (a parameter, a column value, a row or owner identifier).
using Value = nlohmann::json;
// Name -> value: query parameters, or column -> value for the statement builders.
using Values = std::map<std::string, Value>;

// An SQL statement with ? placeholders and one argument per placeholder, in order.
struct Statement {
  std::string SQL;
  std::vector<Value> Args;

  bool operator==(const Statement&) const = default;
};

// A read query. A default-constructed one stands for a missing query: Build answers an empty
// statement with no arguments.
struct QueryConfig {
  std::string Query;                           // trimmed
  std::map<std::string, std::string> Filters;  // role -> condition, trimmed; "" = no condition
  std::string Order;                           // ORDER BY clause without the keywords, trimmed

  // The filter of `role` (or of "default" when the role has no entry) joined with " WHERE " or
  // " AND ", then " ORDER BY " Order, then every :name with a value in `params` replaced by ?
  // from left to right, stopping at the first name that `params` lacks. Text inside backquoted
  // identifiers counts for neither: its " WHERE " is no clause and its colons no parameters.
  Statement Build(const std::string& role, const Values& params) const;
};

// A write definition. A default-constructed one stands for a missing definition.
struct CUDConfig {
  std::string Table;
  std::vector<std::string> Fields;
  std::map<std::string, std::string> Filters;

  // The filter of `role`, else the one of "default", else "".
  std::string GetFilter(const std::string& role) const;
};

// Every query file of one app, by domain (file name without ".yaml").
class Queries {
 public:
  using Entries = std::map<std::string, YamlValue>;  // entry name -> entry

  Queries() = default;
  explicit Queries(std::map<std::string, Entries> files) : files_(std::move(files)) {}

  // An app may have no Queries at all (null): lookups through OrEmpty(app.Queries) then answer
  // as on an app without query files.
  static const Queries& OrEmpty(const std::shared_ptr<const Queries>& queries);

  std::size_t FileCount() const { return files_.size(); }
  // The entry's text, trimmed, when the entry is a text; "" otherwise.
  std::string Get(const std::string& domain, const std::string& key) const;
  // The text values (trimmed) of a mapping entry; nullopt when the entry is no mapping.
  std::optional<std::map<std::string, std::string>> GetMap(const std::string& domain,
                                                           const std::string& key) const;
  // From a text entry (Query only) or a mapping entry; nullopt otherwise.
  std::optional<QueryConfig> GetQuery(const std::string& domain, const std::string& key) const;
  // From a mapping entry; nullopt otherwise.
  std::optional<CUDConfig> GetCUD(const std::string& domain, const std::string& key) const;

 private:
  const YamlValue* find(const std::string& domain, const std::string& key) const;

  std::map<std::string, Entries> files_;
};

// Parses one query file: a YAML mapping (an empty file is an empty mapping).
absl::StatusOr<Queries::Entries> ParseQueryFile(const std::string& text);

// Reads a whole file; shared by the loaders of this library.
absl::StatusOr<std::string> ReadFileText(const std::string& path);

// Reads <appDir>/queries/*.yaml in name order, skipping directories, other names and files
// that cannot be read or parsed. Null when the queries directory cannot be listed.
std::shared_ptr<const Queries> loadQueries(const std::string& appDir);

}  // namespace trevik::config
