#include "VideoPlayerController.h"

#include "LibMPVLibrary.h"
#include "MPVPlayerEngine.h"
#include "FFmpegMedia.h"
#include "NativeDecodability.h"
#include "NativePlayerBackend.h"
#include "library/FileNames.h"
#include "library/Models.h"
#include "library/PoolThreads.h"
#include "platform/MemoryTuning.h"

#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <QFutureWatcher>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <utility>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {
constexpr int kNativeTickMs = 80;
constexpr int kDecodePollMs = 100;
constexpr int kDecodePollLimit = 15;
constexpr int kVideoStreamGracePolls = 10;
constexpr int kMPVPollMs = 100;
constexpr int kReleaseMemoryDelayMs = 1000;

// The planes of a platform player's frame as a picture.
QImage planesImage(const PlatformVideoFrame::Planes &p)
{
    return lkmedia::scaledToImage(AVPixelFormat(p.pixelFormat), p.width, p.height, p.data, p.strides, p.width, p.height);
}
} // namespace

bool VideoPlayerController::isNativeExtension(const QUrl &url)
{
    const QString ext = QFileInfo(url.path()).suffix().toLower();
    return VideoFile::nativeVideoExtensions().contains(ext);
}

VideoPlayerController::VideoPlayerController(QObject *parent) : QObject(parent)
{
    // The platform player is made when a file first needs it: loading the media backend
    // (on a first start it also surveys the system's plugins) held the window's first
    // appearance up by a good part of a second.
    m_nativeTick.setInterval(kNativeTickMs);
    connect(&m_nativeTick, &QTimer::timeout, this, &VideoPlayerController::onNativeTick);
    m_nativeTick.start();
    m_decodeCheck.setInterval(kDecodePollMs);
    connect(&m_decodeCheck, &QTimer::timeout, this, &VideoPlayerController::decodeCheckStep);
    m_releaseMemory.setSingleShot(true);
    m_releaseMemory.setInterval(kReleaseMemoryDelayMs);
    connect(&m_releaseMemory, &QTimer::timeout, this, [] { releaseFreeMemorySoon(); });
    m_mpvPoll.setInterval(kMPVPollMs);
    connect(&m_mpvPoll, &QTimer::timeout, this, &VideoPlayerController::pollMPV);
}

VideoPlayerController::~VideoPlayerController()
{
    teardown();
    if (m_player)
        std::exchange(m_player, nullptr)->release(false);
}

PlatformPlayer *VideoPlayerController::nativePlayer()
{
    if (m_player)
        return m_player;
    NativePlayerBackend::prepare(); // done by now; it also chooses Qt's GStreamer backend
    const PlatformPlayers *players = platformPlayers();
    if (!players)
        return nullptr;
    PlatformPlayer::Handlers handlers;
    handlers.frame = [this](const PlatformVideoFrame &frame) {
        if (m_isUsingMPV)
            return;
        m_lastFrame = frame;
        m_still = QImage();
        ++m_stillGeneration; // the player's own frames win over a still being decoded
        emit videoFrameChanged();
    };
    handlers.ended = [this] { onNativeEnd(); };
    handlers.failed = [this] { onNativeError(); };
    m_player = players->create(std::move(handlers));
    m_player->setVolume(m_isMuted ? 0.0f : m_volume);
    m_player->setPlaybackRate(m_playbackRate);
    return m_player;
}

void VideoPlayerController::releaseNativePlayer()
{
    // (Let go of later: this may run inside the player's own signal.)
    if (m_player)
        std::exchange(m_player, nullptr)->release(true);
}

// --- published fields: written only on real changes ---

