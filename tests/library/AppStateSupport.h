#pragma once

// What the state's tests share: a sandboxed settings and data folder, videos made in
// memory or on the disk, and a scanner whose events the test hands over itself.

#include "library/FileNames.h"
#include "library/AppState.h"
#include "library/BookmarkService.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <cmath>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <functional>

namespace {

inline QSettings appSettings() { return QSettings(QStringLiteral("Lumenkite"), QStringLiteral("Lumenkite")); }

inline QString dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Lumenkite";
}
inline QString cacheFile() { return dataFolder() + "/scope_cache_v1.json"; }

inline VideoFile mem(const QString &path, qint64 size = 1000, const QDateTime &modified = QDateTime::currentDateTimeUtc())
{
    return *VideoFile::make(path, size, modified, std::nullopt);
}

// Stands in for the scanner: the test hands the events over itself.
struct FakeScanner {
    VideoScanner::EventHandler deliver;
    int starts = 0;
    ScanScope scope;
    bool photos = true;

    AppState::ScanStarter starter()
    {
        return [this](const ScanScope &s, bool p, QObject *, VideoScanner::EventHandler onEvent) {
            deliver = std::move(onEvent);
            scope = s;
            photos = p;
            ++starts;
            return ScanJob();
        };
    }
    void batch(const QList<VideoFile> &videos, std::optional<QString> path = std::nullopt)
    {
        deliver(ScanEvent::batch(videos, path));
    }
    void complete() { deliver(ScanEvent::completed(0, {})); }
};

class AppStateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        appSettings().clear();
        appSettings().sync();
        QDir(dataFolder()).removeRecursively();
        static int counter = 0;
        root = lktest::sandboxRoot() + "/lib" + QString::number(++counter);
        QDir().mkpath(root);
    }

    std::unique_ptr<AppState> makeState(AppState::Services services = {})
    {
        auto s = std::make_unique<AppState>(std::move(services));
        s->setScanStarter(scanner.starter());
        return s;
    }

    // A real file of `size` bytes below the test's folder.
    VideoFile disk(const QString &relative, qint64 size = 1000)
    {
        const QString path = root + "/" + relative;
        EXPECT_TRUE(lktest::writeSizedFile(path, size));
        return *VideoFile::fromFile(path);
    }

    ScanScope custom() const { return ScanScope::customFolder(QUrl::fromLocalFile(root)); }

    // Puts `videos` into the state as the completed scan of the custom scope.
    void scanIn(AppState &s, const QList<VideoFile> &videos)
    {
        s.selectScope(custom());
        if (!videos.isEmpty())
            scanner.batch(videos);
        scanner.complete();
    }

    static QStringList ids(const QList<VideoFile> &videos)
    {
        QStringList out;
        for (const VideoFile &v : videos)
            out.append(v.id);
        return out;
    }
    // `count` videos spread over 5 top folders of 97 folders each, named v0 .. v<count-1>.
    QList<VideoFile> spreadLibrary(int count) const
    {
        QList<VideoFile> videos;
        for (int i = 0; i < count; ++i)
            videos.append(mem(QString("%1/g%2/f%3/v%4.mp4").arg(root).arg(i % 5).arg(i % 97).arg(i)));
        return videos;
    }
    // Hands videos[from, to) over in the scanner's batches of 40.
    void deliverInBatches(const QList<VideoFile> &videos, qsizetype from, qsizetype to)
    {
        for (qsizetype at = from; at < to; at += 40)
            scanner.batch(videos.mid(at, std::min<qsizetype>(40, to - at)));
    }
    static QStringList videoRowNames(const AppState &s)
    {
        QStringList out;
        for (const TreeRow &r : s.flattenedRows())
            if (r.isVideo())
                out.append(r.video().name);
        return out;
    }
    // The names holding `part`, sorted.
    static QStringList namesContaining(const QList<VideoFile> &videos, const QString &part)
    {
        QStringList out;
        for (const VideoFile &v : videos)
            if (v.name.contains(part))
                out.append(v.name);
        out.sort();
        return out;
    }
    static QStringList videoRowIDs(const AppState &s)
    {
        QStringList out;
        for (const TreeRow &r : s.flattenedRows())
            if (r.isVideo())
                out.append(r.video().id);
        return out;
    }

    QString root;
    FakeScanner scanner;
};

} // namespace
