// Side-by-side benchmark of Schedule::Next against the npm package cron-parser: the same
// expressions, zones and starting instants on both sides in one run; prints calls/s of each,
// the ratio, peak memory, and every answer on which the two disagree, grouped by the reason.
//
// Usage: cron_next_bench [--peer=DIR] [--case-seconds=S]
//   DIR holds next.js and its node_modules (default: bench/cronpeer of the source tree);
//   S is the minimum timed duration of each expression on each side (default 0.05).

#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "internal/cron/scheduler.h"

// POSIX leaves this declaration to the program; RunNode hands it to posix_spawnp, so node inherits
// this process's environment.
extern char** environ;

namespace {

using trevik::cron::Schedule;

// An expression needs five fields separated by spaces, because main reads the third and the fifth
// by index. The position in kCases is also the index by which schedules, answers and the peer's
// results are matched.
struct Case {
  const char* expr;
  const char* zone;
  const char* what;
};

// Every-minute, hourly, weekdays, both day fields restricted, impossible dates, and zones with
// daylight saving (including a half-hour one).
const Case kCases[] = {
    {"* * * * *", "UTC", "every minute"},
    {"* * * * *", "Europe/Paris", "every minute, DST"},
    {"0 * * * *", "UTC", "hourly"},
    {"0 * * * *", "Europe/Paris", "hourly, DST"},
    {"*/15 * * * *", "America/New_York", "quarter-hourly, DST"},
    {"0 9 * * 1-5", "UTC", "weekdays"},
    {"30 8 * * 1-5", "Europe/Paris", "weekdays, DST"},
    {"0 9-17 * * 1-5", "Europe/Berlin", "business hours"},
    {"0 0 1 * 1", "UTC", "1st or Monday"},
    {"0 12 13 * 5", "America/New_York", "13th or Friday, DST"},
    {"0 0 1-31 * 1", "UTC", "Mondays (31 day values)"},
    {"0 0 30 2 *", "UTC", "Feb 30"},
    {"0 0 29 2 *", "Europe/Paris", "Feb 29"},
    {"0 0 31 * *", "UTC", "31st"},
    {"30 2 * * *", "Europe/Paris", "inside gap / repeated hour"},
    {"*/10 1-3 * * *", "America/New_York", "around the change"},
    {"0 2 * * *", "Australia/Lord_Howe", "half-hour DST"},
    {"0 6,18 * * *", "Australia/Sydney", "twice a day, DST"},
    {"15 3 1 1,4,7,10 *", "UTC", "quarterly"},
    {"0 22 * * 0", "Asia/Kolkata", "Sundays, no DST"},
    {"45 23 31 12 *", "Europe/London", "year end"},
    {"0 0 * * 6,0", "America/Sao_Paulo", "weekends"},
    {"*/5 * * * *", "America/Los_Angeles", "every 5 min, DST"},
    {"0 0 1 1 *", "Pacific/Auckland", "new year, DST"},
};

constexpr int kRandomInstants = 400;

// Prints milliseconds and the UTC offset. The offset tells the two passes of a repeated hour
// apart: 02:30+02:00 and 02:30+01:00 are different instants with the same local time.
std::string FormatMs(int64_t ms, const absl::TimeZone& tz) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E3S%Ez", absl::FromUnixMillis(ms), tz);
}

