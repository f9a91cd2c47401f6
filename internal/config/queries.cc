#include "internal/config/queries.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "internal/base/status.h"

namespace trevik::config {
namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
// A legitimate configuration file is nowhere near these; they only stop an alias cycle or an
// alias expansion from exhausting the stack or the memory while a file is copied.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxNodes = 1'000'000;

bool allOf(std::string_view s, bool (*pred)(unsigned char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return pred(c); });
}
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isOctal(unsigned char c) { return c >= '0' && c <= '7'; }
bool isHex(unsigned char c) { return absl::ascii_isxdigit(c); }

std::string_view dropSign(std::string_view s) {
  return !s.empty() && (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
}

bool isInt(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return allOf(s.substr(2), isOctal);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return allOf(s.substr(2), isHex);
  return allOf(dropSign(s), isDigit);
}

// [-+]? ( .digits | digits [. digits*] ) [ (e|E) [-+]? digits ], or infinity, or not-a-number.
bool isFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::string_view body = dropSign(s);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  std::string_view exponent;
  if (size_t e = body.find_first_of("eE"); e != std::string_view::npos) {
    exponent = dropSign(body.substr(e + 1));
    if (!allOf(exponent, isDigit)) return false;
    body = body.substr(0, e);
  }
  const size_t dot = body.find('.');
  if (dot == std::string_view::npos) return allOf(body, isDigit);
  std::string_view whole = body.substr(0, dot), frac = body.substr(dot + 1);
  if (whole.empty()) return allOf(frac, isDigit);
  return allOf(whole, isDigit) && (frac.empty() || allOf(frac, isDigit));
}

// How YAML's core schema types a plain scalar.
YamlValue::Kind resolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    return YamlValue::Kind::Null;
  }
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return YamlValue::Kind::Bool;
  }
  if (isInt(s)) return YamlValue::Kind::Int;
  if (isFloat(s)) return YamlValue::Kind::Float;
  return YamlValue::Kind::Text;
}

absl::Status copyNode(const YAML::Node& node, int depth, size_t& budget, YamlValue& out) {
  if (depth > kMaxDepth) return absl::InvalidArgumentError("yaml nesting too deep");
  if (budget == 0) return absl::InvalidArgumentError("yaml document too large");
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out.kind = YamlValue::Kind::Null;
      return absl::OkStatus();
    case YAML::NodeType::Scalar: {
      out.scalar = node.Scalar();
      const std::string& tag = node.Tag();
      // "!" marks a quoted or block scalar: always text, whatever it looks like.
      out.kind = (tag == "!" || tag == kStrTag) ? YamlValue::Kind::Text : resolvePlain(out.scalar);
      return absl::OkStatus();
    }
    case YAML::NodeType::Sequence:
      out.kind = YamlValue::Kind::Sequence;
      for (const YAML::Node& item : node) {
        YamlValue v;
        if (absl::Status s = copyNode(item, depth + 1, budget, v); !s.ok()) return s;
        out.items.push_back(std::move(v));
      }
      return absl::OkStatus();
    case YAML::NodeType::Map:
      out.kind = YamlValue::Kind::Mapping;
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) return absl::InvalidArgumentError("mapping key is not a scalar");
        std::string key = kv.first.Scalar();
        if (out.Find(key) != nullptr) {
          return absl::InvalidArgumentError(absl::StrCat("mapping key \"", key, "\" repeated"));
        }
        YamlValue v;
        if (absl::Status s = copyNode(kv.second, depth + 1, budget, v); !s.ok()) return s;
        out.entries.push_back({std::move(key), std::move(v)});
      }
      return absl::OkStatus();
  }
  return absl::InvalidArgumentError("unknown yaml node");
}

std::string trimmed(const std::string& s) { return std::string(absl::StripAsciiWhitespace(s)); }

// The text values of a mapping, trimmed; other values are dropped.
std::map<std::string, std::string> textValues(const YamlValue& mapping) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : mapping.entries) {
    if (v.IsText()) out[k] = trimmed(v.scalar);
  }
  return out;
}

