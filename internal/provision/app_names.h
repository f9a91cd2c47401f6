// The name forms that decide what may become a directory, a file name or a route path in the
// files the console writes. How names are written into SQL is config::SQLName's business.
#pragma once

#include <string_view>

#include "absl/strings/ascii.h"

namespace trevik::provision {

// An app name: a lower-case ASCII letter, then lower-case letters, digits or underscores.
inline bool IsAppName(std::string_view s) {
  if (s.empty() || !absl::ascii_islower(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (!absl::ascii_islower(u) && !absl::ascii_isdigit(u) && c != '_') return false;
  }
  return true;
}

// A table name that may also name a query file (queries/<name>.yaml) and route paths
// (/<name>): [A-Za-z_][A-Za-z0-9_]*. A table of any other name is kept in schema.yaml and
// written into SQL as a quoted identifier, but gets no query file and no routes.
inline bool IsRoutableName(std::string_view s) {
  if (s.empty() || absl::ascii_isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

}  // namespace trevik::provision
