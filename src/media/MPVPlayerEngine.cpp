#include "MPVPlayerEngine.h"

#include "LibMPVLibrary.h"
#include "MPVMachine.h"

#include "library/FileNames.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMutex>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {
std::atomic<int> g_liveEngines{0};

// Ids of observed properties and of answers to property requests.
enum Reply : quint64 {
    observedTimePosition = 1,
    observedDuration,
    observedPause,
    startingPath,
    loadedPath,
    idleAfterError,
    observedWidth,
    observedHeight,
    observedRotation,
    // A command or a property set: each is answered once, in the order sent.
    request,
};

// Players being destroyed, each on a thread of its own: destroying one waits for mpv's core
// to stop, and a core that waits on a device would hold whoever destroys it. Never destroyed
// themselves (threads may still be ending when the program does).
std::mutex &g_endingLock = *new std::mutex;
std::condition_variable &g_endingChanged = *new std::condition_variable;
int g_ending = 0;

// At the program's end, players being destroyed are given a few seconds to finish, so that
// what they hold is let go of; a core that does not stop does not keep the program.
void waitForEndingPlayers()
{
    std::unique_lock lock(g_endingLock);
    g_endingChanged.wait_for(lock, std::chrono::seconds(5), [] { return g_ending == 0; });
}
} // namespace

int MPVPlayerEngine::liveEngineCount() { return g_liveEngines.load(); }

MPVPlayerEngine::MPVPlayerEngine(LibMPVLibrary *lib, QObject *parent) : QObject(parent), m_lib(lib) {}

std::unique_ptr<MPVPlayerEngine> MPVPlayerEngine::create(QObject *parent)
{
    LibMPVLibrary *lib = LibMPVLibrary::shared();
    if (!lib)
        return nullptr;
    std::optional<Spare> spare = takeSpare();
    mpv_handle *handle = spare ? spare->handle : startPlayer(lib);
    if (!handle)
        return nullptr;
    std::unique_ptr<MPVPlayerEngine> engine(new MPVPlayerEngine(lib, parent));
    if (spare)
        engine->m_preparedRendering = std::move(spare->rendering);
    engine->adopt(handle);
    return engine;
}

mpv_handle *MPVPlayerEngine::startPlayer(LibMPVLibrary *lib)
{
    mpv_handle *handle = lib->mpvCreate();
    if (!handle)
        return nullptr;
    static const char *const options[][2] = {
        {"vo", "libmpv"},
        {"keep-open", "yes"},
        {"idle", "yes"},
        {"osc", "no"},
        {"osd-level", "0"},
        {"input-default-bindings", "no"},
        {"input-vo-keyboard", "no"},
        {"sub-auto", "fuzzy"},
        {"audio-client-name", "Lumenkite"},
        {"ytdl", "no"},
        {"pause", "yes"},
        // A machine without a sound device still plays the picture on mpv's own clock.
        {"audio-fallback-to-null", "yes"},
    };
    for (const auto &opt : options)
        lib->mpvSetOptionString(handle, opt[0], opt[1]);
    // Only what the machine has is tried: each decoder or sound system missing would be said
    // on the terminal.
    const MPVMachine::Devices &devices = MPVMachine::devices();
    const QByteArray hwdec = MPVMachine::hardwareDecoding(devices).toUtf8();
    lib->mpvSetOptionString(handle, "hwdec", hwdec.constData());
    // The picture's hardware bridges are loaded with the renderer, whatever decodes.
    if (hwdec == "no") lib->mpvSetOptionString(handle, "gpu-hwdec-interop", "no");
    // The sound outputs are named: left to itself mpv goes on to SDL's, whose start waited
    // without bound on a machine without a sound device, and mpv's core with it.
    lib->mpvSetOptionString(handle, "ao", MPVMachine::audioOutputs(devices).toUtf8().constData());
    if (lib->mpvInitialize(handle) < 0) {
        destroyPlayer(lib, handle);
        return nullptr;
    }
    return handle;
}

