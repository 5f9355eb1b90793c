/*
 * Locates the program's companion files and loads its modules. findCompanionFile tries beside the
 * program, then the compiled-in install folder relative to it, then the build copy, and returns
 * the first usable path or an empty string; loadCompanionModule finds a module that way, opens it
 * with dlopen and asks its entry point for the table of a version.
 */
#include "platform/CompanionFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace {

bool usable(const QString &path, bool executable)
{
    const QFileInfo info(path);
    return info.isFile() && (!executable || info.isExecutable());
}

} // namespace

QString findCompanionFile(const QString &name, const QString &buildCopy, bool executable)
{
    QString programDir;
    if (QCoreApplication::instance()) {
        programDir = QCoreApplication::applicationDirPath();
        const QString beside = programDir + "/" + name;
        if (usable(beside, executable)) return beside;
#ifdef LK_COMPANION_INSTALL_DIR
        // Relative to the program's own folder, so that any prefix (or a staging DESTDIR) works.
        const QString installed = QDir::cleanPath(programDir + "/" LK_COMPANION_INSTALL_DIR "/" + name);
        if (usable(installed, executable)) return installed;
#endif
    }
#ifdef LK_BUILD_DIR
    // An installed program must never pick up a file from some developer's build tree.
    const QString buildDir = QStringLiteral(LK_BUILD_DIR);
    // With no application object, programDir stays empty and counts as the build tree; otherwise,
    // for a build folder /b, the program folders /b and /b/bin match but /bx does not.
    const bool inBuildTree = programDir.isEmpty() || programDir == buildDir || programDir.startsWith(buildDir + "/");
    if (inBuildTree && !buildCopy.isEmpty() && usable(buildCopy, executable)) return buildCopy;
#endif
    return {};
}

const void *loadCompanionModule(const QString &fileName, const QString &buildCopy, const char *entry, int version,
                                const char *withoutIt)
{
    const QString path = findCompanionFile(fileName, buildCopy, false);
    if (path.isEmpty()) {
        qWarning("the module %s was not found: %s", qUtf8Printable(fileName), withoutIt);
        return nullptr;
    }
    // RTLD_NOW resolves every symbol at once, so a module missing one fails here; RTLD_LOCAL keeps
    // its symbols out of other libraries' lookups.
    void *module = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        qWarning("cannot load %s: %s", qUtf8Printable(path), dlerror());
        return nullptr;
    }
    using Entry = const void *(*)(int);
    const auto open = reinterpret_cast<Entry>(dlsym(module, entry));
    const void *table = open ? open(version) : nullptr;
    if (!table) qWarning("%s is not this program's module: %s", qUtf8Printable(path), withoutIt);
    return table;
}
