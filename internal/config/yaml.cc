#include "internal/config/yaml.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <regex>
#include <unordered_map>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "internal/base/status.h"

namespace trevik::config {
namespace {

using Kind = YamlValue::Kind;
using base::ASV;

// The full form of !!str, as yaml-cpp reports it from Tag().
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
// A value quoted in an error message is cut here: the message names it, it need not carry it.
constexpr size_t kQuotedMax = 64;

// An empty run does not match, which keeps a lone "-" or an unfinished "1e" from passing as a
// number.
bool allOf(std::string_view s, bool (*pred)(unsigned char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return pred(c); });
}
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isOctal(unsigned char c) { return c >= '0' && c <= '7'; }
bool isHex(unsigned char c) { return absl::ascii_isxdigit(c); }

// Takes off one sign at most, so "--1" still fails the digit test.
std::string_view dropSign(std::string_view s) {
  return !s.empty() && (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
}

// Octal and hex forms take no sign, so "-0x1f" ends up as text. A leading zero alone does not mean
// octal: "010" is decimal ten.
bool isInt(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return allOf(s.substr(2), isOctal);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return allOf(s.substr(2), isHex);
  return allOf(dropSign(s), isDigit);
}

// Works on a shrinking view: for "-1.5e+3" the sign goes first, then the exponent "+3" is checked
// and cut, and "1" and "5" remain around the dot. One side of the dot may be empty (".5", "1."),
// but not both.
bool isFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::string_view body = dropSign(s);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  if (size_t e = body.find_first_of("eE"); e != std::string_view::npos) {
    if (!allOf(dropSign(body.substr(e + 1)), isDigit)) return false;
    body = body.substr(0, e);
  }
  const size_t dot = body.find('.');
  if (dot == std::string_view::npos) return allOf(body, isDigit);
  std::string_view whole = body.substr(0, dot), frac = body.substr(dot + 1);
  if (whole.empty()) return allOf(frac, isDigit);
  return allOf(whole, isDigit) && (frac.empty() || allOf(frac, isDigit));
}

std::string lineOf(int line) { return line > 0 ? absl::StrCat("line ", line, ": ") : ""; }

absl::Status parseError(int line, std::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat("yaml: ", lineOf(line), ASV(what)));
}

// yaml-cpp counts lines from 0 and people from 1, hence the + 1; this leaves 0 free for nodes
// without a position.
int lineOf(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  return m.is_null() ? 0 : m.line + 1;
}

// Types one scalar node: quoted and block scalars (tag "!") and explicit !!str are texts.
void copyScalar(const YAML::Node& n, YamlValue& out) {
  out.Scalar = n.Scalar();
  const std::string& tag = n.Tag();
  out.Type = (tag == "!" || tag == kStrTag) ? Kind::Text : ResolvePlainScalar(out.Scalar);
}

