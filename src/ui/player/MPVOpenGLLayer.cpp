/*
 * Renders a libmpv player's picture into a QImage that any number of widgets paint. forEngine
 * gives each engine one layer, a direct child of the engine: either the OpenGL layer, which
 * renders into a framebuffer object on an offscreen context and reads it back, or the software
 * layer, where libmpv draws straight into an image that is turned here. libmpv's update callback
 * queues redrawIfActive on the layer's thread, which folds bursts into one renderNow; renderNow
 * makes the render context on first use under m_renderLock, renders, and emits frameReady so
 * attached views repaint. prepareAhead builds an OpenGL render context for the spare player on
 * workers, which createContext adopts when present; tearDown frees the render context and leaves a
 * null frame.
 */
#include "ui/player/MPVOpenGLLayer.h"

#include "media/LibMPVLibrary.h"

#include <QGuiApplication>
#include <QMutexLocker>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTimer>
#include <QThread>
#include <QTransform>
#include <QtConcurrent/QtConcurrentRun>

#include <mpv/render_gl.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {
// Set by setForceSoftwareRendering; read by usesSoftwareRendering and by prepareAhead, which then
// prepares no GL context.
bool g_forceSoftware = false;
// Whether an OpenGL context can be made current here: not known yet, yes, no.
enum class GLCheck { unknown, yes, no };
// Atomic because the worker in prepareAhead writes yes while the window's thread reads it in
// openGLAvailable; once known, no trial context is made again.
std::atomic<GLCheck> g_openGL{GLCheck::unknown};
// Desktop GL reads B, G, R, A bytes straight into a little-endian ARGB32 picture.
constexpr GLenum kGLBGRA = 0x80E1;

// libmpv's loader for GL entry points. It resolves through whichever Qt context is current on the
// calling thread, so it only works while createContext or prepareAhead has one current; with none
// current, or no name, it returns null. The first argument is libmpv's user pointer, passed as
// null here and ignored.
void *getProcAddress(void *, const char *name)
{
    QOpenGLContext *ctx = QOpenGLContext::currentContext();
    if (!ctx || !name)
        return nullptr;
    return reinterpret_cast<void *>(ctx->getProcAddress(QByteArray(name)));
}
// A render context made ahead of need for the spare player, with its GL context (handed to the
// window's thread, where the player's layer renders) and offscreen surface. Freed on the
// window's thread.
struct PreparedGL {
    // Kept so the destructor can free the render context without an engine.
    LibMPVLibrary *lib = nullptr;
    std::unique_ptr<QOpenGLContext> gl;
    std::unique_ptr<QOffscreenSurface> surface;
    mpv_render_context *renderContext = nullptr;
    // The render context can only be freed with its GL context current on the surface, which is
    // why prepareAhead sends the last reference to the window's thread, where this destructor then
    // runs.
    ~PreparedGL()
    {
        if (renderContext && gl && gl->makeCurrent(surface.get())) {
            lib->mpvRenderContextFree(renderContext);
            gl->doneCurrent();
        }
    }
};

// True only on a real platform plugin whose contexts may be used off the GUI thread; gates the
// worker-side GL work in loadOpenGLDriver and prepareAhead.
bool threadedOpenGL()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal") &&
           QOpenGLContext::supportsThreadedOpenGL();
}
} // namespace

// ---------------------------------------------------------------- shared part

MPVRenderLayerBase::MPVRenderLayerBase(MPVPlayerEngine *engine) : QObject(engine), m_engine(engine) {}

MPVRenderLayerBase::~MPVRenderLayerBase() = default; // subclasses tear down

// No engine or no mpv handle gives null. An existing direct child layer is reused, but a torn-down
// one gives null and no new layer is made, so a torn-down engine stays black. The first redraw
// below is what creates the render context.
MPVRenderLayerBase *MPVRenderLayerBase::forEngine(MPVPlayerEngine *engine)
{
    if (!engine || !engine->handle())
        return nullptr;
    if (auto *existing = engine->findChild<MPVRenderLayerBase *>(QString(), Qt::FindDirectChildrenOnly))
        return existing->isTornDown() ? nullptr : existing;
    MPVRenderLayerBase *layer = nullptr;
    if (MPVPlayerLayerView::usesSoftwareRendering()) {
        // The software path drops any prepared GL render context, so the engine holds one render
        // context at a time.
        engine->takePreparedRendering().reset(); // one render context per player
        layer = new MPVSoftwareLayer(engine);
    }
    else
        layer = new MPVOpenGLLayer(engine);
    engine->setActiveLayer(layer);
    layer->redrawIfActive();
    return layer;
}

