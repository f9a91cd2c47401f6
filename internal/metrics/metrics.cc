/*
 * Keeps request and event counts in atomics and turns them into the metric families that a scrape
 * returns as Prometheus text. A Table resolves its two label texts to indexes through maps built
 * at construction, then bumps one counter cell and one latency histogram; Collect reads the same
 * atomics back. ObserveRequests feeds such a table by wrapping a handler's answer callback.
 * Endpoint::Open checks the address, starts the listener and notes the port in use, after which
 * Add registers collectables. Updates take no lock, so a scrape during an update may see one part
 * of an observation without the other.
 */
#include "internal/metrics/metrics.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "internal/protocol/codes.h"
#include "prometheus/exposer.h"
#include "prometheus/text_serializer.h"

namespace trevik::metrics {
namespace {

// The digit test comes first because SimpleAtoi also accepts signs and surrounding blanks: "+80"
// would otherwise pass as 80. "70000" parses but exceeds the range, and a number too long for an
// int fails in SimpleAtoi. Port 0 is accepted and leaves the choice to the system.
bool validPort(absl::string_view text) {
  int port = -1;
  return !text.empty() && std::all_of(text.begin(), text.end(), absl::ascii_isdigit) &&
         absl::SimpleAtoi(text, &port) && port >= 0 && port <= 65535;
}

prometheus::ClientMetric::Label label(const std::string& name, const std::string& value) {
  return prometheus::ClientMetric::Label{name, value};
}

// A request's outcome as the requests table counts it.
absl::string_view outcome(const protocol::Response& r) {
  // The view of an error code borrows the response's own text, so use it before the response is
  // moved or destroyed.
  return r.ok()    ? absl::string_view("success")
         : r.Error ? absl::string_view(r.Error->Code)
                   : absl::string_view("other");
}

}  // namespace

absl::StatusOr<std::string> ListenAddress(const std::string& flag) {
  if (validPort(flag)) return "127.0.0.1:" + flag;
  // Splitting at the last colon lets the host contain colons itself: "[::1]:9101" yields port
  // "9101". A colon at position 0 means an empty host and is refused. The host is not checked
  // here; one that cannot be bound fails later, in Endpoint::Open.
  const size_t colon = flag.rfind(':');
  if (colon != std::string::npos && colon > 0 &&
      validPort(absl::string_view(flag).substr(colon + 1))) {
    return flag;
  }
  return absl::InvalidArgumentError("invalid metrics address: " + flag);
}

const std::vector<double>& LatencyBuckets() {
  // Must stay in ascending order, since Histogram::Observe runs a binary search over the bounds.
  static const std::vector<double> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                               0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  return kBuckets;
}

// --- Histogram ----------------------------------------------------------------------------

Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  // One slot more than there are bounds, hence <=: the 14 default bounds give 15 slots, the last
  // for values above 10 s.
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0);
}

// With bounds {0.1, 1}, 0.1 falls in slot 0, 0.5 in slot 1, and 3 is past both bounds, so
// lower_bound returns the end and slot 2 takes it.
void Histogram::Observe(double value) {
  // The first bucket whose upper bound holds the value ("le" is inclusive).
  const size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

prometheus::ClientMetric::Histogram Histogram::Snapshot() const {
  prometheus::ClientMetric::Histogram h;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Slots hold separate counts while the exposition format wants cumulative ones: slots 2, 2, 1
    // become 2, 4, 5.
    running += counts_[i].load(std::memory_order_relaxed);
    h.bucket.push_back(
        {running, i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity()});
  }
  // Taken from the running total rather than from a counter of its own, so it equals the +Inf
  // bucket even while observations arrive. The sum is read separately and may be slightly ahead or
  // behind.
  h.sample_count = running;
  h.sample_sum = sum_.load(std::memory_order_relaxed);
  return h;
}

// --- Table --------------------------------------------------------------------------------

Table::Table(std::string counterName, std::string counterHelp, std::string histogramName,
             std::string histogramHelp, Label first, Label second)
    : counterName_(std::move(counterName)),
      counterHelp_(std::move(counterHelp)),
      histogramName_(std::move(histogramName)),
      histogramHelp_(std::move(histogramHelp)),
      first_(std::move(first)),
      second_(std::move(second)),
      firstIndex_(indexOf(first_)),
      secondIndex_(indexOf(second_)),
      counts_(new std::atomic<uint64_t>[first_.Values.size() * second_.Values.size()]) {
  // Reads the members, not the constructor's parameters, which have been moved from by now.
  for (size_t i = 0; i < first_.Values.size() * second_.Values.size(); ++i) counts_[i].store(0);
  for (size_t i = 0; i < first_.Values.size(); ++i) {
    latency_.push_back(std::make_unique<Histogram>());
  }
}

