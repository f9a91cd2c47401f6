/*
 * Supplies the inventory's schema as a fixed, ordered list of SQL statements for SQLite. Tables
 * stand before the indexes built on them, and referenced tables before those that refer to them,
 * so keep that order when adding a statement. IF NOT EXISTS makes a repeated run harmless, but it
 * also means that a column edited here does not reach a database that already has the table.
 */
#include "internal/infra/migrations.h"

namespace trevik::infra {

// The foreign keys decide what a deleted server takes along: its containers and nginx_configs rows
// go with it, while app_bindings rows stay and have their reference set to NULL. SQLite applies
// these rules only on connections where foreign key enforcement is on.
const std::vector<absl::string_view>& MigrationStatements() {
  // Built once, on the first call, which C++ makes thread-safe. The views point at string
  // literals, so they and the returned reference stay valid for the rest of the program.
  static const std::vector<absl::string_view> statements = {
      R"sql(CREATE TABLE IF NOT EXISTS servers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    host TEXT NOT NULL,
    vpn_ip TEXT,
    ssh_port INTEGER NOT NULL DEFAULT 22,
    ssh_user TEXT NOT NULL DEFAULT 'root',
    ssh_key_file TEXT NOT NULL,
    has_incus INTEGER NOT NULL DEFAULT 0,
    has_nginx INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'unknown',
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS containers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    incus_name TEXT NOT NULL,
    ip TEXT,
    vpn_ip TEXT,
    image TEXT,
    status TEXT NOT NULL DEFAULT 'unknown',
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(server_id, incus_name)
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS nginx_configs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    domain TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT 'proxy',
    template TEXT,
    upstream TEXT,
    ssl_enabled INTEGER NOT NULL DEFAULT 1,
    config_content TEXT,
    status TEXT NOT NULL DEFAULT 'inactive',
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(server_id, domain)
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS app_bindings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    app_id TEXT NOT NULL,
    container_id INTEGER REFERENCES containers(id) ON DELETE SET NULL,
    nginx_config_id INTEGER REFERENCES nginx_configs(id) ON DELETE SET NULL,
    server_id INTEGER REFERENCES servers(id) ON DELETE SET NULL,
    type TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
      "CREATE INDEX IF NOT EXISTS idx_containers_server ON containers(server_id)",
      "CREATE INDEX IF NOT EXISTS idx_nginx_configs_server ON nginx_configs(server_id)",
      "CREATE INDEX IF NOT EXISTS idx_nginx_configs_domain ON nginx_configs(domain)",
      "CREATE INDEX IF NOT EXISTS idx_app_bindings_app ON app_bindings(app_id)",
      R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
  };
  return statements;
}

}  // namespace trevik::infra
