// Collects the rows of one statement's result, in the form its caller wants: JSON objects, only
// the first object, or directly the JSON text of the list (which spares building objects only
// to write them out again). Stops taking rows once the result is certain to exceed its byte
// limit, so a huge result never sits in memory. Used by one thread, for one result.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/trevik/db/values.h"

namespace trevik::db {

enum class RowForm {
  kObjects,   // every row as an object in QueryResult::Rows
  kFirstRow,  // every row is read, only the first is kept
  kText,      // the list as JSON text in QueryResult::RowsText
};

// What one statement produced: the rows (when it had a result set) and the counters of the OK
// packet otherwise.
struct QueryResult {
  bool HasRows = false;
  Json Rows = Json::array();
  // With RowForm::kText, the rows as the JSON text of the list instead (Rows stays empty).
  std::string RowsText;
  uint64_t InsertID = 0;
  uint64_t AffectedRows = 0;
};

class RowSink {
 public:
  RowSink(QueryResult& out, RowForm form, const MYSQL_FIELD* fields, unsigned n, size_t maxBytes);

  // Adds one row; cellOf(i) gives column i. False once the rows taken so far exceed the byte
  // limit: the caller stops reading.
  template <typename CellOf>
  bool Add(CellOf cellOf) {
    if (form_ == RowForm::kText) {
      std::string& t = out_.RowsText;
      t.push_back(first_ ? '[' : ',');
      t.push_back('{');
      first_ = false;
      bool firstCol = true;
      for (unsigned i : order_) {
        if (!firstCol) t.push_back(',');
        firstCol = false;
        t.append(keys_[i]);
        AppendCell(t, cellOf(i));
      }
      t.push_back('}');
      return t.size() + 1 <= maxBytes_;  // room left for the closing bracket
    }
    if (form_ == RowForm::kFirstRow && !first_) return true;
    first_ = false;
    Json obj = Json::object();
    auto& m = obj.get_ref<Json::object_t&>();
    for (unsigned i : order_) {
      Cell c = cellOf(i);
      // A rough size of the encoded row: enough to tell when a result is far too large.
      approxBytes_ += keys_[i].size() + 4 + (c.Type == Cell::kBytes ? c.Bytes.size() : 20);
      m.emplace_hint(m.end(), labels_[i], CellJson(c));
    }
    out_.Rows.push_back(std::move(obj));
    return approxBytes_ <= maxBytes_;
  }

  // Ends the list (the empty list when no row came).
  void Finish();
  // Bytes of the result taken so far (exact for text, estimated for objects).
  size_t bytes() const { return form_ == RowForm::kText ? out_.RowsText.size() : approxBytes_; }

 private:
  QueryResult& out_;
  const RowForm form_;
  const size_t maxBytes_;
  bool first_ = true;
  size_t approxBytes_ = 2;
  std::vector<std::string> labels_;
  std::vector<std::string> keys_;  // each label as a JSON key with its colon
  std::vector<unsigned> order_;    // the columns written, by ascending label
};

}  // namespace trevik::db
