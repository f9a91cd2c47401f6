// Prometheus metrics of the three programs, served as text at /metrics when -metrics-address is
// given (prometheus-cpp's civetweb exposer with a fixed pool of two workers).
//
// Hot paths only touch atomics: the label values of every table are fixed at construction, so
// a request finds its counters by index (or by a lookup in a map that is never written after
// construction), never through a labelled family's lock. Values that exist elsewhere anyway
// (pool sizes, dropped reports) are read when a scrape asks for them, through Gather.
//
// Thread-safety: Observe, Inc and Collect may be called from any thread at any time. An
// Endpoint is opened and closed by its owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "internal/base/context.h"
#include "internal/protocol/async_server.h"
#include "prometheus/collectable.h"
#include "prometheus/metric_family.h"

namespace prometheus {
class Exposer;
}

namespace trevik::metrics {

// The value of -metrics-address as a listening address: "host:port" as given, a bare port on
// the loopback address. Errors: "invalid metrics address: <text>".
absl::StatusOr<std::string> ListenAddress(const std::string& flag);

// Upper bounds (seconds) of the latency buckets: 0.5 ms to 10 s.
const std::vector<double>& LatencyBuckets();

// A histogram of fixed buckets whose Observe is a few atomic additions (prometheus-cpp's own
// takes a mutex per observation).
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds = LatencyBuckets());
  void Observe(double value);
  prometheus::ClientMetric::Histogram Snapshot() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative; last is +Inf
  std::atomic<double> sum_{0};
};

// One label and its values; a text that is none of them counts under the last value.
struct Label {
  std::string Name;
  std::vector<std::string> Values;
};

// Counters by two labels (<counter name>{first,second}) and a latency histogram by the first
// label (<histogram name>{first}): requests by action and code, job attempts by outcome and
// kind.
class Table : public prometheus::Collectable {
 public:
  Table(std::string counterName, std::string counterHelp, std::string histogramName,
        std::string histogramHelp, Label first, Label second);
  void Observe(absl::string_view first, absl::string_view second, absl::Duration latency);
  // The count of one pair (tests).
  uint64_t Count(absl::string_view first, absl::string_view second) const;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  static absl::flat_hash_map<std::string, size_t> indexOf(const Label& l);
  static size_t find(const absl::flat_hash_map<std::string, size_t>& index, const Label& l,
                     absl::string_view v);

  const std::string counterName_, counterHelp_, histogramName_, histogramHelp_;
  const Label first_, second_;
  const absl::flat_hash_map<std::string, size_t> firstIndex_, secondIndex_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // first-major
  std::vector<std::unique_ptr<Histogram>> latency_;  // per first value
};

// Counters by one label with fixed values, counted by index: <name>{label}.
class Counters : public prometheus::Collectable {
 public:
  Counters(std::string name, std::string help, Label label);
  void Inc(size_t index) { counts_[index].fetch_add(1, std::memory_order_relaxed); }
  uint64_t Count(size_t index) const { return counts_[index].load(std::memory_order_relaxed); }
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::string name_, help_;
  const Label label_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
};

// Families built when a scrape asks, from values kept elsewhere.
class Gather : public prometheus::Collectable {
 public:
  explicit Gather(std::function<std::vector<prometheus::MetricFamily>()> fn) : fn_(std::move(fn)) {}
  std::vector<prometheus::MetricFamily> Collect() const override { return fn_(); }

 private:
  std::function<std::vector<prometheus::MetricFamily>()> fn_;
};

// Requests of a protocol service: <prefix>_requests_total{action,code} and
// <prefix>_request_duration_seconds{action}. Actions are the service's own plus "other"; codes
// are "success", every wire error code, and "other".
std::shared_ptr<Table> ServiceRequests(const std::string& prefix, std::vector<std::string> actions);

// How a handler behind ObserveRequests answers: once, from any thread (a wrapped Reply).
using protocol::Respond;
// An AsyncHandler whose answer goes through `respond` instead of the Reply itself.
using RespondingHandler =
    std::function<void(base::Context ctx, protocol::Request req, Respond respond)>;

// An AsyncHandler around `next`, noting each request's action, outcome ("success", the error
// code, or "other") and the time from its arrival to the Send of its answer in `requests` (a
// ServiceRequests table). Without a table, `next` answering through the Reply directly.
protocol::AsyncHandler ObserveRequests(std::shared_ptr<Table> requests, RespondingHandler next);

// A counter without labels whose value is read at each scrape.
std::shared_ptr<Gather> CounterFunc(std::string name, std::string help, std::function<double()> fn);

// A family of one type whose samples carry at most one label (empty name: no label).
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                const std::string& label,
                                const std::vector<std::pair<std::string, double>>& samples);

// The listening side: /metrics over HTTP on one address.
class Endpoint {
 public:
  // Errors: "invalid metrics address: ...", "listen <address>: <cause>".
  static absl::StatusOr<std::unique_ptr<Endpoint>> Open(const std::string& flag);
  ~Endpoint();
  // Serves `c` too, kept alive as long as the endpoint.
  void Add(std::shared_ptr<prometheus::Collectable> c);
  // host:port actually listened on (the port chosen by the system when 0 was asked).
  const std::string& address() const { return address_; }

 private:
  Endpoint() = default;
  std::vector<std::shared_ptr<prometheus::Collectable>> held_;
  std::unique_ptr<prometheus::Exposer> exposer_;  // goes first, so no scrape outlives held_
  std::string address_;
};

// The text a scrape returns, for the collectables given (tests).
std::string Serialize(const std::vector<std::shared_ptr<prometheus::Collectable>>& from);

}  // namespace trevik::metrics
