#include "AtomicFileSave.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSaveFile>

#include <cerrno>
#include <sys/statvfs.h>
#include <unistd.h>

namespace AtomicFileSave {

namespace {

QMutex reporterMutex;
FailureReporter &failureReporter()
{
    static FailureReporter reporter;
    return reporter;
}

// Told in the words a user can act on: a folder that takes no writing, or a full disk.
void report(const QString &path, int error, const QString &detail)
{
    FailureReporter reporter;
    {
        const QMutexLocker lock(&reporterMutex);
        reporter = failureReporter();
    }
    if (!reporter)
        return;
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    Problem problem = Problem::other;
    struct statvfs fs {};
    if (error == ENOSPC || error == EDQUOT ||
        (::statvfs(folder.constData(), &fs) == 0 && fs.f_bavail == 0))
        problem = Problem::full;
    else if (error == EROFS || error == EACCES || error == EPERM || ::access(folder.constData(), W_OK) != 0)
        problem = Problem::readOnly;
    reporter(path, problem, detail);
}

} // namespace

void reportBusy(const QString &path)
{
    FailureReporter reporter;
    {
        const QMutexLocker lock(&reporterMutex);
        reporter = failureReporter();
    }
    if (reporter)
        reporter(path, Problem::busy, QString());
}

void setFailureReporter(FailureReporter reporter)
{
    const QMutexLocker lock(&reporterMutex);
    failureReporter() = std::move(reporter);
}

bool save(const QString &path, const std::function<bool(const Sink &)> &produce)
{
    QSaveFile file(path);
    // Unbuffered: each write reaches the file (or fails) before the next, so nothing is
    // left for a flush at commit whose failure QSaveFile would not notice.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        report(path, errno, file.errorString());
        return false;
    }
    int error = 0;
    const Sink sink = [&](const char *data, qint64 size) {
        if (size == 0 || file.write(data, size) == size)
            return true;
        error = errno;
        return false;
    };
    bool written = produce(sink) && file.flush() && file.error() == QFileDevice::NoError;
    // A file system may hold back its failure until the data goes to the device.
    if (written && ::fsync(file.handle()) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
        error = errno;
        written = false;
    }
    if (!written) {
        // Given up by the producer itself (the content could not be made) is no fault of the disk.
        if (error != 0 || file.error() != QFileDevice::NoError)
            report(path, error, file.errorString());
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        report(path, errno, file.errorString());
        return false;
    }
    return true;
}

bool save(const QString &path, const QByteArray &content)
{
    return save(path, [&](const Sink &sink) { return sink(content.constData(), content.size()); });
}

} // namespace AtomicFileSave