// Copies a parsed document into `root` with an explicit stack, counting every value made
// (an aliased node is copied, and counted, at each use) against `budget`, and the bytes of
// every scalar and key copied against `byteBudget`: a long text aliased a few thousand times
// costs few values but gigabytes.
absl::Status copyDocument(const YAML::Node& doc, size_t budget, size_t byteBudget,
                          YamlValue& root) {
  struct Frame {
    YAML::Node node;
    YAML::const_iterator it, end;
    YamlValue* out;
    int depth;
    std::unordered_map<std::string, int> keys;  // key -> line, for repeated keys
  };
  size_t made = 0;
  size_t bytes = 0;
  auto charge = [&](int line, size_t n) -> absl::Status {
    bytes += n;
    if (bytes <= byteBudget) return absl::OkStatus();
    return parseError(line, absl::StrCat("document expands to more than ", byteBudget,
                                         " bytes of text (an alias counts at each use)"));
  };
  auto take = [&](const YAML::Node& n, int depth, YamlValue& out) -> absl::Status {
    out.Line = lineOf(n);
    if (++made > budget) {
      return parseError(out.Line, absl::StrCat("document expands to more than ", budget,
                                               " values (an alias counts at each use)"));
    }
    if (depth > kYamlMaxDepth) {
      return parseError(out.Line, absl::StrCat("nesting deeper than ", kYamlMaxDepth, " levels"));
    }
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out.Type = Kind::Null;
        break;
      case YAML::NodeType::Scalar:
        if (absl::Status s = charge(out.Line, n.Scalar().size()); !s.ok()) return s;
        copyScalar(n, out);
        break;
      case YAML::NodeType::Sequence:
        out.Type = Kind::Sequence;
        break;
      case YAML::NodeType::Map:
        out.Type = Kind::Mapping;
        break;
    }
    return absl::OkStatus();
  };

  std::vector<Frame> stack;
  auto open = [&](const YAML::Node& n, YamlValue& out, int depth) {
    if (out.Type == Kind::Sequence || out.Type == Kind::Mapping) {
      stack.push_back(Frame{n, n.begin(), n.end(), &out, depth, {}});
    }
  };
  if (absl::Status s = take(doc, 0, root); !s.ok()) return s;
  open(doc, root, 0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.end) {
      stack.pop_back();
      continue;
    }
    YAML::Node child;
    YamlValue* slot;
    if (f.out->Type == Kind::Sequence) {
      child = YAML::Node(*f.it);
      f.out->Items.emplace_back();
      slot = &f.out->Items.back();
    } else {
      const YAML::Node key = f.it->first;
      child = f.it->second;
      const int keyLine = lineOf(key);
      if (!key.IsScalar()) return parseError(keyLine, "mapping key is not a scalar");
      if (++made > budget) {
        return parseError(keyLine, absl::StrCat("document expands to more than ", budget,
                                                " values (an alias counts at each use)"));
      }
      if (absl::Status s = charge(keyLine, key.Scalar().size()); !s.ok()) return s;
      auto [seen, fresh] = f.keys.emplace(key.Scalar(), keyLine);
      if (!fresh) {
        return parseError(keyLine, absl::StrCat("mapping key \"", key.Scalar(),
                                                "\" already defined at line ", seen->second));
      }
      f.out->Entries.push_back({key.Scalar(), YamlValue()});
      slot = &f.out->Entries.back().Value;
    }
    ++f.it;
    const int depth = f.depth + 1;
    // `f` may dangle once a frame is pushed; nothing below uses it.
    if (absl::Status s = take(child, depth, *slot); !s.ok()) return s;
    open(child, *slot, depth);
  }
  return absl::OkStatus();
}

// How a value found is named in a type error: its tag, and a scalar's text between backticks.
std::string describe(const YamlValue& v) {
  switch (v.Type) {
    case Kind::Null:
      return "!!null";
    case Kind::Sequence:
      return "!!seq";
    case Kind::Mapping:
      return "!!map";
    default:
      break;
  }
  const char* tag = v.Type == Kind::Bool    ? "!!bool"
                    : v.Type == Kind::Int   ? "!!int"
                    : v.Type == Kind::Float ? "!!float"
                                            : "!!str";
  std::string text =
      v.Scalar.size() > kQuotedMax ? v.Scalar.substr(0, kQuotedMax) + "..." : v.Scalar;
  return absl::StrCat(tag, " `", text, "`");
}

bool isTrue(const YamlValue& v) { return v.Scalar[0] == 't' || v.Scalar[0] == 'T'; }

}  // namespace

// --- values -------------------------------------------------------------------------------

YamlValue::Kind ResolvePlainScalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Kind::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return Kind::Bool;
  }
  // Int is tried before Float because isFloat accepts bare digits too, and "12" would otherwise
  // become a Float.
  if (isInt(s)) return Kind::Int;
  if (isFloat(s)) return Kind::Float;
  return Kind::Text;
}

