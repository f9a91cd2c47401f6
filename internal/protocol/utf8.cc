/*
 * Reads UTF-8 text from left to right, one sequence at a time: UTF8SequenceLength judges the bytes
 * at one position, and both text functions advance by the length it returns and treat 0 as
 * invalid.
 */
#include "internal/protocol/utf8.h"

namespace trevik::protocol {

size_t UTF8SequenceLength(const unsigned char* s, size_t n, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // E0 A0 80 is U+0800, the first code point that needs three bytes; a lower second byte would
    // be an overlong form.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below, which would otherwise run past n.
  if (i + len > n) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
  }
  return len;
}

bool IsValidUTF8(std::string_view text) {
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = UTF8SequenceLength(s, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view text) {
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  std::string out;
  out.reserve(n + 8);
  for (size_t i = 0; i < n;) {
    size_t len = UTF8SequenceLength(s, n, i);
    if (len == 0) {
      out.append(kReplacementCharacter);
      // Skips one byte only: E2 82 41 gives two replacements, then "A".
      ++i;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace trevik::protocol
