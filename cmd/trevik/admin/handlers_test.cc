// The route table's rows, and a handler group driven without the program: the Infra handlers
// over a real inventory file, the embedded templates and an SSH pool that is never dialled.
#include "cmd/trevik/admin/handlers.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <set>

#include "cmd/trevik/admin/middleware.h"
#include "cmd/trevik/admin/routes.h"
#include "internal/base/log.h"
#include "internal/users/audit.h"
#include "tests/support/support.h"

namespace trevik::admin {
namespace {

std::string key(const Route& r) { return std::string(r.Method) + " " + r.Pattern; }

TEST(RouteTable, EveryRowSaysWhoAndHowRefusalsAnswer) {
  std::set<std::string> seen, beforeFactor, panels;
  for (const Route& r : RouteTable()) {
    SCOPED_TRACE(key(r));
    EXPECT_TRUE(seen.insert(key(r)).second) << "registered twice";
    EXPECT_NE(r.Handler, nullptr);
    const bool session = r.Who != Access::kPublic && r.Who != Access::kPendingSession;
    const bool post = std::string(r.Method) == "POST";
    // A state-changing route behind a session always checks the token; a page never does, and
    // routes without a full session have no session's token to check.
    EXPECT_EQ(r.Token != CSRF::kNone, session && post);
    EXPECT_EQ(r.FormTokenRefusal != nullptr && r.Token != CSRF::kTokenInForm, false);
    if (r.BeforeSecondFactor) beforeFactor.insert(key(r));
    if (r.Refusal == Answer::kPanel) panels.insert(key(r));
    EXPECT_EQ(r.Refusal == Answer::kPanel, std::string(r.Pattern).starts_with("/admin/api/"));
    // The middleware of a row: session, the password change and the second factor unless open
    // before them, CSRF (and the form's field), access.
    const size_t expected = session
                                ? 1 + !r.BeforePasswordChange + !r.BeforeSecondFactor +
                                      (r.Token != CSRF::kNone) + (r.Token == CSRF::kTokenInForm) +
                                      (r.Who == Access::kSuperAdmin || r.Who == Access::kOwnApp)
                                : 0;
    users::UserFile users(users::AdminConfig{}, "/nonexistent");
    auth::SessionStore sessions(auth::SessionConfig{});
    users::PermissionChecker perms;
    auto registry = config::NewRegistry("/nonexistent");
    EXPECT_EQ(RouteMiddleware(r, RouteChecks{sessions, users, perms, *registry}).size(), expected);
  }
  // Before a required second factor: the ways to set it up (a TOTP or a passkey), the
  // one-time password's change that comes before it, the way out, and what needs no session.
  EXPECT_EQ(
      beforeFactor,
      (std::set<std::string>{
          "GET /admin/static/", "GET /admin/login", "POST /admin/login", "GET /admin/2fa/verify",
          "POST /admin/2fa/verify", "POST /admin/2fa/passkey/options", "POST /admin/2fa/passkey",
          "GET /admin/2fa/setup", "POST /admin/2fa/setup", "POST /admin/2fa/disable",
          "GET /admin/security", "POST /admin/passkeys/options", "POST /admin/passkeys/add",
          "POST /admin/passkeys/remove", "GET /admin/password", "POST /admin/password",
          "POST /admin/logout"}));
  EXPECT_TRUE(panels.contains("GET /admin/api/services/health"));
}

// A request as the HTTP server hands it over, with the signed-in caller the middleware found.
struct Call {
  httplib::Request raw;
  httplib::Response res;
  auth::Session session;
  users::AdminUser user;

