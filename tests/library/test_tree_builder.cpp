/*
 * Tests for the tree builder. buildTree groups videos into folder nodes by directory, can merge
 * single-child chains into one node, and orders videos and folders by a sort order or by scores.
 * flatten turns that tree into list rows according to which folders are open. The helpers build
 * VideoFile values at fixed minute offsets and render trees as indented outline strings, so most
 * checks compare whole outlines. Later tests compare builds on one thread and on eight through
 * lk::threadLimit(), and reuse FolderOrders from an earlier build. Others check
 * lk::stableMergeSort, and run very deep chains in a forked child whose address space is capped.
 */
#include "library/LibraryIndex.h"
#include "library/LumenkiteBuilder.h"
#include "library/ParallelWork.h"
#include "library/StableMergeSort.h"

#include <gtest/gtest.h>

#include <QCollator>
#include <QCollatorSortKey>
#include <QStringList>

#include <QFile>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Fixed UTC base for every video date, so expected dates are exact: minutes = 30 gives 12:30 UTC
// on the same day.
const QDateTime kBase(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);

// Builds a video through VideoFile::make. A rejected path is recorded as a non-fatal failure
// naming the path, and the test goes on with a default VideoFile. With the default size of 1000
// and offset 0, videos tie on size and date unless a test passes other values.
VideoFile video(const QString &path, qint64 size = 1000, int minutes = 0)
{
    auto v = VideoFile::make(path, size, kBase.addSecs(minutes * 60), std::nullopt);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_TRUE(v.has_value()) << path.toStdString();
    return v.value_or(VideoFile{});
}

// Videos that differ only in path, so any ordering among them comes from names.
QList<VideoFile> videos(const QStringList &paths)
{
    QList<VideoFile> list;
    for (const QString &p : paths)
        list.append(video(p));
    return list;
}

// One line per node, indented two spaces per level: "displayName |id| count: video names".
void describe(const QList<VideoFolderNodePtr> &nodes, int level, QStringList &out)
{
    // Depth first, each node before its subfolders, so the line order shows both nesting and
    // sibling order. For example, node "s" at level 1 with id "/r/s", one component and video
    // b.mp4 gives "  s |/r/s| 1: b.mp4".
    for (const auto &n : nodes) {
        QStringList names;
        for (const VideoFile &v : n->videos)
            names << v.name;
        // pathComponentsCount is how many folder levels a node spans: a compacted "A / B" shows 2,
        // a plain folder 1.
        out << QString(level * 2, ' ') + n->displayName + " |" + n->id() + "| " +
                   QString::number(n->pathComponentsCount) + ": " + names.join(",");
        describe(n->subfolders, level + 1, out);
    }
}

// Entry point that starts the outline at level 0.
QStringList describe(const QList<VideoFolderNodePtr> &nodes)
{
    QStringList out;
    describe(nodes, 0, out);
    return out;
}

// Names in the node's stored order, which is the order the sort produced.
QStringList videoNames(const VideoFolderNode &node)
{
    QStringList names;
    for (const VideoFile &v : node.videos)
        names << v.name;
    return names;
}

// Top-level names only; subfolders are not visited.
QStringList folderNames(const QList<VideoFolderNodePtr> &nodes)
{
    QStringList names;
    for (const auto &n : nodes)
        names << n->displayName;
    return names;
}

// Row ids have the form "folder:<path>" or "video:<path>", as the expectations below show.
QStringList rowIDs(const QList<TreeRow> &rows)
{
    QStringList ids;
    for (const TreeRow &r : rows)
        ids << r.id();
    return ids;
}

} // namespace

// Table of trees. A given root appears at top level beside its subfolders, not above them.
// Compaction merges a folder that holds no video and has exactly one subfolder into that
// subfolder, joining the names with " / ". A chain ends at a folder that holds a video or has two
// subfolders.
TEST(TreeBuilder, GroupsAndCompactsFolders)
{
    // One scenario: input paths, optional root folder, whether to compact, and the expected
    // outline.
    struct Case {
        const char *what;
        QStringList paths;
        std::optional<QString> root;
        bool compact;
        QStringList outline;
    };
    // Notes on the cases: "/" is shown as "Computer". A root with a trailing slash is treated as
    // the same folder. Compaction runs below the root but not through it. Paths are compared by
    // whole components, so "/r/sx" is outside root "/r/s" and is compacted from "/r" as "r / sx".
    const Case cases[] = {
        {"root folder beside its subfolder",
         {"/Users/alice/Movies/a.mp4", "/Users/alice/Movies/Trips/b.mp4"},
         "/Users/alice/Movies", true,
         {"Movies |/Users/alice/Movies| 1: a.mp4", "Trips |/Users/alice/Movies/Trips| 1: b.mp4"}},
        {"trailing slash on the root", {"/r/a.mp4", "/r/s/b.mp4"}, "/r/", true,
         {"r |/r| 1: a.mp4", "s |/r/s| 1: b.mp4"}},
        {"chain compacted at the top level", {"/Users/alice/Movies/a.mp4"}, std::nullopt, true,
         {"Users / alice / Movies |/Users/alice/Movies| 3: a.mp4"}},
        {"chain kept without compaction", {"/Users/alice/Movies/a.mp4"}, std::nullopt, false,
         {"Users |/Users| 1: ", "  alice |/Users/alice| 1: ", "    Movies |/Users/alice/Movies| 1: a.mp4"}},
        {"video directly in / without a root", {"/clip.mov"}, std::nullopt, true, {"Computer |/| 1: clip.mov"}},
        {"video directly in the root /", {"/clip.mov", "/x/a.mp4"}, "/", false,
         {"Computer |/| 1: clip.mov", "x |/x| 1: a.mp4"}},
        {"a folder with a video ends the chain", {"/A/B/v.mp4", "/A/B/C/w.mp4"}, std::nullopt, true,
         {"A / B |/A/B| 2: v.mp4", "  C |/A/B/C| 1: w.mp4"}},
        {"two subfolders end the chain", {"/A/B/v.mp4", "/A/C/w.mp4"}, std::nullopt, true,
         {"A |/A| 1: ", "  B |/A/B| 1: v.mp4", "  C |/A/C| 1: w.mp4"}},
        {"compaction below the root", {"/r/x/y/z/v.mp4", "/r/q.mp4"}, "/r", true,
         {"r |/r| 1: q.mp4", "x / y / z |/r/x/y/z| 3: v.mp4"}},
        {"compaction inside a subtree", {"/r/x/y/z/v.mp4", "/r/x/w.mp4"}, "/r", true,
         {"x |/r/x| 1: w.mp4", "  y / z |/r/x/y/z| 2: v.mp4"}},
        // Outside the root a video sits in the node of its real folder, exactly once.
        {"videos outside the root keep their real paths", {"/r/a/v.mp4", "/other/deep/w.mp4"}, "/r", false,
         {"a |/r/a| 1: v.mp4", "other |/other| 1: ", "  deep |/other/deep| 1: w.mp4"}},
        {"an ancestor of the root is outside it", {"/r/s/y.mp4", "/r/x.mp4"}, "/r/s", false,
         {"r |/r| 1: x.mp4", "s |/r/s| 1: y.mp4"}},
        {"a sibling sharing the root's name prefix is outside it", {"/r/s/y.mp4", "/r/sx/z.mp4"}, "/r/s", true,
         {"r / sx |/r/sx| 2: z.mp4", "s |/r/s| 1: y.mp4"}},
    };
    // Besides the outline, each case checks that the top-level totals add up to the number of
    // inputs, so every video is placed exactly once.
    for (const Case &c : cases) {
        // nameAsc keeps sibling order fixed, so the outlines can be compared line by line.
        const auto roots = LumenkiteBuilder::buildTree(videos(c.paths), c.root, c.compact, VideoSortOrder::nameAsc);
        EXPECT_EQ(describe(roots), c.outline) << c.what;
        qsizetype total = 0;
        for (const auto &r : roots)
            total += r->totalVideoCount;
        // For example, in "videos outside the root", "a" counts 1 and "other" counts 1 through its
        // subfolder "deep", giving 2 for the two paths.
        EXPECT_EQ(total, c.paths.size()) << c.what;
    }
}

