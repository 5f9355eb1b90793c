#include "DesktopServices.h"

#include "library/ChildProcesses.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSet>

#include <dbus/dbus.h>

namespace DesktopServices {

QList<QUrl> parentFolders(const QList<QUrl> &items)
{
    QList<QUrl> parents;
    QSet<QString> seen;
    for (const QUrl &item : items) {
        if (!item.isLocalFile())
            continue;
        const QString parent = QFileInfo(QDir::cleanPath(item.toLocalFile())).absolutePath();
        if (!seen.contains(parent)) {
            seen.insert(parent);
            parents << QUrl::fromLocalFile(parent);
        }
    }
    return parents;
}

bool hasSessionBus()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

void findNoBusWhenThereIsNone()
{
    if (hasSessionBus()) return;
    // libdbus reads the buses' addresses once, at its first look-up, and keeps them: an address
    // that reaches nothing, given for that look-up alone, stands for the session bus from then
    // on. No other thread runs yet, so none reads the environment while it is changed.
    const char *variable = "DBUS_SESSION_BUS_ADDRESS";
    const bool wasSet = qEnvironmentVariableIsSet(variable);
    const QByteArray was = qgetenv(variable);
    qputenv(variable, "unix:path=/dev/null/no-session-bus");
    DBusError error;
    dbus_error_init(&error);
    if (DBusConnection *connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
    dbus_error_free(&error);
    if (wasSet) qputenv(variable, was);
    else qunsetenv(variable);
}

bool revealInFileManager(const QList<QUrl> &items, const QDBusConnection &bus)
{
    if (items.isEmpty())
        return false;
    if (bus.isConnected()) {
        QStringList uris;
        for (const QUrl &item : items)
            uris << item.toString(QUrl::FullyEncoded);
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << uris << QString();
        // Short timeout: a session without a file manager must not freeze the window.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
    }
    // Through our own opener: Qt's counts an xdg-open that started as done, and one that then
    // found nothing to show the folder with (exit 3) failed in silence.
    bool opened = false;
    for (const QUrl &parent : parentFolders(items))
        opened = openURL(parent) || opened;
    return opened;
}

bool revealInFileManager(const QList<QUrl> &items)
{
    return revealInFileManager(items, QDBusConnection::sessionBus());
}

namespace {

OpenFailureReporter &openFailureReporter()
{
    static OpenFailureReporter reporter;
    return reporter;
}

QString &openerForTesting()
{
    static QString program;
    return program;
}

// An opener that ends with a failure does so within moments; one that ends later was the
// application itself (xdg-open waits for it on some desktops) and says nothing of the opening.
constexpr qint64 kOpenFailureWindowMs = 20'000;

// The last line the opener wrote on its error output, as its reason.
QString lastLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    if (file.size() > 65'536) file.seek(file.size() - 65'536);
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it)
        if (const QByteArray line = it->trimmed(); !line.isEmpty()) return QString::fromUtf8(line).left(300);
    return {};
}

} // namespace

void setOpenFailureReporter(OpenFailureReporter reporter) { openFailureReporter() = std::move(reporter); }
void setOpenerForTesting(const QString &program) { openerForTesting() = program; }

bool openURL(const QUrl &url)
{
    const QString program =
        openerForTesting().isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("xdg-open")) : openerForTesting();
    if (program.isEmpty() || !QCoreApplication::instance()) return QDesktopServices::openUrl(url);
    // Its error output goes to a file: the application it starts inherits it and may write to
    // it for as long as it runs, after this program has read its reason.
    QTemporaryFile errors(QDir::tempPath() + QStringLiteral("/lumenkite-open-XXXXXX"));
    errors.setAutoRemove(false);
    if (!errors.open()) return QDesktopServices::openUrl(url);
    const QString errorsPath = errors.fileName();
    errors.close();
    auto *process = new QProcess(QCoreApplication::instance());
    ChildProcesses::keepOnlyStandardStreams(*process);
    process->setProcessChannelMode(QProcess::ForwardedOutputChannel);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(errorsPath);
    QElapsedTimer clock;
    clock.start();
    QObject::connect(process, &QProcess::finished, process, [process, url, errorsPath, clock](int code, QProcess::ExitStatus status) {
        const bool failed = status != QProcess::NormalExit || code != 0;
        if (failed && clock.elapsed() < kOpenFailureWindowMs && openFailureReporter())
            openFailureReporter()(url, lastLine(errorsPath), status == QProcess::NormalExit ? code : -1);
        QFile::remove(errorsPath);
        process->deleteLater();
    });
    process->start(program, {url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)});
    if (!process->waitForStarted(5000)) {
        QFile::remove(errorsPath);
        delete process;
        return false;
    }
    return true;
}

void copyToClipboard(const QString &text)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

bool openFullDiskAccessSettings(const QStringList &unreadableFolders)
{
    if (unreadableFolders.isEmpty())
        return false;
    // Entries are whole paths; a record written by an older version holds bare names, which
    // say nowhere where the folder is, so the home folder is opened for those.
    for (const QString &folder : unreadableFolders)
        if (QDir::isAbsolutePath(folder))
            return revealInFileManager({QUrl::fromLocalFile(QDir::cleanPath(folder))});
    return openURL(QUrl::fromLocalFile(QDir::homePath()));
}

} // namespace DesktopServices