// Starting instants: spread over 2025-2030 with milliseconds, some on whole minutes, and a
// cluster around each offset change of the zone.
std::vector<int64_t> Instants(const absl::TimeZone& tz, std::mt19937_64& rng) {
  std::vector<int64_t> out;
  const int64_t lo = 1735689600000, hi = 1924992000000;  // 2025-01-01 .. 2031-01-01
  std::uniform_int_distribution<int64_t> when(lo, hi);
  for (int i = 0; i < kRandomInstants; ++i) {
    int64_t ms = when(rng);
    // Every tenth instant loses its seconds and milliseconds: 1735689661234 becomes 1735689660000.
    // Such a start can itself match the schedule, which shows how each side treats that edge.
    if (i % 10 == 0) ms -= ms % 60000;
    out.push_back(ms);
  }
  absl::Time t = absl::FromUnixMillis(lo);
  absl::TimeZone::CivilTransition tr;
  // Walks the zone's changes in order, starting from lo. A zone without any, such as UTC, ends the
  // loop at once and keeps just the random instants.
  while (tz.NextTransition(t, &tr)) {
    // tr holds local times, so the instant of the change has to be looked up from the local time
    // right after the jump.
    const absl::Time at = tz.At(tr.to).trans;
    if (at > absl::FromUnixMillis(hi)) break;
    // 21 starts from two hours before the change to two hours after it, 12 minutes apart. The
    // second term adds -17, 0 or 17 seconds, as k % 3 keeps the sign of k: k = -10 gives -120 min
    // -17 s, k = 9 gives exactly 108 min.
    for (int k = -10; k <= 10; ++k) {
      out.push_back(absl::ToUnixMillis(at) + k * 12 * 60000 + (k % 3) * 17000);
    }
    // Moves the search past this change; without it the same transition would be found forever.
    t = at;
  }
  return out;
}

// Runs node on the peer script with the input file and returns its standard output.
bool RunNode(const std::string& script, const std::string& inputPath, std::string* out,
             std::string* err) {
  // The child writes to pipefd[1] and this process reads from pipefd[0]. On false, err holds the
  // cause, and out may already hold part of the output.
  int pipefd[2];
  if (pipe(pipefd) != 0) {
    *err = "pipe: " + std::string(strerror(errno));
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in this order in the child: standard output must take over the write end
  // before the original descriptors are closed.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  posix_spawn_file_actions_addclose(&fa, pipefd[1]);
  std::vector<std::string> args = {"node", script, inputPath};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn has been
  // made. The null pointer marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // Finds node through PATH. The error comes back as the return value and not in errno, hence
  // strerror(rc) below.
  int rc = posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end has to go, or the read loop would never see end of file
  // after node exits.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    *err = "cannot start node: " + std::string(strerror(rc));
    return false;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  // Waiting comes after the output has been read to its end: node would block on a full pipe, and
  // a wait placed first would then never return.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *err = "node exited with status " + std::to_string(WEXITSTATUS(status));
    return false;
  }
  return true;
}

// Shortens a rate for the table: 1234567 gives 1.23M, 45600 gives 45.6k and 999 stays 999.
std::string Human(double v) {
  if (v >= 1e6) return fmt::format("{:.2f}M", v / 1e6);
  if (v >= 1e3) return fmt::format("{:.1f}k", v / 1e3);
  return fmt::format("{:.0f}", v);
}

