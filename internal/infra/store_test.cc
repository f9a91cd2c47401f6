/*
 * Runs the store against real SQLite files in temporary directories, checking the schema, round
 * trips, constraints, ordering, locking and closing. The usual path is to write through the store,
 * then look at the file over a second plain connection, or to plant odd values over that
 * connection and read them back through the store. Both sides share only the file, so a value the
 * store converts on the way in and out is also checked as stored. Tests that need a special path,
 * time zone or damaged file open the store themselves; the rest get a freshly opened one from the
 * fixture.
 */
#include "internal/infra/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "absl/strings/str_cat.h"
#include "tests/support/support.h"

namespace trevik::infra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using trevik::testing::TempDir;

// Direct SQL on the file, to look at what the store wrote and to plant what it never would.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    // The store may hold the file lock at that moment, so wait for it as the store's own
    // connections do.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close(db_); }
  // ASSERT_EQ returns from this function only. After a failed statement the calling test is marked
  // as failed but carries on.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }
  // The first column of the first row as text, "NULL" for NULL, "<none>" without row.
  std::string One(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::string out = "<none>";
    if (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      // The text belongs to the statement, so it is copied into out before the finalize below
      // frees it.
      out = t == nullptr ? "NULL" : reinterpret_cast<const char*>(t);
    }
    // sqlite3_close refuses to close a connection that still has open statements, so each call
    // must finalize its own.
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Builds a record in memory without storing it. Server names are unique in the table, so tests
// that store several must pass different names; "alpha" gives the key file "/keys/alpha". Fields
// not set here keep their defaults, which several tests rely on, such as an empty VpnIP.
Server MakeServer(const std::string& name) {
  Server s;
  s.Name = name;
  s.Host = "10.0.0.1";
  s.SSHKeyFile = "/keys/" + name;
  return s;
}

// Gives each test its own directory, file and open store, so ids and row counts start afresh and
// tests can count whole tables.
class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so tests can use db_ without
  // checking it for null.
  void SetUp() override {
    path_ = dir_.path() + "/infra.db";
    auto db = Store::Open(path_);
    ASSERT_TRUE(db.ok()) << db.status();
    db_ = *std::move(db);
  }
  // Returns the record as CreateServer left it, with ID and times filled in, so callers can use
  // the ID as a foreign key and compare timestamps later.
  Server AddServer(const std::string& name) {
    Server s = MakeServer(name);
    EXPECT_TRUE(db_->CreateServer(s).ok());
    return s;
  }
  // The server must exist already, or the foreign key rejects the row. Using name for IncusName as
  // well means that names must differ within one server.
  Container AddContainer(int64_t serverID, const std::string& name) {
    Container c;
    c.ServerID = serverID;
    c.Name = name;
    c.IncusName = name;
    EXPECT_TRUE(db_->CreateContainer(c).ok());
    return c;
  }

  // Members are destroyed in reverse order, so db_ closes its connections before dir_ goes away.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> db_;
};

