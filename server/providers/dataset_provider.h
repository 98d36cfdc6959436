// A provider bound to one dataset: answers reads with the data packet
// (streamed to the client while the cursor is fetched), runs execute requests
// and lists the dataset's parameters. Errors are exceptions with the texts
// clients know ("CommandText changes are not allowed", ...).
//
// Threads: used by its session's thread only.
#pragma once

#include "remote/provider.h"
#include "server/providers/dataset.h"

namespace brevant {

class TDataSetProvider : public remote::Provider {
 public:
  // REQUIRES: the dataset outlives the provider.
  explicit TDataSetProvider(TDataSet& dataset) : dataset_(dataset) {}

  const std::string& Name() const { return dataset_.Description().provider_name; }
  TDataSet& DataSet() { return dataset_; }

  // Assigns the parameters sent, replaces the select text by a command text
  // (poAllowCommandText), opens the dataset unless a portion left it open,
  // and writes the rows asked for. After a short or whole read the dataset
  // closes; after a full portion it stays open for the next one.
  void Read(const remote::ReadRequest& request, remote::PacketSink& sink) override;
  remote::ApplyResult Apply(const remote::Delta& delta, int max_errors) override;
  // FIB$COMMIT and FIB$ROLLBACK end the update transaction, FIB$GET_INTRANSACTION
  // answers {"Active": ...}; any other text becomes the select text and runs
  // once in the read transaction (no text: the current one).
  nlohmann::json Execute(const std::optional<std::string>& command_text,
                         const nlohmann::json& params) override;
  // [{"name": ..., "kind": ...}] of the current select text's parameters.
  nlohmann::json GetParams() override;

 private:
  void AssignParams(const nlohmann::json& params);
  void TakeCommandText(const std::optional<std::string>& command_text);

  TDataSet& dataset_;
};

// A JSON value as a statement parameter: text, integer, double, boolean or null.
db::ParamValue ToParamValue(const nlohmann::json& value);

}  // namespace brevant