// Directory paths and the root are normalised before grouping. "/r/./a/../b/" becomes "/r/b",
// "/r//c" becomes "/r/c", and root "/r/x/.." becomes "/r". So v.mp4 joins w.mp4 in b, and b and c
// sit directly under the root.
TEST(TreeBuilder, DirectoryPathsAreStandardizedBeforeGrouping)
{
    QList<VideoFile> list{video("/r/b/v.mp4"), video("/r/b/w.mp4"), video("/r/c/x.mp4")};
    // Only directoryPath is overridden after make, so these videos differ from the others only in
    // how their folder is spelled.
    list[0].directoryPath = "/r/./a/../b/";
    list[2].directoryPath = "/r//c";
    EXPECT_EQ(describe(LumenkiteBuilder::buildTree(list, QString("/r/x/.."), true, VideoSortOrder::nameAsc)),
              (QStringList{"b |/r/b| 1: v.mp4,w.mp4", "c |/r/c| 1: x.mp4"}));
}

// Empty input gives no nodes and no rows, with or without a root.
TEST(TreeBuilder, EmptyInputGivesEmptyTree)
{
    EXPECT_TRUE(LumenkiteBuilder::buildTree({}, QString("/r"), true, VideoSortOrder::nameAsc).isEmpty());
    EXPECT_TRUE(LumenkiteBuilder::flatten({}, true, {}).isEmpty());
}

// Totals cover the whole subtree. "a" holds one.mp4 (10) and its subfolder holds two.mp4 (20) and
// three.mp4 (30), giving count 3 and size 60. Its latest date is two.mp4's 30-minute offset.
TEST(TreeBuilder, NodesCarryTotalsAndUrls)
{
    const QList<VideoFile> list{video("/r/a/one.mp4", 10, 5), video("/r/a/b/two.mp4", 20, 30),
                                video("/r/a/b/three.mp4", 30, 1), video("/r/c/four.mp4", 40, 2)};
    const auto roots = LumenkiteBuilder::buildTree(list, QString("/r"), false, VideoSortOrder::nameAsc);
    ASSERT_EQ(roots.size(), 2);
    const VideoFolderNode &a = *roots[0];
    EXPECT_EQ(a.id(), "/r/a");
    EXPECT_EQ(a.url(), QUrl::fromLocalFile("/r/a"));
    EXPECT_EQ(a.totalVideoCount, 3);
    EXPECT_EQ(a.totalSize, 60);
    EXPECT_EQ(a.latestModifiedDate, kBase.addSecs(30 * 60)); // from the subfolder
    ASSERT_EQ(a.subfolders.size(), 1);
    EXPECT_EQ(a.subfolders[0]->totalVideoCount, 2);
    EXPECT_EQ(a.subfolders[0]->totalSize, 50);
    EXPECT_EQ(roots[1]->latestModifiedDate, kBase.addSecs(2 * 60));

    // Here the recursive list gives one.mp4, then b's two videos in name order.
    QStringList all;
    for (const VideoFile &v : a.allVideosRecursive())
        all << v.name;
    EXPECT_EQ(all, (QStringList{"one.mp4", "three.mp4", "two.mp4"}));
    // distantPast is midnight UTC on 1 January of year 1.
    EXPECT_EQ(LumenkiteBuilder::distantPast(), QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC));
}

// Each order with its tie-break traced. nameAsc compares numbers by value and ignores case, so
// Clip2 comes before clip10. sizeDesc ties alpha and clip10 at 300, and name puts alpha first.
// dateDesc ties beta and Clip2 at minute 3, and beta comes first. extensionAsc gives mkv, mov,
// then the two mp4 files by name.
TEST(TreeBuilder, VideoSortOrders)
{
    const QList<VideoFile> list{video("/r/clip10.mp4", 300, 1), video("/r/Clip2.mov", 100, 3),
                                video("/r/alpha.mkv", 300, 2), video("/r/beta.mp4", 200, 3)};
    const std::pair<VideoSortOrder, QStringList> cases[] = {
        {VideoSortOrder::nameAsc, {"alpha.mkv", "beta.mp4", "Clip2.mov", "clip10.mp4"}},
        {VideoSortOrder::sizeDesc, {"alpha.mkv", "clip10.mp4", "beta.mp4", "Clip2.mov"}},
        {VideoSortOrder::dateDesc, {"beta.mp4", "Clip2.mov", "alpha.mkv", "clip10.mp4"}},
        {VideoSortOrder::extensionAsc, {"alpha.mkv", "Clip2.mov", "beta.mp4", "clip10.mp4"}},
    };
    for (const auto &[order, expected] : cases) {
        const auto roots = LumenkiteBuilder::buildTree(list, QString("/r"), true, order);
        ASSERT_EQ(roots.size(), 1);
        EXPECT_EQ(videoNames(*roots[0]), expected) << VideoSortOrderInfo::rawValue(order).toStdString();
        // An empty score map is no score map.
        const auto scored = LumenkiteBuilder::buildTree(list, QString("/r"), true, order, QHash<QString, double>{});
        EXPECT_EQ(videoNames(*scored[0]), expected) << VideoSortOrderInfo::rawValue(order).toStdString();
    }
}

