// The providers of the session module, one description each. The free-query
// providers come first (their select text is set at run time), then those of
// orders, money, products and deliveries, workstations and reference tables.
#include "server/providers/catalogue_parts.h"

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
  static const std::vector<ProviderDescription> catalogue = [] {
    std::vector<ProviderDescription> all = {
        FreeQuery("dspComQuery", "DBCon"),
        FreeQuery("dspComQuery2", "DBCon2"),
    };
    for (auto part : {OrderProviders, MoneyProviders, ProductProviders, WorkstationProviders})
      for (ProviderDescription& d : part()) all.push_back(std::move(d));
    return all;
  }();
  return catalogue;
}

}  // namespace brevant
