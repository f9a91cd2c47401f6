// The job kinds against stand-ins for the services (recording what they receive) and a real
// HTTP server on loopback.
#include "cmd/trevik/cron/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "cmd/trevik/cron/test_util.h"

namespace trevik::cron_service {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeClock;
using testutil::LogCapture;
using testutil::UTC;
using trevik::testing::StandIn;
using trevik::testing::TempDir;

// Object keys come out sorted, so whole values can be compared as text whatever order they were
// built in.
std::string json(const Json& v) {
  std::string out;
  protocol::AppendJson(out, v);
  return out;
}

TEST(GroupRowsTest, KeysAndOrder) {
  // Eleven elements, two of which are not objects and must be dropped. Rows "a" and "c" share 1.0
  // although other rows stand between them.
  Json rows = Json::parse(R"([
    {"user_id": 1.0, "t": "a"},
    {"user_id": 2.0, "t": "b"},
    "not a row",
    {"user_id": 1.0, "t": "c"},
    {"user_id": null, "t": "d"},
    {"user_id": "null", "t": "e"},
    {"t": "f"},
    {"user_id": true, "t": "g"},
    {"user_id": 2.5, "t": "h"},
    {"user_id": "default", "t": "i"},
    7
  ])");
  auto groups = groupRows(rows, "user_id");
  std::vector<std::string> got;
  for (const auto& g : groups) {
    std::string ts;
    for (const auto& r : g.Rows) ts += r["t"].get<std::string>();
    // Writes a null group as "NULL" to tell it from the group whose key is the text "null".
    got.push_back((g.IsNull ? "NULL" : g.Key) + "=" + ts);
  }
  // A missing member falls into "default", as does the text "default".
  EXPECT_EQ(got, (std::vector<std::string>{"1=ac", "2=b", "NULL=d", "null=e", "default=fi",
                                           "true=g", "2.5=h"}));

  // Without a column, the nine object rows form a single group.
  auto one = groupRows(rows, "");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Key, "default");
  EXPECT_EQ(one[0].Rows.size(), 9u);
  // Input that is not an array gives no groups.
  EXPECT_TRUE(groupRows(Json::object(), "x").empty());
}

