#include "internal/infra/actions.h"

#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "internal/base/context.h"
#include "internal/base/log.h"

namespace trevik::infra {

namespace {

ActionOutcome refuse(absl::Status refused) {
  ActionOutcome o;
  o.Refused = std::move(refused);
  return o;
}

// Audit is left unset here; done() adds it, so a failed action returns without one.
ActionOutcome flash(int64_t serverID, bool success, std::string message) {
  ActionOutcome o;
  o.ServerID = serverID;
  o.Success = success;
  o.Message = std::move(message);
  return o;
}

ActionOutcome done(int64_t serverID, std::string message, AuditRecord audit) {
  ActionOutcome o = flash(serverID, true, std::move(message));
  o.Audit = std::move(audit);
  return o;
}

// The server of a route's {serverID}: absent or unreadable is 404 "Server not found".
absl::StatusOr<Server> findServer(Store& store, int64_t id) {
  absl::StatusOr<std::optional<Server>> s = store.GetServer(id);
  if (!s.ok() || !s->has_value()) return absl::NotFoundError("Server not found");
  return **s;
}

// What an operator reads of a connection failure: "Erreur SSH: " and the cause (unknown host
// key, refused, timed out), cut to a couple of lines; the log keeps the whole cause.
constexpr size_t kMaxSSHCauseBytes = 200;

ActionOutcome sshFailed(int64_t serverID, const absl::Status& cause) {
  return flash(serverID, false,
               absl::StrCat("Erreur SSH: ",
                            CapFlashMessage(std::string(cause.message()), kMaxSSHCauseBytes)));
}

// The pooled client, or the "Erreur SSH" flash with its cause (whole in the log).
absl::StatusOr<std::shared_ptr<SSHClient>> connectOrLog(SSHPool& pool, const Server& server,
                                                        const char* action) {
  // The error is returned as well as logged, but callers test only ok() and show their own fixed
  // text.
  auto client = pool.Connect(server);
  if (!client.ok()) {
    TLOG("[admin] {} on server {}: {}", action, server.Name, client.status().message());
  }
  return client;
}

// Exact match on the two known states; any other state is stored as unknown, never passed through.
ContainerStatus containerStatusOf(const std::string& incusState) {
  if (incusState == kContainerRunning) return std::string(kContainerRunning);
  if (incusState == kContainerStopped) return std::string(kContainerStopped);
  return std::string(kContainerUnknown);
}

}  // namespace

ActionOutcome TestServerSSH(const base::Context& ctx, Store& store, SSHPool& pool,
                            int64_t serverID) {
  absl::StatusOr<Server> server = findServer(store, serverID);
  if (!server.ok()) return refuse(server.status());

  // Failures of the status updates change nothing that the user sees: they are ignored.
  auto client = pool.Connect(*server);
  if (!client.ok()) {
    store.UpdateServerStatus(serverID, std::string(kServerOffline)).IgnoreError();
    return sshFailed(serverID, client.status());
  }
  const base::Context work = ctx.Within(kTestSSHDeadline);
  absl::StatusOr<std::string> out = (*client)->ExecSimple(work, "hostname && uptime");
  if (!out.ok()) {
    store.UpdateServerStatus(serverID, std::string(kServerOffline)).IgnoreError();
    return flash(serverID, false, absl::StrCat("Erreur commande: ", out.status().message()));
  }
  store.UpdateServerStatus(serverID, std::string(kServerOnline)).IgnoreError();
  return done(serverID, absl::StrCat("Connexion OK: ", *out),
              {"test_ssh", server->Name, nlohmann::json{{"result", *out}}});
}

ActionOutcome SyncServerContainers(const base::Context& ctx, Store& store, SSHPool& pool,
                                   int64_t serverID) {
  absl::StatusOr<Server> server = findServer(store, serverID);
  if (!server.ok()) return refuse(server.status());
  if (!server->HasIncus) return flash(serverID, false, "Incus non activé");
  auto client = connectOrLog(pool, *server, "sync containers: ssh error");
  if (!client.ok()) return sshFailed(serverID, client.status());

  const base::Context work = ctx.Within(kSyncDeadline);
  auto listed = (*client)->ListIncusContainers(work);
  if (!listed.ok()) {
    return flash(serverID, false, absl::StrCat("Erreur Incus: ", listed.status().message()));
  }
  int synced = 0;
  for (const IncusContainer& ic : *listed) {
    ContainerStatus status = containerStatusOf(ic.State);
    // Read again for every listed container, so a row inserted by a concurrent sync is seen.
    std::optional<Container> known;
    if (auto stored = store.ListContainersByServer(serverID); stored.ok()) {
      for (const Container& c : *stored) {
        if (c.IncusName == ic.Name) {
          known = c;
          break;
        }
      }
    }
    if (known.has_value()) {
      store.UpdateContainerStatus(known->ID, status).IgnoreError();
      continue;
    }
    Container c;
    c.ServerID = serverID;
    c.Name = ic.Name;
    c.IncusName = ic.Name;
    c.IP = ic.IPv4.empty() ? "" : ic.IPv4.front();
    c.Image = ic.Image;
    c.Status = status;
    if (store.CreateContainer(c).ok()) ++synced;
  }
  const int total = static_cast<int>(listed->size());
  return done(
      serverID, absl::StrFormat("Sync OK: %d nouveaux containers", synced),
      {"sync_containers", server->Name, nlohmann::json{{"synced", synced}, {"total", total}}});
}

ActionOutcome RunContainerAction(const base::Context& ctx, Store& store, SSHPool& pool,
                                 int64_t containerID, const std::string& action) {
  if (action != "start" && action != "stop" && action != "restart") {
    return refuse(absl::InvalidArgumentError("Invalid action"));
  }
  absl::StatusOr<std::optional<Container>> container = store.GetContainer(containerID);
  if (!container.ok() || !container->has_value())
    return refuse(absl::NotFoundError("Container not found"));
  const Container& c = **container;
  absl::StatusOr<Server> server = findServer(store, c.ServerID);
  if (!server.ok()) return refuse(server.status());

  auto client = connectOrLog(pool, *server, "container action: ssh error");
  if (!client.ok()) return sshFailed(server->ID, client.status());

  const base::Context work = ctx.Within(kContainerActionDeadline);
  absl::Status st;
  if (action == "start") {
    st = (*client)->StartIncusContainer(work, c.IncusName);
  } else if (action == "stop") {
    st = (*client)->StopIncusContainer(work, c.IncusName);
  } else {
    st = (*client)->RestartIncusContainer(work, c.IncusName);
  }
  if (!st.ok()) {
    return flash(server->ID, false, absl::StrCat("Erreur ", action, ": ", st.message()));
  }
  const ContainerStatus next =
      std::string(action == "stop" ? kContainerStopped : kContainerRunning);
  store.UpdateContainerStatus(c.ID, next).IgnoreError();
  return done(
      server->ID, absl::StrCat("Container ", c.Name, ": ", action, " OK"),
      {absl::StrCat("container_", action), c.Name, nlohmann::json{{"server", server->Name}}});
}

ActionOutcome ReloadServerNginx(const base::Context& ctx, Store& store, SSHPool& pool,
                                int64_t serverID) {
  absl::StatusOr<Server> server = findServer(store, serverID);
  if (!server.ok()) return refuse(server.status());
  if (!server->HasNginx) return flash(serverID, false, "Nginx non activé");
  auto client = connectOrLog(pool, *server, "nginx reload: ssh error");
  if (!client.ok()) return sshFailed(serverID, client.status());

  const base::Context work = ctx.Within(kNginxReloadDeadline);
  if (absl::Status st = (*client)->ReloadNginx(work); !st.ok()) {
    return flash(serverID, false, absl::StrCat("Erreur reload: ", st.message()));
  }
  return done(serverID, "Nginx rechargé", {"nginx_reload", server->Name, nullptr});
}

ActionOutcome SyncServerSites(const base::Context& ctx, Store& store, SSHPool& pool,
                              int64_t serverID) {
  absl::StatusOr<Server> server = findServer(store, serverID);
  if (!server.ok()) return refuse(server.status());
  if (!server->HasNginx) return flash(serverID, false, "Nginx non activé");
  auto client = connectOrLog(pool, *server, "sync sites: ssh error");
  if (!client.ok()) return sshFailed(serverID, client.status());

  const base::Context work = ctx.Within(kSyncDeadline);
  auto sites = (*client)->ListNginxSites(work);
  if (!sites.ok()) {
    return flash(serverID, false, absl::StrCat("Erreur liste sites: ", sites.status().message()));
  }
  int synced = 0;
  for (const NginxSiteInfo& site : *sites) {
    const NginxConfigStatus status = std::string(site.Enabled ? kNginxActive : kNginxInactive);
    auto known = store.GetNginxConfigByDomain(serverID, site.Name);  // a failure: not found
    if (known.ok() && known->has_value()) {
      NginxConfig n = **known;
      n.Status = status;
      store.UpdateNginxConfig(n).IgnoreError();
      continue;
    }
    NginxConfig n;
    n.ServerID = serverID;
    n.Domain = site.Name;
    n.Type = std::string(kNginxProxy);
    n.SSLEnabled = false;
    n.Status = status;
    if (store.CreateNginxConfig(n).ok()) ++synced;
  }
  const int total = static_cast<int>(sites->size());
  return done(serverID, absl::StrFormat("Sync OK: %d nouveaux sites", synced),
              {"sync_nginx", server->Name, nlohmann::json{{"synced", synced}, {"total", total}}});
}

std::string CapFlashMessage(std::string_view in, size_t maxBytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // …
  // Valid UTF-8 first, as a list of whole characters.
  std::string valid;
  std::vector<size_t> starts;  // byte offset in `valid` where each character begins
  valid.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    // Unsigned, because a plain char may be signed and bytes from 0x80 up would then compare as
    // below 0x80.
    const auto b = static_cast<unsigned char>(in[i]);
    // Sequence length from the lead byte: 0xC3 gives 2, 0xE2 gives 3. A stray continuation byte
    // such as 0x80 gives 0 and is rejected.
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xE  ? 3
                 : (b >> 3) == 0x1E ? 4
                                    : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    }
    // The mask keeps the lead byte's payload bits: E2 80 A6 starts with 2, then becomes 0x80, then
    // 0x2026. kMin is indexed by length, so C0 80, which decodes to 0, fails the two-byte minimum
    // of 0x80.
    if (ok && len > 1) {
      // Overlong forms, surrogates and values above U+10FFFF are not UTF-8 either.
      uint32_t cp = b & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (in[i + k] & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    starts.push_back(valid.size());
    if (ok) {
      valid.append(in.substr(i, len));
      i += len;
    } else {
      valid.append(kReplacement);
      // Skips one byte only, so a valid character right after a broken lead byte is kept. The
      // surrogate ED A0 80 therefore yields three replacements.
      i += 1;
    }
  }
  // Measured after repair, since one bad byte grows to three.
  if (valid.size() <= maxBytes) return valid;
  if (maxBytes < kEllipsis.size()) return "";
  // The last character boundary that leaves room for the ellipsis.
  size_t cut = 0;
  // With "abcdef" and a limit of 5, offsets 0 to 2 fit and 3 does not, giving "ab" plus the
  // three-byte ellipsis, exactly 5 bytes. A limit of 3 leaves the ellipsis alone.
  for (size_t s : starts) {
    if (s + kEllipsis.size() > maxBytes) break;
    cut = s;
  }
  return valid.substr(0, cut) + std::string(kEllipsis);
}

}  // namespace trevik::infra
