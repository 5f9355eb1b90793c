#include "platform/DesktopServices.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>
#include <utility>

// Without a display the GUI tests run on the offscreen platform; this must be set before
// the test main creates the application object.
[[maybe_unused]] static const bool kHeadless = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
}();

static void PrintTo(const QUrl &u, std::ostream *os) { *os << u.toString().toStdString(); }

// Stands in for the file manager on a private bus.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown() const
    {
        QMutexLocker locker(&mutex);
        return uris;
    }
public slots:
    void ShowItems(const QStringList &items, const QString &startupId)
    {
        QMutexLocker locker(&mutex);
        uris = items;
        Q_UNUSED(startupId);
    }

private:
    mutable QMutex mutex;
    QStringList uris;
};

namespace {

struct PrivateBus {
    std::unique_ptr<QProcess> daemon;
    QString address;

    bool start()
    {
        const QString program = QStandardPaths::findExecutable("dbus-daemon");
        if (program.isEmpty())
            return false;
        daemon = std::make_unique<QProcess>();
        daemon->start(program, {"--session", "--nofork", "--print-address=1"});
        if (!daemon->waitForStarted(5000))
            return false;
        while (!daemon->canReadLine() && daemon->waitForReadyRead(5000)) {
        }
        address = QString::fromUtf8(daemon->readLine()).trimmed();
        return !address.isEmpty();
    }
    ~PrivateBus()
    {
        if (daemon) {
            daemon->kill();
            daemon->waitForFinished(3000);
        }
    }
};

TEST(DesktopServices, ParentFoldersAreDistinctInFirstSeenOrder)
{
    const QList<QUrl> items{QUrl::fromLocalFile("/a/b/one.mp4"), QUrl("https://example.com/x"),
                            QUrl::fromLocalFile("/c/two.mp4"), QUrl::fromLocalFile("/a/b/./three.mp4"),
                            QUrl::fromLocalFile("/a/b/sub/")};
    const QList<QUrl> expected{QUrl::fromLocalFile("/a/b"), QUrl::fromLocalFile("/c")};
    EXPECT_EQ(DesktopServices::parentFolders(items), expected);
}

TEST(DesktopServices, RevealAsksFileManagerThenFallsBackToParents)
{
    PrivateBus bus;
    if (!bus.start())
        GTEST_SKIP() << "no dbus-daemon for a private bus";

    const QDBusConnection client = QDBusConnection::connectToBus(bus.address, "lk-client");
    ASSERT_TRUE(client.isConnected());
    const QList<QUrl> items{QUrl::fromLocalFile("/media/Clip (2).mov"), QUrl::fromLocalFile("/media/b.mp4")};

    // Nobody owns the name yet: the parent folder is opened instead.
    lktest::clearOpenedOnDesktop();
    EXPECT_TRUE(DesktopServices::revealInFileManager(items, client));
    EXPECT_TRUE(QTest::qWaitFor([] { return !lktest::openedOnDesktop().isEmpty(); }, 10000));
    EXPECT_EQ(lktest::openedOnDesktop(), QList<QUrl>{QUrl::fromLocalFile("/media")});

    // A file manager that answers is asked with every item's URI.
    QThread serviceThread;
    serviceThread.start();
    auto *manager = new FakeFileManager;
    manager->moveToThread(&serviceThread);
    QObject::connect(&serviceThread, &QThread::finished, manager, &QObject::deleteLater);
    QDBusConnection service = QDBusConnection::connectToBus(bus.address, "lk-service");
    ASSERT_TRUE(service.registerObject("/org/freedesktop/FileManager1", manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));

    lktest::clearOpenedOnDesktop();
    EXPECT_TRUE(DesktopServices::revealInFileManager(items, client));
    EXPECT_EQ(manager->shown(), (QStringList{"file:///media/Clip%20(2).mov", "file:///media/b.mp4"}));
    QTest::qWait(200);
    EXPECT_TRUE(lktest::openedOnDesktop().isEmpty());

    service.unregisterObject("/org/freedesktop/FileManager1");
    QDBusConnection::disconnectFromBus("lk-service");
    QDBusConnection::disconnectFromBus("lk-client");
    serviceThread.quit();
    serviceThread.wait();
}

// Each case runs in a process of its own: libdbus keeps the bus addresses its first look-up
// found, so the case must make this process's first look-up.
TEST(DesktopServices, WithNoSessionBusLookUpsFindNoneWithoutStartingOne)
{
    // A dbus-launch on the PATH that notes being run: libdbus starts it to autolaunch a bus.
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString ran = bin.filePath("dbus-launch-ran");
    QFile launcher(bin.filePath("dbus-launch"));
    ASSERT_TRUE(launcher.open(QIODevice::WriteOnly));
    launcher.write(QStringLiteral("#!/bin/sh\ntouch '%1'\nexit 1\n").arg(ran).toUtf8());
    launcher.close();
    launcher.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("PATH", QFile::encodeName(bin.path()) + ":" + qgetenv("PATH"));
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(DesktopServices::hasSessionBus()) << "the test's runtime folder holds a bus";

    DesktopServices::findNoBusWhenThereIsNone();
    // Programs started from here look for a bus themselves, as before.
    EXPECT_FALSE(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"));
    EXPECT_FALSE(QDBusConnection::sessionBus().isConnected());
    EXPECT_FALSE(QFile::exists(ran)) << "a bus was autolaunched";

    // Showing a file then opens its folder.
    lktest::clearOpenedOnDesktop();
    EXPECT_TRUE(DesktopServices::revealInFileManager({QUrl::fromLocalFile("/media/a.mp4")}));
    EXPECT_TRUE(QTest::qWaitFor([] { return !lktest::openedOnDesktop().isEmpty(); }, 10000));
    EXPECT_EQ(lktest::openedOnDesktop(), QList<QUrl>{QUrl::fromLocalFile("/media")});
    EXPECT_FALSE(QFile::exists(ran)) << "a bus was autolaunched";
}

TEST(DesktopServices, WithASessionBusLookUpsReachIt)
{
    PrivateBus bus;
    if (!bus.start())
        GTEST_SKIP() << "no dbus-daemon for a private bus";
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    DesktopServices::findNoBusWhenThereIsNone();
    EXPECT_EQ(qgetenv("DBUS_SESSION_BUS_ADDRESS"), bus.address.toUtf8());
    EXPECT_TRUE(QDBusConnection::sessionBus().isConnected());
}

TEST(DesktopServices, FolderPermissionsWithNothingToShowDoesNothing)
{
    lktest::clearOpenedOnDesktop();
    EXPECT_FALSE(DesktopServices::openFullDiskAccessSettings({}));
    EXPECT_FALSE(DesktopServices::revealInFileManager({}));
    QTest::qWait(200);
    EXPECT_TRUE(lktest::openedOnDesktop().isEmpty());
}

// Tests never start the desktop's own opener or a file manager, whichever the machine has:
// what is opened reaches the test main's stand-in for xdg-open, as the opener is given it.
TEST(DesktopServices, OpeningReachesTheTestsStandInNeverTheDesktopsOpener)
{
    const QUrl cases[] = {
        QUrl::fromLocalFile(QDir::homePath() + "/My Videos/Clip #1 (copy).mkv"),
        QUrl::fromLocalFile(QDir::homePath()),
        QUrl("https://example.com/a%20b?q=1&r=%C3%A9"),
    };
    for (const QUrl &url : cases) {
        SCOPED_TRACE(url.toString().toStdString());
        lktest::clearOpenedOnDesktop();
        EXPECT_TRUE(DesktopServices::openURL(url));
        EXPECT_TRUE(QTest::qWaitFor([] { return !lktest::openedOnDesktop().isEmpty(); }, 10000));
        EXPECT_EQ(lktest::openedOnDesktop(), QList<QUrl>{url});
    }
}

// The folder is opened through our own opener, whose stand-in notes what it was given.
TEST(DesktopServices, FolderPermissionsShowsTheUnreadableFolderInItsParent)
{
    // No file manager on the bus: the parent folder is opened instead.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumenkite-bus");
    const struct {
        QStringList denied;
        QString opened;
    } cases[] = {
        {{"/data/locked/Secret"}, "/data/locked"},
        // Records of older versions hold bare names; the first whole path wins.
        {{"Legacy", "/srv/media/Private"}, "/srv/media"},
        // Bare names alone say nowhere where the folder is: the home folder is opened.
        {{"Legacy"}, QDir::homePath()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.denied.join(',').toStdString());
        lktest::clearOpenedOnDesktop();
        EXPECT_TRUE(DesktopServices::openFullDiskAccessSettings(c.denied));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !lktest::openedOnDesktop().isEmpty(); }, 10000));
        EXPECT_EQ(lktest::openedOnDesktop(), QList<QUrl>{QUrl::fromLocalFile(c.opened)});
    }
}

