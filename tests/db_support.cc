#include "tests/db_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/protocol/message.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

std::atomic<int> counter{0};

}  // namespace

AppDatabase::AppDatabase(const std::string& tag) {
  std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(counter++);
  name_ = "tdb_" + tag + "_" + suffix;
  user_ = "tu_" + suffix;
  password_ = "pw-" + suffix + "-x";
  MySQLExec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4;" + "CREATE USER '" + user_ +
            "'@'127.0.0.1' IDENTIFIED BY '" + password_ + "';" + "GRANT ALL PRIVILEGES ON `" +
            name_ + "`.* TO '" + user_ + "'@'127.0.0.1';");
}

AppDatabase::~AppDatabase() {
  MySQLExec("DROP DATABASE IF EXISTS `" + name_ + "`; DROP USER IF EXISTS '" + user_ +
            "'@'127.0.0.1';");
}

AppEntry EntryFor(const std::string& app, const AppDatabase& db) {
  AppEntry e;
  e.App = app;
  e.User = db.user();
  e.Password = db.password();
  e.Database = db.name();
  return e;
}

void WriteConfig(const std::string& root, const std::vector<AppEntry>& apps) {
  int harnessPort = HarnessMySQL().Port;
  for (const auto& a : apps) {
    std::string dir = root + "/apps/" + a.App;
    // The password goes into a file of its own, readable by the owner only, and app.yaml carries
    // just the path to it.
    WriteFile(dir + "/db_pass", a.Password + "\n", 0600);
    WriteFile(dir + "/app.yaml", "app: " + a.App + "\n" +
                                     "database:\n"
                                     "  host: \"" +
                                     a.Host + "\"\n" +
                                     "  port: " + std::to_string(a.Port ? a.Port : harnessPort) +
                                     "\n" + "  user: \"" + a.User + "\"\n" + "  password_file: \"" +
                                     dir + "/db_pass\"\n" + "  name: \"" + a.Database + "\"\n");
  }
  // Written for an empty list too, so the root has an apps directory even when it holds no app.
  WriteFile(root + "/apps/.keep", "");
}

DBService::DBService(std::vector<AppEntry> apps, bool withLogs,
                     std::vector<std::string> extraArgs) {
  socket_ = dir_ / "db.sock";
  configRoot_ = dir_ / "config";
  WriteConfig(configRoot_, apps);
  logsSocket_ = dir_ / "logs.sock";
  const std::string& logsSocket = logsSocket_;
  if (withLogs) logs_ = std::make_unique<StandIn>(logsSocket);
  std::vector<std::string> args{"-socket",   socket_,        "-config",
                                configRoot_, "-logs-socket", logsSocket};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  proc_ = std::make_unique<Process>(TREVIK_DB_BIN, std::move(args));
  // A start that fails is recorded without throwing, so the object is still complete and the
  // destructor can run as usual.
  if (!WaitForSocket(socket_, 20s)) {
    ADD_FAILURE() << "trevik-db did not start:\n" << proc_->Output();
  }
}

DBService::~DBService() {
  // A test may have stopped the program itself to look at its exit status, hence the check.
  if (proc_->Running()) proc_->Stop(SIGTERM);
}

Answer DBService::Call(const std::string& action, const json& params, int64_t timeoutMs) const {
  return CallRaw(socket_, action, params, timeoutMs);
}

Answer DBService::Query(const std::string& app, const std::string& sql, json args,
                        int64_t timeoutMs) const {
  json params = {{"app_id", app}, {"query", sql}};
  // A null `args` leaves the key out of the request, while an empty array is sent as one.
  if (!args.is_null()) params["args"] = args;
  return Call("query", params, timeoutMs);
}

int DBService::CountOutput(const std::string& text) const { return proc_->CountOutput(text); }

// --- PrivateMariaDB ------------------------------------------------------------------------