TEST(CanonicalHeaderKeyTest, Forms) {
  // Covers upper case turned to lower, two hyphens in a row, a leading digit, and names that are
  // not tokens (a space, empty), which come back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"X-API-KEY", "X-Api-Key"},
      {"accept", "Accept"},
      {"x--y", "X--Y"},
      {"1abc-def", "1abc-Def"},
      {"bad header", "bad header"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// --- query_email ------------------------------------------------------------------------

struct MailEnv {
  TempDir dir;
  // Held by the database handler while it copies dbResult into a reply.
  std::mutex mu;
  Json dbResult = Json::array();
  // When set, it answers in place of dbResult. As a plain function pointer it takes free functions
  // such as dbError, not lambdas with captures.
  protocol::Response (*dbOverride)(const protocol::Request&) = nullptr;
  // Counts from 0, so the default of -1 matches no call.
  std::atomic<int> smtpFailFor{-1};  // index of the send_template call to refuse
  std::atomic<int> smtpCalls{0};
  std::unique_ptr<StandIn> db =
      std::make_unique<StandIn>(dir / "db.sock", [this](const protocol::Request& r) {
        if (dbOverride) return dbOverride(r);
        std::lock_guard lock(mu);
        return protocol::Success(r.ID, dbResult);
      });
  std::unique_ptr<StandIn> smtp =
      std::make_unique<StandIn>(dir / "smtp.sock", [this](const protocol::Request& r) {
        if (smtpCalls++ == smtpFailFor)
          return protocol::Failure(r.ID, "SEND_ERROR", "mailbox full");
        return protocol::Success(r.ID, Json{{"sent", true}});
      });
  // Noon UTC falls on 31 January for offsets from -12:00 up to just under +12:00, so the expected
  // date hardly depends on the machine's zone.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(UTC(2025, 1, 31, 12, 0));

  // The runner holds *clock by reference, so it must not be used after this environment is gone.
  // Leaving out a service passes a null pool.
  std::shared_ptr<JobRunner> Make(bool withDB = true, bool withSMTP = true) {
    return std::make_shared<JobRunner>(
        Services{withDB ? protocol::NewPool(db->socketPath(), 2) : nullptr,
                 withSMTP ? protocol::NewPool(smtp->socketPath(), 2) : nullptr, nullptr},
        *clock);
  }
};

// Passing an empty groupBy gives the digest that sends everything as one message.
cron::JobConfig digest(const std::string& groupBy = "user_id") {
  cron::JobConfig j;
  j.Type = "query_email";
  j.Query = "SELECT * FROM tasks";
  j.GroupBy = groupBy;
  j.Template = "daily_digest";
  return j;
}

TEST(QueryEmailTest, OneMessagePerGroupWithTheDigestData) {
  MailEnv env;
  // Alice's rows are split by Bob's, so one message with two tasks shows that grouping goes by key
  // and not by adjacency. The rows also hold an empty user_name, a null project, a numeric colour
  // and a due date that is no date.
  env.dbResult = Json::parse(R"([
    {"user_id": 1, "email": "alice@example.com", "user_name": "Alice", "name": "A.",
     "title": "Relire", "project_name": "P1", "status_name": "todo", "status_color": "#f00",
     "due_date": "2024-05-01T10:00:00Z"},
    {"user_id": 2, "email": "bob@example.com", "user_name": "", "name": "Bob",
     "title": "Appeler", "project_name": null, "status_name": "done", "status_color": 3,
     "due_date": "2024-05-01T14:30:00.5+02:00"},
    {"user_id": 1, "email": "alice@example.com", "user_name": "Alice", "title": "Signer",
     "due_date": "demain"}
  ])");
  auto m = env.Make();
  auto r = m->runQueryEmail(base::Context(), "shop", digest());
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(*r, "sent 2 emails");

  auto q = env.db->Received();
  // A single query serves both groups.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Action, "query");
  EXPECT_EQ(json(q[0].Params), R"({"app_id":"shop","args":[],"query":"SELECT * FROM tasks"})");
  // The limit the request carries although neither the job nor the runner set one.
  EXPECT_EQ(q[0].TimeoutMs, 5000);

  auto sent = env.smtp->Received();
  ASSERT_EQ(sent.size(), 2u);
  // Indexed by recipient, so these checks do not depend on the order of sending.
  std::map<std::string, Json> byTo;
  for (const auto& s : sent) {
    EXPECT_EQ(s.Action, "send_template");
    byTo[*s.StringParam("to")] = s.Params;
  }
  // Alice's second task lacks most columns: they arrive as null, while the unreadable "demain"
  // gives an empty DueTime.
  EXPECT_EQ(json(byTo["alice@example.com"]),
            R"({"app_id":"shop","data":{"Date":"31/01/2025","Name":"Alice","TaskCount":2,)"
            R"("Tasks":[{"DueTime":"10:00","Name":"Relire","Project":"P1","Status":"todo",)"
            R"("StatusColor":"#f00"},{"DueTime":"","Name":"Signer","Project":null,)"
            R"("Status":null,"StatusColor":null}]},"template":"daily_digest",)"
            R"("to":"alice@example.com"})");
  // The name falls back to `name` when user_name is empty; the due time is read as written.
  EXPECT_EQ(json(byTo["bob@example.com"]["data"]),
            R"({"Date":"31/01/2025","Name":"Bob","TaskCount":1,"Tasks":[{"DueTime":"14:30",)"
            R"("Name":"Appeler","Project":null,"Status":"done","StatusColor":3}]})");
}

TEST(QueryEmailTest, GroupFailuresAreLoggedAndCountedOut) {
  MailEnv env;
  LogCapture log;
  // User 2 has no email member and user 3 a number in it. Neither reaches the mail service, which
  // is why user 4's message is call number 1.
  env.dbResult = Json::parse(R"([
    {"user_id": 1, "email": "a@x"},
    {"user_id": 2, "mail": "b@x"},
    {"user_id": 3, "email": 42},
    {"user_id": 4, "email": "d@x"}
  ])");
  env.smtpFailFor = 1;  // the second message sent (for user 4)
  auto m = env.Make();
  auto r = m->runQueryEmail(base::Context(), "shop", digest());
  ASSERT_TRUE(r.ok()) << r.status();
  // One of four groups succeeded, and the attempt still reports success.
  EXPECT_EQ(*r, "sent 1 emails");
  EXPECT_TRUE(log.Has("[cron] shop: email error for 2: no email field in row"));
  EXPECT_TRUE(log.Has("[cron] shop: email error for 3: no email field in row"));
  EXPECT_TRUE(log.Has("[cron] shop: email error for 4: smtp: mailbox full"));

  // Without group_by everything goes to the first row's address, with name fallback empty.
  MailEnv single;
  // The numeric name is not used as text, and the second row's address is ignored: that row
  // becomes a task in the mail to the first.
  single.dbResult = Json::parse(R"([{"email":"a@x","name":7},{"email":"b@x"}])");
  auto s = single.Make()->runQueryEmail(base::Context(), "shop", digest(""));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "sent 1 emails");
  auto got = single.smtp->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].StringParam("to"), "a@x");
  EXPECT_EQ((*got[0].Param("data"))["Name"], "");
  // JSON numbers compare by value, so an integer 2 would match as well.
  EXPECT_EQ((*got[0].Param("data"))["TaskCount"], 2.0);
}

