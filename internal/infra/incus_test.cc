#include "internal/infra/incus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "absl/strings/str_cat.h"
#include "internal/infra/ssh.h"
#include "tests/support/ssh.h"

namespace trevik::infra {
namespace {

using ::testing::ElementsAre;
using testing::Env;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(ParseIncusListTest, ReadsTheMembersItUses) {
  auto list = ParseIncusList(R"([
    {"name":"web","status":"Running","type":"container","location":"none",
     "created_at":"2025-01-10T08:00:00Z","config":{"image.description":"Debian 12","x":"y"},
     "snapshots":[{},{},{}],"unrelated":{"deep":[1,2]},
     "state":{"network":{
       "eth0":{"addresses":[{"family":"inet","address":"10.0.0.5","scope":"global"},
                            {"family":"inet6","address":"fd00::5","scope":"global"},
                            {"family":"inet6","address":"fe80::5","scope":"link"},
                            {"family":"inet","address":"10.0.0.6","scope":"Global"},
                            {"family":"INET","address":"10.0.0.7","scope":"global"}]},
       "lo":{"addresses":[{"family":"inet","address":"127.0.0.1","scope":"local"}]}}}},
    {"name":"bare"},
    {"name":"odd","status":"FROZEN","snapshots":null,"config":null,"state":null}
  ])");
  ASSERT_TRUE(list.ok()) << list.status();
  ASSERT_EQ(list->size(), 3u);
  const IncusContainer& web = (*list)[0];
  EXPECT_EQ(web.Name, "web");
  EXPECT_EQ(web.State, "running");
  EXPECT_THAT(web.IPv4, ElementsAre("10.0.0.5"));
  EXPECT_THAT(web.IPv6, ElementsAre("fd00::5"));
  EXPECT_EQ(web.Type, "container");
  EXPECT_EQ(web.Snapshots, 3);
  EXPECT_EQ(web.Location, "none");
  EXPECT_EQ(web.Image, "Debian 12");
  EXPECT_EQ(web.CreatedAt, "2025-01-10T08:00:00Z");
  const IncusContainer& bare = (*list)[1];
  EXPECT_EQ(bare.State, "");
  EXPECT_THAT(bare.IPv4, IsEmpty());
  EXPECT_EQ(bare.Snapshots, 0);
  EXPECT_EQ(bare.Image, "");
  EXPECT_EQ((*list)[2].State, "frozen");
  EXPECT_EQ((*list)[2].Snapshots, 0);