// Where no file manager answers on the bus and the opener then finds nothing to show the
// folder with (xdg-open's exit 3), showing an item and showing an unreadable folder are
// reported as an opening is, with the folder that was to be shown.
TEST(DesktopServices, AFolderNothingCanShowIsReportedLikeAFileNothingCanOpen)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumenkite-bus");
    QList<std::pair<QUrl, int>> reports;
    DesktopServices::setOpenFailureReporter(
        [&](const QUrl &url, const QString &, int code) { reports.append({url, code}); });
    ASSERT_TRUE(lktest::setDesktopOpenerFails(true));
    const std::pair<std::function<bool()>, QString> cases[] = {
        {[] { return DesktopServices::revealInFileManager({QUrl::fromLocalFile("/media/trips/a.mp4")}); },
         "/media/trips"},
        {[] { return DesktopServices::openFullDiskAccessSettings({"/srv/locked/Private"}); }, "/srv/locked"},
    };
    for (const auto &[run, folder] : cases) {
        SCOPED_TRACE(folder.toStdString());
        reports.clear();
        EXPECT_TRUE(run()) << "the opener started";
        EXPECT_TRUE(QTest::qWaitFor([&] { return !reports.isEmpty(); }, 10000)) << "the failure went unheard";
        EXPECT_EQ(reports, (QList<std::pair<QUrl, int>>{{QUrl::fromLocalFile(folder), 3}}));
    }
    lktest::setDesktopOpenerFails(false);
    DesktopServices::setOpenFailureReporter({});
}

