/*
 * Opens libmpv at run time and fills the object's function pointers by symbol name, so the program
 * runs without it installed. `shared()` builds the single process-wide instance once from
 * `defaultCandidates()`, unless the tool is hidden, and never frees it. `load()` walks the
 * candidates in order and keeps the first library that opens only if every entry point resolves.
 */
#include "LibMPVLibrary.h"

#include "library/HiddenTools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>

namespace {
// The `dlsym` result is cast to the pointer type of `out`; a missing symbol leaves `out` null and
// gives false.
template <typename T>
bool resolve(void *dl, const char *name, T &out)
{
    out = reinterpret_cast<T>(::dlsym(dl, name));
    return out != nullptr;
}
} // namespace

QStringList LibMPVLibrary::defaultCandidates()
{
    const QStringList names{QStringLiteral("libmpv.so.2"), QStringLiteral("libmpv.so.1")};
    QStringList out;
    // The application's folder is known only once a `QCoreApplication` exists; without one the
    // list starts with the bare names.
    if (QCoreApplication::instance()) {
        const QString appLib = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../lib");
        const QString appLocal = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/lib");
        for (const QString &dir : {appLocal, appLib})
            for (const QString &n : names)
                out << dir + '/' + n;
    }
    out << names;
    for (const QString &n : names)
        out << QStringLiteral("/usr/local/lib/") + n;
    return out;
}

std::unique_ptr<LibMPVLibrary> LibMPVLibrary::load(const QStringList &candidates)
{
    for (const QString &path : candidates) {
        const bool bare = !path.contains('/');
        // Only a bare name skips the existence check: it names no file, and the loader resolves it
        // along its own search path.
        if (!bare && !QFileInfo::exists(path))
            continue;
        // RTLD_NOW binds every symbol at open, so a library whose own dependencies are broken
        // fails here and the next candidate is tried.
        void *dl = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!dl)
            continue;
        // The handle is owned at once, so the destructor closes it on every return below.
        std::unique_ptr<LibMPVLibrary> lib(new LibMPVLibrary);
        lib->m_dl = dl;
        lib->loadedPath = path;
        // The `&&` chain stops at the first missing symbol, leaving the later pointers null.
        const bool complete =
            resolve(dl, "mpv_create", lib->mpvCreate) && resolve(dl, "mpv_initialize", lib->mpvInitialize)
            && resolve(dl, "mpv_terminate_destroy", lib->mpvTerminateDestroy)
            && resolve(dl, "mpv_set_option_string", lib->mpvSetOptionString)
            && resolve(dl, "mpv_command_async", lib->mpvCommandAsync)
            && resolve(dl, "mpv_set_property_async", lib->mpvSetPropertyAsync)
            && resolve(dl, "mpv_get_property_async", lib->mpvGetPropertyAsync)
            && resolve(dl, "mpv_observe_property", lib->mpvObserveProperty)
            && resolve(dl, "mpv_wait_event", lib->mpvWaitEvent)
            && resolve(dl, "mpv_set_wakeup_callback", lib->mpvSetWakeupCallback)
            && resolve(dl, "mpv_get_property", lib->mpvGetProperty)
            && resolve(dl, "mpv_get_property_string", lib->mpvGetPropertyString)
            && resolve(dl, "mpv_free", lib->mpvFree)
            && resolve(dl, "mpv_render_context_create", lib->mpvRenderContextCreate)
            && resolve(dl, "mpv_render_context_set_update_callback", lib->mpvRenderContextSetUpdateCallback)
            && resolve(dl, "mpv_render_context_render", lib->mpvRenderContextRender)
            && resolve(dl, "mpv_render_context_free", lib->mpvRenderContextFree);
        if (!complete)
            return nullptr; // the destructor closes it; a half library is no library
        return lib;
    }
    return nullptr;
}

LibMPVLibrary *LibMPVLibrary::shared()
{
    // Searched once; never closed, since engines may outlive any owner we could name.
    static LibMPVLibrary *instance = isToolHidden("libmpv") ? nullptr : load(defaultCandidates()).release();
    return instance;
}

LibMPVLibrary::~LibMPVLibrary()
{
    if (m_dl)
        ::dlclose(m_dl);
}
