#include "cmd/trevik/db/row_sink.h"

#include <algorithm>

namespace trevik::db {

RowSink::RowSink(QueryResult& out, RowForm form, const MYSQL_FIELD* fields, unsigned n,
                 size_t maxBytes)
    : out_(out), form_(form), maxBytes_(maxBytes) {
  out_.HasRows = true;
  // Sized once: a point select makes one of these per statement.
  labels_.reserve(n);
  keys_.reserve(n);
  order_.reserve(n);
  for (unsigned i = 0; i < n; ++i) labels_.emplace_back(fields[i].name, fields[i].name_length);
  // A row object holds its labels in ascending order; of columns sharing a label only the later
  // one, since it would overwrite the earlier anyway.
  for (unsigned i = 0; i < n; ++i) {
    bool shadowed = false;
    for (unsigned j = i + 1; j < n && !shadowed; ++j) shadowed = labels_[j] == labels_[i];
    if (!shadowed) order_.push_back(i);
  }
  std::sort(order_.begin(), order_.end(),
            [&](unsigned a, unsigned b) { return labels_[a] < labels_[b]; });
  for (const auto& l : labels_) {
    std::string key;
    protocol::AppendJsonString(key, l);
    key.push_back(':');
    keys_.push_back(std::move(key));
  }
}

void RowSink::Finish() {
  if (form_ != RowForm::kText) return;
  if (first_) out_.RowsText.push_back('[');
  out_.RowsText.push_back(']');
}

}  // namespace trevik::db