// Gives nullopt both for text that is no integer and for one outside the int64 range, so callers
// that must tell these apart have to look at the kind.
std::optional<int64_t> ParseYamlInt(std::string_view s) {
  if (!isInt(s)) return std::nullopt;
  int base = 10;
  bool negative = false;
  // Indexing s[0] is fine here because isInt has refused the empty string.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  } else if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  // from_chars accepts neither a '+' nor a "0x" or "0o" prefix, so these were stripped above.
  // Reading an unsigned magnitude leaves room for the lowest int64, whose magnitude is one above
  // the highest.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // For -9223372036854775808 the magnitude does not fit in int64_t, so it cannot be cast and
    // then negated; the minimum is returned directly.
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  // A large hex value does not wrap to a negative one: 0xffffffffffffffff gives nullopt, not -1.
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Two characters look like the micro sign, U+00B5 and the Greek letter U+03BC. Both become "u", so
// "5µs" is parsed as "5us".
std::optional<absl::Duration> ParseDurationText(std::string_view text) {
  // absl spells the micro sign "us" only, and takes "inf", which is no pause length.
  std::string t = absl::StrReplaceAll(ASV(text), {{"\xC2\xB5s", "us"}, {"\xCE\xBCs", "us"}});
  if (absl::StrContains(t, "inf")) return std::nullopt;
  absl::Duration d;
  if (!absl::ParseDuration(t, &d)) return std::nullopt;
  return d;
}

const YamlValue* YamlValue::Find(std::string_view key) const {
  for (const auto& [k, v] : Entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

absl::StatusOr<YamlValue> YamlValue::Parse(const std::string& text) {
  YamlValue out;
  // The handlers go from the most derived exception to the base. With ParserException first,
  // DeepRecursion would be caught there and lose its own message.
  try {
    const YAML::Node doc = YAML::Load(text);
    // The limits grow with the text, because values that are spelled out take up characters.
    // Aliases do not: nine levels of lists, each holding nine aliases to the level below, make
    // over 387 million values from a few hundred characters.
    if (absl::Status s =
            copyDocument(doc, kYamlBaseNodes + text.size(), kYamlBaseBytes + text.size(), out);
        !s.ok())
      return s;
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own guard against deep nesting, which it reports as "bad file".
    return absl::InvalidArgumentError(absl::StrCat("yaml: line ", e.mark.line + 1, ", column ",
                                                   e.mark.column + 1, ": nesting deeper than ",
                                                   kYamlMaxDepth, " levels"));
  } catch (const YAML::ParserException& e) {
    return absl::InvalidArgumentError(
        absl::StrCat("yaml: line ", e.mark.line + 1, ", column ", e.mark.column + 1, ": ", e.msg));
  } catch (const YAML::Exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("yaml: ", e.what()));
  }
  return out;
}

YamlValue YamlValue::Text(std::string text) {
  YamlValue v;
  v.Type = Kind::Text;
  v.Scalar = std::move(text);
  return v;
}

YamlValue YamlValue::Int(int64_t n) {
  YamlValue v;
  v.Type = Kind::Int;
  v.Scalar = absl::StrCat(n);
  return v;
}

YamlValue YamlValue::Bool(bool b) {
  YamlValue v;
  v.Type = Kind::Bool;
  v.Scalar = b ? "true" : "false";
  return v;
}

YamlValue YamlValue::List() {
  YamlValue v;
  v.Type = Kind::Sequence;
  return v;
}

YamlValue YamlValue::Map() {
  YamlValue v;
  v.Type = Kind::Mapping;
  return v;
}

YamlValue& YamlValue::Set(std::string key, YamlValue value) {
  for (auto& [k, v] : Entries) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  Entries.push_back({std::move(key), std::move(value)});
  return *this;
}

YamlValue& YamlValue::Append(YamlValue value) {
  Items.push_back(std::move(value));
  return *this;
}

nlohmann::json YamlToJson(const YamlValue& value) {
  auto scalar = [](const YamlValue& v) -> nlohmann::json {
    switch (v.Type) {
      case Kind::Null:
        return nullptr;
      case Kind::Bool:
        return isTrue(v);
      case Kind::Int:
        if (auto n = ParseYamlInt(v.Scalar)) return *n;
        return v.Scalar;  // beyond 64 bits: kept as written rather than rounded
      case Kind::Float: {
        const std::string lower = absl::AsciiStrToLower(v.Scalar);
        if (absl::StrContains(lower, "inf") || absl::StrContains(lower, "nan")) return v.Scalar;
        return std::strtod(v.Scalar.c_str(), nullptr);
      }
      default:
        return v.Scalar;
    }
  };
  struct Frame {
    const YamlValue* in;
    size_t next;
    nlohmann::json* out;
  };
  nlohmann::json root;
  std::vector<Frame> stack;
  auto place = [&](const YamlValue& v, nlohmann::json& out) {
    if (v.IsSequence()) {
      out = nlohmann::json::array();
      stack.push_back({&v, 0, &out});
    } else if (v.IsMapping()) {
      out = nlohmann::json::object();
      stack.push_back({&v, 0, &out});
    } else {
      out = scalar(v);
    }
  };
  place(value, root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const size_t n = f.in->IsSequence() ? f.in->Items.size() : f.in->Entries.size();
    if (f.next == n) {
      stack.pop_back();
      continue;
    }
    const size_t i = f.next++;
    nlohmann::json* out = f.out;
    // The slot lives inside its parent, which does not change until this child is done.
    if (f.in->IsSequence()) {
      out->push_back(nullptr);
      place(f.in->Items[i], out->back());
    } else {
      const auto& [k, v] = f.in->Entries[i];
      place(v, (*out)[k]);
    }
  }
  return root;
}

// --- typed reading ----------------------------------------------------------------------------

absl::Status YamlTypeError(const YamlValue& found, std::string_view path, std::string_view want) {
  return absl::InvalidArgumentError(absl::StrCat("yaml: ", lineOf(found.Line), "cannot unmarshal ",
                                                 describe(found), " into ", ASV(path), " of type ",
                                                 ASV(want)));
}

// A null value counts as an empty mapping and is no error. The view keeps a pointer to `value`,
// which has to outlive it. `what` serves the error alone; paths of top-level fields start at their
// key.
YamlFields::YamlFields(const YamlValue& value, std::string_view what)
    : value_(nullptr), path_(), state_(std::make_shared<State>()) {
  if (value.IsMapping()) {
    value_ = &value;
  } else if (!value.IsNull()) {
    state_->status = YamlTypeError(value, what, "mapping");
  }
}

// For nested views: sharing `state` makes an error found in one of them stop field reads through
// its parent and siblings too.
YamlFields::YamlFields(const YamlValue* value, std::string path, std::shared_ptr<State> state)
    : value_(value), path_(std::move(path)), state_(std::move(state)) {}

std::string YamlFields::PathOf(std::string_view key) const {
  return path_.empty() ? std::string(key) : absl::StrCat(path_, ".", ASV(key));
}

// Later errors are dropped, so the status reports the first problem met in reading order.
void YamlFields::Fail(absl::Status status) {
  if (state_->status.ok()) state_->status = std::move(status);
}

void YamlFields::typeError(const YamlValue& found, std::string_view key, std::string_view want) {
  Fail(YamlTypeError(found, PathOf(key), want));
}

// Returns nullptr after an earlier error, for a view without a mapping, and for a key that is
// absent or null. The readers then return without touching `out`, so defaults set beforehand
// survive.
const YamlValue* YamlFields::field(std::string_view key) const {
  if (!ok() || value_ == nullptr) return nullptr;
  const YamlValue* v = value_->Find(key);
  return v == nullptr || v->IsNull() ? nullptr : v;
}

void YamlFields::Text(std::string_view key, std::string& out) {
  const YamlValue* v = field(key);
  if (v == nullptr) return;
  if (!v->IsScalar()) return typeError(*v, key, "string");
  out = v->Scalar;
}

void YamlFields::Int(std::string_view key, int64_t& out) {
  const YamlValue* v = field(key);
  if (v == nullptr) return;
  std::optional<int64_t> n;
  if (v->Type == Kind::Int) n = ParseYamlInt(v->Scalar);
  if (!n) return typeError(*v, key, "int64");
  out = *n;
}

void YamlFields::Int(std::string_view key, int& out) {
  const YamlValue* v = field(key);
  if (v == nullptr) return;
  std::optional<int64_t> n;
  if (v->Type == Kind::Int) n = ParseYamlInt(v->Scalar);
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    return typeError(*v, key, "int");
  }
  out = static_cast<int>(*n);
}

void YamlFields::Bool(std::string_view key, bool& out) {
  const YamlValue* v = field(key);
  if (v == nullptr) return;
  if (v->Type != Kind::Bool) return typeError(*v, key, "bool");
  out = isTrue(*v);
}

void YamlFields::Bool(std::string_view key, std::optional<bool>& out) {
  const YamlValue* v = field(key);
  if (v == nullptr) return;
  if (v->Type != Kind::Bool) return typeError(*v, key, "bool");
  out = isTrue(*v);
}

void YamlFields::TextList(std::string_view key, std::vector<std::string>& out) {
  const YamlValue* v = Value(key, Kind::Sequence, "[]string");
  if (v == nullptr) return;
  std::vector<std::string> items;
  for (const YamlValue& item : v->Items) {
    if (!item.IsNull() && !item.IsScalar()) return typeError(item, key, "[]string");
    items.push_back(item.Scalar);
  }
  out = std::move(items);
}

void YamlFields::TextMap(std::string_view key, std::map<std::string, std::string>& out) {
  const YamlValue* v = Value(key, Kind::Mapping, "map[string]string");
  if (v == nullptr) return;
  std::map<std::string, std::string> entries;
  for (const auto& [k, item] : v->Entries) {
    if (!item.IsNull() && !item.IsScalar()) {
      return typeError(item, absl::StrCat(ASV(key), ".", k), "string");
    }
    entries[k] = item.Scalar;
  }
  out = std::move(entries);
}

const YamlValue* YamlFields::Value(std::string_view key, YamlValue::Kind kind,
                                   std::string_view want) {
  const YamlValue* v = field(key);
  if (v == nullptr) return nullptr;
  if (v->Type != kind) {
    typeError(*v, key, want);
    return nullptr;
  }
  return v;
}

// When the key is missing the view has no mapping and its field reads do nothing, so callers can
// go on without a check.
YamlFields YamlFields::Mapping(std::string_view key) {
  return YamlFields(Value(key, Kind::Mapping, "mapping"), PathOf(key), state_);
}

// For a value the caller already holds, such as one from Entries(). `key` is not looked up; it
// only names the value in error paths.
YamlFields YamlFields::Entry(std::string_view key, const YamlValue& value) {
  const YamlValue* mapping = nullptr;
  if (value.IsMapping()) {
    mapping = &value;
  } else if (!value.IsNull()) {
    typeError(value, key, "mapping");
  }
  return YamlFields(mapping, PathOf(key), state_);
}

const std::vector<YamlValue::Entry>& YamlFields::Entries() const {
  static const auto* const kNone = new std::vector<YamlValue::Entry>();
  return value_ != nullptr ? value_->Entries : *kNone;
}

// --- writing ----------------------------------------------------------------------------------

namespace {

// Texts that YAML 1.1 readers (which other programs reading these files may use) take for
// booleans: written quoted so they stay texts everywhere.
bool isOldBool(std::string_view s) {
  for (std::string_view b : {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On",
                             "ON", "off", "Off", "OFF"}) {
    if (s == b) return true;
  }
  return false;
}

// Plain texts that YAML 1.1 readers type as numbers or timestamps where our reader (YAML 1.2's
// core schema) sees texts: 1_000, 0b101, 0x_1F, 12:30:45 (base 60), 1_0.5, 2024-01-15 and
// 2024-01-15 10:30:00. The forms are those of the 1.1 type repository as PyYAML, the most used
// 1.1 reader, resolves them; the repository's looser float form would take an address such as
// 10.0.0.1 for a number, which no 1.1 reader in use does. Texts that YAML 1.2 already types
// (3306, 1.0, .inf) are quoted anyway.
bool isOldNumberOrTime(std::string_view s) {
  if (s.empty() || std::string_view("0123456789+-.").find(s.front()) == std::string_view::npos) {
    return false;
  }
  static const std::regex* const kOld = new std::regex(
      // int
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
      // float
      "|[-+]?[0-9][0-9_]*(\\.[0-9_]*)?([eE][-+][0-9]+)?|\\.[0-9_]+([eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      // timestamp
      "|[0-9]{4}-[0-9]{2}-[0-9]{2}"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
      "([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?",
      std::regex::ECMAScript | std::regex::optimize);
  return std::regex_match(s.begin(), s.end(), *kOld);
}

// The characters YAML 1.1 reads as line breaks besides CR and LF: NEL (U+0085), LS (U+2028)
// and PS (U+2029), in UTF-8. In a plain or literal text a 1.1 reader would break the line
// there, and fold it in a quoted one: they are written escaped. The length of the one at
// `p`, 0 when none is.
size_t oldBreakAt(std::string_view s, size_t p) {
  if (p + 1 < s.size() && s[p] == '\xC2' && s[p + 1] == '\x85') return 2;
  if (p + 2 < s.size() && s[p] == '\xE2' && s[p + 1] == '\x80' &&
      (s[p + 2] == '\xA8' || s[p + 2] == '\xA9')) {
    return 3;
  }
  return 0;
}

bool hasOldBreak(std::string_view s) {
  for (size_t p = 0; p < s.size(); ++p) {
    if (oldBreakAt(s, p) != 0) return true;
  }
  return false;
}

// Bytes from 0x80 up do not count as control, so UTF-8 text passes unescaped.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether `s` reads back as the same text when written without quotes in block context, by
// our reader and by YAML 1.1 readers alike.
bool plainSafe(std::string_view s) {
  if (s.empty() || ResolvePlainScalar(s) != Kind::Text || isOldBool(s)) return false;
  if (isOldNumberOrTime(s) || hasOldBreak(s)) return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`<= \t.").find(s.front()) != std::string_view::npos) {
    return false;
  }
  if (s.back() == ' ' || s.back() == '\t' || s.back() == ':') return false;
  // At the start of a file these would read as a byte order mark, or switch to UTF-16.
  if (absl::StartsWith(ASV(s), "\xEF\xBB\xBF") || static_cast<unsigned char>(s[0]) >= 0xFE) {
    return false;
  }
  if (absl::StrContains(ASV(s), ": ") || absl::StrContains(ASV(s), " #") ||
      absl::StrContains(ASV(s), ":\t") || absl::StrContains(ASV(s), "\t#")) {
    return false;
  }
  return std::none_of(s.begin(), s.end(), [](char c) { return isControl(c) && c != '\t'; });
}

// Whether `s` can be a literal block: several lines, nothing a literal block cannot carry, and a
// first line whose own indentation would not be mistaken for the block's.
bool literalSafe(std::string_view s) {
  if (!absl::StrContains(ASV(s), '\n')) return false;
  if (std::any_of(s.begin(), s.end(),
                  [](char c) { return isControl(c) && c != '\n' && c != '\t'; }) ||
      hasOldBreak(s)) {
    return false;
  }
  const size_t first = s.find_first_not_of('\n');
  return first != std::string_view::npos && s[first] != ' ';
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t p = 0; p < s.size(); ++p) {
    const char ch = s[p];
    const auto c = static_cast<unsigned char>(ch);
    if (const size_t n = oldBreakAt(s, p); n != 0) {
      // NEL as \x85: yaml-cpp reads \N as the single byte 0x85, not as the character.
      out += n == 2 ? "\\x85" : s[p + 2] == '\xA8' ? "\\L" : "\\P";
      p += n - 1;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (isControl(c)) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// "|", "|-" or "|+" by the text's trailing line breaks, then its lines at `indent`.
void appendLiteral(std::string& out, std::string_view s, size_t indent) {
  // "a\nb\n" has one trailing break and gets "|", which keeps exactly one. "a" with two breaks
  // gets "|+", which keeps them all, and "|-" keeps none.
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  out += trailing == 0 ? "|-\n" : trailing == 1 ? "|\n" : "|+\n";
  std::string_view body = s.substr(0, s.size() - trailing);
  while (true) {
    const size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // Empty lines get no indentation, so the output carries no stray blanks.
    if (!line.empty()) out.append(indent, ' ').append(line.data(), line.size());
    out += '\n';
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  // Starts at 1 because the last line of the body has already written one of the breaks.
  for (size_t i = 1; i < trailing; ++i) out += '\n';
}

// An implicit key is at most 1024 characters long; a longer one is written as an explicit key
// ("? key", then ":" on the next line at `indent`).
constexpr size_t kImplicitKeyMax = 1024;

// Stops before the colon in both forms; EmitYaml adds it along with the value.
void appendKey(std::string& out, const std::string& key, size_t indent) {
  std::string written;
  if (plainSafe(key)) {
    written = key;
  } else {
    appendQuoted(written, key);
  }
  // The size is in bytes and includes quotes and escapes, so a key with many escapes or non-ASCII
  // letters may turn explicit below 1024 characters. It reads back as the same key.
  if (written.size() < kImplicitKeyMax) {
    out += written;
    return;
  }
  out += "? ";
  out += written;
  out += '\n';
  out.append(indent, ' ');
}

// A scalar or an empty container after "key: " or "- "; ends the line.
void appendScalar(std::string& out, const YamlValue& v, size_t indent) {
  switch (v.Type) {
    case Kind::Null:
      out += "null\n";
      return;
    case Kind::Sequence:
      out += "[]\n";
      return;
    case Kind::Mapping:
      out += "{}\n";
      return;
    case Kind::Text:
      if (literalSafe(v.Scalar)) return appendLiteral(out, v.Scalar, indent + 4);
      if (plainSafe(v.Scalar)) {
        out += v.Scalar;
      } else {
        appendQuoted(out, v.Scalar);
      }
      out += '\n';
      return;
    default:
      out += v.Scalar;
      out += '\n';
      return;
  }
}

bool isBlock(const YamlValue& v) {
  return (v.IsSequence() && !v.Items.empty()) || (v.IsMapping() && !v.Entries.empty());
}

}  // namespace

bool HasYaml11LineBreak(std::string_view text) { return hasOldBreak(text); }

std::string QuoteYamlText(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

std::string EmitYaml(const YamlValue& value) {
  std::string out;
  if (!isBlock(value)) {
    appendScalar(out, value, 0);
    return out;
  }
  // A block container being written: its entries (mapping keys in ascending order) are at
  // column `indent`; the first one continues a "- " line when `inline_` is set.
  struct Frame {
    const YamlValue* v;
    std::vector<size_t> order;
    size_t next;
    size_t indent;
    bool inline_;
  };
  std::vector<Frame> stack;
  auto open = [&](const YamlValue& v, size_t indent, bool inlineFirst) {
    Frame f{&v, {}, 0, indent, inlineFirst};
    const size_t n = v.IsSequence() ? v.Items.size() : v.Entries.size();
    f.order.resize(n);
    for (size_t i = 0; i < n; ++i) f.order[i] = i;
    if (v.IsMapping()) {
      std::sort(f.order.begin(), f.order.end(),
                [&](size_t a, size_t b) { return v.Entries[a].Key < v.Entries[b].Key; });
    }
    stack.push_back(std::move(f));
  };
  open(value, 0, false);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.order.size()) {
      stack.pop_back();
      continue;
    }
    const bool first = f.next == 0;
    const size_t i = f.order[f.next++];
    if (!(first && f.inline_)) out.append(f.indent, ' ');
    const size_t indent = f.indent;
    if (f.v->IsSequence()) {
      const YamlValue& item = f.v->Items[i];
      out += "- ";
      // `f` may dangle once a frame is pushed; nothing below uses it.
      if (isBlock(item)) {
        open(item, indent + 2, true);
      } else {
        appendScalar(out, item, indent);
      }
    } else {
      const auto& [k, v] = f.v->Entries[i];
      appendKey(out, k, indent);
      if (isBlock(v)) {
        out += ":\n";
        open(v, indent + 4, false);
      } else {
        out += ": ";
        appendScalar(out, v, indent);
      }
    }
  }
  return out;
}

}  // namespace trevik::config
