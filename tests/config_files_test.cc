// Hostile configuration files through the real trevik-db: an alias bomb costs a bounded effort
// wherever it sits, and each file keeps its own way of failing. A query file or schema.yaml that
// cannot be read is skipped and the service serves; a broken app.yaml ends the start-up with
// status 1 and a message naming the app.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

// A few hundred bytes under `key` whose aliases would expand to 10^10 values.
std::string AliasBomb(const std::string& key) {
  std::string out = key + ":\n  a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    out += std::string("  ") + c + ": &" + c + " [";
    for (int k = 0; k < 10; ++k) out += std::string(k ? ", " : "") + "*" + char(c - 1);
    out += "]\n";
  }
  return out;
}

TEST(ConfigFilesTest, AliasBombsInQueriesAndSchemaLeaveTheServiceServing) {
  TempDir dir;
  const std::string root = dir / "config";
  WriteFile(root + "/apps/a/app.yaml", "app: a\n");
  WriteFile(root + "/apps/a/queries/bomb.yaml", AliasBomb("list"));
  WriteFile(root + "/apps/a/queries/tasks.yaml", "list: SELECT 1\n");
  WriteFile(root + "/apps/a/schema.yaml", AliasBomb("tables"));
  WriteFile(root + "/apps/b/app.yaml", "app: b\n");
  const std::string sock = dir / "db.sock";
  Process db(TREVIK_DB_BIN, {"-socket", sock, "-config", root, "-logs-socket", dir / "logs.sock"});
  ASSERT_TRUE(db.WaitForOutput("trevik-db started on " + sock, 20s)) << db.Output();
  Answer health = CallRaw(sock, "health");
  EXPECT_TRUE(health.ok()) << health.raw;
  EXPECT_EQ(db.Stop(SIGTERM), 0) << db.Output();
}

TEST(ConfigFilesTest, AnAliasBombInAppYamlEndsTheStartUpNamingTheApp) {
  TempDir dir;
  const std::string root = dir / "config";
  WriteFile(root + "/apps/a/app.yaml", "app: a\n");
  WriteFile(root + "/apps/bomb/app.yaml", "app: bomb\n" + AliasBomb("extra"));
  Process db(TREVIK_DB_BIN,
             {"-socket", dir / "db.sock", "-config", root, "-logs-socket", dir / "logs.sock"});
  ASSERT_EQ(db.Wait(20s), 1) << db.Output();
  EXPECT_NE(db.Output().find("load config: load bomb: yaml: line 3: document expands to more "
                             "than"),
            std::string::npos)
      << db.Output();
}

}  // namespace
}  // namespace trevik::testing