// Two missing levels, a and b, show that parents are created too, not just the last directory.
TEST(OpenTest, CreatesDirectoryAndSchema) {
  TempDir dir;
  const std::string path = dir.path() + "/a/b/infra.db";
  auto db = Store::Open(path);
  ASSERT_TRUE(db.ok()) << db.status();
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/a/b").c_str(), &st), 0);
  // The process umask takes bits away from 0755: with 022 the mode stays 0755, with 077 it becomes
  // 0700. The mask can only be read by setting it, so the lambda sets 0 and puts the old value
  // straight back.
  EXPECT_EQ(
      st.st_mode & 0777, 0755 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  Raw raw(path);
  // The sorted subquery turns the table names into one string that a single comparison can check.
  // SQLite's internal tables are filtered out; a migration that adds a table has to extend this
  // list.
  EXPECT_EQ(raw.One("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                    "WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "app_bindings containers nginx_configs schema_migrations servers");
  EXPECT_EQ(raw.One("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                    "WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name)"),
            "idx_app_bindings_app idx_containers_server idx_nginx_configs_domain "
            "idx_nginx_configs_server");
}

// Migrations run three times on one file here: in the first Open, by hand, and in the second Open.
// The row must survive them all.
TEST(OpenTest, ReopenKeepsRowsAndMigratesAgain) {
  TempDir dir;
  const std::string path = dir.path() + "/infra.db";
  {
    auto db = Store::Open(path);
    ASSERT_TRUE(db.ok());
    Server s = MakeServer("keep");
    ASSERT_TRUE((*db)->CreateServer(s).ok());
    ASSERT_TRUE((*db)->Migrate().ok());
    // The first handle is closed before the reopen, so the row has to come from the file rather
    // than from a shared connection.
    ASSERT_TRUE((*db)->Close().ok());
  }
  auto db = Store::Open(path);
  ASSERT_TRUE(db.ok()) << db.status();
  auto list = (*db)->ListServers();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "keep");
}

// Each block breaks a different stage of Open, and the prefix of the message tells which stage
// failed.
TEST(OpenTest, BadFilesFailAtOpen) {
  TempDir dir;
  {
    const std::string path = dir.path() + "/garbage.db";
    // SQLite does not read the header when it opens a file, so these 4096 bytes get past the open
    // and fail only when ping reads the schema.
    std::ofstream(path) << std::string(4096, 'x');
    auto db = Store::Open(path);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.status().message(), "ping database: file is not a database");
  }
  {
    // A directory where the file should be cannot be opened as a database.
    const std::string path = dir.path() + "/adir";
    fs::create_directory(path);
    // Here opening the connection itself fails, yet the prefix is still "ping database", because
    // the first connection is opened by the acquire call inside ping.
    auto db = Store::Open(path);
    ASSERT_FALSE(db.ok());
    EXPECT_THAT(std::string(db.status().message()), StartsWith("ping database: "));
  }
  {
    // A file where the directory should be.
    std::ofstream(dir.path() + "/plain") << "x";
    auto db = Store::Open(dir.path() + "/plain/infra.db");
    ASSERT_FALSE(db.ok());
    // mkdir reports that the path exists, stat shows that it is no directory, and makeDirs then
    // stops with ENOTDIR at that component. The system's error text after the prefix is not
    // compared.
    EXPECT_THAT(std::string(db.status().message()),
                StartsWith("create db directory: mkdir " + dir.path() + "/plain: "));
  }
  {
    // An older file whose containers table lacks server_id: the index statement fails.
    const std::string path = dir.path() + "/old.db";
    { Raw(path).Exec("CREATE TABLE containers (id INTEGER PRIMARY KEY, name TEXT)"); }
    auto db = Store::Open(path);
    ASSERT_FALSE(db.ok());
    // Statements are counted from 1, so 5 is the fifth entry of the migration list. Inserting a
    // statement before it changes this number.
    EXPECT_EQ(db.status().message(),
              "migrate database: migration 5 failed: no such column: server_id");
  }
}

TEST_F(StoreTest, ServerRoundTripWithNulls) {
  Server s = MakeServer("alpha");
  s.SSHPort = 2222;
  s.SSHUser = "";  // stored as given, not replaced by the column default
  s.HasNginx = true;
  absl::Time before = absl::Now();
  ASSERT_TRUE(db_->CreateServer(s).ok());
  EXPECT_GT(s.ID, 0);
  EXPECT_GE(s.CreatedAt, before);
  EXPECT_EQ(s.CreatedAt, s.UpdatedAt);

  Raw raw(path_);
  EXPECT_EQ(raw.One(absl::StrCat("SELECT vpn_ip FROM servers WHERE id = ", s.ID)), "NULL");
  // quote() tells an empty string from NULL: the first prints as two quote marks, the second as
  // the word NULL.
  EXPECT_EQ(raw.One(absl::StrCat("SELECT quote(ssh_user) FROM servers WHERE id = ", s.ID)), "''");
  // In SQL || joins text and is not a logical or: has_nginx 1 and has_incus 0 give "10".
  EXPECT_EQ(raw.One(absl::StrCat("SELECT has_nginx || has_incus FROM servers WHERE id = ", s.ID)),
            "10");

  auto got = db_->GetServer(s.ID);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  const Server& g = **got;
  EXPECT_EQ(g.Name, "alpha");
  EXPECT_EQ(g.VpnIP, "");
  EXPECT_EQ(g.SSHPort, 2222);
  EXPECT_EQ(g.SSHUser, "");
  EXPECT_TRUE(g.HasNginx);
  EXPECT_FALSE(g.HasIncus);
  EXPECT_EQ(g.Status, "unknown");
  EXPECT_EQ(g.CreatedAt, s.CreatedAt);
  EXPECT_EQ(g.UpdatedAt, s.UpdatedAt);
  // An empty VpnIP is left out of the JSON altogether rather than written as an empty string.
  EXPECT_FALSE(ToJson(g).contains("vpn_ip"));

  auto list = db_->ListServers();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].VpnIP, "");

  // The same record is stored again under a new name, since the old one is taken.
  s.Name = "beta";
  s.VpnIP = "10.8.0.3";
  ASSERT_TRUE(db_->CreateServer(s).ok());
  // This also shows that the second create replaced s.ID: with the old id the query would find the
  // first row and its NULL.
  EXPECT_EQ(raw.One(absl::StrCat("SELECT vpn_ip FROM servers WHERE id = ", s.ID)), "10.8.0.3");
}

