// trevik-admin-starter: writes a first admin_users.yaml (one super admin) and a random session
// secret into a secrets directory, so a new console can start. The password is asked twice on
// the terminal without echo; when standard input is not a terminal (scripts, tests) it is read
// as two lines from it.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "internal/auth/password.h"
#include "internal/auth/session.h"
#include "internal/base/atomic_file.h"
#include "internal/base/options.h"
#include "internal/users/config.h"

namespace {

// One line from `fd` without its line end; nullopt at end of input before any byte.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    if (c != '\r') line.push_back(c);
  }
}

// Reads a password from the terminal with echo switched off, restoring the terminal after.
// Echo goes off before the prompt is shown, so nothing typed after the prompt is echoed.
std::optional<std::string> askPassword(int tty, const char* prompt) {
  termios saved;
  const bool isTerminal = tcgetattr(tty, &saved) == 0;
  if (isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~(ECHO | ECHONL);
    tcsetattr(tty, TCSANOW, &quiet);
  }
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  auto line = readLine(tty);
  if (isTerminal) {
    tcsetattr(tty, TCSANOW, &saved);
    std::fputs("\n", stderr);
  }
  return line;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = trevik::base::ParseOptions(
      "trevik-admin-starter", argc, argv,
      {{"secrets", "/secrets",
        "Secrets directory to write admin_users.yaml and session_secret into"},
       {"username", "admin", "Login name of the first super admin"},
       {"email", "", "E-mail address of that user"},
       {"two-fa", "false", "true: sign-ins ask for a second factor from users who set one up"}});
  if (opt["two-fa"] != "true" && opt["two-fa"] != "false") {
    std::cerr << "-two-fa takes true or false\n";
    return 2;
  }
  const std::string dir = opt["secrets"];
  const std::string usersPath = dir + "/admin_users.yaml";
  const std::string secretPath = dir + "/session_secret";
  if (opt["username"].empty()) {
    std::cerr << "the username must not be empty\n";
    return 2;
  }
  for (const auto& p : {usersPath, secretPath}) {
    if (exists(p)) {
      std::cerr << p << " already exists; remove it first to start over\n";
      return 1;
    }
  }

  const int tty = STDIN_FILENO;
  auto first = askPassword(tty, "Password: ");
  auto second = askPassword(tty, "Password (again): ");
  if (!first || !second) {
    std::cerr << "no password given\n";
    return 1;
  }
  if (*first != *second) {
    std::cerr << "the two passwords differ\n";
    return 1;
  }
  if (first->size() < 8) {
    std::cerr << "the password needs at least 8 characters\n";
    return 1;
  }
  auto hash = trevik::auth::HashPassword(*first);
  if (!hash.ok()) {
    std::cerr << "hash password: " << hash.status().message() << "\n";
    return 1;
  }

  auto secret = trevik::auth::generateSecureToken(32);
  if (!secret.ok()) {
    std::cerr << "session secret: " << secret.status().message() << "\n";
    return 1;
  }

  trevik::users::AdminConfig cfg;
  char real[PATH_MAX];
  cfg.Session.SecretFile =
      realpath(dir.c_str(), real) != nullptr ? std::string(real) + "/session_secret" : secretPath;
  cfg.TwoFA.Enabled = opt["two-fa"] == "true";
  trevik::users::AdminUser user;
  user.Username = opt["username"];
  user.PasswordHash = *hash;
  user.Role = std::string(trevik::users::kSuperAdmin);
  user.Email = opt["email"];
  cfg.Users.push_back(user);

  if (auto s = trevik::base::WriteFileAtomic(secretPath, *secret + "\n", 0600); !s.ok()) {
    std::cerr << s.message() << "\n";
    return 1;
  }
  if (auto s = trevik::users::SaveAdminConfig(cfg, usersPath); !s.ok()) {
    std::cerr << s.message() << "\n";
    unlink(secretPath.c_str());
    return 1;
  }
  std::cerr << "wrote " << usersPath << " (user " << user.Username << ", super_admin) and "
            << secretPath << "\n";
  return 0;
}
