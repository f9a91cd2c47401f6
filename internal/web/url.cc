/*
 * Turns URL text into decoded values and back, byte by byte. ParseQuery splits a query and passes
 * names and values through unescape, while the three encoders differ only in which bytes they let
 * through before appendEscaped writes the rest. CleanPath works on whole segments and decodes
 * nothing, so "%2e%2e" is an ordinary segment to it. No function checks that decoded bytes are
 * valid UTF-8.
 */
#include "internal/web/url.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "internal/base/status.h"

namespace trevik::web {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Returns -1 for a non-digit, which unescape can tell from the valid digit 0.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unsigned parameter keeps c >> 4 within 0 to 15 for bytes above 0x7f: 0xE9 gives "%E9".
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

absl::StatusOr<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // An escape cut off by the end of the text counts as a bad digit, so "%4" fails and the
      // message quotes just what is left.
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string bad(s.substr(i, 3));
        return absl::InvalidArgumentError("invalid URL escape \"" + bad + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string FirstValue(const Values& values, std::string_view name) {
  for (const auto& [k, v] : values) {
    if (k == name) return v;
  }
  return "";
}

bool HasValue(const Values& values, std::string_view name) {
  for (const auto& kv : values) {
    if (kv.first == name) return true;
  }
  return false;
}

absl::StatusOr<Values> ParseQuery(std::string_view text) {
  Values out;
  size_t start = 0;
  // With "a=1&" the second round starts at 4, the size, and finds an empty piece; start then
  // becomes 5 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Tested before decoding, so "%3B" still carries a semicolon inside a value.
    if (piece.find(';') != std::string_view::npos) {
      return absl::InvalidArgumentError("invalid semicolon separator in query");
    }
    size_t eq = piece.find('=');
    // Only the first '=' splits: "a=b=c" gives the value "b=c". Without one, npos takes the whole
    // piece.
    std::string_view rawName = piece.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    auto name = unescape(rawName);
    if (!name.ok()) return name.status();
    auto value = unescape(rawValue);
    if (!value.ok()) return value.status();
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string QueryEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// The segments are views into `path`, joined only at the end: "/a//b/../c/" leaves a and c, giving
// "/a/c/".
std::string CleanPath(std::string_view path) {
  // A stack of segment texts; ".." pops, "." and empty segments vanish.
  std::vector<std::string_view> segs;
  for (absl::string_view seg : absl::StrSplit(absl::string_view(path.data(), path.size()), '/')) {
    std::string_view s(seg.data(), seg.size());
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(s);
  }
  std::string out = "/";
  for (size_t i = 0; i < segs.size(); i++) {
    if (i > 0) out += '/';
    out.append(segs[i]);
  }
  // A trailing slash is kept: "/site/items/" and "/site/items" are different routes.
  if (!path.empty() && path.back() == '/' && out.size() > 1) out += '/';
  return out;
}

// '%' is not kept, so the input must be decoded: "%20" would become "%2520".
std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKeep = "/!$&'()*+,;=:@";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isUnreserved(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeTarget(std::string_view target) {
  static constexpr std::string_view kUnsafe = " \\\"<>`{}|^";
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    if (c < 0x21 || c >= 0x7f || kUnsafe.find(static_cast<char>(c)) != std::string_view::npos) {
      appendEscaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool IsBelow(std::string_view target, std::string_view root) {
  if (root.empty() || root.front() != '/' || !target.starts_with(root)) return false;
  // Must come before the next line, which reads the character after the root.
  if (target.size() == root.size()) return true;
  char next = target[root.size()];
  // Stops a mere shared prefix: "/site2" is not below "/site".
  if (next != '/' && next != '?' && next != '#') return false;
  // "/site//host" would still be a path, but keep doubled slashes out of every Location.
  return !(next == '/' && target.size() > root.size() + 1 && target[root.size() + 1] == '/');
}

}  // namespace trevik::web
