// Creating a file whole that must not exist yet (a secret of a new app). Files that are
// replaced go through base::WriteFileAtomic.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace trevik::provision {

// Writes `content` into a temporary file of mode `mode` beside `path`, then gives it its name
// with a hard link, which fails with AlreadyExists rather than replace anything at `path` (a
// file, a link, a directory). Readers see no file or the whole file.
absl::Status CreateFileExclusive(const std::string& path, std::string_view content, mode_t mode);

}  // namespace trevik::provision
