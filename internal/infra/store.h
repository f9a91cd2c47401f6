// The infrastructure inventory: one SQLite file holding servers, their Incus containers and
// their nginx sites. `Store` is the one handle the console opens at start and shares.
//
// Thread-safety: every method may be called from any number of threads at once. The handle
// keeps a small pool of SQLite connections; each operation leases one connection for its
// single statement (so the row id of an insert is never another thread's), and every
// connection enforces foreign keys and waits up to 5 seconds on a locked file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/infra/models.h"

struct sqlite3;

namespace trevik::infra {

class Store {
 public:
  // Creates the file's directory (0755) if needed, checks that the file is a usable
  // database on a first connection, and runs Migrate. Errors: "create db directory: …",
  // "open database: …", "ping database: …", "migrate database: migration N failed: …".
  static absl::StatusOr<std::unique_ptr<Store>> Open(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes every connection; later operations fail. Closing twice is harmless.
  absl::Status Close();

  // Creates the tables and indexes that do not exist yet; safe to run on every open.
  absl::Status Migrate();

  // Servers. Create fills in ID, CreatedAt and UpdatedAt. A get that finds nothing
  // returns std::nullopt and no error.
  absl::Status CreateServer(Server& s);
  absl::StatusOr<std::optional<Server>> GetServer(int64_t id);
  absl::StatusOr<std::vector<Server>> ListServers();
  absl::Status UpdateServerStatus(int64_t id, const ServerStatus& status);
  absl::Status DeleteServer(int64_t id);  // its containers and sites go with it

  // Containers.
  absl::Status CreateContainer(Container& c);
  absl::StatusOr<std::optional<Container>> GetContainer(int64_t id);
  absl::StatusOr<std::vector<Container>> ListContainersByServer(int64_t serverID);
  absl::StatusOr<std::vector<Container>> ListAllContainers();
  absl::Status UpdateContainerStatus(int64_t id, const ContainerStatus& status);

  // Nginx sites. UpdateNginxConfig sets n.UpdatedAt to now and writes every column.
  absl::Status CreateNginxConfig(NginxConfig& n);
  absl::StatusOr<std::optional<NginxConfig>> GetNginxConfigByDomain(int64_t serverID,
                                                                    const std::string& domain);
  absl::StatusOr<std::vector<NginxConfig>> ListNginxConfigsByServer(int64_t serverID);
  absl::Status UpdateNginxConfig(NginxConfig& n);

  const std::string& path() const { return path_; }

  // A connection lent to one operation; it goes back to the pool when destroyed.
  class Lease {
   public:
    Lease(Store* db, sqlite3* conn) : db_(db), conn_(conn) {}
    Lease(Lease&& o) noexcept : db_(o.db_), conn_(o.conn_) { o.conn_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite3* get() const { return conn_; }

   private:
    Store* db_;
    sqlite3* conn_;
  };

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}

  absl::Status ping();
  absl::StatusOr<Lease> acquire();
  void release(sqlite3* conn);
  // The current time, to the nanosecond, as the store writes it.
  absl::Time now() const;

  const std::string path_;
  // Held only to take or return an idle connection: opening and closing one (disk I/O) are
  // done outside it.
  absl::Mutex mu_;
  std::vector<sqlite3*> idle_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace trevik::infra
