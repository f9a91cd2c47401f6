// Writing files whole: a reader sees no file, the old file or the new one, never a part.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace trevik::admin {

// Writes `content` into a temporary file of mode `mode` in the same directory, then renames
// it over `path`. Errors read "open <path>: ...", "write: ...", "rename <path>: ...".
absl::Status WriteFileWhole(const std::string& path, std::string_view content, mode_t mode);

// The same, but the file is given its name with a hard link, which fails with AlreadyExists
// rather than replace anything at `path` (a file, a link, a directory).
absl::Status CreateFileExclusive(const std::string& path, std::string_view content, mode_t mode);

}  // namespace trevik::admin