  nlohmann::json j = ToJson(web);
  EXPECT_FALSE(j.contains("image"));
  EXPECT_EQ(j["ipv4"], nlohmann::json::array({"10.0.0.5"}));
  EXPECT_EQ(j["snapshots"], 3);
}

TEST(ParseIncusListTest, EmptyAndBadInput) {
  for (const char* empty : {"null", "[]", " [ ] \n"}) {
    auto l = ParseIncusList(empty);
    ASSERT_TRUE(l.ok()) << empty;
    EXPECT_THAT(*l, IsEmpty());
  }
  // An empty text is an error, unlike "null". The others are broken JSON, an object where the
  // array should be, members of the wrong type (one nested deep inside the network state) and an
  // element that is not an object.
  for (const char* bad : {"", "not json", "[{\"name\":\"x\"}", "{\"name\":\"x\"}", "[{\"name\":5}]",
                          "[{\"snapshots\":3}]", "[1]",
                          "[{\"state\":{\"network\":{\"eth0\":{\"addresses\":\"x\"}}}}]"}) {
    EXPECT_FALSE(ParseIncusList(bad).ok()) << bad;
  }
}

// A quote cannot appear inside single quotes, so it's becomes 'it', an escaped quote, then 's',
// which the shell joins into one word. The empty string still gives '', so it remains an argument
// instead of vanishing.
TEST(ShellQuoteTest, Forms) {
  EXPECT_EQ(ShellQuote("web"), "'web'");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

class IncusRemoteTest : public testing::RemoteTest {
 protected:
  // Resetting matters because a test here leaves an incus-list.fail file behind, which would make
  // later listings fail.
  void TearDown() override {
    RemoteTest::TearDown();
    testing::ResetStandins();
  }
  // Built anew for each call, so that every operation has ten seconds of its own instead of
  // sharing one deadline across the test.
  static base::Context Ctx() { return base::Context::WithTimeout(absl::Seconds(10)); }
};

TEST_F(IncusRemoteTest, ListsTheServersContainers) {
  auto list = client_->ListIncusContainers(Ctx());
  ASSERT_TRUE(list.ok()) << list.status();
  ASSERT_EQ(list->size(), 3u);
  const IncusContainer& web = (*list)[0];
  EXPECT_EQ(web.Name, "web");
  EXPECT_EQ(web.State, "running");
  EXPECT_THAT(web.IPv4, ElementsAre("10.10.0.5"));
  EXPECT_THAT(web.IPv6, ElementsAre("fd42:1::5"));
  EXPECT_EQ(web.Snapshots, 2);
  EXPECT_EQ(web.Image, "Debian bookworm amd64 (20250101_05:24)");
  EXPECT_EQ(web.CreatedAt, "2025-01-10T08:00:00.123456789Z");
  const IncusContainer& db = (*list)[1];
  EXPECT_EQ(db.State, "stopped");
  EXPECT_THAT(db.IPv4, IsEmpty());
  EXPECT_EQ(db.Snapshots, 0);
  EXPECT_EQ(db.Image, "");
  const IncusContainer& vm = (*list)[2];
  EXPECT_EQ(vm.State, "frozen");
  EXPECT_EQ(vm.Type, "virtual-machine");
  EXPECT_EQ(vm.Location, "node2");
  EXPECT_THAT(vm.IPv4, IsEmpty());  // "Global" is not "global"
}

// The steps build on each other: incus-list.fail takes precedence over the "null" listing still in
// place, and the expired deadline is reported even though the failure file is still there.
TEST_F(IncusRemoteTest, ListFailures) {
  testing::WriteFile(testing::StandinDir() + "/incus-list.json", "Error: not JSON at all\n");
  auto bad = client_->ListIncusContainers(Ctx());
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(std::string(bad.status().message()), StartsWith("parse incus json: "));

  testing::WriteFile(testing::StandinDir() + "/incus-list.json", "null");
  auto none = client_->ListIncusContainers(Ctx());
  ASSERT_TRUE(none.ok()) << none.status();
  EXPECT_THAT(*none, IsEmpty());

  testing::WriteFile(testing::StandinDir() + "/incus-list.fail",
                     "Error: Failed to connect to local daemon\n");
  auto down = client_->ListIncusContainers(Ctx());
  EXPECT_EQ(down.status().message(),
            "incus list failed: Error: Failed to connect to local daemon\n");

  auto late =
      client_->ListIncusContainers(base::Context::WithDeadline(absl::Now() - absl::Seconds(1)));
  EXPECT_EQ(late.status().message(), "incus list: deadline exceeded");
}

TEST_F(IncusRemoteTest, NamesReachIncusAsOneUnchangedArgument) {
  // Three of the names try to create this file through the shell. If one were interpreted instead
  // of passed on as text, the file would exist at the end.
  const std::string canary = testing::StandinDir() + "/injected";
  const std::vector<std::string> names = {
      "web",
      "two words",
      "it's",
      "say \"hi\"",
      absl::StrCat("x; touch ", canary),
      absl::StrCat("$(touch ", canary, ")"),
      absl::StrCat("`touch ", canary, "`"),
      "back\\slash & | > <",
      "*",
      "  padded  ",
  };
  const char* verbs[] = {"start", "stop", "restart"};
  // The verbs take turns: names 0, 3, 6 and 9 are started, 1, 4 and 7 stopped, 2, 5 and 8
  // restarted.
  for (size_t i = 0; i < names.size(); ++i) {
    const char* verb = verbs[i % 3];
    size_t before = testing::StandinCalls("incus.log").size();
    absl::Status st = i % 3 == 0   ? client_->StartIncusContainer(Ctx(), names[i])
                      : i % 3 == 1 ? client_->StopIncusContainer(Ctx(), names[i])
                                   : client_->RestartIncusContainer(Ctx(), names[i]);
    ASSERT_TRUE(st.ok()) << names[i] << ": " << st;
    auto calls = testing::StandinCalls("incus.log");
    // Other users of the test server may log calls too; ours is the one naming this name.
    bool found = false;
    for (size_t k = before; k < calls.size(); ++k) {
      // The whole argument list is compared, so "two words" split in two would give three elements
      // and not match, and "*" expanded to file names would not match either.
      if (calls[k] == std::vector<std::string>{verb, names[i]}) found = true;
    }
    EXPECT_TRUE(found) << verb << " " << names[i];
  }
  EXPECT_FALSE(std::filesystem::exists(canary));
}

// The error quotes the name as it was given, without the shell quoting, followed by what incus
// printed, newline included.
TEST_F(IncusRemoteTest, FailedActionCarriesIncusError) {
  absl::Status st = client_->StartIncusContainer(Ctx(), "missing-one");
  EXPECT_EQ(st.message(),
            "incus start missing-one failed: Error: Failed to fetch instance \"missing-one\" in "
            "project \"default\": Instance not found\n");
  EXPECT_THAT(std::string(client_->StopIncusContainer(Ctx(), "missing-x").message()),
              StartsWith("incus stop missing-x failed: Error: "));
  EXPECT_THAT(std::string(client_->RestartIncusContainer(Ctx(), "missing-y").message()),
              StartsWith("incus restart missing-y failed: Error: "));
  // With a deadline already past, the message names the operation but not the container.
  EXPECT_EQ(
      client_
          ->StopIncusContainer(base::Context::WithDeadline(absl::Now() - absl::Seconds(1)), "web")
          .message(),
      "incus stop: deadline exceeded");
}

}  // namespace
}  // namespace trevik::infra
