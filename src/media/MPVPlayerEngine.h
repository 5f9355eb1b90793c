#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

class LibMPVLibrary;
struct mpv_handle;
struct mpv_event;

// What an engine needs of the surface that owns its render context (the OpenGL widget,
// or the software one where no OpenGL context can be made). Implemented by QObjects.
class MPVRenderHost {
public:
    virtual ~MPVRenderHost() = default;
    virtual QObject *hostObject() = 0;
    // Both are read under the host's render lock.
    virtual bool hasRenderContext() const = 0;
    virtual bool isTornDown() const = 0;
    // Asks for a repaint on the GUI thread; nothing once torn down.
    virtual void redrawIfActive() = 0;
    // Frees the render context for good; the host only paints black afterwards.
    virtual void tearDown() = 0;
};

// One libmpv player. GUI thread only. Commands and property changes are sent without waiting
// (libmpv carries them out in the order sent), and what the program reads is what libmpv
// reports as events: a call that waits for mpv's core waits as long as the core does.
class MPVPlayerEngine : public QObject {
    Q_OBJECT
public:
    struct PendingLoad {
        QUrl url;
        bool autoPlay = false;
    };

    // Null when libmpv is missing or does not start. Takes the spare player when one is ready.
    static std::unique_ptr<MPVPlayerEngine> create(QObject *parent = nullptr);

    // A player started ahead of need. libmpv's start (its options, its core thread) took a few
    // tens of milliseconds on the window's thread at the first video it played; started on a
    // worker once the window is drawn, the first engine only takes it over. A render surface
    // may be made for it ahead too (`rendering`, freed on the window's thread, the player's
    // host takes it over).
    struct Spare {
        mpv_handle *handle = nullptr;
        std::shared_ptr<void> rendering;
    };
    // Any thread: starts a spare player unless one is ready. False when libmpv is missing.
    static bool prepareSpare();
    // Any thread: the spare player, taken out; none when none is ready.
    static std::optional<Spare> takeSpare();
    // Any thread: gives a taken spare back (a second one is shut down).
    static void putSpare(Spare spare);
    // Window's thread: shuts the spare player down (the program or its window is closing).
    static void discardSpare();
    // Whether a spare player is ready (and with a render surface made for it, when asked).
    static bool hasSpare(bool withRendering = false);

    // The render surface made ahead for this engine's player, taken out (null when none).
    std::shared_ptr<void> takePreparedRendering() { return std::move(m_preparedRendering); }
    ~MPVPlayerEngine() override; // shuts down

    // Frees the active host's render context, then destroys the player. Afterwards
    // commands and setters do nothing and getters give none.
    void shutdown();

    LibMPVLibrary *lib() const { return m_lib; }
    mpv_handle *handle() const { return m_handle; }

    void command(const QStringList &args);
    // Loads now when the active host has a render context, else keeps the load until
    // the host has made one (a later load replaces it).
    void load(const QUrl &url, bool autoplay);
    void loadNow(const QUrl &url, bool autoplay);
    // "seek" <seconds with three decimals> "absolute"; negative or NaN go to 0.
    void seek(double seconds);
    static QString seekArgument(double seconds);

    void setFlag(const char *name, bool value);
    void setDouble(const char *name, double value);
    void setString(const char *name, const QString &value);
    // A property read from libmpv once everything sent before has been carried out. These
    // wait on libmpv: the program reads what libmpv reports instead (below); tests use them.
    std::optional<bool> getFlag(const char *name);
    std::optional<double> getDouble(const char *name);
    std::optional<QString> getString(const char *name);

    // The playing file's position, length and pause state, as libmpv last reported them.
    std::optional<double> timePosition() const { return m_timePosition; }
    std::optional<double> fileDuration() const { return m_fileDuration; }
    std::optional<bool> isPaused() const { return m_paused; }
    // The picture's shape as libmpv puts it out (0 while none) and the turn in degrees its
    // file asks for, as libmpv last reported them.
    struct VideoShape {
        double width = 0;
        double height = 0;
        double rotation = 0;
    };
    VideoShape videoShape() const { return m_videoShape; }

    MPVRenderHost *activeLayer() const;
    // Attaching a host tears down the previous one.
    void setActiveLayer(MPVRenderHost *layer);

    const std::optional<PendingLoad> &pendingLoad() const { return m_pendingLoad; }
    void setPendingLoad(std::optional<PendingLoad> load) { m_pendingLoad = std::move(load); }
    // Called by a host once it has made its render context: runs the pending load,
    // or, when a file was already playing, brings it back where it was.
    void renderContextReady();
    // Called by a host just before it frees its render context.
    void renderContextWillBeFreed();

    // The file handed to libmpv last (empty when none or after "stop").
    QUrl loadedURL() const { return m_loadedURL; }

    // A file is being brought back after a surface hand-over: position and pause reads
    // are not meaningful until it has loaded again.
    bool isResuming() const { return m_resume.has_value(); }

    static int liveEngineCount();

signals:
    // libmpv opened the file (headers read); `path` is its path as mpv reports it.
    void fileLoaded(const QString &path);
    // libmpv gave up on the file it was loading or playing.
    void fileFailed(const QString &path);

private:
    explicit MPVPlayerEngine(LibMPVLibrary *lib, QObject *parent);
    // A started player with this program's options; null when libmpv does not start. Any thread.
    static mpv_handle *startPlayer(LibMPVLibrary *lib);
    static void stopPlayer(LibMPVLibrary *lib, Spare &spare);
    // Any thread: destroys a player without waiting for it.
    static void destroyPlayer(LibMPVLibrary *lib, mpv_handle *handle);
    void adopt(mpv_handle *handle);
    void drainEvents();
    // Handles libmpv's events until every command and property set sent has been answered.
    void awaitAnswers();
    bool setProperty(const char *name, int format, void *value);
    void handleEvent(const mpv_event &event);
    // Asks libmpv for a property without waiting; the answer comes back as an event.
    void requestProperty(quint64 reply, const char *name, int format);
    void fileLoadedAs(const QString &path);
    void fileEndedInError();
    static void wakeup(void *ctx);
    void scheduleRedraws();

    LibMPVLibrary *m_lib = nullptr;
    mpv_handle *m_handle = nullptr;
    std::shared_ptr<void> m_preparedRendering;
    MPVRenderHost *m_layer = nullptr;
    QPointer<QObject> m_layerObject;
    std::optional<PendingLoad> m_pendingLoad;
    QUrl m_loadedURL;
    QString m_loadingPath;
    struct Resume {
        QUrl url;
        double position = 0;
        bool paused = true;
    };
    std::optional<Resume> m_resume;
    double m_seekOnLoad = 0;
    int m_forcedEnds = 0;
    int m_unanswered = 0;
    std::optional<double> m_timePosition;
    std::optional<double> m_fileDuration;
    std::optional<bool> m_paused;
    VideoShape m_videoShape;
};
