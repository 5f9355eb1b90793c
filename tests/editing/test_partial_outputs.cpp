// Tidying after an export or a compression that was killed: the journal's unfinished outputs
// go, set-aside originals come back (or go to the Trash behind their replacement), and
// nothing that is not of this system's own naming is ever touched.

#include "support/TestSupport.h"

#include "editing/PartialOutputs.h"
#include "editing/SafeReplace.h"
#include "library/BoundedQuit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The id of a process that has ended.
qint64 deadPid()
{
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Where the Trash record of the trashed file holding `content` says it came from, decoded;
// empty when no file in the Trash holds it.
QString trashedFrom(const QByteArray &content)
{
    const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Trash";
    for (const QString &name : QDir(trash + "/files").entryList(QDir::Files | QDir::Hidden)) {
        if (readFile(trash + "/files/" + name) != content) continue;
        for (const QByteArray &line : readFile(trash + "/info/" + name + ".trashinfo").split('\n'))
            if (line.startsWith("Path=")) return QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(5)));
        return QStringLiteral("(no record)");
    }
    return {};
}

// The exit status of `work` run in a child process, which must end by itself.
int exitStatusOf(const std::function<void()> &work)
{
    std::fflush(nullptr); // what the parent wrote is not written again by the child
    const pid_t child = ::fork();
    if (child == 0) {
        work();
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PartialOutputsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = lktest::sandboxRoot() + "/partial-" + uuid();
        journal = root + "/journal";
        videos = root + "/videos";
        QDir().mkpath(journal);
        QDir().mkpath(videos);
    }
    void TearDown() override { QDir(root).removeRecursively(); }

    QString writeJournal(qint64 pid, const QString &temporary, const QString &backupFolder = {},
                         const QString &original = {})
    {
        QJsonObject o{{"pid", pid}, {"temporary", temporary}};
        if (!backupFolder.isEmpty()) {
            o.insert("backupFolder", backupFolder);
            o.insert("original", original);
        }
        const QString path = journal + "/" + QString::number(pid) + "-" + uuid() + ".json";
        EXPECT_TRUE(writeFile(path, QJsonDocument(o).toJson()));
        return path;
    }
    QStringList journalFiles() const { return QDir(journal).entryList(QDir::Files | QDir::Hidden); }

    QString root, journal, videos;
};

TEST_F(PartialOutputsTest, RecognisesOnlyItsOwnNames)
{
    const QString id = uuid();
    EXPECT_TRUE(PartialOutputs::isTemporaryOutputName(".Lumenkite-Trim-" + id + ".mp4"));
    EXPECT_TRUE(PartialOutputs::isTemporaryOutputName(".Lumenkite-Comp-" + id + ".mp4"));
    EXPECT_TRUE(PartialOutputs::isBackupFolderName(".Lumenkite-Backup-" + id));
    for (const QString &name : {QString("Lumenkite-Trim-" + id + ".mp4"), QString(".Lumenkite-Trim-" + id + ".mov"),
                                QString(".Lumenkite-Trim-holiday.mp4"), QString(".Lumenkite-Trim-" + id + ".mp4.mp4"),
                                QString(".Lumenkite-Comp-" + id.toLower() + ".mp4"), QString("holiday.mp4")})
        EXPECT_FALSE(PartialOutputs::isTemporaryOutputName(name)) << name.toStdString();
    EXPECT_FALSE(PartialOutputs::isBackupFolderName(".Lumenkite-Backup-" + id + "x"));
    EXPECT_FALSE(PartialOutputs::isBackupFolderName("Lumenkite-Backup-" + id));
}

