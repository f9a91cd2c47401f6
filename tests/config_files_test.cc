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
std::string BombUnder(const std::string& key) { return key + ":\n" + AliasBomb("  ", 10, 10); }

TEST(ConfigFilesTest, AliasBombsInQueriesAndSchemaLeaveTheServiceServing) {
  TempDir dir;
  const std::string root = dir / "config";
  WriteFile(root + "/apps/a/app.yaml", "app: a\n");
  WriteFile(root + "/apps/a/queries/bomb.yaml", BombUnder("list"));
  WriteFile(root + "/apps/a/queries/tasks.yaml", "list: SELECT 1\n");
  WriteFile(root + "/apps/a/schema.yaml", BombUnder("tables"));
  WriteFile(root + "/apps/b/app.yaml", "app: b\n");
  const std::string sock = dir / "db.sock";
  Process db(TREVIK_DB_BIN, {"-socket", sock, "-config", root, "-logs-socket", dir / "logs.sock"});
  ASSERT_TRUE(db.WaitForOutput("trevik-db started on " + sock, 20s)) << db.Output();
  Answer health = CallRaw(sock, "health");
  EXPECT_TRUE(health.ok()) << health.Raw;
  EXPECT_EQ(db.Stop(SIGTERM), 0) << db.Output();
}

TEST(ConfigFilesTest, AnAliasBombInAppYamlEndsTheStartUpNamingTheApp) {
  TempDir dir;
  const std::string root = dir / "config";
  WriteFile(root + "/apps/a/app.yaml", "app: a\n");
  WriteFile(root + "/apps/bomb/app.yaml", "app: bomb\n" + BombUnder("extra"));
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
