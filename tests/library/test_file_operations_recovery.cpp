// What a quit or a kill in the middle of a move, a Trash batch or an undo leaves, and what the
// next start makes of it.

#include "AppStateSupport.h"
#include "FileOperationsSupport.h"

#include "library/BoundedQuit.h"
#include "library/FileOperationJournal.h"
#include "library/FileOperationService.h"
#include "library/ScopeCache.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>

#include <chrono>
#include <future>
#include <thread>

#include <csignal>

namespace {

using namespace FileOperationService;
using FileOperationJournal::Batch;

QSet<QString> idSet(const QList<VideoFile> &videos)
{
    QSet<QString> out;
    for (const VideoFile &v : videos)
        out.insert(v.id);
    return out;
}

QStringList logsLeft()
{
    return QDir(FileOperationJournal::folder()).entryList({"*.filebatch"}, QDir::Files | QDir::Hidden);
}

QString scopeKey(const QString &root) { return "scope:custom:" + root + "#photos=1"; }

// Each batch's log, left as a quit or a kill leaves it, puts every file of the stored library
// where it now is: moved in the scope, moved out of it, at both places, trashed, put back.
TEST(FileOperationRecovery, TheNextStartListsEachFileWhereItIsAndSaysWhatWasCutShort)
{
    const QString root = fotest::sandboxFolder("recovery", "lib");
    const QString out = fotest::sandboxFolder("recovery", "out");
    QDir().mkpath(root + "/dest");
    const VideoFile a = fotest::makeVideo(root + "/a.mp4", 100), b = fotest::makeVideo(root + "/b.mp4", 200),
                    c = fotest::makeVideo(root + "/c.mp4", 300), d = fotest::makeVideo(root + "/d.mp4", 400),
                    f = fotest::makeVideo(root + "/f.mp4", 500), e = fotest::makeVideo(out + "/e.mp4", 600);
    ScopeCache cache{{scopeKey(root), CachedScopeScan{scopeKey(root), {a, b, c, d, f}, {}, QDateTime::currentDateTimeUtc()}}};
    const ScopeCache other{{scopeKey(out), CachedScopeScan{scopeKey(out), {e}, {}, QDateTime::currentDateTimeUtc()}}};
    cache.insert(other);

    {
        Batch moves(Batch::Kind::move, 4);
        ASSERT_EQ(move({a}, QUrl::fromLocalFile(root + "/dest"), nullptr, {}, nullptr, &moves).size(), 1);
        ASSERT_EQ(move({b}, QUrl::fromLocalFile(out), nullptr, {}, nullptr, &moves).size(), 1);
        // Killed between the copy's rename and the original's removal.
        ASSERT_TRUE(lktest::writeSizedFile(root + "/dest/c.mp4", 300));
        moves.placed(c.id, root + "/dest/c.mp4");
        EXPECT_EQ(FileOperationJournal::batchesRunning(), 1);
    }
    {
        Batch trashing(Batch::Kind::trash, 1);
        ASSERT_EQ(trash({d}, nullptr, &trashing).size(), 1);
    }
    {
        Batch undoing(Batch::Kind::undo, 1);
        const VideoFile eBefore = videoAt(e, QUrl::fromLocalFile(root + "/e.mp4"));
        ASSERT_EQ(undo(UndoRecord::moved({MovedItemRecord{eBefore, e}}), nullptr, {}, nullptr, &undoing).size(), 1);
    }
    {
        // A run whose results reached the library is neither applied again nor told.
        Batch finished(Batch::Kind::move, 1);
        const VideoFile g = fotest::makeVideo(out + "/g.mp4", 700);
        ASSERT_EQ(move({g}, QUrl::fromLocalFile(root + "/dest"), nullptr, {}, nullptr, &finished).size(), 1);
        finished.applied();
    }
    {
        Batch nothing(Batch::Kind::trash, 1);
    }
    EXPECT_EQ(FileOperationJournal::batchesRunning(), 0);
    EXPECT_EQ(logsLeft().size(), 4);

    const FileOperationJournal::Recovery recovery = FileOperationJournal::recoverBatches(cache);
    EXPECT_TRUE(recovery.changed);
    EXPECT_EQ(idSet(cache[scopeKey(root)].videos),
              (QSet<QString>{root + "/dest/a.mp4", c.id, root + "/dest/c.mp4", f.id, root + "/e.mp4"}));
    EXPECT_EQ(idSet(cache[scopeKey(out)].videos), (QSet<QString>{out + "/b.mp4"}));
    for (const VideoFile &v : cache[scopeKey(root)].videos)
        EXPECT_EQ(v.fileSize, QFileInfo(v.id).size()) << v.id.toStdString();

    ASSERT_EQ(recovery.interrupted.size(), 3);
    const auto &moved = recovery.interrupted[0];
    EXPECT_EQ(moved.kind, Batch::Kind::move);
    EXPECT_EQ(moved.total, 4);
    EXPECT_EQ(moved.done, 2);
    EXPECT_EQ(moved.atBothPlaces, QStringList{root + "/dest/c.mp4"});
    EXPECT_EQ(recovery.interrupted[1].kind, Batch::Kind::trash);
    EXPECT_EQ(recovery.interrupted[1].done, 1);
    EXPECT_EQ(recovery.interrupted[2].kind, Batch::Kind::undo);
    EXPECT_EQ(recovery.interrupted[2].done, 1);

    FileOperationJournal::dropRecovered(recovery);
    FileOperationJournal::dropAppliedBatches();
    EXPECT_TRUE(logsLeft().isEmpty());
    const ScopeCache before = cache;
    EXPECT_FALSE(FileOperationJournal::recoverBatches(cache).changed);
    EXPECT_EQ(cache, before);
}

// A log whose files cannot be reached (the drive is not plugged in) does not take them for
// gone: what can be seen is applied and told at once, and the rest waits for a start that
// sees the drive, which applies it without telling again.
TEST(FileOperationRecovery, LogOfADriveNotPluggedInWaitsForIt)
{
    const QString root = fotest::sandboxFolder("recovery", "lib2");
    const QString drive = fotest::sandboxFolder("recovery", "drive");
    QDir().mkpath(drive + "/Videos");
    const VideoFile a = fotest::makeVideo(drive + "/Videos/a.mp4", 100);
    const VideoFile b = fotest::makeVideo(drive + "/Videos/b.mp4", 100);
    const auto now = QDateTime::currentDateTimeUtc();
    ScopeCache cache{{scopeKey(drive), CachedScopeScan{scopeKey(drive), {a, b}, {}, now}},
                     {scopeKey(root), CachedScopeScan{scopeKey(root), {}, {}, now}}};
    {
        Batch moves(Batch::Kind::move, 2);
        ASSERT_EQ(move({a}, QUrl::fromLocalFile(root), nullptr, {}, nullptr, &moves).size(), 1);
    }
    const QString away = drive + "-unplugged";
    QDir(away).removeRecursively();
    ASSERT_TRUE(QDir().rename(drive, away));
    FileOperationJournal::Recovery recovery = FileOperationJournal::recoverBatches(cache);
    EXPECT_EQ(idSet(cache[scopeKey(root)].videos), QSet<QString>{root + "/a.mp4"});
    EXPECT_EQ(idSet(cache[scopeKey(drive)].videos), (QSet<QString>{a.id, b.id}));
    ASSERT_EQ(recovery.interrupted.size(), 1);
    EXPECT_EQ(recovery.interrupted[0].done, 1);
    EXPECT_EQ(recovery.interrupted[0].total, 2);
    EXPECT_TRUE(recovery.logs.isEmpty());
    EXPECT_EQ(logsLeft().size(), 1);

    ASSERT_TRUE(QDir().rename(away, drive));
    recovery = FileOperationJournal::recoverBatches(cache);
    EXPECT_EQ(idSet(cache[scopeKey(drive)].videos), QSet<QString>{b.id});
    EXPECT_EQ(idSet(cache[scopeKey(root)].videos), QSet<QString>{root + "/a.mp4"});
    EXPECT_TRUE(recovery.interrupted.isEmpty());
    FileOperationJournal::dropRecovered(recovery);
    EXPECT_TRUE(logsLeft().isEmpty());
}

// The quit's deadline never ends the process between a moved file's copy being put in place
// and its original being removed: it waits for that step.
TEST(FileOperationRecovery, TheQuitsDeadlineWaitsForTheStepThatMustNotBeCut)
{
    const QString marker = fotest::sandboxFolder("recovery", "step") + "/step-ended";
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(fotest::inChild([&] {
                  std::promise<void> begun;
                  std::thread step([&] {
                      const BoundedQuit::Unbroken unbroken;
                      begun.set_value();
                      std::this_thread::sleep_for(std::chrono::milliseconds(600));
                      lktest::writeSizedFile(marker, 1);
                  });
                  begun.get_future().wait();
                  BoundedQuit::begin(std::chrono::milliseconds(20));
                  step.join();
                  // The deadline ends the process; a step asked for after it never starts.
                  const BoundedQuit::Unbroken late;
                  ::raise(SIGKILL);
              }),
              0);
    EXPECT_TRUE(QFile::exists(marker));
    EXPECT_GE(timer.elapsed(), 600);
}

// A move between file systems ended by the quit (the state going before the move's end was
// heard) leaves the library matching the disk at the next start, which says so.
TEST_F(AppStateTest, MoveCutShortByTheQuitIsListedWhereItIsAtTheNextStart)
{
    auto other = std::make_unique<QTemporaryDir>("/dev/shm/lumenkite-recovery-XXXXXX");
    struct stat x {}, y {};
    if (!other->isValid() || ::stat(QFile::encodeName(other->path()).constData(), &x) != 0 ||
        ::stat(QFile::encodeName(root).constData(), &y) != 0 || x.st_dev == y.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    constexpr qint64 size = 16 << 20;
    QList<VideoFile> videos;
    for (int i = 0; i < 12; ++i)
        videos << disk(QString("clip%1.mp4").arg(i, 2, 10, QLatin1Char('0')), size);
    {
        auto s = makeState();
        scanIn(*s, videos);
        s->setVideosPendingMove(videos);
        s->moveSelected(QUrl::fromLocalFile(other->path()));
        ASSERT_TRUE(s->isCopyingFiles());
        ASSERT_TRUE(QTest::qWaitFor([&] { return s->fileCopyDone() >= size; }, 10000));
        EXPECT_TRUE(s->isCopyingFiles());
    }
    QSet<QString> onDisk;
    int moved = 0;
    for (const VideoFile &v : videos) {
        const QString there = other->path() + "/" + v.name;
        ASSERT_NE(QFile::exists(v.id), QFile::exists(there)) << v.name.toStdString();
        if (QFile::exists(v.id))
            onDisk.insert(v.id);
        else
            ++moved;
    }
    ASSERT_GE(moved, 1);

    auto s = makeState();
    s->selectScope(custom());
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->activeToast().has_value(); }, 5000));
    EXPECT_EQ(idSet(s->allVideos()), onDisk);
    EXPECT_TRUE(s->activeToast()->isError);
    EXPECT_TRUE(s->activeToast()->message.startsWith(QString("A move was cut short before it ended (%1/12).").arg(moved)))
        << s->activeToast()->message.toStdString();
    EXPECT_FALSE(s->lastUndoRecord());
    EXPECT_TRUE(logsLeft().isEmpty());
    EXPECT_EQ(idSet(ScopeCacheCodec::load(cacheFile())[s->scopeCacheKey()].videos), onDisk);
}

// A start that cannot see where a cut-short move went still says so, and drops from the
// library what left the folders it can see.
TEST_F(AppStateTest, MoveToADriveNotPluggedInIsToldAtTheNextStart)
{
    const QString drive = lktest::sandboxRoot() + "/drive-" + QFileInfo(root).fileName();
    QDir(drive).removeRecursively();
    QDir().mkpath(drive);
    const VideoFile a = disk("a.mp4"), b = disk("b.mp4");
    {
        auto s = makeState();
        scanIn(*s, {a, b});
    }
    {
        Batch moves(Batch::Kind::move, 2);
        ASSERT_EQ(move({a}, QUrl::fromLocalFile(drive), nullptr, {}, nullptr, &moves).size(), 1);
    }
    ASSERT_TRUE(QDir().rename(drive, drive + "-away"));
    auto s = makeState();
    s->selectScope(custom());
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->activeToast().has_value(); }, 5000));
    EXPECT_TRUE(s->activeToast()->message.startsWith("A move was cut short before it ended (1/2)."));
    EXPECT_EQ(idSet(s->allVideos()), QSet<QString>{b.id});
    EXPECT_EQ(logsLeft().size(), 1);
    QDir(drive + "-away").removeRecursively();
}

} // namespace