// A killed job's unfinished output goes; user files with look-alike names, and a journal that
// names a user file, leave everything in place.
TEST_F(PartialOutputsTest, RemovesALeftPartialAndNothingElse)
{
    const QString partial = videos + "/.Lumenkite-Trim-" + uuid() + ".mp4";
    const QString lookAlike = videos + "/.Lumenkite-Trim-holiday.mp4";
    const QString userFile = videos + "/holiday.mp4";
    const QString linked = videos + "/.Lumenkite-Comp-" + uuid() + ".mp4"; // a link of the right name
    for (const QString &p : {partial, lookAlike, userFile}) ASSERT_TRUE(writeFile(p, "bytes of " + p.toUtf8()));
    ASSERT_TRUE(QFile::link(userFile, linked));
    const qint64 pid = deadPid();
    writeJournal(pid, partial);
    writeJournal(pid, lookAlike);
    writeJournal(pid, userFile);
    writeJournal(pid, linked);

    const PartialOutputs::Cleanup tidy = PartialOutputs::cleanUp(journal);
    EXPECT_EQ(tidy.removedPartials, 1);
    EXPECT_FALSE(QFile::exists(partial));
    EXPECT_EQ(readFile(lookAlike), "bytes of " + lookAlike.toUtf8());
    EXPECT_EQ(readFile(userFile), "bytes of " + userFile.toUtf8());
    EXPECT_TRUE(QFileInfo(linked).isSymLink());
    EXPECT_TRUE(journalFiles().isEmpty());
}

// An original set aside for a replacement: back in its place when the new file never got
// there, to the Trash (not deleted) when it did.
TEST_F(PartialOutputsTest, PutsSetAsideOriginalsBackOrInTheTrash)
{
    const qint64 pid = deadPid();
    // Killed before the new file was in place.
    const QString a = videos + "/a.mp4", folderA = videos + "/.Lumenkite-Backup-" + uuid();
    const QString finishedA = videos + "/.Lumenkite-Comp-" + uuid() + ".mp4";
    ASSERT_TRUE(writeFile(folderA + "/a.mp4", "original a"));
    ASSERT_TRUE(writeFile(finishedA, "new a"));
    writeJournal(pid, finishedA, folderA, a);
    // Killed after the new file took the original's place.
    const QString b = videos + "/b.mp4", folderB = videos + "/.Lumenkite-Backup-" + uuid();
    ASSERT_TRUE(writeFile(folderB + "/b.mp4", "original b"));
    ASSERT_TRUE(writeFile(b, "new b"));
    writeJournal(pid, videos + "/.Lumenkite-Trim-" + uuid() + ".mp4", folderB, b);

    const PartialOutputs::Cleanup tidy = PartialOutputs::cleanUp(journal);
    EXPECT_TRUE(tidy.problems.isEmpty()) << tidy.problems.join("\n").toStdString();
    EXPECT_EQ(tidy.restoredOriginals, 1);
    EXPECT_EQ(tidy.trashedOriginals, 1);
    EXPECT_EQ(readFile(a), "original a");
    EXPECT_FALSE(QFile::exists(finishedA));
    EXPECT_EQ(readFile(b), "new b");
    // Recorded under its own place: restoring it must not put it in the hidden folder.
    EXPECT_EQ(trashedFrom("original b").toStdString(), b.toStdString());
    EXPECT_FALSE(QFileInfo::exists(folderA));
    EXPECT_FALSE(QFileInfo::exists(folderB));
    EXPECT_TRUE(journalFiles().isEmpty());
}

