// What a published provider offers to remote clients. Providers belong to one
// session module and are called on that session's thread only, one request at
// a time. Errors are exceptions; their message goes back to the client and the
// session goes on.
#ifndef VELKARO_REMOTE_PROVIDER_H_
#define VELKARO_REMOTE_PROVIDER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/data_packet.h"

namespace remote {

struct ReadRequest {
  nlohmann::json params = nlohmann::json::object();  // parameter values by name
  std::optional<std::string> command_text;           // replaces the select text
  long long rows = -1;                               // -1: all rows, else a portion
};

// Rows a provider fetched and holds in their own form, written out as packet
// rows later, possibly on another thread than the provider's: so the thread
// that fetches never waits for encoding, compressing or sending.
class PacketRows {
 public:
  virtual ~PacketRows() = default;
  virtual std::size_t size() const = 0;
  // Writes row r's values, one per field in field order (no brackets).
  // Called from one thread at a time; must not touch the provider.
  virtual void WriteRow(JsonWriter& w, std::size_t r) const = 0;
};

// Receives a data packet while a provider produces it, so that rows go
// straight to the client's answer (whole, or in pieces sent while the next
// rows are fetched) and a large result is never held as a tree.
//
// Order: Begin once, then rows (BeginRow/EndRow for each row, or WriteRows
// for a batch of them), then End once. Any call may throw ConnectionClosed
// when the client went away during a streamed answer; the provider then stops
// and lets it propagate.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void Begin(const std::vector<FieldDesc>& fields, bool read_only) = 0;
  // Returns the writer for the row's values: write exactly one value per
  // field, in field order, then call EndRow.
  virtual JsonWriter& BeginRow() = 0;
  virtual void EndRow() = 0;
  // Rows in a batch: written now, or (a streamed answer) handed over to be
  // written, compressed and sent while the provider fetches the next batch.
  virtual void WriteRows(std::unique_ptr<const PacketRows> rows);
  // `more`: a partial read stopped after the rows asked for.
  virtual void End(bool more) = 0;
};

// Feeds a packet held whole to a sink.
void SendPacket(const DataPacket& packet, PacketSink& sink);

class Provider {
 public:
  virtual ~Provider() = default;
  // Answers a read by writing the data packet to `sink`.
  virtual void Read(const ReadRequest& request, PacketSink& sink) = 0;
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
