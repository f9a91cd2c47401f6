#include "cmd/trevik/admin/yaml_text.h"

#include <array>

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
         c == '+' || c == '~';
}

bool plainSafe(std::string_view s) {
  if (s.empty()) return false;
  const auto first = static_cast<unsigned char>(s[0]);
  if (!absl::ascii_isalnum(first) && s[0] != '_' && s[0] != '/' && s[0] != '.') return false;
  for (char c : s) {
    if (!isPlainChar(c)) return false;
  }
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

}  // namespace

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