// Read under m_renderLock, the lock renderNow and tearDown change this state under.
bool MPVRenderLayerBase::hasRenderContext() const
{
    QMutexLocker lock(&m_renderLock);
    return m_renderContext != nullptr;
}

bool MPVRenderLayerBase::isTornDown() const
{
    QMutexLocker lock(&m_renderLock);
    return m_isTornDown;
}

// ctx is the layer registered as the callback's user data in renderNow.
void MPVRenderLayerBase::scheduleRedraw(void *ctx)
{
    // libmpv's thread: never render here, only ask the GUI thread.
    QMetaObject::invokeMethod(static_cast<MPVRenderLayerBase *>(ctx), &MPVRenderLayerBase::redrawIfActive,
                              Qt::QueuedConnection);
}

// m_redrawQueued folds every request until the next event-loop turn into one renderNow: three
// libmpv callbacks before the loop runs give one render. The timer is tied to this, so it is
// dropped with the layer.
void MPVRenderLayerBase::redrawIfActive()
{
    if (isTornDown() || m_redrawQueued)
        return;
    m_redrawQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_redrawQueued = false;
        renderNow();
    });
}

void MPVRenderLayerBase::setTargetSize(QSize size)
{
    // A 0x200 request becomes 1x200, so no empty framebuffer or image is ever asked for; an
    // unchanged size does not redraw.
    size = size.expandedTo(QSize(1, 1));
    if (size == m_targetSize)
        return;
    m_targetSize = size;
    redrawIfActive();
}

// Each dimension independently prefers the viewport's pixels, else logical size times scale,
// truncated: empty viewport, 400x225 logical at 1.5 gives 600x337. Both are at least 1.
QSize MPVRenderLayerBase::renderSize(QSize viewport, QSizeF logicalSize, qreal scale)
{
    int w = viewport.width() >= 1 ? viewport.width() : int(logicalSize.width() * scale);
    int h = viewport.height() >= 1 ? viewport.height() : int(logicalSize.height() * scale);
    return {std::max(w, 1), std::max(h, 1)};
}

// The context is made and the frame rendered under the lock; the engine notice and frameReady come
// after it is released, so a slot calling isTornDown or hasRenderContext does not take the
// non-recursive m_renderLock again.
void MPVRenderLayerBase::renderNow()
{
    bool rendered = false;
    bool created = false;
    {
        QMutexLocker lock(&m_renderLock);
        if (m_isTornDown || !m_engine || !m_engine->handle())
            return;
        if (!m_renderContext) {
            if (!createContext() || !m_renderContext)
                return; // tried again at the next redraw
            // Registered once, right after creation, so libmpv's new frames reach scheduleRedraw.
            m_engine->lib()->mpvRenderContextSetUpdateCallback(m_renderContext, &MPVRenderLayerBase::scheduleRedraw,
                                                               this);
            created = true;
        }
        rendered = render(m_frame);
    }
    if (created) {
        // Queued, and through a QPointer, since the engine may be gone when the call runs.
        QPointer<MPVPlayerEngine> weak(m_engine);
        QMetaObject::invokeMethod(
            m_engine, [weak] { if (weak) weak->renderContextReady(); }, Qt::QueuedConnection);
    }
    if (rendered)
        emit frameReady();
}

