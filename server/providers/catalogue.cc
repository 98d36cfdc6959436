// The providers of the session module, one description each. The free-query
// providers come first; their select text is set at run time.
#include "server/providers/provider_description.h"

namespace brevant {
namespace {

ProviderDescription FreeQuery(const char* name, const char* connection) {
  ProviderDescription d;
  d.provider_name = name;
  d.connection = connection;
  d.options = poAllowCommandText | poUseQuoteChar;
  d.update_mode = TUpdateMode::upWhereKeyOnly;
  d.unidirectional = true;
  d.take_database_defaults = false;
  return d;
}

}  // namespace

const std::vector<ProviderDescription>& ProviderCatalogue() {
  static const std::vector<ProviderDescription> catalogue = {
      FreeQuery("dspComQuery", "DBCon"),
      FreeQuery("dspComQuery2", "DBCon2"),
  };
  return catalogue;
}

}  // namespace brevant