// Folders are ordered from their contents. By name, "trips 2" comes before "Trips 10" because
// numbers compare by value. By size, the two 500-byte folders tie and go by name, with Archive
// (100) last. By date, Trips 10 (minute 9) is newest. extensionAsc gives the same order as nameAsc
// here.
TEST(TreeBuilder, FolderSortOrders)
{
    const QList<VideoFile> list{video("/r/Trips 10/a.mp4", 500, 9), video("/r/Archive/b.mp4", 100, 1),
                                video("/r/trips 2/c.mp4", 500, 5)};
    const std::pair<VideoSortOrder, QStringList> cases[] = {
        {VideoSortOrder::nameAsc, {"Archive", "trips 2", "Trips 10"}},
        {VideoSortOrder::sizeDesc, {"trips 2", "Trips 10", "Archive"}},
        {VideoSortOrder::dateDesc, {"Trips 10", "trips 2", "Archive"}},
        {VideoSortOrder::extensionAsc, {"Archive", "trips 2", "Trips 10"}},
    };
    for (const auto &[order, expected] : cases)
        EXPECT_EQ(folderNames(LumenkiteBuilder::buildTree(list, QString("/r"), true, order)), expected)
            << VideoSortOrderInfo::rawValue(order).toStdString();
}

// "A.mp4" and "a.mp4" collate equal, so whichever comes first in the input stays first: the sort
// is stable.
TEST(TreeBuilder, NamesThatCollateEqualKeepInputOrder)
{
    const QList<VideoFile> forward{video("/r/A.mp4"), video("/r/a.mp4")};
    // Same two videos in reverse input order.
    const QList<VideoFile> backward{forward[1], forward[0]};
    EXPECT_EQ(videoNames(*LumenkiteBuilder::buildTree(forward, QString("/r"), true, VideoSortOrder::nameAsc)[0]),
              (QStringList{"A.mp4", "a.mp4"}));
    EXPECT_EQ(videoNames(*LumenkiteBuilder::buildTree(backward, QString("/r"), true, VideoSortOrder::nameAsc)[0]),
              (QStringList{"a.mp4", "A.mp4"}));
}

// A few names are collated as they are, many through sort keys: either way a folder's videos
// come in the collator's order (numbers by value, case and accents after the letters).
TEST(TreeBuilder, SmallAndLargeFoldersOrderNamesAsTheCollatorDoes)
{
    // Names covering numbers, case, accents, punctuation and non-Latin scripts.
    const QStringList tricky{"clip10.mp4", "Clip2.mov", "clip 2.mp4", "\u00e4.mp4", "a.mp4", "B.mp4", "_x.mp4",
                             "-y.mp4", "10.mp4", "9.mp4", "\u00c9clair.mkv", "eclair.mp4", "x1y20.mp4", "x1y3.mp4",
                             "\u00df.mp4", "ss.mp4", "file (2).mp4", "file (10).mp4", "\u65e5\u672c.mp4", "A.mp4"};
    // The expected order comes from the library's own collator, through sort keys and a stable
    // sort, rather than from a hand-written list.
    const QCollator collator = LibraryIndex::nameCollator();
    QStringList expected = tricky;
    std::stable_sort(expected.begin(), expected.end(), [&](const QString &a, const QString &b) {
        return collator.sortKey(a).compare(collator.sortKey(b)) < 0;
    });
    // 0 and 300 extra videos give the small and the large folder of the comment above. The padding
    // names are dropped before comparing, so only the relative order of the tricky names is
    // checked.
    for (const int padding : {0, 300}) {
        QList<VideoFile> list;
        for (const QString &name : tricky)
            list.append(video("/r/" + name));
        for (int i = 0; i < padding; ++i)
            list.append(video(QString("/r/zz pad %1.mp4").arg(i)));
        const auto roots = LumenkiteBuilder::buildTree(list, QString("/r"), true, VideoSortOrder::nameAsc);
        ASSERT_EQ(roots.size(), 1);
        QStringList names = videoNames(*roots[0]);
        names.removeIf([&](const QString &name) { return !tricky.contains(name); });
        EXPECT_EQ(names, expected) << padding;
    }
}

// Scores are keyed by full path. Videos whose scores lie within 0.001 fall back to name order, and
// a missing entry counts as 0. In the third case, c's 0.0004 is within 0.001 of a's missing 0, so
// a comes before c by name. b at -0.3 is more than 0.001 below both and comes last.
TEST(TreeBuilder, ScoreOrderWithTolerance)
{
    struct Case {
        const char *what;
        QHash<QString, double> scores; // by file name below /r
        QStringList expected;
    };
    const Case cases[] = {
        {"within 0.001: by name", {{"b.mp4", 0.5005}, {"a.mp4", 0.5}}, {"a.mp4", "b.mp4", "c.mp4"}},
        {"more than 0.001 apart: by score", {{"b.mp4", 0.502}, {"a.mp4", 0.5}}, {"b.mp4", "a.mp4", "c.mp4"}},
        {"no entry counts as 0", {{"c.mp4", 0.0004}, {"b.mp4", -0.3}}, {"a.mp4", "c.mp4", "b.mp4"}},
        // The sort order plays no part once scores apply.
        {"score beats size order", {{"c.mp4", 0.9}}, {"c.mp4", "a.mp4", "b.mp4"}},
    };
    // Sizes 1, 5 and 3 would give b, a, c under sizeDesc alone; the last case shows that a score
    // overrides that.
    const QList<VideoFile> list{video("/r/c.mp4", 1), video("/r/b.mp4", 5), video("/r/a.mp4", 3)};
    for (const Case &c : cases) {
        QHash<QString, double> scores;
        // Prefixes the bare file names with "/r/" to match the path keys buildTree looks up.
        for (auto it = c.scores.begin(); it != c.scores.end(); ++it)
            scores.insert("/r/" + it.key(), it.value());
        const auto roots = LumenkiteBuilder::buildTree(list, QString("/r"), true, VideoSortOrder::sizeDesc, scores);
        ASSERT_EQ(roots.size(), 1) << c.what;
        EXPECT_EQ(videoNames(*roots[0]), c.expected) << c.what;
    }
}

