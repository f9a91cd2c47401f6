// UTF-8 checks used by the encoder (which replaces invalid sequences by U+FFFD) and by the
// decoder (which reads them as U+FFFD). Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trevik::protocol {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at s[i] (i < n), or 0 when it is not valid
// (overlong forms and surrogates are not valid).
size_t UTF8SequenceLength(const unsigned char* s, size_t n, size_t i);

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string ToValidUTF8(std::string_view text);
bool IsValidUTF8(std::string_view text);

}  // namespace trevik::protocol