void MPVPlayerEngine::destroyPlayer(LibMPVLibrary *lib, mpv_handle *handle)
{
    if (!lib || !handle)
        return;
    static const bool waitsAtExit = [] { return std::atexit(waitForEndingPlayers) == 0; }();
    (void)waitsAtExit;
    {
        std::lock_guard lock(g_endingLock);
        ++g_ending;
    }
    std::thread([lib, handle] {
        lib->mpvTerminateDestroy(handle);
        std::lock_guard lock(g_endingLock);
        --g_ending;
        g_endingChanged.notify_all();
    }).detach();
}

void MPVPlayerEngine::adopt(mpv_handle *handle)
{
    m_handle = handle;
    m_lib->mpvSetWakeupCallback(m_handle, &MPVPlayerEngine::wakeup, this);
    // A spare player may hold events from before it was taken.
    QMetaObject::invokeMethod(this, &MPVPlayerEngine::drainEvents, Qt::QueuedConnection);
    static const struct {
        Reply id;
        const char *name;
        mpv_format format;
    } observed[] = {
        {observedTimePosition, "time-pos", MPV_FORMAT_DOUBLE},
        {observedDuration, "duration", MPV_FORMAT_DOUBLE},
        {observedPause, "pause", MPV_FORMAT_FLAG},
        {observedWidth, "video-out-params/dw", MPV_FORMAT_DOUBLE},
        {observedHeight, "video-out-params/dh", MPV_FORMAT_DOUBLE},
        {observedRotation, "current-tracks/video/demux-rotation", MPV_FORMAT_DOUBLE},
    };
    for (const auto &property : observed)
        m_lib->mpvObserveProperty(m_handle, property.id, property.name, property.format);
    ++g_liveEngines;
}

// ---- the spare player ----

namespace {
QMutex g_spareLock;
// Never destroyed: a spare still there when the program ends goes with the process, rather
// than being shut down after the windowing system it may hold a surface of.
std::optional<MPVPlayerEngine::Spare> &g_spare = *new std::optional<MPVPlayerEngine::Spare>;
bool g_spareStarting = false;
} // namespace

bool MPVPlayerEngine::prepareSpare()
{
    LibMPVLibrary *lib = LibMPVLibrary::shared();
    if (!lib)
        return false;
    {
        QMutexLocker lock(&g_spareLock);
        if (g_spare || g_spareStarting)
            return true;
        g_spareStarting = true;
    }
    mpv_handle *handle = startPlayer(lib);
    QMutexLocker lock(&g_spareLock);
    g_spareStarting = false;
    if (!handle)
        return false;
    if (!g_spare) {
        g_spare = Spare{handle, nullptr};
        return true;
    }
    // A spare taken before was given back while this one started. That one stays: it may hold
    // a render surface, which must not be freed on this thread (nor its player left running);
    // this one, with none, is shut down.
    lock.unlock();
    destroyPlayer(lib, handle);
    return true;
}

std::optional<MPVPlayerEngine::Spare> MPVPlayerEngine::takeSpare()
{
    QMutexLocker lock(&g_spareLock);
    return std::exchange(g_spare, std::nullopt);
}

void MPVPlayerEngine::putSpare(Spare spare)
{
    {
        QMutexLocker lock(&g_spareLock);
        if (!g_spare) {
            g_spare = std::move(spare);
            return;
        }
    }
    // Another was started meanwhile. This one is shut down on the window's thread, where its
    // render surface belongs.
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [spare = std::move(spare)]() mutable { stopPlayer(LibMPVLibrary::shared(), spare); },
                                  Qt::QueuedConnection);
}

bool MPVPlayerEngine::hasSpare(bool withRendering)
{
    QMutexLocker lock(&g_spareLock);
    return g_spare && (!withRendering || g_spare->rendering);
}

void MPVPlayerEngine::discardSpare()
{
    if (std::optional<Spare> spare = takeSpare())
        stopPlayer(LibMPVLibrary::shared(), *spare);
}

void MPVPlayerEngine::stopPlayer(LibMPVLibrary *lib, Spare &spare)
{
    spare.rendering.reset(); // the render surface goes before the player it belongs to
    destroyPlayer(lib, spare.handle);
    spare.handle = nullptr;
}