TEST(TreeBuilder, FolderScoreIsTheBestBelowIt)
{
    const QList<VideoFile> list{video("/r/Alpha/a.mp4"), video("/r/Beta/deep/b.mp4"), video("/r/Gamma/c.mp4"),
                                video("/r/Delta/d.mp4")};
    const QHash<QString, double> scores{{"/r/Alpha/a.mp4", 0.3}, {"/r/Beta/deep/b.mp4", 0.9},
                                        {"/r/Gamma/c.mp4", 0.3005}, {"/r/Delta/d.mp4", -1.0}};
    // Beta wins through its subfolder; Alpha and Gamma tie within 0.001 and go by name; Delta's
    // negative score counts as 0 and sorts last.
    EXPECT_EQ(folderNames(LumenkiteBuilder::buildTree(list, QString("/r"), false, VideoSortOrder::nameAsc, scores)),
              (QStringList{"Beta", "Alpha", "Gamma", "Delta"}));
}

// Scores are multiples of 0.0007, ranging from 0 to about 3.5. Neighbours lie within 0.001 of each
// other while values further apart do not, so "tie" is not transitive across the list. Only
// membership is checked: every input id appears exactly once, in whatever order.
TEST(TreeBuilder, ChainedScoreTiesStillPlaceEveryVideoOnce)
{
    // Each neighbour is within 0.001 of the next, so "ties" chain across the whole list.
    QList<VideoFile> list;
    QHash<QString, double> scores;
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        const QString path = QString("/r/v%1.mp4").arg(i);
        list.append(video(path));
        scores.insert(path, (rng() % 5000) * 0.0007);
    }
    const auto roots = LumenkiteBuilder::buildTree(list, QString("/r"), true, VideoSortOrder::nameAsc, scores);
    ASSERT_EQ(roots.size(), 1);
    QStringList ids;
    for (const VideoFile &v : roots[0]->videos)
        ids << v.id;
    // Both lists are sorted before comparing, so the check ignores the order the scores gave.
    ids.sort();
    QStringList expected;
    for (const VideoFile &v : list)
        expected << v.id;
    expected.sort();
    EXPECT_EQ(ids, expected);
}

// flatten emits a row for each visible folder. An open folder's subfolders and then its videos
// follow directly under it. An id in the expanded set is ignored when its folder is hidden or does
// not exist, as with "/r/A/Sub" and "/gone". expandAll opens everything regardless of the set.
TEST(TreeFlatten, RowsFollowExpansion)
{
    const QList<VideoFile> list{video("/r/A/x.mp4"), video("/r/A/Sub/y.mp4"), video("/r/B/z.mp4")};
    const auto roots = LumenkiteBuilder::buildTree(list, QString("/r"), false, VideoSortOrder::nameAsc);
    struct Case {
        const char *what;
        bool expandAll;
        QSet<QString> expanded;
        QStringList ids;
        QList<bool> expandedFlags;
    };
    const Case cases[] = {
        {"nothing open", false, {}, {"folder:/r/A", "folder:/r/B"}, {false, false}},
        {"a folder inside a closed one stays hidden", false, {"/r/A/Sub", "/gone"},
         {"folder:/r/A", "folder:/r/B"}, {false, false}},
        {"one open", false, {"/r/A"},
         {"folder:/r/A", "folder:/r/A/Sub", "video:/r/A/x.mp4", "folder:/r/B"}, {true, false, false}},
        {"expandAll ignores the set", true, {"/r/B"},
         {"folder:/r/A", "folder:/r/A/Sub", "video:/r/A/Sub/y.mp4", "video:/r/A/x.mp4", "folder:/r/B",
          "video:/r/B/z.mp4"},
         {true, true, true}},
    };
    for (const Case &c : cases) {
        const auto rows = LumenkiteBuilder::flatten(roots, c.expandAll, c.expanded);
        EXPECT_EQ(rowIDs(rows), c.ids) << c.what;
        // Expanded flags are collected only from folder rows; video rows are skipped.
        QList<bool> flags;
        for (const TreeRow &r : rows)
            if (r.isFolder())
                flags << r.isExpanded;
        EXPECT_EQ(flags, c.expandedFlags) << c.what;
        // The list's view places each row by the folder rows before it.
        int folders = 0;
        // foldersBefore counts the folder rows that come earlier in the list. In "one open", the
        // x.mp4 row has 2: folder A and folder Sub.
        for (const TreeRow &r : rows) {
            EXPECT_EQ(r.foldersBefore, folders) << c.what << " " << r.id().toStdString();
            folders += int(r.isFolder());
        }
    }
}

// Guide flags for drawing tree lines. A row at depth d has d entries, and entry k is true when
// that row's ancestor at level k has a later sibling. Everything under C, the last top-level
// folder, has false first. isLastInParent is false for S because a.mp4 follows it inside A.
TEST(TreeFlatten, GuideListsAndLastInParent)
{
    // Three top-level folders; each holds a subfolder and a video.
    const QList<VideoFile> list{video("/r/A/a.mp4"), video("/r/A/S/s.mp4"), video("/r/B/b.mp4"),
                                video("/r/C/c.mp4"), video("/r/C/T/t.mp4")};
    const auto roots = LumenkiteBuilder::buildTree(list, QString("/r"), false, VideoSortOrder::nameAsc);
    const auto rows = LumenkiteBuilder::flatten(roots, true, {});
    struct Expect {
        QString id;
        int depth;
        QList<bool> guides;
        bool last;
    };
    const QList<Expect> expected{
        {"folder:/r/A", 0, {}, false},
        {"folder:/r/A/S", 1, {true}, false},
        {"video:/r/A/S/s.mp4", 2, {true, true}, true},
        {"video:/r/A/a.mp4", 1, {true}, true},
        {"folder:/r/B", 0, {}, false},
        {"video:/r/B/b.mp4", 1, {true}, true},
        {"folder:/r/C", 0, {}, true},
        {"folder:/r/C/T", 1, {false}, false},
        {"video:/r/C/T/t.mp4", 2, {false, true}, true},
        {"video:/r/C/c.mp4", 1, {false}, true},
    };
    ASSERT_EQ(rows.size(), expected.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id(), expected[i].id);
        EXPECT_EQ(rows[i].depth, expected[i].depth) << i;
        EXPECT_EQ(rows[i].ancestorHasNextSibling, expected[i].guides) << i;
        EXPECT_EQ(rows[i].ancestorHasNextSibling.size(), rows[i].depth) << i;
        EXPECT_EQ(rows[i].isLastInParent, expected[i].last) << i;
    }
}

