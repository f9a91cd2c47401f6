// Shared by the SSH tests: the loopback sshd that tests/harness/sshd.sh starts, read from its
// TREVIK_TEST_SSH_* variables, and small file helpers for the remote stand-ins' state.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "internal/infra/models.h"
#include "internal/infra/ssh.h"

namespace trevik::infra::testing {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

inline bool HaveSSHServer() { return !Env("TREVIK_TEST_SSH_PORT").empty(); }

// Fails (never skips) without the harness's sshd, so a broken harness cannot pass unnoticed.
#define REQUIRE_SSH_SERVER()                                                  \
  do {                                                                        \
    if (!::trevik::infra::testing::HaveSSHServer())                           \
      GTEST_FAIL() << "no test sshd: run through tests/harness/with-servers"; \
  } while (0)

// The harness's server as a store record, logging in with the unencrypted client key.
inline Server TestServer(int64_t id = 1) {
  Server s;
  s.ID = id;
  s.Name = "loopback";
  s.Host = Env("TREVIK_TEST_SSH_HOST");
  s.SSHPort = std::atoi(Env("TREVIK_TEST_SSH_PORT").c_str());
  s.SSHUser = Env("TREVIK_TEST_SSH_USER");
  s.SSHKeyFile = Env("TREVIK_TEST_SSH_KEY");
  return s;
}

inline std::string StandinDir() { return Env("TREVIK_TEST_SSH_STANDIN_DIR"); }

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The calls a stand-in recorded, each as its argument list.
inline std::vector<std::vector<std::string>> StandinCalls(const std::string& log) {
  std::vector<std::vector<std::string>> calls;
  for (absl::string_view line : absl::StrSplit(ReadAll(StandinDir() + "/" + log), '\n')) {
    if (line.empty()) continue;
    calls.push_back(absl::StrSplit(line, '\x1f'));
  }
  return calls;
}

// A fixture holding a client connected to the harness's sshd, for the remote operations.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSH_SERVER();
    pool_ = NewSSHPool(absl::Seconds(10), Env("TREVIK_TEST_SSH_KNOWN_HOSTS"));
    auto c = pool_->Connect(TestServer());
    ASSERT_TRUE(c.ok()) << c.status();
    client_ = *c;
  }
  void TearDown() override {
    if (pool_) pool_->CloseAll();
  }

  std::unique_ptr<SSHPool> pool_;
  std::shared_ptr<SSHClient> client_;
};

}  // namespace trevik::infra::testing
