// The metric tables, their text form, the -metrics-address forms and the endpoint over HTTP.
#include "internal/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "absl/synchronization/notification.h"
#include "tests/support/support.h"

namespace trevik::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The refused forms cover each check: no digits, a port above 65535, an empty host, an empty port,
// and signs, which a plain number parser would let through in "host:+80".
TEST(ListenAddressTest, Forms) {
  struct Case {
    std::string flag, want;  // want empty: refused
  };
  for (const Case& c :
       {Case{"9101", "127.0.0.1:9101"}, Case{"0", "127.0.0.1:0"},
        Case{"0.0.0.0:9101", "0.0.0.0:9101"}, Case{"localhost:80", "localhost:80"}, Case{"", ""},
        Case{"abc", ""}, Case{"70000", ""}, Case{":9101", ""}, Case{"host:", ""},
        Case{"host:x1", ""}, Case{"-1", ""}, Case{"host:+80", ""}}) {
    // All cases share the same assertions, so the trace tells which flag failed.
    SCOPED_TRACE(c.flag);
    auto got = ListenAddress(c.flag);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), "invalid metrics address: " + c.flag);
    } else {
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(HistogramTest, BucketsAreCumulativeAndUpperBoundsInclusive) {
  // The values 0.1 and 1.0 sit exactly on the bounds. The slots hold 2, 2 and 1 values, which
  // Snapshot adds up to 2, 4 and 5.
  Histogram h({0.1, 1});
  for (double v : {0.1, 0.05, 0.5, 1.0, 3.0}) h.Observe(v);
  auto s = h.Snapshot();
  ASSERT_EQ(s.bucket.size(), 3u);
  EXPECT_EQ(s.bucket[0].cumulative_count, 2u);  // 0.05 and 0.1
  EXPECT_EQ(s.bucket[1].cumulative_count, 4u);
  EXPECT_EQ(s.bucket[2].cumulative_count, 5u);
  EXPECT_TRUE(std::isinf(s.bucket[2].upper_bound));
  EXPECT_EQ(s.sample_count, 5u);
  // 0.1 + 0.05 + 0.5 + 1 + 3; the comparison tolerates the rounding of the additions.
  EXPECT_DOUBLE_EQ(s.sample_sum, 4.65);
}

// A small table with "other" last in both lists, where Table expects its fallback.
Table requests() {
  return Table("t_requests_total", "Requests.", "t_request_duration_seconds", "Latency.",
               {"action", {"query", "insert", "other"}},
               {"code", {"success", "DB_ERROR", "other"}});
}

TEST(TableTest, CountsByPairUnknownTextsUnderTheLastValue) {
  Table t = requests();
  t.Observe("query", "success", absl::Milliseconds(2));
  t.Observe("query", "success", absl::Milliseconds(3));
  // "select" is not an action of this table and "NOPE" below is not a code, so each falls under
  // "other" in its own label. The other label of the pair keeps its value.
  t.Observe("select", "DB_ERROR", absl::Milliseconds(1));
  t.Observe("insert", "NOPE", absl::Seconds(20));
  EXPECT_EQ(t.Count("query", "success"), 2u);
  EXPECT_EQ(t.Count("other", "DB_ERROR"), 1u);
  EXPECT_EQ(t.Count("insert", "other"), 1u);
  EXPECT_EQ(t.Count("insert", "success"), 0u);

  // A fresh table, so that the insert observed above cannot appear in the text checked below.
  auto shared = std::make_shared<Table>(requests());
  shared->Observe("query", "success", absl::Milliseconds(2));
  // 30 ms lies between the bounds 0.025 and 0.05, and 2 ms between 0.001 and 0.0025. The
  // cumulative count is therefore 1 at 0.0025 and 2 from 0.05 up to +Inf.
  shared->Observe("query", "DB_ERROR", absl::Milliseconds(30));
  const std::string text = Serialize({shared});
  EXPECT_THAT(text, HasSubstr("# TYPE t_requests_total counter"));
  EXPECT_THAT(text, HasSubstr("t_requests_total{action=\"query\",code=\"success\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("t_requests_total{action=\"query\",code=\"DB_ERROR\"} 1\n"));
  EXPECT_THAT(text,
              HasSubstr("t_request_duration_seconds_bucket{action=\"query\",le=\"0.0025\"} 1\n"));
  EXPECT_THAT(text,
              HasSubstr("t_request_duration_seconds_bucket{action=\"query\",le=\"0.05\"} 2\n"));
  EXPECT_THAT(text,
              HasSubstr("t_request_duration_seconds_bucket{action=\"query\",le=\"+Inf\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("t_request_duration_seconds_count{action=\"query\"} 2\n"));
  // Nothing seen for insert: no series for it.
  EXPECT_THAT(text, Not(HasSubstr("action=\"insert\"")));
}

TEST(TableTest, ConcurrentObservationsAreAllCounted) {
  Table t = requests();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&t] {
      // Latencies run from 0 to 9.999 ms and so spread over the five buckets up to 0.01, making
      // the threads compete for several slots as well as for one counter cell.
      for (int n = 0; n < 10000; ++n) t.Observe("insert", "success", absl::Microseconds(n));
    });
  }
  // The joins order all increments before the reads below, so relaxed loads must give the full 8 *
  // 10000.
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.Count("insert", "success"), 80000u);
  auto families = t.Collect();
  ASSERT_EQ(families.size(), 2u);
  // Only "insert" was observed, so the latency family has a single member.
  ASSERT_EQ(families[1].metric.size(), 1u);
  EXPECT_EQ(families[1].metric[0].histogram.sample_count, 80000u);
}

