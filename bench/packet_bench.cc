// How fast the JSON library turns a large data packet into wire text and
// back: 100,000 rows shaped like an orders table (30 columns). Compared in
// the same run with a minimal hand-rolled writer of the same text (the floor
// any serializer could reach) and with parsing the text only.
//
//   bash bench/run.sh packet
#include <chrono>
#include <cstdio>
#include <string>

#include "remote/data_packet.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

remote::DataPacket MakePacket(int rows) {
  remote::DataPacket p;
  for (int c = 0; c < 30; ++c) {
    remote::FieldDesc f;
    f.name = "FIELD" + std::to_string(c);
    switch (c % 5) {
      case 0:
        f.kind = remote::FieldKind::kString;
        f.size = 22;
        break;
      case 1:
        f.kind = remote::FieldKind::kInteger;
        break;
      case 2:
        f.kind = remote::FieldKind::kDecimal;
        f.precision = 18;
        f.scale = 4;
        break;
      case 3:
        f.kind = remote::FieldKind::kDate;
        break;
      default:
        f.kind = remote::FieldKind::kString;
        f.size = 40;
        break;
    }
    p.fields.push_back(f);
  }
  for (int r = 0; r < rows; ++r) {
    json row = json::array();
    for (int c = 0; c < 30; ++c) {
      switch (c % 5) {
        case 0:
          row.push_back("2014030100010001" + std::to_string(100000 + r));
          break;
        case 1:
          row.push_back(r * 7 + c);
          break;
        case 2:
          row.push_back(std::to_string(r) + ".5000");
          break;
        case 3:
          row.push_back("2014-03-01");
          break;
        default:
          row.push_back("某某学校某某班级 " + std::to_string(r));
          break;
      }
    }
    p.rows.push_back(std::move(row));
  }
  return p;
}

// The same rows written by hand (no escaping needed for this data).
std::string HandWritten(const remote::DataPacket& p) {
  std::string out = "{\"rows\":[";
  for (std::size_t r = 0; r < p.rows.size(); ++r) {
    if (r) out += ',';
    out += '[';
    const json& row = p.rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c) out += ',';
      if (row[c].is_string()) {
        out += '"';
        out += row[c].get_ref<const std::string&>();
        out += '"';
      } else {
        out += std::to_string(row[c].get<long long>());
      }
    }
    out += ']';
  }
  out += "]}";
  return out;
}

}  // namespace

int main() {
  remote::DataPacket packet = MakePacket(100000);
  auto t = Clock::now();
  std::string hand = HandWritten(packet);
  double hand_ms = Ms(t);
  remote::DataPacket moved = packet;
  t = Clock::now();
  std::string text = remote::ToJson(std::move(moved)).dump();
  double dump_ms = Ms(t);
  t = Clock::now();
  json parsed = json::parse(text);
  double parse_ms = Ms(t);
  t = Clock::now();
  remote::DataPacket back = remote::DataPacketFromJson(parsed);
  double check_ms = Ms(t);
  std::printf("data packet of 100,000 rows x 30 columns, %.1f MB of JSON\n", text.size() / 1e6);
  std::printf("  hand-written text:        %7.1f ms\n", hand_ms);
  std::printf("  library ToJson + dump:    %7.1f ms  (%.2fx the hand-written text, %.0f MB/s)\n",
              dump_ms, dump_ms / hand_ms, text.size() / 1e3 / dump_ms);
  std::printf("  library parse:            %7.1f ms  (%.0f MB/s)\n", parse_ms,
              text.size() / 1e3 / parse_ms);
  std::printf("  checking every value:     %7.1f ms\n", check_ms);
  return back.rows.size() == packet.rows.size() ? 0 : 1;
}
