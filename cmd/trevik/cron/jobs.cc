// The three job kinds. Each call is one attempt; it takes no lock and reads only its own
// cron::JobConfig and the runner's pools, which never change.
#include "cmd/trevik/cron/jobs.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/status.h"

namespace trevik::cron_service {
namespace {

// A group key's text: texts as they are, numbers in their shortest form, booleans as words.
std::string keyText(const Json& v) {
  // Differently typed values can share a key: the number 1 and the text "1" both give "1", and
  // true joins "true". Only null is kept apart, by the IsNull flag that groupRows sets beside the
  // key.
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // The shortest form of a double takes at most 24 characters, so the buffer always suffices.
      // 1.0 comes out as "1" and 2.5 as "2.5", which puts 1.0 in the same group as the integer 1.
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, end);
    }
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::null:
      return "null";
    // Arrays and objects are keyed by their JSON text, so equal structures fall into one group.
    default: {
      std::string out;
      protocol::AppendJson(out, v);
      return out;
    }
  }
}

// A column missing from the row reads as null, so the mail template receives the same value for a
// missing column and an SQL null.
Json member(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? Json(nullptr) : *it;
}

// HH:MM of an RFC 3339 date-time text, as written (its own offset); empty otherwise.
std::string dueTime(const Json& v) {
  // Example: "2024-05-01T14:30:00.5+02:00" gives "14:30", not the 12:30 it would be in UTC. The
  // parsed instant serves only to validate the text.
  if (!v.is_string()) return "";
  const std::string& s = v.get_ref<const std::string&>();
  absl::Time t;
  std::string err;
  // ParseTime also accepts leading spaces and words such as "infinite-future", so success alone
  // does not fix where the digits stand; the length and 'T' tests below reject those.
  if (!absl::ParseTime(absl::RFC3339_full, s, &t, &err)) return "";
  // RFC 3339 fixes the positions: the text's own wall-clock time sits at 11..15.
  if (s.size() < 16 || s[10] != 'T') return "";
  return s.substr(11, 5);
}

// Every call of a job: the request's own timeout_ms bounds it as well as the attempt's context,
// whose stop request (shutdown) ends it early.
absl::StatusOr<protocol::Response> callService(const base::Context& ctx, protocol::Pool& pool,
                                               const protocol::Request& req) {
  return pool.Call(ctx, req);
}

// A failed reply may come without an error record. Both helpers then give empty text, so the
// caller's message is reduced to its own prefix or separator.
std::string errorMessage(const protocol::Response& r) { return r.Error ? r.Error->Message : ""; }
std::string errorCode(const protocol::Response& r) { return r.Error ? r.Error->Code : ""; }

// The characters HTTP allows in a method or header name. Space, colon, control characters and
// bytes from 0x80 up are excluded, so a name that passes cannot end early or break the request
// line.
bool isTokenChar(unsigned char c) {
  if (absl::ascii_isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Empty text is no token, which is how runHTTP comes to reject an empty header name.
bool isToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// CR or LF would end the header line and let the rest of the value start another header; NUL would
// cut the value short where it is passed as a C string. Empty values are accepted.
bool validHeaderValue(const std::string& v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// State shared by runHTTP and its two libcurl callbacks. It lives on runHTTP's stack, which is
// enough because curl_easy_perform calls both callbacks on the same thread before it returns.
struct CurlBody {
  // Set when discardBody ended the transfer on purpose.
  bool aborted = false;
  // Copied from the attempt's context; polled by stopRequested.
  std::stop_token stop;
};

// Ends the transfer once a stop is requested (shutdown does not wait out a hanging peer).
int stopRequested(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, which runHTTP
  // reports as cancelled.
  return static_cast<CurlBody*>(userdata)->stop.stop_requested() ? 1 : 0;
}

// The body is never read: the first chunk ends the transfer (a later check tells this stop
// apart from a real write failure).
size_t discardBody(char*, size_t size, size_t nmemb, void* userdata) {
  // libcurl compares the returned count with the chunk size. For an empty chunk 0 is a match and
  // the transfer goes on; for any other chunk 0 is a short write, which ends it with
  // CURLE_WRITE_ERROR.
  if (size * nmemb == 0) return 0;
  static_cast<CurlBody*>(userdata)->aborted = true;
  return 0;
}

}  // namespace

JobRunner::JobRunner(Services services, const base::Clock& clock, absl::Duration httpTimeout)
    : services_(std::move(services)), clock_(clock), httpTimeout_(httpTimeout) {}

// The HTTP kind gets no app id, while the other two put it into the requests they send.
absl::StatusOr<std::string> JobRunner::runJob(const base::Context& ctx, const std::string& appID,
                                              const cron::JobConfig& job) const {
  if (job.Type == "query_email") return runQueryEmail(ctx, appID, job);
  if (job.Type == "http") return runHTTP(ctx, job);
  if (job.Type == "service") return runService(ctx, appID, job);
  return absl::InvalidArgumentError("unknown job type: " + job.Type);
}

void InitHTTP() {
  static std::once_flag once;
  // Concurrent first callers wait here until the initialisation is done, so no caller goes on to
  // create a handle too early.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string CanonicalHeaderKey(const std::string& name) {
  if (!isToken(name)) return name;
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    c = upper ? absl::ascii_toupper(static_cast<unsigned char>(c))
              : absl::ascii_tolower(static_cast<unsigned char>(c));
    // Only a hyphen arms the next upper case, so in "1abc-def" the digit uses up the first one and
    // the result is "1abc-Def".
    upper = c == '-';
  }
  return out;
}

std::vector<RowGroup> groupRows(const Json& rows, const std::string& groupBy) {
  std::vector<RowGroup> groups;
  if (!rows.is_array()) return groups;
  // Elements that are not objects are skipped. A row without the column keeps the key "default"
  // and shares its group with rows holding that very text; with an empty groupBy all rows land
  // there.
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    std::string key = "default";
    bool isNull = false;
    if (!groupBy.empty()) {
      if (auto it = row.find(groupBy); it != row.end()) {
        isNull = it->is_null();
        key = keyText(*it);
      }
    }
    // A linear search keeps the groups in order of first arrival, at a cost of rows times groups.
    // Key and null flag must both match, or null would merge with the text "null".
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const RowGroup& x) { return x.IsNull == isNull && x.Key == key; });
    if (g == groups.end()) {
      groups.push_back(RowGroup{key, isNull, {}});
      // push_back may reallocate the vector and invalidate g, so it is taken afresh.
      g = groups.end() - 1;
    }
    g->Rows.push_back(row);
  }
  return groups;
}

