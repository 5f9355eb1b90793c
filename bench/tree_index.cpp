// Trees of a large library's index: the whole list in each sort order and the results of
// the searches, views and formats a user picks, built and flattened as the window's worker
// does, at a million videos in 10,000 folders of 100.
#include "library/LibraryIndex.h"
#include "library/LumenkiteBuilder.h"
#include "platform/MemoryTuning.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <numeric>

namespace {

// Builds a million videos, 100 to a folder. Every hundredth name gets " zq" and every second one "
// xj", so the "z" query finds 1 % and the "x" query 50 %. Paths, sizes and dates come from the
// index alone, so every run builds the same library.
QList<VideoFile> makeLibrary(int count)
{
    static const char *const extensions[] = {"mp4", "mov", "mkv", "avi", "webm", "m4v", "wmv", "flv"};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<VideoFile> list;
    list.reserve(count);
    for (int i = 0; i < count; ++i) {
        const int folder = i / 100;
        QString name = QStringLiteral("v") + QString::number(i);
        if (i % 100 == 0)
            name += QStringLiteral(" zq");
        if (i % 2 == 0)
            name += QStringLiteral(" xj");
        name += QLatin1Char('.') + QLatin1String(extensions[i % 8]);
        // 10,000 folders share 200 group folders, 50 to each: video 12,345 is in folder 123, which
        // sits in g123.
        const QString path = QStringLiteral("/home/user/Videos/g%1/f%2/").arg(folder % 200).arg(folder) + name;
        // Every twentieth video is over 300 MB; the rest grow by 37 bytes a step from 1 MB. The
        // modulo never bites, since 999,999 × 37 is under 200 MB: video 21 gets 1,000,777 bytes.
        const qint64 size = (i % 20 == 0) ? 300'000'000 + qint64(i) : 1'000'000 + qint64(i) * 37 % 200'000'000;
        // Spreads the dates over the past year in steps of 7919 s, wrapping at 365 days, so the
        // 30-day "recent" view catches about a twelfth of the library. Only the files that make
        // accepts are kept.
        if (auto v = VideoFile::make(path, size, now.addSecs(-((i * 7919LL) % (365LL * 86400))), std::nullopt))
            list.append(*v);
    }
    return list;
}

} // namespace

int main(int argc, char **argv)
{
    tuneMemoryForLargeLibraries();
    QCoreApplication app(argc, argv);
    // The first argument is the number of timed runs per case, at least 1 and 3 when it is absent.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const LibraryIndex index(makeLibrary(1'000'000));
    // Name ranks and every sort order's permutation are asked for once here, before any timing, so
    // no timed run pays for them.
    index.nameRanks();
    for (VideoSortOrder order : VideoSortOrderInfo::allCases())
        index.sortPermutation(order);
    const QString root = QStringLiteral("/home/user");
    const auto criteria = [](SmartFilter smart, std::optional<QString> ext, QString query) {
        LibraryIndex::Criteria c;
        c.smart = smart;
        c.extension = ext;
        c.foldedQuery = query;
        // Only the recent view needs a cutoff, 30 days before now in ms since the epoch.
        if (smart == SmartFilter::recent) {
            c.haveCutoff = true;
            c.cutoffMs = QDateTime::currentDateTimeUtc().addDays(-30).toMSecsSinceEpoch();
        }
        return c;
    };
    struct Case {
        const char *what;
        LibraryIndex::Criteria c;
        bool expandAll;
    };
    const Case cases[] = {
        {"query 1 %", criteria(SmartFilter::all, std::nullopt, "z"), true},
        {"query 50 %", criteria(SmartFilter::all, std::nullopt, "x"), true},
        {"recent", criteria(SmartFilter::recent, std::nullopt, {}), false},
        {"large files", criteria(SmartFilter::largeFiles, std::nullopt, {}), false},
        {"native formats", criteria(SmartFilter::nativeFormats, std::nullopt, {}), false},
        {"MKV", criteria(SmartFilter::all, QStringLiteral("MKV"), {}), false},
    };
    // The whole tree once, so the placement below the root is made as the app's first tree makes it.
    LumenkiteBuilder::buildTree(index, root, true, VideoSortOrder::nameAsc);
    // Filled once by the first timed run with the folders of depths 0 to 2, then kept, so every
    // later flatten opens the same folders.
    QSet<QString> opened;
    // A second argument picks the cases whose name holds it.
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const auto measure = [&](const char *what, const std::function<std::vector<int>()> &filter,
                             VideoSortOrder order, bool expandAll) {
        // An empty filter string is contained in every name, so with no second argument every case
        // runs.
        if (!QString::fromLatin1(what).contains(only))
            return;
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer t;
            t.start();
            const std::vector<int> positions = filter();
            // The three readings come from one running clock, so each phase is the difference
            // between two of them.
            const double filtered = t.nsecsElapsed() / 1e6;
            QList<VideoFolderNodePtr> roots =
                positions.empty() ? LumenkiteBuilder::buildTree(index, root, true, order)
                                  : LumenkiteBuilder::buildTree(index, positions, root, true, order);
            const double built = t.nsecsElapsed() / 1e6;
            if (opened.isEmpty())
                LumenkiteBuilder::collectFolderIDs(roots, 0, 2, false, opened);
            QList<TreeRow> rows = LumenkiteBuilder::flatten(roots, expandAll, opened);
            const double flattened = t.nsecsElapsed() / 1e6;
            const qsizetype rowCount = rows.size();
            // The rows and tree of one run are freed before the next run starts, outside the
            // measured phases.
            rows = {};
            roots = {};
            std::printf("%-22s filter %5.1f  build %5.1f  flatten %5.1f ms  (%zu videos, %lld rows)\n", what,
                        filtered, built - filtered, flattened - built, positions.size(), (long long)rowCount);
            std::fflush(stdout);
        }
    };
    for (VideoSortOrder order : VideoSortOrderInfo::allCases())
        measure(qPrintable("whole, " + VideoSortOrderInfo::rawValue(order)), [] { return std::vector<int>(); },
                order, false);
    for (const Case &c : cases)
        measure(c.what, [&] { return index.filter(c.c); }, VideoSortOrder::nameAsc, c.expandAll);
    return 0;
}
