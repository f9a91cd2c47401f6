// The build's version text: "dev" unless the build sets TREVIK_VERSION.
#pragma once

namespace trevik::version {
#ifndef TREVIK_VERSION
#define TREVIK_VERSION "dev"
#endif
inline constexpr const char* kVersion = TREVIK_VERSION;
}  // namespace trevik::version
