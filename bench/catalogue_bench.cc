// The provider catalogue of the real brevant program on a demo term database
// of 100,000 orders (embedded, as the README's server runs):
//
//  1. A full read of each provider (streamed, every value decoded by the
//     client): rows per second, next to the engine's own full read of the
//     orders through dspComQuery (SELECT * FROM TBORDER).
//  2. A mixed order-entry load: 50 sessions at once, each reading the orders
//     of its operator's provinces through dspOrder and applying 100 edits,
//     one apply each; then the database is checked: every edit that was
//     answered as applied is there, no other row changed, none lost or doubled.
//
//   bash bench/run.sh catalogue
//   build-bench/bin/catalogue_bench [--orders N] [--sessions S] [--edits E] [reads] [load]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "client/brevant_client.h"

namespace {

using namespace bench;
using nlohmann::json;
namespace fs = std::filesystem;

// Passed to SetDB for both of each session's connections, DBCon and DBCon2.
constexpr const char* kTerm = "2014-2015学年第2学期";
// The operators of the demo data with province grants (one of them twice).
const char* const kOperators[] = {"张伟", "李娜", "王强"};

struct Settings {
  int orders = 100000;
  int sessions = 50;
  int edits = 100;
  // There is no command-line flag for rounds, so every run of the read test uses 3.
  int rounds = 3;
};

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "catalogue_bench: %s\n", why.c_str());
  std::exit(1);
}

// The ten-minute call timeout (600000 ms) lets a full read of a large provider finish inside one
// call.
std::unique_ptr<brevant::Client> Session(int port) {
  brevant::ClientOptions o;
  o.port = static_cast<std::uint16_t>(port);
  o.call_timeout_ms = 600000;
  auto c = std::make_unique<brevant::Client>(o);
  c->Call("TServerMethods1.SetDB", {"DBCon", kTerm});
  c->Call("TServerMethods1.SetDB", {"DBCon2", kTerm});
  return c;
}

struct Read {
  long rows = 0;
  std::size_t text_bytes = 0;  // of the values, as the client decoded them
};

// Reads a provider whole, touching every value as a client that keeps them would.
Read ReadAll(brevant::Client& c, const std::string& provider, const json& params,
             std::optional<std::string> sql = std::nullopt) {
  Read r;
  c.ReadStream(
      provider, params, std::move(sql), -1, [](const brevant::PacketHead&) {},
      [&](remote::JsonView piece) {
        for (remote::JsonView row : piece) {
          ++r.rows;
          for (remote::JsonView v : row)
            r.text_bytes += v.is_string() ? v.AsString().size() : v.NumberText().size();
        }
      });
  return r;
}

// ---- 1. Reads ----

void Reads(const Settings& s, int port) {
  auto c = Session(port);
  // Parameter values that select rows in the demo data.
  json first_station = c->Read("dspComQuery", json::object(),
                               "SELECT FIRST 1 WORKSTATIONCODE, PRODUCTCODE FROM TBORDER")["rows"][0];
  // The name is upper-cased so matching ignores case. Parameters it does not know are sent as
  // null.
  auto value_for = [&](std::string name) -> json {
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (name == "OWNERNAME") return kOperators[0];
    if (name == "WORKSTATIONCODE") return first_station[0];
    if (name == "PRODUCTCODE") return first_station[1];
    if (name == "STARNUM") return 1;
    if (name == "ENDNUM") return 400;
    return nullptr;
  };
  struct Line {
    std::string name;
    json params = json::object();
    std::optional<std::string> sql;
    Read read;
    std::vector<double> seconds;
  };
  std::vector<Line> lines;
  // The engine line is pushed first because lines[0] is the base every ratio divides by.
  Line engine;
  engine.name = "dspComQuery: SELECT * FROM TBORDER (the engine)";
  engine.sql = "SELECT * FROM TBORDER";
  lines.push_back(std::move(engine));
  for (const std::string& p : c->ListProviders()) {
    // These providers are skipped: the two query providers are reached only through the engine
    // line's SQL, and dspBaseInfo is left out.
    if (p == "dspComQuery" || p == "dspComQuery2" || p == "dspBaseInfo") continue;
    Line line;
    line.name = p;
    for (const json& param : c->GetParams(p))
      line.params[param["name"].get<std::string>()] = value_for(param["name"]);
    lines.push_back(std::move(line));
  }
  // Each round reads every line once, so a slow moment on the machine spreads across all lines
  // instead of landing on one provider's samples.
  for (int r = 0; r < s.rounds; ++r) {
    for (Line& line : lines) {
      const std::string provider = line.sql ? "dspComQuery" : line.name;
      auto t = Clock::now();
      line.read = ReadAll(*c, provider, line.params, line.sql);
      line.seconds.push_back(Seconds(t));
    }
  }
  std::printf(
      "\n1. Full read of each provider (streamed; the client decodes every value), medians of %d;\n"
      "   read parameters: OwnerName %s, a workstation and product of the first order, issues\n"
      "   1-400; ratio: rows per second against the engine's full read of the orders.\n",
      s.rounds, kOperators[0]);
  std::printf("  %-52s %8s %9s %12s %6s %9s\n", "", "rows", "median", "rows/s", "ratio",
              "value MB");
  // For example, if the engine reads 100000 rows in a median of 0.5 s, the base is 200000 rows/s,
  // and a provider at 50000 rows/s shows a ratio of 0.25.
  const double base = lines[0].read.rows / Median(lines[0].seconds);
  for (const Line& line : lines) {
    double m = Median(line.seconds);
    double rate = line.read.rows / m;
    // A provider that returned no rows shows a ratio of 0 rather than dividing zero rows by its
    // time.
    std::printf("  %-52s %8ld %6.1f ms %12.0f %6.2f %9.1f\n", line.name.c_str(), line.read.rows,
                m * 1e3, rate, line.read.rows ? rate / base : 0.0, line.read.text_bytes / 1e6);
  }
}

