// A small session class for the remote layer's own tests: a few methods of
// every value kind and a provider that records what reached it.
#ifndef VELKARO_REMOTE_TEST_MODULE_H_
#define VELKARO_REMOTE_TEST_MODULE_H_

#include <atomic>
#include <stdexcept>

#include "remote/server_class.h"

namespace remote::testing {

class RecordingProvider : public Provider {
 public:
  DataPacket Read(const ReadRequest& r) override {
    last_read = r;
    DataPacket p;
    FieldDesc f;
    f.name = "N";
    f.kind = FieldKind::kInteger;
    p.fields.push_back(f);
    for (long long i = 0; i < (r.rows < 0 ? 3 : r.rows); ++i) p.rows.push_back({i});
    p.more = r.rows > 0;
    return p;
  }
  ApplyResult Apply(const Delta& d, int max_errors) override {
    last_max_errors = max_errors;
    ApplyResult result;
    for (std::size_t i = 0; i < d.changes.size(); ++i)
      if (d.changes[i].kind == ChangeKind::kDelete) {
        ++result.error_count;
        result.rejected.push_back({i, "Record not found or changed by another user",
                                   d.changes[i], nullptr});
      }
    return result;
  }
  nlohmann::json Execute(const std::optional<std::string>& text, const nlohmann::json&) override {
    if (text && *text == "boom") throw std::runtime_error("statement failed");
    return {{"Active", false}};
  }
  nlohmann::json GetParams() override { return nlohmann::json::array(); }

  ReadRequest last_read;
  int last_max_errors = 99;
};

inline std::atomic<int> g_live_modules{0};

class TestModule : public SessionModule {
 public:
  TestModule() {
    ++g_live_modules;
    PublishProvider("dspThings", &provider);
  }
  ~TestModule() override { --g_live_modules; }
  RecordingProvider provider;
  std::string state;
};

inline const ServerClassInfo& TestClass() {
  static const ServerClassInfo info = [] {
    ServerClassInfo c;
    c.name = "TTestMethods";
    c.create = [] { return std::make_unique<TestModule>(); };
    using nlohmann::json;
    c.methods.push_back({"Echo", {{"Value", ValueKind::kString}}, ValueKind::kString,
                         [](SessionModule&, std::vector<json>& a) { return a[0]; }});
    c.methods.push_back({"Fail", {{"Message", ValueKind::kString}}, ValueKind::kString,
                         [](SessionModule&, std::vector<json>& a) -> json {
                           throw std::runtime_error(a[0].get<std::string>());
                         }});
    c.methods.push_back({"Remember", {{"Value", ValueKind::kString}}, ValueKind::kNone,
                         [](SessionModule& m, std::vector<json>& a) {
                           static_cast<TestModule&>(m).state = a[0].get<std::string>();
                           return json();
                         }});
    c.methods.push_back({"Recall", {}, ValueKind::kString, [](SessionModule& m, std::vector<json>&) {
                           return json(static_cast<TestModule&>(m).state);
                         }});
    c.methods.push_back(
        {"Wrap",
         {{"V", ValueKind::kVariant, true}, {"Flag", ValueKind::kBoolean}},
         ValueKind::kNone,
         [](SessionModule&, std::vector<json>& a) {
           a[0] = json::array({a[0], a[1]});
           return json();
         }});
    return c;
  }();
  return info;
}

}  // namespace remote::testing

#endif  // VELKARO_REMOTE_TEST_MODULE_H_
