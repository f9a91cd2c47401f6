// The console's cron job pages against a real trevik-cron: the page of a job with no history,
// "Exécuter maintenant" followed until the run's record appears, the dashboard panel's links
// and last outcomes, app admins kept to their own apps' jobs (trigger included), and a cron
// service that does not answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "tests/admin_support.h"
#include "tests/cron_support.h"

namespace trevik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A loopback HTTP endpoint the jobs call: /ok answers 200.
class Endpoint {
 public:
  Endpoint() {
    srv_.Get("/ok", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("pong", "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(2ms);
  }
  ~Endpoint() {
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

std::string cronYaml(const std::string& url) {
  return "jobs:\n"
         "  nightly:\n    schedule: \"0 3 * * *\"\n    type: http\n    enabled: true\n"
         "    url: " +
         url +
         "\n"
         "  ping:\n    schedule: \"*/15 9-17 * * 1-5\"\n    type: http\n    enabled: true\n"
         "    url: " +
         url + "\n";
}

class AdminCronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* app : {"shop", "blog"}) {
      WriteFile(cronRoot_ + "/apps/" + app + "/app.yaml", std::string("app: ") + app + "\n");
      WriteFile(cronRoot_ + "/apps/" + app + "/cron.yaml", cronYaml(web_.URL("/ok")));
    }
    cron_ = std::make_unique<CronService>(cronRoot_, CronOptions{"", "", ""});
    ConsoleOptions o;
    o.Apps = {{"shop", "app: shop\n"}, {"blog", "app: blog\n"}};
    o.CronSocket = cron_->socket();
    o.LogsSocket = logs_.socketPath();
    console_ = std::make_unique<Console>(o);
  }

  struct Session {
    std::string cookie, csrf;
  };
  Session signIn(const std::string& user, const std::string& password) {
    Session s;
    s.cookie = console_->Login(user, password);
    EXPECT_FALSE(s.cookie.empty()) << user;
    s.csrf = console_->CSRFToken(s.cookie);
    return s;
  }
  HttpResponse trigger(const Session& s, const std::string& app, const std::string& job) {
    return console_->PostForm("/admin/cron/" + app + "/" + job + "/trigger", "csrf_token=" + s.csrf,
                              s.cookie);
  }

  TempDir dir_;
  std::string cronRoot_ = dir_ / "cron-config";
  Endpoint web_;
  StandIn logs_{dir_ / "logs.sock"};
  std::unique_ptr<CronService> cron_;
  std::unique_ptr<Console> console_;
};

TEST_F(AdminCronTest, JobPageWithoutHistory) {
  Session alice = signIn("alice", "alice-password-1");
  HttpResponse page = console_->Get("/admin/cron/shop/ping", alice.cookie);
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_THAT(page.Body,
              HasSubstr("toutes les 15 minutes, de 9 h à 17 h 59, du lundi au vendredi"));
  EXPECT_THAT(page.Body, HasSubstr("<code>*/15 9-17 * * 1-5</code>"));
  EXPECT_THAT(page.Body, HasSubstr("Prochaine exécution"));
  EXPECT_THAT(page.Body, HasSubstr("(dans "));
  EXPECT_THAT(page.Body, HasSubstr("Aucune exécution enregistrée."));
  EXPECT_THAT(page.Body, HasSubstr("Exécuter maintenant"));

  EXPECT_EQ(console_->Get("/admin/cron/shop/nope", alice.cookie).Status, 404);
  // An app the registry does not hold is refused by the route's app check, as its pages are.
  EXPECT_EQ(console_->Get("/admin/cron/nope/ping", alice.cookie).Status, 403);
}

TEST_F(AdminCronTest, RunNowIsAuditedAndFollowedUntilItsRecordShows) {
  Session alice = signIn("alice", "alice-password-1");
  HttpResponse started = trigger(alice, "shop", "nightly");
  ASSERT_EQ(started.Status, 303) << started.Body;
  const std::string target = started.Header("Location");
  EXPECT_THAT(target, HasSubstr("/admin/cron/shop/nightly?"));
  EXPECT_THAT(target, HasSubstr("follow=1"));
  HttpResponse page = console_->Get(target, alice.cookie);
  ASSERT_EQ(page.Status, 200);
  EXPECT_THAT(page.Body, HasSubstr("Exécution lancée"));
  EXPECT_THAT(page.Body, HasSubstr("hx-get=\"/admin/api/cron/shop/nightly/runs?follow=1"));

  // The fragment the page polls: 200 while the run has no record, 286 (htmx stops) with its
  // outcome once it has.
  HttpResponse runs;
  const auto end = std::chrono::steady_clock::now() + 30s;
  do {
    runs = console_->Get("/admin/api/cron/shop/nightly/runs?follow=1&since=", alice.cookie);
    ASSERT_TRUE(runs.Status == 200 || runs.Status == 286) << runs.Status << runs.Body;
    if (runs.Status == 286) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_EQ(runs.Status, 286) << runs.Body;
  EXPECT_THAT(runs.Body, HasSubstr("Exécution terminée&nbsp;: succès"));
  EXPECT_THAT(runs.Body, HasSubstr("HTTP 200"));

  // A later trigger is followed from the record before it: the first run's record does not end
  // the wait.
  HttpResponse again = trigger(alice, "shop", "nightly");
  ASSERT_EQ(again.Status, 303);
  EXPECT_THAT(again.Header("Location"), Not(HasSubstr("since=&")));
  EXPECT_THAT(again.Header("Location"), Not(::testing::EndsWith("since=")));

  auto events = logs_.WaitFor("log_event", 1, 60s);
  bool audited = false;
  for (const auto& e : events) {
    const auto& d = e.Params["data"];
    if (d.value("action", "") == "cron_trigger" && d.value("username", "") == "alice") {
      audited = true;
      EXPECT_EQ(d.value("app_id", ""), "shop") << e.Params.dump();
    }
  }
  EXPECT_TRUE(audited) << "no cron_trigger audit record";

  // The dashboard's panel links the job and shows its last outcome.
  HttpResponse panel = console_->Get("/admin/api/cron/jobs", alice.cookie);
  ASSERT_EQ(panel.Status, 200);
  EXPECT_THAT(panel.Body, HasSubstr("href=\"/admin/cron/shop/nightly\""));
  EXPECT_THAT(panel.Body, HasSubstr("Succès"));
  // And the job's page lists the run.
  page = console_->Get("/admin/cron/shop/nightly", alice.cookie);
  EXPECT_THAT(page.Body, Not(HasSubstr("Aucune exécution enregistrée.")));
  EXPECT_THAT(page.Body, HasSubstr("<td data-label=\"Résultat ou erreur\">HTTP 200</td>"));
}

TEST_F(AdminCronTest, AppAdminsReachOnlyTheirAppsJobs) {
  Session bob = signIn("bob", "bob-password-1");  // app admin of shop
  EXPECT_EQ(console_->Get("/admin/cron/shop/nightly", bob.cookie).Status, 200);
  EXPECT_EQ(console_->Get("/admin/cron/blog/nightly", bob.cookie).Status, 403);
  EXPECT_EQ(console_->Get("/admin/api/cron/blog/jobs", bob.cookie).Status, 403);
  EXPECT_EQ(console_->Get("/admin/api/cron/blog/nightly/runs", bob.cookie).Status, 403);
  // The dashboard panel stays the super admins'.
  EXPECT_EQ(console_->Get("/admin/api/cron/jobs", bob.cookie).Status, 403);

  EXPECT_EQ(trigger(bob, "blog", "nightly").Status, 403);
  HttpResponse own = trigger(bob, "shop", "nightly");
  EXPECT_EQ(own.Status, 303) << own.Body;
  ASSERT_EQ(cron_->WaitExecutions("shop", "nightly", 1).size(), 1u);
  // The refused trigger started nothing: blog's job has no record even after shop's ran.
  CronAnswer blog = cron_->Call("status", {{"app_id", "blog"}, {"job", "nightly"}});
  ASSERT_TRUE(blog.ok());
  EXPECT_TRUE(blog.result()["executions"].is_null()) << blog.Raw;

  // The app's page lists its jobs, linked.
  HttpResponse jobs = console_->Get("/admin/api/cron/shop/jobs", bob.cookie);
  ASSERT_EQ(jobs.Status, 200);
  EXPECT_THAT(jobs.Body, HasSubstr("href=\"/admin/cron/shop/nightly\""));
  EXPECT_THAT(jobs.Body, HasSubstr("tous les jours à 03:00"));
}

TEST_F(AdminCronTest, ACronServiceThatIsGoneIsSaidSo) {
  Session alice = signIn("alice", "alice-password-1");
  ASSERT_EQ(cron_->process().Stop(SIGTERM), 0);
  HttpResponse page = console_->Get("/admin/cron/shop/nightly", alice.cookie);
  EXPECT_EQ(page.Status, 503);
  EXPECT_THAT(page.Body, HasSubstr("Service cron indisponible"));
  HttpResponse refused = trigger(alice, "shop", "nightly");
  EXPECT_EQ(refused.Status, 303);
  EXPECT_THAT(refused.Header("Location"), HasSubstr("flash=error"));
}

}  // namespace
}  // namespace trevik::testing