// The flag and the pointer are taken under the lock, so a second call returns at once and a
// concurrent renderNow sees the layer torn down; the free itself runs outside the lock.
void MPVRenderLayerBase::tearDown()
{
    mpv_render_context *rc = nullptr;
    {
        QMutexLocker lock(&m_renderLock);
        if (m_isTornDown)
            return;
        m_isTornDown = true;
        rc = m_renderContext;
        m_renderContext = nullptr;
    }
    // With the engine already gone, the shared library still frees the context.
    LibMPVLibrary *lib = m_engine ? m_engine->lib() : LibMPVLibrary::shared();
    if (rc && lib) {
        if (m_engine)
            m_engine->renderContextWillBeFreed();
        // Cleared before the free so no scheduleRedraw can arrive for a freed context.
        lib->mpvRenderContextSetUpdateCallback(rc, nullptr, nullptr);
        freeGLResources(); // makes the context current for the free below
        lib->mpvRenderContextFree(rc);
    }
    // Emitted even without a render context, so views repaint black.
    m_frame = QImage();
    emit frameReady();
}

// ---------------------------------------------------------------- OpenGL

MPVOpenGLLayer::MPVOpenGLLayer(MPVPlayerEngine *engine) : MPVRenderLayerBase(engine) {}

// tearDown frees the render context while the GL context is current; the framebuffer objects are
// then deleted in that same context.
MPVOpenGLLayer::~MPVOpenGLLayer()
{
    tearDown();
    if (m_gl && m_surface && m_gl->makeCurrent(m_surface.get())) {
        deleteFramebuffer();
        m_gl->doneCurrent();
    }
}

void MPVOpenGLLayer::freeGLResources()
{
    if (m_gl && m_surface)
        m_gl->makeCurrent(m_surface.get());
}

// A prepared context is taken from the engine once; when it carries a render context, its GL
// context, surface and render context are adopted, and exchange nulls its pointer so PreparedGL's
// destructor does not free it. A prepared one without a render context is dropped and a fresh
// context made. render makes the context current later.
bool MPVOpenGLLayer::createContext()
{
    if (!m_gl) {
        // The one made ahead of need for this player, when there is one.
        if (const auto prepared = std::static_pointer_cast<PreparedGL>(m_engine->takePreparedRendering());
            prepared && prepared->renderContext) {
            m_gl = std::move(prepared->gl);
            m_surface = std::move(prepared->surface);
            m_renderContext = std::exchange(prepared->renderContext, nullptr);
            return true;
        }
        m_gl = std::make_unique<QOpenGLContext>();
        if (!m_gl->create())
            return false;
        m_surface = std::make_unique<QOffscreenSurface>();
        m_surface->setFormat(m_gl->format());
        m_surface->create();
    }
    if (!m_gl->makeCurrent(m_surface.get()))
        return false;
    // Loader and its (null) user pointer.
    mpv_opengl_init_params gl{&getProcAddress, nullptr};
    // A writable array, since the parameter's data pointer is not const.
    char apiType[] = MPV_RENDER_API_TYPE_OPENGL;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, apiType},
                                 {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context *rc = nullptr;
    if (m_engine->lib()->mpvRenderContextCreate(&rc, m_engine->handle(), params) < 0 || !rc)
        return false;
    m_renderContext = rc;
    return true;
}

// Needs the context current; zero names are skipped, and the cleared size makes the next render
// rebuild.
void MPVOpenGLLayer::deleteFramebuffer()
{
    QOpenGLFunctions *f = m_gl->functions();
    if (m_fbo)
        f->glDeleteFramebuffers(1, &m_fbo);
    if (m_fboTexture)
        f->glDeleteTextures(1, &m_fboTexture);
    m_fbo = m_fboTexture = 0;
    m_fboSize = QSize();
}

// A framebuffer with one colour texture of the target size. Written with Qt GUI's own GL
// functions: Qt's framebuffer class would link Qt OpenGL, and load it at start.
bool MPVOpenGLLayer::makeFramebuffer()
{
    // Rebuilds from scratch, for example after the target size changed.
    deleteFramebuffer();
    QOpenGLFunctions *f = m_gl->functions();
    f->glGenTextures(1, &m_fboTexture);
    f->glBindTexture(GL_TEXTURE_2D, m_fboTexture);
    // Without mipmaps the default minifying filter would leave the texture incomplete; nearest
    // keeps it usable.
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // OpenGL ES wants the unsized format matching GL_RGBA; desktop GL takes the sized GL_RGBA8.
    f->glTexImage2D(GL_TEXTURE_2D, 0, m_gl->isOpenGLES() ? GL_RGBA : GL_RGBA8, m_targetSize.width(),
                    m_targetSize.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    f->glBindTexture(GL_TEXTURE_2D, 0);
    f->glGenFramebuffers(1, &m_fbo);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
    f->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_fboTexture, 0);
    const bool complete = f->glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    // Rebinds the context's own framebuffer whatever the check said.
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_gl->defaultFramebufferObject());
    if (!complete) {
        deleteFramebuffer();
        return false;
    }
    // Records the size it was made at, which render compares against m_targetSize.
    m_fboSize = m_targetSize;
    return true;
}

