// brevant-cli: a command-line client for administrators and test scripts.
// Commands run in order on one session; "+" separates them. Results are
// printed one JSON value per line; an error goes to standard error and the
// exit code is 1 (the remaining commands still run, as the session does).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "client/brevant_client.h"
#include "remote/admin/admin_socket.h"
#include "client/cli/text_table.h"

namespace {

using nlohmann::json;

// Used as the help footer; main prints the help and returns 2 when no command words follow the
// options.
constexpr const char* kUsage = R"(Commands (several may be joined with "+"):
  call METHOD [ARG...]     call a server method (Class.Method, or Method of TServerMethods1);
                           string parameters take the text as given, others JSON
  methods                  list the server methods with their parameters
  providers                list the session's providers
  terms                    list the term databases (GetDBList)
  use CONNECTION TERM      choose a term database for DBCon or DBCon2 (SetDB)
  close CONNECTION         close a connection (SetDBClose)
  time                     the database server's time (GetServerTime)
  listen ID CHANNEL[,CHANNEL...] [COUNT [SECONDS]]
                           register callback ID and print its pushes as JSON lines,
                           until COUNT pushes arrived (default: forever) or SECONDS passed;
                           database events reach it after "use DBCon TERM + call SetClientId ID"
  announce TEXT [USER]     add an announcement through dspAnnouncement (needs "use DBCon TERM");
                           sessions listening on that term hear "new_announce"
  read PROVIDER [-p NAME=VALUE]... [--sql TEXT] [--rows N] [--format table|json|csv]
                           read a provider (streamed; a table by default)
  apply PROVIDER DELTA.json [--max-errors N]
                           apply a delta from a file; prints the answer
  execute PROVIDER [TEXT] [-p NAME=VALUE]...
                           run a command text (FIB$COMMIT, FIB$ROLLBACK, FIB$GET_INTRANSACTION
                           or SQL) through a provider
  params PROVIDER          the provider's parameters with their kinds
  sql DATASET SQL [KEYFIELDS [TABLE]]
                           replace a dataset's select text (SetSQL)
  conditions DATASET CONDITION [ORDERBY]
                           replace its WHERE condition and ORDER BY list (SetConditions)
  batch FILE.json          apply several deltas in one transaction (CDSApplyUpdates); the
                           file holds {"providers":[...],"deltas":[...]}
  admin sessions [--socket PATH] [--format table|json]
                           the server's sessions, through its admin socket ([Admin] Socket,
                           default /run/brevant/admin.sock); needs the server's user. Alone,
                           not joined with other commands
Example:
  brevant-cli --port 211 use DBCon 2014-2015学年第2学期 + time)";

// Admin falls back to this path when no --socket value is given.
constexpr const char* kDefaultAdminSocket = "/run/brevant/admin.sock";