TEST_F(StoreTest, NotFoundIsNoError) {
  auto s = db_->GetServer(42);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->has_value());
  auto c = db_->GetContainer(42);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->has_value());
  auto n = db_->GetNginxConfigByDomain(42, "x.example");
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->has_value());
  auto l = db_->ListContainersByServer(42);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->empty());
}

TEST_F(StoreTest, ConstraintViolationsWriteNothing) {
  Server a = AddServer("dup");
  Server again = MakeServer("dup");
  absl::Status st = db_->CreateServer(again);
  EXPECT_EQ(st.message(), "insert server: UNIQUE constraint failed: servers.name");
  EXPECT_EQ(st.code(), absl::StatusCode::kAlreadyExists);
  // A failed insert must leave the caller's record without an id, so it cannot be mistaken for a
  // stored one.
  EXPECT_EQ(again.ID, 0);

  AddContainer(a.ID, "web");
  Container c;
  c.ServerID = a.ID;
  // Only the pair of server_id and incus_name has to be unique. The display name differs here and
  // the insert is still refused.
  c.Name = "other display name";
  c.IncusName = "web";
  EXPECT_EQ(db_->CreateContainer(c).message(),
            "insert container: UNIQUE constraint failed: containers.server_id, "
            "containers.incus_name");
  c.ServerID = 999;
  c.IncusName = "orphan";
  EXPECT_EQ(db_->CreateContainer(c).message(), "insert container: FOREIGN KEY constraint failed");

  NginxConfig n;
  n.ServerID = a.ID;
  n.Domain = "shop.example";
  ASSERT_TRUE(db_->CreateNginxConfig(n).ok());
  NginxConfig n2 = n;
  EXPECT_EQ(db_->CreateNginxConfig(n2).message(),
            "insert nginx config: UNIQUE constraint failed: nginx_configs.server_id, "
            "nginx_configs.domain");
  n2.ServerID = 999;
  EXPECT_EQ(db_->CreateNginxConfig(n2).message(),
            "insert nginx config: FOREIGN KEY constraint failed");

  Raw raw(path_);
  // One row per table is left, from the inserts that succeeded; the refused ones added none.
  EXPECT_EQ(raw.One("SELECT count(*) FROM servers"), "1");
  EXPECT_EQ(raw.One("SELECT count(*) FROM containers"), "1");
  EXPECT_EQ(raw.One("SELECT count(*) FROM nginx_configs"), "1");
}

