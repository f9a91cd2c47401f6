// The one way a fuzz target reports a broken property: what failed and the value that shows
// it on standard error, then abort(), which libFuzzer records as a crash with its input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace trevik::fuzz {

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "---\n%.*s\n---\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

// The input's bytes split at the first `n` NUL bytes into n+1 texts (missing ones empty), so
// one input can carry several fields and the fuzzer can grow each of them.
inline std::vector<std::string> Fields(const uint8_t* data, size_t size, size_t n) {
  std::vector<std::string> out(n + 1);
  size_t field = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && field < n) {
      ++field;
      continue;
    }
    out[field].push_back(static_cast<char>(data[i]));
  }
  return out;
}

}  // namespace trevik::fuzz
