// A large data packet through the wire codec: 100,000 rows of an orders
// table (33 columns: codes, Chinese names and addresses, small integers,
// money as "3571.7900", dates and times, some nulls), each step next to the
// closest real alternative, in the same run:
//
//   (a) writing the packet text: nlohmann::json tree + dump() against the
//       streaming JsonWriter (the same text up to the order of members);
//   (b) reading it back and touching every value: nlohmann::json::parse
//       against JsonDocument::Parse;
//   (c) deflate and inflate on 256 KiB pieces of that text: libdeflate
//       against zlib at levels 1 and 6.
//
// Times are medians of several runs; MB/s counts bytes of JSON text (1 MB =
// 10^6 bytes), compressed or not.
//
//   bash bench/run.sh packet   (or build-bench/bin/packet_bench [rows])
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "remote/data_packet.h"
#include "remote/json_document.h"
#include "remote/json_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// With five runs, the median is the third fastest time.
constexpr int kRuns = 5;

// Median wall time of `runs` calls of f, in seconds. `prepare` runs before
// each call, untimed.
double MedianSeconds(const std::function<void()>& f, const std::function<void()>& prepare = {},
                     int runs = kRuns) {
  // Prepare runs outside the clock. Callers use it to clear the previous result, so freeing that
  // result is never counted in the timed call.
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    auto t = Clock::now();
    f();
    times.push_back(std::chrono::duration<double>(Clock::now() - t).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Bytes are divided by 10^6 and then by seconds: 50,000,000 bytes in 0.25 s gives 200.
double MBps(std::size_t bytes, double seconds) { return bytes / 1e6 / seconds; }

// ---- The packet ----

// A value as a provider has it just before writing: decimals, dates and
// times already as their wire text, so both writers do the same work.
struct Cell {
  // The kind says which member holds the value. kNull uses neither, and a default Cell is null.
  enum Kind { kNull, kInt, kText } kind = kNull;
  std::int64_t number = 0;
  std::string text;
};
using Row = std::vector<Cell>;

struct Packet {
  std::vector<remote::FieldDesc> fields;
  std::vector<Row> rows;
};

// Decimal fields get precision 18 and scale 4, matching the four decimal places Money writes.
// Callers pass a size only for string fields.
remote::FieldDesc Field(const char* name, remote::FieldKind kind, int size = 0) {
  remote::FieldDesc f;
  f.name = name;
  f.kind = kind;
  f.size = size;
  if (kind == remote::FieldKind::kDecimal) {
    f.precision = 18;
    f.scale = 4;
  }
  return f;
}

// Splits integer ten-thousandths into whole and fractional parts, so 35717900 becomes "3571.7900".
// Callers pass only non-negative amounts.
std::string Money(std::int64_t ten_thousandths) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%04lld", static_cast<long long>(ten_thousandths / 10000),
                static_cast<long long>(ten_thousandths % 10000));
  return buf;
}

// Subtracts month lengths from March onward. Day 0 gives 2014-03-01, and day 45 gives 45-31=14 in
// April, so "2014-04-15". The table covers 306 days, and callers pass at most 120, which gives
// "2014-06-29".
std::string Date(int day) {  // days after 2014-03-01, within one term
  static const int kMonthDays[] = {31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 3;
  for (int i = 0; day >= kMonthDays[i]; ++i, ++month) day -= kMonthDays[i];
  char buf[16];
  std::snprintf(buf, sizeof buf, "2014-%02d-%02d", month, day + 1);
  return buf;
}

// Seconds since midnight become hours, minutes and seconds, with a four-digit fraction of
// seconds*7 mod 10000. For example, 28800 gives 08:00:00.1600.
std::string DateTime(int day, int seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02d.%04d", Date(day).c_str(), seconds / 3600,
                seconds / 60 % 60, seconds % 60, seconds * 7 % 10000);
  return buf;
}