namespace {

// The order of names outranks the order of directories: `mariadbd` in /usr/bin is chosen before
// `mysqld` in /usr/sbin. Returns an empty string if none is executable.
std::string findProgram(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    for (const char* d : {"/usr/sbin/", "/usr/bin/"}) {
      std::string p = std::string(d) + n;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "";
}

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

PrivateMariaDB::PrivateMariaDB() {
  const std::string server = findProgram({"mariadbd", "mysqld"});
  const std::string install = findProgram({"mariadb-install-db", "mysql_install_db"});
  if (server.empty() || install.empty()) {
    ADD_FAILURE() << "mariadb server not installed";
    return;
  }
  std::vector<std::string> asRoot;
  // The server refuses to run as root unless it is told to by name.
  if (::getuid() == 0) asRoot.push_back("--user=root");
  std::vector<std::string> installArgs = {"--no-defaults"};
  installArgs.insert(installArgs.end(), asRoot.begin(), asRoot.end());
  installArgs.insert(
      installArgs.end(),
      {"--datadir=" + dir_ / "data", "--auth-root-authentication-method=normal", "--skip-test-db"});
  Process init(install, installArgs);
  if (init.Wait(120s) != 0) {
    ADD_FAILURE() << "mariadb-install-db failed:\n" << init.Output();
    return;
  }
  port_ = freeLoopbackPort();
  // `--no-defaults` counts only as the first option, so later options are appended behind it. The
  // program path is put in front last, as `args_[0]`, where Start() expects it. The port is stored
  // here too, which is why a restart comes back on the same one.
  args_ = {"--no-defaults"};
  args_.insert(args_.end(), asRoot.begin(), asRoot.end());
  args_.insert(args_.end(), {"--datadir=" + dir_ / "data", "--socket=" + dir_ / "mysqld.sock",
                             "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
                             "--pid-file=" + dir_ / "mysqld.pid", "--skip-name-resolve",
                             "--innodb-buffer-pool-size=32M", "--innodb-flush-log-at-trx-commit=2",
                             "--max-connections=500", "--character-set-server=utf8mb4"});
  args_.insert(args_.begin(), server);
  Start();
  Exec(
      "CREATE USER 'trevik'@'127.0.0.1' IDENTIFIED BY 'trevik-pass';"
      "GRANT ALL PRIVILEGES ON *.* TO 'trevik'@'127.0.0.1';");
}

PrivateMariaDB::~PrivateMariaDB() {
  if (running()) server_->Stop(SIGTERM);
}

void PrivateMariaDB::Exec(const std::string& sql, const std::string& database) const {
  TempDir dir;
  // The SQL travels through a file, so its quotes and backticks never meet the shell.
  WriteFile(dir / "in.sql", sql);
  // utf8mb4 named, as the locale (latin1 under POSIX) would otherwise choose it.
  std::string cmd = "mariadb --no-defaults --default-character-set=utf8mb4 -uroot --socket='" +
                    dir_ / "mysqld.sock" + "' " + (database.empty() ? "" : "'" + database + "' ") +
                    "< '" + dir / "in.sql" + "' > '" + dir / "out.txt" + "' 2>&1";
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << "SQL failed: " << sql << "\n" << ReadFile(dir / "out.txt");
}

void PrivateMariaDB::Kill() {
  if (!running()) return;
  ::kill(server_->pid(), SIGKILL);
  // Waiting makes sure the old process has gone before Start() opens the same data directory.
  server_->Wait(30s);
}

void PrivateMariaDB::Start() {
  std::vector<std::string> args(args_.begin() + 1, args_.end());
  server_ = std::make_unique<Process>(args_[0], args);
  const std::string ping = "mariadb --no-defaults -uroot --socket='" + dir_ / "mysqld.sock" +
                           "' -e 'SELECT 1' >/dev/null 2>&1";
  // Up to 600 tries with 100 ms between them, so at least a minute for a slow start. A server that
  // has already exited ends the wait early.
  for (int i = 0; i < 600; i++) {
    if (std::system(ping.c_str()) == 0) return;
    if (!server_->Running()) break;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "mariadbd did not start:\n" << server_->Output();
}

// --- Relay ---------------------------------------------------------------------------------

Relay::Relay(std::string targetHost, int targetPort)
    : host_(std::move(targetHost)), targetPort_(targetPort) {
  // Opened before the thread starts, so port() is valid as soon as the constructor returns.
  listenFd_ = openListener(0);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Relay::~Relay() {
  quit_ = true;
  // The acceptor goes first, since it alone adds threads. The pumps are then woken by the shutdown
  // and joined without the lock, because each one takes `mu_` on its way out and would otherwise
  // deadlock.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

int Relay::openListener(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets Restore() bind the same port again while connections from before the cut linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ADD_FAILURE() << "relay cannot listen on port " << port << ": " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return fd;
}

// The accept loop alone opens and closes the listening socket, so it is never closed under a
// poll that would keep it alive (and accepting) for a moment longer.
void Relay::Cut() {
  std::unique_lock lock(mu_);
  wantCut_ = true;
  // Shutdown, not close: each pump owns its descriptors and closes them itself once recv reports
  // the end.
  for (int c : fds_) ::shutdown(c, SHUT_RDWR);
  changed_.wait(lock, [&] { return listenFd_ < 0; });
}

void Relay::Restore() {
  std::unique_lock lock(mu_);
  wantCut_ = false;
  // Returns only when the port listens again, so a connection made right afterwards is not
  // refused.
  changed_.wait(lock, [&] { return listenFd_ >= 0; });
}

void Relay::acceptLoop() {
  while (!quit_) {
    int lfd;
    {
      std::lock_guard lock(mu_);
      if (wantCut_ && listenFd_ >= 0) {
        ::close(listenFd_);  // refused from here on, like a server that is down
        listenFd_ = -1;
        changed_.notify_all();
      } else if (!wantCut_ && listenFd_ < 0) {
        listenFd_ = openListener(port_);
        changed_.notify_all();
      }
      lfd = listenFd_;
    }
    if (lfd < 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    struct pollfd p = {lfd, POLLIN, 0};
    // The 10 ms limit bounds how long Cut(), Restore() and the destructor wait for this loop to
    // notice them.
    if (::poll(&p, 1, 10) <= 0) continue;
    std::lock_guard lock(mu_);
    // Cut() may have run during the poll. Checking and accepting under one lock means no client
    // slips in after Cut() has walked `fds_`.
    if (wantCut_) continue;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++accepted_;
    fds_.push_back(c);
    threads_.emplace_back([this, c] { pump(c); });
  }
}

void Relay::pump(int client) {
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(targetPort_));
  ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
  // If the target refuses, the loop is skipped and the client sees its connection accepted, then
  // closed.
  bool connected = ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  {
    std::lock_guard lock(mu_);
    fds_.push_back(up);
  }
  char buf[65536];
  bool stalled = false;
  while (connected) {
    if (frozen_) {
      if (quit_) break;
      struct pollfd p = {client, POLLIN, 0};
      // Looks without reading, so the bytes stay in the socket until Thaw(). The flag counts a
      // connection once, however long it waits: two stuck connections give 2, and each takes
      // itself off after the thaw.
      if (!stalled && ::poll(&p, 1, 0) > 0) {
        stalled = true;
        ++stalled_;
      }
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (stalled) {
      stalled = false;
      --stalled_;
    }
    struct pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(p, 2, 100) < 0) break;
    if (frozen_) continue;  // what arrived after Freeze waits
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // Hang-ups and errors are read as well, as recv then returns 0 or less and ends the relay
      // for both sides.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = p[i].fd, to = i == 0 ? up : client;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      // A send may take only part: of 65536 bytes it might accept 40000, and the next round sends
      // the other 25536. MSG_NOSIGNAL turns a vanished receiver into an error instead of a SIGPIPE
      // that would end the test process.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done || quit_) break;
  }
  // Removed and closed under one lock, so Cut() cannot shut down a number the system has since
  // given to another descriptor.
  std::lock_guard lock(mu_);
  std::erase(fds_, client);
  std::erase(fds_, up);
  ::close(client);
  ::close(up);
}

// --- SilentPeer --------------------------------------------------------------------------

SilentPeer::SilentPeer(const std::string& socketPath) : path_(socketPath) {
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the field, so the zeroed last byte still ends the path.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    ADD_FAILURE() << "silent peer cannot listen on " << socketPath << ": " << std::strerror(errno);
  }
  acceptor_ = std::thread([this] {
    while (!quit_) {
      struct pollfd p = {listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      held_.push_back(c);  // held open, never read nor answered
    }
  });
}

SilentPeer::~SilentPeer() {
  quit_ = true;
  acceptor_.join();
  ::close(listenFd_);
  // No lock needed, the only thread that adds to `held_` has been joined.
  for (int c : held_) ::close(c);
  ::unlink(path_.c_str());
}

int SilentPeer::accepted() {
  std::lock_guard lock(mu_);
  // Descriptors stay in `held_` until destruction, so its size is the total accepted so far.
  return static_cast<int>(held_.size());
}

}  // namespace trevik::testing
