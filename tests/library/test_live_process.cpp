// Whether the writer of a note of running work is still alive. A zombie, or another process
// that was given the id of the ended writer, must not keep the work of a killed run from
// being tidied; a writer that still runs must keep it.

#include "library/FileOperationJournal.h"
#include "library/LiveProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child that waits until it is killed; killed and reaped when the object goes.
struct Child {
    pid_t pid = ::fork();
    Child()
    {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~Child()
    {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// A child that has ended and that nobody has reaped yet: it keeps its id as a zombie.
pid_t zombie()
{
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    siginfo_t info{};
    ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT); // ended, still not reaped
    return pid;
}

bool writeNote(const QString &path, const QByteArray &text, const char *age = nullptr)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size()) return false;
    f.close();
    return !age || lktest::runProgram("touch", {"-d", age, path}) == 0;
}

} // namespace

TEST(LiveProcess, TellsAWriterThatRunsFromWhatOnlyHasItsId)
{
    const QString folder = lktest::sandboxRoot() + "/notes";
    Child running;
    ASSERT_GT(running.pid, 0);
    const pid_t dead = zombie();
    ASSERT_GT(dead, 0);
    struct Case {
        const char *name;
        qint64 pid;
        const char *noteAge; // when the note was last written (now when empty)
        bool alive;
    };
    const Case cases[] = {
        {"a writer that runs", running.pid, nullptr, true},
        {"this process", ::getpid(), nullptr, true},
        {"a zombie", dead, nullptr, false},
        // The note was last written before this process started: its writer ended and its id
        // went to a process started since.
        {"an id given to a later process", running.pid, "1 hour ago", false},
        {"no such process", 0, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString note = folder + "/" + QString::number(&c - cases) + ".json";
        ASSERT_TRUE(writeNote(note, "{}", c.noteAge));
        EXPECT_EQ(LiveProcess::alive(c.pid, note), c.alive);
    }
    ::waitpid(dead, nullptr, 0);
}

// Once this process holds the data folder, it is the only writer of notes there: a note of
// any other id is one a run that ended left, whatever now has that id. Elsewhere the answer
// is the process's own.
TEST(LiveProcess, InAFolderHeldAloneEveryOtherWriterHasEnded)
{
    const QString root = lktest::sandboxRoot() + "/held";
    const QString held = root + "/data/Lumenkite";
    ASSERT_TRUE(QDir().mkpath(held) && QDir().mkpath(root + "/elsewhere"));
    ASSERT_TRUE(QFile::link(root + "/data", root + "/linked"));
    Child running;
    ASSERT_GT(running.pid, 0);
    LiveProcess::holdAlone(held);
    const QString inside = held + "/PartialOutputs/1.json", outside = root + "/elsewhere/1.json";
    ASSERT_TRUE(writeNote(inside, "{}") && writeNote(outside, "{}"));
    EXPECT_FALSE(LiveProcess::alive(running.pid, inside));
    EXPECT_FALSE(LiveProcess::alive(running.pid, root + "/linked/Lumenkite/PartialOutputs/1.json"));
    EXPECT_TRUE(LiveProcess::alive(::getpid(), inside));
    EXPECT_TRUE(LiveProcess::alive(running.pid, outside));
}

// The tidying at start goes past a note whose writer is a zombie: its half-made copy goes.
TEST(LiveProcess, TheNoteOfAZombieIsTidied)
{
    const QString folder = lktest::sandboxRoot() + "/journal";
    const QString temporary = lktest::sandboxRoot() + "/.lumenkite-move-a1B2c3";
    ASSERT_TRUE(writeNote(temporary, "half a copy"));
    const pid_t dead = zombie();
    const QByteArray note = QByteArray::number(dead) + "\nmove\n" + QFile::encodeName(temporary) + "\n";
    ASSERT_TRUE(writeNote(folder + "/" + QString::number(dead) + "-1.fileop", note));
    const FileOperationJournal::Tidied tidied = FileOperationJournal::tidyInterrupted(folder);
    EXPECT_EQ(tidied.removedTemporaries, 1);
    EXPECT_FALSE(QFile::exists(temporary));
    ::waitpid(dead, nullptr, 0);
}