protocol::Response dbError(const protocol::Request& r) {
  return protocol::Failure(r.ID, "QUERY_ERROR", "Table 'x.tasks' doesn't exist");
}
// A successful reply whose result is an object where runQueryEmail needs an array of rows.
protocol::Response dbObject(const protocol::Request& r) {
  return protocol::Success(r.ID, Json{{"rows", 1}});
}
// Success() is given null, then the result is removed altogether, which exercises the test for an
// absent result rather than the one for a wrong type.
protocol::Response dbNoResult(const protocol::Request& r) {
  protocol::Response resp = protocol::Success(r.ID, nullptr);
  resp.Result.reset();
  return resp;
}

TEST(QueryEmailTest, Failures) {
  {
    MailEnv env;
    auto r = env.Make(true, false)->runQueryEmail(base::Context(), "a", digest());
    EXPECT_EQ(r.status().message(), "smtp service not available");
    EXPECT_TRUE(env.db->Received().empty());  // the database is not queried
  }
  {
    MailEnv env;
    // With both services missing, the database is reported because it is checked first.
    auto r = env.Make(false, false)->runQueryEmail(base::Context(), "a", digest());
    EXPECT_EQ(r.status().message(), "db service not available");
  }
  struct Case {
    protocol::Response (*reply)(const protocol::Request&);
    const char* want;
  };
  // In each case the failure comes before grouping, so no mail may have been sent.
  for (const Case& c :
       {Case{dbError, "db query failed: Table 'x.tasks' doesn't exist"},
        Case{dbObject, "invalid result format"}, Case{dbNoResult, "invalid result format"}}) {
    MailEnv env;
    env.dbOverride = c.reply;
    auto r = env.Make()->runQueryEmail(base::Context(), "a", digest());
    EXPECT_EQ(r.status().message(), c.want);
    EXPECT_TRUE(env.smtp->Received().empty());
  }
  {
    MailEnv env;  // no rows
    // The default dbResult is an empty array, which counts as success with its own text.
    auto r = env.Make()->runQueryEmail(base::Context(), "a", digest());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "no data");
    EXPECT_TRUE(env.smtp->Received().empty());
  }
  {
    MailEnv env;
    auto m = env.Make();
    env.db.reset();  // service down
    auto r = m->runQueryEmail(base::Context(), "a", digest());
    EXPECT_THAT(std::string(r.status().message()), StartsWith("db query: dial "));
  }
}

