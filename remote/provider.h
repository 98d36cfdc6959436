// What a published provider offers to remote clients. Providers belong to one
// session module and are called on that session's thread only, one request at
// a time. Errors are exceptions; their message goes back to the client and the
// session goes on.
#ifndef VELKARO_REMOTE_PROVIDER_H_
#define VELKARO_REMOTE_PROVIDER_H_

#include <optional>
#include <string>

#include "remote/data_packet.h"

namespace remote {

struct ReadRequest {
  nlohmann::json params = nlohmann::json::object();  // parameter values by name
  std::optional<std::string> command_text;            // replaces the select text
  long long rows = -1;                                // -1: all rows, else a portion
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Answers a read with a data packet; a partial read sets `more`.
  virtual DataPacket Read(const ReadRequest& request) = 0;
  // Applies the delta; max_errors -1 means no limit. Row failures are in the
  // answer; a failure of the whole request throws.
  virtual ApplyResult Apply(const Delta& delta, int max_errors) = 0;
  // Runs a command text (or the current one) and answers with the output
  // parameters by name.
  virtual nlohmann::json Execute(const std::optional<std::string>& command_text,
                                 const nlohmann::json& params) = 0;
  // The dataset's parameters: [{"name":..,"kind":..}, ...].
  virtual nlohmann::json GetParams() = 0;
};

}  // namespace remote

#endif  // VELKARO_REMOTE_PROVIDER_H_