absl::StatusOr<std::string> JobRunner::runQueryEmail(const base::Context& ctx,
                                                     const std::string& appID,
                                                     const cron::JobConfig& job) const {
  // Both services are checked before the query, so a missing mail service costs no database work.
  if (!services_.DB) return absl::FailedPreconditionError("db service not available");
  if (!services_.SMTP) return absl::FailedPreconditionError("smtp service not available");
  auto resp = callService(
      ctx, *services_.DB,
      protocol::NewRequest("query",
                           Json{{"app_id", appID}, {"query", job.Query}, {"args", Json::array()}}));
  // The outer status covers the transport (dialling, timeout), the inner one the reply of the
  // service itself.
  if (!resp.ok()) return base::Wrap(resp.status(), "db query");
  if (!resp->ok()) {
    return absl::UnavailableError("db query failed: " + errorMessage(*resp));
  }
  if (!resp->Result || !resp->Result->is_array()) {
    return absl::InvalidArgumentError("invalid result format");
  }
  if (resp->Result->empty()) return std::string("no data");
  int sent = 0;
  // A group that fails is logged and left out of the count, yet the attempt as a whole succeeds.
  // Returning an error instead would let a retry mail the groups already served a second time.
  for (const RowGroup& g : groupRows(*resp->Result, job.GroupBy)) {
    if (auto s = sendGroupEmail(ctx, appID, job, g.Key, g.Rows); !s.ok()) {
      TLOG("[cron] {}: email error for {}: {}", appID, g.Key, s.message());
      continue;
    }
    ++sent;
  }
  return absl::StrCat("sent ", sent, " emails");
}

absl::Status JobRunner::sendGroupEmail(const base::Context& ctx, const std::string& appID,
                                       const cron::JobConfig& job, const std::string& groupKey,
                                       const std::vector<Json>& rows) const {
  if (rows.empty()) return absl::InvalidArgumentError("no email field in row");
  // The first row alone decides the address and the name for the whole group; the other rows
  // contribute only their task fields.
  const Json& first = rows.front();
  auto email = first.find("email");
  if (email == first.end() || !email->is_string()) {
    return absl::InvalidArgumentError("no email field in row");
  }
  std::string name;
  // An empty or non-text user_name falls through to name, and if that is not text either, the name
  // stays empty.
  if (auto u = first.find("user_name");
      u != first.end() && u->is_string() && !u->get_ref<const std::string&>().empty()) {
    name = u->get<std::string>();
  } else if (auto n = first.find("name"); n != first.end() && n->is_string()) {
    name = n->get<std::string>();
  }
  Json tasks = Json::array();
  for (const Json& row : rows) {
    tasks.push_back(Json{{"Name", member(row, "title")},
                         {"Project", member(row, "project_name")},
                         {"Status", member(row, "status_name")},
                         {"StatusColor", member(row, "status_color")},
                         {"DueTime", dueTime(member(row, "due_date"))}});
  }
  Json data{{"Name", name},
            {"Date", absl::FormatTime("%d/%m/%Y", clock_.Now(), absl::LocalTimeZone())},
            {"Tasks", std::move(tasks)},
            {"TaskCount", static_cast<int64_t>(rows.size())}};
  auto resp =
      callService(ctx, *services_.SMTP,
                  protocol::NewRequest("send_template", Json{{"app_id", appID},
                                                             {"to", email->get<std::string>()},
                                                             {"template", job.Template},
                                                             {"data", std::move(data)}}));
  if (!resp.ok()) return resp.status();
  if (!resp->ok()) return absl::UnavailableError("smtp: " + errorMessage(*resp));
  return absl::OkStatus();
}

