#include "NativePlayerBackend.h"

#include "PlatformPlayer.h"

#include <QCoreApplication>
#include <QList>
#include <QPointer>
#include <QThreadPool>

#include <atomic>
#include <mutex>

#include <dlfcn.h>

namespace {
std::once_flag started;
std::atomic<bool> ready{false};
std::atomic<bool> initialised{false};
std::function<void()> hold;

struct Waiter {
    QPointer<QObject> context;
    std::function<void()> ready;
};
// GUI thread only.
QList<Waiter> &waiters()
{
    static QList<Waiter> list;
    return list;
}

void runWaiters()
{
    const QList<Waiter> due = std::exchange(waiters(), {});
    for (const Waiter &w : due)
        if (w.context)
            w.ready();
}

// GStreamer's own entry points, looked up in the library the platform player links: the
// program does not link it, and a machine without it only loses the platform player.
void initialiseGStreamer()
{
    void *lib = ::dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return;
    using IsInitialized = int (*)();
    using InitCheck = int (*)(int *, char ***, void **);
    using ErrorFree = void (*)(void *);
    const auto isInitialized = reinterpret_cast<IsInitialized>(::dlsym(lib, "gst_is_initialized"));
    const auto initCheck = reinterpret_cast<InitCheck>(::dlsym(lib, "gst_init_check"));
    if (!isInitialized || !initCheck || isInitialized())
        return;
    // Thread-safe, and a later call (the platform player's own) returns at once.
    void *error = nullptr;
    if (initCheck(nullptr, nullptr, &error))
        initialised = true;
    else if (error)
        if (const auto errorFree = reinterpret_cast<ErrorFree>(::dlsym(lib, "g_error_free")))
            errorFree(error);
}
} // namespace

void NativePlayerBackend::prepare()
{
    std::call_once(started, [] {
        // Qt's FFmpeg media backend crashes on machines without a sound device. Chosen here,
        // before the worker starts, so the environment is not written while it reads it.
        if (qgetenv("QT_MEDIA_BACKEND") != "gstreamer")
            qputenv("QT_MEDIA_BACKEND", "gstreamer");
        QThreadPool::globalInstance()->start([] {
            if (hold)
                hold();
            initialiseGStreamer();
            // The platform player's module, with Qt Multimedia and the sound libraries it links,
            // and Qt Multimedia's backend.
            if (const PlatformPlayers *players = platformPlayers())
                players->prepare();
            ready = true;
            if (QCoreApplication *app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, &runWaiters, Qt::QueuedConnection);
        });
    });
}

bool NativePlayerBackend::isReady() { return ready; }

void NativePlayerBackend::whenReady(QObject *context, std::function<void()> run)
{
    if (ready) {
        run();
        return;
    }
    waiters().append({context, std::move(run)});
    prepare();
}

bool NativePlayerBackend::initialisedGStreamer() { return initialised; }

void NativePlayerBackend::holdPreparationWith(std::function<void()> h) { hold = std::move(h); }
