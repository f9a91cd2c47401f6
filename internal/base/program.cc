#include "internal/base/program.h"

#include <cstdio>
#include <cstdlib>

#include "absl/synchronization/mutex.h"
#include "internal/base/files.h"
#include "internal/base/log.h"

namespace trevik::base {

Program::Program(const std::string& name, int argc, char** argv, std::vector<Option> options)
    : signals_(BlockReloadSignal(BlockStopSignals())) {
#ifdef NDEBUG
  // Debian builds Abseil with its debug checks on: every Mutex lock and unlock would go through
  // the deadlock detector, whose graph of all mutexes sits behind one process-wide spin lock
  // that every thread takes. The test builds keep the detector; a release build does not pay
  // for it on each lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
  RaiseFileLimit();
  options_ = ParseOptions(name, argc, argv, std::move(options));
  InitLogging();
}

const std::string& Program::operator[](const std::string& option) const {
  static const std::string kNone;
  auto it = options_.find(option);
  return it == options_.end() ? kNone : it->second;
}

void Program::Fail(std::string_view what, const absl::Status& status) const {
  TLOG("{}: {}", what, status.message());
  Exit(1);
}

void Program::Fail(const absl::Status& status) const {
  TLOG("{}", status.message());
  Exit(1);
}

void Program::Serve(const std::function<void()>& onReload) const {
  WaitForStopSignal(signals_, onReload);
}

void Program::Exit(int status) const {
  spdlog::default_logger()->flush();
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace trevik::base