// The framebuffer's pixels in the order GL keeps its rows, unflipped.
QImage MPVOpenGLLayer::readFramebuffer()
{
    QOpenGLFunctions *f = m_gl->functions();
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
    QImage image;
    // Desktop reads B, G, R, A into ARGB32; ES only guarantees RGBA reads, so an RGBA8888 image
    // takes them. Rows are 4×width bytes on both sides, matching GL's default pack alignment of 4.
    if (!m_gl->isOpenGLES()) {
        image = QImage(m_fboSize, QImage::Format_ARGB32_Premultiplied);
        f->glReadPixels(0, 0, m_fboSize.width(), m_fboSize.height(), kGLBGRA, GL_UNSIGNED_BYTE, image.bits());
    } else {
        image = QImage(m_fboSize, QImage::Format_RGBA8888_Premultiplied);
        f->glReadPixels(0, 0, m_fboSize.width(), m_fboSize.height(), GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
    }
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_gl->defaultFramebufferObject());
    return image;
}

// The framebuffer is rebuilt when missing or when its size differs: a resize from 640x360 to
// 1280x720 makes a new one before drawing. On failure the context is released and nothing is
// drawn.
bool MPVOpenGLLayer::render(QImage &into)
{
    if (!m_gl->makeCurrent(m_surface.get()))
        return false;
    if ((!m_fbo || m_fboSize != m_targetSize) && !makeFramebuffer()) {
        m_gl->doneCurrent();
        return false;
    }
    // The last field, 0, reports the internal format as unknown to libmpv.
    mpv_opengl_fbo fbo{int(m_fbo), m_targetSize.width(), m_targetSize.height(), 0};
    // Into a framebuffer object libmpv draws the picture's top row first, the order a
    // QImage keeps its rows in: neither side may flip, or the picture shows upside down.
    int flipY = 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
                                 {MPV_RENDER_PARAM_FLIP_Y, &flipY},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    // Draws into m_fbo; the read-back follows while the context is still current.
    m_engine->lib()->mpvRenderContextRender(m_renderContext, params);
    into = readFramebuffer();
    m_gl->doneCurrent();
    return true;
}

// ---------------------------------------------------------------- software

MPVSoftwareLayer::MPVSoftwareLayer(MPVPlayerEngine *engine) : MPVRenderLayerBase(engine) {}

bool MPVSoftwareLayer::createContext()
{
    // libmpv then leaves the picture unrotated for render to turn.
    m_engine->setString("video-rotate", QStringLiteral("no")); // turned by render()
    char apiType[] = MPV_RENDER_API_TYPE_SW;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, apiType}, {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context *rc = nullptr;
    if (m_engine->lib()->mpvRenderContextCreate(&rc, m_engine->handle(), params) < 0 || !rc)
        return false;
    m_renderContext = rc;
    return true;
}

