// The providers of products and deliveries.
#include "server/providers/catalogue_parts.h"

namespace brevant {

std::vector<ProviderDescription> ProductProviders() { return {}; }

}  // namespace brevant
