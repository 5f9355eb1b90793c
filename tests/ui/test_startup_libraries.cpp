// The program opens its media, digest, language and analysis libraries, libmpv and GStreamer, the
// platform player (Qt Multimedia) and the model download's transfers (Qt Network) when it first
// needs them: none of them, nor the sound and Kerberos libraries those link, may be loaded by the
// time its first window is mapped.

#include "../../bench/StartupWindow.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>

TEST(StartupLibraries, WhatLoadsWhenFirstNeededIsNotLoadedAtTheFirstWindow)
{
    const QString program = QCoreApplication::applicationDirPath() + "/../src/app/lumenkite";
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << qPrintable(program);
    {
        QSettings settings("Lumenkite", "Lumenkite");
        settings.setValue("Lumenkite.hasCompletedOnboarding", true);
    }
    const auto start = startup::timeFirstWindow(program);
    ASSERT_TRUE(start) << "no window appeared";
    ASSERT_FALSE(start->libraries.filter("/libQt6Widgets.so").isEmpty()) << "the map was not read";

    const QStringList later{"libavformat", "libavcodec", "libavutil", "libswscale", "libswresample", "libmpv",
                            "libcrypto", "libcld2", "libopencv_", "libtesseract", "libpocketsphinx", "libgstreamer-1.0",
                            "libQt6Multimedia", "libQt6Network", "libQt6OpenGL.", "libpulse", "libsndfile", "libkrb5",
                            "libgssapi_krb5", "lumenkite-platform-player", "lumenkite-network"};
    QStringList loaded;
    for (const QString &name : later)
        if (!start->libraries.filter("/" + name).isEmpty()) loaded << name;
    EXPECT_EQ(loaded.join(", ").toStdString(), "") << "loaded before the first window";
}

// Playing a video through libmpv on a machine with no GPU and no sound device prints nothing:
// the decoders and sound systems tried are only those the machine has.
TEST(StartupLibraries, PlayingLeavesTheTerminalQuiet)
{
    const QString program = QCoreApplication::applicationDirPath() + "/../src/app/lumenkite";
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << qPrintable(program);
    {
        QSettings settings("Lumenkite", "Lumenkite");
        settings.setValue("Lumenkite.hasCompletedOnboarding", true);
    }
    const QString clip = QDir::homePath() + "/Videos/Harbour/sea.mkv";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(clip).path()));
    ASSERT_TRUE(lktest::makeClip(clip, 3, 320, 180, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}, true));
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QDir::homePath() + "/.no-session-bus");
    run.setProcessEnvironment(env);
    const QString png = lktest::sandboxRoot() + "/playing.png";
    run.start(program, {"--capture-window", png, "--select-video", clip, "--play"});
    ASSERT_TRUE(run.waitForFinished(180000));
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_TRUE(QFileInfo::exists(png));
    const QString said = QString::fromUtf8(run.readAllStandardError());
    for (const char *probe : {"libcuda", "VDPAU", "client.conf", "ALSA lib", "pw.conf"})
        EXPECT_FALSE(said.contains(QLatin1String(probe))) << probe << " in:\n" << said.toStdString();
}