TEST_F(StoreTest, ListsAreOrderedByteWise) {
  for (const char* name : {"b", "B", "a", "A1"}) AddServer(name);
  auto servers = db_->ListServers();
  ASSERT_TRUE(servers.ok());
  std::vector<std::string> names;
  for (const Server& s : *servers) names.push_back(s.Name);
  // Byte order puts capitals first: 'A' is 0x41, 'B' 0x42, 'a' 0x61 and 'b' 0x62. A case-blind
  // order would mix them.
  EXPECT_THAT(names, ElementsAre("A1", "B", "a", "b"));

  Server s1 = (*servers)[0], s2 = (*servers)[1];
  AddContainer(s2.ID, "zeta");
  AddContainer(s1.ID, "mid");
  AddContainer(s2.ID, "alpha");
  AddContainer(s1.ID, "Mid");
  auto all = db_->ListAllContainers();
  ASSERT_TRUE(all.ok());
  std::vector<std::string> order;
  for (const Container& c : *all) order.push_back(absl::StrCat(c.ServerID, "/", c.Name));
  // All containers are sorted by server id first, then by name, and not by server name. If ids
  // follow insertion order, "B" has 2 and "A1" has 4, so the result is 2/alpha, 2/zeta, 4/Mid,
  // 4/mid. Working out lo and hi keeps the test free of that assumption.
  int64_t lo = std::min(s1.ID, s2.ID), hi = std::max(s1.ID, s2.ID);
  const std::string loA = lo == s1.ID ? "Mid" : "alpha", loB = lo == s1.ID ? "mid" : "zeta";
  const std::string hiA = hi == s1.ID ? "Mid" : "alpha", hiB = hi == s1.ID ? "mid" : "zeta";
  EXPECT_THAT(order, ElementsAre(absl::StrCat(lo, "/", loA), absl::StrCat(lo, "/", loB),
                                 absl::StrCat(hi, "/", hiA), absl::StrCat(hi, "/", hiB)));
  auto ofS2 = db_->ListContainersByServer(s2.ID);
  ASSERT_TRUE(ofS2.ok());
  ASSERT_EQ(ofS2->size(), 2u);
  EXPECT_EQ((*ofS2)[0].Name, "alpha");
  EXPECT_EQ((*ofS2)[1].Name, "zeta");
}

TEST_F(StoreTest, ContainerNullsAndStatus) {
  Server s = AddServer("host");
  Container c;
  c.ServerID = s.ID;
  c.Name = "Web";
  c.IncusName = "web-1";
  ASSERT_TRUE(db_->CreateContainer(c).ok());
  Raw raw(path_);
  // Empty fields are not all stored alike: ip and vpn_ip become NULL, while image is kept as an
  // empty string.
  EXPECT_EQ(raw.One(absl::StrCat("SELECT coalesce(ip, 'NULL') || ',' || coalesce(vpn_ip, 'NULL')"
                                 " || ',' || quote(image) FROM containers WHERE id = ",
                                 c.ID)),
            "NULL,NULL,''");
  // The store writes no NULL image itself, so one is planted to check that reading turns it into
  // an empty string.
  raw.Exec(absl::StrCat("UPDATE containers SET image = NULL WHERE id = ", c.ID));
  auto got = db_->GetContainer(c.ID);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->IP, "");
  EXPECT_EQ((*got)->Image, "");
  EXPECT_EQ((*got)->Status, "unknown");
  EXPECT_EQ((*got)->CreatedAt, c.CreatedAt);

  ASSERT_TRUE(db_->UpdateContainerStatus(c.ID, std::string(kContainerRunning)).ok());
  got = db_->GetContainer(c.ID);
  EXPECT_EQ((*got)->Status, "running");
  EXPECT_GT((*got)->UpdatedAt, c.UpdatedAt);
  EXPECT_EQ((*got)->CreatedAt, c.CreatedAt);

  // Unknown ids: nothing matches, nothing fails.
  EXPECT_TRUE(db_->UpdateContainerStatus(9999, "stopped").ok());
  EXPECT_TRUE(db_->UpdateServerStatus(9999, "online").ok());
  EXPECT_TRUE(db_->DeleteServer(9999).ok());
  // Shows that the updates with unknown ids did not touch the rows that do exist.
  EXPECT_EQ(raw.One("SELECT count(*) FROM containers WHERE status = 'stopped'"), "0");
  EXPECT_EQ(raw.One("SELECT count(*) FROM servers WHERE status = 'online'"), "0");
}

TEST_F(StoreTest, ServerStatusUpdate) {
  Server s = AddServer("st");
  ASSERT_TRUE(db_->UpdateServerStatus(s.ID, std::string(kServerOffline)).ok());
  auto got = db_->GetServer(s.ID);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Status, "offline");
  EXPECT_GT((*got)->UpdatedAt, s.UpdatedAt);
  EXPECT_EQ((*got)->CreatedAt, s.CreatedAt);
}

