// trevik-db against a direct Connector/C client on the same MariaDB, side by side in one run:
// point selects by primary key at 1, 8 and 32 concurrent clients, a 10,000-row result, and the
// peak RSS of trevik-db. Measurements are taken in interleaved rounds (each round runs every
// side once, in turn) and the median of the rounds is reported, with the host's steal time
// beside it, so that a noisy neighbour shows instead of skewing one side.
//
//   db_bench <path to trevik-db> [<path to an earlier trevik-db>]
//
// Each round also measures `health` through trevik-db at the same client counts: the protocol
// exchange that any go-between adds to a query. When direct keeps the benchmark's CPUs busy,
// throughput is CPUs over CPU time per query, so the ratio cannot exceed direct / (direct +
// exchange); the benchmark prints that ceiling, and a missed target says whether it applied.
//
// With a second binary, the earlier build runs in the same rounds as a third side ("before").
// DB_BENCH_ROUNDS sets the rounds (default 5), DB_BENCH_SECONDS the seconds per measurement
// (default 1), DB_BENCH_CLIENTS=n runs only the point selects at n clients (0: none);
// DB_BENCH_REPEATS sets how often the 10,000-row result is fetched (default 20; 0 skips it).
// DB_BENCH_CLIENT_CPUS (e.g. "2-3") puts the client threads of both sides on those CPUs and
// the servers (MariaDB, trevik-db) on the other CPUs the benchmark may use; by default all
// share them.
//
// Uses the server named by TREVIK_TEST_MYSQL_* when set (tests/harness/with-servers), otherwise
// starts a private mariadbd of its own under a temporary directory.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "internal/protocol/client.h"
#include "internal/protocol/message.h"

namespace {

using namespace trevik::bench;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRows = 100000;
const char* kPointSQL = "SELECT id, name, email, score, created FROM items WHERE id = ?";
const char* kBigSQL = "SELECT id, name, email, score, created FROM items WHERE id <= 10000";

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "db_bench: {}\n", what);
  std::exit(1);
}

// Where the clients and the servers run (see DB_BENCH_CLIENT_CPUS); both empty: anywhere.
cpu_set_t clientCPUs, serverCPUs;
bool split = false;

void splitCPUs() {
  split = trevik::bench::SplitCPUsFromEnv("DB_BENCH_CLIENT_CPUS", &clientCPUs, &serverCPUs);
}

std::string findBinary(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
      std::string p = dir + n;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
  }
  die("mariadb server binaries not found");
}

pid_t spawn(const std::vector<std::string>& args, const std::string& logPath) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (split) ::sched_setaffinity(0, sizeof serverCPUs, &serverCPUs);
    FILE* log = std::fopen(logPath.c_str(), "a");
    if (log) {
      ::dup2(fileno(log), 1);
      ::dup2(fileno(log), 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

struct Server {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user, password, socket;
  pid_t pid = -1;  // our own mariadbd, if we started one
  std::string dir;
};

MYSQL* connectTCP(const Server& s, const char* db) {
  MYSQL* m = mysql_init(nullptr);
  unsigned int proto = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), db, s.port,
                          nullptr, 0)) {
    die(std::string("connect: ") + mysql_error(m));
  }
  return m;
}

void exec(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) die(sql + ": " + mysql_error(m));
  if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
}