void VideoPlayerController::setUsingMPV(bool v)
{
    if (m_isUsingMPV != v) {
        m_isUsingMPV = v;
        emit isUsingMPVChanged(v);
    }
}
void VideoPlayerController::setCanPlay(bool v)
{
    if (m_canPlayCurrentFile != v) {
        m_canPlayCurrentFile = v;
        emit canPlayCurrentFileChanged(v);
    }
}
void VideoPlayerController::setPlaying(bool v)
{
    if (m_isPlaying != v) {
        m_isPlaying = v;
        emit isPlayingChanged(v);
    }
}
void VideoPlayerController::setCurrentTime(double v)
{
    if (m_currentTime != v) {
        m_currentTime = v;
        emit currentTimeChanged(v);
    }
}
void VideoPlayerController::setDuration(double v)
{
    if (m_duration != v) {
        m_duration = v;
        emit durationChanged(v);
    }
}
void VideoPlayerController::setMuted(bool v)
{
    if (m_isMuted != v) {
        m_isMuted = v;
        emit isMutedChanged(v);
    }
}
void VideoPlayerController::bumpSurfaceToken()
{
    ++m_surfaceRefreshToken;
    emit surfaceRefreshTokenChanged(m_surfaceRefreshToken);
}

void VideoPlayerController::setLooping(bool looping)
{
    if (m_mpvEngine)
        m_mpvEngine->setString("loop-file", looping ? QStringLiteral("inf") : QStringLiteral("no"));
    if (m_isLooping != looping) {
        m_isLooping = looping;
        emit isLoopingChanged(looping);
    }
}

// --- loading ---

void VideoPlayerController::load(const QUrl &url, bool forceMPV, bool autoplay, bool forceReload, double startAt)
{
    if (m_tornDown)
        return;
    const double start = std::isfinite(startAt) ? startAt : 0;
    if (!forceReload && url == m_currentURL && !(forceMPV && !m_isUsingMPV)) {
        if (start > 0.1)
            seek(start);
        if (autoplay && !m_isPlaying)
            play();
        return;
    }

    m_nativePending = false;
    // Another file, or none, gets a new platform player: stopping this one or changing its
    // source waits on this thread for GStreamer to settle the pipeline (tens of milliseconds
    // for a file that opened, a whole second for one that failed or is still opening), while
    // a player let go of is gone at once, and its decoders' memory with it.
    releaseNativePlayer();
    if (m_mpvEngine)
        m_mpvEngine->setFlag("pause", true);
    m_mpvPoll.stop();
    m_decodeCheck.stop();
    ++m_loadGeneration;
    m_mpvPendingStart = 0;
    setPlaying(false);
    setCurrentTime(std::max(0.0, start));
    setDuration(0);
    m_currentURL = url;
    m_lastFrame = PlatformVideoFrame();
    // The previous file's decoders and frames are gone a moment after the switch; their
    // pages go back to the system then instead of staying with the heap.
    m_releaseMemory.start();
    m_still = QImage();
    ++m_stillGeneration;
    m_stillTarget.reset();
    m_nativeTurns = 0;
    m_nativeStoredSize = QSize();

    if (url.isEmpty()) {
        m_playWhenLoaded = false;
        if (m_mpvEngine) {
            m_mpvEngine->setPendingLoad(std::nullopt);
            m_mpvEngine->command({QStringLiteral("stop")});
        }
        setUsingMPV(false);
        setCanPlay(true);
        bumpSurfaceToken();
        return;
    }
    if (url.isLocalFile() && !FileNames::isRegularFile(url.toLocalFile())) {
        // Gone, or no longer a regular file (a FIFO would block the player for good):
        // nothing is loaded and the card says the file cannot be played.
        if (m_mpvEngine) {
            m_mpvEngine->setPendingLoad(std::nullopt);
            m_mpvEngine->command({QStringLiteral("stop")});
        }
        setUsingMPV(false);
        setCanPlay(false);
        bumpSurfaceToken();
        return;
    }
    // The platform player takes a URL, which cannot carry a name that is not UTF-8;
    // libmpv takes the name's bytes.
    const bool rawName = url.isLocalFile() && FileNames::hasRawBytes(url.toLocalFile());
    const bool playWhenLoaded = std::exchange(m_playWhenLoaded, false);
    if (!forceMPV && !rawName && isNativeExtension(url))
        loadNative(url, autoplay || playWhenLoaded, start);
    else
        loadMPV(url, autoplay, start);
}

