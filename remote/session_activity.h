// What one session is doing, for an administrator's view of the server: who
// is connected from where since when, how many requests it has served, and
// the request it is serving now with its running time. The session's module
// adds its own details (client id, term databases) through Describe().
//
// Threads: the session's thread updates it; any thread may take a Snapshot.
#ifndef VELKARO_REMOTE_SESSION_ACTIVITY_H_
#define VELKARO_REMOTE_SESSION_ACTIVITY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace remote {

class SessionModule;

class SessionActivity {
 public:
  SessionActivity(std::uint64_t id, std::string peer)
      : id_(id), peer_(std::move(peer)), opened_(std::chrono::system_clock::now()) {}

  // REQUIRES: module stays alive until SetModule(nullptr).
  void SetModule(const SessionModule* module);
  void Begin(std::string request);
  void End();

  // The session as a JSON object: id, peer, opened (UTC, ISO 8601), requests,
  // current and currentSeconds (while a request runs), and what the module
  // describes.
  nlohmann::json Snapshot() const;

 private:
  const std::uint64_t id_;
  const std::string peer_;
  const std::chrono::system_clock::time_point opened_;
  mutable std::mutex mu_;
  const SessionModule* module_ = nullptr;  // GUARDED_BY(mu_)
  std::uint64_t requests_ = 0;             // GUARDED_BY(mu_)
  std::string current_;                    // GUARDED_BY(mu_); empty between requests
  std::chrono::steady_clock::time_point current_since_;  // GUARDED_BY(mu_)
};

}  // namespace remote

#endif  // VELKARO_REMOTE_SESSION_ACTIVITY_H_