TEST_F(StoreTest, NginxConfigLifecycle) {
  Server s = AddServer("web");
  NginxConfig n;
  n.ServerID = s.ID;
  n.Domain = "Shop.example";
  n.SSLEnabled = false;
  n.Status = std::string(kNginxActive);
  ASSERT_TRUE(db_->CreateNginxConfig(n).ok());
  Raw raw(path_);
  // Three empty text fields are stored as NULL and ssl_enabled as 0, which join to
  // "NULLNULLNULL0". Without coalesce a single NULL would make the whole result NULL.
  EXPECT_EQ(raw.One(absl::StrCat("SELECT coalesce(template, 'NULL') || coalesce(upstream, 'NULL')"
                                 " || coalesce(config_content, 'NULL') || ssl_enabled "
                                 "FROM nginx_configs WHERE id = ",
                                 n.ID)),
            "NULLNULLNULL0");

  auto miss = db_->GetNginxConfigByDomain(s.ID, "shop.example");  // letter case differs
  ASSERT_TRUE(miss.ok());
  EXPECT_FALSE(miss->has_value());
  auto got = db_->GetNginxConfigByDomain(s.ID, "Shop.example");
  ASSERT_TRUE(got.ok() && got->has_value());
  // The update writes every column, so it starts from a full copy of the stored row; a record with
  // only Upstream set would overwrite the rest.
  NginxConfig g = **got;
  EXPECT_FALSE(g.SSLEnabled);
  EXPECT_EQ(g.Type, "proxy");
  EXPECT_EQ(g.Status, "active");

  absl::Time created = g.CreatedAt;
  g.Upstream = "http://10.0.0.5:8080";
  ASSERT_TRUE(db_->UpdateNginxConfig(g).ok());
  EXPECT_GT(g.UpdatedAt, created);
  got = db_->GetNginxConfigByDomain(s.ID, "Shop.example");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Upstream, "http://10.0.0.5:8080");
  EXPECT_EQ((*got)->Status, "active");  // the other fields kept their values
  EXPECT_FALSE((*got)->SSLEnabled);
  EXPECT_EQ((*got)->CreatedAt, created);
  EXPECT_EQ((*got)->UpdatedAt, g.UpdatedAt);

  g.Upstream = "";  // back to NULL
  ASSERT_TRUE(db_->UpdateNginxConfig(g).ok());
  EXPECT_EQ(raw.One(absl::StrCat("SELECT upstream FROM nginx_configs WHERE id = ", g.ID)), "NULL");

  NginxConfig other = n;
  other.Domain = "api.example";
  ASSERT_TRUE(db_->CreateNginxConfig(other).ok());
  // Copied after the create, so it carries the id of the api.example row. Renaming that row to
  // Shop.example collides with the first site.
  NginxConfig clash = other;
  clash.Domain = "Shop.example";
  EXPECT_EQ(db_->UpdateNginxConfig(clash).message(),
            "update nginx config: UNIQUE constraint failed: nginx_configs.server_id, "
            "nginx_configs.domain");
  auto list = db_->ListNginxConfigsByServer(s.ID);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Domain, "Shop.example");  // 'S' sorts before 'a'
  EXPECT_EQ((*list)[1].Domain, "api.example");
}

TEST_F(StoreTest, DeleteServerCascades) {
  Server keep = AddServer("keep");
  Server gone = AddServer("gone");
  AddContainer(gone.ID, "c1");
  AddContainer(keep.ID, "c2");
  NginxConfig n;
  n.ServerID = gone.ID;
  n.Domain = "gone.example";
  ASSERT_TRUE(db_->CreateNginxConfig(n).ok());
  Raw raw(path_);
  // The store has no method for app_bindings, so the row is added directly.
  raw.Exec(absl::StrCat("INSERT INTO app_bindings (app_id, server_id, type) VALUES ('a', ", gone.ID,
                        ", 'x')"));

  ASSERT_TRUE(db_->DeleteServer(gone.ID).ok());
  EXPECT_EQ(raw.One("SELECT count(*) FROM containers"), "1");
  EXPECT_EQ(raw.One("SELECT count(*) FROM nginx_configs"), "0");
  EXPECT_EQ(raw.One("SELECT coalesce(server_id, 'NULL') FROM app_bindings"), "NULL");
  auto left = db_->ListAllContainers();
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Name, "c2");
}