// The fixed seed gives the same rows for the same row count on every run. Each pick call draws
// from the shared generator in a fixed order per row, so reordering the calls changes every later
// row.
Packet MakePacket(int rows) {
  using K = remote::FieldKind;
  Packet p;
  p.fields = {Field("ORDERCODE", K::kString, 22),
              Field("WORKSTATIONCODE", K::kString, 8),
              Field("PRODUCTTYPE", K::kString, 4),
              Field("PRODUCTCODE", K::kString, 4),
              Field("ORDERDATE", K::kDate),
              Field("ORDERADDRESSEE", K::kString, 10),
              Field("ORDERTEL", K::kString, 12),
              Field("ORDERADDRESS", K::kString, 60),
              Field("ORDERPOSTCODE", K::kString, 15),
              Field("ORDERPRODUCTSE", K::kString, 5),
              Field("ORDERPRODUCTBEGIN", K::kSmallInt),
              Field("ORDERPRODUCTEND", K::kSmallInt),
              Field("ORDERPRODUCTCOUNT", K::kInteger),
              Field("SUPPORTPRODUCTCOUNT", K::kInteger),
              Field("DISCOUNT", K::kSmallInt),
              Field("UNITCOUNT", K::kSmallInt),
              Field("UNITPRICE", K::kDecimal),
              Field("UPDATETIME", K::kDateTime),
              Field("TOTALPRICE", K::kDecimal),
              Field("REALMONEY", K::kDecimal),
              Field("CGFLAG", K::kSmallInt),
              Field("ORDERTYPE", K::kSmallInt),
              Field("ORDERFLAG", K::kSmallInt),
              Field("DELIVERYNUM", K::kString, 29),
              Field("DELIVERYNUMLIST", K::kString, 100),
              Field("ORDERSTATE", K::kSmallInt),
              Field("ORDERCHECK", K::kSmallInt),
              Field("USERNAME", K::kString, 4),
              Field("USERNAME2", K::kString, 4),
              Field("CHECKTIME", K::kDateTime),
              Field("ORDERREMARK", K::kString, 50),
              Field("XIAN", K::kString, 30),
              Field("PROVINCECODE", K::kString, 2)};
  // Marks ORDERCODE as the key, and gives default expressions to ORDERDATE (index 4) and
  // ORDERCHECK (index 26).
  p.fields[0].flags |= remote::pfInKey;
  p.fields[4].default_expression = "TODAY";
  p.fields[26].default_expression = "2";

  static const char* const kNames[] = {"王芳", "李娜", "张伟", "刘洋",
                                       "陈静", "杨磊", "赵敏", "黄丽"};
  static const char* const kStreets[] = {"人民路", "解放路", "建设路",
                                         "中山路", "和平街", "文化路"};
  static const char* const kOperators[] = {"张伟", "李强", "王磊"};
  static const char* const kRemarks[] = {"寒假不停刊", "补订", "学校统一订阅", "退订两份"};
  std::mt19937 random(142);
  // Both bounds are inclusive, so pick(0, 1) yields 0 or 1.
  auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  auto text = [](std::string s) {
    Cell c;
    c.kind = Cell::kText;
    c.text = std::move(s);
    return c;
  };
  auto number = [](std::int64_t n) {
    Cell c;
    c.kind = Cell::kInt;
    c.number = n;
    return c;
  };
  char buf[64];
  p.rows.reserve(static_cast<std::size_t>(rows));
  for (int n = 0; n < rows; ++n) {
    Row r;
    r.reserve(p.fields.size());
    // Day cycles through 0..119 and state through 0..4 with the row index. Province, station,
    // issue range, copies and discount are random.
    int day = n % 120, province = pick(11, 65), station = pick(1, 40);
    int begin = pick(1, 10), end = begin + pick(0, 15), copies = pick(1, 200);
    int discount = pick(60, 100), state = n % 5;
    // Price alternates between 8000 and 12000 ten-thousandths. The total is copies times issues
    // times price: 10 copies of issues 3 to 5 at 8000 gives 240000, printed as "24.0000".
    std::int64_t price = 8000 + 4000 * (n % 2);
    std::int64_t total = copies * (end - begin + 1) * price;
    // Month and day here come from 3+day/31 and day%28+1, not from the Date calendar. Station and
    // row number are zero-padded to six digits each.
    std::snprintf(buf, sizeof buf, "2014%02d%02d%06d%06d", 3 + day / 31, day % 28 + 1, station,
                  n + 1);
    r.push_back(text(buf));  // 20 characters
    std::snprintf(buf, sizeof buf, "%02d%06d", province, station);
    r.push_back(text(buf));
    r.push_back(text(n % 2 ? "ZXB" : "XSB"));
    r.push_back(text(std::to_string(1 + n % 5)));
    r.push_back(text(Date(day)));
    r.push_back(text(kNames[n % 8]));
    std::snprintf(buf, sizeof buf, "13%09d", pick(0, 999999999));
    r.push_back(text(buf));
    r.push_back(
        text(std::string("示例市") + kStreets[n % 6] + std::to_string(n % 300 + 1) + "号实验中学"));
    r.push_back(text(std::to_string(pick(100000, 999999))));
    r.push_back(text(n % 2 ? "A" : "B"));
    r.push_back(number(begin));
    r.push_back(number(end));
    r.push_back(number(copies));
    r.push_back(number(copies / 20));
    r.push_back(number(discount));
    r.push_back(number(1));
    r.push_back(text(Money(price)));
    r.push_back(text(DateTime(day, pick(28800, 64800))));
    r.push_back(text(Money(total)));
    // REALMONEY applies the discount with integer division in ten-thousandths: 240000*85/100 =
    // 204000, printed as "20.4000".
    r.push_back(text(Money(total * discount / 100)));
    r.push_back(number(pick(0, 1)));
    r.push_back(number((n / 5) % 5));
    r.push_back(number(pick(0, 2)));
    // Only states 2 to 4 carry delivery numbers, so two rows in five have nulls in both delivery
    // columns.
    if (state >= 2) {
      std::snprintf(buf, sizeof buf, "FH2014%02d%06d%06d", province, station, n + 1);
      r.push_back(text(buf));
      r.push_back(text(std::string(buf) + "," + std::to_string(n + 7)));
    } else {
      r.push_back(Cell{});
      r.push_back(Cell{});
    }
    r.push_back(number(state));
    // ORDERCHECK is 1 once state is at least 1, else 2. USERNAME2 and CHECKTIME are null in state
    // 0, and a remark appears on every seventh row.
    r.push_back(number(state >= 1 ? 1 : 2));
    r.push_back(text(kOperators[n % 3]));
    r.push_back(state >= 1 ? text(kOperators[(n + 1) % 3]) : Cell{});
    r.push_back(state >= 1 ? text(DateTime(day + 1, pick(28800, 64800))) : Cell{});
    r.push_back(n % 7 == 0 ? text(kRemarks[n % 4]) : Cell{});
    r.push_back(text("示例县"));
    r.push_back(text(std::to_string(province)));
    p.rows.push_back(std::move(r));
  }
  return p;
}

