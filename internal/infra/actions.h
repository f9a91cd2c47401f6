// The console's server actions, apart from HTTP: test the SSH access, import a server's Incus
// containers and nginx sites, start/stop/restart a container, reload nginx. Each one looks the
// records up in the Store, takes a connection from the SSHPool, runs its remote work under a
// deadline of its own and writes what it learnt back. The answer says how it went: refused
// before anything was done (a status: NotFound for a server or container that does not exist,
// InvalidArgument for an unknown container action), or done, with the message for the server's
// page, whether it succeeded, and on success the audit record to send. How that reaches the
// browser is the console's business.
//
// The deadline of the remote work starts once the connection is obtained, within `ctx`, whose
// stop (the console's shutdown) ends the work early: a browser that goes away does not. Obtaining
// the connection is bounded by the pool's own timeout. Where the message shown is fixed ("Erreur
// SSH"), the error behind it is logged in full.
//
// Thread-safety: every function may run on any number of threads at once; they share only
// the Store and the SSHPool, which are safe for that. Two synchronisations of one server may
// both try to insert the same row: the second insert fails on the unique constraint and is not
// counted.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/infra/ssh.h"
#include "internal/infra/store.h"

namespace trevik::infra {

inline constexpr absl::Duration kTestSSHDeadline = absl::Seconds(10);
inline constexpr absl::Duration kSyncDeadline = absl::Seconds(30);
inline constexpr absl::Duration kContainerActionDeadline = absl::Seconds(60);
inline constexpr absl::Duration kNginxReloadDeadline = absl::Seconds(30);

// An "action_performed" record for the audit logger.
struct AuditRecord {
  std::string Action;      // "test_ssh", "sync_containers", "container_start", …
  std::string AppID;       // the server's (or the container's) name
  nlohmann::json Details;  // null when there are none
};

struct ActionOutcome {
  // Not OK when the action was refused before anything was done; its message is the refusal's
  // text ("Server not found", "Container not found", "Invalid action").
  absl::Status Refused;

  int64_t ServerID = 0;              // whose detail page shows the message
  bool Success = false;              // the action did what it was asked
  std::string Message;               // the message, whole (cap it with CapFlashMessage)
  std::optional<AuditRecord> Audit;  // set on success only
};

// Runs "hostname && uptime". The only action that changes the server's status: "online"
// after a success, "offline" after any failure.
ActionOutcome TestServerSSH(const base::Context& ctx, Store& store, SSHPool& pool,
                            int64_t serverID);

// Imports the containers that Incus lists: new ones are inserted (name, first IPv4 address,
// image, state), known ones (same Incus name) get their state refreshed, ones Incus no longer
// lists are left alone.
ActionOutcome SyncServerContainers(const base::Context& ctx, Store& store, SSHPool& pool,
                                   int64_t serverID);

// `action` is "start", "stop" or "restart"; anything else is refused ("Invalid action") before
// any lookup. The server's Incus flag is not consulted.
ActionOutcome RunContainerAction(const base::Context& ctx, Store& store, SSHPool& pool,
                                 int64_t containerID, const std::string& action);

// Tests the configuration, then reloads; a failed test reloads nothing.
ActionOutcome ReloadServerNginx(const base::Context& ctx, Store& store, SSHPool& pool,
                                int64_t serverID);

// Imports the sites of sites-available as "proxy" sites without SSL, "active" when enabled;
// known ones (same file name) get their status refreshed.
ActionOutcome SyncServerSites(const base::Context& ctx, Store& store, SSHPool& pool,
                              int64_t serverID);

// The largest flash message placed in a redirect target, in bytes before encoding: a long
// remote error text must not make a Location header that a proxy refuses (encoding can triple
// it; 3 KiB stays well below the usual 8 KiB header limits).
inline constexpr size_t kMaxFlashBytes = 1024;

// `text` as valid UTF-8 (each invalid byte replaced by U+FFFD) of at most `maxBytes` bytes:
// a longer text is cut at a character boundary and ends with "…".
std::string CapFlashMessage(std::string_view text, size_t maxBytes = kMaxFlashBytes);

}  // namespace trevik::infra