void VideoPlayerController::applyNativeVolume()
{
    if (m_player)
        m_player->setVolume(m_isMuted ? 0.0f : m_volume);
}

void VideoPlayerController::loadNative(const QUrl &url, bool autoplay, double start)
{
    setUsingMPV(false);
    setCanPlay(true);
    if (m_mpvEngine) {
        m_mpvEngine->setPendingLoad(std::nullopt);
        m_mpvEngine->command({QStringLiteral("stop")});
    }
    // The platform player is made once its backend is ready on a worker, and then a turn of
    // the event loop after the load, once the window has drawn what asked for it: making one
    // (its GStreamer pipeline and sound server connection) took the click that selected the
    // video 50-100 ms more. The file's still shows meanwhile, and a play or seek asked for in
    // between is kept for it.
    const bool ready = NativePlayerBackend::isReady();
    m_nativePending = true;
    m_pendingAutoplay = autoplay;
    m_pendingStart = start;
    bumpSurfaceToken();
    if (!ready || !autoplay)
        requestStill(std::max(0.0, start));
    setPlaying(autoplay);
    const quint64 generation = m_loadGeneration;
    const auto startPending = [this, generation] {
        if (generation != m_loadGeneration || !m_nativePending || m_isUsingMPV || m_tornDown)
            return;
        m_nativePending = false;
        startNative(m_currentURL, m_pendingAutoplay, m_pendingStart);
    };
    if (ready)
        QTimer::singleShot(0, this, startPending);
    else
        NativePlayerBackend::whenReady(this, startPending);
}

void VideoPlayerController::startNative(const QUrl &url, bool autoplay, double start)
{
    if (!nativePlayer()) {
        // Without the platform player's module libmpv plays the file, as after a native failure.
        fallBackToMPV();
        return;
    }
    m_player->setSource(url);
    applyNativeVolume();
    bumpSurfaceToken();
    startDecodeCheck(start);
    if (autoplay)
        play();
}

QImage VideoPlayerController::nativePicture() const
{
    if (!m_lastFrame.isValid())
        return m_still;
    QImage image = m_lastFrame.toImage(&planesImage);
    int turns = m_lastFrame.rotationAngle() / 90;
    if (turns == 0) {
        turns = m_nativeTurns;
        // A player that turned the picture itself hands over the display shape already.
        if (turns % 2 == 1 && m_lastFrame.size() == m_nativeStoredSize.transposed())
            turns = 0;
    }
    if (turns && !image.isNull())
        image = image.transformed(QTransform().rotate(90.0 * turns));
    return image;
}

void VideoPlayerController::requestStill(double seconds)
{
    // The native player shows no picture until it first plays, and prerolling it paused
    // can fail the file where no sound device exists: the picture at the position is
    // decoded here instead. One decode at a time; only the newest position counts.
    if (m_isUsingMPV || m_currentURL.isEmpty() || !m_currentURL.isLocalFile() || m_tornDown)
        return;
    m_stillTarget = seconds;
    if (m_stillBusy)
        return;
    m_stillBusy = true;
    const double target = *m_stillTarget;
    m_stillTarget.reset();
    const quint64 generation = m_stillGeneration;
    const QString path = m_currentURL.toLocalFile();
    auto *watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        m_stillBusy = false;
        const QImage image = watcher->result();
        const bool wanted = generation == m_stillGeneration && !m_isUsingMPV && !m_tornDown
                            && (!m_player || m_player->playbackState() == PlatformPlayer::State::stopped);
        if (wanted && !image.isNull()) {
            m_lastFrame = PlatformVideoFrame();
            m_still = image;
            emit videoFrameChanged();
        }
        if (m_stillTarget && !m_tornDown)
            requestStill(*m_stillTarget);
    });
    watcher->setFuture(QtConcurrent::run(&backgroundPool(), [path, target] { return lkmedia::decodeFrame(path, target, 1920, 1080, {}, true); }));
}