TEST_F(StoreTest, UnreadableRowFailsTheWholeList) {
  Server a = AddServer("a");
  AddServer("b");
  Raw raw(path_);
  // SQLite keeps text that is not a number even in an integer column, so the bad value shows up
  // only when the store reads the row.
  raw.Exec("UPDATE servers SET ssh_port = 'twenty-two' WHERE name = 'b'");
  auto list = db_->ListServers();
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(std::string(list.status().message()), StartsWith("scan server: "));
  EXPECT_THAT(std::string(list.status().message()), HasSubstr("twenty-two"));
  // A single get reads just its own row, so the damage in "b" does not affect "a".
  EXPECT_TRUE(db_->GetServer(a.ID).ok());

  Container c = AddContainer(a.ID, "c");
  // This connection does not switch on foreign keys, which lets it plant a server_id that refers
  // to no server.
  raw.Exec("UPDATE containers SET server_id = 'x'");
  EXPECT_THAT(std::string(db_->ListAllContainers().status().message()),
              StartsWith("scan container: "));
  EXPECT_THAT(std::string(db_->GetContainer(c.ID).status().message()),
              StartsWith("get container: "));

  NginxConfig n;
  n.ServerID = a.ID;
  n.Domain = "d";
  ASSERT_TRUE(db_->CreateNginxConfig(n).ok());
  // The flag is read strictly: 2 is neither 0 nor 1 and makes the row unreadable instead of
  // counting as true.
  raw.Exec("UPDATE nginx_configs SET ssl_enabled = 2");
  EXPECT_THAT(std::string(db_->ListNginxConfigsByServer(a.ID).status().message()),
              StartsWith("scan nginx config: "));
}

// Without an offset the time is taken as UTC. With +01:00, 10:15:30.25 becomes 09:15:30.25 UTC,
// and a date alone means midnight. Text that is no time gives ZeroTime without an error, unlike a
// bad port, which fails the read.
TEST_F(StoreTest, TimestampsReadInEveryForm) {
  Server s = AddServer("t");
  Raw raw(path_);
  struct Case {
    const char* stored;
    absl::Time want;
  } cases[] = {
      {"2025-03-04 10:15:30",
       absl::FromCivil(absl::CivilSecond(2025, 3, 4, 10, 15, 30), absl::UTCTimeZone())},
      {"2025-03-04T10:15:30.5Z",
       absl::FromCivil(absl::CivilSecond(2025, 3, 4, 10, 15, 30), absl::UTCTimeZone()) +
           absl::Milliseconds(500)},
      {"2025-03-04 10:15:30.25+01:00",
       absl::FromCivil(absl::CivilSecond(2025, 3, 4, 9, 15, 30), absl::UTCTimeZone()) +
           absl::Milliseconds(250)},
      {"2025-03-04", absl::FromCivil(absl::CivilDay(2025, 3, 4), absl::UTCTimeZone())},
      {"not a time", ZeroTime()},
  };
  for (const Case& c : cases) {
    raw.Exec(absl::StrCat("UPDATE servers SET created_at = '", c.stored, "'"));
    auto got = db_->GetServer(s.ID);
    ASSERT_TRUE(got.ok() && got->has_value()) << c.stored;
    EXPECT_EQ((*got)->CreatedAt, c.want) << c.stored;
  }
}

TEST(LocalZoneTest, WritesTheProcessZoneOffset) {
  const char* old = std::getenv("TZ");
  // A later setenv may invalidate the pointer from getenv, so the value is copied first.
  // Afterwards old serves only to tell an unset variable from an empty one.
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "Etc/GMT-1", 1);  // POSIX sign: one hour east of UTC
  TempDir dir;
  auto db = Store::Open(dir.path() + "/infra.db");
  ASSERT_TRUE(db.ok());
  Server s = MakeServer("zone");
  ASSERT_TRUE((*db)->CreateServer(s).ok());
  Raw raw(dir.path() + "/infra.db");
  std::string text = raw.One("SELECT created_at FROM servers");
  if (old != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  EXPECT_THAT(text, ::testing::EndsWith("+01:00"));
  // Comparing the full text checks the digits as well as the offset; 3600 seconds is the one hour
  // set above.
  EXPECT_EQ(text, FormatDBTime(s.CreatedAt, absl::FixedTimeZone(3600)));
  auto got = (*db)->GetServer(s.ID);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->CreatedAt, s.CreatedAt);
}

