/*
 * Loads the network module's transfer table once, on the first call, then returns that same
 * pointer, possibly null, on every later call.
 */
#include "search/NetworkTransfers.h"

#include "platform/CompanionFiles.h"

const NetworkTransfers *networkTransfers()
{
    static const NetworkTransfers *const table = loadCompanionModule<NetworkTransfers>(
        QStringLiteral("lumenkite-network.so"), QStringLiteral(LK_NETWORK_MODULE_PATH), "lumenkite_network_transfers",
        kNetworkTransfersVersion, "no model can be downloaded");
    return table;
}
