// Live figures of the server in the Prometheus text format: sessions,
// requests by method and provider with their latency, errors by class, bytes
// before and after compression, applied and rejected rows, pushes, attached
// databases.
//
// Counting costs a few relaxed atomic additions per request and is off until
// Metrics::Enable(): every hook first asks Metrics::IfEnabled(). Requests are
// counted only under names the server knows (its methods and providers), so
// clients cannot grow the set of series.
//
// Threads: every member may be used from any thread.
#ifndef VELKARO_REMOTE_METRICS_H_
#define VELKARO_REMOTE_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace remote {

// Request latencies in seconds, Prometheus style: cumulative buckets.
class LatencyHistogram {
 public:
  static constexpr std::array<double, 14> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  void Observe(std::chrono::steady_clock::duration d);
  // Appends the _bucket, _sum and _count lines of `name` with `labels`.
  void Write(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};  // last: +Inf
  std::atomic<std::uint64_t> sum_ns_{0};
  std::atomic<std::uint64_t> count_{0};
};

class Metrics {
 public:
  // The process's metrics; nullptr until Enable().
  static Metrics* IfEnabled() { return enabled_.load(std::memory_order_relaxed); }
  static Metrics& Enable();

  struct RequestSeries {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> errors{0};
    LatencyHistogram latency;
  };
  // The series of a method ("TServerMethods1.EchoString", op empty) or a
  // provider request ("dspOrder", "read"). The reference stays valid.
  RequestSeries& Request(std::string_view kind, std::string_view name, std::string_view op);
  void CountError(std::string_view error_class);

  std::atomic<std::uint64_t> sessions_opened{0};
  std::atomic<std::int64_t> sessions_open{0};
  std::atomic<std::uint64_t> sessions_refused{0};
  // Bytes of messages as JSON text and as they travel in frames.
  std::atomic<std::uint64_t> received_text_bytes{0}, received_wire_bytes{0};
  std::atomic<std::uint64_t> sent_text_bytes{0}, sent_wire_bytes{0};
  std::atomic<std::uint64_t> applied_rows{0}, rejected_rows{0};
  std::atomic<std::uint64_t> pushes_sent{0}, pushes_dropped{0};
  std::atomic<std::int64_t> databases_attached{0};

  // The whole exposition text.
  std::string Text() const;

 private:
  Metrics() = default;
  static std::atomic<Metrics*> enabled_;

  struct Key {
    std::string kind, name, op;
    bool operator<(const Key& o) const {
      return std::tie(kind, name, op) < std::tie(o.kind, o.name, o.op);
    }
  };
  mutable std::shared_mutex mu_;
  std::map<Key, std::unique_ptr<RequestSeries>> requests_;                  // GUARDED_BY(mu_)
  std::map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>> errors_;  // GUARDED_BY(mu_)
};

}  // namespace remote

#endif  // VELKARO_REMOTE_METRICS_H_
