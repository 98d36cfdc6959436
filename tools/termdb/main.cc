// brevant-termdb: creates the term database QUARTZMEADOW<YY><T>.fdb in a folder (by default
// the folder "data" beside the program) or on a database server, and optionally fills it with
// demo data. The password comes from a configuration file (--ini, section "DBCon", key
// "Password"), else from ISC_PASSWORD, else the server's default; it is never taken on the
// command line. Single-threaded.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "db/engine.h"
#include "db/error.h"
#include "server/UtFunction.h"
#include "server/session_connections.h"
#include "tools/termdb/termdb.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  CLI::App app{"Creates a Brevant term database, optionally with demo data."};
  std::string term;
  std::string folder;
  std::string server;
  std::string ini;
  bool demo = false;
  bool if_missing = false;
  termdb::DemoSize size;
  app.add_option("--term", term, "school year and term as three digits, e.g. 142 for 2014-2015 term 2")
      ->required()
      ->check(CLI::Validator(
          [](std::string& v) {
            return v.size() == 3 && v.find_first_not_of("0123456789") == std::string::npos
                       ? std::string()
                       : std::string("expected three digits");
          },
          "YYT"));
  app.add_option("--folder", folder,
                 "folder for the file (default: \"data\" beside this program); with --server, "
                 "the path on the server (default: the bare file name, resolved by the server)");
  app.add_option("--server", server, "database server as host or host/port, e.g. 127.0.0.1/3051");
  app.add_option("--ini", ini, "configuration file with the password (section DBCon, key Password)");
  app.add_flag("--demo", demo, "fill the new database with demo data");
  app.add_option("--orders", size.orders, "number of demo orders")->check(CLI::NonNegativeNumber);
  app.add_flag("--if-missing", if_missing, "do nothing when the local file exists already");
  CLI11_PARSE(app, argc, argv);

  fs::path final_file;  // set for a local file, which is built as final_file + ".part"
  try {
    db::PrepareEmbeddedEngine();
    std::string file_name = termdb::TermFileName(std::stoi(term.substr(0, 2)), term[2] - '0');
    std::string database_name;
    if (server.empty()) {
      fs::path target = folder.empty() ? brevant::DataFolder(brevant::TermLocation::FromProcess())
                                       : fs::path(folder);
      fs::create_directories(target);
      fs::path file = target / file_name;
      if (fs::exists(file)) {
        if (if_missing) {
          std::cout << file.string() << " exists; nothing done\n";
          return 0;
        }
        throw std::runtime_error(file.string() + " exists already");
      }
      // Built under a temporary name and renamed when complete, so that a
      // failure half-way never leaves a file that looks finished.
      final_file = file;
      database_name = file.string() + ".part";
      std::error_code ignored;
      fs::remove(database_name, ignored);
    } else {
      database_name = server + ":" + (folder.empty() ? file_name : (fs::path(folder) / file_name).string());
    }

    std::vector<std::string> params{"user_name=sysdba"};
    std::string password;
    if (!ini.empty()) {
      brevant::TermLocation location;
      location.ini_file = ini;
      password = brevant::ReadSetting(location, "DBCon", "Password", "");
    }
    if (password.empty() && std::getenv("ISC_PASSWORD")) password = std::getenv("ISC_PASSWORD");
    if (password.empty()) password = brevant::kDefaultPassword;  // the server's own default
    params.push_back("password=" + password);

    auto started = std::chrono::steady_clock::now();
    termdb::CreateTermDatabase(database_name, params);
    std::cout << "created " << (final_file.empty() ? database_name : final_file.string()) << " ("
              << brevant::GetTermName(file_name) << ")\n";
    if (demo) {
      db::Connection connection("termdb");
      connection.SetDatabaseName(database_name);
      params.push_back("lc_ctype=UTF8");
      connection.SetParams(params);
      termdb::DemoCounts counts = termdb::FillDemoData(connection, size);
      std::cout << "demo data: " << counts.orders << " orders, " << counts.payments
                << " payments, " << counts.money_auto << " automatic money records, "
                << counts.deliveries << " deliveries, " << counts.workstations
                << " workstations, " << counts.grants << " province grants, " << counts.messages
                << " text messages\n";
    }
    if (!final_file.empty()) fs::rename(database_name, final_file);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("done in %.1f s\n", seconds);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "brevant-termdb: " << e.what() << "\n";
    if (!final_file.empty()) {
      std::error_code ignored;
      fs::remove(final_file.string() + ".part", ignored);
    }
    return 1;
  }
}