// "admin sessions": asks the server's admin socket, not the client port.
int Admin(const std::vector<std::string>& words) {
  // words[0] is "admin", so scanning starts at 1; a "--socket" or "--format" given as the last
  // word has no value, lands in positional and fails the usage check below.
  std::string socket = kDefaultAdminSocket;
  std::string format = "table";
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if ((words[i] == "--socket" || words[i] == "--format") && i + 1 < words.size()) {
      (words[i] == "--socket" ? socket : format) = words[i + 1];
      ++i;
    } else {
      positional.push_back(words[i]);
    }
  }
  // Exactly one positional word, "sessions", is accepted: "admin sessions extra" gives two
  // positional words and throws, as does any format other than table or json.
  if (positional != std::vector<std::string>{"sessions"} || (format != "table" && format != "json"))
    throw std::invalid_argument("usage: admin sessions [--socket PATH] [--format table|json]");
  // json::parse throws on malformed text; an "error" member becomes a runtime_error with its text,
  // which main prints before returning 1.
  json answer = json::parse(remote::AskAdminSocket(socket, "sessions"));
  if (answer.contains("error")) throw std::runtime_error(answer["error"].get<std::string>());
  const json& sessions = answer["sessions"];
  // The json format prints each session object compactly on its own line and builds no table.
  if (format == "json") {
    for (const json& s : sessions) std::cout << s.dump() << "\n";
    return 0;
  }
  // Strings are used as they are, null becomes an empty cell, and any other value becomes its JSON
  // text (the number 42 becomes "42"); every result passes through CellText.
  auto text = [](const json& v) {
    return brevant_cli::CellText(v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump());
  };
  // Nine headers with one flag each; the flags are set for session, requests and "for s", the same
  // role the per-column numbers vector plays in Read.
  brevant_cli::TextTable table(
      std::cout, {"session", "peer", "opened", "client id", "DBCon", "DBCon2", "requests", "current", "for s"},
      {true, false, false, false, false, false, true, false, true});
  for (const json& s : sessions) {
    // The seconds cell stays empty when a session has no currentSeconds; otherwise it shows one
    // decimal, so 12.04 prints as "12.0".
    char seconds[32] = "";
    if (s.contains("currentSeconds"))
      std::snprintf(seconds, sizeof seconds, "%.1f", s["currentSeconds"].get<double>());
    // clientId, DBCon, DBCon2 and current are read with value(..., json()), so a missing member
    // becomes null and then an empty cell; id, peer, opened and requests are indexed directly.
    table.AddRow({text(s["id"]), text(s["peer"]), text(s["opened"]), text(s.value("clientId", json())),
                  text(s.value("DBCon", json())), text(s.value("DBCon2", json())),
                  text(s["requests"]), text(s.value("current", json())), seconds});
  }
  // Passes false in the position where Read passes the packet's "more".
  table.Finish(false);
  return 0;
}

// Holds what the commands of one run share: main owns the client, and methods is filled on first
// need and then kept for every later command.
struct Session {
  brevant::Client& client;
  json methods;  // from Session.ListMethods, to know the parameter kinds

