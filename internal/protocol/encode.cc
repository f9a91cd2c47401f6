// JSON encoding of records and values: compact, strings as valid UTF-8, integral doubles
// without ".0". Values are walked with an explicit stack, so no input depth can exhaust the
// thread's stack.
#include <charconv>
#include <cmath>
#include <vector>

#include "internal/protocol/message.h"
#include "internal/protocol/utf8.h"

namespace trevik::protocol {
namespace {

// Ordinary bytes are not pushed one by one: the scan only moves i, and a pending run starting at
// `run` is copied whole when a byte needs escaping or the input ends. For a, newline, b, the scan
// reaches i = 1, flushes "a", writes the two-character escape, sets run to 2, and the append after
// the loop adds "b". An empty input yields just the two quotes.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A length of 0 means no valid sequence starts at i. Control then falls to the default case,
      // which writes one replacement character and advances a single byte, so the following byte
      // is examined afresh and a valid character after a broken one survives.
      size_t len = UTF8SequenceLength(p, n, i);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    // The flush has to come before the escape, or the output would be out of order. The byte at i
    // is left out of it, and `run` is moved past that byte below so it is never copied raw.
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, 6);
        } else {
          out.append(kReplacementCharacter);
        }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");  // JSON has no NaN or infinity
    return;
  }
  char buf[64];
  // Integral values are written as integers, as every peer expects ("3", not "3.0").
  if (d == std::trunc(d) && std::fabs(d) < 1e21) {
    // The cast is defined only for values that fit int64_t, and 9.2e18 lies just under 2^63 (about
    // 9.223e18). Larger integral values, up to 1e21, are printed in fixed notation, at most 21
    // digits and a sign, well within buf. Negative zero takes the cast too and comes out as 0.
    if (std::fabs(d) < 9.2e18) {
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
      out.append(buf, end);
    } else {
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      out.append(buf, end);
    }
    return;
  }
  // Without a format argument, to_chars gives the shortest text that reads back as the same
  // double: 0.1 stays 0.1, and 1e21, excluded from the integer branch, becomes 1e+21.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, end);
}

template <typename J>
void appendScalar(std::string& out, const J& v) {
  // The longest integers, INT64_MIN and UINT64_MAX, each take 20 characters, so to_chars cannot
  // run out of room and ec needs no check.
  char buf[24];
  switch (v.type()) {
    case J::value_t::boolean:
      out.append(v.template get<bool>() ? "true" : "false");
      return;
    case J::value_t::number_integer: {
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
      out.append(buf, end);
      return;
    }
    case J::value_t::number_unsigned: {
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
      out.append(buf, end);
      return;
    }
    case J::value_t::number_float:
      appendDouble(out, v.template get<double>());
      return;
    case J::value_t::string:
      appendString(out, v.template get_ref<const std::string&>());
      return;
    default:  // null, discarded, binary
      out.append("null");
      return;
  }
}

// Shared by both JSON flavours: objects come out in their own key order (sorted for Json,
// insertion order for OrderedJson).
template <typename J>
void appendValue(std::string& out, const J& root) {
  // One entry per non-empty container still being written. `next` is the child to visit next, and
  // `first` holds back the comma before the first child. The entries point into the tree under
  // root, which must stay unchanged during the walk.
  struct Open {
    const J* container;
    typename J::const_iterator next;
    bool first;
  };
  std::vector<Open> stack;
  const J* v = &root;
  while (v != nullptr) {
    if (v->is_structured() && !v->empty()) {
      out.push_back(v->is_array() ? '[' : '{');
      stack.push_back(Open{v, v->cbegin(), true});
    } else if (v->is_array()) {
      out.append("[]");
    } else if (v->is_object()) {
      out.append("{}");
    } else {
      appendScalar(out, *v);
    }
    v = nullptr;
    // After each value, finished containers are closed until one has a child left; that child
    // becomes v. For [[1],2], once 1 is written the inner array is closed and popped, then the
    // outer one adds a comma and hands over 2. When the stack runs empty, v stays null and the
    // outer loop ends.
    while (!stack.empty()) {
      Open& top = stack.back();
      if (top.next == top.container->cend()) {
        out.push_back(top.container->is_array() ? ']' : '}');
        stack.pop_back();
        continue;
      }
      if (!top.first) out.push_back(',');
      top.first = false;
      if (top.container->is_object()) {
        appendString(out, top.next.key());
        out.push_back(':');
      }
      v = &*top.next;
      // Advance before descending: this entry is next examined only once the child is complete,
      // and pushing the child's own entry may reallocate the stack and invalidate `top`.
      ++top.next;
      break;
    }
  }
}

}  // namespace

void AppendJson(std::string& out, const Json& v) { appendValue(out, v); }
void AppendJsonString(std::string& out, std::string_view s) { appendString(out, s); }
void AppendJson(std::string& out, const OrderedJson& v) { appendValue(out, v); }

absl::StatusOr<std::string> Encode(const Json& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

absl::StatusOr<std::string> Encode(const Request& r) {
  std::string out;
  out.reserve(64 + r.Action.size());
  out.append("{\"id\":");
  appendString(out, r.ID);
  out.append(",\"action\":");
  appendString(out, r.Action);
  if (!r.TenantID.empty()) {
    out.append(",\"tenant_id\":");
    appendString(out, r.TenantID);
  }
  // Null and an empty object both count as no parameters and are left out. Other values are
  // written even when empty or zero, so [] gives "params":[].
  if (r.Params.is_object() ? !r.Params.empty() : !r.Params.is_null()) {
    out.append(",\"params\":");
    AppendJson(out, r.Params);
  }
  if (r.TimeoutMs != 0) {
    out.append(",\"timeout_ms\":");
    out.append(std::to_string(r.TimeoutMs));
  }
  out.push_back('}');
  return out;
}

absl::StatusOr<std::string> Encode(const Response& r) {
  std::string out;
  // Room for the envelope, a generated ID and a small result or error: most answers are
  // written without growing the string.
  out.reserve(160 + r.ID.size() + (r.RawResult ? r.RawResult->size() : 0));
  out.append("{\"id\":");
  appendString(out, r.ID);
  out.append(",\"status\":");
  appendString(out, r.Status);
  if (r.RawResult.has_value()) {
    out.append(",\"result\":");
    // RawResult is inserted verbatim and takes precedence over Result, so it must already hold one
    // complete JSON value. The error member is decided separately below and may follow either kind
    // of result.
    out.append(*r.RawResult);
  } else if (r.Result.has_value()) {
    out.append(",\"result\":");
    AppendJson(out, *r.Result);
  }
  if (r.Error.has_value()) {
    out.append(",\"error\":{\"code\":");
    appendString(out, r.Error->Code);
    out.append(",\"message\":");
    appendString(out, r.Error->Message);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace trevik::protocol
