// Feeding a packet held whole to a sink.
#include "remote/provider.h"

namespace remote {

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
