// tamsenpak-calc: batch settlement over JSON Lines. Reads requests on standard input and writes
// exactly one JSON line per input line, in order; exits non-zero if any line was rejected.
// Single-threaded.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "package.h"
#include "tools/calc_line.h"

int main(int argc, char** argv) {
  CLI::App app(
      "Settles JSON Lines requests from standard input with the Tamsenpak settlement library:\n"
      "one line {\"class\":..., \"field\":{...}} in, one result line out.");
  app.set_version_flag("--version", std::string("tamsenpak-calc: file version ") +
                                        TamsenpakFileVersion() + ", product version " +
                                        TamsenpakProductVersion());
  CLI11_PARSE(app, argc, argv);

  std::ios::sync_with_stdio(false);
  tamsenpak::PackageLoad();
  bool any_rejected = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.ends_with('\r')) line.pop_back();
    const tamsenpak::calc::LineResult result = tamsenpak::calc::ProcessLine(line);
    any_rejected = any_rejected || !result.accepted;
    std::cout << result.json << '\n';
    // Answer at once when the caller is waiting for it; batch input keeps the buffer.
    if (std::cin.rdbuf()->in_avail() <= 0) std::cout.flush();
  }
  std::cout.flush();
  tamsenpak::PackageUnload();
  return any_rejected ? 1 : 0;
}
