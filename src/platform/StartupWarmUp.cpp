#include "StartupWarmUp.h"

#include "FontWeights.h"
#include "library/L10n.h"
#include "library/VideoScanner.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QLibraryInfo>

#include <fontconfig/fontconfig.h>

#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>

namespace {

// The plugin file of the display platform Qt is going to use: the one QT_QPA_PLATFORM names
// first, else Qt's default. A wrong guess costs only a library opened for nothing.
std::string platformPluginFile()
{
    QByteArray name = qgetenv("QT_QPA_PLATFORM").split(';').value(0).split(':').value(0);
    if (name.isEmpty()) name = qgetenv("XDG_SESSION_TYPE") == "wayland" && qEnvironmentVariableIsSet("WAYLAND_DISPLAY")
                                   ? "wayland" : "xcb";
    if (name == "wayland") name = "wayland-generic";
    return "platforms/libq" + name.toStdString() + ".so";
}

// Listed with the C library: QDir compiles its name filter into a regular expression, which
// took longer than the listing on the window's thread.
std::vector<std::string> imageFormatFiles(const std::string &plugins)
{
    std::vector<std::string> files;
    if (DIR *dir = opendir((plugins + "/imageformats").c_str())) {
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) files.push_back("imageformats/" + name);
        }
        closedir(dir);
    }
    return files;
}

// Released once the application object is made: the threads that need it are made and
// waiting before then.
std::counting_semaphore<2> applicationMade(0);

} // namespace

void startStartupWarmUp()
{
    // The window's thread makes one thread, and that one the others: each made here took the
    // window's thread about 0.06 ms before it could make the application, and what they do is
    // wanted only milliseconds later.
    std::thread([platform = platformPluginFile()] {
        // The loader opens each library once; Qt's own later opening of the same file finds it
        // loaded. The handles are kept: Qt keeps its plugins loaded too. The platform's plugin
        // comes first: the application asks for it a few milliseconds from now.
        std::thread([platform] {
            // Looked up here too: on the window's thread it held the application's start.
            const std::string plugins = QFile::encodeName(QLibraryInfo::path(QLibraryInfo::PluginsPath)).toStdString();
            dlopen((plugins + "/" + platform).c_str(), RTLD_NOW | RTLD_LOCAL);
            std::vector<std::string> files{"iconengines/libqsvgicon.so"};
            for (std::string &format : imageFormatFiles(plugins)) files.push_back(std::move(format));
            for (const std::string &file : files) dlopen((plugins + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
        }).detach();
        // The table of the program's texts is built on its first look-up; the first window's
        // every label looks texts up. (Only the table: a look-up without a language reads the
        // settings, which are not named yet.)
        std::thread([] { L10n::allKeys(); }).detach();
        // What needs the application object waits for it on threads of its own, made now: made
        // once the application was, they began a few tenths of a millisecond later, and the
        // window's first text waits for the fonts.
        // Font engines are kept per thread, but the font database, whether medium draws as
        // regular, the fallback families of each family (fontconfig sorts every font for them)
        // and the image format plugins' list are shared: made here, the window's first text and
        // the menu bar's icon find them ready.
        std::thread([] {
            applicationMade.acquire();
            mediumDrawsAsRegular();
            QFontMetricsF(QGuiApplication::font()).height();
            QFontMetricsF(QFontDatabase::systemFont(QFontDatabase::FixedFont)).height();
            QImageReader::supportedImageFormats();
        }).detach();
        std::thread([] {
            applicationMade.acquire();
            // Qt lists the icon engine plugins the first time an icon is made from a file or
            // the icon theme is named; the window's thread did it (a fifth of a millisecond)
            // before the window was built. Listed here, making the window's own icon, as the
            // window does later.
            if (const QString icon = QStringLiteral(":/lumenkite/icons/app.svg"); QFile::exists(icon))
                QIcon{icon};
            // The accessibility bridge looks the session bus up while the first window is
            // built, and connecting took a few milliseconds on the window's thread. The
            // connection made here is the one every later caller gets.
            QDBusConnection::sessionBus();
        }).detach();
        // The state lists the mounted volumes before the window is made (and lists them itself
        // should it get there first).
        VideoScanner::readMountedVolumesAhead();
        // fontconfig sets its default configuration atomically, so the GUI thread's own first
        // call either finds this one or, if it comes first, this one is dropped.
        FcInit();
    }).detach();
}

void startApplicationWarmUp() { applicationMade.release(2); }
