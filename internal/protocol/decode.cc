// Strict decoding of requests and responses. The document is built by our own SAX handler:
// nesting is bounded (kMaxNestingDepth) while parsing, before any deep value exists, and the
// number rule of each record is applied as values arrive. Nothing here recurses over the
// input, so no document can exhaust the stack.
//
// Most requests (health checks, cron's calls without parameters, queries with their SQL and a
// list of arguments) are one flat object of plain strings and integers, with at most a flat
// object of parameters: those are read straight into the record, without the parser (building
// a document cost about as much CPU as the rest of a health round trip in the service, and
// most of the allocations of a query's). Anything that reader is not sure of goes to the full
// decoder, which has the last word.
#include <charconv>
#include <cmath>
#include <optional>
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

// Moves `p` past JSON's white space.
void skipJsonSpace(const char*& p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
}

// Moves `p` past `word` (true, false, null) when the text goes on with it.
bool readLiteral(const char*& p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) {
    return false;
  }
  p += word.size();
  return true;
}

// A JSON number as the parser reads it: an integer of at most 18 digits, or one with a
// fraction or an exponent (`decimal`), converted exactly as strtod does.
struct JsonNumber {
  bool decimal = false;
  bool negative = false;  // a minus sign: a signed integer for the parser, even -0
  int64_t integer = 0;
  double value = 0;
};

// The number at `p` (moved past it); false for anything the parser words or reads otherwise:
// bad syntax, leading zeros, longer integers, decimals out of range.
bool readJsonNumber(const char*& p, const char* end, JsonNumber& out) {
  auto digits = [&] {
    const char* start = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p - start;
  };
  const char* start = p;
  out.negative = p < end && *p == '-';
  if (out.negative) ++p;
  const char* intStart = p;
  const auto intDigits = digits();
  if (intDigits == 0 || (intDigits > 1 && *intStart == '0')) return false;
  out.decimal = false;
  if (p < end && *p == '.') {
    ++p;
    if (digits() == 0) return false;
    out.decimal = true;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (digits() == 0) return false;
    out.decimal = true;
  }
  if (out.decimal) {
    auto [q, ec] = std::from_chars(start, p, out.value);
    return ec == std::errc() && q == p && std::isfinite(out.value);
  }
  if (intDigits > 18) return false;  // may not fit
  int64_t v = 0;
  for (const char* d = intStart; d < p; ++d) v = v * 10 + (*d - '0');
  out.integer = out.negative ? -v : v;
  return true;
}

// A JSON string from its opening quote at `p` (moved past its closing one), with the escapes
// other than \u; false for \u, an invalid escape, a control character or the end of the text,
// which the parser words or decodes. The text around it is taken to be valid UTF-8.
bool readJsonString(const char*& p, const char* end, std::string& out) {
  ++p;  // the opening quote
  const char* run = p;
  for (;;) {
    if (p == end) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c < 0x20) return false;
    if (c != '\\') {
      ++p;
      continue;
    }
    out.append(run, p);
    if (++p == end) return false;
    // The escape letters, and what each stands for; \u (surrogates and all) and invalid
    // escapes are the parser's.
    constexpr std::string_view kLetters = "\"\\/bfnrt", kMeant = "\"\\/\b\f\n\r\t";
    const size_t k = kLetters.find(*p);
    if (k == std::string_view::npos) return false;
    out.push_back(kMeant[k]);
    run = ++p;
  }
  out.append(run, p);
  ++p;
  return true;
}

// The document of a body of plain JSON, read directly: strings without control characters
// or \u escapes (the body being valid UTF-8), integers of at most 18 digits, decimals that
// convert exactly as the parser's, and at most kPlainDepth levels. nullopt for anything else,
// valid or not: the parser then decides, so both give the same document or the same error
// (the fuzz target checks it). Answers are mostly rows of plain values, and the parser takes
// several times longer to build the same document.
constexpr int kPlainDepth = 32;

