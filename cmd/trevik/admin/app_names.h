// The name forms that decide what may become a directory, a file name, a route path or an SQL
// identifier in the files the console writes.
#pragma once

#include <string_view>

#include "absl/strings/ascii.h"

namespace trevik::admin {

// An app name: a lower-case ASCII letter, then lower-case letters, digits or underscores.
inline bool IsAppName(std::string_view s) {
  if (s.empty() || !absl::ascii_islower(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (!absl::ascii_islower(u) && !absl::ascii_isdigit(u) && c != '_') return false;
  }
  return true;
}

// A table or column name that may be used as it stands: [A-Za-z_][A-Za-z0-9_]*.
inline bool IsIdentifier(std::string_view s) {
  if (s.empty() || absl::ascii_isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

}  // namespace trevik::admin
