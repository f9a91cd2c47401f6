// The statements one connection has prepared on the server, by text, so a statement that comes
// back is executed without preparing it again. Bounded: the least recently used one is closed
// beyond the limit. Belongs to its connection and is used by the thread holding it.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace trevik::db {

class StmtCache {
 public:
  static constexpr size_t kMaxStatements = 64;

  StmtCache() = default;
  ~StmtCache();
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;

  // The statement prepared for `sql`, now the most recently used; nullptr when there is none.
  MYSQL_STMT* Find(const std::string& sql);
  // Keeps a statement just prepared for `sql`, closing the oldest one beyond the limit.
  void Add(const std::string& sql, MYSQL_STMT* stmt);
  // Closes the statement for `sql` (the server no longer knows it).
  void Forget(const std::string& sql);
  // Closes every statement (before the connection itself is closed).
  void Clear();
  size_t size() const { return lru_.size(); }

 private:
  using Entry = std::pair<std::string, MYSQL_STMT*>;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> bySQL_;
};

}  // namespace trevik::db
