// Replacing a file whole. Configuration and user files are read by other processes at any
// moment: a reader must see the old content or the new one, never a part, and a crash must
// not leave a truncated file behind.
//
// Thread-safety: any number of threads and processes may write the same path at once; each
// writer uses a temporary file of its own, and the last rename wins.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace trevik::base {

// Writes `data` to `path` atomically: a temporary file in the same directory is created,
// given its mode, written, flushed to disk and renamed over the file, and the directory is
// flushed too. A new file gets `mode` exactly (the umask does not apply); an existing file keeps
// its own mode. When `path` is a symbolic link, the file it points to is replaced and the link
// stays. On failure the file is as it was and no temporary file is left. Errors read
// "write <path>: <cause>".
absl::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace trevik::base