// ---- 2. Order-entry load ----

void Load(const Settings& s, int port) {
  auto check = Session(port);
  const std::string count_sql = "SELECT COUNT(*) FROM TBORDER";
  const json before = check->Read("dspComQuery", json::object(), count_sql)["rows"][0][0];
  // The pid in the marker separates this run's remarks from those left by earlier runs. The final
  // query selects rows by this prefix.
  const std::string marker = "bench " + std::to_string(::getpid()) + " ";

  struct Outcome {
    std::set<std::string> applied;  // ORDERCODE + " " + remark
    long read_rows = 0;
    int rejected = 0;
    std::string error;
    double read_seconds = 0, apply_seconds = 0;
  };
  // There is one Outcome per session, and each thread writes only its own element, so the threads
  // share no mutable result.
  std::vector<Outcome> outcomes(static_cast<std::size_t>(s.sessions));
  std::atomic<int> ready{0};
  auto t = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < s.sessions; ++i) {
    threads.emplace_back([&, i] {
      Outcome& out = outcomes[static_cast<std::size_t>(i)];
      try {
        auto c = Session(port);
        ++ready;
        // Sessions cycle through the three operators: session 4 uses kOperators[1].
        const json params = {{"OwnerName", kOperators[i % 3]}};
        // The session's share of its operator's editable orders (state 0 or
        // 4): operators share provinces, so the shares split the orders
        // themselves, and no two sessions edit one order.
        json fields;
        std::vector<json> mine;
        std::set<std::string> seen;  // a twice-granted province lists orders twice
        // The column indexes stay 0 until the head callback has seen the field list.
        std::size_t code = 0, state = 0, remark = 0;
        auto t_read = Clock::now();
        c->ReadStream(
            "dspOrder", params, std::nullopt, -1,
            [&](const brevant::PacketHead& head) {
              // The field list is rebuilt as JSON because each apply's delta must carry it.
              fields = json::array();
              for (std::size_t f = 0; f < head.fields.size(); ++f) {
                std::string text = remote::ToJsonText(head.fields[f]);
                fields.push_back(json::parse(text));
                const std::string& n = head.fields[f].name;
                if (n == "ORDERCODE") code = f;
                if (n == "ORDERSTATE") state = f;
                if (n == "ORDERREMARK") remark = f;
              }
            },
            [&](remote::JsonView piece) {
              for (remote::JsonView row : piece) {
                ++out.read_rows;
                std::string_view k = row[code].AsString();
                auto st = row[state].AsInt64();
                // Rows whose state is missing or is not 0 or 4 are skipped.
                if (!st || (*st != 0 && *st != 4)) continue;
                // Every thread hashes the order code with the same function in this one process,
                // so each code maps to exactly one session: with 50 sessions, a code hashing to
                // 123 belongs to session 23.
                if (std::hash<std::string_view>()(k) % static_cast<std::size_t>(s.sessions) !=
                    static_cast<std::size_t>(i))
                  continue;
                // Taking stops after s.edits orders. `seen` drops an order listed a second time
                // under a twice-granted province.
                if (static_cast<int>(mine.size()) < s.edits && seen.insert(std::string(k)).second)
                  mine.push_back(row.ToTree());
              }
            });
        out.read_seconds = Seconds(t_read);
        auto t_apply = Clock::now();
        for (std::size_t e = 0; e < mine.size(); ++e) {
          // For session 7's fourth edit (e = 3), the remark is the marker followed by "7-3", which
          // is unique across the whole run.
          std::string text = marker + std::to_string(i) + "-" + std::to_string(e);
          // Each delta holds one modify change: the old row exactly as read, and only ORDERREMARK
          // changed.
          json delta = {{"fields", fields},
                        {"changes",
                         {{{"type", "modify"},
                           {"old", mine[e]},
                           {"changed", {{fields[remark]["name"], text}}}}}}};
          json answer = c->Apply("dspOrder", delta, 0);
          // Only an answer with zero errors counts as applied. The key uses the same "ORDERCODE
          // remark" form that the database check builds.
          if (answer["errorCount"].get<int>() == 0)
            out.applied.insert(mine[e][code].get<std::string>() + " " + text);
          else
            ++out.rejected;
        }
        out.apply_seconds = Seconds(t_apply);
      } catch (const std::exception& e) {
        out.error = e.what();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  double wall = Seconds(t);

  std::set<std::string> expected;
  long read_rows = 0;
  int rejected = 0;
  std::vector<double> reads, applies;
  for (const Outcome& o : outcomes) {
    // A single failed session fails the whole benchmark, because its edits cannot be checked
    // against the database.
    if (!o.error.empty()) Fail("a session failed: " + o.error);
    expected.insert(o.applied.begin(), o.applied.end());
    read_rows += o.read_rows;
    rejected += o.rejected;
    reads.push_back(o.read_seconds);
    applies.push_back(o.apply_seconds);
  }
  // The database afterwards: exactly the edits answered as applied.
  std::set<std::string> found;
  // DBCon is closed and opened again on the term, so the check reads through a connection opened
  // after the load.
  check->Call("TServerMethods1.SetDBClose", {"DBCon"});
  check->Call("TServerMethods1.SetDB", {"DBCon", kTerm});
  json rows = check->Read("dspComQuery", json::object(),
                          "SELECT ORDERCODE, ORDERREMARK FROM TBORDER WHERE ORDERREMARK STARTING "
                          "WITH '" + marker + "'")["rows"];
  // Found rows become keys of the same form as `expected`, so the two sets compare directly.
  for (const json& r : rows) found.insert(r[0].get<std::string>() + " " + r[1].get<std::string>());
  const json after = check->Read("dspComQuery", json::object(), count_sql)["rows"][0][0];

  std::printf(
      "\n2. Order entry: %d sessions at once, each reading its operator's orders through dspOrder\n"
      "   (OwnerName one of %zu operators) and applying up to %d edits of ORDERREMARK, one apply\n"
      "   each, on its own share of the orders in state 0 or 4 (no two sessions edit one order).\n",
      s.sessions, std::size(kOperators), s.edits);
  std::printf("  wall time %.1f s; rows read %ld (%.0f rows/s over the wall time)\n", wall,
              read_rows, read_rows / wall);
  // The per-apply figure is the median apply time divided by s.edits. max(1, ...) keeps an edit
  // count of 0 from dividing by zero.
  std::printf("  per session: read median %.0f ms (max %.0f), %d applies median %.0f ms (max %.0f)"
              " = %.1f ms per apply\n",
              Median(reads) * 1e3, *std::max_element(reads.begin(), reads.end()) * 1e3, s.edits,
              Median(applies) * 1e3, *std::max_element(applies.begin(), applies.end()) * 1e3,
              Median(applies) * 1e3 / std::max(1, s.edits));
  // The two counts split the rows found with this run's marker into those answered as applied and
  // those that were not.
  std::printf("  edits applied %zu, rejected %d; in the database afterwards: %zu of them, %zu others;"
              " orders %s before, %s after\n",
              expected.size(), rejected, std::count_if(found.begin(), found.end(),
                                                       [&](const std::string& x) {
                                                         return expected.count(x) != 0;
                                                       }),
              std::count_if(found.begin(), found.end(),
                            [&](const std::string& x) { return expected.count(x) == 0; }),
              before.dump().c_str(), after.dump().c_str());
  // The run is sound only when the marked rows equal the applied edits exactly and the order count
  // is unchanged.
  bool sound = found == expected && before == after;
  std::printf("  %s\n", sound ? "no edit lost, none doubled, no order lost or added"
                              : "** THE DATABASE DOES NOT MATCH THE ANSWERS **");
  if (!sound) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  std::set<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag without a following value falls through and is taken as a part name.
    if (a == "--orders" && i + 1 < argc) s.orders = std::atoi(argv[++i]);
    else if (a == "--sessions" && i + 1 < argc) s.sessions = std::atoi(argv[++i]);
    else if (a == "--edits" && i + 1 < argc) s.edits = std::atoi(argv[++i]);
    else parts.insert(a);
  }
  // With no part named, both parts run.
  auto run = [&](const char* part) { return parts.empty() || parts.count(part); };
  // BusyPercent blocks for one second while it samples.
  std::printf("%u CPUs, %.0f%% busy with other work in the second before the start\n",
              std::thread::hardware_concurrency(), BusyPercent());
  // The server starts first because the term database is created inside its folder, under data.
  Brevant b = StartBrevant();
  auto t = Clock::now();
  std::string command = std::string(BREVANT_TERMDB) + " --term 142 --demo --orders " +
                        std::to_string(s.orders) + " --folder '" + b.folder + "/data' >/dev/null";
  // Any non-zero exit from the tool ends the benchmark before either part runs.
  if (std::system(command.c_str()) != 0) Fail("brevant-termdb failed");
  std::printf("term database with %d demo orders made in %.0f s (embedded)\n", s.orders, Seconds(t));
  try {
    if (run("reads")) Reads(s, b.port);
    if (run("load")) Load(s, b.port);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  // An unclean stop is reported, but the run still exits with 0.
  if (StopBrevant(b) != 0) std::printf("  ** brevant did not exit cleanly on SIGTERM **\n");
  return 0;
}
