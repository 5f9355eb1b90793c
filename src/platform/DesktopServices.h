#pragma once

#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

// The few desktop actions the application asks of the session: showing files in the file
// manager, opening a URL with its default application, copying text.
namespace DesktopServices {

// Asks the file manager to show the items selected (org.freedesktop.FileManager1.ShowItems
// on the session bus); when no file manager answers, opens each distinct parent folder
// instead, as openURL() does (so a failure after the opener started is reported the same
// way). Returns false when neither worked.
bool revealInFileManager(const QList<QUrl> &items);
// Same, on a given bus (tests run their own).
bool revealInFileManager(const QList<QUrl> &items, const QDBusConnection &bus);

// The distinct parent folders of `items`, in first-seen order: what the fallback opens.
QList<QUrl> parentFolders(const QList<QUrl> &items);

// Opens the URL with the user's default application (through xdg-open where there is one).
// False when nothing could be started; when the opener starts but then reports that it
// failed, the reporter set below hears of it with the reason.
bool openURL(const QUrl &url);
// Who is told, on the thread that opened, of an opening that failed after it started: the
// URL and the reason in the opener's own words (empty when it gave none) and its exit code.
using OpenFailureReporter = std::function<void(const QUrl &url, const QString &reason, int exitCode)>;
void setOpenFailureReporter(OpenFailureReporter reporter);
// The opener asked instead of xdg-open (tests stand in for the desktop's); empty for xdg-open.
void setOpenerForTesting(const QString &program);

// Whether the session has a message bus to reach without starting one: its address is in
// the environment, or the per-user bus socket exists. Without one, a look-up on the bus
// would start a bus of its own (D-Bus autolaunch) just to find that nobody answers.
bool hasSessionBus();

// With no session bus, makes this program's look-ups on the bus find none at once, instead of
// starting a bus of its own (D-Bus autolaunch forks a helper program for it) that nobody else
// would be on: the accessibility bridge's look-up, made while the first window is built, held
// the window up for several milliseconds for that. The environment is left as it was, so
// programs started later look for a bus themselves. Call first thing in main(), before any
// other thread is started.
void findNoBusWhenThereIsNone();

// Puts plain text on the clipboard.
void copyToClipboard(const QString &text);

// Linux has no privacy page that grants folder access. Instead the folders that could not
// be read are shown: the first one selected in its parent folder in the file manager, so
// the user can change its permissions there (entries are paths; bare names from older records
// open the home folder). Does nothing for an empty list.
// Returns false when nothing could be opened.
bool openFullDiskAccessSettings(const QStringList &unreadableFolders);

} // namespace DesktopServices