MPVPlayerEngine::~MPVPlayerEngine() { shutdown(); }

void MPVPlayerEngine::shutdown()
{
    // The render context must go before the player it belongs to.
    if (MPVRenderHost *layer = activeLayer())
        layer->tearDown();
    m_preparedRendering.reset();
    m_layer = nullptr;
    m_layerObject.clear();
    if (m_handle) {
        m_lib->mpvSetWakeupCallback(m_handle, nullptr, nullptr);
        destroyPlayer(m_lib, std::exchange(m_handle, nullptr));
        m_unanswered = 0;
        --g_liveEngines;
    }
    m_pendingLoad.reset();
    m_resume.reset();
    m_loadedURL.clear();
}

void MPVPlayerEngine::wakeup(void *ctx)
{
    // libmpv's thread: only hand over to the GUI thread. The callback is removed before
    // the engine goes away, so `ctx` is alive here.
    auto *engine = static_cast<MPVPlayerEngine *>(ctx);
    QMetaObject::invokeMethod(engine, &MPVPlayerEngine::drainEvents, Qt::QueuedConnection);
}

void MPVPlayerEngine::drainEvents()
{
    while (m_handle) {
        mpv_event *event = m_lib->mpvWaitEvent(m_handle, 0);
        if (!event || event->event_id == MPV_EVENT_NONE || event->event_id == MPV_EVENT_SHUTDOWN)
            break;
        handleEvent(*event);
    }
}

void MPVPlayerEngine::awaitAnswers()
{
    QDeadlineTimer deadline(10000);
    while (m_handle && m_unanswered > 0 && !deadline.hasExpired()) {
        mpv_event *event = m_lib->mpvWaitEvent(m_handle, 0.05);
        if (!event || event->event_id == MPV_EVENT_SHUTDOWN)
            break;
        if (event->event_id != MPV_EVENT_NONE)
            handleEvent(*event);
    }
}

void MPVPlayerEngine::requestProperty(quint64 reply, const char *name, int format)
{
    // Answers come back in the order asked, after the events already on their way.
    if (m_lib->mpvGetPropertyAsync(m_handle, reply, name, mpv_format(format)) < 0) {
        mpv_event failed{};
        failed.event_id = MPV_EVENT_GET_PROPERTY_REPLY;
        failed.error = MPV_ERROR_GENERIC;
        failed.reply_userdata = reply;
        handleEvent(failed);
    }
}

void MPVPlayerEngine::handleEvent(const mpv_event &event)
{
    // The path and the idle state are asked for without waiting: reading them waited while
    // libmpv opened the file.
    switch (event.event_id) {
    case MPV_EVENT_START_FILE:
        requestProperty(startingPath, "path", MPV_FORMAT_STRING);
        break;
    case MPV_EVENT_FILE_LOADED:
        requestProperty(loadedPath, "path", MPV_FORMAT_STRING);
        break;
    case MPV_EVENT_COMMAND_REPLY:
    case MPV_EVENT_SET_PROPERTY_REPLY:
        if (event.reply_userdata == request && m_unanswered > 0)
            --m_unanswered;
        break;
    case MPV_EVENT_END_FILE: {
        const auto *end = static_cast<const mpv_event_end_file *>(event.data);
        // Only a failure that left the player idle is the current file's: when
        // another file is already on its way, this error belongs to an older one.
        if (!end || end->reason != MPV_END_FILE_REASON_ERROR)
            break;
        // The end forced by a surface hand-over is not the file's fault.
        if (m_forcedEnds > 0) {
            --m_forcedEnds;
            break;
        }
        requestProperty(idleAfterError, "idle-active", MPV_FORMAT_FLAG);
        break;
    }
    case MPV_EVENT_PROPERTY_CHANGE:
    case MPV_EVENT_GET_PROPERTY_REPLY: {
        const auto *property = static_cast<const mpv_event_property *>(event.data);
        const bool has = event.error >= 0 && property && property->data && property->format != MPV_FORMAT_NONE;
        const auto number = [&]() -> std::optional<double> {
            if (has && property->format == MPV_FORMAT_DOUBLE)
                return *static_cast<const double *>(property->data);
            return std::nullopt;
        };
        const auto flag = [&]() -> std::optional<bool> {
            if (has && property->format == MPV_FORMAT_FLAG)
                return *static_cast<const int *>(property->data) != 0;
            return std::nullopt;
        };
        const auto text = [&]() -> std::optional<QString> {
            if (has && property->format == MPV_FORMAT_STRING)
                return FileNames::decode(*static_cast<char *const *>(property->data));
            return std::nullopt;
        };
        switch (event.reply_userdata) {
        case observedTimePosition: m_timePosition = number(); break;
        case observedDuration: m_fileDuration = number(); break;
        case observedPause: m_paused = flag(); break;
        case observedWidth:
        case observedHeight:
        case observedRotation: {
            const double value = number().value_or(0);
            double &field = event.reply_userdata == observedWidth    ? m_videoShape.width
                            : event.reply_userdata == observedHeight ? m_videoShape.height
                                                                     : m_videoShape.rotation;
            if (field != value) {
                field = value;
                // The software renderer draws at the picture's shape.
                if (MPVRenderHost *layer = activeLayer(); layer && !layer->isTornDown())
                    layer->redrawIfActive();
            }
            break;
        }
        case startingPath: m_loadingPath = text().value_or(QString()); break;
        case loadedPath: fileLoadedAs(text().value_or(m_loadingPath)); break;
        case idleAfterError:
            if (flag().value_or(true))
                fileEndedInError();
            break;
        default: break;
        }
        break;
    }
    default:
        break;
    }
}

