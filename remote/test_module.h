// A small session class for the remote layer's own tests: a few methods of
// every value kind and a provider that records what reached it.
#ifndef VELKARO_REMOTE_TEST_MODULE_H_
#define VELKARO_REMOTE_TEST_MODULE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "remote/server_class.h"

namespace remote::testing {

// Makes rows from a counter, rejects every delete it is asked to apply, and keeps the last read
// request and error limit for tests to inspect.
class RecordingProvider : public Provider {
 public:
  // Rows 0, 1, 2 (or as many as asked for, or "count" of them), each N and a
  // text of text_bytes ("text" in the parameters sets it);
  // "fail" in the parameters makes the read fail after fail_after rows.
  void Read(const ReadRequest& r, PacketSink& sink) override {
    last_read = r;
    std::vector<FieldDesc> fields(2);
    fields[0].name = "N";
    fields[0].kind = FieldKind::kInteger;
    fields[1].name = "T";
    fields[1].kind = FieldKind::kMemo;
    sink.Begin(fields, false);
    // A negative r.rows takes the count from the "count" parameter, defaulting to the rows field
    // (3); otherwise r.rows itself is used, so 0 gives no rows.
    long long count = r.rows < 0 ? r.params.value("count", rows) : r.rows;
    // "batch": N hands the rows over N at a time, as fetched batches.
    long long batch = r.params.value("batch", 0);
    std::size_t text = r.params.value("text", text_bytes);
    for (long long i = 0; i < count;) {
      // Checked before each row or batch: with fail_after 2 and no batching, rows 0 and 1 are
      // written and the throw comes instead of row 2.
      if (r.params.contains("fail") && i >= fail_after) throw std::runtime_error("fetch failed");
      if (batch > 0) {
        // The last batch is cut to what remains: count 7 and batch 3 give batches of 3, 3 and 1.
        auto rows = std::make_unique<Batch>(i, std::min(batch, count - i), text);
        i += static_cast<long long>(rows->size());
        sink.WriteRows(std::move(rows));
        continue;
      }
      // An unbatched row uses a one-row Batch as formatter; its row 0 has the value i.
      Batch(i, 1, text).WriteRow(sink.BeginRow(), 0);
      sink.EndRow();
      ++i;
    }
    sink.End(r.rows > 0);
  }
  struct Batch : PacketRows {
    Batch(long long first, long long count, std::size_t text_bytes)
        : first(first), count(count), text_bytes(text_bytes) {}
    std::size_t size() const override { return static_cast<std::size_t>(count); }
    void WriteRow(JsonWriter& w, std::size_t r) const override {
      long long i = first + static_cast<long long>(r);
      w.Int(i);
      // The text repeats one letter chosen by the row number: row 0 gives 'a', row 27 gives 'b'.
      w.String(std::string(text_bytes, static_cast<char>('a' + i % 26)));
    }
    long long first, count;
    std::size_t text_bytes;
  };
  ApplyResult Apply(const Delta& d, int max_errors) override {
    last_max_errors = max_errors;
    ApplyResult result;
    for (std::size_t i = 0; i < d.changes.size(); ++i)
      if (d.changes[i].kind == ChangeKind::kDelete) {
        ++result.error_count;
        result.rejected.push_back(
            {i, "Record not found or changed by another user", d.changes[i], nullptr});
      }
    return result;
  }
  nlohmann::json Execute(const std::optional<std::string>& text, const nlohmann::json&) override {
    // Only the text "boom" fails; any other statement, or none, returns {"Active": false}.
    if (text && *text == "boom") throw std::runtime_error("statement failed");
    return {{"Active", false}};
  }
  nlohmann::json GetParams() override { return nlohmann::json::array(); }

  ReadRequest last_read;
  int last_max_errors = 99;
  long long rows = 3;
  std::size_t text_bytes = 0;
  long long fail_after = 0;
};

class TestModule;
// Atomic because modules are created and destroyed on session threads while tests read these from
// their own.
inline std::atomic<int> g_live_modules{0};
inline std::atomic<TestModule*> g_last_module{nullptr};  // the latest session's module

class TestModule : public SessionModule {
 public:
  TestModule() {
    ++g_live_modules;
    g_last_module = this;
    // FindProvider matches this name in any case.
    PublishProvider("dspThings", &provider);
  }
  ~TestModule() override { --g_live_modules; }
  nlohmann::json Describe() const override {
    // Describe is called from other threads, so it takes mu as Remember and Recall do.
    std::lock_guard<std::mutex> lock(mu);
    return {{"state", state}};
  }
  RecordingProvider provider;
  mutable std::mutex mu;  // guards state against Describe
  std::string state;
};

// Polls until the condition holds or ms pass; returns the condition.
inline bool WaitUntil(const std::function<bool()>& condition, int ms = 5000) {
  // Checks every 5 ms and once more after the time is up, so a condition that turns true at the
  // last moment still counts.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

inline const ServerClassInfo& TestClass() {
  static const ServerClassInfo info = [] {
    ServerClassInfo c;
    c.name = "TTestMethods";
    c.create = [] { return std::make_unique<TestModule>(); };
    using nlohmann::json;
    c.methods.push_back({"Echo",
                         {{"Value", ValueKind::kString}},
                         ValueKind::kString,
                         [](SessionModule&, MethodCall& a) { return json(a.String(0)); }});
    c.methods.push_back(
        {"Fail",
         {{"Message", ValueKind::kString}},
         ValueKind::kString,
         [](SessionModule&, MethodCall& a) -> json { throw std::runtime_error(a.String(0)); }});
    c.methods.push_back({"Remember",
                         {{"Value", ValueKind::kString}},
                         ValueKind::kNone,
                         [](SessionModule& m, MethodCall& a) {
                           // The static_cast holds because c.create makes only TestModule
                           // instances for this class.
                           auto& t = static_cast<TestModule&>(m);
                           std::lock_guard<std::mutex> lock(t.mu);
                           t.state = a.String(0);
                           return json();
                         }});
    c.methods.push_back({"Sleep",
                         {{"Ms", ValueKind::kInteger}},
                         ValueKind::kNone,
                         [](SessionModule&, MethodCall& a) {
                           std::this_thread::sleep_for(std::chrono::milliseconds(a.args[0].AsInt64().value_or(0)));
                           return json();
                         }});
    c.methods.push_back({"Recall", {}, ValueKind::kString, [](SessionModule& m, MethodCall&) {
                           auto& t = static_cast<TestModule&>(m);
                           std::lock_guard<std::mutex> lock(t.mu);
                           return json(t.state);
                         }});
    c.methods.push_back({"Wrap",
                         {{"V", ValueKind::kVariant, true}, {"Flag", ValueKind::kBoolean}},
                         ValueKind::kNone,
                         [](SessionModule&, MethodCall& a) {
                           // Replaces the by-reference argument V with the array [V as received,
                           // Flag].
                           a.SetByRef(0, json::array({a.args[0].ToTree(), a.Bool(1)}));
                           return json();
                         }});
    return c;
  }();
  return info;
}

}  // namespace remote::testing

#endif  // VELKARO_REMOTE_TEST_MODULE_H_