TEST(QueryEmailTest, HugeResults) {
  MailEnv env;
  // 200 recipients with 50 tasks each.
  for (int u = 0; u < 200; ++u) {
    for (int t = 0; t < 50; ++t) {
      // Rows arrive user by user, 10,000 in all, and must end up as 200 messages of 50 tasks.
      env.dbResult.push_back(Json{{"user_id", u},
                                  {"email", "u" + std::to_string(u) + "@x"},
                                  {"title", "task " + std::to_string(t)}});
    }
  }
  auto r = env.Make()->runQueryEmail(base::Context(), "a", digest());
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(*r, "sent 200 emails");
  for (const auto& s : env.smtp->Received()) {
    ASSERT_EQ((*s.Param("data"))["TaskCount"], 50.0);
  }

  // A result beyond the frame limit is answered as too large: the attempt fails before any
  // mail.
  MailEnv big;
  // 11 * 1024 rows with 1 KiB of filler each make a reply of more than 11 MiB.
  std::string filler(1024, 'x');
  for (int i = 0; i < 11 * 1024; ++i) big.dbResult.push_back(Json{{"email", "a@x"}, {"f", filler}});
  auto b = big.Make()->runQueryEmail(base::Context(), "a", digest());
  // The prefix shows that the refusal came back as an error reply from the service, not as a
  // transport failure.
  EXPECT_THAT(std::string(b.status().message()), StartsWith("db query failed: result of "));
  EXPECT_TRUE(big.smtp->Received().empty());
}

// --- http -------------------------------------------------------------------------------

struct Seen {
  std::string method, path, body;
  // The default ordering compares names with their case, so a lookup here finds only the exact
  // spelling.
  std::multimap<std::string, std::string> headers;
};