void MPVPlayerEngine::fileLoadedAs(const QString &path)
{
    m_forcedEnds = 0;
    if (m_seekOnLoad > 0)
        seek(m_seekOnLoad);
    m_seekOnLoad = 0;
    if (m_resume) {
        m_resume.reset();
        return; // the same file again, already announced
    }
    emit fileLoaded(path);
}

void MPVPlayerEngine::fileEndedInError()
{
    if (!m_resume)
        emit fileFailed(m_loadingPath);
}

void MPVPlayerEngine::command(const QStringList &args)
{
    if (!m_handle)
        return;
    std::vector<QByteArray> storage;
    storage.reserve(args.size());
    std::vector<const char *> argv;
    for (const QString &a : args) {
        storage.push_back(FileNames::encode(a)); // file names keep their exact bytes
        argv.push_back(storage.back().constData());
    }
    argv.push_back(nullptr);
    if (m_lib->mpvCommandAsync(m_handle, request, argv.data()) >= 0)
        ++m_unanswered;
    if (!args.isEmpty() && args.first() == QLatin1String("stop"))
        m_loadedURL.clear();
}

MPVRenderHost *MPVPlayerEngine::activeLayer() const { return m_layerObject ? m_layer : nullptr; }

void MPVPlayerEngine::setActiveLayer(MPVRenderHost *layer)
{
    MPVRenderHost *previous = activeLayer();
    if (previous == layer)
        return;
    if (previous)
        previous->tearDown();
    m_layer = layer;
    m_layerObject = layer ? layer->hostObject() : nullptr;
}

void MPVPlayerEngine::load(const QUrl &url, bool autoplay)
{
    MPVRenderHost *layer = activeLayer();
    if (layer && layer->hasRenderContext() && !layer->isTornDown()) {
        m_pendingLoad.reset();
        loadNow(url, autoplay);
        return;
    }
    m_pendingLoad = PendingLoad{url, autoplay};
    if (layer && !layer->isTornDown())
        layer->redrawIfActive();
}

void MPVPlayerEngine::loadNow(const QUrl &url, bool autoplay)
{
    setFlag("pause", !autoplay);
    m_seekOnLoad = 0;
    m_resume.reset();
    m_loadedURL = url;
    command({QStringLiteral("loadfile"), url.isLocalFile() ? url.toLocalFile() : url.toString(),
             QStringLiteral("replace")});
    if (MPVRenderHost *layer = activeLayer(); layer && !layer->isTornDown())
        layer->redrawIfActive();
    scheduleRedraws();
}