// A drive unplugged (or a folder unreadable) at the start after a killed replacement: what
// lies aside there is not known to be resolved, so its entry stays, the user hears once
// where the original is, and the start that reaches it again finishes the tidy. An entry
// whose files are gone from a folder that is there is finished as before.
TEST_F(PartialOutputsTest, KeepsEntriesWhoseFolderCannotBeReachedUntilItCanBe)
{
    const qint64 pid = deadPid();
    const QString drive = root + "/drive", away = root + "/drive-away", onDrive = drive + "/videos";
    // Killed before the new file took the original's place.
    const QString a = onDrive + "/a.mp4", folderA = onDrive + "/.Lumenkite-Backup-" + uuid();
    const QString finishedA = onDrive + "/.Lumenkite-Trim-" + uuid() + ".mp4";
    ASSERT_TRUE(writeFile(folderA + "/a.mp4", "original a"));
    ASSERT_TRUE(writeFile(finishedA, "new a"));
    writeJournal(pid, finishedA, folderA, a);
    // Killed after it did.
    const QString b = onDrive + "/b.mp4", folderB = onDrive + "/.Lumenkite-Backup-" + uuid();
    ASSERT_TRUE(writeFile(folderB + "/b.mp4", "original b"));
    ASSERT_TRUE(writeFile(b, "new b"));
    writeJournal(pid, onDrive + "/.Lumenkite-Comp-" + uuid() + ".mp4", folderB, b);
    // Killed while encoding.
    const QString partial = onDrive + "/.Lumenkite-Comp-" + uuid() + ".mp4";
    ASSERT_TRUE(writeFile(partial, "encoding"));
    writeJournal(pid, partial);
    // Finished, but killed before its entry went: nothing is left of it in a folder that is there.
    writeJournal(pid, videos + "/.Lumenkite-Trim-" + uuid() + ".mp4", videos + "/.Lumenkite-Backup-" + uuid(),
                 videos + "/c.mp4");

    ASSERT_TRUE(QDir().rename(drive, away));
    PartialOutputs::Cleanup tidy = PartialOutputs::cleanUp(journal);
    EXPECT_EQ(journalFiles().size(), 3) << "only the finished entry goes";
    EXPECT_TRUE(tidy.problems.isEmpty()) << tidy.problems.join("\n").toStdString();
    EXPECT_EQ(tidy.restoredOriginals + tidy.trashedOriginals + tidy.removedPartials, 0);
    QStringList told;
    for (const PartialOutputs::SetAside &s : tidy.unreachable) told << s.original + " at " + s.backup;
    told.sort();
    EXPECT_EQ(told.join("\n").toStdString(),
              (a + " at " + folderA + "/a.mp4\n" + b + " at " + folderB + "/b.mp4").toStdString());
    const QString notice = PartialOutputs::notice(tidy, AppLanguage::en);
    EXPECT_TRUE(notice.contains(folderA + "/a.mp4") || notice.contains(folderB + "/b.mp4")) << notice.toStdString();
    EXPECT_TRUE(notice.contains("(+1)")) << notice.toStdString();

    // Told once: a second start without the drive keeps the entries and says nothing.
    tidy = PartialOutputs::cleanUp(journal);
    EXPECT_EQ(journalFiles().size(), 3);
    EXPECT_TRUE(tidy.unreachable.isEmpty());
    EXPECT_TRUE(PartialOutputs::notice(tidy, AppLanguage::en).isEmpty());

    ASSERT_TRUE(QDir().rename(away, drive));
    tidy = PartialOutputs::cleanUp(journal);
    EXPECT_TRUE(tidy.problems.isEmpty()) << tidy.problems.join("\n").toStdString();
    EXPECT_EQ(tidy.restoredOriginals, 1);
    EXPECT_EQ(tidy.trashedOriginals, 1);
    EXPECT_EQ(tidy.removedPartials, 2);
    EXPECT_EQ(readFile(a), "original a");
    EXPECT_EQ(readFile(b), "new b");
    EXPECT_EQ(trashedFrom("original b").toStdString(), b.toStdString());
    for (const QString &gone : {finishedA, partial, folderA, folderB})
        EXPECT_FALSE(QFileInfo::exists(gone)) << gone.toStdString();
    EXPECT_TRUE(journalFiles().isEmpty());
}

