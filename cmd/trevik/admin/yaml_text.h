// How the console writes one text value into a YAML file so that every reader gets back
// exactly that text, whatever it holds.
#pragma once

#include <string>
#include <string_view>

namespace trevik::admin {

// The value as a YAML scalar: plain when it is made of characters that can never change the
// file's structure and reads back as text (not a number, a boolean or null under either YAML
// 1.1 or 1.2), double-quoted with escapes otherwise. Invalid UTF-8 bytes become U+FFFD.
std::string YamlScalarText(std::string_view value);

// True when `value` is valid UTF-8.
bool IsValidUTF8Text(std::string_view value);

}  // namespace trevik::admin