Server startServer() {
  Server s;
  if (const char* h = std::getenv("TREVIK_TEST_MYSQL_HOST")) {
    s.host = h;
    s.port = std::atoi(std::getenv("TREVIK_TEST_MYSQL_PORT"));
    s.user = std::getenv("TREVIK_TEST_MYSQL_USER");
    s.password = std::getenv("TREVIK_TEST_MYSQL_PASSWORD");
    return s;
  }
  char tmpl[] = "/tmp/trevik-dbbench.XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  s.dir = tmpl;
  ::chmod(s.dir.c_str(), 0755);
  s.port = trevik::bench::FreePort();
  s.socket = s.dir + "/mysqld.sock";
  std::string log = s.dir + "/server.log";
  std::vector<std::string> root;
  if (::getuid() == 0) root.push_back("--user=root");
  std::vector<std::string> install = {findBinary({"mariadb-install-db", "mysql_install_db"}),
                                      "--no-defaults"};
  install.insert(install.end(), root.begin(), root.end());
  install.insert(install.end(), {"--datadir=" + s.dir + "/data",
                                 "--auth-root-authentication-method=normal", "--skip-test-db"});
  int st = 0;
  ::waitpid(spawn(install, log), &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("mariadb-install-db failed, see " + log);
  std::vector<std::string> server = {findBinary({"mariadbd", "mysqld"}), "--no-defaults"};
  server.insert(server.end(), root.begin(), root.end());
  server.insert(
      server.end(),
      {"--datadir=" + s.dir + "/data", "--socket=" + s.socket, "--port=" + std::to_string(s.port),
       "--bind-address=127.0.0.1", "--skip-name-resolve", "--innodb-buffer-pool-size=256M",
       "--innodb-flush-log-at-trx-commit=2", "--max-connections=1500",
       "--character-set-server=utf8mb4", "--log-error=" + s.dir + "/error.log"});
  s.pid = spawn(server, log);
  MYSQL* m = nullptr;
  for (int i = 0; i < 600 && !m; ++i) {
    m = mysql_init(nullptr);
    if (!mysql_real_connect(m, nullptr, "root", "", nullptr, 0, s.socket.c_str(), 0)) {
      mysql_close(m);
      m = nullptr;
      std::this_thread::sleep_for(100ms);
    }
  }
  if (!m) die("mariadbd did not start, see " + s.dir + "/error.log");
  s.user = "bench";
  s.password = "bench-pass";
  exec(m, "CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY 'bench-pass'");
  exec(m, "GRANT ALL PRIVILEGES ON *.* TO 'bench'@'127.0.0.1'");
  mysql_close(m);
  return s;
}

void stopServer(Server& s) {
  if (s.pid > 0) {
    ::kill(s.pid, SIGTERM);
    ::waitpid(s.pid, nullptr, 0);
  }
  if (!s.dir.empty()) std::filesystem::remove_all(s.dir);
}

// --- the two sides -----------------------------------------------------------------------

struct Run {
  double qps = 0;
  long queries = 0;
  double p99Ms = 0;  // 99th percentile of the queries' latencies
};

double percentile(std::vector<float>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Runs `clients` threads, each calling `once(thread)` for `runTime` after a warm-up.
template <typename Setup>
Run throughput(int clients, std::chrono::milliseconds runTime, Setup setup, int warmUp = 50) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<float>> latencies(static_cast<size_t>(clients));
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      if (split) ::sched_setaffinity(0, sizeof clientCPUs, &clientCPUs);
      auto once = setup(t);
      std::mt19937 rng(t + 1);
      std::uniform_int_distribution<int> id(1, kRows);
      for (int i = 0; i < warmUp; ++i) once(id(rng));  // warm-up: connections, caches
      ++ready;
      while (ready < clients) std::this_thread::yield();
      long n = 0;
      auto& lat = latencies[static_cast<size_t>(t)];
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        once(id(rng));
        lat.push_back(std::chrono::duration<float, std::milli>(Clock::now() - t0).count());
        ++n;
      }
      total += n;
    });
  }
  while (ready < clients) std::this_thread::sleep_for(1ms);
  auto start = Clock::now();
  std::this_thread::sleep_for(runTime);
  stop = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<float> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  return Run{static_cast<double>(total) / secs, total, percentile(all, 0.99)};
}

