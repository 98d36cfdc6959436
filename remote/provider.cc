// Feeding rows to a sink.
#include "remote/provider.h"

namespace remote {

void PacketSink::WriteRows(std::unique_ptr<const PacketRows> rows) {
  // Each row of the batch goes through BeginRow, WriteRow and EndRow on the caller's thread, so a
  // sink that does not stream needs no override.
  for (std::size_t r = 0; r < rows->size(); ++r) {
    rows->WriteRow(BeginRow(), r);
    EndRow();
  }
}

void SendPacket(const DataPacket& packet, PacketSink& sink) {
  sink.Begin(packet.fields, packet.read_only);
  for (const auto& row : packet.rows) {
    JsonWriter& w = sink.BeginRow();
    for (const auto& value : row) w.Json(value);
    sink.EndRow();
  }
  sink.End(packet.more);
}

}  // namespace remote
