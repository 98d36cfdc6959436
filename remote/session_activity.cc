// Session activity for the administrator's view.
#include "remote/session_activity.h"

#include <ctime>

#include "remote/session_module.h"

namespace remote {

void SessionActivity::SetModule(const SessionModule* module) {
  std::lock_guard<std::mutex> lock(mu_);
  module_ = module;
}

void SessionActivity::Begin(std::string request) {
  // The time is read before taking the lock, so waiting for mu_ does not count toward the
  // request's running time.
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(request);
  current_since_ = now;
}

void SessionActivity::End() {
  std::lock_guard<std::mutex> lock(mu_);
  current_.clear();
  // Emptying current_ is what tells Snapshot that no request is running.
  ++requests_;
}

nlohmann::json SessionActivity::Snapshot() const {
  // id_, peer_ and opened_ are const, so this part is built without the lock.
  std::time_t t = std::chrono::system_clock::to_time_t(opened_);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char opened[32];
  std::strftime(opened, sizeof opened, "%Y-%m-%dT%H:%M:%SZ", &utc);
  nlohmann::json s = {{"id", id_}, {"peer", peer_}, {"opened", opened}};
  std::lock_guard<std::mutex> lock(mu_);
  s["requests"] = requests_;
  if (!current_.empty()) {
    s["current"] = current_;
    s["currentSeconds"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - current_since_).count();
  }
  // Describe runs while mu_ is held, so SetModule(nullptr) cannot return while it is still reading
  // the module; its keys overwrite any of the same name.
  if (module_) s.update(module_->Describe());
  return s;
}

}  // namespace remote