  Call(const std::string& method, const std::string& target, const std::string& form = "") {
    raw.method = method;
    raw.target = target;
    raw.path = target.substr(0, target.find('?'));
    raw.body = form;
    if (!form.empty()) raw.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    user.Username = "alice";
    user.Role = std::string(users::kSuperAdmin);
    session.Username = "alice";
    session.CSRFToken = std::string(64, 'a');
  }
  template <typename Fn>
  void Run(Fn fn, std::pair<std::string, std::string> pathValue = {}) {
    web::Request r(raw, {});
    web::Response w(res);
    if (!pathValue.first.empty()) r.SetPathValue(pathValue.first, pathValue.second);
    fn(r, w, SignedIn{session, user});
  }
};

class InfraHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::InitLogging();
    auto store = infra::Store::Open(dir_ / "infra.db");
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = std::move(*store);
    auto templates = loadTemplates();
    ASSERT_TRUE(templates.ok()) << templates.status();
    templates_ = std::move(*templates);
    site_ = std::make_unique<Site>(*templates_, "test", web::TrustedProxies::Loopback());
    ssh_ = infra::NewSSHPool(absl::Seconds(1), dir_ / "known_hosts");
    audit_ = std::make_unique<users::AuditLogger>(nullptr, "admin");
    infra_ = std::make_unique<InfraHandlers>(*site_, *store_, *ssh_, *audit_);
  }

  testing::TempDir dir_;
  std::unique_ptr<infra::Store> store_;
  std::unique_ptr<Templates> templates_;
  std::unique_ptr<Site> site_;
  std::unique_ptr<infra::SSHPool> ssh_;
  std::unique_ptr<users::AuditLogger> audit_;
  std::unique_ptr<InfraHandlers> infra_;
};

TEST_F(InfraHandlersTest, CreateListAndRefuseWithoutTheProgram) {
  InfraHandlers& h = *infra_;
  auto run = [&h](auto method) {
    return [&h, method](web::Request& r, web::Response& w, const SignedIn& who) {
      (h.*method)(r, w, who);
    };
  };
  Call create("POST", "/admin/infra/servers/new", "name=web-1&host=10.0.0.5&ssh_port=2222");
  create.Run(run(&InfraHandlers::HandleServerCreate));
  EXPECT_EQ(create.res.status, 303);
  EXPECT_EQ(create.res.get_header_value("Location"),
            "/admin/infra?flash=success&msg=Serveur+cr%C3%A9%C3%A9");
  auto servers = store_->ListServers();
  ASSERT_TRUE(servers.ok());
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].SSHPort, 2222);

  Call missing("POST", "/admin/infra/servers/new", "name=&host=10.0.0.6");
  missing.Run(run(&InfraHandlers::HandleServerCreate));
  EXPECT_EQ(missing.res.status, 400);
  EXPECT_EQ(missing.res.body, "Nom et host requis\n");

  Call list("GET", "/admin/infra?flash=success&msg=Serveur+cr%C3%A9%C3%A9");
  list.Run(run(&InfraHandlers::HandleInfraPage));
  EXPECT_EQ(list.res.status, 200);
  EXPECT_NE(list.res.body.find("web-1"), std::string::npos);
  EXPECT_NE(list.res.body.find("Serveur créé"), std::string::npos);

  // Refusals of the actions, as infra says them and the console maps them.
  Call gone("POST", "/admin/infra/servers/99/test-ssh", "csrf_token=x");
  gone.Run(run(&InfraHandlers::HandleServerTestSSH), {"serverID", "99"});
  EXPECT_EQ(gone.res.status, 404);
  EXPECT_EQ(gone.res.body, "Server not found\n");
  Call bad("POST", "/admin/infra/containers/1/action", "action=explode");
  bad.Run(run(&InfraHandlers::HandleContainerAction), {"containerID", "1"});
  EXPECT_EQ(bad.res.status, 400);
  EXPECT_EQ(bad.res.body, "Invalid action\n");
  Call notID("GET", "/admin/infra/servers/x");
  notID.Run(run(&InfraHandlers::HandleServerDetailPage), {"serverID", "x"});
  EXPECT_EQ(notID.res.status, 400);
  EXPECT_EQ(notID.res.body, "Invalid server ID\n");
}

}  // namespace
}  // namespace trevik::admin