// Records each request before answering it, so a test can check what was sent even when the reply
// is an error, a redirect or comes too late.
class HTTPServer {
 public:
  HTTPServer() {
    // The handlers run on the server's threads, hence the lock. Each handler keeps its own copy of
    // this lambda, since the local one ends with the constructor; through `this` they share one
    // list.
    auto record = [this](const httplib::Request& r) {
      std::lock_guard lock(mu_);
      Seen s{r.method, r.path, r.body, {}};
      for (const auto& [k, v] : r.headers) s.headers.emplace(k, v);
      seen_.push_back(std::move(s));
    };
    // Registers one handler for six methods. HEAD has no entry of its own because cpp-httplib
    // serves it through the GET handlers.
    auto any = [&](const std::string& pattern, httplib::Server::Handler h) {
      srv_.Get(pattern, h);
      srv_.Post(pattern, h);
      srv_.Put(pattern, h);
      srv_.Delete(pattern, h);
      srv_.Options(pattern, h);
      srv_.Patch(pattern, h);
    };
    any("/ok", [=](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.set_content("fine", "text/plain");
    });
    any("/redirect", [=](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.set_redirect("/ok", 302);
    });
    any("/see-other", [=](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.set_redirect("/ok", 303);
    });
    any("/loop", [=](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.set_redirect("/loop", 302);
    });
    any("/empty", [=](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.status = 204;
    });
    any("/missing", [=](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.status = 404;
      r.set_content("no", "text/plain");
    });
    any("/broken", [=](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.status = 500;
    });
    any("/slow", [=](const httplib::Request& q, httplib::Response& r) {
      record(q);
      // Longer than the 500 ms client limit of the test that uses this path.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      r.set_content("late", "text/plain");
    });
    // A body that never ends: only a client that does not read it can finish.
    any("/endless", [=, this](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        std::string chunk(4096, 'z');
        // Ends when a write fails because the client has gone, or when the destructor sets stop_.
        while (!stop_) {
          if (!sink.write(chunk.data(), chunk.size())) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
      });
    });
    // The system picks a free port, so test runs side by side do not collide. The constructor
    // returns only once the server is running, so a first request cannot arrive too early.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~HTTPServer() {
    // Set before stop(), so that an endless reply still under way ends and the join below does not
    // wait for it.
    stop_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Seen> seen() {
    // Returns a copy taken under the lock; requests that arrive later do not change it.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the destructor's thread writes it while a server thread polls it.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// No service pools are given, as runHTTP uses none; only the timeout varies between tests.
std::shared_ptr<JobRunner> httpManager(absl::Duration timeout = absl::Seconds(30)) {
  return std::make_shared<JobRunner>(Services{}, base::RealClock(), timeout);
}

// An empty method is left for runHTTP to turn into GET.
cron::JobConfig httpJob(const std::string& url, const std::string& method = "") {
  cron::JobConfig j;
  j.Type = "http";
  j.URL = url;
  j.Method = method;
  return j;
}

TEST(HTTPTest, StatusCodes) {
  HTTPServer srv;
  auto m = httpManager();
  struct Case {
    const char* path;
    bool ok;
    const char* text;
  };
  // The result text and the error text have the same form, so one expected string serves both
  // outcomes. The redirect reports the status of its target, not 302.
  for (const Case& c : {Case{"/ok", true, "HTTP 200"}, Case{"/redirect", true, "HTTP 200"},
                        Case{"/empty", true, "HTTP 204"}, Case{"/missing", false, "HTTP 404"},
                        Case{"/broken", false, "HTTP 500"}}) {
    SCOPED_TRACE(c.path);
    auto r = m->runHTTP(base::Context(), httpJob(srv.URL(c.path)));
    ASSERT_EQ(r.ok(), c.ok) << r.status();
    EXPECT_EQ(r.ok() ? *r : std::string(r.status().message()), c.text);
  }
  auto seen = srv.seen();
  // Five jobs, plus the second request that followed the redirect.
  ASSERT_EQ(seen.size(), 6u);  // the redirect reached its target
  EXPECT_EQ(seen[1].path, "/redirect");
  EXPECT_EQ(seen[2].path, "/ok");
  for (const auto& s : seen) EXPECT_EQ(s.method, "GET");
}

TEST(HTTPTest, MethodHeadersAndBodyAsConfigured) {
  HTTPServer srv;
  auto m = httpManager();
  cron::JobConfig j = httpJob(srv.URL("/ok"), "PUT");
  j.Body = "{\"x\":1}";
  // Both names are spelled unlike their canonical form, so the exact spelling checked below must
  // come from runHTTP.
  j.Headers = {{"content-type", "application/json"}, {"x-api-KEY", "s3"}};
  ASSERT_TRUE(m->runHTTP(base::Context(), j).ok());
  cron::JobConfig post = httpJob(srv.URL("/ok"), "POST");
  post.Body = "a=b";
  ASSERT_TRUE(m->runHTTP(base::Context(), post).ok());
  cron::JobConfig del = httpJob(srv.URL("/ok"), "DELETE");
  ASSERT_TRUE(m->runHTTP(base::Context(), del).ok());
  // A POST without a body, to check that it still states a length.
  ASSERT_TRUE(m->runHTTP(base::Context(), httpJob(srv.URL("/ok"), "POST")).ok());
  // Must come back without waiting for a body, as HEAD replies carry none.
  auto head = m->runHTTP(base::Context(), httpJob(srv.URL("/ok"), "HEAD"));
  ASSERT_TRUE(head.ok()) << head.status();

  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "{\"x\":1}");
  // Returns a marker for a missing header, which keeps it apart from a header with an empty value.
  auto header = [](const Seen& s, const std::string& k) {
    auto it = s.headers.find(k);
    return it == s.headers.end() ? std::string("<absent>") : it->second;
  };
  // cpp-httplib keeps names as sent (its lookup ignores case): check the exact spelling too.
  auto spelled = [](const Seen& s, const std::string& k) {
    for (const auto& [name, v] : s.headers) {
      if (name == k) return true;
    }
    return false;
  };
  EXPECT_EQ(header(seen[0], "Content-Type"), "application/json");
  EXPECT_TRUE(spelled(seen[0], "Content-Type"));
  EXPECT_TRUE(spelled(seen[0], "X-Api-Key"));
  EXPECT_EQ(header(seen[0], "X-Api-Key"), "s3");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "a=b");
  EXPECT_EQ(header(seen[1], "Content-Type"), "<absent>");  // no implied content type
  EXPECT_EQ(header(seen[1], "Expect"), "<absent>");
  EXPECT_EQ(seen[2].method, "DELETE");
  // DELETE without a body goes out as a GET with the method name replaced, so no length is sent.
  EXPECT_EQ(header(seen[2], "Content-Length"), "<absent>");
  EXPECT_EQ(seen[3].method, "POST");  // an empty POST still says its length
  EXPECT_EQ(header(seen[3], "Content-Length"), "0");
  EXPECT_EQ(seen[4].method, "HEAD");
}