std::optional<Json> parsePlainDocument(std::string_view body) {
  if (!IsValidUTF8(body)) return std::nullopt;
  const char* p = body.data();
  const char* const end = p + body.size();
  auto skipSpace = [&] { skipJsonSpace(p, end); };
  // A number as the parser makes it: a decimal a double, an integer signed after a minus.
  auto number = [&](Json& out) {
    JsonNumber n;
    if (!readJsonNumber(p, end, n)) return false;
    out = n.decimal    ? Json(n.value)
          : n.negative ? Json(n.integer)
                       : Json(static_cast<uint64_t>(n.integer));
    return true;
  };
  auto literal = [&](std::string_view word) { return readLiteral(p, end, word); };

  Json root;
  std::vector<Json*> stack;  // the open arrays and objects, innermost last
  std::string key;
  // Where the next value goes: the root, the end of the open array, or the open object's key
  // (a repeated key keeps its last value).
  auto slot = [&]() -> Json& {
    if (stack.empty()) return root;
    Json& parent = *stack.back();
    if (parent.is_array()) {
      parent.push_back(Json());
      return parent.back();
    }
    Json& v = parent[key];
    v = Json();
    return v;
  };
  skipSpace();
  for (;;) {
    // A value.
    if (p == end) return std::nullopt;
    const char c = *p;
    bool opened = false;
    if (c == '{' || c == '[') {
      if (stack.size() >= static_cast<size_t>(kPlainDepth)) return std::nullopt;
      Json& v = slot();
      v = c == '{' ? Json::object() : Json::array();
      stack.push_back(&v);
      ++p;
      opened = true;
    } else if (c == '"') {
      std::string text;
      if (!readJsonString(p, end, text)) return std::nullopt;
      slot() = Json(std::move(text));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      Json v;
      if (!number(v)) return std::nullopt;
      slot() = std::move(v);
    } else if (literal("null")) {
      slot() = Json();
    } else if (literal("true")) {
      slot() = Json(true);
    } else if (literal("false")) {
      slot() = Json(false);
    } else {
      return std::nullopt;
    }
    // What follows it: closings, then a comma and the next member or element.
    skipSpace();
    bool first = opened;
    for (;;) {
      if (stack.empty()) {
        if (p != end) return std::nullopt;
        return root;
      }
      const bool inObject = stack.back()->is_object();
      if (p == end) return std::nullopt;
      if (*p == (inObject ? '}' : ']')) {
        ++p;
        stack.pop_back();
        skipSpace();
        first = false;
        continue;
      }
      if (!first) {
        if (*p != ',') return std::nullopt;
        ++p;
        skipSpace();
      }
      break;
    }
    if (stack.back()->is_object()) {
      if (p == end || *p != '"') return std::nullopt;
      key.clear();
      if (!readJsonString(p, end, key)) return std::nullopt;
      skipSpace();
      if (p == end || *p != ':') return std::nullopt;
      ++p;
    }
    skipSpace();
  }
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

// A flat request: one object of valid UTF-8 whose values are strings without escapes or
// control characters, numbers as readJsonNumber takes them, true, false or null, and "params"
// null or an object of such values (their strings may hold the escapes other than \u) and of lists
// of them: a query's SQL and its arguments. nullopt for anything else, valid or not: the full
// decoder then decides, so both always agree (the fuzz target checks it). Members repeat as in
// the full decoder: the last one counts. As there, every number in "params" is a double.
std::optional<Request> decodeFlatRequest(std::string_view body) {
  // Bad sequences are the full decoder's to replace with U+FFFD.
  if (!IsValidUTF8(body)) return std::nullopt;
  const char* p = body.data();
  const char* const end = p + body.size();
  auto skipSpace = [&] { skipJsonSpace(p, end); };
  auto plainString = [&](std::string_view& out) {
    if (p == end || *p != '"') return false;
    const char* start = ++p;
    for (; p < end && *p != '"'; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c == '\\') return false;
    }
    if (p == end) return false;
    out = std::string_view(start, static_cast<size_t>(p - start));
    ++p;
    return true;
  };
  auto literal = [&](std::string_view word) { return readLiteral(p, end, word); };
  enum class Kind { kString, kInteger, kDecimal, kNull, kBoolean, kObject, kArray };
  struct Scalar {
    Kind kind = Kind::kNull;
    std::string_view text;
    std::string unescaped;  // the text, when it held escapes
    int64_t number = 0;
    double decimal = 0;
    bool truth = false;
  };
  // One value that is not a list or an object; false for anything else (an opening bracket
  // or brace is left unread, with the kind set). Strings with escapes only with `escapes`.
  auto scalar = [&](Scalar& v, bool escapes) {
    if (p == end) return false;
    if (*p == '"') {
      v.kind = Kind::kString;
      const char* start = p;
      if (plainString(v.text)) return true;
      if (!escapes) return false;
      p = start;
      if (!readJsonString(p, end, v.unescaped)) return false;
      v.text = v.unescaped;
      return true;
    }
    if (*p == '-' || (*p >= '0' && *p <= '9')) {
      JsonNumber n;
      if (!readJsonNumber(p, end, n)) return false;
      v.kind = n.decimal ? Kind::kDecimal : Kind::kInteger;
      v.number = n.integer;
      v.decimal = n.value;
      return true;
    }
    if (literal("null")) {
      v.kind = Kind::kNull;
      return true;
    }
    if (literal("true") || literal("false")) {
      v.kind = Kind::kBoolean;
      v.truth = p[-2] == 'u';  // tr[u]e, fal[s]e
      return true;
    }
    if (*p == '{') v.kind = Kind::kObject;
    if (*p == '[') v.kind = Kind::kArray;
    return false;
  };
  // A scalar as a params value: numbers become doubles there.
  auto paramOf = [](const Scalar& v) -> Json {
    switch (v.kind) {
      case Kind::kString:
        return Json(std::string(v.text));
      case Kind::kInteger:
        return Json(static_cast<double>(v.number));
      case Kind::kDecimal:
        return Json(v.decimal);
      case Kind::kBoolean:
        return Json(v.truth);
      default:
        return Json();
    }
  };
  // After a member or an element: true at the closing `close`, false past a comma.
  auto next = [&](char close, bool& done) {
    skipSpace();
    if (p == end) return false;
    if (*p == close) {
      ++p;
      done = true;
      return true;
    }
    if (*p != ',') return false;
    ++p;
    skipSpace();
    done = false;
    return true;
  };
  // Past an opening bracket or brace: true when the closing one follows at once.
  auto emptyAfterOpening = [&](char close) {
    ++p;
    skipSpace();
    if (p == end || *p != close) return false;
    ++p;
    return true;
  };
  // A list of scalars, from its opening bracket.
  auto paramList = [&](Json& out) {
    out = Json::array();
    if (emptyAfterOpening(']')) return true;
    for (bool done = false; !done;) {
      Scalar v;
      if (!scalar(v, true)) return false;
      out.push_back(paramOf(v));
      if (!next(']', done)) return false;
    }
    return true;
  };
  // The params object, from its opening brace: members of scalars and of lists of scalars.
  auto paramObject = [&](Json& out) {
    out = Json::object();
    if (emptyAfterOpening('}')) return true;
    for (bool done = false; !done;) {
      std::string_view key;
      if (!plainString(key)) return false;
      skipSpace();
      if (p == end || *p != ':') return false;
      ++p;
      skipSpace();
      Json& slot = out[std::string(key)];  // a repeated key keeps its last value
      Scalar v;
      if (scalar(v, true)) {
        slot = paramOf(v);
      } else if (v.kind == Kind::kArray && p < end && *p == '[') {
        if (!paramList(slot)) return false;
      } else {
        return false;
      }
      if (!next('}', done)) return false;
    }
    return true;
  };

  Request r;
  skipSpace();
  if (p == end || *p != '{') return std::nullopt;
  ++p;
  skipSpace();
  if (p < end && *p == '}') {
    ++p;
  } else {
    for (bool done = false; !done;) {
      std::string_view key;
      if (!plainString(key)) return std::nullopt;
      skipSpace();
      if (p == end || *p != ':') return std::nullopt;
      ++p;
      skipSpace();
      Scalar v;
      if (!scalar(v, false)) {
        if (key != "params" || v.kind != Kind::kObject || p == end || *p != '{') {
          return std::nullopt;
        }
        if (!paramObject(r.Params)) return std::nullopt;
      } else if (std::string* field = key == "id"          ? &r.ID
                                      : key == "action"    ? &r.Action
                                      : key == "tenant_id" ? &r.TenantID
                                                           : nullptr) {
        if (v.kind == Kind::kString) {
          field->assign(v.text);
        } else if (v.kind == Kind::kNull) {
          field->clear();
        } else {
          return std::nullopt;  // a type error: the full decoder words it
        }
      } else if (key == "timeout_ms") {
        if (v.kind != Kind::kInteger && v.kind != Kind::kNull) return std::nullopt;
        r.TimeoutMs = v.number;
      } else if (key == "params") {
        if (v.kind != Kind::kNull) return std::nullopt;  // a type error, as above
        r.Params = Json();
      }
      if (!next('}', done)) return std::nullopt;
    }
  }
  skipSpace();
  if (p != end) return std::nullopt;
  return r;
}

