#pragma once

// The platform player: Qt Multimedia over GStreamer, which plays the native extensions. Qt
// Multimedia (with PulseAudio and the sound-file libraries it links) lives in a module of its
// own, loaded on a worker with GStreamer's preparation once the window is drawn, so the
// program starts without them (see NativePlayerBackend).

#include <QImage>
#include <QSize>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>

class QMediaPlayer;

// One picture the platform player delivered; a null frame is not valid. Cheap to copy.
class PlatformVideoFrame
{
public:
    // The mapped planes of a frame whose layout FFmpeg names.
    struct Planes {
        int pixelFormat; // an AVPixelFormat
        int width, height;
        const uint8_t *data[4];
        int strides[4];
    };
    using Converter = std::function<QImage(const Planes &)>;

    class Data
    {
    public:
        virtual ~Data() = default;
        virtual QSize size() const = 0;
        virtual int rotationAngle() const = 0;
        virtual QImage toImage(const Converter &convert) const = 0;
    };

    PlatformVideoFrame() = default;
    explicit PlatformVideoFrame(std::shared_ptr<const Data> data) : m_data(std::move(data)) {}

    bool isValid() const { return bool(m_data); }
    QSize size() const { return m_data ? m_data->size() : QSize(); }
    // The turn, in degrees, the player says the picture needs.
    int rotationAngle() const { return m_data ? m_data->rotationAngle() : 0; }
    // The picture as stored: `convert` turns the mapped planes of a layout FFmpeg names into
    // it; the player's own conversion serves other layouts and a null answer.
    QImage toImage(const Converter &convert) const { return m_data ? m_data->toImage(convert) : QImage(); }

private:
    std::shared_ptr<const Data> m_data;
};

// One player with its sound and picture outputs. GUI thread only.
class PlatformPlayer
{
public:
    enum class Status { noMedia, loading, loaded, stalled, buffering, buffered, endOfMedia, invalid };
    enum class State { stopped, playing, paused };
    struct Handlers {
        std::function<void(const PlatformVideoFrame &)> frame; // a valid new picture
        std::function<void()> ended;                          // the end of the media
        std::function<void()> failed;                         // any error
    };

    // Ends the player: no handler runs after. `later` lets its objects go once control is back
    // in the event loop, for a call made inside one of its own handlers.
    virtual void release(bool later) = 0;

    virtual void setSource(const QUrl &url) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void setPosition(qint64 ms) = 0;
    virtual qint64 position() const = 0; // ms
    virtual qint64 duration() const = 0; // ms; 0 until known
    virtual State playbackState() const = 0;
    virtual Status mediaStatus() const = 0;
    virtual bool hasError() const = 0;
    virtual bool hasVideo() const = 0;
    virtual void setVolume(float volume) = 0; // 0...1
    virtual void setPlaybackRate(float rate) = 0;
    // The Qt Multimedia player inside, for checks.
    virtual QMediaPlayer *mediaPlayer() const = 0;

protected:
    virtual ~PlatformPlayer() = default;
};

struct PlatformPlayers {
    PlatformPlayer *(*create)(PlatformPlayer::Handlers handlers);
    // Loads Qt Multimedia's own backend (its plugin, with the devices it watches), which the
    // first player made would otherwise load on the window's thread. Any thread, before any
    // player is made.
    void (*prepare)();
};

// The module's one entry point; null when it was built for another layout of the table.
inline constexpr int kPlatformPlayersVersion = 2;
extern "C" const PlatformPlayers *lumenkite_platform_players(int version);

// The loaded module's table, loaded on the first call (NativePlayerBackend's worker makes it);
// null when the module is missing or cannot be loaded (then libmpv plays every file).
const PlatformPlayers *platformPlayers();