void MPVPlayerEngine::scheduleRedraws()
{
    // The first frame of a paused file appears without any update from libmpv.
    QPointer<MPVPlayerEngine> self(this);
    auto redraw = [self] {
        if (!self)
            return;
        if (MPVRenderHost *layer = self->activeLayer(); layer && !layer->isTornDown())
            layer->redrawIfActive();
    };
    QTimer::singleShot(60, this, redraw);
    QTimer::singleShot(60 + 180, this, redraw);
    QTimer::singleShot(60 + 180 + 400, this, redraw);
}

void MPVPlayerEngine::renderContextReady()
{
    if (m_pendingLoad) {
        const PendingLoad load = *m_pendingLoad;
        m_pendingLoad.reset();
        m_resume.reset();
        loadNow(load.url, load.autoPlay);
        return;
    }
    // Freeing the previous surface's render context switched libmpv's video off, which
    // also ends a file without audio. Reopen the file where it was, in the same state.
    if (m_resume) {
        const Resume resume = *m_resume;
        loadNow(resume.url, !resume.paused);
        m_seekOnLoad = resume.position > 0 ? resume.position : 0;
        m_resume = resume; // cleared once the file has loaded again
        return;
    }
    if (MPVRenderHost *layer = activeLayer(); layer && !layer->isTornDown())
        layer->redrawIfActive();
}

void MPVPlayerEngine::renderContextWillBeFreed()
{
    if (!m_handle || m_loadedURL.isEmpty())
        return;
    // Freeing the context ends a file without audio with an error; that end is ours.
    ++m_forcedEnds;
    if (m_resume)
        return; // still bringing the file back from the previous hand-over
    Resume resume;
    resume.url = m_loadedURL;
    resume.position = m_timePosition.value_or(0);
    resume.paused = m_paused.value_or(true);
    m_resume = resume;
}

QString MPVPlayerEngine::seekArgument(double seconds)
{
    if (std::isnan(seconds) || seconds < 0)
        seconds = 0;
    return QString::number(seconds, 'f', 3);
}

void MPVPlayerEngine::seek(double seconds)
{
    command({QStringLiteral("seek"), seekArgument(seconds), QStringLiteral("absolute")});
}

bool MPVPlayerEngine::setProperty(const char *name, int format, void *value)
{
    if (!m_handle || m_lib->mpvSetPropertyAsync(m_handle, request, name, mpv_format(format), value) < 0)
        return false;
    ++m_unanswered;
    return true;
}

void MPVPlayerEngine::setFlag(const char *name, bool value)
{
    int v = value ? 1 : 0;
    if (setProperty(name, MPV_FORMAT_FLAG, &v) && std::strcmp(name, "pause") == 0)
        m_paused = value; // as asked, before libmpv reports it
}

void MPVPlayerEngine::setDouble(const char *name, double value) { setProperty(name, MPV_FORMAT_DOUBLE, &value); }

void MPVPlayerEngine::setString(const char *name, const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    const char *text = utf8.constData();
    setProperty(name, MPV_FORMAT_STRING, &text);
}

std::optional<bool> MPVPlayerEngine::getFlag(const char *name)
{
    awaitAnswers();
    if (!m_handle)
        return std::nullopt;
    int v = 0;
    if (m_lib->mpvGetProperty(m_handle, name, MPV_FORMAT_FLAG, &v) < 0)
        return std::nullopt;
    return v != 0;
}

std::optional<double> MPVPlayerEngine::getDouble(const char *name)
{
    awaitAnswers();
    if (!m_handle)
        return std::nullopt;
    double v = 0;
    if (m_lib->mpvGetProperty(m_handle, name, MPV_FORMAT_DOUBLE, &v) < 0)
        return std::nullopt;
    return v;
}

std::optional<QString> MPVPlayerEngine::getString(const char *name)
{
    awaitAnswers();
    if (!m_handle)
        return std::nullopt;
    char *v = m_lib->mpvGetPropertyString(m_handle, name);
    if (!v)
        return std::nullopt;
    QString out = FileNames::decode(v);
    m_lib->mpvFree(v);
    return out;
}
