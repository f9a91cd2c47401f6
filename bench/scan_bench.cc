// The console's database scan against databases of growing size: the introspection through the
// real trevik-db with schema.yaml written, then the three generators, side by side. Gives the
// cost per table that the scan's time limit (kIntrospectTimeoutMs) has to cover, against the
// 5 s every other service call gets. Run under tests/harness/with-servers (make bench):
//   scan_bench <trevik-db binary>
#include <fcntl.h>
#include <mysql.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/provision/generators.h"
#include "internal/provision/schema_scan.h"

namespace {

using Clock = std::chrono::steady_clock;

// Callers need no failure branch after it: env can return its pointer and main can dereference the
// scan's count, because control never comes back.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "scan_bench: %s\n", msg.c_str());
  std::exit(1);
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) die(std::string(name) + " not set: run under tests/harness/with-servers");
  return v;
}

// For a string of several statements this sees the outcome of the first one only. The other
// results stay pending on the connection, and the caller has to fetch them before the next exec.
void exec(MYSQL* m, const std::string& sql) {
  if (mysql_query(m, sql.c_str()) != 0) die(sql + ": " + mysql_error(m));
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: scan_bench <trevik-db binary>");
  const std::string host = env("TREVIK_TEST_MYSQL_HOST");
  const int port = std::atoi(env("TREVIK_TEST_MYSQL_PORT"));
  const std::string user = env("TREVIK_TEST_MYSQL_USER");
  const std::string password = env("TREVIK_TEST_MYSQL_PASSWORD");
  mysql_library_init(0, nullptr, nullptr);
  MYSQL* m = mysql_init(nullptr);
  // Without this the client library takes the host name "localhost" to mean the Unix socket and
  // ignores the port.
  unsigned int proto = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  // No default database is selected, so each statement below spells out its database name. The
  // multi-statement flag is what lets one exec carry a whole batch of CREATE TABLEs.
  if (!mysql_real_connect(m, host.c_str(), user.c_str(), password.c_str(), nullptr, port, nullptr,
                          CLIENT_MULTI_STATEMENTS)) {
    die(std::string("connect: ") + mysql_error(m));
  }

  const std::string dir =
      std::filesystem::temp_directory_path() / ("scan_bench." + std::to_string(::getpid()));
  const std::string root = dir + "/config";
  std::filesystem::create_directories(root + "/apps/bench");
  std::printf("%8s %14s %10s %14s %10s %8s\n", "tables", "scan ms", "ms/table", "generate ms",
              "ms/table", "ratio");
  for (int tables : {50, 200, 800}) {
    const std::string db =
        "scan_bench_" + std::to_string(::getpid()) + "_" + std::to_string(tables);
    exec(m, "CREATE DATABASE " + db);
    // Must come before the batches, whose foreign keys refer to it. It also makes the database one
    // table larger than the loop's number, 51 for 50.
    exec(m, "CREATE TABLE " + db +
                ".users (id INT AUTO_INCREMENT PRIMARY KEY, email VARCHAR(100) UNIQUE)");
    std::string ddl;
    for (int i = 0; i < tables; ++i) {
      ddl +=
          "CREATE TABLE " + db + ".t" + std::to_string(i) +
          " (id INT AUTO_INCREMENT PRIMARY KEY, user_id INT NOT NULL, title VARCHAR(200) NOT NULL,"
          " body TEXT, position INT DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
          " deleted_at DATETIME NULL, slug VARCHAR(50) UNIQUE,"
          " FOREIGN KEY (user_id) REFERENCES " +
          db + ".users (id));";
      // Sends the DDL 50 tables at a time: i = 49, 99 and so on, which is 4 batches for 200
      // tables. The second condition flushes a remainder if a size is not a multiple of 50.
      if (i % 50 == 49 || i == tables - 1) {
        exec(m, ddl);
        // The connection refuses a new query while results are pending. CREATE TABLE returns no
        // rows, so stepping past each result is enough.
        while (mysql_next_result(m) == 0) {
        }
        ddl.clear();
      }
    }
    {
      // Both streams are temporaries, closed at the end of their statement, so the files are
      // complete before the child starts.
      std::ofstream(dir + "/pass") << password;
      std::ofstream(root + "/apps/bench/app.yaml")
          << "app: bench\ndatabase:\n    host: \"" << host << "\"\n    port: " << port
          << "\n    user: \"" << user << "\"\n    password_file: " << dir
          << "/pass\n    name: " << db << "\n";
    }
    const std::string sock = dir + "/db.sock";
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(argv[1], argv[1], "-socket", sock.c_str(), "-config", root.c_str(), "-logs-socket",
              "", static_cast<char*>(nullptr));
      // Reached only if execl fails. _Exit skips the stdio flush, which could otherwise print the
      // parent's buffered table header a second time.
      std::_Exit(127);
    }
    // Waits at most 200 × 50 ms = 10 s, before t0, so the service's startup is not counted as scan
    // time.
    for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    trevik::protocol::Pool pool(sock, 2);
    const auto t0 = Clock::now();
    auto count = trevik::provision::ScanAndGenerateSchema(trevik::base::Context::Background(),
                                                          &pool, root, "bench");
    const auto t1 = Clock::now();
    if (!count.ok()) die("scan: " + std::string(count.status().message()));
    // The braced list runs all three generators, in this order, before the first status is
    // checked.
    for (auto s : {trevik::provision::GenerateQueriesFromSchema(root, "bench"),
                   trevik::provision::UpdateLoginData(root, "bench"),
                   trevik::provision::GenerateRoutesFromSchema(root, "bench")}) {
      if (!s.ok()) die("generate: " + std::string(s.message()));
    }
    const auto t2 = Clock::now();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    exec(m, "DROP DATABASE " + db);
    // The config directory is shared by all sizes, so the query files go before the next round
    // generates its own.
    std::filesystem::remove_all(root + "/apps/bench/queries");
    std::printf("%8d %14.1f %10.2f %14.1f %10.2f %8.1f\n", *count, ms(t1 - t0),
                ms(t1 - t0) / *count, ms(t2 - t1), ms(t2 - t1) / *count, ms(t1 - t0) / ms(t2 - t1));
  }
  std::printf(
      "scan ms: introspect through trevik-db and schema.yaml written; generate ms: the "
      "query files, login data and routes; ratio: scan / generate\n");
  mysql_close(m);
  std::filesystem::remove_all(dir);
  return 0;
}
