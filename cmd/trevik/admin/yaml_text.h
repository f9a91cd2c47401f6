// How the console writes one text value into a YAML file so that every reader gets back
// exactly that text, whatever it holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/config/queries.h"

namespace trevik::admin {

// The value as a YAML scalar: plain when it is made of characters that can never change the
// file's structure and reads back as text (not a number, a boolean or null under either YAML
// 1.1 or 1.2), double-quoted with escapes otherwise. Invalid UTF-8 bytes become U+FFFD.
std::string YamlScalarText(std::string_view value);

// True when `value` is valid UTF-8.
bool IsValidUTF8Text(std::string_view value);

// A whole document in the console's layout: block style, four-space indentation, mapping keys
// in ascending order, [] and {} for empty collections, texts with line breaks as literal
// blocks. Texts are written as YamlScalarText; other scalars as they were read; null as
// "null". Walks the value with an explicit stack, so nesting depth costs no native stack.
std::string WriteYAML(const config::YamlValue& doc);

// Building values to write.
config::YamlValue YText(std::string text);
config::YamlValue YBool(bool v);
config::YamlValue YInt(int64_t v);
config::YamlValue YList(std::vector<config::YamlValue> items);
config::YamlValue YTextList(const std::vector<std::string>& texts);
config::YamlValue YMap();
// Sets `key` of a mapping, replacing an entry of that key.
void YSet(config::YamlValue& map, const std::string& key, config::YamlValue value);

}  // namespace trevik::admin