// Context switches of every thread of `pid` so far.
long contextSwitches(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        n += std::atol(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  return n;
}

// A client that takes any answer (errors, time-outs) and only times it: for the neighbour
// figures, where the service under test may answer late or with errors.
struct Tolerant {
  int fd = -1;
  explicit Tolerant(const std::string& sock) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    // An answer later than this counts as none (the call fails), so no load can hang the run.
    const timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Tolerant() { ::close(fd); }
  // False when the connection failed (or was shut down to end the load).
  bool call(const std::string& body) {
    trevik::protocol::FdStream stream(fd);
    if (!trevik::protocol::writeMessage(stream, body).ok()) return false;
    return trevik::protocol::readMessage(stream).ok();
  }
};

std::string queryFrame(const std::string& app, const std::string& sql, int timeoutMs,
                       const trevik::protocol::Json& args = nullptr) {
  trevik::protocol::Json params = {{"app_id", app}, {"query", sql}};
  if (!args.is_null()) params["args"] = args;
  auto req = trevik::protocol::NewRequest("query", params);
  req.TimeoutMs = timeoutMs;
  return *trevik::protocol::Encode(req);
}

// CPU time (user + system) this process has used so far, in microseconds.
double selfCPUMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A direct client: one connection per thread, the statement prepared once, then bound,
// executed and its row fetched for every query.
struct Direct {
  MYSQL* m;
  MYSQL_STMT* stmt;
  double param = 0;
  MYSQL_BIND in{};
  long long id = 0;
  char name[64], email[128], created[32];
  unsigned long lens[5];
  double score = 0;
  MYSQL_BIND out[5]{};

  Direct(const Server& s, const std::string& db) {
    m = connectTCP(s, db.c_str());
    stmt = mysql_stmt_init(m);
    if (mysql_stmt_prepare(stmt, kPointSQL, std::strlen(kPointSQL))) die(mysql_stmt_error(stmt));
    in.buffer_type = MYSQL_TYPE_DOUBLE;  // as trevik-db binds every JSON number
    in.buffer = &param;
    mysql_stmt_bind_param(stmt, &in);
    out[0].buffer_type = MYSQL_TYPE_LONGLONG, out[0].buffer = &id;
    out[1].buffer_type = MYSQL_TYPE_STRING, out[1].buffer = name,
    out[1].buffer_length = sizeof name;
    out[2].buffer_type = MYSQL_TYPE_STRING, out[2].buffer = email,
    out[2].buffer_length = sizeof email;
    out[3].buffer_type = MYSQL_TYPE_DOUBLE, out[3].buffer = &score;
    out[4].buffer_type = MYSQL_TYPE_STRING, out[4].buffer = created,
    out[4].buffer_length = sizeof created;
    for (int i = 0; i < 5; ++i) out[i].length = &lens[i];
    mysql_stmt_bind_result(stmt, out);
  }
  ~Direct() {
    mysql_stmt_close(stmt);
    mysql_close(m);
  }
  void query(int key) {
    param = key;
    if (mysql_stmt_execute(stmt)) die(mysql_stmt_error(stmt));
    if (mysql_stmt_store_result(stmt)) die(mysql_stmt_error(stmt));
    int rows = 0;
    while (mysql_stmt_fetch(stmt) == 0) ++rows;
    mysql_stmt_free_result(stmt);
    if (rows != 1) die("direct: no row");
  }
};

struct ViaService {
  trevik::protocol::Client client;
  explicit ViaService(const std::string& sock) : client(sock) {
    if (!client.Connect().ok()) die("connect trevik-db");
  }
  size_t call(const trevik::protocol::Json& params, const char* action = "query") {
    auto resp = client.Call({}, trevik::protocol::NewRequest(action, params));
    if (!resp.ok() || !resp->ok()) {
      die("trevik-db: " +
          (resp.ok() ? resp->Error->Message : std::string(resp.status().message())));
    }
    return resp->Result->size();
  }
  // A round trip without the database: what the protocol exchange alone costs.
  void health(int) { call(trevik::protocol::Json::object(), "health"); }
  void query(int key) {
    if (call({{"app_id", "bench"},
              {"query", kPointSQL},
              {"args", trevik::protocol::Json::array({static_cast<double>(key)})}}) != 1) {
      die("trevik-db: no row");
    }
  }
};

// Busy and total time of the CPUs this process may run on, from /proc/stat (in ticks).
struct Busy {
  double busy = 0, total = 0;
};

Busy cpusBusy() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ::sched_getaffinity(0, sizeof mine, &mine);
  std::ifstream in("/proc/stat");
  std::string line;
  Busy b;
  while (std::getline(in, line)) {
    int cpu = -1;
    if (std::sscanf(line.c_str(), "cpu%d", &cpu) != 1 || cpu < 0 || !CPU_ISSET(cpu, &mine))
      continue;
    std::istringstream fields(line.substr(line.find(' ')));
    double v = 0;
    for (int i = 0; i < 8 && fields >> v; ++i) {
      b.total += v;
      if (i != 3 && i != 4) b.busy += v;  // all but idle and iowait (steal counts as busy)
    }
  }
  return b;
}

long peakRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: db_bench <path to trevik-db>");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string dbBin = argv[1];
  mysql_library_init(0, nullptr, nullptr);
  signal(SIGPIPE, SIG_IGN);
  splitCPUs();

  Server server = startServer();
  const std::string db = "trevik_bench_" + std::to_string(::getpid());
  {
    MYSQL* m = connectTCP(server, nullptr);
    exec(m, "CREATE DATABASE " + db);
    exec(m, "USE " + db);
    exec(m,
         "CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(50) NOT NULL, "
         "email VARCHAR(100) NOT NULL, score DOUBLE NOT NULL, created DATETIME NOT NULL)");
    for (int start = 1; start <= kRows; start += 5000) {
      std::string sql = "INSERT INTO items VALUES ";
      for (int id = start; id < start + 5000; ++id) {
        if (id > start) sql += ",";
        sql += fmt::format("({},'name {}','user{}@example.org',{}.5,'2024-05-01 10:{:02}:00')", id,
                           id, id, id % 1000, id % 60);
      }
      exec(m, sql);
    }
    mysql_close(m);
  }

  // Configuration root with one app on that database, and trevik-db serving it.
  char tmpl[] = "/tmp/trevik-dbbench-cfg.XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const std::string cfg = tmpl;
  std::filesystem::create_directories(cfg + "/apps/bench");
  std::ofstream(cfg + "/apps/bench/pass") << server.password << "\n";
  std::ofstream(cfg + "/apps/bench/app.yaml")
      << "app: bench\ndatabase:\n  host: \"" << server.host << "\"\n  port: " << server.port
      << "\n  user: \"" << server.user << "\"\n  password_file: \"" << cfg
      << "/apps/bench/pass\"\n  name: \"" << db << "\"\n";
  // Neighbours for the figures below: "sleepy" on the same database, "silent" on a port that
  // accepts TCP connections (the kernel completes them in the backlog) and never speaks.
  int silentFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int silentPort = 0;
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(silentFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(silentFd, 4096) != 0)
      die("silent listener");
    socklen_t len = sizeof a;
    ::getsockname(silentFd, reinterpret_cast<sockaddr*>(&a), &len);
    silentPort = ntohs(a.sin_port);
  }
  for (const auto& [app, port, name] :
       {std::tuple<std::string, int, std::string>{"sleepy", server.port, db},
        std::tuple<std::string, int, std::string>{"silent", silentPort, db}}) {
    std::filesystem::create_directories(cfg + "/apps/" + app);
    std::ofstream(cfg + "/apps/" + app + "/app.yaml")
        << "app: " << app << "\ndatabase:\n  host: \"" << server.host << "\"\n  port: " << port
        << "\n  user: \"" << server.user << "\"\n  password_file: \"" << cfg
        << "/apps/bench/pass\"\n  name: \"" << name << "\"\n";
  }
  // The port of each service's /metrics, by process: its loops' polling time is read there.
  std::map<pid_t, int> metricsPort;
  auto startService = [&](const std::string& bin, const std::string& name) {
    const std::string sock = cfg + "/" + name + ".sock";
    const int port = FreePort();
    pid_t pid = spawn({bin, "-socket", sock, "-config", cfg, "-logs-socket", cfg + "/no-logs.sock",
                       "-metrics-address", "127.0.0.1:" + std::to_string(port)},
                      cfg + "/" + name + ".log");
    metricsPort[pid] = port;
    for (int i = 0; i < 200 && ::access(sock.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(50ms);
    if (::access(sock.c_str(), F_OK) != 0)
      die(name + " did not start, see " + cfg + "/" + name + ".log");
    return std::make_pair(pid, sock);
  };
  auto [svc, sock] = startService(dbBin, "trevik-db");
  const bool withBefore = argc > 2;
  pid_t before = -1;
  std::string beforeSock;
  if (withBefore) std::tie(before, beforeSock) = startService(argv[2], "before");

  const int rounds = std::getenv("DB_BENCH_ROUNDS") ? std::atoi(std::getenv("DB_BENCH_ROUNDS")) : 5;
  const auto runTime = std::chrono::milliseconds(static_cast<long>(
      1000 * (std::getenv("DB_BENCH_SECONDS") ? std::atof(std::getenv("DB_BENCH_SECONDS")) : 1.0)));
  fmt::print(
      "trevik-db vs direct Connector/C, same MariaDB, table of {} rows\n"
      "{} interleaved rounds of {:.1f} s per side; figures are medians of the rounds\n\n",
      kRows, rounds, runTime.count() / 1000.0);
  {
    cpu_set_t all;
    ::sched_getaffinity(0, sizeof all, &all);
    if (split) {
      fmt::print("CPUs: clients on {}, MariaDB and trevik-db on {}\n\n", DescribeCPUs(clientCPUs),
                 DescribeCPUs(serverCPUs));
    } else {
      fmt::print("CPUs: clients and servers share {}\n\n", DescribeCPUs(all));
    }
  }

  MYSQL* status = connectTCP(server, nullptr);
  auto connections = [&] {
    if (mysql_real_query(status, "SHOW GLOBAL STATUS LIKE 'Connections'", 37))
      die(mysql_error(status));
    MYSQL_RES* r = mysql_store_result(status);
    MYSQL_ROW row = mysql_fetch_row(r);
    long n = std::atol(row[1]);
    mysql_free_result(r);
    return n;
  };
  std::vector<int> counts = {1, 8, 32};
  if (const char* only = std::getenv("DB_BENCH_CLIENTS")) {
    counts.clear();
    if (std::atoi(only) > 0) counts.push_back(std::atoi(only));
  }

  // One side of the comparison: its throughput per round, the CPU time per query of its client
  // threads and of MariaDB (when this benchmark started it), and for a service its own CPU time
  // per query and the database connections it opened.
  struct Side {
    std::vector<double> qps, cpuPerQuery, spinPerQuery, connects, clientPerQuery, dbPerQuery, busy,
        switches, p99;
  };
  // Runs one side's load, noting what its clients and MariaDB spent on it.
  auto costed = [&](Side& side, int clients, auto setup) {
    const double self = selfCPUMicros(), dbCPU = server.pid > 0 ? CPUMicros(server.pid) : 0;
    const Busy busyStart = cpusBusy();
    Run r = throughput(clients, runTime, setup);
    const Busy busyEnd = cpusBusy();
    side.busy.push_back((busyEnd.busy - busyStart.busy) /
                        std::max(1.0, busyEnd.total - busyStart.total));
    const double n = static_cast<double>(std::max<long>(r.queries, 1));
    side.clientPerQuery.push_back((selfCPUMicros() - self) / n);
    if (server.pid > 0) side.dbPerQuery.push_back((CPUMicros(server.pid) - dbCPU) / n);
    side.qps.push_back(r.qps);
    side.p99.push_back(r.p99Ms);
    return r;
  };
  auto viaService = [&](const std::string& socket) {
    return [socket](int) {
      auto c = std::make_shared<ViaService>(socket);
      return [c](int key) { c->query(key); };
    };
  };
  auto healthOf = [&](const std::string& socket) {
    return [socket](int) {
      auto c = std::make_shared<ViaService>(socket);
      return [c](int key) { c->health(key); };
    };
  };
  auto direct = [&](int) {
    auto d = std::make_shared<Direct>(server, db);
    return [d](int key) { d->query(key); };
  };
  // Seconds the service's loops spent polling for events on idle CPUs (-1: not reported).
  auto spinSeconds = [&](pid_t pid) {
    return MetricValue(metricsPort[pid], "trevik_db_loop_spin_seconds_total");
  };
  auto measureService = [&](Side& side, int clients, pid_t pid, auto setup) {
    long conns = connections();
    // Read before the service's CPU time: serving /metrics is no part of the queries' cost.
    const double spin = spinSeconds(pid);
    double cpu = CPUMicros(pid);
    long cs = contextSwitches(pid);
    Run r = costed(side, clients, setup);
    side.cpuPerQuery.push_back((CPUMicros(pid) - cpu) / std::max<long>(r.queries, 1));
    side.switches.push_back(static_cast<double>(contextSwitches(pid) - cs) /
                            static_cast<double>(std::max<long>(r.queries, 1)));
    side.connects.push_back(static_cast<double>(connections() - conns));
    const double spinAfter = spin < 0 ? -1 : spinSeconds(pid);
    side.spinPerQuery.push_back(spinAfter < 0
                                    ? -1
                                    : (spinAfter - spin) * 1e6 /
                                          static_cast<double>(std::max<long>(r.queries, 1)));
  };

  // exchange: `health` through trevik-db at the same client counts, the protocol exchange
  // that a go-between adds to each query (see the ceiling below).
  std::map<int, Side> ours, earlier, plain, exchange;
  Side capped;  // direct on 10 connections: trevik-db's cap per app
  std::vector<double> stealPerRound;
  CPUTimes runStart = HostCPU();
  for (int round = 0; round < rounds; ++round) {
    CPUTimes roundStart = HostCPU();
    for (int clients : counts) {
      // The order of the sides turns with the round, so none always runs first.
      std::vector<std::function<void()>> sides = {
          [&] { costed(plain[clients], clients, direct); },
          [&] { measureService(ours[clients], clients, svc, viaService(sock)); },
          [&] { measureService(exchange[clients], clients, svc, healthOf(sock)); },
      };
      if (withBefore) {
        sides.push_back(
            [&] { measureService(earlier[clients], clients, before, viaService(beforeSock)); });
      }
      if (clients == 32) sides.push_back([&] { costed(capped, 10, direct); });
      for (size_t i = 0; i < sides.size(); ++i) sides[(i + round) % sides.size()]();
    }
    CPUTimes roundEnd = HostCPU();
    stealPerRound.push_back(100.0 * (roundEnd.Steal - roundStart.Steal) /
                            std::max(1.0, roundEnd.Total - roundStart.Total));
  }
  CPUTimes runEnd = HostCPU();

  fmt::print("point select by primary key (one bound argument), queries per second\n");
  fmt::print(
      "  (trevik-db through the protocol Client: request built, answer decoded; cpu: the\n"
      "   service's CPU time per query; spin: the part of it its loops spent polling for the\n"
      "   next event on CPUs left idle, '-' when not reported; connects: connections it opened\n"
      "   per round)\n");
  // The median polling time per query, as text ("-" when the service does not report it).
  auto spinText = [](const Side& side) {
    const double v = side.spinPerQuery.empty() ? -1 : Median(side.spinPerQuery);
    return v < 0 ? std::string("-") : fmt::format("{:.1f}", v);
  };
  fmt::print("{:>8} {:>11} {:>11} {:>6} {:>8} {:>7} {:>6} {:>9}", "clients", "direct", "trevik-db",
             "ratio", "cpu us", "spin us", "cs/q", "connects");
  if (withBefore) {
    fmt::print(" {:>11} {:>6} {:>8} {:>7} {:>6} {:>9}", "before", "ratio", "cpu us", "spin us",
               "cs/q", "connects");
  }
  fmt::print("\n");
  for (int clients : counts) {
    double d = Median(plain[clients].qps);
    // At 32 clients trevik-db runs at most 10 statements at once: compare with direct on 10.
    double ref = clients == 32 ? Median(capped.qps) : d;
    fmt::print("{:>8} {:>11.0f} {:>11.0f} {:>6.2f} {:>8.1f} {:>7} {:>6.2f} {:>9.0f}", clients, d,
               Median(ours[clients].qps), Median(ours[clients].qps) / ref,
               Median(ours[clients].cpuPerQuery), spinText(ours[clients]),
               Median(ours[clients].switches), Median(ours[clients].connects));
    if (withBefore) {
      fmt::print(" {:>11.0f} {:>6.2f} {:>8.1f} {:>7} {:>6.2f} {:>9.0f}",
                 Median(earlier[clients].qps), Median(earlier[clients].qps) / ref,
                 Median(earlier[clients].cpuPerQuery), spinText(earlier[clients]),
                 Median(earlier[clients].switches), Median(earlier[clients].connects));
    }
    fmt::print("\n");
  }
  if (!capped.qps.empty()) {
    fmt::print(
        "{:>8} {:>11.0f}   (direct on 10 connections: the reference of the 32-client ratios)\n",
        "ref", Median(capped.qps));
  }
  // Where the CPU went, per query: on a machine whose CPUs are all busy, the total bounds the
  // throughput.
  fmt::print("\nCPU time per query, us (client threads + MariaDB + trevik-db = total)\n");
  fmt::print("{:>8} {:>24}   {:>30}", "clients", "direct", "trevik-db");
  if (withBefore) fmt::print("   {:>30}", "before");
  fmt::print("\n");
  auto costs = [&](const Side& side, bool service) {
    const double c = Median(side.clientPerQuery), d = Median(side.dbPerQuery),
                 sv = service ? Median(side.cpuPerQuery) : 0;
    if (service) return fmt::format("{:6.1f} + {:6.1f} + {:5.1f} = {:6.1f}", c, d, sv, c + d + sv);
    return fmt::format("{:6.1f} + {:6.1f} = {:6.1f}", c, d, c + d);
  };
  for (int clients : counts) {
    fmt::print("{:>8} {:>24}   {:>30}", clients, costs(plain[clients], false),
               costs(ours[clients], true));
    if (withBefore) fmt::print("   {:>30}", costs(earlier[clients], true));
    fmt::print("\n");
  }
  if (server.pid <= 0) fmt::print("  (MariaDB is not ours to measure: its column reads 0)\n");

  std::string steals;
  for (double st : stealPerRound) steals += fmt::format(" {:.1f}", st);
  fmt::print("steal time of the host: {:.1f}% over the run (per round:{})\n",
             100.0 * (runEnd.Steal - runStart.Steal) / std::max(1.0, runEnd.Total - runStart.Total),
             steals);

  // When the reference keeps the CPUs busy, throughput is CPUs over CPU time per query, and a
  // go-between costs each query at least one protocol exchange (client and service) on top of
  // what direct costs: measured here as `health` at the same client count. The ratio cannot
  // exceed direct / (direct + exchange), however the service is built.
  constexpr double kCPUBound = 0.9;  // share of the CPUs busy from which they are the limit
  auto reference = [&](int clients) -> Side& { return clients == 32 ? capped : plain[clients]; };
  auto ceiling = [&](int clients) {
    Side& ref = reference(clients);
    const double d = Median(ref.clientPerQuery) + Median(ref.dbPerQuery);
    const double x =
        Median(exchange[clients].clientPerQuery) + Median(exchange[clients].cpuPerQuery);
    return d / (d + x);
  };
  if (server.pid > 0) {
    fmt::print(
        "\nceiling of a go-between when the CPUs are the limit (CPU time per query, us; busy: "
        "share\n of the benchmark's CPUs in use while direct ran)\n");
    fmt::print("{:>8} {:>6} {:>8} {:>24} {:>8} {:>9}\n", "clients", "busy", "direct",
               "exchange (health)", "ceiling", "measured");
    for (int clients : counts) {
      Side& ref = reference(clients);
      const Side& x = exchange[clients];
      const double xc = Median(x.clientPerQuery), xs = Median(x.cpuPerQuery);
      // Below full use of the CPUs, latency rather than CPU time bounds throughput.
      const std::string bound = Median(ref.busy) >= kCPUBound
                                    ? fmt::format("{:.2f}", ceiling(clients))
                                    : std::string("-");
      fmt::print("{:>8} {:>5.0f}% {:>8.1f} {:>7.1f} + {:5.1f} = {:6.1f} {:>8} {:>9.2f}\n", clients,
                 100 * Median(ref.busy), Median(ref.clientPerQuery) + Median(ref.dbPerQuery), xc,
                 xs, xc + xs, bound, Median(ours[clients].qps) / Median(ref.qps));
    }
  }

  // The targets, as measured in this run; a target missed says whether the CPUs were the limit.
  auto verdict = [](bool held) { return held ? "held" : "NOT held"; };
  auto why = [&](int clients, bool held) {
    if (held || server.pid <= 0) return std::string();
    const double busy = Median(reference(clients).busy);
    if (busy < kCPUBound)
      return fmt::format(" (the CPUs were {:.0f}% busy: not the limit)", 100 * busy);
    return fmt::format(" (CPU-bound: {:.0f}% busy while direct ran; ceiling here {:.2f})",
                       100 * busy, ceiling(clients));
  };
  if (plain.count(1)) {
    double d = Median(plain[1].qps), o = Median(ours[1].qps);
    double added = 1e6 / o - 1e6 / d;
    fmt::print("\nlatency at 1 client: direct {:.1f} us, trevik-db {:.1f} us, added {:.1f} us",
               1e6 / d, 1e6 / o, added);
    if (withBefore)
      fmt::print(" (before: added {:.1f} us)", 1e6 / Median(earlier[1].qps) - 1e6 / d);
    fmt::print("\ntarget 1 client, added <= 15 us and ratio >= 0.90: {}\n",
               verdict(added <= 15 && o / d >= 0.9));
  }
  if (plain.count(8)) {
    const bool held = Median(ours[8].qps) / Median(plain[8].qps) >= 0.8;
    fmt::print("target 8 clients, ratio >= 0.80: {}{}\n", verdict(held), why(8, held));
  }
  if (plain.count(32)) {
    const bool held = Median(ours[32].qps) / Median(capped.qps) >= 0.9;
    fmt::print("target 32 clients, ratio to direct on 10 >= 0.90: {}{}\n", verdict(held),
               why(32, held));
  }
  for (int clients : {1, 8, 32}) {
    if (!ours.count(clients)) continue;
    const double cpu = Median(ours[clients].cpuPerQuery);
    fmt::print(
        "target service CPU per query at {} clients <= 20 us: {} ({:.1f} us, {} us of it "
        "polling idle CPUs)\n",
        clients, verdict(cpu <= 20), cpu, spinText(ours[clients]));
  }

  // Many clients on one app: 500 at once against its 10 connections, beside direct on 500 and
  // on 10 connections. DB_BENCH_MANY=0 skips it.
  const int many = std::getenv("DB_BENCH_MANY") ? std::atoi(std::getenv("DB_BENCH_MANY")) : 500;
  if (many > 0) {
    Side d500, d10, o500, b500;
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::function<void()>> sides = {
          [&] { costed(d500, many, direct); },
          [&] { costed(d10, 10, direct); },
          [&] { measureService(o500, many, svc, viaService(sock)); },
      };
      if (withBefore)
        sides.push_back([&] { measureService(b500, many, before, viaService(beforeSock)); });
      for (size_t i = 0; i < sides.size(); ++i) sides[(i + round) % sides.size()]();
    }
    fmt::print("\n{} clients on one app (point select), queries per second and p99 latency\n",
               many);
    fmt::print("  direct on {}:  {:>9.0f} q/s  p99 {:7.2f} ms\n", many, Median(d500.qps),
               Median(d500.p99));
    fmt::print("  direct on 10:   {:>9.0f} q/s  p99 {:7.2f} ms\n", Median(d10.qps),
               Median(d10.p99));
    fmt::print(
        "  trevik-db:      {:>9.0f} q/s  p99 {:7.2f} ms  ratio to direct on 10 {:.2f}, p99 "
        "{:.1f}x direct on {}\n",
        Median(o500.qps), Median(o500.p99), Median(o500.qps) / Median(d10.qps),
        Median(o500.p99) / std::max(1e-3, Median(d500.p99)), many);
    const bool held =
        Median(o500.qps) / Median(d10.qps) >= 0.9 && Median(o500.p99) <= 5 * Median(d500.p99);
    fmt::print("  target: ratio to direct on 10 >= 0.90 and p99 <= 5x direct's: {}\n",
               verdict(held));
    if (withBefore) {
      fmt::print("  before:         {:>9.0f} q/s  p99 {:7.2f} ms  ratio to direct on 10 {:.2f}\n",
                 Median(b500.qps), Median(b500.p99), Median(b500.qps) / Median(d10.qps));
    }
  }

  // A neighbour in trouble: app A's point selects (8 clients) while app B has 200 requests on
  // a database that accepts TCP and never speaks, then while 100 SELECT SLEEP(6) run on B.
  // Each service in turn (the earlier one last: its workers stay held after the load ends).
  // DB_BENCH_NEIGHBOUR=0 skips it.
  const bool neighbour =
      !std::getenv("DB_BENCH_NEIGHBOUR") || std::atoi(std::getenv("DB_BENCH_NEIGHBOUR")) != 0;
  if (neighbour) {
    std::vector<std::pair<std::string, std::string>> services = {{"trevik-db", sock}};
    if (withBefore) services.emplace_back("before", beforeSock);
    fmt::print(
        "\napp A's point selects (8 clients) beside a neighbour app B in trouble: p99 ms "
        "(answers per second)\n");
    fmt::print("{:>10} {:>18} {:>26} {:>26}\n", "", "B quiet", "B: 200 on a silent db",
               "B: 100 SELECT SLEEP(6)");
    for (const auto& [name, socket] : services) {
      // No warm-up under load: each call may take seconds there (the quiet round warmed up).
      auto measureA = [&, socket = socket](int warmUp) {
        const std::string body =
            queryFrame("bench", kPointSQL, 20000, trevik::protocol::Json::array({7.0}));
        Run r = throughput(
            8, std::max(runTime, std::chrono::milliseconds(2000)),
            [&](int) {
              auto c = std::make_shared<Tolerant>(socket);
              return [c, body](int) { c->call(body); };
            },
            warmUp);
        return fmt::format("{:8.2f} ({:7.0f})", r.p99Ms, r.qps);
      };
      // Load on B: `n` clients, each sending `sql` again and again until ended.
      auto loadB = [&, socket = socket](const std::string& app, const std::string& sql, int n) {
        struct Load {
          std::atomic<bool> stop{false};
          std::vector<std::shared_ptr<Tolerant>> conns;
          std::vector<std::thread> threads;
          ~Load() {
            stop = true;
            for (auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
            for (auto& t : threads) t.join();
          }
        };
        auto load = std::make_unique<Load>();
        const std::string body = queryFrame(app, sql, 10000);
        for (int i = 0; i < n; ++i) {
          load->conns.push_back(std::make_shared<Tolerant>(socket));
          load->threads.emplace_back([c = load->conns.back(), body, l = load.get()] {
            while (!l->stop && c->call(body)) {
            }
          });
        }
        std::this_thread::sleep_for(1s);  // the load in place
        return load;
      };
      const std::string quiet = measureA(50);
      std::string silent, sleeping;
      {
        auto load = loadB("silent", "SELECT 1", 200);
        silent = measureA(0);
      }
      {
        auto load = loadB("sleepy", "SELECT SLEEP(6)", 100);
        sleeping = measureA(0);
      }
      fmt::print("{:>10} {:>18} {:>26} {:>26}\n", name, quiet, silent, sleeping);
    }
  }

  // The 10,000-row result: statement without arguments, so both send it as text.
  const int kRepeats =
      std::getenv("DB_BENCH_REPEATS") ? std::atoi(std::getenv("DB_BENCH_REPEATS")) : 20;
  // DB_BENCH_REPEATS=0 skips it.
  if (kRepeats > 0) {
    ViaService big(sock);
    Direct conn(server, db);
    auto timeIt = [&](auto fn) {
      fn();  // warm-up
      auto start = Clock::now();
      for (int i = 0; i < kRepeats; ++i) fn();
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRepeats;
    };
    double serviceMs = timeIt([&] {
      if (big.call({{"app_id", "bench"}, {"query", kBigSQL}}) != 10000) die("trevik-db: rows");
    });
    // The same exchange read as a raw frame: what the service costs without the caller's decoding.
    int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
      if (::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect trevik-db");
    }
    const std::string bigReq = *trevik::protocol::Encode(
        trevik::protocol::NewRequest("query", {{"app_id", "bench"}, {"query", kBigSQL}}));
    size_t rawBytes = 0;
    double rawMs = timeIt([&] {
      trevik::protocol::FdStream stream(raw);
      if (!trevik::protocol::writeMessage(stream, bigReq).ok()) die("write");
      auto body = trevik::protocol::readMessage(stream);
      if (!body.ok()) die("read");
      rawBytes = body->size();
    });
    ::close(raw);
    double directMs = timeIt([&] {
      if (mysql_real_query(conn.m, kBigSQL, std::strlen(kBigSQL))) die(mysql_error(conn.m));
      MYSQL_RES* r = mysql_store_result(conn.m);
      size_t rows = 0, bytes = 0;
      while (MYSQL_ROW row = mysql_fetch_row(r)) {
        unsigned long* l = mysql_fetch_lengths(r);
        for (unsigned i = 0; i < 5; ++i) bytes += row[i] ? l[i] : 0;
        ++rows;
      }
      mysql_free_result(r);
      if (rows != 10000 || bytes == 0) die("direct: rows");
    });
    fmt::print("\n10,000-row result (no arguments, {} KiB of JSON)\n", rawBytes / 1024);
    fmt::print("  direct (text protocol, rows fetched):    {:8.2f} ms\n", directMs);
    fmt::print("  trevik-db, answer decoded by the caller: {:8.2f} ms  ratio of time {:.2f}\n",
               serviceMs, serviceMs / directMs);
    fmt::print("  trevik-db, answer read as a raw frame:   {:8.2f} ms  ratio of time {:.2f}\n",
               rawMs, rawMs / directMs);
  }

  long rss = peakRSSKiB(svc);
  fmt::print("peak RSS of trevik-db during the run: {:.1f} MiB\n", rss / 1024.0);

  for (pid_t p : {svc, before}) {
    if (p <= 0) continue;
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
  {
    MYSQL* m = connectTCP(server, nullptr);
    exec(m, "DROP DATABASE " + db);
    mysql_close(m);
  }
  stopServer(server);
  std::filesystem::remove_all(cfg);
  return 0;
}
