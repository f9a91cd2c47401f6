/*
 * Keeps prepared statements in a list ordered by last use, with a map from SQL text to list
 * position, so every insertion and removal must touch both.
 */
#include "cmd/trevik/db/stmt_cache.h"

namespace trevik::db {

StmtCache::~StmtCache() { Clear(); }

void StmtCache::Clear() {
  for (auto& [sql, stmt] : lru_) mysql_stmt_close(stmt);
  lru_.clear();
  bySQL_.clear();
}

MYSQL_STMT* StmtCache::Find(const std::string& sql) {
  auto it = bySQL_.find(sql);
  if (it == bySQL_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void StmtCache::Add(const std::string& sql, MYSQL_STMT* stmt) {
  lru_.emplace_front(sql, stmt);
  bySQL_[sql] = lru_.begin();
  if (lru_.size() > kMaxStatements) {
    auto& [oldSQL, oldStmt] = lru_.back();
    mysql_stmt_close(oldStmt);
    // The map entry goes first, since oldSQL refers into the list node that pop_back destroys.
    bySQL_.erase(oldSQL);
    lru_.pop_back();
  }
}

void StmtCache::Forget(const std::string& sql) {
  auto it = bySQL_.find(sql);
  if (it == bySQL_.end()) return;
  mysql_stmt_close(it->second->second);
  lru_.erase(it->second);
  bySQL_.erase(it);
}

}  // namespace trevik::db
