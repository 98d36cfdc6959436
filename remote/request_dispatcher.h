// Turns one request message of a session into its response message: server
// method calls by class and method name, provider requests by provider name,
// and the built-in session requests (callbacks, lists). Knows nothing of
// sockets. One dispatcher per session, used on the session's thread only.
#ifndef VELKARO_REMOTE_REQUEST_DISPATCHER_H_
#define VELKARO_REMOTE_REQUEST_DISPATCHER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "remote/callback_hub.h"
#include "remote/server_class.h"

namespace remote {

constexpr int kProtocolVersion = 1;
constexpr std::string_view kProtocolName = "Brevant";
// Built-in requests that every session understands.
constexpr std::string_view kSessionClass = "Session";

// Checks the client's opening message and returns the server's answer.
// Throws ProtocolError when the opening message is not a valid hello.
std::string AnswerHello(std::string_view hello, std::uint64_t session_id,
                        std::string_view server_version);

class RequestDispatcher {
 public:
  // outlet_factory returns this connection's callback outlet, creating it
  // on first use.
  RequestDispatcher(const ServerClassInfo& server_class, SessionModule& module, CallbackHub& hub,
                    std::function<std::shared_ptr<CallbackOutlet>()> outlet_factory);

  // The response to one request. An exception in a method or provider becomes
  // an error response; the session goes on. Throws ProtocolError for text that
  // is not JSON, is nested too deep, or is not a request object with an
  // integer "id": the connection cannot be trusted after that.
  std::string Handle(std::string_view message);

  // Removes this session's callback registrations (at session end).
  void DropCallbacks();

 private:
  nlohmann::json CallMethod(const nlohmann::json& request, nlohmann::json& response);
  nlohmann::json CallBuiltIn(std::string_view method, const nlohmann::json& params);
  nlohmann::json ProviderRequest(const nlohmann::json& request);

  const ServerClassInfo& server_class_;
  SessionModule& module_;
  CallbackHub& hub_;
  std::function<std::shared_ptr<CallbackOutlet>()> outlet_factory_;
  std::shared_ptr<CallbackOutlet> outlet_;
};

}  // namespace remote

#endif  // VELKARO_REMOTE_REQUEST_DISPATCHER_H_
