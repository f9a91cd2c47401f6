#include "internal/config/queries.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/base/status.h"
#include "internal/base/unique_fd.h"
#include "internal/config/sql_names.h"

namespace trevik::config {
namespace {

std::string trimmed(const std::string& s) { return std::string(absl::StripAsciiWhitespace(s)); }

// The text values of a mapping, trimmed; other values are dropped.
std::map<std::string, std::string> textValues(const YamlValue& mapping) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : mapping.Entries) {
    if (v.IsText()) out[k] = trimmed(v.Scalar);
  }
  return out;
}

// Digits may come first, so in '10:30' the name after the colon is 30.
bool isNameChar(char c) { return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

// Works on two strings in step: colons are found in the masked copy and cut out of sql at the same
// offsets, so masking must keep the length. With x = "v", "a = :x OR b = :x" becomes "a = ? OR b =
// ?" with the arguments v, v.
Statement QueryConfig::Build(const std::string& role, const Values& params) const {
  std::string sql = Query;

  const std::string* filter = nullptr;
  if (auto it = Filters.find(role); it != Filters.end()) {
    filter = &it->second;  // the role's own entry wins even when empty
  } else if (auto def = Filters.find("default"); def != Filters.end()) {
    filter = &def->second;
  }
  // Keywords and parameters are looked for outside quoted identifiers only: a column named
  // `a where b` or `at:id` is a name, not a WHERE clause or a parameter.
  if (filter != nullptr && !filter->empty()) {
    const bool hasWhere =
        absl::StrContains(absl::AsciiStrToUpper(MaskQuotedIdentifiers(sql)), " WHERE ");
    absl::StrAppend(&sql, hasWhere ? " AND " : " WHERE ", *filter);
  }
  if (!Order.empty()) absl::StrAppend(&sql, " ORDER BY ", Order);
  // Masked again because sql has grown; names in the filter and the order are replaced too.
  const std::string masked = MaskQuotedIdentifiers(sql);

  // Replacing a name by "?" adds no colon, so scanning on from the replaced spot finds the same
  // colons a rescan from the start would.
  Statement out;
  size_t pos = 0;
  while (true) {
    const size_t colon = masked.find(':', pos);
    if (colon == std::string::npos) break;
    size_t end = colon + 1;
    while (end < sql.size() && isNameChar(sql[end])) ++end;
    auto it = params.find(sql.substr(colon + 1, end - colon - 1));
    if (it == params.end()) break;  // this colon and every later one stay as written
    out.SQL.append(sql, pos, colon - pos);
    out.SQL += '?';
    out.Args.push_back(it->second);
    pos = end;
  }
  out.SQL.append(sql, pos, std::string::npos);
  return out;
}

// Uses the same fallback as Build, so a role's own empty entry hides the default. The caller
// cannot tell that "" from having no entry.
std::string CUDConfig::GetFilter(const std::string& role) const {
  if (auto it = Filters.find(role); it != Filters.end()) return it->second;
  if (auto it = Filters.find("default"); it != Filters.end()) return it->second;
  return "";
}

// The empty instance is never destroyed, so references to it hold until the process ends.
// Otherwise the result points into *queries and does not keep it alive.
const Queries& Queries::OrEmpty(const std::shared_ptr<const Queries>& queries) {
  static const Queries* const kEmpty = new Queries();
  return queries ? *queries : *kEmpty;
}

// The pointer leads into files_ and is valid as long as this object is.
const YamlValue* Queries::find(const std::string& domain, const std::string& key) const {
  auto file = files_.find(domain);
  if (file == files_.end()) return nullptr;
  auto entry = file->second.find(key);
  return entry == file->second.end() ? nullptr : &entry->second;
}

std::string Queries::Get(const std::string& domain, const std::string& key) const {
  const YamlValue* v = find(domain, key);
  return v != nullptr && v->IsText() ? trimmed(v->Scalar) : "";
}

std::optional<std::map<std::string, std::string>> Queries::GetMap(const std::string& domain,
                                                                  const std::string& key) const {
  const YamlValue* v = find(domain, key);
  if (v == nullptr || v->Type != YamlValue::Kind::Mapping) return std::nullopt;
  return textValues(*v);
}

std::optional<QueryConfig> Queries::GetQuery(const std::string& domain,
                                             const std::string& key) const {
  const YamlValue* v = find(domain, key);
  if (v == nullptr) return std::nullopt;
  QueryConfig q;
  if (v->IsText()) {
    q.Query = trimmed(v->Scalar);
    return q;
  }
  if (v->Type != YamlValue::Kind::Mapping) return std::nullopt;
  if (const YamlValue* query = v->Find("query"); query != nullptr && query->IsText()) {
    q.Query = trimmed(query->Scalar);
  }
  if (const YamlValue* filters = v->Find("filters");
      filters != nullptr && filters->Type == YamlValue::Kind::Mapping) {
    q.Filters = textValues(*filters);
  }
  if (const YamlValue* order = v->Find("order"); order != nullptr && order->IsText()) {
    q.Order = trimmed(order->Scalar);
  }
  return q;
}

std::optional<CUDConfig> Queries::GetCUD(const std::string& domain, const std::string& key) const {
  const YamlValue* v = find(domain, key);
  if (v == nullptr || v->Type != YamlValue::Kind::Mapping) return std::nullopt;
  CUDConfig c;
  if (const YamlValue* table = v->Find("table"); table != nullptr && table->IsText()) {
    c.Table = table->Scalar;
  }
  if (const YamlValue* fields = v->Find("fields");
      fields != nullptr && fields->Type == YamlValue::Kind::Sequence) {
    for (const YamlValue& item : fields->Items) {
      if (item.IsText()) c.Fields.push_back(item.Scalar);
    }
  }
  if (const YamlValue* filters = v->Find("filters");
      filters != nullptr && filters->Type == YamlValue::Kind::Mapping) {
    c.Filters = textValues(*filters);
  }
  return c;
}

absl::StatusOr<Queries::Entries> ParseQueryFile(const std::string& text) {
  absl::StatusOr<YamlValue> doc = YamlValue::Parse(text);
  if (!doc.ok()) return doc.status();
  Queries::Entries out;
  if (doc->Type == YamlValue::Kind::Null) return out;
  if (doc->Type != YamlValue::Kind::Mapping) {
    return YamlTypeError(*doc, "query file", "mapping");
  }
  for (auto& [k, v] : doc->Entries) out.emplace(k, std::move(v));
  return out;
}

absl::StatusOr<std::string> ReadFileText(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::ErrnoStatus(errno, "open " + path);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoStatus(errno, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::shared_ptr<const Queries> loadQueries(const std::string& appDir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(appDir) / "queries", ec);
  if (ec) return nullptr;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return nullptr;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  std::map<std::string, Queries::Entries> files;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!absl::EndsWith(name, ".yaml")) continue;
    // The entry itself, not what a link points to: a linked file is read, a linked directory
    // fails to read and is skipped like any unreadable file.
    if (fs::is_directory(entry.symlink_status(ec))) continue;
    absl::StatusOr<std::string> text = ReadFileText(entry.path().string());
    if (!text.ok()) continue;
    absl::StatusOr<Queries::Entries> parsed = ParseQueryFile(*text);
    if (!parsed.ok()) continue;
    files[name.substr(0, name.size() - 5)] = std::move(*parsed);
  }
  return std::make_shared<const Queries>(std::move(files));
}

}  // namespace trevik::config