// Two handles have separate connection pools, so their writers meet only at the file lock. This
// covers sharing one handle between threads and sharing one file between handles.
TEST_F(StoreTest, ConcurrentWritersThroughOneAndTwoHandles) {
  auto second = Store::Open(path_);
  ASSERT_TRUE(second.ok());
  // Few enough writers that none starves past the 5 s busy wait on a loaded machine: SQLite's
  // busy handler is not fair, and every commit here waits for the disk.
  constexpr int kThreads = 4, kEach = 12;
  std::vector<std::vector<Server>> made(kThreads);
  std::atomic<int> failures{0};
  std::string firstError;
  std::mutex errMu;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Threads 0 and 2 use the fixture's handle, 1 and 3 the second one.
      Store* db = t % 2 == 0 ? db_.get() : second->get();
      // t and db are captured by value because they change or end with each pass of the loop,
      // while the threads run on.
      threads.emplace_back([&, t, db] {
        for (int i = 0; i < kEach; ++i) {
          Server s = MakeServer(absl::StrCat("s-", t, "-", i));
          absl::Status st = db->CreateServer(s);
          if (st.ok())
            st = [&] {
              Container c;
              c.ServerID = s.ID;
              c.Name = c.IncusName = s.Name;
              return db->CreateContainer(c);
            }();
          if (!st.ok()) {
            ++failures;
            // failures is atomic, but the string is not, so the first error text is stored under
            // the mutex.
            std::lock_guard<std::mutex> l(errMu);
            if (firstError.empty()) firstError = st.ToString();
          }
          // Each thread appends only to its own vector, and the outer one is sized beforehand, so
          // no lock is needed.
          made[t].push_back(s);
          if (i % 5 == 0) (void)db->ListServers();  // readers among the writers
        }
      });
    }
  }
  // The jthreads joined when their vector went out of scope, so all results can now be read
  // without locking.
  EXPECT_EQ(failures.load(), 0) << firstError;
  std::set<int64_t> ids;
  for (const auto& list : made) {
    for (const Server& s : list) {
      ids.insert(s.ID);
      // Each record got its own row id, not one of another thread's insert.
      auto got = db_->GetServer(s.ID);
      ASSERT_TRUE(got.ok() && got->has_value());
      EXPECT_EQ((*got)->Name, s.Name);
    }
  }
  // 4 threads with 12 records each must give 48 different ids; a repeated id would make the set
  // smaller.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  Raw raw(path_);
  // Each container has the name of its server, so a row linked to another thread's server would
  // drop out of the join and lower the count.
  EXPECT_EQ(raw.One("SELECT count(*) FROM containers c JOIN servers s ON s.id = c.server_id "
                    "AND s.name = c.name"),
            absl::StrCat(kThreads * kEach));
}

TEST_F(StoreTest, LockedFileIsWaitedOnThenReported) {
  Raw locker(path_);
  locker.Exec("BEGIN EXCLUSIVE");
  std::jthread release([&] {
    // 700 ms is long enough for the insert to meet the lock and well below the 5000 ms busy
    // timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    locker.Exec("COMMIT");
  });
  Server s = MakeServer("waited");
  EXPECT_TRUE(db_->CreateServer(s).ok());  // waits for the lock instead of failing
  // Until this join the other thread may still be using locker, so the next BEGIN has to come
  // after it.
  release.join();

  locker.Exec("BEGIN EXCLUSIVE");
  Server t = MakeServer("too-late");
  absl::Status st = db_->CreateServer(t);  // gives up after the 5-second wait
  // The lock is dropped before the list below, which could otherwise be blocked as well.
  locker.Exec("ROLLBACK");
  EXPECT_EQ(st.message(), "insert server: database is locked");
  EXPECT_EQ(st.code(), absl::StatusCode::kUnavailable);
  auto list = db_->ListServers();
  ASSERT_TRUE(list.ok());
  // Only "waited" was stored. The handle still works after the timeout, and the insert that gave
  // up left nothing behind.
  EXPECT_EQ(list->size(), 1u);
}

// Close empties the idle list and sets closed_, so a second Close has nothing to do and returns
// OK, while later operations are refused when they ask for a connection. The fixture's destructor
// closes the store once more.
TEST_F(StoreTest, ClosedHandleFails) {
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_TRUE(db_->Close().ok());
  Server s = MakeServer("late");
  EXPECT_THAT(std::string(db_->CreateServer(s).message()), StartsWith("insert server: "));
  EXPECT_FALSE(db_->ListServers().ok());
}

}  // namespace
}  // namespace trevik::infra
