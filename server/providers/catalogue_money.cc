// The providers of money.
#include "server/providers/catalogue_parts.h"

namespace brevant {

std::vector<ProviderDescription> MoneyProviders() { return {}; }

}  // namespace brevant
