// A cron job's own page: its schedule in words, its next run, its last runs from the cron
// service's history (paged), and a button that starts a run now and follows it until its
// record appears. Super admins reach every job, app admins the jobs of their apps (the
// routes' own-app access); the dashboard's cron panel links here.
#include <algorithm>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/time/time.h"
#include "cmd/trevik/admin/feedback.h"
#include "cmd/trevik/admin/handlers.h"
#include "internal/base/log.h"
#include "internal/cron/describe.h"
#include "internal/cron/scheduler.h"
#include "internal/web/url.h"

namespace trevik::admin {
namespace {

// Every handler asks the cron service afresh and turns its JSON answers into page data for a
// template; nothing is kept between requests. Following a run therefore travels in the URL: the
// trigger notes the newest record's start, starts the run and redirects with follow=1 and
// since=<that start>, the job page hands both on in its data, and the runs fragment compares
// `since` with the newest record on each poll. This relies on the service listing the history
// newest first.
constexpr int kRunsPerPage = 20;
// htmx stops polling a fragment answered with this status.
constexpr int kStopPolling = 286;

// One path segment of a link: every byte but letters, digits and "-_.~" escaped.
std::string segment(std::string_view name) {
  // QueryEscape writes a blank as "+", which a path would keep as a literal plus. A real plus is
  // already "%2B" by then, so only blanks are replaced: "a b+c" becomes "a+b%2Bc", then
  // "a%20b%2Bc".
  return absl::StrReplaceAll(web::QueryEscape(name), {{"+", "%20"}});
}

std::string duration(absl::Duration d) {
  if (d < absl::Seconds(1)) return absl::StrCat(absl::ToInt64Milliseconds(d), " ms");
  if (d < absl::Minutes(1)) {
    return absl::StrReplaceAll(absl::StrFormat("%.1f s", absl::ToDoubleSeconds(d)), {{".", ","}});
  }
  // Fractions of a second are cut off and minutes never roll over into hours: 125.7 s gives "2 min
  // 05 s", 3725 s gives "62 min 05 s".
  const int64_t s = absl::ToInt64Seconds(d);
  return absl::StrFormat("%d min %02d s", s / 60, s % 60);
}

// One execution of the history as table row data.
PageData runRow(const protocol::Json& e) {
  const auto start = AnswerTime(AnswerText(e, "start_time"));
  const auto end = AnswerTime(AnswerText(e, "end_time"));
  auto ok = e.find("success");
  // Only a JSON true counts as success; a missing field or another type shows as a failure.
  const bool success = ok != e.end() && ok->is_boolean() && ok->get<bool>();
  auto attempt = e.find("attempt");
  // A start that does not parse is shown as the service sent it, while the duration stays blank
  // unless both instants parse.
  return {{"Start", start ? LocalTime(*start) : AnswerText(e, "start_time")},
          {"Duration", start && end ? duration(*end - *start) : ""},
          {"Attempt", attempt != e.end() && attempt->is_number() ? attempt->get<int64_t>() : 0},
          {"Success", success},
          {"Result", AnswerText(e, "result")},
          {"Error", AnswerText(e, "error")}};
}

}  // namespace

CronHandlers::CronHandlers(const Site& site, const ServicePool& services, users::AuditLogger& audit)
    : site_(site), services_(services), audit_(audit) {}

// Scans the service's whole list and matches app and name together, since two apps may each have a
// job of the same name. `error` is not touched when no job matches, so the caller must pass it in
// empty to tell the two outcomes apart.
std::optional<protocol::Json> CronHandlers::findJob(web::Request& r, const std::string& appID,
                                                    const std::string& job,
                                                    std::string& error) const {
  auto jobs = services_.GetCronJobs(r.StopContext());
  if (!jobs.ok()) {
    error = std::string(jobs.status().message());
    return std::nullopt;
  }
  for (const protocol::Json& j : *jobs) {
    if (AnswerText(j, "app_id") == appID && AnswerText(j, "name") == job) return j;
  }
  return std::nullopt;
}

void CronHandlers::HandleCronJobPage(web::Request& r, web::Response& w, const SignedIn&) {
  const std::string appID = r.PathValue("appID"), job = r.PathValue("job");
  PageData data = site_.Page(r, "Job cron");
  AddNotice(r, data);
  data["AppID"] = appID;
  data["Job"] = job;
  std::string error;
  std::optional<protocol::Json> found = findJob(r, appID, job, error);
  if (!found && error.empty()) {
    web::Error(w, 404, "404 page not found");
    return;
  }
  // The service could not be asked, so the page is still rendered, with the names from the URL and
  // the error, under a 503.
  if (!found) {
    TLOG("[admin] cron job page error: {}", error);
    data["ServiceError"] = "Service cron indisponible\u00a0: " + error;
    site_.Render(w, "cron_job.html", std::move(data), 503);
    return;
  }
  const std::string expr = AnswerText(*found, "schedule");
  data["Type"] = AnswerText(*found, "type");
  data["Schedule"] = expr;
  if (auto s = cron::ParseSchedule(expr); s.ok()) {
    data["ScheduleWords"] = cron::DescribeSchedule(*s);
  }
  auto enabled = found->find("enabled");
  data["Enabled"] = enabled != found->end() && enabled->is_boolean() && enabled->get<bool>();
  const auto next = AnswerTime(AnswerText(*found, "next_run"));
  if (next && !cron::IsZeroTime(*next)) {
    data["NextRun"] = LocalTime(*next);
    data["NextRunIn"] = cron::DescribeFromNow(*next, absl::Now());
  }

  int page = 0;
  // An absent, unreadable or out-of-range page falls back to the first. The cap also bounds the
  // request below: page 1000 asks for 1001 * 20 + 1 = 20021 records.
  if (!absl::SimpleAtoi(r.Query("page"), &page) || page < 0 || page > 1000) page = 0;
  // The call takes a count but no offset, so it fetches every record up to the end of this page
  // plus one. With page=2 that is 61 records: 40 to 59 are shown, and the 61st only proves that an
  // older page exists.
  auto history =
      services_.GetCronHistory(r.StopContext(), appID, job, (page + 1) * kRunsPerPage + 1);
  if (!history.ok()) {
    data["ServiceError"] =
        "Historique indisponible\u00a0: " + std::string(history.status().message());
  } else {
    PageData runs = PageData::array();
    const size_t from = static_cast<size_t>(page) * kRunsPerPage;
    for (size_t i = from; i < history->size() && i < from + kRunsPerPage; ++i) {
      runs.push_back(runRow((*history)[i]));
    }
    data["Runs"] = runs;
    // Page counts from one, but NewerPage and OlderPage are values for ?page=, which counts from
    // zero: for page=1 they are 2, 0 and 2.
    data["Page"] = page + 1;
    if (page > 0) data["NewerPage"] = page - 1;
    data["HasNewer"] = page > 0;
    if (history->size() > from + kRunsPerPage) data["OlderPage"] = page + 1;
    data["HasOlder"] = history->size() > from + kRunsPerPage;
  }
  // After "Exécuter maintenant": the runs are polled until a record newer than `since` shows.
  if (r.Query("follow") == "1") {
    data["Follow"] = true;
    data["Since"] = r.Query("since");
  }
  site_.Render(w, "cron_job.html", std::move(data));
}

void CronHandlers::HandleCronJobTrigger(web::Request& r, web::Response& w, const SignedIn& who) {
  const std::string appID = r.PathValue("appID"), job = r.PathValue("job");
  const std::string page = "/admin/cron/" + segment(appID) + "/" + segment(job);
  // The newest record before the run starts: the page follows the runs until a newer one shows.
  std::string since;
  // This has to be read before the trigger: afterwards the new run's own record could be the
  // newest, and no later one would come to end the following. It stays empty when there is no
  // record or the history cannot be read.
  if (auto latest = services_.GetCronHistory(r.StopContext(), appID, job, 1);
      latest.ok() && !latest->empty()) {
    since = AnswerText(latest->front(), "start_time");
  }
  if (absl::Status s = services_.TriggerCronJob(r.StopContext(), appID, job); !s.ok()) {
    TLOG("[admin] cron trigger error: {}", s.message());
    Notify(w, page, Tone::kError, "Erreur déclenchement\u00a0: " + std::string(s.message()));
    return;
  }
  audit_.LogAction(who.User.Username, "cron_trigger", appID, {{"job", job}});
  // NoticeTarget has already opened the query string with "?flash=", hence the "&" here. `since`
  // is escaped because an offset such as "+01:00" would otherwise be read back with a blank for
  // its plus.
  Redirect(w, NoticeTarget(page, Tone::kInfo, "Exécution lancée") +
                  "&follow=1&since=" + web::QueryEscape(since));
}

void CronHandlers::HandleAPICronRuns(web::Request& r, web::Response& w, const SignedIn&) {
  const std::string appID = r.PathValue("appID"), job = r.PathValue("job");
  auto history = services_.GetCronHistory(r.StopContext(), appID, job, kRunsPerPage);
  if (!history.ok()) {
    TLOG("[admin] cron runs error: {}", history.status().message());
    web::Error(w, 500, "Internal Server Error");
    return;
  }
  PageData data = PageData::object();
  PageData runs = PageData::array();
  for (const protocol::Json& e : *history) runs.push_back(runRow(e));
  data["Runs"] = runs;
  data["AppID"] = appID;
  data["Job"] = job;
  // Following a run: done once the newest record started after `since`.
  const std::string sinceText = r.Query("since");
  const auto since = AnswerTime(sinceText);
  const bool following = r.Query("follow") == "1";
  bool ended = false;
  if (following && !history->empty()) {
    const auto newest = AnswerTime(AnswerText(history->front(), "start_time"));
    // With no `since`, any record ends the following. Otherwise the instants are compared, not
    // their texts, so differing offsets do not matter, and strictly: with since at 09:00:00, a
    // newest record of 09:00:00 is still the old one, one of 09:05:00 ends it. If either does not
    // parse, polling goes on.
    ended = sinceText.empty() || (newest && since && *newest > *since);
  }
  if (following && !ended) {
    data["Follow"] = true;
    data["Since"] = sinceText;
  }
  if (ended) {
    PageData last = runRow(history->front());
    data["Outcome"] = last;
  }
  // htmx still swaps in the body of a 286, so the last poll delivers the outcome as well as ending
  // the polling.
  site_.Render(w, "partials/cron_runs.html", std::move(data), ended ? kStopPolling : 200);
}

void CronHandlers::HandleAPIAppCronJobs(web::Request& r, web::Response& w, const SignedIn&) {
  const std::string appID = r.PathValue("appID");
  auto jobs = services_.GetCronJobs(r.StopContext());
  if (!jobs.ok()) {
    TLOG("[admin] cron jobs error: {}", jobs.status().message());
    web::Error(w, 500, "Internal Server Error");
    return;
  }
  PageData rows = PageData::array();
  for (const protocol::Json& j : *jobs) {
    if (AnswerText(j, "app_id") != appID) continue;
    PageData row = {
        {"AppID", appID}, {"Name", AnswerText(j, "name")}, {"Schedule", AnswerText(j, "schedule")}};
    if (auto s = cron::ParseSchedule(AnswerText(j, "schedule")); s.ok()) {
      row["ScheduleWords"] = cron::DescribeSchedule(*s);
    }
    rows.push_back(std::move(row));
  }
  // Names sort by bytes, so "Zeta" comes before "alpha". Reading a missing key of a const JSON
  // object is undefined, so each row must have its Name, as the loop above ensures.
  std::sort(rows.begin(), rows.end(),
            [](const PageData& a, const PageData& b) { return a["Name"] < b["Name"]; });
  site_.Render(w, "partials/app_cron_jobs.html", {{"Jobs", rows}});
}

}  // namespace trevik::admin
