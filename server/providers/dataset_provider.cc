// Reading, execute requests and parameter lists of a dataset's provider.
#include "server/providers/dataset_provider.h"

#include <algorithm>
#include <stdexcept>

namespace brevant {
namespace {

// Rows of one batch at most (kBatchBytes bounds it too): a streamed answer
// holds a few batches at a time.
constexpr std::size_t kRowsPerBatch = 1024;

bool IsWord(std::string_view text, std::string_view word) {
  std::size_t b = text.find_first_not_of(" \t\r\n");
  std::size_t e = text.find_last_not_of(" \t\r\n;");
  if (b == std::string_view::npos) return false;
  std::string_view t = text.substr(b, e - b + 1);
  if (t.size() > word.size() && remote::EqualsIgnoreCase(t.substr(t.size() - 5), " WORK"))
    t = t.substr(0, t.size() - 5);
  return remote::EqualsIgnoreCase(t, word);
}

}  // namespace

db::ParamValue ToParamValue(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return v.get<double>();
  if (v.is_null()) return db::ParamValue();
  throw remote::FormatError("a parameter value must be text, a number, a boolean or null");
}

void TDataSetProvider::AssignParams(const nlohmann::json& params) {
  for (const auto& [name, value] : params.items()) dataset_.SetParam(name, ToParamValue(value));
}

void TDataSetProvider::TakeCommandText(const std::optional<std::string>& command_text) {
  if (!command_text) return;
  if (!(dataset_.Description().options & poAllowCommandText))
    throw std::runtime_error("CommandText changes are not allowed");
  dataset_.SetSelectSQL(*command_text);
}

void TDataSetProvider::Read(const remote::ReadRequest& request, remote::PacketSink& sink) {
  AssignParams(request.params);
  TakeCommandText(request.command_text);
  // A portion that filled up left the dataset open: the next read goes on.
  if (!dataset_.Active()) dataset_.Open();
  try {
    sink.Begin(dataset_.Fields(), (dataset_.Description().options & poReadOnly) != 0);
    // This thread only fetches; a streamed answer writes the batches out on
    // another while the next one is fetched.
    long long sent = 0;
    while (request.rows < 0 || sent < request.rows) {
      std::size_t want = request.rows < 0 ? kRowsPerBatch
                                          : static_cast<std::size_t>(std::min<long long>(
                                                kRowsPerBatch, request.rows - sent));
      std::unique_ptr<remote::PacketRows> rows = dataset_.Fetch(want);
      if (rows->size() == 0) break;
      sent += static_cast<long long>(rows->size());
      sink.WriteRows(std::move(rows));
    }
    bool more = request.rows > 0 && sent == request.rows;
    if (!more) dataset_.Close();
    sink.End(more);
  } catch (...) {
    dataset_.Close();
    throw;
  }
}

nlohmann::json TDataSetProvider::Execute(const std::optional<std::string>& command_text,
                                         const nlohmann::json& params) {
  AssignParams(params);
  db::TransactionSlot& update = dataset_.UpdateTransaction();
  if (command_text && (dataset_.Description().options & poAllowCommandText)) {
    if (*command_text == "FIB$COMMIT") {
      if (update.Active()) update.Commit();
      return nlohmann::json::object();
    }
    if (*command_text == "FIB$ROLLBACK") {
      update.Rollback();
      return nlohmann::json::object();
    }
    if (*command_text == "FIB$GET_INTRANSACTION") return {{"Active", update.Active()}};
  }
  TakeCommandText(command_text);
  // The read transaction ends only when the text itself says so.
  db::TransactionSlot& read = dataset_.ReadTransaction();
  if (IsWord(dataset_.SelectSQL(), "COMMIT")) {
    dataset_.Close();
    if (read.Active()) read.Commit();
  } else if (IsWord(dataset_.SelectSQL(), "ROLLBACK")) {
    dataset_.Close();
    read.Rollback();
  } else {
    dataset_.ExecuteOnce();
  }
  return nlohmann::json::object();
}

nlohmann::json TDataSetProvider::GetParams() {
  nlohmann::json list = nlohmann::json::array();
  for (const db::FieldDesc& p : dataset_.Prepared().ParamFields())
    list.push_back({{"name", p.name}, {"kind", remote::FieldKindName(DescribeColumn(p).kind)}});
  return list;
}

}  // namespace brevant