// Overload that appends rows to a caller's list. It takes loose videos, a starting depth and the
// guide entries for that depth. Folder rows come first, then the loose videos, all at depth 2 with
// the given guides, and only the final row counts as last in its parent.
TEST(TreeFlatten, LooseVideosFollowFoldersAtTheGivenDepth)
{
    const auto roots = LumenkiteBuilder::buildTree({video("/r/A/a.mp4")}, QString("/r"), true, VideoSortOrder::nameAsc);
    QList<TreeRow> rows;
    LumenkiteBuilder::flatten(roots, {video("/x/one.mp4"), video("/x/two.mp4")}, 2, {true, false}, false, {}, rows);
    EXPECT_EQ(rowIDs(rows), (QStringList{"folder:/r/A", "video:/x/one.mp4", "video:/x/two.mp4"}));
    for (const TreeRow &r : rows) {
        EXPECT_EQ(r.depth, 2);
        EXPECT_EQ(r.ancestorHasNextSibling, (QList<bool>{true, false}));
    }
    EXPECT_EQ((QList<bool>{rows[0].isLastInParent, rows[1].isLastInParent, rows[2].isLastInParent}),
              (QList<bool>{false, false, true}));
    EXPECT_EQ(rows[2].video().name, "two.mp4");
}

// Folder rows point at the same node objects, and video rows refer to the videos stored in those
// nodes. After the caller drops its roots, the rows still reach both, so the rows keep the tree
// alive. A default TreeRow is a folder row whose id() is the bare "folder:" prefix.
TEST(TreeFlatten, RowsShareTheTreeAndOutliveIt)
{
    auto roots = LumenkiteBuilder::buildTree({video("/r/A/a.mp4", 77)}, QString("/r"), true, VideoSortOrder::nameAsc);
    const auto rows = LumenkiteBuilder::flatten(roots, true, {});
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].kind, TreeRowKind::folder);
    EXPECT_EQ(rows[0].folderNode.get(), roots[0].get());
    EXPECT_EQ(rows[1].kind, TreeRowKind::video);
    EXPECT_EQ(&rows[1].video(), &roots[0]->videos[0]);
    roots.clear();
    EXPECT_EQ(rows[0].folder().id(), "/r/A");
    EXPECT_EQ(rows[1].video().fileSize, 77);
    EXPECT_EQ(TreeRow{}.id(), "folder:");
}

// A built folder refers to the caller's video elements rather than its own copies. std::as_const
// reads the list without making it detach, which would move the data and change the address. The
// later write and clear act on the caller's list alone, while the folder keeps reading the values
// it was built from.
TEST(TreeBuilder, NodesShareTheVideosTheyWereBuiltFrom)
{
    QList<VideoFile> list{video("/r/b.mp4", 5), video("/r/a.mp4", 6)};
    const auto roots = LumenkiteBuilder::buildTree(list, QString("/r"), true, VideoSortOrder::nameAsc);
    const FolderVideos &videos = roots[0]->videos;
    ASSERT_EQ(videos.size(), 2);
    EXPECT_EQ(&videos[0], &std::as_const(list)[1]); // no copy: a.mp4 is the caller's element
    // The caller changing its list afterwards leaves the built tree as it was.
    list[1].fileSize = 999;
    list.clear();
    EXPECT_EQ(videos[0].name, "a.mp4");
    EXPECT_EQ(videos[0].fileSize, 6);
    EXPECT_EQ(videos.toList().size(), 2);
    EXPECT_EQ(std::distance(videos.begin(), videos.end()), 2);
}

// A build of a list grown since the last build (as while a scan appends) takes each folder's
// order from that build where the folder gained no video: whatever it takes, the tree is the
// one built without it, in every sort order, from the list or from an index of it, small (each
// folder sorted as it is made) or large (folders sorted on several threads first). Orders
// made for another sort order are not taken.
TEST(TreeBuilder, OrdersCarriedFromTheLastBuildGiveTheSameTree)
{
    std::mt19937 random(7);
    // Builds folders × perFolder videos in folders /r/g<f mod 7>/f<f>, with random names, sizes
    // and dates. Then it adds perFolder more videos to the existing folder folders/2 and perFolder
    // to a new folder folders+1. It returns the list and the size of the first part.
    const auto grownList = [&](int folders, int perFolder) {
        QList<VideoFile> list;
        const auto add = [&](int f, int i) {
            const QString name = QString("%1clip%2.%3").arg(i % 3 ? "" : "Z").arg(random() % 1000).arg(i % 2 ? "mp4" : "mkv");
            list.append(video(QString("/r/g%1/f%2/%3").arg(f % 7).arg(f).arg(name), qint64(random() % 5000) + 1,
                              int(random() % 500)));
        };
        for (int f = 0; f < folders; ++f)
            for (int i = 0; i < perFolder; ++i)
                add(f, i);
        const qsizetype first = list.size();
        for (int i = 0; i < perFolder; ++i) {
            add(folders / 2, perFolder + i); // a folder of the first part gains videos
            add(folders + 1, i);             // and a new folder arrives
        }
        return std::pair{list, first};
    };
    // 12 × 9 gives small folders; 250 × 180 gives 45,000 videos before growth, the large case of
    // the comment above.
    for (const auto &[folders, perFolder] : {std::pair{12, 9}, std::pair{250, 180}}) {
        const auto [list, first] = grownList(folders, perFolder);
        const QList<VideoFile> part = list.mid(0, first);
        SCOPED_TRACE(list.size());
        for (const VideoSortOrder order : VideoSortOrderInfo::allCases()) {
            SCOPED_TRACE(VideoSortOrderInfo::rawValue(order).toStdString());
            FolderOrders made;
            // The two slots are {orders to take, orders to fill}. Building only the first part
            // fills one entry per folder in made.
            LumenkiteBuilder::buildTree(part, QString("/r"), true, order, std::nullopt, {}, {nullptr, &made});
            ASSERT_EQ(made.byFolder.size(), folders);
            // Reference tree built from the grown list with nothing carried over.
            const QStringList expected = describe(LumenkiteBuilder::buildTree(list, QString("/r"), true, order));
            FolderOrders next;
            EXPECT_EQ(describe(LumenkiteBuilder::buildTree(list, QString("/r"), true, order, std::nullopt, {},
                                                           {&made, &next})),
                      expected);
            // next gets an entry for the new folder as well, so there is one more than in made.
            EXPECT_EQ(next.byFolder.size(), folders + 1);
            const LibraryIndex index(list);
            std::vector<int> all(size_t(list.size()));
            std::iota(all.begin(), all.end(), 0);
            // The index overload, given every position and the collateOwnNames ranking, must give
            // the same tree when fed made.
            EXPECT_EQ(describe(LumenkiteBuilder::buildTree(index, all, QString("/r"), true, order, std::nullopt, {},
                                                           LumenkiteBuilder::Unranked::collateOwnNames, {&made, nullptr})),
                      expected);
            // Orders are taken as given: reversed ones show in every folder that gained nothing.
            FolderOrders reversed = made;
            for (auto it = reversed.byFolder.begin(); it != reversed.byFolder.end(); ++it)
                std::reverse(it->begin(), it->end());
            const auto roots = LumenkiteBuilder::buildTree(list, QString("/r"), true, order, std::nullopt, {},
                                                           {&reversed, nullptr});
            int reversedFolders = 0;
            for (const QString &line : describe(roots))
                reversedFolders += !expected.contains(line);
            // Every folder of the first part shows reversed order except folders/2, which gained
            // videos and is sorted afresh. The new folder has no carried order, so folders - 1
            // outline lines differ.
            EXPECT_EQ(reversedFolders, folders - 1);
            // Marking the orders as made for a different sort order makes them ignored, and the
            // reference tree comes back.
            reversed.order = order == VideoSortOrder::nameAsc ? VideoSortOrder::sizeDesc : VideoSortOrder::nameAsc;
            EXPECT_EQ(describe(LumenkiteBuilder::buildTree(list, QString("/r"), true, order, std::nullopt, {},
                                                           {&reversed, nullptr})),
                      expected);
        }
    }
}

