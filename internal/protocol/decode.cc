// Strict decoding of requests and responses. The document is built by our own SAX handler:
// nesting is bounded (kMaxNestingDepth) while parsing, before any deep value exists, and the
// number rule of each record is applied as values arrive. Nothing here recurses over the
// input, so no document can exhaust the stack.
#include <vector>

#include "absl/strings/str_cat.h"
#include "internal/base/status.h"
#include "internal/protocol/message.h"
#include "internal/protocol/utf8.h"

namespace trevik::protocol {
namespace {

class Builder {
 public:
  // With `doublesUnder` set, every number inside that member of the top-level object becomes a
  // double (request params); elsewhere integers stay integers.
  explicit Builder(std::string_view doublesUnder) : doublesUnder_(doublesUnder) {}

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

  bool null() { return put(Json()); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) {
    return inDoubles() ? put(Json(static_cast<double>(v))) : put(Json(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return inDoubles() ? put(Json(static_cast<double>(v))) : put(Json(v));
  }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return put(Json()); }  // not produced from JSON text
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (stack_.size() == 1) topKey_ = k;
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

 private:
  bool inDoubles() const {
    return !doublesUnder_.empty() && stack_.size() >= 2 && topKey_ == doublesUnder_;
  }
  // Places `v` where the parser is and returns it.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    Json& slot = (*parent)[key_];  // a repeated key keeps its last value
    slot = std::move(v);
    return &slot;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& v) {
    if (stack_.size() >= static_cast<size_t>(kMaxNestingDepth)) {
      error_ = absl::StrCat("json: nesting deeper than ", kMaxNestingDepth, " levels");
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  const std::string_view doublesUnder_;
  Json root_;
  std::vector<Json*> stack_;  // the open arrays and objects, innermost last
  std::string key_;
  std::string topKey_;  // the key of the top-level member being read
  std::string error_;
};

absl::StatusOr<Json> parseDocument(std::string_view body, std::string_view doublesUnder) {
  // Invalid UTF-8 is read as U+FFFD rather than failing the whole document.
  std::string fixed;
  if (!IsValidUTF8(body)) {
    fixed = ToValidUTF8(body);
    body = fixed;
  }
  Builder b(doublesUnder);
  if (!Json::sax_parse(body.begin(), body.end(), &b)) {
    return absl::InvalidArgumentError(b.error().empty() ? "invalid JSON" : b.error());
  }
  return std::move(b.root());
}

absl::Status typeError(std::string_view record, std::string_view key, const Json& v,
                       std::string_view want) {
  return absl::InvalidArgumentError(absl::StrCat("json: cannot decode ", v.type_name(), " into ",
                                                 base::ASV(record), " field ", base::ASV(key),
                                                 " of type ", base::ASV(want)));
}

absl::Status stringField(const Json& doc, const char* key, std::string_view record,
                         std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return absl::OkStatus();
  if (!it->is_string()) return typeError(record, key, *it, "string");
  out = it->get<std::string>();
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<Request> DecodeRequest(std::string_view body) {
  auto doc = parseDocument(body, "params");
  if (!doc.ok()) return doc.status();
  if (!doc->is_object()) return typeError("Request", "(document)", *doc, "object");
  Request r;
  if (auto s = stringField(*doc, "id", "Request", r.ID); !s.ok()) return s;
  if (auto s = stringField(*doc, "action", "Request", r.Action); !s.ok()) return s;
  if (auto s = stringField(*doc, "tenant_id", "Request", r.TenantID); !s.ok()) return s;
  if (auto it = doc->find("params"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return typeError("Request", "params", *it, "object");
    r.Params = std::move(*it);
  }
  if (auto it = doc->find("timeout_ms"); it != doc->end() && !it->is_null()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      r.TimeoutMs = it->get<int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      r.TimeoutMs = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      return typeError("Request", "timeout_ms", *it, "integer");
    }
  }
  return r;
}

absl::StatusOr<Response> DecodeResponse(std::string_view body) {
  auto doc = parseDocument(body, "");
  if (!doc.ok()) return doc.status();
  if (!doc->is_object()) return typeError("Response", "(document)", *doc, "object");
  Response r;
  if (auto s = stringField(*doc, "id", "Response", r.ID); !s.ok()) return s;
  if (auto s = stringField(*doc, "status", "Response", r.Status); !s.ok()) return s;
  if (auto it = doc->find("result"); it != doc->end() && !it->is_null()) {
    r.Result = std::move(*it);
  }
  if (auto it = doc->find("error"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return typeError("Response", "error", *it, "object");
    protocol::Error e;
    if (auto s = stringField(*it, "code", "Error", e.Code); !s.ok()) return s;
    if (auto s = stringField(*it, "message", "Error", e.Message); !s.ok()) return s;
    r.Error = std::move(e);
  }
  return r;
}

}  // namespace trevik::protocol
