/*
 * Exercises the Trash and moves where files sit on other mounts or file systems, have names near
 * the length limit, or are cut short by a kill. The TrashElsewhere fixture swaps in a rename hook
 * and a written mount table, and resets both in TearDown. Kills are made inside a child run by
 * inChild, whose result is the signal that ended it. The parent then checks what
 * FileOperationJournal::tidyInterrupted removes and what it keeps. CrossDeviceCopy needs /dev/shm
 * on a different device from the sandbox, and otherwise skips.
 */
#include "library/FileNames.h"
#include "library/FileOperationJournal.h"
#include "library/FileOperationService.h"
#include "support/TestSupport.h"
#include "FileOperationsSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <memory>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Makes gtest show a QString in failure messages as its quoted text.
static void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using namespace FileOperationService;

// Every folder of this file lies in the "mounts" part of the test sandbox.
QString sandboxFolder(const QString &name) { return fotest::sandboxFolder("mounts", name); }
using fotest::makeVideo;

QString homeTrash() { return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Trash"; }

// lstat takes the encoded bytes, so a name that is not valid UTF-8 can still be checked, and a
// dangling symlink counts as present.
bool exists(const QByteArray &path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0;
}

QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Maps a trashed file to its entry, e.g. /m/.Trash-1000/files/Clip.mp4 to
// /m/.Trash-1000/info/Clip.mp4.trashinfo; 7 is the length of "/files/", and lastIndexOf keeps a
// higher folder named files from matching.
QByteArray infoOf(const QUrl &trashed)
{
    const QByteArray path = FileNames::encode(trashed.toLocalFile());
    const qsizetype files = path.lastIndexOf("/files/");
    return path.left(files) + "/info/" + path.mid(files + 7) + ".trashinfo";
}

using fotest::inChild;

class TrashElsewhere : public ::testing::Test {
protected:
    // Also called by hand between cases, so the next case starts without the previous hook or
    // table.
    void TearDown() override
    {
        setTrashRenameHookForTesting({});
        setMountTableForTesting({});
    }
    // Renames into the home Trash fail as they do from a bind mount.
    static void refuseHomeTrash()
    {
        // The trailing slash limits the match to paths inside the Trash, not a sibling such as
        // Trash2.
        const QByteArray home = FileNames::encode(homeTrash()) + "/";
        setTrashRenameHookForTesting([home](const QByteArray &, const QByteArray &to) {
            // EXDEV is the error a rename across mounts gives.
            return to.startsWith(home) ? EXDEV : -1;
        });
    }
    // A mount table holding "/" and `folder` mounted with `options`.
    static void mountTable(const QString &folder, const char *options)
    {
        // Written in the /proc/self/mountinfo layout and handed over in place of the real table.
        const QString table = lktest::sandboxRoot() + "/mountinfo";
        QFile f(table);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QByteArray point = FileNames::encode(folder);
        // Mountinfo escapes spaces, so "bind mount" is written as bind\040mount.
        point.replace(" ", "\\040");
        f.write("22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n");
        // Same device 254:1 as "/", so the folder reads as a second mount of that device; options
        // gives e.g. "ro,relatime".
        f.write("90 22 254:1 /elsewhere " + point + " " + options + ",relatime shared:1 - ext4 /dev/vda rw\n");
        f.close();
        setMountTableForTesting(table);
    }
};

} // namespace

