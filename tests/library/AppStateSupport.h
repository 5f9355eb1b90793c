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