TEST(EndpointTest, ServesEveryCollectableAtMetrics) {
  // Port 0 lets the system pick a free port, so the test cannot clash with another listener.
  auto ep = Endpoint::Open("0");
  ASSERT_TRUE(ep.ok()) << ep.status();
  const std::string& addr = (*ep)->address();
  ASSERT_THAT(addr, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_NE(addr, "127.0.0.1:0");

  auto logins = std::make_shared<Counters>("t_logins_total", "Logins.",
                                           Label{"outcome", {"success", "wrong_password"}});
  auto gathered = std::make_shared<Gather>([] {
    return std::vector<prometheus::MetricFamily>{
        Family("t_open", "Open.", prometheus::MetricType::Gauge, "app", {{"a", 3}, {"b", 0}})};
  });
  (*ep)->Add(logins);
  (*ep)->Add(gathered);
  // Index 1 is "wrong_password". The increments come after Add and still show, since values are
  // read at scrape time.
  logins->Inc(1);
  logins->Inc(1);

  httplib::Client client("http://" + addr);
  client.set_read_timeout(10, 0);
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/plain"));
  EXPECT_THAT(res->body, HasSubstr("t_logins_total{outcome=\"wrong_password\"} 2\n"));
  // A value never counted is still exported by Counters, as 0.
  EXPECT_THAT(res->body, HasSubstr("t_logins_total{outcome=\"success\"} 0\n"));
  EXPECT_THAT(res->body, HasSubstr("t_open{app=\"a\"} 3\n"));

  // The same port twice: the second fails with the address in its message.
  auto again = Endpoint::Open(addr);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.status().message(), HasSubstr("listen " + addr));
  // Refused by ListenAddress, before a listener is created.
  EXPECT_FALSE(Endpoint::Open("nope").ok());
}

