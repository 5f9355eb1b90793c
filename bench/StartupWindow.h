#pragma once

// Start-up of a whole program, as a user sees it: from starting the process until the X
// server maps its first top-level window, with the shared libraries it has loaded by then;
// and until that window first shows a picture on the screen (a mapped window stays black, or
// shows what was beneath it, until the program has drawn into it).

#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

extern char **environ;

namespace startup {

struct Start {
    double seconds = 0;        // to the first mapped window
    double pictureSeconds = 0; // to its first picture on the screen, when asked for
    int sharedLibraries = 0;
    QStringList libraries; // their paths, sorted
};

// Distinct shared objects in the process's memory map.
inline QStringList sharedLibraries(pid_t pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly)) return {};
    QSet<QString> seen;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        if (slash < 0) continue;
        const QByteArray path = line.mid(slash);
        if (path.contains(".so")) seen.insert(QString::fromLocal8Bit(path));
    }
    QStringList sorted(seen.begin(), seen.end());
    sorted.sort();
    return sorted;
}

// The window's area of the screen as the X server shows it, 32 bits a pixel; empty while it
// cannot be read. Read from the root window: a window's own image leaves out what covers it,
// such as a sheet the program opened over it at once.
inline std::vector<uint32_t> windowPixels(xcb_connection_t *x, xcb_window_t root, xcb_window_t window)
{
    xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(x, xcb_get_geometry(x, window), nullptr);
    xcb_get_geometry_reply_t *screen = xcb_get_geometry_reply(x, xcb_get_geometry(x, root), nullptr);
    std::vector<uint32_t> pixels;
    if (geometry && screen) {
        const int left = std::max(0, int(geometry->x)), top = std::max(0, int(geometry->y));
        const int w = std::min(int(geometry->width), int(screen->width) - left);
        const int h = std::min(int(geometry->height), int(screen->height) - top);
        xcb_get_image_reply_t *image =
            w > 0 && h > 0 ? xcb_get_image_reply(x,
                                                 xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(left),
                                                               int16_t(top), uint16_t(w), uint16_t(h), ~0u),
                                                 nullptr)
                           : nullptr;
        if (image && image->depth >= 24 && xcb_get_image_data_length(image) >= w * h * 4) {
            const auto *data = reinterpret_cast<const uint32_t *>(xcb_get_image_data(image));
            pixels.assign(data, data + size_t(w) * size_t(h));
        }
        free(image);
    }
    free(geometry);
    free(screen);
    return pixels;
}

// Whether the window shows what its program drew: most of it neither black nor another
// single colour. A window not yet drawn is black (or shows the screen beneath it, black here
// too); a drawn one has flat areas of a few colours with text and edges on them. So: its most
// common colour is not black and covers a good part of it, and little of it is black (a sheet
// over it that is not drawn yet is a black block).
inline bool showsPicture(const std::vector<uint32_t> &pixels)
{
    if (pixels.empty()) return false;
    std::vector<uint32_t> sample;
    for (size_t i = 0; i < pixels.size(); i += 7) sample.push_back(pixels[i] & 0xffffffu);
    std::sort(sample.begin(), sample.end());
    uint32_t common = 0;
    size_t best = 0;
    for (size_t i = 0; i < sample.size();) {
        size_t j = i;
        while (j < sample.size() && sample[j] == sample[i]) ++j;
        if (j - i > best) {
            best = j - i;
            common = sample[i];
        }
        i = j;
    }
    const size_t black = size_t(std::count(sample.begin(), sample.end(), 0u));
    return common != 0 && best * 5 >= sample.size() && black * 8 <= sample.size();
}

// Starts `program` and waits up to a minute for its first mapped window, and with `picture`
// for that window's first picture on the screen (its pixels read every few milliseconds);
// then ends it. Used by the start-up benchmark and by the test that keeps what loads later
// out of the start.
inline std::optional<Start> timeFirstWindow(const QString &program, bool picture = false,
                                            const QStringList &arguments = {})
{
    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        xcb_disconnect(x);
        return std::nullopt;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
    xcb_discard_reply(x, xcb_get_input_focus(x).sequence);
    xcb_flush(x);

    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> args{path};
    for (const QString &a : arguments) args.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto begin = std::chrono::steady_clock::now();
    const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
    pid_t pid = 0;
    std::optional<Start> result;
    xcb_window_t mapped = XCB_NONE;
    bool done = false;
    if (posix_spawn(&pid, path.constData(), nullptr, nullptr, argv.data(), environ) == 0) {
        pollfd fd{xcb_get_file_descriptor(x), POLLIN, 0};
        while (!done && since() < 60) {
            while (xcb_generic_event_t *event = xcb_poll_for_event(x)) {
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
                if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY && !map->override_redirect && !result) {
                    const double took = since();
                    const QStringList libraries = sharedLibraries(pid);
                    result = Start{took, 0, int(libraries.size()), libraries};
                    mapped = map->window;
                }
                free(event);
            }
            if (result && picture && showsPicture(windowPixels(x, root, mapped))) result->pictureSeconds = since();
            done = result && (!picture || result->pictureSeconds > 0);
            if (!done) poll(&fd, 1, result ? 5 : 100);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    xcb_disconnect(x);
    if (result && picture && result->pictureSeconds <= 0) return std::nullopt;
    return result;
}

inline double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace startup
