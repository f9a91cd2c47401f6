#include "cmd/trevik/admin/yaml_text.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"

namespace trevik::admin {
namespace {

// Words some YAML reader takes for null or a boolean.
bool isSpecialWord(std::string_view s) {
  static constexpr std::array<std::string_view, 13> kWords = {
      "~", "null", "true", "false", "yes", "no", "on", "off", "y", "n", ".inf", ".nan", "-.inf"};
  const std::string lower = absl::AsciiStrToLower(std::string(s));
  for (std::string_view w : kWords) {
    if (lower == w) return true;
  }
  return lower == "+.inf";
}

// Integers and floats of YAML 1.1 and 1.2: underscores, the 0b/0o/0x forms, a leading zero
// (octal to 1.1 readers), exponents with or without a fraction.
bool looksNumeric(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  auto all = [](std::string_view t, std::string_view chars) {
    return !t.empty() && t.find_first_not_of(chars) == std::string_view::npos;
  };
  if (s.starts_with("0b")) return all(s.substr(2), "01_");
  if (s.starts_with("0o")) return all(s.substr(2), "01234567_");
  if (s.starts_with("0x")) return all(s.substr(2), "0123456789abcdefABCDEF_");
  std::string_view mantissa = s;
  if (size_t e = s.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    if (!all(exp, "0123456789")) return false;
    mantissa = s.substr(0, e);
  }
  if (!all(mantissa, "0123456789_.")) return false;
  if (mantissa.find('.') != mantissa.rfind('.')) return false;
  if (mantissa[0] == '.') return mantissa.size() > 1 && absl::ascii_isdigit(mantissa[1]);
  return absl::ascii_isdigit(static_cast<unsigned char>(mantissa[0]));
}

bool isPlainChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return absl::ascii_isalnum(u) || c == '_' || c == '-' || c == '.' || c == '/' || c == '@' ||
         c == '+' || c == '~' || c == ' ' || c == ':' || c == '=' || c == '{' || c == '}';
}

// Plain only when the text starts with a letter, a digit, "_", "/" or "." (never an indicator),
// holds only characters that cannot open a comment, a flow collection, an anchor or a tag,
// has no blank at either end, no ": " and no final ":", and is not a word, a number, a time
// of day or a date that some reader would type otherwise.
bool plainSafe(std::string_view s) {
  if (s.empty() || s.back() == ' ' || s.back() == ':') return false;
  const auto first = static_cast<unsigned char>(s[0]);
  if (!absl::ascii_isalnum(first) && s[0] != '_' && s[0] != '/' && s[0] != '.') return false;
  for (char c : s) {
    if (!isPlainChar(c)) return false;
  }
  if (s.find(": ") != std::string_view::npos) return false;
  if (absl::ascii_isdigit(first) && s.find_first_of("-: ") != std::string_view::npos) return false;
  return !isSpecialWord(s) && !looksNumeric(s);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

using config::YamlValue;

// A text that a literal block carries unchanged: it holds a line feed, no other control
// character, does not begin with a blank or a line break (the block's indentation would read
// differently) and ends in at most one line feed.
bool literalSafe(std::string_view s) {
  if (s.find('\n') == std::string_view::npos || s.ends_with("\n\n")) return false;
  if (s[0] == ' ' || s[0] == '\t' || s[0] == '\n') return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n') || u == 0x7F) return false;
  }
  return IsValidUTF8Text(s);
}

void appendScalar(std::string& out, const YamlValue& v, int indent) {
  switch (v.kind) {
    case YamlValue::Kind::Null:
      out += "null\n";
      return;
    case YamlValue::Kind::Text:
      if (literalSafe(v.scalar)) {
        out += v.scalar.ends_with('\n') ? "|\n" : "|-\n";
        std::string_view rest = v.scalar;
        if (rest.ends_with('\n')) rest.remove_suffix(1);
        for (;;) {
          size_t nl = rest.find('\n');
          std::string_view line = rest.substr(0, nl);
          if (!line.empty()) out.append(static_cast<size_t>(indent), ' ').append(line);
          out += '\n';
          if (nl == std::string_view::npos) break;
          rest.remove_prefix(nl + 1);
        }
        return;
      }
      out += YamlScalarText(v.scalar);
      out += '\n';
      return;
    default:
      out += v.scalar;
      out += '\n';
      return;
  }
}

bool isCollection(const YamlValue& v) {
  return v.kind == YamlValue::Kind::Mapping || v.kind == YamlValue::Kind::Sequence;
}

bool isEmptyCollection(const YamlValue& v) {
  return (v.kind == YamlValue::Kind::Mapping && v.entries.empty()) ||
         (v.kind == YamlValue::Kind::Sequence && v.items.empty());
}

}  // namespace

