// The providers of workstations, contract terms and reference tables.
#include "server/providers/catalogue_parts.h"

namespace brevant {

std::vector<ProviderDescription> WorkstationProviders() { return {}; }

}  // namespace brevant