// A quit's bound never ends a swap of an original for its result halfway: one that has begun
// is finished before the process goes, and none begins once the bound has run out.
TEST_F(PartialOutputsTest, AQuitsBoundNeverCutsASwap)
{
    const QString original = videos + "/m0.mp4";
    const QString finished = videos + "/.Lumenkite-Trim-" + uuid() + ".mp4";
    // The result takes the original's name slowly; `during` runs as it begins to.
    struct SlowSwap : SafeReplace::FileSteps {
        QString target;
        std::function<void()> during = [] {};
        bool rename(const QString &from, const QString &to, QString *error) override
        {
            if (to == target) {
                during();
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            }
            return FileSteps::rename(from, to, error);
        }
    };
    struct Case {
        const char *name;
        std::function<void()> work;
        QByteArray atOriginal, atFinished;
    } cases[] = {
        {"bound runs out during the swap",
         [&] {
             SlowSwap steps;
             steps.target = original;
             steps.during = [] { BoundedQuit::begin(std::chrono::milliseconds(50)); };
             SafeReplace::replaceOriginal(finished, original, original, steps);
             std::this_thread::sleep_for(std::chrono::seconds(10)); // the deadline ends the process
         },
         "result", {}},
        {"the program ends on its own during the swap, which runs on a worker",
         [&] {
             std::atomic_bool swapping = false;
             std::thread([&] {
                 SlowSwap steps;
                 steps.target = original;
                 steps.during = [&] { swapping = true; };
                 SafeReplace::replaceOriginal(finished, original, original, steps);
             }).detach();
             while (!swapping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
             BoundedQuit::begin(std::chrono::seconds(10));
             std::exit(42);
         },
         "result", {}},
        {"bound ran out before the swap",
         [&] {
             // Something else unbroken holds the deadline while the swap would begin.
             std::thread([] {
                 const BoundedQuit::Unbroken other;
                 std::this_thread::sleep_for(std::chrono::milliseconds(400));
             }).detach();
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             BoundedQuit::begin(std::chrono::milliseconds(50));
             std::this_thread::sleep_for(std::chrono::milliseconds(150));
             SafeReplace::replaceOriginal(finished, original, original, *SafeReplace::realFileSteps());
             std::this_thread::sleep_for(std::chrono::seconds(10));
         },
         "original", "result"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(original, "original"));
        ASSERT_TRUE(writeFile(finished, "result"));
        EXPECT_EQ(exitStatusOf([&] {
                      BoundedQuit::setExitCode(42);
                      c.work();
                  }),
                  42);
        EXPECT_EQ(readFile(original).toStdString(), c.atOriginal.toStdString());
        EXPECT_EQ(readFile(finished).toStdString(), c.atFinished.toStdString());
        EXPECT_TRUE(QDir(videos).entryList({".Lumenkite-Backup-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
        if (c.atOriginal == "result") {
            EXPECT_EQ(trashedFrom("original").toStdString(), original.toStdString());
        }
        QFile::remove(original);
        QFile::remove(finished);
    }
}

// Jobs still running, in this process or another, are left alone.
TEST_F(PartialOutputsTest, LeavesRunningJobsAlone)
{
    const QString mine = videos + "/.Lumenkite-Trim-" + uuid() + ".mp4";
    const QString theirs = videos + "/.Lumenkite-Comp-" + uuid() + ".mp4";
    ASSERT_TRUE(writeFile(mine, "encoding"));
    ASSERT_TRUE(writeFile(theirs, "encoding"));
    PartialOutputs::Entry running(mine, journal);
    writeJournal(::getppid(), theirs);

    PartialOutputs::cleanUp(journal);
    EXPECT_TRUE(QFile::exists(mine));
    EXPECT_TRUE(QFile::exists(theirs));
    EXPECT_EQ(journalFiles().size(), 2);
}

// A journal entry rewritten on a full disk keeps its earlier record: tidying after a crash
// still finds the temporary it names.
TEST_F(PartialOutputsTest, ARecordRewrittenOnAFullDiskKeepsTheEarlierOne)
{
    lktest::SmallDisk disk(lktest::sandboxRoot() + "/journal-disk");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const QString folder = disk.path() + "/journal";
    const QString temporary = videos + "/.Lumenkite-Comp-" + uuid() + ".mp4";
    PartialOutputs::Entry entry(temporary, folder);
    const QStringList files = QDir(folder).entryList({"*.json"});
    ASSERT_EQ(files.size(), 1);
    const QString path = folder + "/" + files.first();
    const QByteArray before = readFile(path);
    ASSERT_EQ(QJsonDocument::fromJson(before).object().value("temporary").toString(), temporary);

    ASSERT_TRUE(disk.fill());
    entry.settingAside(videos + "/.Lumenkite-Backup-" + uuid(), videos + "/a.mp4");
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), files) << "no temporary is left behind";
}

} // namespace