// A large tree's subtrees are made on several threads: whatever the shape, the tree (every
// node's name, path, videos in order, totals and latest date), its rows and the orders it
// hands on are the ones a build on one thread makes, from a list and from an index (of all its
// videos or a part), in every sort order, compacted or not.
TEST(TreeBuilder, BuiltOnSeveralThreadsAsOnOne)
{
    // Fingerprint of a build: the outline, each folder's id, count, size, latest date in
    // milliseconds and that date's timeSpec, and the row ids with every folder open. Two builds
    // compare equal only when all of these agree.
    const auto full = [](const QList<VideoFolderNodePtr> &roots) {
        QStringList out = describe(roots);
        QList<VideoFolderNodePtr> folders;
        LumenkiteBuilder::allFolders(roots, folders);
        for (const VideoFolderNodePtr &f : folders)
            out << QString("%1 %2 %3 %4 %5").arg(f->id()).arg(f->totalVideoCount).arg(f->totalSize)
                       .arg(f->latestModifiedDate.toMSecsSinceEpoch()).arg(int(f->latestModifiedDate.timeSpec()));
        out += rowIDs(LumenkiteBuilder::flatten(roots, true, {}));
        return out;
    };
    std::mt19937 random(11);
    struct Shape {
        const char *what;
        std::function<QString(int)> directory; // of the i-th video
        std::function<QString(int)> name;
        int count;
    };
    // Shapes: one folder of 45,000 videos whose names repeat every 997; pairs of videos in many
    // folders under 40 parents; for each chain /r/cN/a/b, one video in it and two in b/c/d below;
    // and folders and files whose names differ only by case, such as "Group" and "group".
    const Shape shapes[] = {
        {"one folder", [](int) { return QString("/r/only"); }, [](int i) { return QString("clip %1.mp4").arg(i % 997); },
         45'000},
        {"many small folders", [](int i) { return QString("/r/g%1/f%2").arg(i / 2 % 40).arg(i / 2); },
         [](int i) { return QString("v%1.mkv").arg(i % 5); }, 24'000},
        {"deep chains, videos at their ends and halfway",
         [](int i) {
             return QString("/r/c%1/a/b%2").arg(i / 3).arg(i % 3 == 0 ? QString() : QString("/c/d"));
         },
         [](int i) { return QString("x%1.mov").arg(i); }, 2'400},
        {"names that collate equal",
         [](int i) { return QString("/r/%1/%2").arg(i % 2 ? "Group" : "group").arg(i / 4 % 3 ? "Same" : "same") +
                            QString::number(i / 2); },
         [](int i) { return QString(i % 3 ? "Take.mp4" : "take.mp4"); }, 6'000},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.what);
        QList<VideoFile> list;
        for (int i = 0; i < shape.count; ++i)
            list.append(video(shape.directory(i) + "/" + shape.name(i), qint64(random() % 3) * 1000 + 1,
                              int(random() % 4000)));
        // Dates of another time zone are the videos' own, as they were.
        QList<VideoFile> local = list;
        // Every fifth date becomes local time: the same instant with a different timeSpec. This
        // copy is built only in dateDesc, the one order that reads dates.
        for (qsizetype i = 0; i < local.size(); i += 5)
            local[i].modifiedDate = local[i].modifiedDate.toLocalTime();
        for (const QList<VideoFile> *each : {&list, &local}) {
            const QList<VideoFile> &videos = *each;
            const LibraryIndex index(videos);
            std::vector<int> all(size_t(videos.size())), some;
            std::iota(all.begin(), all.end(), 0);
            // About two thirds of the positions, chosen at random, for a build from part of the
            // index.
            for (int i = 0; i < int(videos.size()); ++i)
                if (random() % 3)
                    some.push_back(i);
            for (const VideoSortOrder order : VideoSortOrderInfo::allCases()) {
                if (each == &local && order != VideoSortOrder::dateDesc)
                    continue;
                for (const bool compact : {true, false}) {
                    SCOPED_TRACE(VideoSortOrderInfo::rawValue(order).toStdString() + (compact ? " compact" : ""));
                    // Five results for one setting: the list build, the orders it handed on as
                    // sorted "folder: positions" lines, then index builds of all, some and no
                    // positions.
                    const auto builds = [&] {
                        FolderOrders orders;
                        std::vector<QStringList> out;
                        out.push_back(full(LumenkiteBuilder::buildTree(videos, QString("/r"), compact, order,
                                                                       std::nullopt, {}, {nullptr, &orders})));
                        QStringList kept;
                        for (auto it = orders.byFolder.cbegin(); it != orders.byFolder.cend(); ++it) {
                            QStringList positions;
                            for (const int p : *it)
                                positions << QString::number(p);
                            kept << it.key() + ": " + positions.join(",");
                        }
                        kept.sort();
                        out.push_back(kept);
                        out.push_back(full(LumenkiteBuilder::buildTree(index, all, QString("/r"), compact, order)));
                        out.push_back(full(LumenkiteBuilder::buildTree(index, some, QString("/r"), compact, order)));
                        out.push_back(full(LumenkiteBuilder::buildTree(index, std::vector<int>{}, QString("/r"), compact,
                                                                       order)));
                        return out;
                    };
                    // The limit is a shared global setting; builds under 1 and 8 threads must give
                    // identical results.
                    lk::threadLimit() = 1;
                    const std::vector<QStringList> plain = builds();
                    lk::threadLimit() = 8;
                    const std::vector<QStringList> parallel = builds();
                    ASSERT_EQ(plain.size(), parallel.size());
                    for (size_t b = 0; b < plain.size(); ++b)
                        EXPECT_TRUE(plain[b] == parallel[b]) << "build " << b;
                    // A tree from the index is the list's own, dates (and their zones) too.
                    EXPECT_TRUE(plain[0] == plain[2]);
                    // An index build with no positions gives no folders and no rows, so its
                    // fingerprint is empty.
                    EXPECT_TRUE(plain.back().isEmpty());
                    EXPECT_FALSE(plain.front().isEmpty());
                }
            }
        }
    }
}

// collectFolderIDs starts at level 0 and collects folders above maxDepth. maxDepth 0 gives
// nothing, 1 the top level, and 2 adds /r/A/B. all = true ignores the depth. allFolders lists
// every node depth first, each folder before its subfolders.
TEST(TreeBuilder, CollectFolderIDsAndAllFolders)
{
    const QList<VideoFile> list{video("/r/A/B/C/a.mp4"), video("/r/A/b.mp4"), video("/r/D/d.mp4")};
    const auto roots = LumenkiteBuilder::buildTree(list, QString("/r"), false, VideoSortOrder::nameAsc);
    struct Case {
        int maxDepth;
        bool all;
        QSet<QString> ids;
    };
    const Case cases[] = {
        {0, false, {}},
        {1, false, {"/r/A", "/r/D"}},
        {2, false, {"/r/A", "/r/D", "/r/A/B"}},
        {0, true, {"/r/A", "/r/D", "/r/A/B", "/r/A/B/C"}},
    };
    for (const Case &c : cases) {
        QSet<QString> ids;
        LumenkiteBuilder::collectFolderIDs(roots, 0, c.maxDepth, c.all, ids);
        EXPECT_EQ(ids, c.ids) << c.maxDepth << c.all;
    }
    QList<VideoFolderNodePtr> all;
    LumenkiteBuilder::allFolders(roots, all);
    QStringList ids;
    for (const auto &n : all)
        ids << n->id();
    EXPECT_EQ(ids, (QStringList{"/r/A", "/r/A/B", "/r/A/B/C", "/r/D"}));
}

// The second field records input position, so an unstable merge would show as equal keys in a
// different order from std::stable_sort's. Sizes run from empty to several thousand.
TEST(StableMergeSort, MatchesStableSortForAStrictOrder)
{
    std::mt19937 rng(3);
    for (int n : {0, 1, 2, 15, 16, 17, 33, 100, 1000, 4097}) {
        std::vector<std::pair<int, int>> a(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            a[size_t(i)] = {int(rng() % 10), i};
        auto expected = a;
        auto byKey = [](const auto &x, const auto &y) { return x.first < y.first; };
        std::stable_sort(expected.begin(), expected.end(), byKey);
        lk::stableMergeSort(a.begin(), a.end(), byKey);
        EXPECT_EQ(a, expected) << n;
    }
}

// A comparator that answers at random breaks every ordering rule. The sort must still compare only
// elements of the range, leave the -1 guards on either side untouched, and return a permutation of
// 0..n-1.
TEST(StableMergeSort, NeverLeavesTheRangeWhateverTheComparatorSays)
{
    // Guards on both sides; the comparator fails the test if it is ever handed one.
    std::mt19937 rng(11);
    for (int n : {2, 5, 16, 17, 31, 64, 257, 3000}) {
        std::vector<int> storage(size_t(n) + 2, -1);
        for (int i = 0; i < n; ++i)
            storage[size_t(i) + 1] = i;
        int bad = 0;
        auto random = [&](int x, int y) {
            if (x < 0 || y < 0 || x >= n || y >= n)
                ++bad;
            return rng() % 2 == 0;
        };
        lk::stableMergeSort(storage.begin() + 1, storage.end() - 1, random);
        EXPECT_EQ(bad, 0) << n;
        EXPECT_EQ(storage.front(), -1);
        EXPECT_EQ(storage.back(), -1);
        std::vector<int> inside(storage.begin() + 1, storage.end() - 1);
        std::sort(inside.begin(), inside.end());
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(inside[size_t(i)], i) << n;
    }
}

namespace {

// Runs `body` in a child process that may map only `extraBytes` more than it holds when the
// body starts; true when the body returned true there.
bool runWithinMemory(size_t extraBytes, const std::function<bool()> &body)
{
    // Child: the first field of /proc/self/statm is the program's total size in pages. Times the
    // page size, that gives the mapped bytes, and RLIMIT_AS is set to that plus extraBytes. Exit
    // codes: 0 when body returns true, 1 when false, 2 on bad_alloc, 3 when setup fails. _exit
    // leaves without running the child's copy of exit handlers.
    const pid_t pid = ::fork();
    if (pid == 0) {
        QFile status("/proc/self/statm");
        if (!status.open(QIODevice::ReadOnly))
            ::_exit(3);
        // For example, 50,000 pages of 4096 bytes is about 205 MB mapped. With 200 MiB extra, the
        // cap is about 414 MB.
        const size_t mapped = size_t(status.readAll().split(' ').value(0).toULongLong()) * size_t(::sysconf(_SC_PAGESIZE));
        const struct rlimit rl{mapped + extraBytes, mapped + extraBytes};
        if (::setrlimit(RLIMIT_AS, &rl) != 0)
            ::_exit(3);
        bool ok = false;
        try {
            ok = body();
        } catch (const std::bad_alloc &) {
            ::_exit(2);
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal, such as a stack overflow, has not exited normally, so it also
    // counts as false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// A chain of folders far deeper than a path may be long: the tree holds each compacted part
// once, with its own path, and building it costs about its depth in memory, not its square
// (every level's full path held at once would take about 800 MB here).
TEST(TreeBuilder, DeepChainsCostTheirDepthNotItsSquare)
{
    // "/r" followed by levels copies of "/d"; the reserve is exactly that length, 2 + 2 × levels.
    constexpr int kDepth = 20'000;
    const auto chain = [](int levels) {
        QString path = "/r";
        path.reserve(2 + 2 * levels);
        for (int i = 0; i < levels; ++i)
            path += "/d";
        return path;
    };
    const QList<VideoFile> list{video(chain(kDepth) + "/deep.mp4"), video(chain(3000) + "/e/side.mkv"),
                                video(chain(3000) + "/v3000.mp4"), video(chain(100) + "/v100.mp4")};
    // The compacted parts: (first level, levels, the videos directly in the last).
    struct Part {
        int depth;
        int levels;
        QStringList videos;
    };
    // Traced: /r/d up to 100 levels holds v100; the next 2900 levels reach 3000 and hold v3000.
    // Below that, the d chain runs 17,000 more levels to deep.mp4, and "e" (one level) holds
    // side.mkv. The long chain sorts before "e".
    const Part expected[] = {{0, 100, {"v100.mp4"}}, {1, 2900, {"v3000.mp4"}}, {2, kDepth - 3000, {"deep.mp4"}},
                             {2, 1, {"side.mkv"}}};
    // Warm: the collator's data is loaded before the limit applies.
    LumenkiteBuilder::buildTree(videos({"/r/a/b.mp4"}), QString("/r"), true, VideoSortOrder::nameAsc);
    const LibraryIndex index(list);
    const std::vector<int> all{0, 1, 2, 3};
    for (const bool withIndex : {false, true}) {
        SCOPED_TRACE(withIndex);
        const auto check = [&] {
            const QList<VideoFolderNodePtr> roots =
                withIndex ? LumenkiteBuilder::buildTree(index, all, QString("/r"), true, VideoSortOrder::nameAsc)
                          : LumenkiteBuilder::buildTree(list, QString("/r"), true, VideoSortOrder::nameAsc);
            const QList<TreeRow> rows = LumenkiteBuilder::flatten(roots, true, {});
            QList<const VideoFolderNode *> folders;
            for (const TreeRow &row : rows)
                if (row.isFolder())
                    folders.append(&row.folder());
            bool same = folders.size() == qsizetype(std::size(expected));
            qsizetype at = 0;
            for (; same && at < folders.size(); ++at) {
                const qsizetype i = at;
                const Part &part = expected[i];
                const VideoFolderNode &node = *folders[i];
                // Levels above each part, by its first level: 0, 100 or 3000. So the part {2,
                // 17,000} ends at chain(20,000), and the one-level part is chain(3000) + "/e".
                const int levelsAbove = part.depth == 0 ? 0 : part.depth == 1 ? 100 : 3000;
                const QString path = part.levels == 1 ? chain(3000) + "/e" : chain(levelsAbove + part.levels);
                // A node spanning n levels joins n names with n - 1 " / " separators: 99 for the
                // 100-level part.
                same = node.id() == path && node.url() == QUrl::fromLocalFile(path) &&
                       node.pathComponentsCount == part.levels && videoNames(node) == part.videos &&
                       node.displayName.count(" / ") == part.levels - 1;
            }
            // The child cannot report through gtest, so the failing folder is printed to stderr
            // before returning.
            if (!same)
                std::fprintf(stderr, "the tree differs at folder %lld of %lld\n", (long long)at, (long long)folders.size());
            return same;
        };
        // 200 << 20 is 200 MiB above what the child had already mapped.
        EXPECT_TRUE(runWithinMemory(size_t(200) << 20, check));
    }
}

// Without compaction each folder of a chain far deeper than a path may be long is a node of
// its own. Each holds its name, not its whole path (every level's path held at once would
// take about 1.8 GB here, and the tree once took 11 s to make), the tree is made, listed and
// taken apart without running out of stack, and paths still come out whole at every depth.
// Opening every folder stops below the folders whose path passes the limit.
TEST(TreeBuilder, UncompactedDeepChainsHoldTheirNamesNotEveryLevelsPath)
{
    constexpr int kDepth = 30'000;
    const auto chain = [](int levels) {
        QString path = "/r";
        path.reserve(2 + 2 * levels);
        for (int i = 0; i < levels; ++i)
            path += "/a";
        return path;
    };
    const QString bottom = chain(kDepth);
    // top.mp4 sits in /r/a, the first folder of the chain, so the single root counts 2 videos.
    const QList<VideoFile> list{video(bottom + "/deep.mp4"), video("/r/a/top.mp4")};
    // Warm: the collator's data is loaded before the limit applies.
    LumenkiteBuilder::buildTree(videos({"/r/a/b.mp4"}), QString("/r"), false, VideoSortOrder::nameAsc);
    const LibraryIndex index(list);
    const std::vector<int> all{0, 1};
    for (const bool withIndex : {false, true}) {
        SCOPED_TRACE(withIndex);
        const auto check = [&] {
            const QList<VideoFolderNodePtr> roots =
                withIndex ? LumenkiteBuilder::buildTree(index, all, QString("/r"), false, VideoSortOrder::nameAsc)
                          : LumenkiteBuilder::buildTree(list, QString("/r"), false, VideoSortOrder::nameAsc);
            if (roots.size() != 1 || roots[0]->totalVideoCount != 2)
                return false;
            // Down the chain, with the paths read where they are kept whole and past that.
            const VideoFolderNode *node = roots[0].get();
            int levels = 1;
            bool same = node->id() == chain(1);
            while (same && !node->subfolders.isEmpty()) {
                node = node->subfolders[0].get();
                ++levels;
                if (levels == 2000 || levels == 2100 || levels == kDepth - 1)
                    same = node->id() == chain(levels) && node->displayName == "a";
            }
            // The walk must end at level 30,000 on the bottom folder. That folder's id and URL are
            // the whole path, and its video's directoryPath equals that id.
            same = same && levels == kDepth && node->id() == bottom && node->url() == QUrl::fromLocalFile(bottom) &&
                   videoNames(*node) == QStringList{"deep.mp4"} && node->videos[0].directoryPath == node->id();
            if (!same)
                std::fprintf(stderr, "the chain differs at level %d\n", levels);
            // Every folder opened: the top of the chain down to where paths pass the limit.
            QSet<QString> opened;
            // With all = true, opening stops once a folder's path passes FolderPath::kKeptLength:
            // the top and level 2000 are included, the bottom is not, and no collected id is more
            // than 2 characters over that length.
            LumenkiteBuilder::collectFolderIDs(roots, 0, 0, true, opened);
            bool bounded = opened.contains(chain(1)) && opened.contains(chain(2000)) && !opened.contains(bottom);
            for (const QString &id : std::as_const(opened))
                bounded = bounded && id.size() <= FolderPath::kKeptLength + 2;
            // Rows are one per opened folder, one for the first closed folder below them, and
            // top.mp4, which is listed after a's subfolder. That gives opened + 2 rows, with the
            // closed folder second to last.
            const QList<TreeRow> rows = LumenkiteBuilder::flatten(roots, false, opened);
            bounded = bounded && rows.size() == opened.size() + 2 && rows.last().isVideo() &&
                      !rows[rows.size() - 2].isExpanded;
            if (!bounded)
                std::fprintf(stderr, "%lld folders opened, %lld rows\n", (long long)opened.size(),
                             (long long)rows.size());
            return same && bounded;
        };
        // Each build, from the list and from the index, must pass within the 200 MiB cap.
        EXPECT_TRUE(runWithinMemory(size_t(200) << 20, check));
    }
}
