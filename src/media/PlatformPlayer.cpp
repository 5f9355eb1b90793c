/*
 * Loads the platform player's module once and returns its function table, or null when loading
 * fails.
 */
#include "media/PlatformPlayer.h"

#include "platform/CompanionFiles.h"

const PlatformPlayers *platformPlayers()
{
    // A function-local static: the load runs on the first call only, concurrent first callers wait
    // for it, and a null result is kept.
    static const PlatformPlayers *const table = loadCompanionModule<PlatformPlayers>(
        QStringLiteral("lumenkite-platform-player.so"), QStringLiteral(LK_PLATFORM_PLAYER_MODULE_PATH),
        "lumenkite_platform_players", kPlatformPlayersVersion, "libmpv plays every file");
    return table;
}
