// URL texts for the HTTP layer: path cleaning, percent-encoding of redirect targets, and the
// decoding of query strings and URL-encoded form bodies. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace trevik::web {

// Name/value pairs in the order they came, duplicates kept.
using Values = std::vector<std::pair<std::string, std::string>>;

// The first value of `name`, or "" when there is none.
std::string FirstValue(const Values& values, std::string_view name);
bool HasValue(const Values& values, std::string_view name);

// Decodes "a=1&b=x+y&c=%C3%A9". '+' is a blank; a malformed escape fails with
// "invalid URL escape \"%zz\"". Empty pieces ("a=1&&b") are skipped; a piece without '='
// is a name with an empty value. A ';' separator is refused, as it is ambiguous.
absl::StatusOr<Values> ParseQuery(std::string_view text);

// Query-string escaping of one value: letters, digits and "-_.~" stay, a blank becomes '+',
// every other byte %XX.
std::string QueryEscape(std::string_view value);

// The lexical cleaning of an absolute path: doubled slashes collapsed, "." and ".." segments
// resolved (never above the root), a trailing slash kept. The result always starts with '/'.
std::string CleanPath(std::string_view path);

// Encodes a decoded path for a Location header: letters, digits, "-._~/" and the
// sub-delimiters "!$&'()*+,;=:@" stay; every other byte (blank, '%', '\', '?', '#',
// controls, non-ASCII) becomes %XX.
std::string EscapePath(std::string_view path);

// Makes an already-built redirect target safe to send: bytes outside printable ASCII, blanks,
// '\', '"', '<', '>', '`', '{', '}', '|' and '^' become %XX; existing %XX escapes and the URL
// delimiters stay as they are.
std::string EscapeTarget(std::string_view target);

// Whether `target` (after EscapeTarget) is a path below `root`: it starts with `root` followed
// by '/', '?', '#' or nothing. "//host", "/\host" and absolute URLs never are.
bool IsBelow(std::string_view target, std::string_view root);

}  // namespace trevik::web