// A file on another mount of the same device goes to that mount's own Trash and comes back.
TEST_F(TrashElsewhere, OtherMountOfTheSameDeviceUsesItsOwnTrash)
{
    const QString uid = QString::number(::getuid());
    struct Case {
        const char *what;
        // Returning false skips the case; the mount is undone only for cases that set up.
        std::function<bool(const QString &mount)> setUp; // false: skip
    };
    const Case cases[] = {
        {"a refused rename and the mount table", [](const QString &mount) {
             refuseHomeTrash();
             mountTable(mount, "rw");
             return true;
         }},
        {"a real bind mount", [](const QString &mount) {
             const QString source = sandboxFolder("bind-source");
             // The && stops a non-root run before any mount is tried.
             return ::geteuid() == 0 &&
                    ::mount(FileNames::encode(source).constData(), FileNames::encode(mount).constData(), nullptr,
                            MS_BIND, nullptr) == 0;
         }},
    };
    for (const Case &c : cases) {
        // The space in the name also exercises the \040 escape.
        const QString mount = sandboxFolder("bind mount");
        if (!c.setUp(mount)) {
            std::cout << "skipped: " << c.what << " (needs root)\n";
            continue;
        }
        // Let go of even when a check below ends the test early: a mount left behind stayed
        // on the machine, listed as a volume by every program started after it.
        const std::unique_ptr<void, std::function<void(void *)>> unmount(
            this, [path = FileNames::encode(mount)](void *) { ::umount2(path.constData(), MNT_DETACH); });
        const VideoFile video = makeVideo(mount + "/videos/Clip.mp4", 4321);
        QStringList failures;
        const auto records = trash({video}, &failures);
        ASSERT_EQ(records.size(), 1) << c.what << ": " << failures.join('\n').toStdString();
        // The per-user Trash at the top of the mount, e.g. .Trash-1000 for uid 1000.
        EXPECT_EQ(records[0].trashedURL.toLocalFile(), mount + "/.Trash-" + uid + "/files/Clip.mp4") << c.what;
        EXPECT_TRUE(exists(infoOf(records[0].trashedURL))) << c.what;
        EXPECT_FALSE(QFile::exists(video.id)) << c.what;
        // undo returns the videos it put back.
        EXPECT_EQ(undo(UndoRecord::trashed(records)), QList<VideoFile>{video}) << c.what;
        EXPECT_EQ(QFileInfo(video.id).size(), 4321) << c.what;
        EXPECT_FALSE(exists(infoOf(records[0].trashedURL))) << c.what;
        // Clears the hook and table before the next case, since TEST_F runs the fixture's own
        // TearDown only once at the end.
        TearDown();
    }
}

TEST_F(TrashElsewhere, ReadOnlyMountSaysSoAndLeavesNothing)
{
    // The table marks this folder read-only, and the home Trash refuses it. Nothing may be
    // created: no .Trash folder in the mount, no entry at home.
    const QString mount = sandboxFolder("ro mount");
    const VideoFile video = makeVideo(mount + "/Clip.mp4", 99);
    refuseHomeTrash();
    mountTable(mount, "ro");
    QStringList failures;
    EXPECT_THROW(trash({video}, &failures), FileOperationError);
    EXPECT_EQ(failures, QStringList{"Clip.mp4: The file system is read-only"});
    EXPECT_EQ(QFileInfo(video.id).size(), 99);
    EXPECT_EQ(namesIn(mount), QStringList{"Clip.mp4"});
    EXPECT_TRUE(namesIn(homeTrash() + "/info").filter("Clip").isEmpty());
}