// The record of a decoded answer document.
absl::StatusOr<Response> responseOf(Json doc) {
  if (!doc.is_object()) return typeError("Response", "(document)", doc, "object");
  Response r;
  if (auto s = stringField(doc, "id", "Response", r.ID); !s.ok()) return s;
  if (auto s = stringField(doc, "status", "Response", r.Status); !s.ok()) return s;
  if (auto it = doc.find("result"); it != doc.end() && !it->is_null()) {
    r.Result = std::move(*it);
  }
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return typeError("Response", "error", *it, "object");
    protocol::Error e;
    if (auto s = stringField(*it, "code", "Error", e.Code); !s.ok()) return s;
    if (auto s = stringField(*it, "message", "Error", e.Message); !s.ok()) return s;
    r.Error = std::move(e);
  }
  return r;
}

}  // namespace

absl::StatusOr<Request> DecodeRequest(std::string_view body) {
  if (std::optional<Request> flat = decodeFlatRequest(body)) return std::move(*flat);
  return DecodeRequestInFull(body);
}

absl::StatusOr<Request> DecodeRequestInFull(std::string_view body) {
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
  if (std::optional<Json> doc = parsePlainDocument(body)) return responseOf(std::move(*doc));
  return DecodeResponseInFull(body);
}

absl::StatusOr<Response> DecodeResponseInFull(std::string_view body) {
  auto doc = parseDocument(body, "");
  if (!doc.ok()) return doc.status();
  return responseOf(std::move(*doc));
}

}  // namespace trevik::protocol
