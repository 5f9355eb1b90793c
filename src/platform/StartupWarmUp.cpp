#include "StartupWarmUp.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QStringList>

#include <fontconfig/fontconfig.h>

#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

namespace {

// The plugin file of the display platform Qt is going to use: the one QT_QPA_PLATFORM names
// first, else Qt's default. A wrong guess costs only a library opened for nothing.
QString platformPluginFile()
{
    QByteArray name = qgetenv("QT_QPA_PLATFORM").split(';').value(0).split(':').value(0);
    if (name.isEmpty()) name = qgetenv("XDG_SESSION_TYPE") == "wayland" && qEnvironmentVariableIsSet("WAYLAND_DISPLAY")
                                   ? "wayland" : "xcb";
    if (name == "wayland") name = "wayland-generic";
    return QStringLiteral("platforms/libq%1.so").arg(QString::fromLatin1(name));
}

std::vector<std::string> pluginPaths()
{
    const QDir plugins(QLibraryInfo::path(QLibraryInfo::PluginsPath));
    QStringList files{platformPluginFile(), QStringLiteral("iconengines/libqsvgicon.so")};
    for (const QString &format : QDir(plugins.filePath(QStringLiteral("imageformats")))
                                     .entryList({QStringLiteral("*.so")}, QDir::Files, QDir::Name))
        files << QStringLiteral("imageformats/") + format;
    std::vector<std::string> paths;
    for (const QString &file : files) paths.push_back(QFile::encodeName(plugins.filePath(file)).toStdString());
    return paths;
}

} // namespace

void startStartupWarmUp()
{
    // fontconfig sets its default configuration atomically, so the GUI thread's own first
    // call either finds this one or, if it comes first, this one is dropped.
    std::thread([] { FcInit(); }).detach();
    // The loader opens each library once; Qt's own later opening of the same file finds it
    // loaded. The handles are kept: Qt keeps its plugins loaded too.
    std::thread([paths = pluginPaths()] {
        for (const std::string &path : paths) dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }).detach();
}
