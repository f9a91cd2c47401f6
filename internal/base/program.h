// The skeleton every trevik main follows: signals blocked before any thread exists, the file
// limit raised, options parsed, logging set up; a start-up step that fails logs one line and
// ends the process with status 1; then serving until SIGINT or SIGTERM (SIGHUP reads the
// configuration again); then an ordered stop, and the exit.
//
//   base::Program program("trevik-x", argc, argv, {{"socket", "/run/x.sock", "Unix socket"}});
//   auto registry = ...;
//   if (absl::Status s = registry->Load(); !s.ok()) program.Fail("load config", s);
//   ... start serving ...
//   program.Serve([&] { /* SIGHUP */ });
//   ... stop what was started ...
//   program.Exit(0);
//
// A Program is made once, first thing in main(), and used from main's thread only.
#pragma once

#include <signal.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "internal/base/options.h"

namespace trevik::base {

class Program {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP (every thread started afterwards inherits the mask),
  // ignores SIGPIPE, raises the open-file limit, parses the options (exiting on -h or a bad
  // one, see ParseOptions) and starts the process-wide logger.
  Program(const std::string& name, int argc, char** argv, std::vector<Option> options);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The value of an option (its default unless the command line gave one).
  const std::string& operator[](const std::string& option) const;

  // A start-up step that failed: logs "<what>: <message>" once and ends the process with
  // status 1.
  [[noreturn]] void Fail(std::string_view what, const absl::Status& status) const;
  // The same for an error that already names its step ("load config: …").
  [[noreturn]] void Fail(const absl::Status& status) const;

  // Until the first SIGINT or SIGTERM, running `onReload` on this thread for each SIGHUP in
  // between (one at a time; a stop that arrives during a reload is kept).
  void Serve(const std::function<void()>& onReload) const;

  // Ends the process with `status` once the logs are flushed. Threads still running (work past
  // its grace) are abandoned with the process rather than torn down under their feet.
  [[noreturn]] void Exit(int status) const;

 private:
  sigset_t signals_;
  std::map<std::string, std::string> options_;
};

}  // namespace trevik::base
