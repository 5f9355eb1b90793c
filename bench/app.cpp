// The whole program on a large home folder: the real main window (run it under Xvfb) starts
// on a generated home of one-byte videos (200,000 in 2,000 folders, then 1,000,000 in 10,000)
// and scans it. Prints, for each size:
//   app scan/bare scan ratio: R          (goal R <= 1.5) start to scan complete, against the
//                                        bare scanner walking the same tree in the same run
//   longest GUI stall during scan: N ms  (goal N <= 100) from a timer that should fire every 10 ms
//   longest GUI stall at start-up: N ms  the same before the scan ran (building and showing the window)
//   scanning row visible until scan end: yes|no
//   scope cache write: T s               (goal <= 3x) the program's save of the cache the scan
//                                        wrote, against one write(2) of the same bytes (both
//                                        then synced to the disk, as the atomic save does)
//   longest GUI stall during a rescan with a search: N ms   (goal N <= 100) started on the
//                                        cache with a search typed, until the rescan's tree
//   keystroke to rows during a rescan: N ms  (goal N <= 100) a character that narrows the
//                                        search, typed half-way through the rescan
//   rescan with a search shows what it finds: yes|no  every video the search finds, no other
//   peak memory of a rescan: P MB from R MB (ratio X)  (goal X <= 1.3) the process's peak
//                                        resident size from the click until the rescan's cache
//                                        is written, against its resident size before the click
// Then a cached library of 1,000,000 videos (the cache file is written directly, no files):
//   start-up to first rows at 1M: T s    start to the first painted tree row and sidebar counts
//   start-up/cache parse ratio: R        (goal R <= 2) against parsing the same cache alone
//   keystroke to rows at 1M: N ms        (goal N <= 100) for a 1 % and a 50 % query, from the key
//                                        event to the end of the repaint; smart views, format
//                                        filters and sort changes print the same figure (goal <= 150)
//   bytes per video at 1M: B             (goal B <= 500) resident memory with 1M shown, minus an
//                                        empty library
//   longest GUI stall at 1M: N ms        (goal N <= 100) from a timer that should fire every 10 ms
// Every figure is measured twice: with the machine otherwise quiet, and beside four processes
// the benchmark starts that keep four cores busy (goals there: stalls and keystrokes <= 150 ms,
// the rest as when quiet). Each run's load average is printed with it.
// LUMENKITE_BENCH_SHOTS=<folder> saves a picture of the window after each step at 1M, and
// during and after the scan (and started again on its cache), and after the rescan with a search.
//   first view after scan as from the cache: yes|no  the folders opened, the first rows and
//                                        the video selected after the scan, against a start
//                                        from the cache the scan wrote
// Start-up of the program itself, against a bare Qt Widgets window started the same way:
//   start to first window / a bare Qt Widgets window, same run: R   (goal R <= 1.5)
//   start to first picture / a bare Qt Widgets window's first picture, same run: R  (goal R <= 3)
//                                        what the user sees: until the window's pixels on the
//                                        X server show it drawn, against a bare window with a
//                                        label, quiet and beside the busy processes
// Arguments pick the parts to run: "startup", "scan", "cached" (default all); "200k", "1M" the
// scan sizes (default both); "quiet", "busy" the loads (default both).
// Each library size is one `Scenario`; more sizes and figures are added to the table in main().
#include "BusyLoad.h"
#include "StartupWindow.h"

#include "library/AppState.h"
#include "platform/MemoryTuning.h"
#include "ui/inspector/InspectorPane.h"
#include "ui/tree/LumenkitePane.h"
#include "ui/window/LumenkiteApp.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpression>
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <optional>
#include <vector>

#include <algorithm>
#include <clocale>
#include <cstdio>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Scenario {
    const char *name;
    const char *label; // the argument that picks it, and the figures' suffix
    int folders;
    int filesPerFolder;
};

struct Load {
    const char *name;
    const char *label; // the argument that picks it
    int processes;
};
constexpr Load kLoads[] = {{"quiet", "quiet", 0}, {"beside 4 busy processes", "busy", 4}};

// The clock `perf record -k CLOCK_MONOTONIC` stamps its samples with, so that a stall the
// verbose output names can be found in a profile.
double monotonicSeconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// Videos of eight kinds, one byte each, in two levels of folders below ~/Videos.
int buildHome(const QString &home, const Scenario &scenario)
{
    static const char *const extensions[] = {"mp4", "mov", "mkv", "avi", "webm", "m4v", "wmv", "flv"};
    int made = 0;
    const int groups = std::max(1, scenario.folders / 50);
    for (int f = 0; f < scenario.folders; ++f) {
        const QString folder = home + QString("/Videos/group%1/folder%2").arg(f % groups).arg(f);
        if (!QDir().mkpath(folder))
            return -1;
        const QByteArray base = QFile::encodeName(folder) + '/';
        for (int i = 0; i < scenario.filesPerFolder; ++i) {
            const QByteArray path = base + "clip" + QByteArray::number(i) + '.' + extensions[(f + i) % 8];
            const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, "x", 1) != 1)
                return -1;
            ::close(fd);
            ++made;
        }
    }
    return made;
}