  // The method list is fetched only while methods is null, so at most one ListMethods call per
  // run; the returned pointer points into methods.
  const json* Describe(const std::string& full) {
    if (methods.is_null()) methods = client.Call("Session.ListMethods");
    for (const auto& m : methods) {
      const std::string& name = m["name"].get_ref<const std::string&>();
      // Names match case-insensitively over their whole length, comparing sizes first, so
      // "tservermethods1.echo" finds "TServerMethods1.Echo" but a prefix never matches.
      if (name.size() == full.size() &&
          std::equal(name.begin(), name.end(), full.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return &m;
    }
    return nullptr;
  }

  // Each argument's kind comes from the described parameter at the same index; an unknown method
  // or an argument past the described list counts as "string".
  json Arguments(const std::string& method, const std::vector<std::string>& args) {
    json params = json::array();
    const json* m = Describe(method);
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string kind = "string";
      if (m && i < (*m)["params"].size()) kind = (*m)["params"][i]["kind"];
      // String and datetime arguments go over as the literal text, so "2" stays the string "2".
      if (kind == "string" || kind == "datetime") {
        params.push_back(args[i]);
      } else {
        // With exceptions off, parse returns a discarded value instead of throwing; for an integer
        // parameter "5" becomes 5, while "abc" throws "argument 1 of ... must be JSON".
        json value = json::parse(args[i], nullptr, false);
        if (value.is_discarded())
          throw std::invalid_argument("argument " + std::to_string(i + 1) + " of " + method +
                                      " must be JSON: " + args[i]);
        params.push_back(std::move(value));
      }
    }
    return params;
  }

  // A name without a dot is prefixed, so "Echo" becomes "TServerMethods1.Echo"; the prefixing
  // comes before Arguments so the lookup sees the full name.
  void PrintCall(std::string method, const std::vector<std::string>& args) {
    if (method.find('.') == std::string::npos) method = "TServerMethods1." + method;
    brevant::CallResult r = client.CallMethod(method, Arguments(method, args));
    std::cout << r.result.dump() << "\n";
    // A null by_ref counts as empty, so the byRef line appears only when the call returned
    // by-reference values.
    if (!r.by_ref.empty()) std::cout << json{{"byRef", r.by_ref}}.dump() << "\n";
  }

  // Blocks the command sequence until COUNT pushes, the deadline, or a lost connection, whichever
  // comes first.
  void Listen(const std::vector<std::string>& args) {
    if (args.size() < 2) throw std::invalid_argument("listen needs ID and CHANNEL");
    std::vector<std::string> channels;
    // Splits on commas and skips empty pieces: "a,,b," gives a and b. The loop runs while start <=
    // size so the last piece is taken; start then passes size and the loop ends.
    for (std::size_t start = 0; start <= args[1].size();) {
      std::size_t comma = args[1].find(',', start);
      if (comma == std::string::npos) comma = args[1].size();
      if (comma > start) channels.push_back(args[1].substr(start, comma - start));
      start = comma + 1;
    }
    // -1 stands for no count and no deadline; stoll and stod throw on bad text, and main reports
    // that as a command error.
    long long count = args.size() > 2 ? std::stoll(args[2]) : -1;
    double seconds = args.size() > 3 ? std::stod(args[3]) : -1;
    // The handler runs on the client's reader thread and reaches these locals by reference.
    std::mutex mu;
    std::condition_variable cv;
    long long received = 0;
    client.RegisterCallback(args[0], channels, [&](const brevant::Push& p) {
      json line{{"channel", p.channel}, {"callbackId", p.callback_id}, {"value", p.value}};
      if (p.dropped) line["dropped"] = true;
      // The lock keeps a printed line and the increment together, so the wait loop never sees
      // received out of step with the output.
      std::lock_guard<std::mutex> lock(mu);
      std::cout << line.dump() << std::endl;
      ++received;
      cv.notify_all();
    });
    std::cerr << "listening as " << args[0] << std::endl;
    std::unique_lock<std::mutex> lock(mu);
    // With no COUNT this is never true, so only the deadline or a lost connection ends the loop.
    auto done = [&] { return count >= 0 && received >= count; };
    // A negative SECONDS becomes a zero duration here; the deadline is only consulted when seconds
    // >= 0.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    // Pushes wake us; a lost connection does not, so look now and then.
    while (!done()) {
      // Checked on every pass because losing the connection sends no push; the ConnectionLost
      // thrown here makes main skip the remaining commands.
      if (std::string why = client.LostReason(); !why.empty()) throw brevant::ConnectionLost(why);
      // When the deadline passes short of COUNT it is an error; without a COUNT, reaching the
      // deadline is the normal end.
      if (seconds >= 0 && std::chrono::steady_clock::now() >= deadline) {
        if (count >= 0)
          throw std::runtime_error("only " + std::to_string(received) + " of " +
                                   std::to_string(count) + " pushes arrived in time");
        return;
      }
      // wait_for releases mu so the handler can print; the 100 ms bound limits how late a lost
      // connection or the deadline is noticed.
      cv.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  // Inserts one announcement with a fresh code and the current local time.
  void Announce(const std::vector<std::string>& args) {
    // One or two arguments: the text and an optional user.
    if (args.empty() || args.size() > 2) throw std::invalid_argument("announce needs TEXT [USER]");
    // Reads at most one row only to learn the field list, so the values below follow the
    // provider's own field order.
    json fields = client.Read("dspAnnouncement", json::object(), std::nullopt, 1)["fields"];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    std::random_device random;
    char code[48];
    // "CLI", 14 stamp digits and 5 random digits make 22 characters, well within the 48-byte
    // buffer.
    std::snprintf(code, sizeof code, "CLI%s%05u", stamp, random() % 100000u);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    json values = json::array();
    // Only the four named fields get values; every other field is null, and USERNAME is null when
    // no USER was given.
    for (const auto& f : fields) {
      const std::string& name = f["name"].get_ref<const std::string&>();
      if (name == "ANNOUNCEMENTCODE")
        values.push_back(code);
      else if (name == "USERNAME")
        values.push_back(args.size() > 1 ? json(args[1]) : json());
      else if (name == "ANNOUNCEMENTDATE")
        values.push_back(stamp);
      else if (name == "ANNOUNCEMENT")
        values.push_back(args[0]);
      else
        values.push_back(nullptr);
    }
    // A delta with the read field list and one insert change whose values line up with those
    // fields.
    json delta{{"fields", fields},
               {"changes", json::array({{{"type", "insert"}, {"values", values}}})}};
    // The answer is printed before errorCount is checked, so a refused insert still shows what the
    // server said.
    json answer = client.Apply("dspAnnouncement", delta, 0);
    std::cout << answer.dump() << "\n";
    // A missing errorCount counts as 0, which is success.
    if (answer.value("errorCount", 0) > 0) throw std::runtime_error("the announcement was refused");
  }

  // "-p NAME=VALUE" pairs as provider parameters (text values), and the other
  // options of a command, by name.
  struct Options {
    // Text values keyed by NAME, sent as the provider's parameters.
    json params = json::object();
    // Values of "--name VALUE" options, keyed without the leading dashes.
    std::map<std::string, std::string> named;
    std::vector<std::string> positional;
  };
  // The five listed options must have a following value; a repeated "-p NAME" or "--option" keeps
  // the last value.
  static Options ParseOptions(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if ((a == "-p" || a == "--sql" || a == "--rows" || a == "--format" || a == "--max-errors") &&
          i + 1 >= args.size())
        throw std::invalid_argument(a + " needs a value");
      if (a == "-p") {
        const std::string& pair = args[++i];
        // Splits at the first '=', so "-p A=b=c" sets A to "b=c".
        std::size_t eq = pair.find('=');
        if (eq == std::string::npos) throw std::invalid_argument("-p takes NAME=VALUE");
        o.params[pair.substr(0, eq)] = pair.substr(eq + 1);
      } else if (a.rfind("--", 0) == 0) {
        o.named[a.substr(2)] = args[++i];
      } else {
        o.positional.push_back(a);
      }
    }
    return o;
  }

  // Fails with invalid_argument both when the file cannot be opened and when its content is not
  // JSON.
  static json ReadFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("cannot read " + path);
    json j = json::parse(in, nullptr, false);
    if (j.is_discarded()) throw std::invalid_argument(path + " is not JSON");
    return j;
  }

  // Turns one cell view into text right away, as the row views are only valid during the piece
  // callback; numbers use the view's own number text, and arrays and objects become compact JSON.
  static std::string Cell(const remote::JsonView& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return std::string(v.AsString());
    if (v.is_number()) return std::string(v.NumberText());
    if (v.is_bool()) return v.AsBool() ? "true" : "false";
    return v.ToTree().dump();
  }

  // Quotes only cells containing a comma, quote, CR or LF, doubling inner quotes: a"b becomes
  // "a""b".
  static std::string CsvCell(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  }

  // True for the four numeric field kinds; the result fills the per-column flags handed to
  // TextTable.
  static bool IsNumber(remote::FieldKind kind) {
    switch (kind) {
      case remote::FieldKind::kSmallInt:
      case remote::FieldKind::kInteger:
      case remote::FieldKind::kDecimal:
      case remote::FieldKind::kFloat:
        return true;
      default:
        return false;
    }
  }

  // Output is written as each piece arrives, so the rows of a large read are never gathered in
  // memory first.
  void Read(const std::vector<std::string>& args) {
    Options o = ParseOptions(args);
    if (o.positional.size() != 1) throw std::invalid_argument("read needs one PROVIDER");
    std::string format = o.named.count("format") ? o.named["format"] : "table";
    if (format != "table" && format != "json" && format != "csv")
      throw std::invalid_argument("--format is table, json or csv");
    long long rows = o.named.count("rows") ? std::stoll(o.named["rows"]) : -1;
    std::optional<std::string> sql;
    if (o.named.count("sql")) sql = o.named["sql"];
    // Optional because the table's columns are only known once on_head has run.
    std::optional<brevant_cli::TextTable> table;
    bool more = client.ReadStream(
        o.positional[0], o.params, sql, rows,
        [&](const brevant::PacketHead& head) {
          std::vector<std::string> names;
          std::vector<bool> numbers;
          for (const auto& f : head.fields) {
            names.push_back(f.name);
            numbers.push_back(IsNumber(f.kind));
          }
          // The json format prints nothing for the head; csv writes one header line, table builds
          // the table from the field names.
          if (format == "csv") {
            for (std::size_t i = 0; i < names.size(); ++i)
              std::cout << (i ? "," : "") << CsvCell(names[i]);
            std::cout << "\n";
          } else if (format == "table") {
            for (std::string& n : names) n = brevant_cli::CellText(n);
            table.emplace(std::cout, std::move(names), std::move(numbers));
          }
        },
        [&](remote::JsonView piece) {
          // Each piece is an array of rows; json prints each row as compact JSON, the other
          // formats go through Cell.
          for (remote::JsonView row : piece) {
            if (format == "json") {
              std::cout << row.ToTree().dump() << "\n";
              continue;
            }
            std::vector<std::string> cells;
            for (remote::JsonView v : row) cells.push_back(Cell(v));
            if (format == "csv") {
              for (std::size_t i = 0; i < cells.size(); ++i)
                std::cout << (i ? "," : "") << CsvCell(cells[i]);
              std::cout << "\n";
            } else {
              for (std::string& c : cells) c = brevant_cli::CellText(c);
              table->AddRow(std::move(cells));
            }
          }
        });
    // The table is only finished if a head arrived; more tells it whether the provider had rows
    // beyond the ones read.
    if (table) table->Finish(more);
  }

  // Dispatches one command's words; any exception escapes to main, which decides whether the
  // remaining commands still run.
  void Run(const std::vector<std::string>& words) {
    if (words.empty()) throw std::invalid_argument("empty command");
    const std::string& cmd = words[0];
    std::vector<std::string> args(words.begin() + 1, words.end());
    if (cmd == "call") {
      if (args.empty()) throw std::invalid_argument("call needs a METHOD");
      std::string method = args[0];
      PrintCall(method, std::vector<std::string>(args.begin() + 1, args.end()));
    } else if (cmd == "methods") {
      // One method description per line, as returned by ListMethods.
      for (const auto& m : client.Call("Session.ListMethods")) std::cout << m.dump() << "\n";
    } else if (cmd == "providers") {
      std::cout << json(client.ListProviders()).dump() << "\n";
    } else if (cmd == "terms") {
      // terms, use, close and time forward their arguments unchanged to the matching server
      // method.
      PrintCall("GetDBList", args);
    } else if (cmd == "use") {
      PrintCall("SetDB", args);
    } else if (cmd == "close") {
      PrintCall("SetDBClose", args);
    } else if (cmd == "time") {
      PrintCall("GetServerTime", args);
    } else if (cmd == "listen") {
      Listen(args);
    } else if (cmd == "announce") {
      Announce(args);
    } else if (cmd == "read") {
      Read(args);
    } else if (cmd == "apply") {
      Options o = ParseOptions(args);
      if (o.positional.size() != 2)
        throw std::invalid_argument("apply needs PROVIDER and DELTA.json");
      int max_errors = o.named.count("max-errors") ? std::stoi(o.named["max-errors"]) : -1;
      std::cout << client.Apply(o.positional[0], ReadFile(o.positional[1]), max_errors).dump()
                << "\n";
    } else if (cmd == "execute") {
      Options o = ParseOptions(args);
      if (o.positional.empty()) throw std::invalid_argument("execute needs a PROVIDER");
      std::optional<std::string> text;
      if (o.positional.size() > 1) text = o.positional[1];
      std::cout << client.Execute(o.positional[0], text, o.params).dump() << "\n";
    } else if (cmd == "params") {
      if (args.size() != 1) throw std::invalid_argument("params needs a PROVIDER");
      std::cout << client.GetParams(args[0]).dump() << "\n";
    } else if (cmd == "sql") {
      if (args.size() < 2 || args.size() > 4)
        throw std::invalid_argument("sql needs DATASET and SQL, then KEYFIELDS and TABLE");
      // Missing KEYFIELDS and TABLE are sent as empty strings, so SetSQL always gets four
      // parameters.
      PrintCall("SetSQL",
                {args[0], args[1], args.size() > 2 ? args[2] : "", args.size() > 3 ? args[3] : ""});
    } else if (cmd == "conditions") {
      if (args.size() < 2 || args.size() > 3)
        throw std::invalid_argument("conditions needs DATASET and CONDITION, then ORDERBY");
      // A missing ORDERBY likewise becomes an empty string.
      PrintCall("SetConditions", {args[0], args[1], args.size() > 2 ? args[2] : ""});
    } else if (cmd == "batch") {
      if (args.size() != 1) throw std::invalid_argument("batch needs FILE.json");
      json file = ReadFile(args[0]);
      // Missing deltas or providers in the file are sent as empty arrays, deltas first.
      brevant::CallResult r = client.CallMethod(
          "TServerMethods1.CDSApplyUpdates", json::array({file.value("deltas", json::array()),
                                                          file.value("providers", json::array())}));
      // Prints only the by-reference values, where the per-delta outcome array comes back.
      std::cout << r.by_ref.dump() << "\n";
    } else {
      throw std::invalid_argument("unknown command \"" + cmd + "\"");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Velkaro command-line client for the Brevant server"};
  app.footer(kUsage);
  brevant::ClientOptions options;
  app.add_option("--host", options.host, "server host")->capture_default_str();
  app.add_option("--port", options.port, "server port")->capture_default_str();
  app.add_option("--timeout", options.call_timeout_ms, "ms to wait for one response")
      ->capture_default_str();
  app.add_flag("--tls", options.tls, "connect with TLS, checking the server's certificate");
  app.add_option("--ca", options.tls_settings.ca_file,
                 "CA file the server's certificate must come from (default: the system's)");
  app.add_option("--cert", options.tls_settings.certificate_file,
                 "client certificate, for servers that ask for one");
  app.add_option("--key", options.tls_settings.key_file, "the client certificate's key");
  // Option parsing stops at the first command word, so words such as "-p" or "--sql" reach the
  // commands unparsed.
  app.prefix_command();
  CLI11_PARSE(app, argc, argv);
  // Starts with one empty command; each "+" opens the next, so "a + + b" yields an empty middle
  // command that Run rejects.
  std::vector<std::vector<std::string>> commands(1);
  for (const auto& word : app.remaining()) {
    if (word == "+") {
      commands.emplace_back();
    } else {
      commands.back().push_back(word);
    }
  }
  // No command at all prints the help and returns 2.
  if (commands.size() == 1 && commands[0].empty()) {
    std::cout << app.help() << std::endl;
    return 2;
  }
  int exit_code = 0;
  // admin is handled before any client exists, so no connection to the client port is made.
  if (commands[0][0] == "admin") {
    try {
      if (commands.size() > 1) throw std::invalid_argument("admin is not joined with other commands");
      return Admin(commands[0]);
    } catch (const std::exception& e) {
      std::cerr << "error: " << e.what() << std::endl;
      return 1;
    }
  }
  try {
    // A failure to connect is caught below and returns 1 before any command runs.
    brevant::Client client(options);
    Session session{client, json()};
    for (const auto& command : commands) {
      try {
        session.Run(command);
      } catch (const brevant::ConnectionLost&) {
        throw;
      } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        exit_code = 1;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  }
  return exit_code;
}
