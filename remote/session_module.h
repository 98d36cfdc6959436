// Base of a session class: one instance per client session, created on the
// session's thread when the connection opens and destroyed there when it ends.
// It publishes providers by name (looked up without regard to case). A module
// is used by its session's thread only, except what a subclass shares itself.
#ifndef VELKARO_REMOTE_SESSION_MODULE_H_
#define VELKARO_REMOTE_SESSION_MODULE_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/provider.h"

namespace remote {

class SessionModule {
 public:
  SessionModule() = default;
  SessionModule(const SessionModule&) = delete;
  SessionModule& operator=(const SessionModule&) = delete;
  virtual ~SessionModule() = default;

  // REQUIRES: provider outlives this module's use of it (normally a member).
  void PublishProvider(std::string name, Provider* provider);
  // nullptr when no provider has that name.
  Provider* FindProvider(std::string_view name) const;
  std::vector<std::string> ProviderNames() const;
  // The name `provider` was published under (empty when it was not).
  std::string PublishedName(const Provider* provider) const;

  // What an administrator sees of this session beyond its connection (a
  // JSON object merged into the session's entry). Called from other threads:
  // an override guards what it reads.
  virtual nlohmann::json Describe() const { return nlohmann::json::object(); }

  std::uint64_t session_id() const { return session_id_; }
  void set_session_id(std::uint64_t id) { session_id_ = id; }

 private:
  std::vector<std::pair<std::string, Provider*>> providers_;
  std::uint64_t session_id_ = 0;
};

}  // namespace remote

#endif  // VELKARO_REMOTE_SESSION_MODULE_H_