// A name near the longest a file may have still goes to the Trash: its entry there is cut
// short at a character boundary, the extension and the number kept, and undo restores the
// whole name.
TEST(TrashNames, LongNamesAreShortenedInTheTrashOnly)
{
    const QString dir = sandboxFolder("long");
    // 247 + 4 = 251 bytes; the wide name is 83 × 3 + 6 = 255 bytes, exactly the longest a name may
    // be.
    const QString ascii = QString(247, 'a') + ".mp4";               // 251 bytes
    const QString wide = QString(83, QChar(0x3042)) + "xx.mkv";      // 3 bytes each: 255
    for (const QString &name : {ascii, wide}) {
        ASSERT_LE(FileNames::encode(name).size(), 255);
        QList<TrashedItemRecord> records;
        for (int copy = 0; copy < 2; ++copy) { // the same name twice: the second is numbered
            QStringList failures;
            const auto one = trash({makeVideo(dir + "/" + name, 100 + copy)}, &failures);
            ASSERT_EQ(one.size(), 1) << failures.join('\n').toStdString();
            records << one;
        }
        for (const TrashedItemRecord &r : records) {
            const QByteArray leaf = FileNames::encode(QFileInfo(r.trashedURL.toLocalFile()).fileName());
            // The entry's name adds ".trashinfo", 10 bytes, so the shortened leaf must leave room
            // for it.
            EXPECT_LE(leaf.size() + 10, 255);
            // A cut after one byte of a 3-byte character would leave a raw byte that hasRawBytes
            // finds after decoding.
            EXPECT_FALSE(FileNames::hasRawBytes(FileNames::decode(leaf))) << "cut inside a character";
            // The last four characters are the extension, ".mp4" or ".mkv".
            EXPECT_TRUE(leaf.endsWith(name.right(4).toUtf8()));
            EXPECT_TRUE(exists(infoOf(r.trashedURL)));
        }
        // The second copy gets " 2" before its extension, e.g. "…aaa 2.mp4".
        EXPECT_TRUE(QFileInfo(records[1].trashedURL.toLocalFile()).fileName().endsWith(" 2" + name.right(4)));
        QStringList failures;
        const auto restored = undo(UndoRecord::trashed({records[0]}), &failures);
        ASSERT_EQ(restored.size(), 1) << failures.join('\n').toStdString();
        EXPECT_EQ(restored[0].name, name);
        EXPECT_EQ(QFileInfo(dir + "/" + name).size(), 100);
        // Empties the folder so the next name starts with no earlier copies.
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
    }
}

// A kill between the .trashinfo and the rename leaves the file in place and an entry that
// names it; the next start removes that entry, and only it.
TEST(InterruptedOperations, KilledTrashLeavesNoOrphanAfterTheNextStart)
{
    const QString dir = sandboxFolder("killed-trash");
    const VideoFile video = makeVideo(dir + "/Killed.mp4", 777);
    const VideoFile other = makeVideo(dir + "/Kept.mp4", 55);
    // A second entry in the Trash, so tidying must tell the orphan from a real one.
    const auto kept = trash({other});
    ASSERT_EQ(kept.size(), 1);
    const QString journal = sandboxFolder("journal-trash");

    EXPECT_EQ(inChild([&] {
                  // Kills the child when it tries to rename, after the .trashinfo is written; the
                  // return is never reached.
                  setTrashRenameHookForTesting([](const QByteArray &, const QByteArray &) {
                      ::raise(SIGKILL);
                      return -1;
                  });
                  trash({video});
              }),
              SIGKILL);
    EXPECT_EQ(QFileInfo(video.id).size(), 777);
    // The name is short, so its entry keeps the whole name.
    const QString info = homeTrash() + "/info/Killed.mp4.trashinfo";
    ASSERT_TRUE(QFile::exists(info));

    const FileOperationJournal::Tidied tidied = FileOperationJournal::tidyInterrupted();
    EXPECT_EQ(tidied.removedTrashInfos, 1);
    EXPECT_FALSE(QFile::exists(info));
    EXPECT_TRUE(exists(infoOf(kept[0].trashedURL)));
    EXPECT_EQ(QFileInfo(video.id).size(), 777);
    // A second start finds nothing left, so tidying may run at every start.
    EXPECT_EQ(FileOperationJournal::tidyInterrupted().removedTrashInfos, 0);
    EXPECT_TRUE(namesIn(FileOperationJournal::folder()).filter(".fileop").isEmpty());
}

