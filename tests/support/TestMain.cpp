// Test entry point: isolates every test program from the real user's files by pointing
// HOME and the XDG folders at a fresh temporary folder before Qt reads them.
#include "TestSupport.h"
#include "platform/LeakCheckSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QByteArray>
#include <QUrl>

#ifdef LK_TEST_GUI
#include <QApplication>
using TestApp = QApplication;
#else
#include <QCoreApplication>
using TestApp = QCoreApplication;
#endif

#include <clocale>
#include <cstdlib>
#include <ftw.h>
#include <stdio.h>

namespace {
QString g_root;

// By bytes, not through QDir: tests leave names that are not valid UTF-8, which Qt cannot
// name back to the file system, and a sandbox left behind per run fills a CI disk.
void removeTree(const QByteArray &path)
{
    ::nftw(path.constData(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); },
           32, FTW_DEPTH | FTW_PHYS);
}
}

namespace lktest {
QString sandboxRoot() { return g_root; }

namespace {
QString desktopOpenerLog() { return sandboxRoot() + QStringLiteral("/desktop-opened"); }
QString desktopOpenerFailsFlag() { return sandboxRoot() + QStringLiteral("/desktop-opener-fails"); }
QString quoted(QString path) { return QLatin1Char('\'') + path.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\''); }
} // namespace

bool installDesktopOpener()
{
    const QString folder = sandboxRoot() + QStringLiteral("/desktop-programs");
    // Notes the call; told to fail, it then ends as xdg-open does where nothing can open it.
    const QString body = QStringLiteral("printf '%s\\n' \"$1\" >> %1\n"
                                        "if [ -e %2 ]; then\n"
                                        "  echo \"xdg-open: no method available for opening '$1'\" >&2\n"
                                        "  exit 3\n"
                                        "fi\n")
                             .arg(quoted(desktopOpenerLog()), quoted(desktopOpenerFailsFlag()));
    if (writeScript(folder + QStringLiteral("/xdg-open"), body).isEmpty())
        return false;
    const QByteArray path = qgetenv("PATH");
    return qputenv("PATH", QFile::encodeName(folder) + (path.isEmpty() ? QByteArray() : ":" + path));
}

QList<QUrl> openedOnDesktop()
{
    QFile file(desktopOpenerLog());
    if (!file.open(QIODevice::ReadOnly)) return {};
    QList<QUrl> opened;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        const QString text = QFile::decodeName(line);
        opened << (text.startsWith(QLatin1Char('/')) ? QUrl::fromLocalFile(text) : QUrl(text));
    }
    return opened;
}

void clearOpenedOnDesktop() { QFile::remove(desktopOpenerLog()); }

bool setDesktopOpenerFails(bool fails)
{
    if (!fails)
        return QFile::remove(desktopOpenerFailsFlag()) || !QFile::exists(desktopOpenerFailsFlag());
    QFile flag(desktopOpenerFailsFlag());
    return flag.open(QIODevice::WriteOnly);
}
} // namespace lktest

int main(int argc, char **argv)
{
    QTemporaryDir dir(QDir::tempPath() + "/lumenkite-test-XXXXXX");
    dir.setAutoRemove(false);
    g_root = dir.path();
    const QByteArray root = QFile::encodeName(g_root);
    auto setDir = [&](const char *name, const char *sub) {
        const QByteArray path = root + "/" + sub;
        QDir().mkpath(QString::fromLocal8Bit(path));
        ::setenv(name, path.constData(), 1);
    };
    setDir("HOME", "home");
    setDir("XDG_DATA_HOME", "home/.local/share");
    setDir("XDG_CONFIG_HOME", "home/.config");
    setDir("XDG_CACHE_HOME", "home/.cache");
    setDir("XDG_STATE_HOME", "home/.local/state");
    setDir("XDG_RUNTIME_DIR", "runtime");
    QFile::setPermissions(g_root + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ::setenv("XDG_CONFIG_DIRS", (root + "/etc-xdg").constData(), 1);
#ifdef LK_TEST_CACHE_DIR
    // One GStreamer plugin registry for every test program: built per sandbox it costs each
    // process a plugin scan, and its late write lands after the sandbox is gone.
    if (!std::getenv("GST_REGISTRY")) {
        QDir().mkpath(QStringLiteral(LK_TEST_CACHE_DIR));
        ::setenv("GST_REGISTRY", LK_TEST_CACHE_DIR "/gstreamer-registry.bin", 1);
    }
#endif
    // No session bus: the user's own desktop is left alone, and libdbus does not fork to
    // start one (a child forked from the sanitizer build can hang on an allocator lock
    // another thread held at the fork). Tests that need a bus start a private one.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root + "/runtime/no-session-bus").constData(), 1);
    // Opening a file or showing a folder reaches a stand-in that notes it, never the desktop's
    // own opener (lktest::openedOnDesktop()).
    if (!lktest::installDesktopOpener()) {
        std::fprintf(stderr, "could not put the stand-in for the desktop's opener in %s\n", root.constData());
        return 1;
    }
    // Relative writes (Qt files a trashed item below the working folder when it finds no
    // Trash) land in the sandbox, never in the checkout the tests were started from.
    QDir::setCurrent(g_root);

#ifdef LK_TEST_GUI
    // Listing tests (and running them outside Xvfb) must not need a display.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    TestApp app(argc, argv);
    TestApp::setOrganizationName("Lumenkite");
    TestApp::setApplicationName("Lumenkite");
    std::setlocale(LC_NUMERIC, "C");
    const int rc = RUN_ALL_TESTS();
#ifdef LK_TEST_GUI
    keepGlDriversLoadedForLeakCheck();
#endif
    removeTree(root);
    return rc;
}