// The scanner alone, its events delivered to this thread's loop as the app receives them.
double bareScanSeconds(int &found)
{
    found = 0;
    QEventLoop loop;
    QObject context;
    QElapsedTimer clock;
    clock.start();
    VideoScanner scanner;
    ScanJob job = scanner.scan(ScanScope::homeDirectory(), true, &context, [&](const ScanEvent &e) {
        if (e.kind == ScanEvent::Kind::batch)
            found += int(e.videos.size());
        if (e.kind == ScanEvent::Kind::completed)
            loop.quit();
    });
    loop.exec();
    return double(clock.nsecsElapsed()) / 1e9;
}

struct AppRun {
    // The first view: the expanded folders, the first rows and the video selected.
    QSet<QString> expanded;
    QStringList firstRows;
    std::optional<QString> selectedID;
    double seconds = 0;
    qint64 longestStallMs = 0;
    qint64 startupStallMs = 0; // before the scan ran: building and showing the window
    double cacheWrittenSeconds = 0; // from the scan's end until its cache is on the disk
    bool scanningRowAlways = true;
    qsizetype videos = 0;
    bool selected = false;
};

void noteFirstView(const AppState &state, AppRun &run)
{
    run.expanded = state.expandedFolderIDs();
    run.selectedID = state.primarySelectedVideoID();
    for (const TreeRow &row : state.flattenedRows().mid(0, 12))
        run.firstRows.append(row.id());
    if (qEnvironmentVariableIsSet("LUMENKITE_BENCH_VERBOSE"))
        std::fprintf(stderr, "first view: %lld folders open, %s selected, rows: %s\n", (long long)run.expanded.size(),
                     qPrintable(run.selectedID.value_or("nothing")), qPrintable(run.firstRows.join(", ")));
}

// The real main window with the tree pane and inspector the program uses.
LumenkiteApp *makeApp()
{
    ContentViewParts parts;
    parts.treePane = [](AppState *state, QWidget *parent) -> QWidget * { return new LumenkitePane(state, parent); };
    parts.inspector = makeInspectorPane;
    return new LumenkiteApp(parts);
}

// The real window started again on the cache the scan wrote: its first view.
AppRun appFromCache()
{
    AppRun run;
    auto *app = makeApp();
    AppState *state = app->state();
    app->show();
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if ((state->isShowingCachedScan() && !state->flattenedRows().isEmpty()) || clock.elapsed() > 120'000)
            loop.quit();
    });
    poll.start(20);
    loop.exec();
    run.seconds = double(clock.nsecsElapsed()) / 1e9;
    noteFirstView(*state, run);
    if (const QString shots = qEnvironmentVariable("LUMENKITE_BENCH_SHOTS"); !shots.isEmpty())
        app->mainWindow()->grab().save(shots + "/scan-4-from-cache.png");
    state->waitForCacheWrites();
    delete app;
    return run;
}

// The real window from start-up until the scan has completed and its last tree is shown.
AppRun appScan()
{
    AppRun run;
    auto *app = makeApp();
    AppState *state = app->state();

    QEventLoop loop;
    QElapsedTimer clock, sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    bool started = false;
    // LUMENKITE_BENCH_SHOTS=<folder>: pictures of the window during and after the scan (taking
    // them holds the window up, so the stall figures of such a run are not the real ones).
    const QString shots = qEnvironmentVariable("LUMENKITE_BENCH_SHOTS");
    if (!shots.isEmpty())
        QDir().mkpath(shots);
    int shotsTaken = 0;
    qint64 halfWay = -1;
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        const qint64 gap = sinceTick.restart();
        // A gap counts for the scan when the scan was already running at its start.
        qint64 &longest = started ? run.longestStallMs : run.startupStallMs;
        longest = std::max(longest, gap);
        if (gap > 100 && qEnvironmentVariableIsSet("LUMENKITE_BENCH_VERBOSE"))
            std::fprintf(stderr, "stall %lld ms ending at %.2f s (%lld videos, %s; monotonic %.3f s)\n", (long long)gap,
                         clock.elapsed() / 1000.0, (long long)state->allVideos().size(),
                         state->isScanning() ? "scanning" : "not scanning", monotonicSeconds());
        if (state->isScanning()) {
            started = true;
            // Pictures of the window early in the scan and half-way through it, the latter a
            // moment after, once the pane's throttled counts have caught up.
            if (!shots.isEmpty() && shotsTaken == 1 && halfWay < 0 && state->allVideos().size() >= 100'000)
                halfWay = clock.elapsed();
            if (!shots.isEmpty() && ((shotsTaken == 0 && state->allVideos().size() > 0) ||
                                     (shotsTaken == 1 && halfWay >= 0 && clock.elapsed() - halfWay >= 120)))
                app->mainWindow()->grab().save(QString("%1/scan-%2-during.png").arg(shots).arg(++shotsTaken));
            QWidget *row = app->mainWindow()->findChild<QWidget *>("scanningStatus");
            if (!row || !row->isVisible())
                run.scanningRowAlways = false;
            return;
        }
        if (clock.elapsed() > 600'000)
            loop.quit();
    });
    // Complete: the scan ended and the tree of its whole library is shown.
    QObject::connect(state, &AppState::treeRebuilt, &loop, [&] {
        if (started && !state->isScanning() && state->lastScanDate()) {
            run.seconds = double(clock.nsecsElapsed()) / 1e9;
            QTimer::singleShot(50, &loop, &QEventLoop::quit);
        }
    });
    clock.start();
    sinceTick.start();
    ticker.start();
    app->show();
    loop.exec();
    run.videos = state->allVideos().size();
    run.selected = state->primarySelectedVideoID().has_value();
    noteFirstView(*state, run);
    if (!shots.isEmpty())
        app->mainWindow()->grab().save(shots + "/scan-3-after.png");
    state->waitForCacheWrites();
    run.cacheWrittenSeconds = double(clock.nsecsElapsed()) / 1e9 - run.seconds;
    delete app;
    return run;
}

