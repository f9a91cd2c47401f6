// The starter command run as a real process: through a pipe as scripts do, and on a pseudo
// terminal as a person does, where the typed password must not be echoed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "absl/strings/match.h"
#include "internal/auth/password.h"
#include "internal/users/config.h"
#include "tests/support/support.h"

namespace trevik {
namespace {

using testing::TempDir;

struct Outcome {
  int status = -1;
  std::string output;
};

// Reads everything from `fd` until EOF or error, with a bound on the total wait.
std::string drain(int fd, std::chrono::seconds limit) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;  // EOF, or EIO on a pty whose child has gone
    out.append(buf, n);
  }
  return out;
}

int waitExit(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Standard input from a pipe holding `input`; standard output and error captured together.
// A starter that refuses before reading may be gone before the input is written: the write then
// fails with EPIPE instead of killing the test with SIGPIPE (the child gets the default back).
Outcome runPiped(std::vector<std::string> args, const std::string& input) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[1]);
    close(out[0]);
    auto argv = argvOf(args);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  Outcome r;
  r.output = drain(out[0], std::chrono::seconds(60));
  close(out[0]);
  r.status = waitExit(pid);
  return r;
}

std::vector<std::string> starter(const std::string& dir, const std::string& user = "root") {
  return {TREVIK_ADMIN_STARTER_BIN, "-secrets", dir, "-username", user, "-email",
          "root@example.org"};
}

int modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : -1;
}

TEST(AdminStarter, WritesFilesTheConsoleLoads) {
  TempDir dir;
  Outcome r = runPiped(starter(dir.path()), "long enough pw\nlong enough pw\n");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(modeOf(dir / "admin_users.yaml"), 0600);
  EXPECT_EQ(modeOf(dir / "session_secret"), 0600);

  auto cfg = users::LoadAdminConfig(dir / "admin_users.yaml");
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  ASSERT_EQ(cfg->Users.size(), 1u);
  const users::AdminUser& u = cfg->Users[0];
  EXPECT_EQ(u.Username, "root");
  EXPECT_EQ(u.Email, "root@example.org");
  EXPECT_TRUE(u.IsSuperAdmin());
  EXPECT_TRUE(auth::VerifyPassword(u.PasswordHash, "long enough pw"));
  EXPECT_FALSE(auth::VerifyPassword(u.PasswordHash, "long enough"));
  EXPECT_EQ(cfg->Session.Secret.size(), 64u);
  EXPECT_FALSE(absl::StrContains(testing::ReadFile(dir / "admin_users.yaml"), cfg->Session.Secret));
  EXPECT_FALSE(absl::StrContains(r.output, "long enough pw"));
  EXPECT_FALSE(cfg->TwoFA.Enabled);

  // Two runs give two different secrets; -two-fa switches the second factor on.
  TempDir other;
  auto args = starter(other.path());
  args.push_back("-two-fa=true");
  ASSERT_EQ(runPiped(args, "long enough pw\nlong enough pw\n").status, 0);
  EXPECT_NE(testing::ReadFile(other / "session_secret"), testing::ReadFile(dir / "session_secret"));
  auto withTwoFA = users::LoadAdminConfig(other / "admin_users.yaml");
  ASSERT_TRUE(withTwoFA.ok()) << withTwoFA.status();
  EXPECT_TRUE(withTwoFA->TwoFA.Enabled);
}

TEST(AdminStarter, Refusals) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"passwords differ", "first password\nsecond password\n", "the two passwords differ"},
      {"too short", "short\nshort\n", "at least 8 characters"},
      {"no input", "", "no password given"},
      {"one line only", "only one line\n", "no password given"},
      {"longer than bcrypt takes", std::string(80, 'x') + "\n" + std::string(80, 'x') + "\n",
       "longer than 72 bytes"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Outcome r = runPiped(starter(dir.path()), c.input);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.output;
    EXPECT_TRUE(absl::StrContains(r.output, c.message)) << c.name << ": " << r.output;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.name;
  }

  // An existing user file is never replaced.
  TempDir dir;
  testing::WriteFile(dir / "admin_users.yaml", "keep me", 0600);
  Outcome r = runPiped(starter(dir.path()), "long enough pw\nlong enough pw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(absl::StrContains(r.output, "already exists")) << r.output;
  EXPECT_EQ(testing::ReadFile(dir / "admin_users.yaml"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir / "session_secret"));
}

// Waits until the pty output holds `text`, collecting it into `seen`.
bool waitForText(int fd, const std::string& text, std::string& seen) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[1024];
  while (!absl::StrContains(seen, text) && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    seen.append(buf, n);
  }
  return absl::StrContains(seen, text);
}

TEST(AdminStarter, TerminalDoesNotEchoThePassword) {
  TempDir dir;
  auto args = starter(dir.path());
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto argv = argvOf(args);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string seen;
  ASSERT_TRUE(waitForText(master, "Password: ", seen)) << seen;
  // Typed only once the prompt is there, i.e. once echo is off.
  ASSERT_EQ(write(master, "typed secret 1\n", 15), 15);
  ASSERT_TRUE(waitForText(master, "(again): ", seen)) << seen;
  ASSERT_EQ(write(master, "typed secret 1\n", 15), 15);
  seen += drain(master, std::chrono::seconds(60));
  close(master);
  EXPECT_EQ(waitExit(pid), 0) << seen;
  EXPECT_TRUE(absl::StrContains(seen, "wrote ")) << seen;
  EXPECT_FALSE(absl::StrContains(seen, "typed secret")) << seen;
  auto cfg = users::LoadAdminConfig(dir / "admin_users.yaml");
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_TRUE(auth::VerifyPassword(cfg->Users[0].PasswordHash, "typed secret 1"));
}

}  // namespace
}  // namespace trevik