TEST(HTTPTest, RedirectRulesAndLimits) {
  HTTPServer srv;
  auto m = httpManager();
  // Redirects with 303, for which the follow-up request must change its method.
  cron::JobConfig post = httpJob(srv.URL("/see-other"), "POST");
  post.Body = "x";
  auto r = m->runHTTP(base::Context(), post);
  ASSERT_TRUE(r.ok()) << r.status();
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");  // a 303 turns POST into GET

  auto loop = m->runHTTP(base::Context(), httpJob(srv.URL("/loop")));
  ASSERT_FALSE(loop.ok());
  EXPECT_THAT(std::string(loop.status().message()), HasSubstr("Maximum (10) redirects"));
  // The first request plus ten followed redirects make 11; the other 2 come from the POST above.
  EXPECT_EQ(srv.seen().size(), 2u + 11u);
}

TEST(HTTPTest, TransportFailures) {
  HTTPServer srv;
  // The limit of 500 ms ends the call long before the handler's 3 seconds are over.
  auto quick = httpManager(absl::Milliseconds(500));
  auto slow = quick->runHTTP(base::Context(), httpJob(srv.URL("/slow")));
  ASSERT_FALSE(slow.ok());
  EXPECT_THAT(std::string(slow.status().message()), HasSubstr("timed out"));

  // The body is not read: an endless body does not hold the attempt.
  auto m = httpManager(absl::Seconds(5));
  auto endless = m->runHTTP(base::Context(), httpJob(srv.URL("/endless")));
  ASSERT_TRUE(endless.ok()) << endless.status();
  EXPECT_EQ(*endless, "HTTP 200");

  struct Case {
    cron::JobConfig job;
    const char* want;
  };
  cron::JobConfig badHeader = httpJob(srv.URL("/ok"));
  // The line break would start a second header if it were sent; the error names the header and
  // leaves out its value.
  badHeader.Headers = {{"X-Injected", "a\r\nX-Evil: 1"}};
  // Name lookup, connection, scheme and URL errors come from libcurl and carry method and URL as
  // prefix. The last two are caught by runHTTP's own checks before any transfer.
  const Case cases[] = {
      {httpJob("http://nowhere.invalid/"), "GET \"http://nowhere.invalid/\": "},
      {httpJob("http://127.0.0.1:1/"), "GET \"http://127.0.0.1:1/\": "},
      {httpJob("file:///etc/hostname"), "GET \"file:///etc/hostname\": "},
      {httpJob("not a url"), "GET \"not a url\": "},
      {httpJob(""), "GET \"\": "},
      {httpJob(srv.URL("/ok"), "GE T"), "invalid method \"GE T\""},
      {badHeader, "invalid header field value for \"X-Injected\""},
  };
  // Taken after the slow and endless requests, so the final comparison shows that no case in the
  // table reached the server.
  const size_t before = srv.seen().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = m->runHTTP(base::Context(), c.job);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(std::string(r.status().message()), StartsWith(c.want));
  }
  EXPECT_EQ(srv.seen().size(), before);
}

// --- service ----------------------------------------------------------------------------