// Why an answer differs, judged from the answers themselves rather than from the expression's
// name: the peer's own failure, our window, the peer's day rule, or an offset change between
// the start and the later answer.
std::string Reason(const Case& c, const Schedule& s, const Schedule& peerDayRule,
                   const std::string& peerParseError, int64_t fromMs, absl::Time ours,
                   const nlohmann::json& peer) {
  // The tests below run in a fixed order and the first that fits wins, so a day-rule difference
  // close to an offset change is counted under the day rule.
  const bool oursNone = trevik::cron::IsZeroTime(ours);
  // Has to come before any use of peer, which is a null value for a rejected expression and cannot
  // be read as a number.
  if (!peerParseError.empty()) {
    return fmt::format("peer rejects the expression (\"{}\"); we answer {}", peerParseError,
                       oursNone ? "the zero instant (nothing in the window)" : "a time");
  }
  // In place of a time the peer may give a text for a single instant: its error for that start.
  if (peer.is_string()) {
    return fmt::format("peer gives up (\"{}\"); we answer {}", peer.get<std::string>(),
                       oursNone ? "the zero instant" : "a time");
  }
  const absl::Time from = absl::FromUnixMillis(fromMs);
  const absl::Time theirs = absl::FromUnixMillis(peer.get<int64_t>());
  // 8784 hours are 366 days. Returning here also means that ours is a real time in the comparisons
  // further down.
  if (oursNone) {
    return theirs > from + absl::Hours(8784)
               ? "peer's answer lies beyond our 8784-hour search window"
               : "we find nothing, peer finds a time inside the window";
  }
  // Reruns our own search with the peer's day flags; if that lands on the peer's answer, the flags
  // explain the difference. For "0 0 1-31 * 1" we count 31 values as unrestricted and wait for
  // Monday, while the peer's rule takes any day from 1 to 31.
  if (peerDayRule.Next(from) == theirs) {
    return "day rule: peer counts only a literal * as unrestricted, we count the values "
           "(31 days / 7 weekdays), so both fields restricted means either-day for the peer";
  }
  absl::TimeZone::CivilTransition tr;
  const absl::Time later = std::max(ours, theirs);
  // Looks at just the first change after the start, and blames it only if it lies no later than
  // the later of the two answers.
  if (s.Location.NextTransition(from, &tr) && s.Location.At(tr.to).trans <= later) {
    // Local time jumping ahead, such as 02:00 to 03:00, is a gap; jumping back, such as 03:00 to
    // 02:00, repeats an hour.
    const bool gap = tr.to > tr.from;
    if (gap && theirs < ours) {
      return "gap: peer runs a schedule whose local time is skipped at the first hour after "
             "the gap; for us that time does not exist";
    }
    if (!gap && ours < theirs) {
      return "repeated hour: we fire in both passes of the repeated hour, the peer only once";
    }
    return gap ? "gap: other handling of the skipped hour"
               : "repeated hour: other handling of the repeated hour";
  }
  // main compares with this exact text to print more examples of unexplained differences, so both
  // places must change together.
  return "other";
}

}  // namespace