bool MPVSoftwareLayer::render(QImage &into)
{
    // libmpv's software renderer aborts the process when it has to turn the picture or
    // letterbox some shapes. So it draws the file's picture as stored, at its own shape,
    // and the picture is turned here; the views letterbox it.
    const MPVPlayerEngine::VideoShape shape = m_engine->videoShape();
    const double w = shape.width, h = shape.height;
    // The rotation in quarter turns, kept in 0..3: 270 gives 3, and -90 gives lround(-1) & 3 = 3.
    const int turns = int(std::lround(shape.rotation / 90.0)) & 3;
    QSize size = m_targetSize;
    // The picture as shown (sides swapped for odd turns) is fitted into the target, then
    // transposed back to the stored shape. Stored 1920x1080 turned 90 into 640x360: 1080x1920 fits
    // as 202.5x360, rounded to 203x360, stored as 360x203. An unknown shape keeps the target size.
    if (w >= 1 && h >= 1) {
        const QSizeF shown = turns % 2 ? QSizeF(h, w) : QSizeF(w, h);
        size = shown.scaled(QSizeF(m_targetSize), Qt::KeepAspectRatio).toSize().expandedTo(QSize(1, 1));
        if (turns % 2)
            size.transpose();
    }
    // The buffer is reused across frames and reallocated only on a size change.
    if (m_stored.size() != size)
        m_stored = QImage(size, QImage::Format_RGB32);
    int swSize[2] = {size.width(), size.height()};
    // Format_RGB32 is B, G, R, X in memory on this little-endian machine.
    char format[] = "bgr0";
    // The image's own row length, so libmpv writes rows where QImage reads them.
    size_t stride = size_t(m_stored.bytesPerLine());
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, swSize},
                                 {MPV_RENDER_PARAM_SW_FORMAT, format},
                                 {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                                 {MPV_RENDER_PARAM_SW_POINTER, m_stored.bits()},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    // On failure m_frame keeps the last picture.
    if (m_engine->lib()->mpvRenderContextRender(m_renderContext, params) < 0)
        return false;
    // copy() gives the frame its own pixels, so m_stored keeps sole use of the buffer libmpv
    // writes into next time.
    into = turns ? m_stored.transformed(QTransform().rotate(90.0 * turns)) : m_stored.copy();
    return true;
}

// ---------------------------------------------------------------- view

bool MPVPlayerLayerView::openGLAvailable()
{
    // Answers from the cache once known.
    if (const GLCheck known = g_openGL.load(); known != GLCheck::unknown)
        return known == GLCheck::yes;
    const bool available = [] {
        // Headless platform plugins have no GL.
        if (QGuiApplication::platformName() == QLatin1String("offscreen")
            || QGuiApplication::platformName() == QLatin1String("minimal"))
            return false;
        // A trial context and surface, made current once and released; both are destroyed at scope
        // end.
        QOpenGLContext ctx;
        if (!ctx.create())
            return false;
        QOffscreenSurface surface;
        surface.setFormat(ctx.format());
        surface.create();
        if (!surface.isValid() || !ctx.makeCurrent(&surface))
            return false;
        ctx.doneCurrent();
        return true;
    }();
    g_openGL = available ? GLCheck::yes : GLCheck::no;
    return available;
}

void MPVPlayerLayerView::loadOpenGLDriver()
{
    // Creating a throwaway context opens the driver on this worker thread.
    if (!threadedOpenGL())
        return;
    QOpenGLContext ctx;
    ctx.create();
}

