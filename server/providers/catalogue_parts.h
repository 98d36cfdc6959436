// The catalogue's parts, each in a file of its own: the providers of one
// area of the system, in the order they are published.
#pragma once

#include <vector>

#include "server/providers/provider_description.h"

namespace brevant {

// dspOrder, dspOrderCheck, dspOrderChange, dspOrderDelivery, dspVWorkerProductCount.
std::vector<ProviderDescription> OrderProviders();
// dspMoneyList, dspMoneyAuto, dspMoneyDetail, dspMoneyDetail2.
std::vector<ProviderDescription> MoneyProviders();
// dspProductDelivery, dspProductDeliveryPrint, dspProductInOut, dspProductDetails, dspBAOZHICB.
std::vector<ProviderDescription> ProductProviders();
// dspWorkstation, dspWDiscount, dspWAddress, dspAnnouncement, dspSMSend, dspBaseInfo.
std::vector<ProviderDescription> WorkstationProviders();

}  // namespace brevant