int main(int argc, char** argv) {
  std::string peerDir = TREVIK_CRONPEER_DIR;
  double minCaseSeconds = 0.05;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // rfind with position 0 tests for a prefix. The 7 here and the 15 below are the lengths of the
    // two option names including the equals sign.
    if (a.rfind("--peer=", 0) == 0) {
      peerDir = a.substr(7);
    } else if (a.rfind("--case-seconds=", 0) == 0) {
      // Text that is not a number gives 0, which still times one full pass per expression.
      minCaseSeconds = std::atof(a.c_str() + 15);
    } else {
      std::fprintf(stderr, "usage: %s [--peer=DIR] [--case-seconds=S]\n", argv[0]);
      return 2;
    }
  }

  // Same inputs for both sides.
  std::mt19937_64 rng(5);
  // These lists and the cases in input grow together, one entry per expression, so index i means
  // kCases[i] from here to the report.
  std::vector<Schedule> schedules, peerRules;
  std::vector<std::vector<int64_t>> instants;
  nlohmann::json input = {{"minCaseSeconds", minCaseSeconds}, {"cases", nlohmann::json::array()}};
  size_t total = 0;
  for (const Case& c : kCases) {
    absl::TimeZone tz;
    if (!absl::LoadTimeZone(c.zone, &tz)) {
      std::fprintf(stderr, "unknown zone %s\n", c.zone);
      return 1;
    }
    absl::StatusOr<Schedule> s = trevik::cron::ParseSchedule(c.expr, tz);
    if (!s.ok()) {
      std::fprintf(stderr, "%s: %s\n", c.expr, std::string(s.status().message()).c_str());
      return 1;
    }
    // The same schedule judged by the peer's day rule, to name that difference when it shows.
    Schedule peerRule = *s;
    std::vector<std::string> fields = absl::StrSplit(c.expr, ' ', absl::SkipEmpty());
    // Only the two flags change, and the sets of allowed values stay as parsed. Field 2 is the day
    // of the month and field 4 the day of the week; the peer treats a field as unrestricted only
    // when it is a literal star.
    peerRule.masks_.DayOfMonthAll = fields[2] == "*";
    peerRule.masks_.DayOfWeekAll = fields[4] == "*";
    schedules.push_back(*s);
    peerRules.push_back(peerRule);
    // One generator with a fixed seed serves all cases in turn, so inserting an expression changes
    // the random starts of those after it.
    instants.push_back(Instants(tz, rng));
    total += instants.back().size();
    input["cases"].push_back({{"expr", c.expr}, {"zone", c.zone}, {"from", instants.back()}});
  }
  const size_t n = schedules.size();

  // Ours, per case: timed passes until the case has run long enough; answers of the first.
  std::vector<std::vector<absl::Time>> ours(n);
  std::vector<double> ourCalls(n), ourSeconds(n);
  // Uses each result, so the compiler cannot drop the timed calls; printing it in the report
  // completes that.
  int64_t sink = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    double seconds = 0;
    int64_t calls = 0;
    do {
      // Settled once per pass: after the first push_back the list is no longer empty, and a test
      // inside the loop would keep a single answer.
      const bool keep = ours[i].empty();
      for (int64_t ms : instants[i]) {
        const absl::Time next = schedules[i].Next(absl::FromUnixMillis(ms));
        sink += absl::ToUnixSeconds(next);
        if (keep) ours[i].push_back(next);
      }
      calls += static_cast<int64_t>(instants[i].size());
      // The clock is read once per pass, which spreads its cost over several hundred calls. A case
      // can therefore run somewhat past the minimum.
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (seconds < minCaseSeconds);
    ourCalls[i] = static_cast<double>(calls);
    ourSeconds[i] = seconds;
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports this peak in KiB. It is taken before the peer's output is read and parsed, which
  // would otherwise add to our figure.
  const int64_t ourRssKiB = ru.ru_maxrss;

  // The peer, on the same input.
  char path[] = "/tmp/cron-next-bench-XXXXXX";
  // mkstemp writes the final name into path and creates the file; the descriptor is not needed, as
  // the file is opened again by name.
  int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  close(fd);
  // The temporary stream closes at the end of this statement, so the whole input is on file before
  // node opens it.
  std::ofstream(path) << input.dump();
  std::string out, err;
  const bool ran = RunNode(peerDir + "/next.js", path, &out, &err);
  // Placed ahead of the check on ran, so the input file goes away on failure too.
  unlink(path);
  if (!ran) {
    std::fprintf(stderr, "cron_next_bench: peer failed: %s (run: npm ci --prefix %s)\n",
                 err.c_str(), peerDir.c_str());
    return 1;
  }
  const nlohmann::json pj = nlohmann::json::parse(out);

  // Compare answer by answer.
  size_t agree = 0, compared = 0;
  std::map<std::string, size_t> byReason;
  std::vector<std::map<std::string, size_t>> perCase(n);
  std::vector<std::string> examples;
  for (size_t i = 0; i < n; ++i) {
    const nlohmann::json& pc = pj["cases"][i];
    const std::string parseError =
        pc["parseError"].is_null() ? "" : pc["parseError"].get<std::string>();
    for (size_t k = 0; k < instants[i].size(); ++k) {
      ++compared;
      // A rejected expression yields null here, which is not a number and so counts as different
      // for each of its instants.
      const nlohmann::json peerAnswer = parseError.empty() ? pc["next"][k] : nlohmann::json();
      // Agreement means the same instant exactly, not merely the same local time.
      if (peerAnswer.is_number() && absl::FromUnixMillis(peerAnswer.get<int64_t>()) == ours[i][k]) {
        ++agree;
        continue;
      }
      const std::string why = Reason(kCases[i], schedules[i], peerRules[i], parseError,
                                     instants[i][k], ours[i][k], peerAnswer);
      // Both counters go up before the example test, which recognizes the first occurrence by a
      // count of 1.
      ++byReason[why];
      ++perCase[i][why];
      // The first of each reason per expression, and a bounded number of unexplained ones.
      if (perCase[i][why] == 1 || (why == "other" && byReason[why] <= 20)) {
        const absl::TimeZone& tz = schedules[i].Location;
        examples.push_back(fmt::format(
            "  {:<18} {:<20} from {}\n  {:<39} ours {}  peer {}", kCases[i].expr, kCases[i].zone,
            FormatMs(instants[i][k], tz), "",
            trevik::cron::IsZeroTime(ours[i][k]) ? std::string("zero")
                                                 : FormatMs(absl::ToUnixMillis(ours[i][k]), tz),
            peerAnswer.is_number() ? FormatMs(peerAnswer.get<int64_t>(), tz)
                                   : (parseError.empty() ? peerAnswer.dump() : "rejected")));
      }
    }
  }

  // Report.
  std::printf("\nSchedule.Next: trevik::cron vs cron-parser %s (node %s), side by side\n",
              pj["version"].get<std::string>().c_str(), pj["node"].get<std::string>().c_str());
  std::printf("%zu expressions, %zu starting instants in all (checksum %lld)\n\n", n, total,
              static_cast<long long>(sink % 1000));
  std::printf("  %-18s %-20s %11s %11s %9s %6s\n", "expression", "zone", "ours/s", "peer/s",
              "ratio", "diff");
  double ourCallsAll = 0, ourSecondsAll = 0, peerCallsAll = 0, peerSecondsAll = 0;
  std::vector<double> ratios;
  for (size_t i = 0; i < n; ++i) {
    const nlohmann::json& pc = pj["cases"][i];
    const double ourRate = ourCalls[i] / ourSeconds[i];
    size_t diff = 0;
    for (const auto& [why, k] : perCase[i]) diff += k;
    ourCallsAll += ourCalls[i];
    ourSecondsAll += ourSeconds[i];
    std::string peerRate = "rejected", ratio = "-";
    // A rejected expression has no calls: it keeps the text "rejected", is left out of ratios, and
    // the division by its seconds is avoided.
    if (pc["calls"].get<double>() > 0) {
      const double pr = pc["calls"].get<double>() / pc["seconds"].get<double>();
      peerCallsAll += pc["calls"].get<double>();
      peerSecondsAll += pc["seconds"].get<double>();
      peerRate = Human(pr);
      ratio = fmt::format("{:.0f}x", ourRate / pr);
      ratios.push_back(ourRate / pr);
    }
    std::printf("  %-18s %-20s %11s %11s %9s %6zu\n", kCases[i].expr, kCases[i].zone,
                Human(ourRate).c_str(), peerRate.c_str(), ratio.c_str(), diff);
  }
  // The median and the lowest ratio printed below are picked by position, so the list must be
  // sorted. With an even count the upper of the two middle values is taken: index 2 of four.
  std::sort(ratios.begin(), ratios.end());
  // Total calls over total seconds, so an expression weighs by the time it ran and not as one
  // equal share.
  const double ourRate = ourCallsAll / ourSecondsAll, peerRate = peerCallsAll / peerSecondsAll;
  std::printf("\n%-14s %12s %12s %12s\n", "side", "calls/s", "ns/call", "peak RSS");
  // 2,000,000 calls/s print as 1e9 / 2e6 = 500 ns, and dividing by 1024 turns KiB into MiB.
  std::printf("%-14s %12s %12.0f %8.1f MiB\n", "trevik::cron", Human(ourRate).c_str(),
              1e9 / ourRate, ourRssKiB / 1024.0);
  std::printf("%-14s %12s %12.0f %8.1f MiB\n", "cron-parser", Human(peerRate).c_str(),
              1e9 / peerRate, pj["maxRssKiB"].get<double>() / 1024.0);
  std::printf(
      "ratio (trevik / cron-parser), all calls: %.0fx; per expression: median %.0fx, "
      "lowest %.0fx (expressions the peer accepts)\n\n",
      ourRate / peerRate, ratios[ratios.size() / 2], ratios.front());

  std::printf("answers compared: %zu, same instant: %zu, different: %zu\n", compared, agree,
              compared - agree);
  for (const auto& [why, k] : byReason) std::printf("  %6zu  %s\n", k, why.c_str());
  if (!examples.empty()) {
    std::printf("\nexamples:\n");
    for (const std::string& e : examples) std::printf("%s\n", e.c_str());
  }
  return 0;
}
