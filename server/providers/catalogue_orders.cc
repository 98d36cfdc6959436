// The providers of orders.
#include "server/providers/catalogue_parts.h"

namespace brevant {

std::vector<ProviderDescription> OrderProviders() { return {}; }

}  // namespace brevant