void VideoPlayerController::startDecodeCheck(double start)
{
    // Whether the file's video can be decoded here is read from its header off the GUI
    // thread; the status polls then wait for the player to be ready.
    m_decodePolls = 0;
    m_decodeStart = start;
    const quint64 generation = m_loadGeneration;
    const QString path = m_currentURL.toLocalFile();
    auto *watcher = new QFutureWatcher<NativeVideoHeader>(this);
    connect(watcher, &QFutureWatcher<NativeVideoHeader>::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != m_loadGeneration || m_isUsingMPV || m_tornDown)
            return;
        const NativeVideoHeader header = watcher->result();
        if (header.decodability == NativeDecodability::undecodableVideo) {
            fallBackToMPV();
            return;
        }
        m_decodeHasVideoTrack = header.decodability == NativeDecodability::decodableVideo;
        m_nativeTurns = header.quarterTurns;
        m_nativeStoredSize = header.storedSize;
        if (m_nativeTurns && m_lastFrame.isValid())
            emit videoFrameChanged(); // a frame shown before the header was read turns now
        m_decodeCheck.start();
    });
    watcher->setFuture(QtConcurrent::run(&backgroundPool(), [path] { return probeNativeVideoHeader(path); }));
}

void VideoPlayerController::decodeCheckStep()
{
    if (m_isUsingMPV || m_tornDown || !m_player) {
        m_decodeCheck.stop();
        return;
    }
    ++m_decodePolls;
    const PlatformPlayer::Status status = m_player->mediaStatus();
    if (status == PlatformPlayer::Status::invalid || m_player->hasError()) {
        m_decodeCheck.stop();
        fallBackToMPV();
        return;
    }
    const bool ready = status == PlatformPlayer::Status::loaded || status == PlatformPlayer::Status::buffering
                       || status == PlatformPlayer::Status::buffered || status == PlatformPlayer::Status::endOfMedia;
    if (ready) {
        // The player can report the media loaded a moment before it reports the video stream
        // (seen on a busy machine): a file whose header holds a decodable video track gets a
        // few more polls to show it before libmpv takes over.
        if (m_decodeHasVideoTrack && !m_player->hasVideo()) {
            if (m_decodePolls < kDecodePollLimit + kVideoStreamGracePolls)
                return;
            m_decodeCheck.stop();
            fallBackToMPV();
            return;
        }
        m_decodeCheck.stop();
        if (m_decodeStart > 0.1)
            seek(m_decodeStart);
        bumpSurfaceToken();
        return;
    }
    if (m_decodePolls >= kDecodePollLimit)
        m_decodeCheck.stop();
}

void VideoPlayerController::onNativeError()
{
    if (m_isUsingMPV || m_currentURL.isEmpty() || m_tornDown)
        return;
    m_decodeCheck.stop();
    fallBackToMPV();
}

void VideoPlayerController::onNativeTick()
{
    if (m_isUsingMPV || m_currentURL.isEmpty() || !m_player)
        return;
    const PlatformPlayer::Status status = m_player->mediaStatus();
    // Before the item is ready its position reads 0; keep the requested start shown.
    if (status != PlatformPlayer::Status::loading && status != PlatformPlayer::Status::noMedia && !m_decodeCheck.isActive())
        setCurrentTime(m_player->position() / 1000.0);
    if (m_player->duration() > 0)
        setDuration(m_player->duration() / 1000.0);
    setPlaying(m_player->playbackState() == PlatformPlayer::State::playing);
}

void VideoPlayerController::onNativeEnd()
{
    if (m_isUsingMPV || m_tornDown)
        return;
    if (m_isLooping) {
        seek(0);
        play();
    } else {
        setPlaying(false);
    }
}

void VideoPlayerController::pushStateToEngine()
{
    m_mpvEngine->setDouble("volume", m_isMuted ? 0.0 : std::clamp(double(m_volume) * 100.0, 0.0, 100.0));
    m_mpvEngine->setFlag("mute", m_isMuted);
    m_mpvEngine->setDouble("speed", m_playbackRate);
    m_mpvEngine->setString("loop-file", m_isLooping ? QStringLiteral("inf") : QStringLiteral("no"));
}