// ---- (a) Writing ----

// Packet members in nlohmann's order (it sorts them), so both texts match.
std::string StreamingText(const Packet& p) {
  // Top-level keys are written alphabetically (fields, more, readOnly, rows), as nlohmann's sorted
  // object dumps them, so the two texts can match in length. Each Cell kind maps to exactly one
  // writer call.
  std::string out;
  remote::JsonWriter w(out);
  w.StartObject();
  w.Key("fields");
  remote::WriteFields(w, p.fields);
  w.Key("more");
  w.Bool(false);
  w.Key("readOnly");
  w.Bool(false);
  w.Key("rows");
  w.StartArray();
  for (const Row& row : p.rows) {
    w.StartArray();
    for (const Cell& c : row) {
      switch (c.kind) {
        case Cell::kNull:
          w.Null();
          break;
        case Cell::kInt:
          w.Int(c.number);
          break;
        case Cell::kText:
          w.String(c.text);
          break;
      }
    }
    w.EndArray();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

json Tree(const Packet& p, const json& fields) {
  // Builds the same members as StreamingText. Fields come in already parsed from the writer's own
  // output, so both packets share identical field descriptions.
  json packet = json::object();
  packet["fields"] = fields;
  packet["more"] = false;
  packet["readOnly"] = false;
  json& rows = packet["rows"] = json::array();
  // Reserving the row arrays up front keeps regrowth out of the timed tree build.
  rows.get_ref<json::array_t&>().reserve(p.rows.size());
  for (const Row& row : p.rows) {
    json r = json::array();
    r.get_ref<json::array_t&>().reserve(row.size());
    for (const Cell& c : row) {
      switch (c.kind) {
        case Cell::kNull:
          r.push_back(nullptr);
          break;
        case Cell::kInt:
          r.push_back(c.number);
          break;
        case Cell::kText:
          r.push_back(c.text);
          break;
      }
    }
    rows.push_back(std::move(r));
  }
  return packet;
}

// ---- (b) Reading every value ----

struct Tally {
  // The defaulted equality compares all five counters, so parsers agree only when counts, byte
  // totals and integer sums all match.
  std::size_t strings = 0, string_bytes = 0, numbers = 0, nulls = 0;
  std::int64_t sum = 0;
  bool operator==(const Tally&) const = default;
};

Tally Walk(const json& packet) {
  Tally t;
  // Only integer numbers are counted and summed. Values of any other type, such as booleans or
  // floats, fall into no counter.
  for (const json& row : packet.at("rows")) {
    for (const json& v : row) {
      if (v.is_string()) {
        ++t.strings;
        t.string_bytes += v.get_ref<const std::string&>().size();
      } else if (v.is_number_integer()) {
        ++t.numbers;
        t.sum += v.get<std::int64_t>();
      } else if (v.is_null()) {
        ++t.nulls;
      }
    }
  }
  return t;
}

Tally Walk(remote::JsonView packet) {
  Tally t;
  remote::JsonView rows = packet.Find("rows");
  for (remote::JsonView row : rows) {
    for (remote::JsonView v : row) {
      switch (v.type()) {
        case remote::JsonView::Type::kString:
          ++t.strings;
          t.string_bytes += v.AsString().size();
          break;
        case remote::JsonView::Type::kNumber:
          ++t.numbers;
          // A number that AsInt64 yields no value for is counted but adds 0 to the sum.
          t.sum += v.AsInt64().value_or(0);
          break;
        case remote::JsonView::Type::kNull:
          ++t.nulls;
          break;
        default:
          break;
      }
    }
  }
  return t;
}

// ---- (c) Compression ----

struct Codec {
  const char* name;
  // Compresses `in` into `out` (sized to a bound first); returns the size.
  std::function<std::size_t(std::string_view in, std::string& out)> deflate;
};

Codec Libdeflate(int level) {
  // The compressor is allocated once per codec and captured by the lambda, so every piece reuses
  // it. Output is first resized to the library's bound for the input size.
  auto* c = libdeflate_alloc_compressor(level);  // kept for the whole run
  return {level == 1 ? "libdeflate level 1" : "libdeflate level 6",
          [c](std::string_view in, std::string& out) {
            out.resize(libdeflate_zlib_compress_bound(c, in.size()));
            return libdeflate_zlib_compress(c, in.data(), in.size(), out.data(), out.size());
          }};
}

// zlib with one stream state reused across pieces (deflateReset), as a
// server that keeps its compressors would use it.
Codec Zlib(int level) {
  // The stream lives on the heap, so copies of the returned Codec share one state. deflateReset
  // before each piece makes total_out count only that piece.
  auto* z = new z_stream{};
  deflateInit(z, level);
  return {level == 1 ? "zlib level 1" : "zlib level 6", [z](std::string_view in, std::string& out) {
            out.resize(deflateBound(z, in.size()));
            deflateReset(z);
            z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            z->avail_in = static_cast<uInt>(in.size());
            z->next_out = reinterpret_cast<Bytef*>(out.data());
            z->avail_out = static_cast<uInt>(out.size());
            // Output is sized to deflateBound, so one Z_FINISH call must finish the stream; any
            // other result aborts.
            if (deflate(z, Z_FINISH) != Z_STREAM_END) std::abort();
            return static_cast<std::size_t>(z->total_out);
          }};
}

void Compression(const std::string& text) {
  // Pieces are 262144 bytes, and the last may be shorter: a 1,000,000-byte text gives four pieces,
  // the last of 213,568 bytes.
  constexpr std::size_t kPiece = 256u << 10;
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < text.size(); at += kPiece)
    pieces.push_back(std::string_view(text).substr(at, kPiece));
  std::printf("\n(c) deflate and inflate of the text in %zu pieces of 256 KiB (zlib format)\n",
              pieces.size());
  std::printf("  %-20s %7s %13s %21s %7s\n", "stream made by", "ratio", "deflate MB/s",
              "inflate MB/s: libdeflate", "zlib");
  auto* inflater = libdeflate_alloc_decompressor();
  z_stream zin{};
  inflateInit(&zin);
  // One piece-sized buffer receives every decoded piece. libdeflate is given each piece's exact
  // size and must fill it completely; zlib's output count is checked instead.
  std::string back(kPiece, '\0');
  // Slots follow codec order: libdeflate 1, libdeflate 6, zlib 1, zlib 6. So [0]/[2] compares
  // level 1 and [1]/[3] compares level 6.
  double deflate_mbps[4] = {}, inflate_ratio[4] = {};
  int row = 0;
  for (Codec codec : {Libdeflate(1), Libdeflate(6), Zlib(1), Zlib(6)}) {
    // Each codec's compressed streams are kept, so both inflaters decode the very streams that
    // codec made.
    std::vector<std::string> streams(pieces.size());
    double deflate_s = MedianSeconds([&] {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The codec writes into a buffer sized to its bound, which is then cut down to the
        // returned length. Both steps fall inside the timed deflate.
        std::size_t n = codec.deflate(pieces[i], streams[i]);
        streams[i].resize(n);
      }
    });
    std::size_t compressed = 0;
    for (const auto& s : streams) compressed += s.size();
    double libdeflate_s = MedianSeconds([&] {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::size_t produced = 0;
        if (libdeflate_zlib_decompress(inflater, streams[i].data(), streams[i].size(), back.data(),
                                       pieces[i].size(), &produced) != LIBDEFLATE_SUCCESS ||
            produced != pieces[i].size())
          std::abort();
      }
    });
    double zlib_s = MedianSeconds([&] {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        inflateReset(&zin);
        zin.next_in = reinterpret_cast<Bytef*>(streams[i].data());
        zin.avail_in = static_cast<uInt>(streams[i].size());
        zin.next_out = reinterpret_cast<Bytef*>(back.data());
        zin.avail_out = static_cast<uInt>(back.size());
        if (inflate(&zin, Z_FINISH) != Z_STREAM_END || zin.total_out != pieces[i].size())
          std::abort();
      }
    });
    // After the loops the buffer holds the last piece decoded by zlib. Comparing its prefix with
    // the source checks content, not just length.
    if (back.compare(0, pieces.back().size(), pieces.back()) != 0) std::abort();
    deflate_mbps[row++] = MBps(text.size(), deflate_s);
    // The value is zlib time over libdeflate time, so a value above 1 means libdeflate inflated
    // faster.
    inflate_ratio[row - 1] = zlib_s / libdeflate_s;
    // The printed ratio is the whole text size over the summed compressed sizes.
    std::printf("  %-20s %6.2fx %13.0f %24.0f %7.0f\n", codec.name,
                static_cast<double>(text.size()) / compressed, MBps(text.size(), deflate_s),
                MBps(text.size(), libdeflate_s), MBps(text.size(), zlib_s));
  }
  std::printf("  deflate speed, libdeflate / zlib: %.2fx at level 1, %.2fx at level 6\n",
              deflate_mbps[0] / deflate_mbps[2], deflate_mbps[1] / deflate_mbps[3]);
  std::printf("  inflate speed, libdeflate / zlib: %.2fx to %.2fx over the four kinds of stream\n",
              *std::min_element(inflate_ratio, inflate_ratio + 4),
              *std::max_element(inflate_ratio, inflate_ratio + 4));
  libdeflate_free_decompressor(inflater);
  inflateEnd(&zin);
}

}  // namespace

