// The Infra section of the console: the server list with its counters panel, the new-server
// form, a server's page and its deletion, and the actions that reach a server over SSH (their
// logic is infra::TestServerSSH and its siblings; here they meet HTTP).
//
// Only super administrators reach these routes (routes.h). Every handler first parses the id
// of its route, then (for server routes) finds the server. Page loads read only the inventory: they
// never wait for an SSH connection, which the pool makes without holding its lock.
#include <charconv>
#include <optional>

#include "cmd/trevik/admin/feedback.h"
#include "cmd/trevik/admin/handlers.h"
#include "cmd/trevik/admin/middleware.h"
#include "internal/base/log.h"
#include "internal/infra/actions.h"

namespace trevik::admin {
namespace {

// A signed 64-bit decimal integer, nothing around it ("+7" and "-7" are numbers, " 7" is not).
std::optional<int64_t> parseID(const std::string& text) {
  std::string_view s = text;
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The port of the form: 22 unless the field is a decimal number from 1 to 65535.
int formPort(const std::string& text) {
  std::optional<int64_t> v = parseID(text);
  if (!v.has_value() || *v < 1 || *v > 65535) return 22;
  return static_cast<int>(*v);
}

// What the templates show of a server: its fields under their record names, and the choices
// that templates cannot make themselves.
PageData serverData(const infra::Server& s) {
  return PageData{
      {"ID", s.ID},
      {"Name", s.Name},
      {"Host", s.Host},
      {"VpnIP", s.VpnIP},
      {"SSHPort", s.SSHPort},
      {"SSHUser", s.SSHUser},
      {"SSHKeyFile", s.SSHKeyFile},
      {"HasIncus", s.HasIncus},
      {"HasNginx", s.HasNginx},
      {"Status", s.Status},
      {"StatusOnline", s.Status == infra::kServerOnline},
      {"StatusOffline", s.Status == infra::kServerOffline},
      {"StatusOther", s.Status != infra::kServerOnline && s.Status != infra::kServerOffline}};
}

PageData containerData(const infra::Container& c) {
  const bool running = c.Status == infra::kContainerRunning;
  const bool stopped = c.Status == infra::kContainerStopped;
  return PageData{{"ID", c.ID},           {"ServerID", c.ServerID},
                  {"Name", c.Name},       {"IncusName", c.IncusName},
                  {"IP", c.IP},           {"IPText", c.IP.empty() ? "-" : c.IP},
                  {"Image", c.Image},     {"ImageText", c.Image.empty() ? "-" : c.Image},
                  {"Status", c.Status},   {"IsRunning", running},
                  {"IsStopped", stopped}, {"IsOther", !running && !stopped}};
}

PageData siteData(const infra::NginxConfig& n) {
  return PageData{{"ID", n.ID},
                  {"Domain", n.Domain},
                  {"Type", n.Type},
                  {"SSLEnabled", n.SSLEnabled},
                  {"SSLText", n.SSLEnabled ? "Oui" : "Non"},
                  {"Status", n.Status},
                  {"IsActive", n.Status == infra::kNginxActive},
                  {"IsInactive", n.Status == infra::kNginxInactive},
                  {"IsError", n.Status == infra::kNginxError}};
}

std::string serverPath(int64_t id) { return "/admin/infra/servers/" + std::to_string(id); }

// The route's server, or the refusal already sent.
std::optional<infra::Server> routeServer(infra::Store& store, const web::Request& r,
                                         web::Response& w) {
  std::optional<int64_t> id = parseID(r.PathValue("serverID"));
  if (!id.has_value()) {
    web::Error(w, 400, "Invalid server ID");
    return std::nullopt;
  }
  auto s = store.GetServer(*id);
  if (!s.ok() || !s->has_value()) {
    web::Error(w, 404, "Server not found");
    return std::nullopt;
  }
  return **s;
}

// The server id of an action's route, or the refusal already sent. The server itself is
// looked up by the action.
std::optional<int64_t> actionServerID(const web::Request& r, web::Response& w) {
  std::optional<int64_t> id = parseID(r.PathValue("serverID"));
  if (!id.has_value()) web::Error(w, 400, "Invalid server ID");
  return id;
}

}  // namespace

InfraHandlers::InfraHandlers(const Site& site, infra::Store& store, infra::SSHPool& ssh,
                             users::AuditLogger& audit)
    : site_(site), store_(store), ssh_(ssh), audit_(audit) {}

void InfraHandlers::HandleInfraPage(web::Request& r, web::Response& w, const SignedIn&) {
  auto servers = store_.ListServers();
  if (!servers.ok()) {
    TLOG("[admin] list servers error: {}", servers.status().message());
    servers = std::vector<infra::Server>{};
  }
  PageData views = PageData::array();
  int64_t containerTotal = 0, nginxTotal = 0;
  for (const infra::Server& s : *servers) {
    PageData v = serverData(s);
    PageData containers = PageData::array();
    if (auto list = store_.ListContainersByServer(s.ID); list.ok()) {
      for (const infra::Container& c : *list) containers.push_back(containerData(c));
    }
    auto sites = store_.ListNginxConfigsByServer(s.ID);
    const int64_t nginxCount = sites.ok() ? static_cast<int64_t>(sites->size()) : 0;
    v["ContainerCount"] = containers.size();
    v["NginxCount"] = nginxCount;
    v["Containers"] = std::move(containers);
    containerTotal += v["ContainerCount"].get<int64_t>();
    nginxTotal += nginxCount;
    views.push_back(std::move(v));
  }
  PageData data = site_.Page(r, "Infrastructure");
  data["ServerCount"] = views.size();
  data["HasServers"] = !views.empty();
  data["ContainerTotal"] = containerTotal;
  data["NginxTotal"] = nginxTotal;
  data["Servers"] = std::move(views);
  AddNotice(r, data, "Flash");
  site_.Render(w, "infra.html", std::move(data));
}

void InfraHandlers::HandleAPIInfraStatus(web::Request&, web::Response& w, const SignedIn&) {
  auto servers = store_.ListServers();
  auto containers = store_.ListAllContainers();
  int64_t serverCount = 0, online = 0, offline = 0, containerCount = 0, running = 0, stopped = 0;
  if (servers.ok()) {
    serverCount = static_cast<int64_t>(servers->size());
    for (const infra::Server& s : *servers) {
      online += s.Status == infra::kServerOnline;
      offline += s.Status == infra::kServerOffline;
    }
  }
  // The list page's third card, so that a refresh keeps all three.
  int64_t nginxCount = 0;
  if (servers.ok()) {
    for (const infra::Server& s : *servers) {
      if (auto sites = store_.ListNginxConfigsByServer(s.ID); sites.ok()) {
        nginxCount += static_cast<int64_t>(sites->size());
      }
    }
  }
  if (containers.ok()) {
    containerCount = static_cast<int64_t>(containers->size());
    for (const infra::Container& c : *containers) {
      running += c.Status == infra::kContainerRunning;
      stopped += c.Status == infra::kContainerStopped;
    }
  }
  site_.Render(w, "partials/infra_status.html",
               PageData{{"ServerCount", serverCount},
                        {"ServersOnline", online},
                        {"ServersOffline", offline},
                        {"ContainerCount", containerCount},
                        {"Running", running},
                        {"Stopped", stopped},
                        {"NginxCount", nginxCount}});
}

void InfraHandlers::HandleServerNewPage(web::Request& r, web::Response& w, const SignedIn&) {
  infra::Server blank;
  blank.SSHPort = 22;
  blank.SSHUser = "root";
  serverForm(r, w, blank, PageData::object(), 200);
}

// The creation form, filled with `s` (what was typed, after a refusal) and `errors` beside its
// fields.
void InfraHandlers::serverForm(web::Request& r, web::Response& w, const infra::Server& s,
                               PageData errors, int status) {
  PageData data = site_.Page(r, "Nouveau Serveur");
  data["FormName"] = s.Name;
  data["FormHost"] = s.Host;
  data["FormVpnIP"] = s.VpnIP;
  data["FormSSHPort"] = s.SSHPort;
  data["FormSSHUser"] = s.SSHUser;
  data["FormSSHKeyFile"] = s.SSHKeyFile;
  data["FormIncus"] = s.HasIncus;
  data["FormNginx"] = s.HasNginx;
  for (auto& [k, v] : errors.items()) data[k] = v;
  site_.Render(w, "server_new.html", std::move(data), status);
}

// A refusal of the creation form: a browser sees the form again with what it typed and the
// message beside the field; any other client gets the plain text.
void InfraHandlers::refuseServerForm(web::Request& r, web::Response& w, const infra::Server& s,
                                     const char* field, const std::string& text) {
  if (!IsBrowserNavigation(r)) {
    web::Error(w, 400, text);
    return;
  }
  serverForm(r, w, s, PageData{{field, text}}, 400);
}

void InfraHandlers::HandleServerCreate(web::Request& r, web::Response& w, const SignedIn& who) {
  if (!r.ParseForm().ok()) {
    web::Error(w, 400, "Bad Request");
    return;
  }
  infra::Server s;
  s.Name = r.FormValue("name");
  s.Host = r.FormValue("host");
  s.VpnIP = r.FormValue("vpn_ip");
  s.SSHPort = formPort(r.FormValue("ssh_port"));
  s.SSHUser = r.FormValue("ssh_user");
  s.SSHKeyFile = r.FormValue("ssh_key_file");
  s.HasIncus = r.FormValue("has_incus") == "on";
  s.HasNginx = r.FormValue("has_nginx") == "on";
  s.Status = std::string(infra::kServerUnknown);
  if (s.Name.empty() || s.Host.empty()) {
    refuseServerForm(r, w, s, s.Name.empty() ? "NameError" : "HostError", "Nom et host requis");
    return;
  }
  absl::Status st = store_.CreateServer(s);
  // A name already taken is the operator's input to correct, not a fault of the server.
  if (absl::IsAlreadyExists(st)) {
    refuseServerForm(r, w, s, "NameError", "Un serveur de ce nom existe déjà");
    return;
  }
  if (!st.ok()) {
    TLOG("[admin] create server error: {}", st.message());
    web::Error(w, 500, "Erreur création serveur");
    return;
  }
  audit_.LogAction(who.User.Username, "create_server", s.Name,
                   protocol::Json{{"ip", site_.ClientIP(r)}, {"host", s.Host}});
  Notify(w, "/admin/infra", Tone::kSuccess, "Serveur créé");
}

void InfraHandlers::HandleServerDetailPage(web::Request& r, web::Response& w, const SignedIn&) {
  std::optional<infra::Server> s = routeServer(store_, r, w);
  if (!s.has_value()) return;
  PageData containers = PageData::array();
  if (auto list = store_.ListContainersByServer(s->ID); list.ok()) {
    for (const infra::Container& c : *list) containers.push_back(containerData(c));
  }
  PageData sites = PageData::array();
  if (auto list = store_.ListNginxConfigsByServer(s->ID); list.ok()) {
    for (const infra::NginxConfig& n : *list) sites.push_back(siteData(n));
  }
  PageData data = site_.Page(r, s->Name);
  data["Server"] = serverData(*s);
  data["ServerName"] = s->Name;
  data["ContainerCount"] = containers.size();
  data["HasContainers"] = !containers.empty();
  data["NginxCount"] = sites.size();
  data["HasSites"] = !sites.empty();
  data["Containers"] = std::move(containers);
  data["NginxConfigs"] = std::move(sites);
  AddNotice(r, data, "Flash");
  site_.Render(w, "server_detail.html", std::move(data));
}

void InfraHandlers::HandleServerDelete(web::Request& r, web::Response& w, const SignedIn& who) {
  std::optional<infra::Server> s = routeServer(store_, r, w);
  if (!s.has_value()) return;
  ssh_.Disconnect(s->ID);
  if (absl::Status st = store_.DeleteServer(s->ID); !st.ok()) {
    TLOG("[admin] delete server error: {}", st.message());
    web::Error(w, 500, "Erreur suppression");
    return;
  }
  // An action that connected between the first Disconnect and the delete leaves no
  // connection behind for a server that no longer exists.
  ssh_.Disconnect(s->ID);
  audit_.LogAction(who.User.Username, "delete_server", s->Name);
  Notify(w, "/admin/infra", Tone::kSuccess, "Serveur supprimé");
}

namespace {

// The answer of a refusal: 404 for what does not exist, 400 for a request that is wrong.
int refusalStatus(const absl::Status& refused) {
  return refused.code() == absl::StatusCode::kNotFound ? 404 : 400;
}

}  // namespace

// An action's answer: its refusal as plain text, or its audit record and the message for the
// server's page. A message too long for a Location header is shortened; the log keeps it whole.
void InfraHandlers::answerAction(const SignedIn& who, web::Response& w,
                                 const infra::ActionOutcome& o) {
  if (!o.Refused.ok()) {
    web::Error(w, refusalStatus(o.Refused), std::string(o.Refused.message()));
    return;
  }
  if (o.Audit.has_value()) {
    audit_.LogAction(who.User.Username, o.Audit->Action, o.Audit->AppID, o.Audit->Details);
  }
  std::string msg = infra::CapFlashMessage(o.Message);
  if (msg != o.Message) TLOG("[admin] server {} action message: {}", o.ServerID, o.Message);
  Notify(w, serverPath(o.ServerID), o.Success ? Tone::kSuccess : Tone::kError, msg);
}

// The remote work of an action ends only at its own deadline or at shutdown (the request's
// stop token), never because the browser went away.
void InfraHandlers::HandleServerTestSSH(web::Request& r, web::Response& w, const SignedIn& who) {
  auto id = actionServerID(r, w);
  if (!id.has_value()) return;
  answerAction(who, w, infra::TestServerSSH(r.StopContext(), store_, ssh_, *id));
}

void InfraHandlers::HandleServerSyncContainers(web::Request& r, web::Response& w,
                                               const SignedIn& who) {
  auto id = actionServerID(r, w);
  if (!id.has_value()) return;
  answerAction(who, w, infra::SyncServerContainers(r.StopContext(), store_, ssh_, *id));
}

void InfraHandlers::HandleNginxSyncSites(web::Request& r, web::Response& w, const SignedIn& who) {
  auto id = actionServerID(r, w);
  if (!id.has_value()) return;
  answerAction(who, w, infra::SyncServerSites(r.StopContext(), store_, ssh_, *id));
}

void InfraHandlers::HandleNginxReload(web::Request& r, web::Response& w, const SignedIn& who) {
  auto id = actionServerID(r, w);
  if (!id.has_value()) return;
  answerAction(who, w, infra::ReloadServerNginx(r.StopContext(), store_, ssh_, *id));
}

void InfraHandlers::HandleContainerAction(web::Request& r, web::Response& w, const SignedIn& who) {
  std::optional<int64_t> id = parseID(r.PathValue("containerID"));
  if (!id.has_value()) {
    web::Error(w, 400, "Invalid container ID");
    return;
  }
  if (!r.ParseForm().ok()) {
    web::Error(w, 400, "Bad Request");
    return;
  }
  answerAction(
      who, w, infra::RunContainerAction(r.StopContext(), store_, ssh_, *id, r.FormValue("action")));
}

}  // namespace trevik::admin