// The program's save of the cache a scan wrote, against one write(2) of the bytes it holds;
// both are synced to the disk, as the atomic save is.
struct CacheWrite {
    double saveSeconds = 0;
    double writeSeconds = 0;
    qint64 bytes = 0;
};

CacheWrite timeCacheWrite(const QString &cachePath, const QString &folder)
{
    CacheWrite figures;
    const ScopeCache cache = ScopeCacheCodec::load(cachePath, VideoScanner::mountedVolumes());
    const QString saved = folder + "/saved-cache.json", written = folder + "/written-cache.json";
    QElapsedTimer clock;
    clock.start();
    if (!ScopeCacheCodec::save(cache, saved))
        return figures;
    figures.saveSeconds = double(clock.nsecsElapsed()) / 1e9;
    QByteArray bytes;
    if (QFile in(saved); in.open(QIODevice::ReadOnly))
        bytes = in.readAll();
    figures.bytes = bytes.size();
    clock.restart();
    const int fd = ::open(QFile::encodeName(written).constData(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    for (qsizetype done = 0; fd >= 0 && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    figures.writeSeconds = double(clock.nsecsElapsed()) / 1e9;
    QFile::remove(saved);
    QFile::remove(written);
    return figures;
}

// ---- a cached library of a million videos ----

// Tells when a watched widget finished painting: the paint runs inside notify().
class BenchApplication : public QApplication
{
public:
    using QApplication::QApplication;
    std::function<void(QObject *)> afterPaint;

    bool notify(QObject *receiver, QEvent *event) override
    {
        const bool paint = event->type() == QEvent::Paint;
        const bool result = QApplication::notify(receiver, event);
        if (paint && afterPaint)
            afterPaint(receiver);
        return result;
    }
};

constexpr int kCachedVideos = 1'000'000;
constexpr int kCachedPerFolder = 100;

// Every 100th name holds "zq" (1 %), every other one "xj" (50 %); no path holds those letters.
QString cachedName(int i, const char *extension)
{
    QString name = QStringLiteral("v") + QString::number(i);
    if (i % 100 == 0)
        name += QStringLiteral(" zq");
    if (i % 2 == 0)
        name += QStringLiteral(" xj");
    return name + QLatin1Char('.') + QLatin1String(extension);
}

// Writes the home scope's record of `count` videos straight into the cache file.
bool writeCachedScope(const QString &home, const QString &cachePath, int count)
{
    static const char *const extensions[] = {"mp4", "mov", "mkv", "avi", "webm", "m4v", "wmv", "flv"};
    QDir().mkpath(QFileInfo(cachePath).path());
    QFile file(cachePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const double now = toReferenceSeconds(QDateTime::currentDateTimeUtc());
    QByteArray out;
    out.reserve(1 << 21);
    out += "{\"scope:users-root#photos=1\":{\"scopeKey\":\"scope:users-root#photos=1\",\"videos\":[";
    for (int i = 0; i < count; ++i) {
        const int folder = i / kCachedPerFolder;
        const QString dir = home + QString("/Videos/g%1/f%2").arg(folder % 200).arg(folder);
        const QString name = cachedName(i, extensions[i % 8]);
        const QString path = dir + QLatin1Char('/') + name;
        const qint64 size = (i % 20 == 0) ? 300'000'000 + qint64(i) : 1'000'000 + qint64(i) * 37 % 200'000'000;
        // Modified over the last year: about one in twelve within the last 30 days.
        const double modified = now - double((i * 7919LL) % (365LL * 86400));
        if (i)
            out += ',';
        out += "{\"id\":\"" + path.toUtf8() + "\",\"url\":\"" +
               QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toUtf8() + "\",\"name\":\"" + name.toUtf8() +
               "\",\"fileExtension\":\"" + QByteArray(extensions[i % 8]).toUpper() + "\",\"directoryPath\":\"" +
               dir.toUtf8() + "\",\"fileSize\":" + QByteArray::number(size) +
               ",\"modifiedDate\":" + QByteArray::number(modified, 'f', 3) +
               ",\"createdDate\":" + QByteArray::number(modified - 86400, 'f', 3) + "}";
        if (out.size() > (1 << 20)) {
            if (file.write(out) != out.size())
                return false;
            out.clear();
        }
    }
    out += "],\"deniedFolders\":[],\"scannedAt\":" + QByteArray::number(now, 'f', 3) + "}}";
    return file.write(out) == out.size() && file.flush();
}

qint64 residentBytes()
{
    malloc_trim(0);
    QFile statm("/proc/self/statm");
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The window on an empty library, once its (empty) scan is done: the memory reference.
qint64 emptyLibraryResident()
{
    auto *app = makeApp();
    app->show();
    QElapsedTimer clock;
    clock.start();
    spin(300);
    while ((app->state()->isScanning() || !app->state()->lastScanDate()) && clock.elapsed() < 60'000)
        spin(50);
    spin(500);
    const qint64 bytes = residentBytes();
    app->state()->waitForCacheWrites();
    delete app;
    return bytes;
}

struct CachedRun {
    double startSeconds = 0;
    qint64 residentBytes = 0;
    qint64 startStallMs = 0;
    qint64 interactionStallMs = 0;
    struct Figure {
        QString what;
        double ms;
        qsizetype rows;
    };
    QList<Figure> figures;
    bool selectionKept = true;
};

CachedRun cachedRun(BenchApplication &qapp)
{
    CachedRun run;
    QElapsedTimer clock, sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    qint64 *stall = &run.startStallMs;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 gap = sinceTick.restart();
        *stall = std::max(*stall, gap);
        if (gap > 100 && qEnvironmentVariableIsSet("LUMENKITE_BENCH_VERBOSE"))
            std::fprintf(stderr, "stall %lld ms ending at %.2f s (monotonic %.3f s)\n", (long long)gap,
                         clock.elapsed() / 1000.0, monotonicSeconds());
    });

    clock.start();
    sinceTick.start();
    ticker.start();
    auto *app = makeApp();
    AppState *state = app->state();
    QWidget *window = nullptr;
    QAbstractScrollArea *tree = nullptr;
    qint64 treePainted = -1, countsPainted = -1;
    bool rebuilt = false;
    qint64 paintedAfterRebuild = -1;
    QObject::connect(state, &AppState::treeRebuilt, [&] { rebuilt = true; });
    qapp.afterPaint = [&](QObject *receiver) {
        if (!window)
            window = app->mainWindow();
        if (!tree && window)
            tree = window->findChild<QAbstractScrollArea *>("treeList");
        if (tree && receiver == tree->viewport()) {
            if (treePainted < 0 && !state->flattenedRows().isEmpty())
                treePainted = clock.nsecsElapsed();
            if (rebuilt && paintedAfterRebuild < 0)
                paintedAfterRebuild = clock.nsecsElapsed();
        } else if (countsPainted < 0 && receiver->objectName().startsWith(QLatin1String("format:"))) {
            countsPainted = clock.nsecsElapsed();
        }
    };
    app->show();
    while ((treePainted < 0 || countsPainted < 0) && clock.elapsed() < 600'000)
        spin(5);
    run.startSeconds = double(std::max(treePainted, countsPainted)) / 1e9;
    spin(1000);
    run.residentBytes = residentBytes();

    // A video is selected throughout: every step must keep it selected (the pictures show it
    // wherever its row is in view).
    const QString selectedID = state->allVideos().first().id;
    state->selectVideo(state->allVideos().first());

    // From the action (a key press, a click) to the end of the first paint of the rebuilt tree.
    stall = &run.interactionStallMs;
    sinceTick.restart();
    const auto measure = [&](const QString &what, const std::function<void()> &action) {
        spin(300);
        rebuilt = false;
        paintedAfterRebuild = -1;
        const qint64 t0 = clock.nsecsElapsed();
        const double startedAt = monotonicSeconds();
        action();
        const qint64 deadline = clock.elapsed() + 30'000;
        while (paintedAfterRebuild < 0 && clock.elapsed() < deadline)
            spin(1);
        const double ms = paintedAfterRebuild < 0 ? -1 : double(paintedAfterRebuild - t0) / 1e6;
        run.figures.append({what, ms, state->flattenedRows().size()});
        run.selectionKept = run.selectionKept && state->primarySelectedVideoID() == selectedID;
        // Pictures of what the user sees after each step, for a look by eye.
        if (const QString shots = qEnvironmentVariable("LUMENKITE_BENCH_SHOTS"); !shots.isEmpty()) {
            QDir().mkpath(shots);
            QString file = QString("%1-%2.png").arg(run.figures.size(), 2, 10, QLatin1Char('0')).arg(what);
            file.remove(QRegularExpression("[^A-Za-z0-9 .%-]"));
            window->grab().save(shots + "/" + file.replace(' ', '-'));
        }
        if (qEnvironmentVariableIsSet("LUMENKITE_BENCH_VERBOSE"))
            std::fprintf(stderr, "%s: %.1f ms, %lld rows (monotonic %.3f s at the action)\n", qPrintable(what), ms,
                         (long long)state->flattenedRows().size(), startedAt);
    };
    window = app->mainWindow();
    QLineEdit *search = window->findChild<QLineEdit *>("searchField");
    const auto key = [&](int code, const QString &text) {
        return [&qapp, search, code, text] {
            search->setFocus();
            QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
            QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
            QApplication::sendEvent(search, &press);
            QApplication::sendEvent(search, &release);
        };
    };
    const auto click = [&](const QString &name) {
        return [window, name] {
            if (auto *button = window->findChild<QAbstractButton *>(name))
                button->click();
        };
    };
    if (search) {
        measure("keystroke 1 %: \"z\"", key(Qt::Key_Z, "z"));
        measure("keystroke 1 %: \"zq\"", key(Qt::Key_Q, "q"));
        measure("keystroke 1 %: back to \"z\"", key(Qt::Key_Backspace, {}));
        measure("keystroke all: back to \"\"", key(Qt::Key_Backspace, {}));
        measure("keystroke 50 %: \"x\"", key(Qt::Key_X, "x"));
        measure("keystroke 50 %: \"xj\"", key(Qt::Key_J, "j"));
        measure("keystroke 50 %: back to \"x\"", key(Qt::Key_Backspace, {}));
        measure("keystroke all: back to \"\"", key(Qt::Key_Backspace, {}));
    }
    for (const char *view : {"recent", "largeFiles", "nativeFormats", "otherFormats", "all"})
        measure(QString("view %1").arg(view), click(QString("view:") + view));
    for (const char *format : {"MP4", "MKV"})
        measure(QString("format %1").arg(format), click(QString("format:") + format));
    measure("view all", click("view:all"));
    for (VideoSortOrder order : {VideoSortOrder::sizeDesc, VideoSortOrder::dateDesc, VideoSortOrder::extensionAsc,
                                 VideoSortOrder::nameAsc})
        measure("sort " + VideoSortOrderInfo::rawValue(order), [state, order] { state->setSortOrder(order); });
    ticker.stop();
    qapp.afterPaint = {};
    state->waitForCacheWrites();
    delete app;
    return run;
}

// A rescan with a search typed, from a start on the cache the scan wrote: the longest stall
// from the click until the rescan's tree is shown, a keystroke that narrows the search while
// the rescan runs (to the end of the first repaint of its rows), and whether the end shows
// what the search finds.
struct RescanRun {
    qint64 longestStallMs = 0;
    double keystrokeMs = -1;
    bool rightResults = false;
    qsizetype results = 0;
    qint64 residentBefore = 0;
    qint64 peakResident = 0;
};

// Starts the process's peak resident size (VmHWM) afresh from its present size.
void resetPeakResident()
{
    if (QFile refs("/proc/self/clear_refs"); refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

qint64 peakResidentBytes()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

RescanRun appRescanWithSearch(BenchApplication &qapp, int folders, int filesPerFolder)
{
    RescanRun run;
    auto *app = makeApp();
    AppState *state = app->state();
    app->show();
    QElapsedTimer clock;
    clock.start();
    while (!(state->isShowingCachedScan() && !state->flattenedRows().isEmpty()) && clock.elapsed() < 120'000)
        spin(20);
    QWidget *window = app->mainWindow();
    auto *search = window->findChild<QLineEdit *>("searchField");
    auto *rescan = window->findChild<QAbstractButton *>("rescanButton");
    auto *tree = window->findChild<QAbstractScrollArea *>("treeList");
    if (!search || !tree || !rescan) {
        delete app;
        return run;
    }
    const auto type = [&](const QString &text) {
        for (const QChar c : text) {
            search->setFocus();
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QApplication::sendEvent(search, &press);
            QApplication::sendEvent(search, &release);
        }
    };
    // Names are clip0 to clip99 in each folder: "clip1" finds 11 of them, "clip15" one.
    type(QStringLiteral("clip1"));
    while (state->filteredVideoCount() != qsizetype(folders) * 11 && clock.elapsed() < 120'000)
        spin(20);
    spin(1000);

    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    bool typed = false, rebuiltAfterKey = false;
    qint64 keyAt = -1, paintedAt = -1;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 gap = sinceTick.restart();
        run.longestStallMs = std::max(run.longestStallMs, gap);
        if (gap > 100 && qEnvironmentVariableIsSet("LUMENKITE_BENCH_VERBOSE"))
            std::fprintf(stderr, "rescan stall %lld ms ending at %.2f s (%lld videos, %s; monotonic %.3f s)\n",
                         (long long)gap, clock.elapsed() / 1000.0, (long long)state->allVideos().size(),
                         state->isScanning() ? "scanning" : "not scanning", monotonicSeconds());
        // Half-way through the rescan, one more character.
        if (!typed && state->isScanning() && state->allVideos().size() >= qsizetype(folders) * filesPerFolder / 2) {
            typed = true;
            keyAt = clock.nsecsElapsed();
            type(QStringLiteral("5"));
        }
    });
    QObject::connect(state, &AppState::treeRebuilt, [&] { rebuiltAfterKey = typed; });
    qapp.afterPaint = [&](QObject *receiver) {
        if (receiver == tree->viewport() && rebuiltAfterKey && paintedAt < 0)
            paintedAt = clock.nsecsElapsed();
    };
    const std::optional<QDateTime> before = state->lastScanDate();
    run.residentBefore = residentBytes();
    resetPeakResident();
    clock.restart();
    sinceTick.start();
    ticker.start();
    rescan->click();
    while ((state->isScanning() || state->lastScanDate() == before || state->flattenedRows().isEmpty() ||
            !state->primarySelectedVideoID()) &&
           clock.elapsed() < 600'000)
        spin(5);
    spin(200);
    ticker.stop();
    qapp.afterPaint = {};
    if (keyAt >= 0 && paintedAt >= 0)
        run.keystrokeMs = double(paintedAt - keyAt) / 1e6;
    if (keyAt >= 0 && qEnvironmentVariableIsSet("LUMENKITE_BENCH_VERBOSE"))
        std::fprintf(stderr, "rescan keystroke at %.3f s, rows painted %.0f ms later (monotonic %.3f s at the key)\n",
                     keyAt / 1e9, run.keystrokeMs, monotonicSeconds() - double(clock.nsecsElapsed() - keyAt) / 1e9);
    if (const QString shots = qEnvironmentVariable("LUMENKITE_BENCH_SHOTS"); !shots.isEmpty()) {
        QDir().mkpath(shots);
        window->grab().save(shots + "/rescan-with-search-after.png");
    }
    // Every video of the search, and only those, in the tree.
    state->expandAll();
    qsizetype shown = 0;
    bool onlyMatches = true;
    for (const TreeRow &row : state->flattenedRows())
        if (row.isVideo()) {
            ++shown;
            onlyMatches = onlyMatches && row.video().name.startsWith(QLatin1String("clip15."));
        }
    run.results = shown;
    run.rightResults = onlyMatches && shown == folders && state->filteredVideoCount() == folders &&
                       state->allVideos().size() == qsizetype(folders) * filesPerFolder;
    state->waitForCacheWrites();
    run.peakResident = peakResidentBytes();
    delete app;
    return run;
}

void printWorst(const CachedRun &run, const char *prefix, const char *label, const char *goal)
{
    double worst = -1;
    QString which;
    bool failed = false;
    for (const CachedRun::Figure &f : run.figures) {
        if (!f.what.startsWith(QLatin1String(prefix)))
            continue;
        failed |= f.ms < 0;
        if (f.ms > worst) {
            worst = f.ms;
            which = f.what;
        }
    }
    if (which.isEmpty())
        return;
    if (failed)
        std::printf("keystroke to rows at 1M: no repaint seen (%s)\n", label);
    else
        std::printf("keystroke to rows at 1M: %.0f ms (%s, worst: %s; goal <= %s)\n", worst, label, qPrintable(which),
                    goal);
}

} // namespace

int main(int argc, char **argv)
{
    // Digits only in the sandbox's name: the cached library's queries use letters no path holds.
    const QString sandboxPath = QDir::tempPath() + "/lkbench-" + QString::number(::getpid());
    QDir(sandboxPath).removeRecursively();
    QDir().mkpath(sandboxPath);
    struct Cleanup {
        QString path;
        ~Cleanup() { QDir(path).removeRecursively(); }
    } cleanup{sandboxPath};
    const QString home = sandboxPath + "/home";
    QDir().mkpath(home);
    qputenv("HOME", QFile::encodeName(home));
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(var, QFile::encodeName(sandboxPath + "/xdg/" + var));
    tuneMemoryForLargeLibraries(); // as the program itself does
    BenchApplication qapp(argc, argv);
    QApplication::setOrganizationName("Lumenkite");
    QApplication::setApplicationName("Lumenkite");
    std::setlocale(LC_NUMERIC, "C");
    QSettings("Lumenkite", "Lumenkite").setValue("Lumenkite.hasCompletedOnboarding", true);
    QStringList parts = QApplication::arguments().mid(1);
    if (parts.isEmpty())
        parts = {"startup", "scan", "cached"};
    const QString cachePath = sandboxPath + "/xdg/XDG_DATA_HOME/Lumenkite/scope_cache_v1.json";

    // Loads and sizes: those the arguments name, or all.
    const auto picked = [&](const char *label, const QStringList &all) {
        return !std::any_of(all.begin(), all.end(), [&](const QString &a) { return parts.contains(a); }) ||
               parts.contains(QLatin1String(label));
    };
    std::vector<Load> loads;
    for (const Load &load : kLoads)
        if (picked(load.label, {"quiet", "busy"}))
            loads.push_back(load);
    const auto runBeside = [](const Load &load, const std::function<void()> &measure) {
        BusyLoad busy(load.processes);
        if (load.processes)
            spin(2000); // the busy processes are running and the load average climbs
        std::printf("-- %s (load average %s)\n", load.name, qPrintable(loadAverage()));
        std::fflush(stdout);
        measure();
        std::printf("   load average at the end: %s\n", qPrintable(loadAverage()));
        std::fflush(stdout);
    };

    if (parts.contains("startup")) {
        // Both programs are started in turns, so that a busy moment of the machine falls on both.
        const QString app = QCoreApplication::applicationDirPath() + "/../src/app/lumenkite";
        const QString bare = QCoreApplication::applicationDirPath() + "/bare_window";
        std::vector<double> appSeconds, bareSeconds;
        int appLibraries = 0, bareLibraries = 0;
        for (int round = 0; round < 7; ++round) {
            const auto a = startup::timeFirstWindow(app);
            const auto b = startup::timeFirstWindow(bare);
            if (!a || !b) {
                std::fprintf(stderr, "no window appeared (run under an X server)\n");
                return 1;
            }
            appSeconds.push_back(a->seconds);
            bareSeconds.push_back(b->seconds);
            appLibraries = a->sharedLibraries;
            bareLibraries = b->sharedLibraries;
        }
        const double appMedian = startup::median(appSeconds), bareMedian = startup::median(bareSeconds);
        std::printf("== start-up\nstart to first window: %.3f s (%d shared libraries loaded); bare Qt Widgets "
                    "window: %.3f s (%d)\n", appMedian, appLibraries, bareMedian, bareLibraries);
        std::printf("start to first window / a bare Qt Widgets window, same run: %.2f (goal <= 1.5)\n",
                    appMedian / bareMedian);
        std::fflush(stdout);
        // What the user sees: the first picture on the screen, quiet and beside the load, against
        // a bare window with a line of text started the same way in the same rounds. Each start
        // is a new user's, in a home of its own: the program opens on its welcome sheet.
        const QByteArray sandboxHome = qgetenv("HOME");
        const auto newUser = [&](const QString &name) {
            const QString newHome = sandboxPath + "/new-users/" + name;
            QDir(newHome).removeRecursively();
            QDir().mkpath(newHome);
            qputenv("HOME", QFile::encodeName(newHome));
            for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
                qputenv(var, QFile::encodeName(newHome + "/" + var));
        };
        for (const Load &load : loads) {
            runBeside(load, [&] {
                std::vector<double> appPicture, barePicture, appMapped;
                for (int round = 0; round < 7; ++round) {
                    newUser(QStringLiteral("%1-%2-app").arg(load.label).arg(round));
                    const auto a = startup::timeFirstWindow(app, true);
                    newUser(QStringLiteral("%1-%2-bare").arg(load.label).arg(round));
                    const auto b = startup::timeFirstWindow(bare, true, {"--label"});
                    if (!a || !b) {
                        std::fprintf(stderr, "no picture appeared\n");
                        continue;
                    }
                    appPicture.push_back(a->pictureSeconds);
                    appMapped.push_back(a->seconds);
                    barePicture.push_back(b->pictureSeconds);
                    if (qEnvironmentVariableIsSet("LUMENKITE_BENCH_VERBOSE"))
                        std::fprintf(stderr, "round %d: program mapped %.3f s, picture %.3f s; bare window %.3f s\n",
                                     round, a->seconds, a->pictureSeconds, b->pictureSeconds);
                }
                qputenv("HOME", sandboxHome);
                for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
                    qputenv(var, QFile::encodeName(sandboxPath + "/xdg/" + var));
                QDir(sandboxPath + "/new-users").removeRecursively();
                if (appPicture.empty()) return;
                const double appMedian = startup::median(appPicture), bareMedian = startup::median(barePicture);
                std::printf("start to first picture: %.3f s (window mapped at %.3f s); a bare Qt Widgets window's "
                            "first picture: %.3f s\n", appMedian, startup::median(appMapped), bareMedian);
                std::printf("start to first picture / a bare Qt Widgets window's first picture, same run: %.2f "
                            "(goal <= 3)\n", appMedian / bareMedian);
            });
        }
    }

    const Scenario scenarios[] = {{"200,000 videos", "200k", 2000, 100}, {"1,000,000 videos", "1M", 10000, 100}};
    for (const Scenario &scenario : scenarios) {
        if (!parts.contains("scan"))
            break;
        if (!picked(scenario.label, {"200k", "1M"}))
            continue;
        std::printf("== %s: building %d folders...\n", scenario.name, scenario.folders);
        std::fflush(stdout);
        const QString videos = home + "/Videos";
        QDir(videos).removeRecursively();
        const int made = buildHome(home, scenario);
        if (made < 0) {
            std::fprintf(stderr, "could not build the home folder\n");
            return 1;
        }
        const char *at = scenario.label;
        for (const Load &load : loads) {
            runBeside(load, [&] {
                QDir(sandboxPath + "/xdg/XDG_DATA_HOME/Lumenkite").removeRecursively();
                int found = 0;
                bareScanSeconds(found); // warm the cache
                const double bare = bareScanSeconds(found);
                const AppRun run = appScan();
                std::printf("bare scan: %.2f s (%d videos); app: %.2f s (%lld videos, %s)\n", bare, found,
                            run.seconds, (long long)run.videos, run.selected ? "a video selected" : "nothing selected");
                std::printf("app scan/bare scan ratio at %s: %.2f (goal <= 1.5)\n", at, run.seconds / bare);
                std::printf("longest GUI stall during scan at %s: %lld ms (goal <= %d)\n", at,
                            (long long)run.longestStallMs, load.processes ? 150 : 100);
                std::printf("longest GUI stall at start-up at %s: %lld ms\n", at, (long long)run.startupStallMs);
                std::printf("scanning row visible until scan end: %s\n", run.scanningRowAlways ? "yes" : "no");
                std::printf("scope cache on the disk %.2f s after the scan's end\n", run.cacheWrittenSeconds);
                std::fflush(stdout);
                const CacheWrite write = timeCacheWrite(cachePath, sandboxPath);
                std::printf("scope cache write at %s: %.2f s (%.0f MB; one write: %.2f s, ratio %.2f, goal <= 3)\n",
                            at, write.saveSeconds, double(write.bytes) / 1e6, write.writeSeconds,
                            write.saveSeconds / std::max(write.writeSeconds, 1e-6));
                std::fflush(stdout);
                // The first view after the scan is the one a start from its cache shows.
                const AppRun cached = appFromCache();
                std::printf("first view after scan as from the cache: %s (%lld folders open, %s)\n",
                            cached.expanded == run.expanded && cached.selectedID == run.selectedID &&
                                    cached.firstRows == run.firstRows ? "yes" : "no",
                            (long long)run.expanded.size(), run.selectedID ? "a video selected" : "nothing selected");
                std::fflush(stdout);
                const RescanRun rescan = appRescanWithSearch(qapp, scenario.folders, scenario.filesPerFolder);
                std::printf("longest GUI stall during a rescan with a search at %s: %lld ms (goal <= %d)\n", at,
                            (long long)rescan.longestStallMs, load.processes ? 150 : 100);
                if (rescan.keystrokeMs < 0)
                    std::printf("keystroke to rows during a rescan at %s: no repaint seen\n", at);
                else
                    std::printf("keystroke to rows during a rescan at %s: %.0f ms (goal <= %d)\n", at,
                                rescan.keystrokeMs, load.processes ? 150 : 100);
                std::printf("rescan with a search shows what it finds: %s (%lld videos)\n",
                            rescan.rightResults ? "yes" : "no", (long long)rescan.results);
                std::printf("peak memory of a rescan at %s: %.0f MB from %.0f MB resident before (ratio %.2f, goal "
                            "<= 1.3)\n", at, double(rescan.peakResident) / 1e6, double(rescan.residentBefore) / 1e6,
                            double(rescan.peakResident) / double(std::max<qint64>(rescan.residentBefore, 1)));
                std::fflush(stdout);
            });
        }
    }
    QDir(home + "/Videos").removeRecursively();

    if (parts.contains("cached")) {
        std::printf("== 1,000,000 cached videos\n");
        std::fflush(stdout);
        QDir(home + "/Videos").removeRecursively();
        QDir(sandboxPath + "/xdg/XDG_DATA_HOME/Lumenkite").removeRecursively();
        const qint64 emptyResident = emptyLibraryResident();
        if (!writeCachedScope(home, cachePath, kCachedVideos)) {
            std::fprintf(stderr, "could not write the cache file\n");
            return 1;
        }
        for (const Load &load : loads) {
            runBeside(load, [&] {
                // The reference: the same file parsed alone (under the same load), once to warm
                // the page cache.
                double parseSeconds = 0;
                qsizetype parsed = 0;
                for (int round = 0; round < 2; ++round) {
                    QElapsedTimer clock;
                    clock.start();
                    const ScopeCache cache = ScopeCacheCodec::load(cachePath, VideoScanner::mountedVolumes());
                    parseSeconds = double(clock.nsecsElapsed()) / 1e9;
                    parsed = cache.isEmpty() ? 0 : cache.cbegin()->videos.size();
                }
                malloc_trim(0);
                const CachedRun run = cachedRun(qapp);
                // Quiet, the goals of a quiet machine; beside the load, stalls and keystrokes
                // may take half as long again.
                const char *fast = load.processes ? "150" : "100";
                std::printf("cache parse alone: %.2f s (%lld videos)\n", parseSeconds, (long long)parsed);
                std::printf("start-up to first rows at 1M: %.2f s\n", run.startSeconds);
                std::printf("start-up/cache parse ratio: %.2f (goal <= 2)\n", run.startSeconds / parseSeconds);
                printWorst(run, "keystroke 1 %", "1 % query", fast);
                printWorst(run, "keystroke 50 %", "50 % query", fast);
                printWorst(run, "keystroke all", "query cleared", fast);
                printWorst(run, "view", "smart views", "150");
                printWorst(run, "format", "format filters", "150");
                printWorst(run, "sort", "sort changes", "150");
                std::printf("selection kept through every step: %s\n", run.selectionKept ? "yes" : "no");
                std::printf("bytes per video at 1M: %.0f (goal <= 500)\n",
                            double(run.residentBytes - emptyResident) / kCachedVideos);
                std::printf("longest GUI stall at 1M: %lld ms during start-up, %lld ms while typing, filtering and "
                            "sorting (goal <= %s)\n",
                            (long long)run.startStallMs, (long long)run.interactionStallMs, fast);
                std::fflush(stdout);
            });
        }
    }
    return 0;
}