// An undo killed after the file left the Trash and before its entry went: the next start
// removes that entry, and no other.
TEST(InterruptedOperations, KilledUndoOfTheTrashLeavesNoEntryAfterTheNextStart)
{
    const QString dir = sandboxFolder("killed-undo");
    const VideoFile video = makeVideo(dir + "/Back.mp4", 321);
    const VideoFile other = makeVideo(dir + "/Stays.mp4", 12);
    const auto records = trash({video, other});
    ASSERT_EQ(records.size(), 2);

    EXPECT_EQ(inChild([&] {
                  // Does the real rename and kills only once it succeeded, so the file is back
                  // while its entry remains; a failed rename hands back errno.
                  setTrashRenameHookForTesting([](const QByteArray &from, const QByteArray &to) {
                      if (::rename(from.constData(), to.constData()) == 0)
                          ::raise(SIGKILL);
                      return errno;
                  });
                  undo(UndoRecord::trashed({records[0]}));
              }),
              SIGKILL);
    EXPECT_EQ(QFileInfo(video.id).size(), 321);
    ASSERT_TRUE(exists(infoOf(records[0].trashedURL)));

    EXPECT_EQ(FileOperationJournal::tidyInterrupted().removedTrashInfos, 1);
    EXPECT_FALSE(exists(infoOf(records[0].trashedURL)));
    // The other trashed file and its entry must survive tidying.
    EXPECT_TRUE(exists(infoOf(records[1].trashedURL)));
    EXPECT_TRUE(QFile::exists(records[1].trashedURL.toLocalFile()));
    EXPECT_EQ(QFileInfo(video.id).size(), 321);
    EXPECT_TRUE(namesIn(FileOperationJournal::folder()).filter(".fileop").isEmpty());
}

// ---- copies between file systems ----

class CrossDeviceCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // /dev/shm is taken as a second file system only when its st_dev differs from the sandbox
        // root's.
        other = std::make_unique<QTemporaryDir>("/dev/shm/lumenkite-xdev-XXXXXX");
        struct stat a {}, b {};
        if (!other->isValid() || ::stat(QFile::encodeName(other->path()).constData(), &a) != 0 ||
            ::stat(QFile::encodeName(lktest::sandboxRoot()).constData(), &b) != 0 || a.st_dev == b.st_dev)
            GTEST_SKIP() << "no second file system at /dev/shm";
    }
    std::unique_ptr<QTemporaryDir> other;
};

// A move killed in the middle of its copy leaves the source whole and a hidden copy that the
// next start removes; a move cancelled in the middle removes it itself.
TEST_F(CrossDeviceCopy, KilledOrCancelledCopyLeavesTheSourceAndNoTemporary)
{
    // 40 MiB (41943040 bytes), reported in several pieces, so a progress call comes before the
    // copy ends.
    constexpr qint64 size = 40 << 20;
    const VideoFile video = makeVideo(other->path() + "/Big.mp4", size);
    const QString dest = sandboxFolder("xdev-killed");

    EXPECT_EQ(inChild([&] {
                  CopyControl control;
                  control.progress = [](qint64 done, qint64) {
                      // The first report with bytes copied kills the child mid-copy, before the
                      // source is removed.
                      if (done > 0) ::raise(SIGKILL);
                  };
                  move({video}, QUrl::fromLocalFile(dest), nullptr, control);
              }),
              SIGKILL);
    EXPECT_EQ(QFileInfo(video.id).size(), size);
    const QStringList left = namesIn(dest);
    ASSERT_EQ(left.size(), 1);
    // The half-written copy is hidden under a .lumenkite-move- name.
    EXPECT_TRUE(left[0].startsWith(".lumenkite-move-")) << left[0].toStdString();
    EXPECT_EQ(FileOperationJournal::tidyInterrupted().removedTemporaries, 1);
    EXPECT_TRUE(namesIn(dest).isEmpty());
    EXPECT_EQ(QFileInfo(video.id).size(), size);

    std::vector<std::pair<qint64, qint64>> seen;
    CopyControl control;
    control.progress = [&](qint64 done, qint64 total) { seen.emplace_back(done, total); };
    // Asks to stop once one report is seen. A cancel is no failure: nothing is returned and
    // nothing listed.
    control.cancelled = [&] { return !seen.empty(); };
    QStringList failures;
    EXPECT_TRUE(move({video}, QUrl::fromLocalFile(dest), &failures, control).isEmpty());
    EXPECT_TRUE(failures.isEmpty());
    // Exactly one report, so the cancel is checked before the next piece.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, size);
    EXPECT_GT(seen[0].first, 0);
    EXPECT_LT(seen[0].first, size);
    EXPECT_TRUE(namesIn(dest).isEmpty());
    EXPECT_EQ(QFileInfo(video.id).size(), size);
    // The cancelled move removed its own temporary, so no note is left for tidying.
    EXPECT_EQ(FileOperationJournal::tidyInterrupted().removedTemporaries, 0);
}