absl::StatusOr<std::string> JobRunner::runHTTP(const base::Context& ctx,
                                               const cron::JobConfig& job) const {
  InitHTTP();
  const std::string method = job.Method.empty() ? "GET" : job.Method;
  if (!isToken(method)) return absl::InvalidArgumentError("invalid method \"" + method + "\"");

  // The unique_ptr frees the handle on every return path; the header list is separate and is freed
  // by hand.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return absl::InternalError("http client: cannot create a handle");
  struct curl_slist* list = nullptr;
  auto freeList = [&] { curl_slist_free_all(list); };
  // One value per canonical name, as a header map holds it.
  std::map<std::string, std::string> headers;
  // All headers are checked before the list gets its first node, so the early returns in this loop
  // leave nothing to free. Two spellings of one name, such as "accept" and "Accept", collapse into
  // one entry and the one visited last wins.
  for (const auto& [k, v] : job.Headers) {
    const std::string key = CanonicalHeaderKey(k);
    if (!isToken(key)) {
      return absl::InvalidArgumentError("invalid header field name \"" + k + "\"");
    }
    if (!validHeaderValue(v)) {
      return absl::InvalidArgumentError("invalid header field value for \"" + key + "\"");
    }
    headers[key] = v;
  }
  for (const auto& [key, v] : headers) {
    // "Name;" is libcurl's way of sending a header whose value is empty.
    list = curl_slist_append(list, (v.empty() ? key + ";" : key + ": " + v).c_str());
  }
  // libcurl would otherwise add a form content type to a body, and an Expect header.
  if (!headers.count("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  // A name followed by a bare colon tells libcurl to leave out a header it would add itself.
  list = curl_slist_append(list, "Expect:");

  // Starts out empty so that, after a failure for which libcurl writes no detail, the generic text
  // for the result code is used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlBody body;
  body.stop = ctx.stop_token();
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, job.URL.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // One limit for the whole transfer, redirects included. From the context, an HTTP attempt takes
  // only the stop token.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(absl::ToInt64Milliseconds(httpTimeout_)));
  // libcurl keeps the pointer and does not copy the list, so it may be freed only after
  // curl_easy_perform.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stopRequested);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &body);
  // Progress callbacks are off by default; without this line stopRequested would not be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // POST, PUT and PATCH count as sending a body even when it is empty, so that the request states
  // Content-Length: 0.
  const bool sendsBody =
      !job.Body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD" && !sendsBody) {
    // Tells libcurl that no response body follows, which merely renaming the method would not do.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!sendsBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    // The explicit size lets a body hold NUL bytes. CURLOPT_POSTFIELDS does not copy the data, so
    // job.Body must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, job.Body.c_str());
    // POST keeps libcurl's redirect rules (a 303 turns it into GET); any other method,
    // GET with a body included, is sent as written.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  freeList();
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return absl::CancelledError(absl::StrCat(method, " \"", job.URL, "\": cancelled"));
  }
  // A write error with aborted set means that the response headers arrived and discardBody stopped
  // at the first chunk. That is the normal end of a response with a body.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.aborted)) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return absl::UnavailableError(absl::StrCat(method, " \"", job.URL, "\": ", detail));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  std::string text = absl::StrCat("HTTP ", code);
  // The status after redirects decides: 204 returns the text "HTTP 204" as a success, 404 returns
  // "HTTP 404" as an error.
  if (code >= 400) return absl::UnavailableError(text);
  return text;
}

absl::StatusOr<std::string> JobRunner::runService(const base::Context& ctx,
                                                  const std::string& appID,
                                                  const cron::JobConfig& job) const {
  std::shared_ptr<protocol::Pool> pool;
  const std::string& s = job.Service;
  // Each service has a short and a long name; the comparison is exact, so "DB" is unknown.
  if (s == "db" || s == "trevik-db") {
    pool = services_.DB;
  } else if (s == "logs" || s == "trevik-logs") {
    pool = services_.Logs;
  } else if (s == "smtp" || s == "trevik-smtp") {
    pool = services_.SMTP;
  } else {
    return absl::InvalidArgumentError("unknown service: " + s);
  }
  if (!pool) return absl::FailedPreconditionError("service " + s + " not available");
  // Params that are not an object are replaced by an empty one, because the assignment below needs
  // an object.
  Json params = job.Params.is_object() ? job.Params : Json::object();
  params["app_id"] = appID;  // a job acts only for its own app
  auto resp = callService(ctx, *pool, protocol::NewRequest(job.Action, std::move(params)));
  if (!resp.ok()) return resp.status();
  if (!resp->ok()) {
    return absl::UnavailableError(errorCode(*resp) + ": " + errorMessage(*resp));
  }
  std::string out;
  // A successful reply without a result becomes the text "null".
  protocol::AppendJson(out, resp->Result ? *resp->Result : Json(nullptr));
  return out;
}

}  // namespace trevik::cron_service