void VideoPlayerController::loadMPV(const QUrl &url, bool autoplay, double start)
{
    if (!m_mpvEngine) {
        m_mpvEngine = MPVPlayerEngine::create();
        if (m_mpvEngine) {
            connect(m_mpvEngine.get(), &MPVPlayerEngine::fileLoaded, this, &VideoPlayerController::onMPVFileLoaded);
            connect(m_mpvEngine.get(), &MPVPlayerEngine::fileFailed, this, &VideoPlayerController::onMPVFileFailed);
            emit mpvEngineChanged();
        }
    }
    if (!m_mpvEngine) {
        setUsingMPV(false);
        setCanPlay(false);
        return;
    }
    setUsingMPV(true);
    setCanPlay(true);
    pushStateToEngine();
    // Until libmpv says the new file is open, its time and duration are the old file's.
    m_mpvFileOpen = false;
    m_mpvEngine->load(url, autoplay);
    if (start > 0.25)
        m_mpvPendingStart = start;
    setPlaying(autoplay);
    startMPVPolling();
}

bool VideoPlayerController::mpvPathIsCurrent(const QString &path) const
{
    if (path.isEmpty())
        return true;
    const QString current = m_currentURL.isLocalFile() ? m_currentURL.toLocalFile() : m_currentURL.toString();
    return QFileInfo(path).absoluteFilePath() == QFileInfo(current).absoluteFilePath() || path == current;
}

void VideoPlayerController::onMPVFileLoaded(const QString &path)
{
    if (!m_isUsingMPV || !mpvPathIsCurrent(path))
        return;
    m_mpvFileOpen = true;
    setCanPlay(true);
    if (m_mpvPendingStart > 0) {
        const double t = m_mpvPendingStart;
        m_mpvPendingStart = 0;
        seek(t);
    }
}

void VideoPlayerController::onMPVFileFailed(const QString &path)
{
    if (!m_isUsingMPV || !mpvPathIsCurrent(path))
        return;
    m_mpvPoll.stop();
    m_mpvPendingStart = 0;
    if (m_mpvEngine)
        m_mpvEngine->setFlag("pause", true);
    setPlaying(false);
    setCanPlay(false);
}

void VideoPlayerController::startMPVPolling()
{
    m_mpvPoll.start();
    pollMPV();
}

void VideoPlayerController::pollMPV()
{
    if (!m_isUsingMPV || !m_mpvEngine) {
        m_mpvPoll.stop();
        return;
    }
    if (m_mpvEngine->isResuming() || !m_mpvFileOpen)
        return;
    // The requested start stays on show until the file has loaded and gone there.
    if (m_mpvPendingStart <= 0) {
        const double t = m_mpvEngine->timePosition().value_or(0);
        if (std::isfinite(t))
            setCurrentTime(t);
    }
    if (const auto d = m_mpvEngine->fileDuration(); d && std::isfinite(*d) && *d > 0)
        setDuration(*d);
    const std::optional<bool> paused = m_mpvEngine->isPaused();
    setPlaying(paused.has_value() && !*paused);
}

// --- transport ---

void VideoPlayerController::play()
{
    if (m_tornDown)
        return;
    if (m_isUsingMPV && m_mpvEngine) {
        if (m_duration > 0 && m_currentTime >= m_duration - 0.2)
            seek(0);
        // A load still waiting for its surface starts playing when it runs.
        if (auto pending = m_mpvEngine->pendingLoad()) {
            pending->autoPlay = true;
            m_mpvEngine->setPendingLoad(pending);
        }
        m_mpvEngine->setFlag("pause", false);
        setPlaying(true);
        return;
    }
    if (m_isUsingMPV || !m_canPlayCurrentFile)
        return;
    if (m_nativePending) {
        m_pendingAutoplay = true;
        setPlaying(true);
        return;
    }
    if (m_currentURL.isEmpty()) {
        // Asked before the file it is meant for has loaded (a moment chosen with its video):
        // the next native file starts playing.
        m_playWhenLoaded = true;
        return;
    }
    if (m_duration > 0 && m_currentTime >= m_duration - 0.15)
        seek(0);
    if (!nativePlayer())
        return;
    m_player->setPlaybackRate(m_playbackRate);
    m_player->play();
    setPlaying(true);
}

