// The platform player module: Qt Multimedia's player with its sound and picture outputs.
// Loaded by the program once its window is drawn (see media/PlatformPlayer.h).

#include "media/PlatformPlayer.h"

#include <QAudioOutput>
#include <QMediaFormat>
#include <QMediaPlayer>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>
#include <utility>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

class Frame final : public PlatformVideoFrame::Data
{
public:
    explicit Frame(const QVideoFrame &frame) : m_frame(frame) {}
    QSize size() const override { return m_frame.size(); }
    int rotationAngle() const override { return int(m_frame.rotationAngle()); }

    // Converted on the CPU where the layout allows. QVideoFrame::toImage() converts through
    // the GPU layer on this thread; with a software renderer its first use compiles shaders for
    // longer than the platform player waits for this thread, and the file then fails.
    QImage toImage(const PlatformVideoFrame::Converter &convert) const override
    {
        QVideoFrame frame = m_frame;
        AVPixelFormat format = AV_PIX_FMT_NONE;
        bool swapChroma = false;
        switch (frame.pixelFormat()) {
        case QVideoFrameFormat::Format_YUV420P: format = AV_PIX_FMT_YUV420P; break;
        case QVideoFrameFormat::Format_YV12: format = AV_PIX_FMT_YUV420P; swapChroma = true; break;
        case QVideoFrameFormat::Format_YUV422P: format = AV_PIX_FMT_YUV422P; break;
        case QVideoFrameFormat::Format_NV12: format = AV_PIX_FMT_NV12; break;
        case QVideoFrameFormat::Format_NV21: format = AV_PIX_FMT_NV21; break;
        case QVideoFrameFormat::Format_UYVY: format = AV_PIX_FMT_UYVY422; break;
        case QVideoFrameFormat::Format_YUYV: format = AV_PIX_FMT_YUYV422; break;
        case QVideoFrameFormat::Format_BGRA8888: format = AV_PIX_FMT_BGRA; break;
        case QVideoFrameFormat::Format_BGRX8888: format = AV_PIX_FMT_BGR0; break;
        case QVideoFrameFormat::Format_RGBA8888: format = AV_PIX_FMT_RGBA; break;
        case QVideoFrameFormat::Format_RGBX8888: format = AV_PIX_FMT_RGB0; break;
        case QVideoFrameFormat::Format_ARGB8888: format = AV_PIX_FMT_ARGB; break;
        case QVideoFrameFormat::Format_XRGB8888: format = AV_PIX_FMT_0RGB; break;
        default: break;
        }
        if (format == AV_PIX_FMT_NONE || !convert || !frame.map(QVideoFrame::ReadOnly))
            return m_frame.toImage();
        PlatformVideoFrame::Planes planes{int(format), frame.width(), frame.height(), {}, {}};
        for (int i = 0; i < std::min(frame.planeCount(), 4); ++i) {
            planes.data[i] = frame.bits(i);
            planes.strides[i] = frame.bytesPerLine(i);
        }
        if (swapChroma) {
            std::swap(planes.data[1], planes.data[2]);
            std::swap(planes.strides[1], planes.strides[2]);
        }
        const QImage image = convert(planes);
        frame.unmap();
        return image.isNull() ? m_frame.toImage() : image;
    }

private:
    QVideoFrame m_frame;
};

class Player final : public PlatformPlayer
{
public:
    explicit Player(Handlers handlers) : m_handlers(std::move(handlers))
    {
        // Each player has outputs of its own: their elements belong to one pipeline at a time,
        // and a failed player's may not be gone yet.
        m_player = new QMediaPlayer;
        m_audio = new QAudioOutput(m_player);
        m_player->setAudioOutput(m_audio);
        m_sink = new QVideoSink(m_player);
        m_player->setVideoSink(m_sink);
        QObject::connect(m_sink, &QVideoSink::videoFrameChanged, m_player, [this](const QVideoFrame &frame) {
            if (frame.isValid() && m_handlers.frame)
                m_handlers.frame(PlatformVideoFrame(std::make_shared<Frame>(frame)));
        });
        QObject::connect(m_player, &QMediaPlayer::mediaStatusChanged, m_player, [this](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::EndOfMedia && m_handlers.ended)
                m_handlers.ended();
        });
        QObject::connect(m_player, &QMediaPlayer::errorOccurred, m_player, [this] {
            if (m_handlers.failed)
                m_handlers.failed();
        });
    }

    void release(bool later) override
    {
        m_sink->disconnect(m_player);
        m_player->disconnect(m_player);
        if (later)
            m_player->deleteLater();
        else
            delete m_player;
        delete this;
    }

    void setSource(const QUrl &url) override { m_player->setSource(url); }
    void play() override { m_player->play(); }
    void pause() override { m_player->pause(); }
    void setPosition(qint64 ms) override { m_player->setPosition(ms); }
    qint64 position() const override { return m_player->position(); }
    qint64 duration() const override { return m_player->duration(); }
    State playbackState() const override
    {
        switch (m_player->playbackState()) {
        case QMediaPlayer::PlayingState: return State::playing;
        case QMediaPlayer::PausedState: return State::paused;
        default: return State::stopped;
        }
    }
    Status mediaStatus() const override
    {
        switch (m_player->mediaStatus()) {
        case QMediaPlayer::NoMedia: return Status::noMedia;
        case QMediaPlayer::LoadingMedia: return Status::loading;
        case QMediaPlayer::LoadedMedia: return Status::loaded;
        case QMediaPlayer::StalledMedia: return Status::stalled;
        case QMediaPlayer::BufferingMedia: return Status::buffering;
        case QMediaPlayer::BufferedMedia: return Status::buffered;
        case QMediaPlayer::EndOfMedia: return Status::endOfMedia;
        default: return Status::invalid;
        }
    }
    bool hasError() const override { return m_player->error() != QMediaPlayer::NoError; }
    bool hasVideo() const override { return m_player->hasVideo(); }
    void setVolume(float volume) override { m_audio->setVolume(volume); }
    void setPlaybackRate(float rate) override { m_player->setPlaybackRate(rate); }
    QMediaPlayer *mediaPlayer() const override { return m_player; }

private:
    ~Player() override = default;

    Handlers m_handlers;
    QMediaPlayer *m_player;
    QAudioOutput *m_audio;
    QVideoSink *m_sink;
};

PlatformPlayer *create(PlatformPlayer::Handlers handlers) { return new Player(std::move(handlers)); }

// Asking what the backend decodes makes Qt load it: its plugin, GStreamer's start and its
// device watch, 50 ms and more that the first native video clicked spent on the window's
// thread while its player was made.
void prepare() { QMediaFormat().isSupported(QMediaFormat::Decode); }

const PlatformPlayers kTable{&create, &prepare};

} // namespace

extern "C" __attribute__((visibility("default"))) const PlatformPlayers *lumenkite_platform_players(int version)
{
    return version == kPlatformPlayersVersion ? &kTable : nullptr;
}
