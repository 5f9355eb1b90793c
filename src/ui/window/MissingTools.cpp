/*
 * Finds which external tools the program cannot reach and tells the user about them. probe checks
 * for ffmpeg, ffprobe, the libmpv library and the lumenkite-clip helper. missingNames and messages
 * then turn the missing ones into short names or into texts in the user's language. announce runs
 * the probe on the background pool and posts one toast back to the application's thread, and only
 * when something is missing.
 */
#include "ui/window/MissingTools.h"

#include "library/AppState.h"
#include "media/LibMPVLibrary.h"
#include "media/MediaMetadataService.h"
#include "search/MobileCLIPService.h"
#include "library/PoolThreads.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

namespace MissingTools {

Tools probe()
{
    Tools t;
    // A tool counts as present when its lookup returns a path, a loaded library or a non-empty
    // program name.
    t.ffmpeg = MediaMetadataService::ffmpegPath().has_value();
    t.ffprobe = MediaMetadataService::ffprobePath().has_value();
    t.libmpv = LibMPVLibrary::shared() != nullptr;
    t.clipHelper = !MobileCLIPService::helperProgram().isEmpty();
    return t;
}

QStringList missingNames(const Tools &tools)
{
    QStringList names;
    // Names are listed in a fixed order: ffmpeg, ffprobe, libmpv, then the helper. The toast joins
    // them in this order.
    if (!tools.ffmpeg) names << QStringLiteral("ffmpeg");
    if (!tools.ffprobe) names << QStringLiteral("ffprobe");
    if (!tools.libmpv) names << QStringLiteral("libmpv");
    if (!tools.clipHelper) names << QStringLiteral("lumenkite-clip");
    return names;
}

QStringList messages(const Tools &tools, AppLanguage language)
{
    QStringList out;
    // Uses the same order and the same four checks as missingNames, so the n-th message matches
    // the n-th name.
    if (!tools.ffmpeg) out << L10n::text(QStringLiteral("tools.missingFFmpeg"), language);
    if (!tools.ffprobe) out << L10n::text(QStringLiteral("tools.missingFFprobe"), language);
    if (!tools.libmpv) out << L10n::text(QStringLiteral("tools.missingLibmpv"), language);
    if (!tools.clipHelper) out << L10n::text(QStringLiteral("tools.missingClipHelper"), language);
    return out;
}

void announce(AppState *state)
{
    const QPointer<AppState> target(state);
    // The target is held as a QPointer: the state may be destroyed before the pool job or the
    // queued call runs.
    backgroundPool().start([target] {
        const Tools tools = probe();
        const QStringList names = missingNames(tools);
        // When every tool is found, nothing is posted and no toast appears.
        if (names.isEmpty()) return;
        // Queued to the application object, so the toast is shown on that object's thread rather
        // than on the pool thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target, names] {
                // The state may have gone while the probe ran; the toast is then dropped.
                if (!target) return;
                target->showToast(L10n::text(QStringLiteral("tools.missingToast"), target->language()) +
                                      QLatin1Char(' ') + names.join(QStringLiteral(", ")),
                                  true);
            },
            Qt::QueuedConnection);
    });
}

} // namespace MissingTools