void VideoPlayerController::pause()
{
    if (m_isUsingMPV && m_mpvEngine) {
        if (auto pending = m_mpvEngine->pendingLoad()) {
            pending->autoPlay = false;
            m_mpvEngine->setPendingLoad(pending);
        }
        m_mpvEngine->setFlag("pause", true);
    } else {
        m_pendingAutoplay = false;
        m_playWhenLoaded = false;
        if (m_player)
            m_player->pause();
    }
    setPlaying(false);
}

void VideoPlayerController::seek(double seconds)
{
    double t = std::isfinite(seconds) ? seconds : 0;
    if (m_duration > 0)
        t = std::min(t, m_duration);
    t = std::max(t, 0.0);
    if (m_isUsingMPV && m_mpvEngine) {
        if (m_mpvPendingStart > 0)
            m_mpvPendingStart = t > 0 ? t : 0; // the file is not open yet: go there once it is
        if (m_mpvPendingStart <= 0)
            m_mpvEngine->seek(t);
    } else if (m_nativePending || !m_player) {
        // No platform player yet: the still follows, and the player starts there once made.
        m_pendingStart = t;
        requestStill(t);
    } else {
        m_player->setPosition(qint64(std::llround(t * 1000.0)));
        if (m_player->playbackState() == PlatformPlayer::State::stopped)
            requestStill(t);
    }
    setCurrentTime(t);
}

void VideoPlayerController::setPlaybackRate(float rate)
{
    if (m_playbackRate != rate) {
        m_playbackRate = rate;
        emit playbackRateChanged(rate);
    }
    if (m_isUsingMPV && m_mpvEngine)
        m_mpvEngine->setDouble("speed", rate);
    else if (m_isPlaying && m_player)
        m_player->setPlaybackRate(rate);
}

void VideoPlayerController::toggleMute()
{
    setMuted(!m_isMuted);
    if (m_isUsingMPV && m_mpvEngine)
        m_mpvEngine->setFlag("mute", m_isMuted);
    else
        applyNativeVolume();
}

void VideoPlayerController::setVolume(float volume)
{
    const float v = std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 0.0f;
    if (m_volume != v) {
        m_volume = v;
        emit volumeChanged(v);
    }
    setMuted(m_volume == 0);
    if (m_isUsingMPV && m_mpvEngine) {
        m_mpvEngine->setDouble("volume", std::clamp(double(m_volume) * 100.0, 0.0, 100.0));
        m_mpvEngine->setFlag("mute", m_isMuted);
    } else {
        applyNativeVolume();
    }
}

void VideoPlayerController::fallBackToMPV()
{
    if (m_currentURL.isEmpty() || m_isUsingMPV || !LibMPVLibrary::shared() || m_tornDown)
        return;
    const bool wasPlaying = m_isPlaying || (m_player && m_player->playbackState() == PlatformPlayer::State::playing);
    const double position = m_currentTime;
    load(m_currentURL, true, wasPlaying, false, position);
}

void VideoPlayerController::redrawMPVLayer()
{
    if (!m_mpvEngine)
        return;
    if (MPVRenderHost *layer = m_mpvEngine->activeLayer(); layer && !layer->isTornDown())
        layer->redrawIfActive();
}

void VideoPlayerController::refreshSurface()
{
    bumpSurfaceToken();
    if (!m_isUsingMPV)
        return;
    redrawMPVLayer();
    QPointer<VideoPlayerController> self(this);
    QTimer::singleShot(70, this, [self] {
        if (self)
            self->redrawMPVLayer();
    });
}

void VideoPlayerController::teardown()
{
    if (m_tornDown)
        return;
    m_tornDown = true;
    if (m_player)
        m_player->pause();
    m_mpvPoll.stop();
    m_decodeCheck.stop();
    m_nativeTick.stop();
    ++m_loadGeneration;
    if (m_mpvEngine) {
        m_mpvEngine->shutdown();
        m_mpvEngine.reset();
        emit mpvEngineChanged();
    }
}