bool isNameChar(char c) { return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

const YamlValue* YamlValue::Find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

absl::StatusOr<YamlValue> YamlValue::From(const YAML::Node& node) {
  YamlValue out;
  size_t budget = kMaxNodes;
  try {
    if (absl::Status s = copyNode(node, 0, budget, out); !s.ok()) return s;
  } catch (const YAML::Exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
  return out;
}

absl::StatusOr<YamlValue> YamlValue::Parse(const std::string& text) {
  try {
    return From(YAML::Load(text));
  } catch (const YAML::Exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
}

Statement QueryConfig::Build(const std::string& role, const Values& params) const {
  std::string sql = Query;

  const std::string* filter = nullptr;
  if (auto it = Filters.find(role); it != Filters.end()) {
    filter = &it->second;  // the role's own entry wins even when empty
  } else if (auto def = Filters.find("default"); def != Filters.end()) {
    filter = &def->second;
  }
  if (filter != nullptr && !filter->empty()) {
    const bool hasWhere = absl::StrContains(absl::AsciiStrToUpper(sql), " WHERE ");
    absl::StrAppend(&sql, hasWhere ? " AND " : " WHERE ", *filter);
  }
  if (!Order.empty()) absl::StrAppend(&sql, " ORDER BY ", Order);

  // Replacing a name by "?" adds no colon, so scanning on from the replaced spot finds the same
  // colons a rescan from the start would.
  Statement out;
  size_t pos = 0;
  while (true) {
    const size_t colon = sql.find(':', pos);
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

std::string CUDConfig::GetFilter(const std::string& role) const {
  if (auto it = Filters.find(role); it != Filters.end()) return it->second;
  if (auto it = Filters.find("default"); it != Filters.end()) return it->second;
  return "";
}

const Queries& Queries::OrEmpty(const std::shared_ptr<const Queries>& queries) {
  static const Queries* const kEmpty = new Queries();
  return queries ? *queries : *kEmpty;
}

const YamlValue* Queries::find(const std::string& domain, const std::string& key) const {
  auto file = files_.find(domain);
  if (file == files_.end()) return nullptr;
  auto entry = file->second.find(key);
  return entry == file->second.end() ? nullptr : &entry->second;
}

std::string Queries::Get(const std::string& domain, const std::string& key) const {
  const YamlValue* v = find(domain, key);
  return v != nullptr && v->IsText() ? trimmed(v->scalar) : "";
}

std::optional<std::map<std::string, std::string>> Queries::GetMap(const std::string& domain,
                                                                  const std::string& key) const {
  const YamlValue* v = find(domain, key);
  if (v == nullptr || v->kind != YamlValue::Kind::Mapping) return std::nullopt;
  return textValues(*v);
}

std::optional<QueryConfig> Queries::GetQuery(const std::string& domain,
                                             const std::string& key) const {
  const YamlValue* v = find(domain, key);
  if (v == nullptr) return std::nullopt;
  QueryConfig q;
  if (v->IsText()) {
    q.Query = trimmed(v->scalar);
    return q;
  }
  if (v->kind != YamlValue::Kind::Mapping) return std::nullopt;
  if (const YamlValue* query = v->Find("query"); query != nullptr && query->IsText()) {
    q.Query = trimmed(query->scalar);
  }
  if (const YamlValue* filters = v->Find("filters");
      filters != nullptr && filters->kind == YamlValue::Kind::Mapping) {
    q.Filters = textValues(*filters);
  }
  if (const YamlValue* order = v->Find("order"); order != nullptr && order->IsText()) {
    q.Order = trimmed(order->scalar);
  }
  return q;
}

std::optional<CUDConfig> Queries::GetCUD(const std::string& domain, const std::string& key) const {
  const YamlValue* v = find(domain, key);
  if (v == nullptr || v->kind != YamlValue::Kind::Mapping) return std::nullopt;
  CUDConfig c;
  if (const YamlValue* table = v->Find("table"); table != nullptr && table->IsText()) {
    c.Table = table->scalar;
  }
  if (const YamlValue* fields = v->Find("fields");
      fields != nullptr && fields->kind == YamlValue::Kind::Sequence) {
    for (const YamlValue& item : fields->items) {
      if (item.IsText()) c.Fields.push_back(item.scalar);
    }
  }
  if (const YamlValue* filters = v->Find("filters");
      filters != nullptr && filters->kind == YamlValue::Kind::Mapping) {
    c.Filters = textValues(*filters);
  }
  return c;
}

absl::StatusOr<Queries::Entries> ParseQueryFile(const std::string& text) {
  absl::StatusOr<YamlValue> doc = YamlValue::Parse(text);
  if (!doc.ok()) return doc.status();
  Queries::Entries out;
  if (doc->kind == YamlValue::Kind::Null) return out;
  if (doc->kind != YamlValue::Kind::Mapping) {
    return absl::InvalidArgumentError("query file is not a mapping");
  }
  for (auto& [k, v] : doc->entries) out.emplace(k, std::move(v));
  return out;
}

absl::StatusOr<std::string> readFileText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + path);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::ErrnoStatus(err, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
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
    absl::StatusOr<std::string> text = readFileText(entry.path().string());
    if (!text.ok()) continue;
    absl::StatusOr<Queries::Entries> parsed = ParseQueryFile(*text);
    if (!parsed.ok()) continue;
    files[name.substr(0, name.size() - 5)] = std::move(*parsed);
  }
  return std::make_shared<const Queries>(std::move(files));
}

}  // namespace trevik::config
