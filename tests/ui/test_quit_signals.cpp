// A logout (SIGTERM, then SIGHUP), a closed terminal (SIGHUP) or a Ctrl+C (SIGINT) while a
// compression runs quits the way Quit does, without its question, since no one is there to
// answer it: the compression stops, its unfinished file is removed, the original stays, and
// the program ends within the quit's bound with the signal's exit status.

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <csignal>

namespace {

QByteArray hashOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256) : QByteArray();
}

QStringList partialOutputs(const QString &folder)
{
    return QDir(folder).entryList({".Lumenkite-Comp-*", ".Lumenkite-Backup-*"}, QDir::AllEntries | QDir::Hidden);
}

QStringList journalNotes()
{
    return QDir(QDir::homePath() + "/.local/share/Lumenkite/PartialOutputs").entryList({"*.json"}, QDir::Files | QDir::Hidden);
}

} // namespace

class QuitSignal : public testing::TestWithParam<int>
{
};

TEST_P(QuitSignal, StopsTheRunningWorkTidiesAndEnds)
{
    const int signal = GetParam();
    const QString program = QCoreApplication::applicationDirPath() + "/../src/app/lumenkite";
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << qPrintable(program);
    QSettings("Lumenkite", "Lumenkite").setValue("Lumenkite.hasCompletedOnboarding", true);
    // Long enough that the compression still runs when the signal comes.
    const QString folder = QDir::homePath() + "/Movies";
    const QString clip = folder + "/long.mp4";
    ASSERT_TRUE(lktest::makeClip(clip, 120, 1280, 720, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}));
    const QByteArray before = hashOf(clip);

    QProcess app;
    app.start(program, {"--show", "compress", "--show", "click:startButton"});
    ASSERT_TRUE(app.waitForStarted());
    QElapsedTimer clock;
    clock.start();
    while (partialOutputs(folder).isEmpty() && app.state() == QProcess::Running && clock.elapsed() < 120'000)
        QTest::qWait(100);
    if (partialOutputs(folder).isEmpty()) {
        app.kill();
        app.waitForFinished();
        FAIL() << "the compression did not start: " << app.readAllStandardError().toStdString();
    }
    QTest::qWait(300); // well under way
    ASSERT_EQ(app.state(), QProcess::Running);
    ASSERT_FALSE(journalNotes().isEmpty()) << "the running compression left no note";

    ::kill(pid_t(app.processId()), signal);
    // Generous: the quit's bound is a second and a half.
    const bool ended = app.waitForFinished(8000);
    EXPECT_TRUE(ended) << "the program was still running after the signal";
    if (!ended) {
        app.kill();
        app.waitForFinished();
        return;
    }
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << "the signal ended the program without its quit";
    EXPECT_EQ(app.exitCode(), 128 + signal) << app.readAllStandardError().toStdString();
    EXPECT_EQ(partialOutputs(folder).join(", ").toStdString(), "") << "the unfinished file was left for the next start";
    EXPECT_EQ(journalNotes().join(", ").toStdString(), "");
    EXPECT_EQ(hashOf(clip), before);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignal, testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : info.param == SIGHUP ? "SIGHUP" : "SIGINT");
                         });
