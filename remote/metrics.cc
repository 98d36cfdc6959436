// Counting and the Prometheus text exposition.
#include "remote/metrics.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <tuple>

namespace remote {
namespace {

// A label value as the text format wants it: backslash, quote and newline
// escaped.
std::string LabelValue(std::string_view v) {
  // Each backslash or double quote gains a leading backslash and a newline becomes backslash-n, so
  // a"b\c comes out as a\"b\\c; every other byte passes unchanged.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Appends name{labels} value, leaving out the braces when labels is empty: Line(out, "x_total",
// "form=\"text\"", 7) gives x_total{form="text"} 7.
void Line(std::string& out, std::string_view name, std::string_view labels, std::uint64_t v) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += std::to_string(v);
  out += '\n';
}

void Help(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

// Starts null, so IfEnabled returns nullptr and every hook skips counting until Enable stores the
// object.
std::atomic<Metrics*> Metrics::enabled_{nullptr};

Metrics& Metrics::Enable() {
  // A function-local static is initialized once even under concurrent first calls, so every call
  // stores and returns the same object; it is never deleted, so pointers from IfEnabled stay
  // valid.
  static Metrics* metrics = new Metrics();  // lives as long as the process
  enabled_.store(metrics);
  return *metrics;
}

void LatencyHistogram::Observe(std::chrono::steady_clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  std::size_t i = 0;
  while (i < kBounds.size() && s > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // Kept as whole nanoseconds so the sum fits an integer atomic; Write turns it back into seconds.
  sum_ns_.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
      std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void LatencyHistogram::Write(std::string& out, std::string_view name,
                             std::string_view labels) const {
  std::string prefix(labels);
  if (!prefix.empty()) prefix += ',';
  // Each bucket line carries the running total of its own and all lower buckets, so the +Inf line
  // totals every bucket.
  std::uint64_t cumulative = 0;
  char bound[32];
  for (std::size_t i = 0; i <= kBounds.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    // %g prints the bound in its short form: 0.0005 stays 0.0005 and 1 prints as 1.
    if (i < kBounds.size())
      std::snprintf(bound, sizeof bound, "%g", kBounds[i]);
    else
      std::snprintf(bound, sizeof bound, "+Inf");
    Line(out, std::string(name) + "_bucket", prefix + "le=\"" + bound + "\"", cumulative);
  }
  char sum[64];
  // Nanoseconds back to seconds with nine decimals: 1500000 ns prints as 0.001500000.
  std::snprintf(sum, sizeof sum, "%.9f", sum_ns_.load(std::memory_order_relaxed) / 1e9);
  out += std::string(name) + "_sum";
  // Written by hand because Line only takes integer values.
  if (!labels.empty()) out += "{" + std::string(labels) + "}";
  out += ' ';
  out += sum;
  out += '\n';
  Line(out, std::string(name) + "_count", labels, count_.load(std::memory_order_relaxed));
}

namespace {

// The entry under `key`, made on first use: a shared lock finds it, and only
// the first use of a key takes the exclusive one.
template <typename Map>
typename Map::mapped_type::element_type& FindOrAdd(std::shared_mutex& mu, Map& map,
                                                   const typename Map::key_type& key) {
  {
    std::shared_lock<std::shared_mutex> lock(mu);
    auto it = map.find(key);
    if (it != map.end()) return *it->second;
  }
  // Between dropping the shared lock and taking this one, another thread may have added the key;
  // operator[] then finds that entry and the null check keeps its object, so references handed out
  // earlier stay valid.
  std::unique_lock<std::shared_mutex> lock(mu);
  auto& slot = map[key];
  if (!slot) slot = std::make_unique<typename Map::mapped_type::element_type>();
  return *slot;
}

}  // namespace

Metrics::RequestSeries& Metrics::Request(std::string_view kind, std::string_view name,
                                         std::string_view op) {
  // The key's three strings are built on every call; RequestDispatcher caches the returned pointer
  // so repeated requests skip this lookup.
  return FindOrAdd(mu_, requests_, Key{std::string(kind), std::string(name), std::string(op)});
}

void Metrics::CountError(std::string_view error_class) {
  FindOrAdd(mu_, errors_, std::string(error_class)).fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::Text() const {
  auto get = [](const auto& a) { return static_cast<std::uint64_t>(a.load()); };
  std::string out;
  Help(out, "brevant_sessions_open", "gauge", "Sessions connected now.");
  Line(out, "brevant_sessions_open", "", get(sessions_open));
  Help(out, "brevant_sessions_total", "counter", "Sessions opened since the start.");
  Line(out, "brevant_sessions_total", "", get(sessions_opened));
  Help(out, "brevant_connections_refused_total", "counter",
       "Connections refused over a connection cap.");
  Line(out, "brevant_connections_refused_total", "", get(sessions_refused));
  Help(out, "brevant_received_bytes_total", "counter",
       "Bytes received: JSON text, and frames as they travel (after compression).");
  Line(out, "brevant_received_bytes_total", "form=\"text\"", get(received_text_bytes));
  Line(out, "brevant_received_bytes_total", "form=\"wire\"", get(received_wire_bytes));
  Help(out, "brevant_sent_bytes_total", "counter",
       "Bytes sent: JSON text, and frames as they travel (after compression).");
  Line(out, "brevant_sent_bytes_total", "form=\"text\"", get(sent_text_bytes));
  Line(out, "brevant_sent_bytes_total", "form=\"wire\"", get(sent_wire_bytes));
  Help(out, "brevant_applied_rows_total", "counter", "Changed rows sent in deltas to apply.");
  Line(out, "brevant_applied_rows_total", "", get(applied_rows));
  Help(out, "brevant_rejected_rows_total", "counter", "Changed rows an apply rejected.");
  Line(out, "brevant_rejected_rows_total", "", get(rejected_rows));
  Help(out, "brevant_pushes_sent_total", "counter", "Callback pushes written to clients.");
  Line(out, "brevant_pushes_sent_total", "", get(pushes_sent));
  Help(out, "brevant_pushes_dropped_total", "counter",
       "Callback pushes dropped: a full queue or a failed connection.");
  Line(out, "brevant_pushes_dropped_total", "", get(pushes_dropped));
  Help(out, "brevant_databases_attached", "gauge", "Term database connections open now.");
  Line(out, "brevant_databases_attached", "", get(databases_attached));

  // The scalar counters above are read without the lock; the maps need it, and holding it shared
  // makes the first use of a new key wait until the text is written.
  std::shared_lock<std::shared_mutex> lock(mu_);
  Help(out, "brevant_errors_total", "counter", "Failed requests by error class.");
  for (const auto& [cls, n] : errors_)
    Line(out, "brevant_errors_total", "class=\"" + LabelValue(cls) + "\"", n->load());
  Help(out, "brevant_requests_total", "counter", "Requests by method or provider.");
  // Methods have an empty op and get kind and name only; provider requests add op, e.g.
  // kind="provider",name="dspOrder",op="read".
  auto labels = [](const Key& k) {
    std::string l = "kind=\"" + LabelValue(k.kind) + "\",name=\"" + LabelValue(k.name) + "\"";
    if (!k.op.empty()) l += ",op=\"" + LabelValue(k.op) + "\"";
    return l;
  };
  // The series are walked three times so that each metric's samples stay together under its own
  // HELP and TYPE lines.
  for (const auto& [key, s] : requests_)
    Line(out, "brevant_requests_total", labels(key), s->count.load());
  Help(out, "brevant_request_errors_total", "counter", "Failed requests by method or provider.");
  for (const auto& [key, s] : requests_)
    Line(out, "brevant_request_errors_total", labels(key), s->errors.load());
  Help(out, "brevant_request_duration_seconds", "histogram",
       "Time from a request read to its answer written.");
  for (const auto& [key, s] : requests_)
    s->latency.Write(out, "brevant_request_duration_seconds", labels(key));
  return out;
}

}  // namespace remote