// The wrapper over a real server: a request counts when its answer is sent, also when that is
// later and from another thread, with the time up to then; without a table answers pass as
// they are.
TEST(ObserveRequestsTest, CountsEachRequestWhenItsAnswerIsSent) {
  testing::TempDir dir;
  protocol::LoopSet loops(1);
  // One table serves both rounds, so the second round can show that it is left untouched.
  auto table = std::make_shared<Table>(requests());
  std::shared_ptr<absl::Notification> release;
  std::vector<std::thread> answerers;
  absl::Mutex mu;
  int held = 0;
  // Runs on the server's loop thread while the test thread reads held, hence the mutex. The
  // insert's wait happens on a thread of its own, because blocking here would stall the only loop.
  RespondingHandler next = [&](base::Context, protocol::Request req, Respond respond) {
    if (req.Action == "insert") {  // answered by another thread, once the test says so
      absl::MutexLock lock(&mu);
      ++held;
      // The notification is captured by value, so the thread holds the one of its own round.
      answerers.emplace_back([release, id = req.ID, respond = std::move(respond)] {
        release->WaitForNotification();
        respond(protocol::Failure(id, "DB_ERROR", "late"));
      });
      return;
    }
    respond(protocol::Success(req.ID, protocol::Json{{"action", req.Action}}));
  };
  struct Case {
    std::shared_ptr<Table> table;
    std::string socket;
  };
  for (const Case& c : {Case{table, dir / "observed.sock"}, Case{nullptr, dir / "plain.sock"}}) {
    SCOPED_TRACE(c.socket);
    // A Notification can be notified only once, so each round needs a new one.
    release = std::make_shared<absl::Notification>();
    protocol::AsyncServer server(c.socket, ObserveRequests(c.table, next), loops);
    ASSERT_TRUE(server.Start().ok());
    testing::RawConn quick(c.socket);
    for (int i = 0; i < 3; ++i) {
      auto r = quick.Call(R"({"id":"q","action":"query"})");
      ASSERT_TRUE(r.ok()) << r.status();
      EXPECT_EQ(r->ID, "q");
      EXPECT_TRUE(r->ok());
    }
    // 0 in the first round and 1 in the second, as the table keeps the first round's insert.
    const uint64_t insertsBefore = table->Count("insert", "DB_ERROR");
    testing::RawConn late(c.socket);
    late.SendFrame(R"({"id":"l","action":"insert"})");
    // Once held is 1 the handler has the request, so the unchanged count below means unanswered
    // rather than not yet arrived.
    ASSERT_TRUE(testing::WaitUntil([&] {
      absl::MutexLock lock(&mu);
      return held == 1;
    }));
    // Not answered yet: not counted yet.
    EXPECT_EQ(table->Count("insert", "DB_ERROR"), insertsBefore);
    // This pause is the lower bound that the 0.15 s check on the latency sum relies on.
    absl::SleepFor(absl::Milliseconds(150));
    release->Notify();
    // Reading the answer first makes the later count check free of races: ObserveRequests counts
    // before it sends.
    auto r = late.ReadFrame();
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(*r, R"({"id":"l","status":"error","error":{"code":"DB_ERROR","message":"late"}})");
    {
      absl::MutexLock lock(&mu);
      // Joining under the lock cannot deadlock, since the answering threads never take mu.
      for (auto& t : answerers) t.join();
      answerers.clear();
      held = 0;
    }
    if (c.table) {
      EXPECT_EQ(table->Count("query", "success"), 3u);
      EXPECT_EQ(table->Count("insert", "DB_ERROR"), 1u);
      // The held request's time runs to its answer: at least the time it was held.
      const auto families = table->Collect();
      ASSERT_EQ(families.size(), 2u);
      // Starts at -1 so that a missing "insert" series fails the check below.
      double insertSum = -1;
      for (const auto& m : families[1].metric) {
        if (m.label.size() == 1 && m.label[0].value == "insert") insertSum = m.histogram.sample_sum;
      }
      EXPECT_GE(insertSum, 0.15);
    }
    // Stop returns true only if no request was left unanswered.
    EXPECT_TRUE(server.Stop());
  }
  // Nothing more was counted while no table was given.
  EXPECT_EQ(table->Count("query", "success"), 3u);
  // Had the second round been counted, these would read 6 and 2.
  EXPECT_EQ(table->Count("insert", "DB_ERROR"), 1u);
}

}  // namespace
}  // namespace trevik::metrics
