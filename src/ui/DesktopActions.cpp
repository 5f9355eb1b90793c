/*
 * Turns the window's desktop requests into DesktopServices calls and, when a call reports false,
 * shows an error toast whose text L10n looks up by key in the state's language. reportFailure is
 * the single path for those immediate failures. reportLateOpenFailures instead installs a reporter
 * for failures that arrive after an opening has started; it builds the message from the URL, the
 * opener's exit code and its reason.
 */
#include "ui/DesktopActions.h"

#include "library/AppState.h"
#include "library/L10n.h"
#include "platform/DesktopServices.h"

#include <QFileInfo>
#include <QPointer>

namespace DesktopActions {

void reportFailure(AppState *state, const char *key)
{
    // A null state drops the report without a toast. The key is read as Latin-1 before it is
    // looked up.
    if (state) state->showToast(L10n::text(QString::fromLatin1(key), state->language()), true, false);
}

bool reveal(AppState *state, const QList<QUrl> &items)
{
    // An empty list returns false without any toast, unlike a call that fails.
    if (items.isEmpty()) return false;
    const bool ok = DesktopServices::revealInFileManager(items);
    if (!ok) reportFailure(state, "error.revealFailed");
    return ok;
}

bool open(AppState *state, const QUrl &url)
{
    const bool ok = DesktopServices::openURL(url);
    if (!ok) reportFailure(state, "error.openFailed");
    return ok;
}

void reportLateOpenFailures(AppState *state)
{
    // The QPointer becomes null once the AppState is destroyed, so a failure reported after that
    // is dropped instead of reaching a dead object.
    QPointer<AppState> target(state);
    DesktopServices::setOpenFailureReporter([target](const QUrl &url, const QString &reason, int exitCode) {
        if (!target) return;
        const AppLanguage lang = target->language();
        // A folder's name; the root's is its path.
        QString name = url.isLocalFile() ? url.fileName() : url.toDisplayString();
        if (name.isEmpty()) name = url.toLocalFile();
        // xdg-open's own codes are said in plain words; another opener's reason in its own
        // (the file's whole path shortened to the name the message starts with).
        QString why;
        // Any other code with an empty reason, for example 1, gives the "error.openExitCode" text
        // followed by " 1".
        switch (exitCode) {
        case 2: why = L10n::text("error.openNoFile", lang); break;
        case 3:
            // Code 3 on a local directory names the missing file manager; on anything else it
            // names a missing tool.
            why = L10n::text(url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir() ? "error.openNoFileManager"
                                                                                         : "error.openNoTool",
                             lang);
            break;
        case 4: why = L10n::text("error.openAppFailed", lang); break;
        default:
            why = reason.isEmpty() ? L10n::text("error.openExitCode", lang) + QLatin1Char(' ') + QString::number(exitCode)
                                   : QString(reason).replace(url.toLocalFile(), name);
            break;
        }
        target->showToast(name + QLatin1Char(' ') + L10n::text("error.openFailedWhy", lang) + QStringLiteral(": ") + why,
                          true, false);
    });
}

bool openFolderPermissions(AppState *state)
{
    if (!state) return false;
    if (state->deniedFolders().isEmpty()) {
        // Nothing to grant: said, so the button does not seem dead.
        state->showToast(L10n::text("toast.noUnreadableFolders", state->language()));
        return false;
    }
    // A false result goes through the same error toast as the other actions.
    const bool ok = DesktopServices::openFullDiskAccessSettings(state->deniedFolders());
    if (!ok) reportFailure(state, "error.permissionsFailed");
    return ok;
}

} // namespace DesktopActions