absl::flat_hash_map<std::string, size_t> Table::indexOf(const Label& l) {
  absl::flat_hash_map<std::string, size_t> index;
  // A repeated value keeps its first index, because emplace does not overwrite.
  for (size_t i = 0; i < l.Values.size(); ++i) index.emplace(l.Values[i], i);
  return index;
}

// Values must not be empty, as its last entry is the fallback for unknown texts.
size_t Table::find(const absl::flat_hash_map<std::string, size_t>& index, const Label& l,
                   absl::string_view v) {
  auto it = index.find(v);
  return it == index.end() ? l.Values.size() - 1 : it->second;
}

void Table::Observe(absl::string_view first, absl::string_view second, absl::Duration latency) {
  const size_t a = find(firstIndex_, first_, first);
  const size_t b = find(secondIndex_, second_, second);
  // Cells lie row by row, one row per first value. In a table of 3 by 3, first index 1 and second
  // index 2 give cell 1 * 3 + 2 = 5. The latency goes to the first value's histogram whatever the
  // second one is.
  counts_[a * second_.Values.size() + b].fetch_add(1, std::memory_order_relaxed);
  latency_[a]->Observe(absl::ToDoubleSeconds(latency));
}

uint64_t Table::Count(absl::string_view first, absl::string_view second) const {
  const size_t a = find(firstIndex_, first_, first);
  const size_t b = find(secondIndex_, second_, second);
  return counts_[a * second_.Values.size() + b].load(std::memory_order_relaxed);
}

std::vector<prometheus::MetricFamily> Table::Collect() const {
  prometheus::MetricFamily counts{counterName_, counterHelp_, prometheus::MetricType::Counter, {}};
  prometheus::MetricFamily latency{
      histogramName_, histogramHelp_, prometheus::MetricType::Histogram, {}};
  for (size_t a = 0; a < first_.Values.size(); ++a) {
    bool seen = false;
    for (size_t b = 0; b < second_.Values.size(); ++b) {
      // Loaded once, so the zero test and the exported value agree even if the cell changes
      // meanwhile.
      const uint64_t n = counts_[a * second_.Values.size() + b].load(std::memory_order_relaxed);
      // Pairs never seen stay out: a table of every code for every action would be mostly
      // zeros.
      if (n == 0) continue;
      seen = true;
      prometheus::ClientMetric m;
      m.label = {label(first_.Name, first_.Values[a]), label(second_.Name, second_.Values[b])};
      m.counter.value = static_cast<double>(n);
      counts.metric.push_back(std::move(m));
    }
    if (!seen) continue;
    prometheus::ClientMetric m;
    m.label = {label(first_.Name, first_.Values[a])};
    m.histogram = latency_[a]->Snapshot();
    latency.metric.push_back(std::move(m));
  }
  // Counters come first and latencies second, also when either has no samples; callers may index
  // the result.
  return {std::move(counts), std::move(latency)};
}

// --- Counters -----------------------------------------------------------------------------

Counters::Counters(std::string name, std::string help, Label label)
    : name_(std::move(name)),
      help_(std::move(help)),
      label_(std::move(label)),
      counts_(new std::atomic<uint64_t>[label_.Values.size()]) {
  // There is no fallback cell here: Inc and Count do not check their index, which must be below
  // the number of values.
  for (size_t i = 0; i < label_.Values.size(); ++i) counts_[i].store(0);
}

std::vector<prometheus::MetricFamily> Counters::Collect() const {
  std::vector<std::pair<std::string, double>> samples;
  for (size_t i = 0; i < label_.Values.size(); ++i) {
    // Zeros are exported too, unlike in Table::Collect, so every series exists from the first
    // scrape.
    samples.emplace_back(label_.Values[i], static_cast<double>(Count(i)));
  }
  return {Family(name_, help_, prometheus::MetricType::Counter, label_.Name, samples)};
}