void MPVPlayerLayerView::prepareAhead(QObject *owner)
{
    QThread *window = QThread::currentThread();
    QPointer<QObject> guard(owner);
    // Workers first: the libraries, then the player (and the surface's GL driver, so that making
    // the surface below does not open it here).
    auto started = QtConcurrent::run([] {
        LibMPVLibrary::shared();
        loadOpenGLDriver();
        return MPVPlayerEngine::prepareSpare();
    });
    // Runs in owner's thread, which makes the surface below; it stops if owner is gone, no spare
    // was made, software is forced, or GL cannot run on threads.
    started.then(owner, [guard, window](bool spare) {
        if (!guard || !spare || g_forceSoftware || !threadedOpenGL())
            return;
        auto prepared = std::make_shared<PreparedGL>();
        prepared->lib = LibMPVLibrary::shared();
        prepared->surface = std::make_unique<QOffscreenSurface>();
        // The default format is also what a new QOpenGLContext takes, so the two match.
        prepared->surface->setFormat(QSurfaceFormat::defaultFormat());
        prepared->surface->create();
        if (!prepared->surface->isValid())
            return;
        // The render context is made on a worker, and its GL context handed to this thread. Only
        // the spare player, or this thread, ever holds what was made, so that it is freed here.
        (void)QtConcurrent::run([prepared, window]() mutable {
            // Moved out of the capture so only `made` holds it; when it is not kept, it is posted
            // to the application object, so the last reference drops, and PreparedGL's destructor
            // runs, on the window's thread.
            std::shared_ptr<PreparedGL> made = std::move(prepared);
            // Taken exclusively while its rendering is made, then put back below.
            std::optional<MPVPlayerEngine::Spare> spare = MPVPlayerEngine::takeSpare();
            if (!spare) {
                // Taken meanwhile: that player makes its own.
                QMetaObject::invokeMethod(qApp, [made = std::move(made)] {}, Qt::QueuedConnection);
                return;
            }
            auto gl = std::make_unique<QOpenGLContext>();
            if (!spare->rendering && gl->create() && gl->makeCurrent(made->surface.get())) {
                // A context made current here proves GL works, so openGLAvailable later answers
                // without a trial context.
                g_openGL = GLCheck::yes;
                mpv_opengl_init_params init{&getProcAddress, nullptr};
                char apiType[] = MPV_RENDER_API_TYPE_OPENGL;
                mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, apiType},
                                             {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
                                             {MPV_RENDER_PARAM_INVALID, nullptr}};
                mpv_render_context *rc = nullptr;
                // On failure renderContext stays null, and createContext then makes its own.
                if (made->lib->mpvRenderContextCreate(&rc, spare->handle, params) >= 0)
                    made->renderContext = rc;
                gl->doneCurrent();
            }
            // Released before moving, so the layer can make it current on the window's thread.
            gl->moveToThread(window);
            made->gl = std::move(gl);
            if (!spare->rendering)
                spare->rendering = std::move(made);
            else
                QMetaObject::invokeMethod(qApp, [made = std::move(made)] {}, Qt::QueuedConnection);
            MPVPlayerEngine::putSpare(std::move(*spare));
        });
    });
}

void MPVPlayerLayerView::setForceSoftwareRendering(bool force) { g_forceSoftware = force; }

// The first call may make openGLAvailable's trial context.
bool MPVPlayerLayerView::usesSoftwareRendering() { return g_forceSoftware || !openGLAvailable(); }

MPVPlayerLayerView::MPVPlayerLayerView(QWidget *parent) : QWidget(parent)
{
    // paintEvent fills the whole rect black, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// The layer changes only with the engine; the old frame connection is cut so the old layer no
// longer repaints this view, and a null engine leaves no layer, so black. Size and redraw are
// always pushed, so re-attaching the same engine refits the render size.
void MPVPlayerLayerView::attach(MPVPlayerEngine *engine)
{
    if (engine != m_engine) {
        disconnect(m_frameConnection);
        m_engine = engine;
        m_layer = MPVRenderLayerBase::forEngine(engine);
        if (m_layer)
            m_frameConnection = connect(m_layer, &MPVRenderLayerBase::frameReady, this, qOverload<>(&QWidget::update));
    }
    pushSize();
    if (m_layer)
        m_layer->redrawIfActive();
    update();
}

void MPVPlayerLayerView::pushSize()
{
    // Only a visible view sets the size; with no viewport the logical size times the pixel ratio
    // is used: 400x300 at 2 gives 800x600.
    if (m_layer && isVisible())
        m_layer->setTargetSize(MPVRenderLayerBase::renderSize({}, QSizeF(size()), devicePixelRatioF()));
}

void MPVPlayerLayerView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    pushSize();
}

void MPVPlayerLayerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Hidden views skip the size on resize, so it is sent when shown.
    pushSize();
}

void MPVPlayerLayerView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (!m_layer)
        return;
    const QImage frame = m_layer->frame();
    if (frame.isNull())
        return;
    // Letterboxed and centred: a 1280x720 frame in a 400x400 view fills 400x225 from y 87.5.
    QSizeF fitted = QSizeF(frame.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, frame);
}

QImage MPVPlayerLayerView::grabPicture()
{
    // Renders synchronously first, so grab() paints the current frame.
    if (m_layer)
        m_layer->renderNow();
    return grab().toImage();
}
