// brevant-cli: a command-line client for administrators and test scripts.
// Commands run in order on one session; "+" separates them. Results are
// printed one JSON value per line; an error goes to standard error and the
// exit code is 1 (the remaining commands still run, as the session does).
#include <CLI/CLI.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "client/brevant_client.h"

namespace {

using nlohmann::json;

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
                           until COUNT pushes arrived (default: forever) or SECONDS passed
Example:
  brevant-cli --port 211 use DBCon 2014-2015学年第2学期 + time)";

struct Session {
  brevant::Client& client;
  json methods;  // from Session.ListMethods, to know the parameter kinds

  const json* Describe(const std::string& full) {
    if (methods.is_null()) methods = client.Call("Session.ListMethods");
    for (const auto& m : methods) {
      const std::string& name = m["name"].get_ref<const std::string&>();
      if (name.size() == full.size() &&
          std::equal(name.begin(), name.end(), full.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return &m;
    }
    return nullptr;
  }

  json Arguments(const std::string& method, const std::vector<std::string>& args) {
    json params = json::array();
    const json* m = Describe(method);
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string kind = "string";
      if (m && i < (*m)["params"].size()) kind = (*m)["params"][i]["kind"];
      if (kind == "string" || kind == "datetime") {
        params.push_back(args[i]);
      } else {
        json value = json::parse(args[i], nullptr, false);
        if (value.is_discarded())
          throw std::invalid_argument("argument " + std::to_string(i + 1) + " of " + method +
                                      " must be JSON: " + args[i]);
        params.push_back(std::move(value));
      }
    }
    return params;
  }

  void PrintCall(std::string method, const std::vector<std::string>& args) {
    if (method.find('.') == std::string::npos) method = "TServerMethods1." + method;
    brevant::CallResult r = client.CallMethod(method, Arguments(method, args));
    std::cout << r.result.dump() << "\n";
    if (!r.by_ref.empty()) std::cout << json{{"byRef", r.by_ref}}.dump() << "\n";
  }

  void Listen(const std::vector<std::string>& args) {
    if (args.size() < 2) throw std::invalid_argument("listen needs ID and CHANNEL");
    std::vector<std::string> channels;
    for (std::size_t start = 0; start <= args[1].size();) {
      std::size_t comma = args[1].find(',', start);
      if (comma == std::string::npos) comma = args[1].size();
      if (comma > start) channels.push_back(args[1].substr(start, comma - start));
      start = comma + 1;
    }
    long long count = args.size() > 2 ? std::stoll(args[2]) : -1;
    double seconds = args.size() > 3 ? std::stod(args[3]) : -1;
    std::mutex mu;
    std::condition_variable cv;
    long long received = 0;
    client.RegisterCallback(args[0], channels, [&](const brevant::Push& p) {
      json line{{"channel", p.channel}, {"callbackId", p.callback_id}, {"value", p.value}};
      if (p.dropped) line["dropped"] = true;
      std::lock_guard<std::mutex> lock(mu);
      std::cout << line.dump() << std::endl;
      ++received;
      cv.notify_all();
    });
    std::cerr << "listening as " << args[0] << std::endl;
    std::unique_lock<std::mutex> lock(mu);
    auto done = [&] { return count >= 0 && received >= count; };
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    // Pushes wake us; a lost connection does not, so look now and then.
    while (!done()) {
      if (std::string why = client.LostReason(); !why.empty()) throw brevant::ConnectionLost(why);
      if (seconds >= 0 && std::chrono::steady_clock::now() >= deadline) {
        if (count >= 0)
          throw std::runtime_error("only " + std::to_string(received) + " of " +
                                   std::to_string(count) + " pushes arrived in time");
        return;
      }
      cv.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  void Run(const std::vector<std::string>& words) {
    if (words.empty()) throw std::invalid_argument("empty command");
    const std::string& cmd = words[0];
    std::vector<std::string> args(words.begin() + 1, words.end());
    if (cmd == "call") {
      if (args.empty()) throw std::invalid_argument("call needs a METHOD");
      std::string method = args[0];
      PrintCall(method, std::vector<std::string>(args.begin() + 1, args.end()));
    } else if (cmd == "methods") {
      for (const auto& m : client.Call("Session.ListMethods")) std::cout << m.dump() << "\n";
    } else if (cmd == "providers") {
      std::cout << json(client.ListProviders()).dump() << "\n";
    } else if (cmd == "terms") {
      PrintCall("GetDBList", args);
    } else if (cmd == "use") {
      PrintCall("SetDB", args);
    } else if (cmd == "close") {
      PrintCall("SetDBClose", args);
    } else if (cmd == "time") {
      PrintCall("GetServerTime", args);
    } else if (cmd == "listen") {
      Listen(args);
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
  app.prefix_command();
  CLI11_PARSE(app, argc, argv);
  std::vector<std::vector<std::string>> commands(1);
  for (const auto& word : app.remaining()) {
    if (word == "+") {
      commands.emplace_back();
    } else {
      commands.back().push_back(word);
    }
  }
  if (commands.size() == 1 && commands[0].empty()) {
    std::cout << app.help() << std::endl;
    return 2;
  }
  int exit_code = 0;
  try {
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