TEST(ServiceTest, SixNamesOwnAppAndSortedResult) {
  TempDir dir;
  // The keys are out of order here, so the sorted text expected below shows that the result was
  // written anew and not passed through.
  auto reply = [](const protocol::Request& r) {
    return protocol::Success(r.ID,
                             Json::parse(R"({"b":2,"a":[1,2.5,"x"],"c":{"z":true,"y":null}})"));
  };
  StandIn db(dir / "db.sock", reply), logs(dir / "logs.sock", reply),
      smtp(dir / "smtp.sock", reply);
  // The order follows the Services fields: DB, SMTP, Logs.
  auto m = std::make_shared<JobRunner>(Services{protocol::NewPool(db.socketPath(), 2),
                                                protocol::NewPool(smtp.socketPath(), 2),
                                                protocol::NewPool(logs.socketPath(), 2)});
  struct Case {
    const char* service;
    StandIn* target;
  };
  for (const Case& c :
       {Case{"db", &db}, Case{"trevik-db", &db}, Case{"logs", &logs}, Case{"trevik-logs", &logs},
        Case{"smtp", &smtp}, Case{"trevik-smtp", &smtp}}) {
    SCOPED_TRACE(c.service);
    const size_t before = c.target->Received().size();
    cron::JobConfig j;
    j.Type = "service";
    j.Service = c.service;
    j.Action = "query";
    // Names another app on purpose; the request must arrive with "mine" in its place and the other
    // parameters untouched.
    j.Params = Json{{"app_id", "someone-else"}, {"query", "SELECT 1"}, {"n", 3}};
    auto r = m->runService(base::Context(), "mine", j);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(*r, R"({"a":[1,2.5,"x"],"b":2,"c":{"y":null,"z":true}})");
    auto got = c.target->Received();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().Action, "query");
    EXPECT_EQ(json(got.back().Params), R"({"app_id":"mine","n":3,"query":"SELECT 1"})");
  }
  // With no parameters configured, the request still carries the app id and nothing else.
  cron::JobConfig noParams;
  noParams.Service = "db";
  noParams.Action = "health";
  ASSERT_TRUE(m->runService(base::Context(), "mine", noParams).ok());
  EXPECT_EQ(json(db.Received().back().Params), R"({"app_id":"mine"})");
}

TEST(ServiceTest, Failures) {
  TempDir dir;
  // The action picks the form of reply: success without a result, an error status without an error
  // record, or an ordinary failure.
  StandIn failing(dir / "db.sock", [](const protocol::Request& r) {
    if (r.Action == "empty") {
      protocol::Response ok = protocol::Success(r.ID, nullptr);
      ok.Result.reset();
      return ok;
    }
    if (r.Action == "bare") {
      protocol::Response e;
      e.ID = r.ID;
      e.Status = "error";
      return e;
    }
    return protocol::Failure(r.ID, "QUERY_ERROR", "boom");
  });
  // Covers both ways for a service to be out of reach: SMTP has no pool at all, while Logs has one
  // whose socket does not exist.
  auto m = std::make_shared<JobRunner>(Services{protocol::NewPool(failing.socketPath(), 2), nullptr,
                                                protocol::NewPool(dir / "absent.sock", 2)});
  // Folds both outcomes into one string; the "ok " prefix keeps a successful result apart from an
  // error with the same text.
  auto run = [&](const char* service, const char* action) {
    cron::JobConfig j;
    j.Service = service;
    j.Action = action;
    auto r = m->runService(base::Context(), "a", j);
    return r.ok() ? "ok " + *r : std::string(r.status().message());
  };
  EXPECT_EQ(run("db", "query"), "QUERY_ERROR: boom");
  // Code and message are both empty, so only the separator is left.
  EXPECT_EQ(run("db", "bare"), ": ");
  EXPECT_EQ(run("db", "empty"), "ok null");
  EXPECT_EQ(run("mail", "x"), "unknown service: mail");
  EXPECT_EQ(run("DB", "x"), "unknown service: DB");
  // The message repeats the name as the job gave it, so the short and the long name lead to
  // different texts.
  EXPECT_EQ(run("smtp", "x"), "service smtp not available");
  EXPECT_EQ(run("trevik-smtp", "x"), "service trevik-smtp not available");
  // A transport failure is passed on as it is, without the prefix that runQueryEmail adds.
  EXPECT_THAT(run("logs", "x"), StartsWith("dial " + dir / "absent.sock" + ": "));
}

}  // namespace
}  // namespace trevik::cron_service