int main(int argc, char** argv) {
  // The optional first argument sets the row count, 100000 by default; atoi turns non-numeric text
  // into 0.
  int row_count = argc > 1 ? std::atoi(argv[1]) : 100000;
  Packet packet = MakePacket(row_count);

  std::string streamed = StreamingText(packet);
  // Field descriptions are parsed from JsonWriter's own output, so the tree and the stream
  // describe fields identically.
  json fields = json::parse([&] {
    std::string out;
    remote::JsonWriter w(out);
    remote::WriteFields(w, packet.fields);
    return out;
  }());
  // The field descriptions differ in member order only (nlohmann sorts them).
  if (json reference = Tree(packet, fields);
      reference.dump().size() != streamed.size() || json::parse(streamed) != reference) {
    // The check requires the same dumped length and an equal parsed tree.
    std::fprintf(stderr, "the two writers disagree\n");
    return 1;
  }
  std::printf("data packet of %d rows x %zu columns: %.1f MB of JSON; medians of %d runs\n",
              row_count, packet.fields.size(), streamed.size() / 1e6, kRuns);

  // (a)
  json tree;
  // Building and dumping are timed separately, and every dump run serialises the last tree built.
  // The tree is then cleared to free its memory before the streaming runs.
  double tree_s = MedianSeconds([&] { tree = Tree(packet, fields); }, [&] { tree = json(); });
  std::string dumped;
  double dump_s = MedianSeconds([&] { dumped = tree.dump(); }, [&] { dumped = std::string(); });
  tree = json();
  std::string text;
  double stream_s =
      MedianSeconds([&] { text = StreamingText(packet); }, [&] { text = std::string(); });
  std::printf("\n(a) writing the packet text\n");
  std::printf("  nlohmann tree + dump(): %7.1f ms (tree %.1f + dump %.1f)  %6.0f MB/s\n",
              (tree_s + dump_s) * 1e3, tree_s * 1e3, dump_s * 1e3,
              MBps(text.size(), tree_s + dump_s));
  std::printf("  JsonWriter streaming:   %7.1f ms %25s %6.0f MB/s  (%.2fx faster)\n",
              stream_s * 1e3, "", MBps(text.size(), stream_s), (tree_s + dump_s) / stream_s);

  // (b)
  Tally expected = Walk(json::parse(text));
  // The expected tally comes from an untimed nlohmann parse. Each timed run overwrites seen, so
  // the comparison checks the last JsonDocument run.
  Tally seen;
  json parsed;
  double nlohmann_s = MedianSeconds(
      [&] {
        parsed = json::parse(text);
        seen = Walk(parsed);
      },
      [&] { parsed = json(); });
  parsed = json();
  std::string input;
  std::unique_ptr<remote::JsonDocument> doc;
  // Parse takes the input by move, so prepare refills it with an untimed copy of the text before
  // each run. The document from the last run is kept for the steps that follow.
  double document_s = MedianSeconds(
      [&] {
        doc = remote::JsonDocument::Parse(std::move(input));
        seen = Walk(doc->root());
      },
      [&] {
        doc.reset();
        input = text;  // Parse takes the text over, as the server hands it a message
      });
  if (!(seen == expected)) {
    std::fprintf(stderr,
                 "the two parsers disagree: %zu/%zu strings of %zu/%zu bytes, %zu/%zu numbers, "
                 "%zu/%zu nulls\n",
                 seen.strings, expected.strings, seen.string_bytes, expected.string_bytes,
                 seen.numbers, expected.numbers, seen.nulls, expected.nulls);
    return 1;
  }
  remote::DataPacket checked;
  // Converts the kept document's root into a DataPacket. Only the row count is checked, and a
  // mismatch exits with 1 without a message.
  double checked_s = MedianSeconds([&] { checked = remote::DataPacketFromJson(doc->root()); },
                                   [&] { checked = remote::DataPacket{}; });
  if (checked.rows.size() != packet.rows.size()) return 1;
  checked = remote::DataPacket{};
  json rows_tree;
  // The time to copy the rows into a tree is subtracted from the DataPacketFromJson time to print
  // the rest as checking: 300 ms and 120 ms leave 180 ms.
  double to_tree_s = MedianSeconds(
      [&] {
        rows_tree = doc->root().Find("rows").ToTree(std::numeric_limits<std::size_t>::max());
      },
      [&] { rows_tree = json(); });
  rows_tree = json();
  std::printf(
      "\n(b) parsing the packet text and reading every value (%zu strings, %zu numbers, "
      "%zu nulls)\n",
      expected.strings, expected.numbers, expected.nulls);
  std::printf("  nlohmann::json::parse:  %7.1f ms  %6.0f MB/s\n", nlohmann_s * 1e3,
              MBps(text.size(), nlohmann_s));
  std::printf("  JsonDocument::Parse:    %7.1f ms  %6.0f MB/s  (%.2fx faster)\n", document_s * 1e3,
              MBps(text.size(), document_s), nlohmann_s / document_s);
  std::printf(
      "  then DataPacketFromJson:%7.1f ms  (checking every value against its field %.1f,\n"
      "                                     copying the rows to a tree %.1f)\n",
      checked_s * 1e3, (checked_s - to_tree_s) * 1e3, to_tree_s * 1e3);
  // The parsed document is freed before the compression step.
  doc.reset();

  // (c)
  Compression(text);
  return 0;
}
