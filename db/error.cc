// Construction of db::Error and the translation of Firebird status vectors.
#include "db/error.h"

#include <ibase.h>

#include <utility>

#include "db/fb_api.h"

namespace db {

Error::Error(const std::string& message, std::string sqlstate, long gds_code,
             bool connection_usable)
    : std::runtime_error(message),
      sqlstate_(std::move(sqlstate)),
      gds_code_(gds_code),
      connection_usable_(connection_usable) {}

namespace internal {

// Fetched once on first use; C++ guarantees a thread-safe initialisation of the static.
Firebird::IMaster* Master() {
  static Firebird::IMaster* master = Firebird::fb_get_master_interface();
  return master;
}

Firebird::IUtil* Util() {
  static Firebird::IUtil* util = Master()->getUtilInterface();
  return util;
}

namespace {

// Returns whether the connection stays usable: false for network, shutdown and lost-handle codes,
// true for everything else.
bool LosesConnection(long code) {
  switch (code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_net_connect_err:
    case isc_lost_db_connection:
    case isc_shutdown:
    case isc_att_shutdown:
    case isc_bad_db_handle:
    case isc_conn_lost:
    case isc_connect_reject:
      return false;
    default:
      return true;
  }
}

}  // namespace

Error ToError(const Firebird::FbException& e, const std::string& context) {
  Firebird::IStatus* status = e.getStatus();
  char text[2048];
  Util()->formatStatus(text, sizeof text, status);
  const intptr_t* errors = status->getErrors();
  // Only a status that begins with a GDS argument has a code; otherwise the code is 0.
  long code = (errors[0] == isc_arg_gds) ? static_cast<long>(errors[1]) : 0;
  // Stays "HY000" if fb_sqlstate finds no mapping.
  char sqlstate[6] = "HY000";
  fb_sqlstate(sqlstate, reinterpret_cast<const ISC_STATUS*>(errors));
  std::string message = context;
  // Without a context the message is the server's text alone, with no leading separator.
  if (!message.empty()) message += ": ";
  message += text;
  return Error(message, sqlstate, code, LosesConnection(code));
}

}  // namespace internal
}  // namespace db