TEST(DesktopServices, CopiesTextToClipboard)
{
    DesktopServices::copyToClipboard("/home/user/Movies/Clip 9");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "/home/user/Movies/Clip 9");
}

} // namespace

#include "test_desktop_services.moc"

// An opener that starts and then fails is reported with its own reason and exit code; one
// that succeeds is not, and one that cannot start is refused at once.
TEST(DesktopServices, AnOpenerThatFailsIsReportedWithItsReason)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto opener = [&](const QString &name, const QByteArray &body) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n" + body);
        f.close();
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
        return path;
    };
    struct Report {
        QUrl url;
        QString reason;
        int code = 0;
    };
    QList<Report> reports;
    DesktopServices::setOpenFailureReporter(
        [&](const QUrl &url, const QString &reason, int code) { reports.append({url, reason, code}); });
    const QUrl file = QUrl::fromLocalFile(dir.filePath("clip.mkv"));
    struct Case {
        QByteArray body;
        bool reported;
        QString reason;
        int code;
    };
    const QList<Case> cases{
        {"echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n", true,
         "xdg-open: no method available for opening '" + file.toLocalFile() + "'", 3},
        {"exit 4\n", true, QString(), 4},
        {"echo opened >&2\nexit 0\n", false, QString(), 0},
    };
    for (int i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.body.toStdString());
        reports.clear();
        DesktopServices::setOpenerForTesting(opener(QString("opener%1").arg(i), c.body));
        ASSERT_TRUE(DesktopServices::openURL(file));
        QTest::qWait(c.reported ? 0 : 500);
        ASSERT_TRUE(QTest::qWaitFor([&] { return reports.size() == int(c.reported); }, 10000));
        if (c.reported) {
            EXPECT_EQ(reports[0].url, file);
            EXPECT_EQ(reports[0].reason, c.reason);
            EXPECT_EQ(reports[0].code, c.code);
        }
    }
    DesktopServices::setOpenerForTesting(dir.filePath("no-such-opener"));
    EXPECT_FALSE(DesktopServices::openURL(file));
    DesktopServices::setOpenerForTesting({});
    DesktopServices::setOpenFailureReporter({});
}
