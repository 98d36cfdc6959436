// Errors of the database layer: one exception type that carries the server's message, its
// SQLSTATE and Firebird error code, and whether the connection it came from can still be used.
// Immutable values; safe to copy between threads.
#pragma once

#include <stdexcept>
#include <string>

namespace db {

class Error : public std::runtime_error {
 public:
  // `gds_code` is the first Firebird status code (0 for errors raised by this layer itself).
  Error(const std::string& message, std::string sqlstate, long gds_code, bool connection_usable);

  // Five-character SQLSTATE, e.g. "40001" for an update conflict; "HY000" when unknown.
  const std::string& SqlState() const { return sqlstate_; }
  long GdsCode() const { return gds_code_; }
  // False when the connection is lost or was never made: close it and open again.
  bool ConnectionUsable() const { return connection_usable_; }

 private:
  std::string sqlstate_;
  long gds_code_;
  bool connection_usable_;
};

}  // namespace db