// A start without the drive a killed copy went to cannot tell the copy is gone: the note is
// kept, and the first start with the drive back removes the copy.
TEST_F(CrossDeviceCopy, KilledCopyToADriveNotPluggedInIsTidiedOnceItIsBack)
{
    constexpr qint64 size = 20 << 20;
    const VideoFile video = makeVideo(other->path() + "/Away.mp4", size);
    const QString base = sandboxFolder("xdev-unplugged");
    // Renaming base/drive away stands in for unplugging the drive while dest still names it.
    const QString dest = base + "/drive/Videos";
    QDir().mkpath(dest);

    EXPECT_EQ(inChild([&] {
                  CopyControl control;
                  control.progress = [](qint64 done, qint64) {
                      if (done > 0) ::raise(SIGKILL);
                  };
                  move({video}, QUrl::fromLocalFile(dest), nullptr, control);
              }),
              SIGKILL);
    ASSERT_EQ(namesIn(dest).size(), 1);

    ASSERT_TRUE(QDir().rename(base + "/drive", base + "/elsewhere"));
    // Two starts without the drive both keep the note rather than drop it.
    EXPECT_EQ(FileOperationJournal::tidyInterrupted().removedTemporaries, 0);
    EXPECT_EQ(FileOperationJournal::tidyInterrupted().removedTemporaries, 0);
    ASSERT_TRUE(QDir().rename(base + "/elsewhere", base + "/drive"));
    EXPECT_EQ(FileOperationJournal::tidyInterrupted().removedTemporaries, 1);
    EXPECT_TRUE(namesIn(dest).isEmpty());
    EXPECT_EQ(QFileInfo(video.id).size(), size);
    EXPECT_TRUE(namesIn(FileOperationJournal::folder()).filter(".fileop").isEmpty());
}

// Files a rename cannot take are only listed when the caller copies them later; the
// renamed ones moved at once.
TEST_F(CrossDeviceCopy, LeftForCopyListsOnlyWhatARenameCannotTake)
{
    const QString dest = sandboxFolder("xdev-left");
    const VideoFile far = makeVideo(other->path() + "/Far.mp4", 5000);
    // near shares the sandbox's file system and is renamed; far on /dev/shm would need a copy.
    const VideoFile near = makeVideo(sandboxFolder("xdev-near") + "/Near.mp4", 6000);
    QList<VideoFile> left;
    // With &left given, far is only listed there, untouched, and only near gets a record.
    const auto records = move({far, near}, QUrl::fromLocalFile(dest), nullptr, {}, &left);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].originalVideo, near);
    EXPECT_EQ(left, QList<VideoFile>{far});
    EXPECT_TRUE(QFile::exists(far.id));

    // Moving the listed files again copies them, since no list is passed this time.
    const auto copied = move(left, QUrl::fromLocalFile(dest));
    ASSERT_EQ(copied.size(), 1);
    UndoRecord leftUndo;
    // The undo renames near back and hands the copied item to leftUndo for a second pass, as the
    // move did.
    EXPECT_EQ(undo(UndoRecord::moved({copied[0], records[0]}), nullptr, {}, &leftUndo), QList<VideoFile>{near});
    EXPECT_EQ(leftUndo.movedItems, QList<MovedItemRecord>{copied[0]});
    EXPECT_EQ(undo(leftUndo), QList<VideoFile>{far});
    EXPECT_EQ(QFileInfo(far.id).size(), 5000);
}
