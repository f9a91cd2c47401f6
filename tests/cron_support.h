// Fixtures for the trevik-cron process tests: the real binary on a socket of its own with a
// configuration root, stand-ins for the services it calls, and exchanges whose raw answer is
// kept (a decoded Response would turn integers into doubles and hide key order and nulls).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/protocol/message.h"
#include "tests/support/support.h"

namespace trevik::testing {

using namespace std::chrono_literals;

using CronAnswer = Answer;

inline CronAnswer CronCall(const std::string& socket, const std::string& action,
                           const nlohmann::json& params = nullptr) {
  return CallRaw(socket, action, params);
}

// Options of one trevik-cron start. Empty socket options are passed as empty texts.
struct CronOptions {
  std::string DB, SMTP, Logs;
  std::vector<std::string> ExtraEnv = {};   // NAME=value set for the child only
  std::vector<std::string> ExtraArgs = {};  // after the usual options
};

class CronService {
 public:
  CronService(const std::string& configRoot, const CronOptions& o) {
    socket_ = dir_ / "cron.sock";
    std::vector<std::string> args{"-socket",      socket_, "-config",      configRoot,
                                  "-db-socket",   o.DB,    "-smtp-socket", o.SMTP,
                                  "-logs-socket", o.Logs};
    args.insert(args.end(), o.ExtraArgs.begin(), o.ExtraArgs.end());
    proc_ = std::make_unique<Process>(TREVIK_CRON_BIN, std::move(args), o.ExtraEnv);
    if (!WaitForSocket(socket_, 20s)) {
      ADD_FAILURE() << "trevik-cron did not start:\n" << proc_->Output();
    }
  }
  const std::string& socket() const { return socket_; }
  Process& process() { return *proc_; }
  CronAnswer Call(const std::string& action, const nlohmann::json& params = nullptr) const {
    return CronCall(socket_, action, params);
  }
  // Waits until `status` for the app/job holds at least n executions; returns them.
  nlohmann::json WaitExecutions(const std::string& app, const std::string& job, size_t n,
                                std::chrono::milliseconds limit = 60s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      CronAnswer a = Call("status", {{"app_id", app}, {"job", job}});
      nlohmann::json e = a.result().value("executions", nlohmann::json());
      if ((e.is_array() && e.size() >= n) || std::chrono::steady_clock::now() > end) {
        return e.is_array() ? e : nlohmann::json::array();
      }
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  TempDir dir_;
  std::string socket_;
  std::unique_ptr<Process> proc_;
};

}  // namespace trevik::testing