std::shared_ptr<Table> ServiceRequests(const std::string& prefix,
                                       std::vector<std::string> actions) {
  // "other" has to be appended last in both lists, because Table counts unknown texts under the
  // last value.
  actions.push_back("other");
  std::vector<std::string> codes = {"success"};
  codes.insert(codes.end(), std::begin(protocol::codes::kAll), std::end(protocol::codes::kAll));
  codes.push_back("other");
  return std::make_shared<Table>(
      prefix + "_requests_total", "Requests answered, by action and result code.",
      prefix + "_request_duration_seconds", "Time from a decoded request to its answer.",
      Label{"action", std::move(actions)}, Label{"code", std::move(codes)});
}

std::shared_ptr<Gather> CounterFunc(std::string name, std::string help,
                                    std::function<double()> fn) {
  // fn runs on whichever thread collects, at each scrape, so what it refers to must live as long
  // as the Gather and bear being read from there.
  return std::make_shared<Gather>(
      [name = std::move(name), help = std::move(help), fn = std::move(fn)] {
        return std::vector<prometheus::MetricFamily>{
            Family(name, help, prometheus::MetricType::Counter, "", {{"", fn()}})};
      });
}

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                const std::string& labelName,
                                const std::vector<std::pair<std::string, double>>& samples) {
  prometheus::MetricFamily f{std::move(name), std::move(help), type, {}};
  for (const auto& [value, v] : samples) {
    prometheus::ClientMetric m;
    if (!labelName.empty()) m.label = {label(labelName, value)};
    // Only counters and gauges fit: a value of another type would land in the gauge field.
    if (type == prometheus::MetricType::Counter) {
      m.counter.value = v;
    } else {
      m.gauge.value = v;
    }
    f.metric.push_back(std::move(m));
  }
  return f;
}

// --- Endpoint -----------------------------------------------------------------------------

absl::StatusOr<std::unique_ptr<Endpoint>> Endpoint::Open(const std::string& flag) {
  absl::StatusOr<std::string> address = ListenAddress(flag);
  if (!address.ok()) return address.status();
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Endpoint> e(new Endpoint());
  try {
    // Two workers serve scrapes one at a time each; a peer that does not finish its request
    // within the time-out loses its connection, so slow scrapers cannot hold them.
    e->exposer_ = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", *address, "num_threads", "2",
                                 "request_timeout_ms", "10000", "enable_keep_alive", "no"});
  } catch (const std::exception& ex) {
    // The exposer reports a port it cannot bind by throwing; callers get a status instead.
    return absl::UnavailableError(absl::StrCat("listen ", *address, ": ", ex.what()));
  }
  const std::vector<int> ports = e->exposer_->GetListeningPorts();
  const std::string host = address->substr(0, address->rfind(':'));
  e->address_ = ports.empty() ? *address : absl::StrCat(host, ":", ports.front());
  return e;
}

// Defined here because the header only forward-declares Exposer, and deleting it needs the
// complete type.
Endpoint::~Endpoint() = default;

void Endpoint::Add(std::shared_ptr<prometheus::Collectable> c) {
  // The exposer keeps just a weak pointer, so held_ must own the collectable. Registering comes
  // before the move, which empties c.
  exposer_->RegisterCollectable(c);
  held_.push_back(std::move(c));
}

std::string Serialize(const std::vector<std::shared_ptr<prometheus::Collectable>>& from) {
  std::vector<prometheus::MetricFamily> families;
  for (const auto& c : from) {
    for (auto& f : c->Collect()) families.push_back(std::move(f));
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

protocol::AsyncHandler ObserveRequests(std::shared_ptr<Table> requests, RespondingHandler next) {
  if (!requests) {
    return
        [next = std::move(next)](base::Context ctx, protocol::Request req, protocol::Reply reply) {
          // The callback copies the reply, as std::function needs copyable captures, and is
          // mutable because Send drops the reply's target.
          next(std::move(ctx), std::move(req),
               [reply](protocol::Response r) mutable { reply.Send(std::move(r)); });
        };
  }
  return [requests = std::move(requests), next = std::move(next)](
             base::Context ctx, protocol::Request req, protocol::Reply reply) {
    // The action is noted before the request moves on: the answer may come from elsewhere.
    std::string action = req.Action;
    next(std::move(ctx), std::move(req),
         [reply, requests, action = std::move(action),
          start = absl::Now()](protocol::Response r) mutable {
           // Counted before sending, so a client that has its answer finds it in the table, and
           // outcome still reads an unmoved response. Call the callback once: Reply ignores a
           // second Send, but the table would count it.
           requests->Observe(action, outcome(r), absl::Now() - start);
           reply.Send(std::move(r));
         });
  };
}

}  // namespace trevik::metrics