std::string WriteYAML(const YamlValue& doc) {
  std::string out;
  if (!isCollection(doc) || isEmptyCollection(doc)) {
    if (isEmptyCollection(doc)) {
      out = doc.kind == YamlValue::Kind::Mapping ? "{}\n" : "[]\n";
    } else {
      appendScalar(out, doc, 0);
    }
    return out;
  }
  struct Frame {
    const YamlValue* v;
    int indent;        // column of this collection's keys or dashes
    bool inlineFirst;  // the first entry continues a line that holds "- "
    size_t next = 0;
    std::vector<size_t> order;  // mapping entries by ascending key
  };
  auto frame = [](const YamlValue* v, int indent, bool inlineFirst) {
    Frame f{v, indent, inlineFirst, 0, {}};
    if (v->kind == YamlValue::Kind::Mapping) {
      f.order.resize(v->entries.size());
      std::iota(f.order.begin(), f.order.end(), 0);
      std::sort(f.order.begin(), f.order.end(),
                [v](size_t a, size_t b) { return v->entries[a].first < v->entries[b].first; });
    }
    return f;
  };
  std::vector<Frame> stack;
  stack.push_back(frame(&doc, 0, false));
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool mapping = f.v->kind == YamlValue::Kind::Mapping;
    const size_t size = mapping ? f.v->entries.size() : f.v->items.size();
    if (f.next == size) {
      stack.pop_back();
      continue;
    }
    const bool inlined = f.next == 0 && f.inlineFirst;
    const YamlValue* child;
    if (!inlined) out.append(static_cast<size_t>(f.indent), ' ');
    if (mapping) {
      const auto& entry = f.v->entries[f.order[f.next]];
      out += YamlScalarText(entry.first);
      out += ':';
      child = &entry.second;
    } else {
      out += '-';
      child = &f.v->items[f.next];
    }
    ++f.next;
    const int indent = f.indent;
    if (isEmptyCollection(*child)) {
      out += child->kind == YamlValue::Kind::Mapping ? " {}\n" : " []\n";
    } else if (!isCollection(*child)) {
      out += ' ';
      appendScalar(out, *child, indent + 4);
    } else if (mapping) {
      out += '\n';
      stack.push_back(frame(child, indent + 4, false));  // f is not used past this point
    } else {
      out += ' ';
      stack.push_back(frame(child, indent + 2, true));
    }
  }
  return out;
}

YamlValue YText(std::string text) {
  YamlValue v;
  v.kind = YamlValue::Kind::Text;
  v.scalar = std::move(text);
  return v;
}

YamlValue YBool(bool b) {
  YamlValue v;
  v.kind = YamlValue::Kind::Bool;
  v.scalar = b ? "true" : "false";
  return v;
}

YamlValue YInt(int64_t n) {
  YamlValue v;
  v.kind = YamlValue::Kind::Int;
  v.scalar = std::to_string(n);
  return v;
}

YamlValue YList(std::vector<YamlValue> items) {
  YamlValue v;
  v.kind = YamlValue::Kind::Sequence;
  v.items = std::move(items);
  return v;
}

YamlValue YTextList(const std::vector<std::string>& texts) {
  std::vector<YamlValue> items;
  items.reserve(texts.size());
  for (const auto& t : texts) items.push_back(YText(t));
  return YList(std::move(items));
}

YamlValue YMap() {
  YamlValue v;
  v.kind = YamlValue::Kind::Mapping;
  return v;
}

void YSet(YamlValue& map, const std::string& key, YamlValue value) {
  for (auto& [k, v] : map.entries) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  map.entries.push_back({key, std::move(value)});
}

bool IsValidUTF8Text(std::string_view value) {
  char32_t cp;
  for (size_t i = 0; i < value.size();) {
    size_t n = decodeUTF8(value, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string YamlScalarText(std::string_view value) {
  if (plainSafe(value)) return std::string(value);
  // Everything outside printable ASCII is escaped, so no reader can take a character for a
  // line break, a byte-order mark or an indicator.
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    char32_t cp;
    size_t n = decodeUTF8(value, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      out += absl::StrFormat("\\u%04X", static_cast<uint32_t>(cp));
    } else {
      out += absl::StrFormat("\\U%08X", static_cast<uint32_t>(cp));
    }
  }
  out += "\"";
  return out;
}

}  // namespace trevik::admin
