/*
 * Tests how VisualSearchService scores videos against a fake text encoder whose query vector is
 * the first axis, so each stored embedding built by withSimilarity scores exactly its scale. The
 * helpers build index entries and candidate videos under "/lib/", pass scoreEntries the query's
 * normalized form, tokens and label word groups, and read back each video's score. Row tables pin
 * how OCR text, file names, labels and CLIP similarity combine, how the adaptive threshold moves
 * with the number of similarities, and how frame moments are picked. The service tests cover
 * translation reuse, encoder prompts, several threads against one, and the fixed summation order
 * of QuantizedEmbedding::dot.
 */
#include "library/ParallelWork.h"
#include "search/SpeechTranscriptService.h"
#include "search/VisualSearchService.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <random>

namespace {

// Query embedding of the fake encoder: the first axis. A stored embedding (1, 0, 0, 0)
// with scale s then has similarity exactly s, so scores can sit on the thresholds.
const std::vector<float> kQuery{1, 0, 0, 0};

// Only the scale varies. The data stays on the first axis, so its dot with kQuery is the scale
// times 1.
QuantizedEmbedding withSimilarity(float s) { return {s, {1, 0, 0, 0}}; }

// Stands in for the text encoder. Whatever texts it gets, it returns kQuery, and it records each
// call's prompt list so a test can check what was embedded and how often.
class FakeEncoder : public QueryTextEmbedder
{
public:
    std::optional<std::vector<float>> textEmbedding(const QStringList &texts) override
    {
        // One entry per call, so prompts.size() counts the calls.
        prompts.append(texts);
        return kQuery;
    }
    QList<QStringList> prompts;
};

// A candidate video of size 1 with the current time as its date. Hits are keyed by the same
// "/lib/" path, which is what scoreOf looks up.
VideoFile video(const QString &name) { return *VideoFile::make("/lib/" + name, 1, QDateTime::currentDateTimeUtc(), std::nullopt); }

// One frame of an index entry. An empty sim means the frame has no embedding at all, not a zero
// similarity.
struct Frame {
    double timestamp;
    std::optional<float> sim;
    QString ocr;
};

// Builds the index entry for "/lib/" + name. With a similarity it stores two embeddings, sim -
// 0.05 and sim. The tables then expect the score of sim itself (0.30 gives clip(0.30)), so a video
// is judged by its best embedding. Without a similarity the entry has no CLIP embedding and can be
// found only by text, name or labels.
VideoVisualIndexEntry indexed(const QString &name, std::optional<float> sim, QHash<QString, float> labels = {},
                              QString ocr = {}, QList<Frame> frames = {})
{
    VideoVisualIndexEntry e;
    e.videoID = "/lib/" + name;
    if (sim)
        e.clipEmbeddings = {withSimilarity(*sim - 0.05f), withSimilarity(*sim)};
    e.labelsEN = std::move(labels);
    e.ocrText = std::move(ocr);
    // Each frame keeps its timestamp and OCR text; the embedding is added only when the frame has
    // a similarity.
    for (const Frame &f : frames)
        e.frameMoments.append({f.timestamp, f.sim ? std::optional(withSimilarity(*f.sim)) : std::nullopt, f.ocr});
    return e;
}

// Runs scoreEntries the way a search would. Every entry becomes both an index item and a
// candidate, and extraNames adds candidates with no index entry. withEmbedding false passes no
// query embedding, as when no encoder is available.
SearchHitMap score(const QString &query, const QList<VideoVisualIndexEntry> &entries, QStringList extraNames = {},
                   bool withEmbedding = true)
{
    VisualIndexMap index;
    QList<VideoFile> candidates;
    for (const VideoVisualIndexEntry &e : entries) {
        index.insert(e.videoID, e);
        // mid(5) strips the five characters of "/lib/", which video() adds back.
        candidates.append(video(e.videoID.mid(5)));
    }
    for (const QString &name : extraNames)
        candidates.append(video(name));
    const QStringList terms = VisualSearchService::tokens(query);
    return VisualSearchService::scoreEntries(candidates, index, VisualSearchService::normalize(query), terms,
                                             withEmbedding ? std::optional(kQuery) : std::nullopt,
                                             VisualSearchService::labelWordGroups(query, terms));
}

// Returns nothing when the video is not among the hits, so rows can expect "not found".
std::optional<double> scoreOf(const SearchHitMap &hits, const QString &name)
{
    const auto it = hits.constFind("/lib/" + name);
    return it == hits.cend() ? std::nullopt : std::optional(it->score);
}

// The score the tests expect from CLIP similarity alone: linear from 0.155, clamped to 0.5..0.97.
// For example 0.30 gives 0.145 / 0.175 = 0.829 and 0.26 gives 0.6. A value of 0.33 gives 1.0,
// which clamps to 0.97, and 0.18 gives 0.143, which rises to the 0.5 floor.
double clip(float sim) { return std::clamp(double((sim - 0.155f) / 0.175f), 0.5, 0.97); }

} // namespace

// Each row indexes one video with the given OCR text and similarity, then checks its score and its
// OCR flag. Text and CLIP together score above either alone. A full OCR match gives 0.94 by itself
// and 0.98 with similarity 0.2, while half the terms give nothing by themselves but 0.93 with
// 0.19.
TEST(VisualSearchScoring, TextNameAndClipEvidence)
{
    struct Row {
        const char *what;
        QString query;
        QString ocr;
        std::optional<float> sim;
        std::optional<double> expected;
        bool ocrMatch;
    };
    const QList<Row> rows{
        {"full OCR match, similarity 0.2", "exit sign", "EXIT SIGN here", 0.2f, 0.98, true},
        {"full OCR match, similarity 0.19", "exit sign", "EXIT SIGN here", 0.19f, 0.94, true},
        {"full OCR match, no CLIP", "exit sign", "EXIT SIGN here", std::nullopt, 0.94, true},
        {"all terms, similarity 0.19", "door exit", "exit the door", 0.19f, 0.97, true},
        {"all terms, no CLIP", "door exit", "exit the door", std::nullopt, 0.91, true},
        {"a term found by its stem", "kapılar", "KAPI 3", std::nullopt, 0.91, true},
        {"half the terms, similarity 0.19", "exit door", "EXIT only", 0.19f, 0.93, true},
        // No text score: CLIP alone, at the floor of its scale.
        {"half the terms, similarity 0.18", "exit door", "EXIT only", 0.18f, 0.5, false},
        {"half the terms, no CLIP", "exit door", "EXIT only", std::nullopt, std::nullopt, false},
        {"name match", "holiday", "", std::nullopt, 0.82, false},
        {"similarity below the threshold", "exit", "", 0.17f, std::nullopt, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Only the name row needs a name holding the query. The other rows use v.mp4, which
        // matches no term.
        const QString name = row.query == "holiday" ? "Holiday 2024.mp4" : "v.mp4";
        const SearchHitMap hits = score(row.query, {indexed(name, row.sim, {}, row.ocr)});
        const auto s = scoreOf(hits, name);
        ASSERT_EQ(s.has_value(), row.expected.has_value());
        if (s) {
            EXPECT_NEAR(*s, *row.expected, 1e-9);
            EXPECT_EQ(hits["/lib/" + name].isOCRMatch, row.ocrMatch);
            // No transcript takes part, so no hit may be flagged as speech.
            EXPECT_FALSE(hits["/lib/" + name].isSpeechMatch);
        }
    }

    // A video without an index entry is found by its name alone: no moments.
    const SearchHitMap hits = score("holiday", {}, {"HOLIDAY.mkv", "other.mkv"});
    // other.mkv matches nothing, and the name match ignores case, so only HOLIDAY.mkv is a hit.
    ASSERT_EQ(hits.size(), 1);
    const VisualSearchHit hit = hits["/lib/HOLIDAY.mkv"];
    // Compared exactly: a name match is the fixed 0.82, as in the table row.
    EXPECT_EQ(hit.score, 0.82);
    EXPECT_TRUE(hit.moments.isEmpty());
    EXPECT_FALSE(hit.bestTimestamp);
}

// Each row scores one video per similarity for "zebra", which no name or text holds, so CLIP alone
// decides. The threshold depends on the top similarity when there are few, is top - 0.068 at
// eleven, and at thirteen is mean plus 1.65 deviations, capped at top - 0.01 and never below
// 0.175.
TEST(VisualSearchScoring, AdaptiveClipThreshold)
{
    struct Row {
        const char *what;
        QList<float> sims;              // video i has similarity sims[i]
        QList<std::optional<double>> expected;
    };
    // First row: 0.24 clears t = 0.232, and its clip value of 0.486 rises to the 0.5 floor, while
    // 0.23 misses.
    const QList<Row> rows{
        // Few similarities, top 0.30: t = 0.232.
        {"few, strong top", {0.30f, 0.24f, 0.23f, 0.10f, 0.10f}, {clip(0.30f), 0.5, std::nullopt, std::nullopt, std::nullopt}},
        {"raw score above the ceiling", {0.33f, 0.20f, 0.10f}, {0.97, std::nullopt, std::nullopt}},
        // Top below 0.245: t = 0.175.
        {"few, weak top", {0.24f, 0.18f, 0.17f}, {0.5, 0.5, std::nullopt}},
        // Eleven similarities: t = top - 0.068 = 0.232, so 0.26 counts.
        {"eleven", {0.30f, 0.26f, 0.26f, 0.26f, 0.26f, 0.26f, 0.20f, 0.20f, 0.20f, 0.20f, 0.20f},
         {clip(0.30f), clip(0.26f), clip(0.26f), clip(0.26f), clip(0.26f), clip(0.26f), std::nullopt, std::nullopt,
          std::nullopt, std::nullopt, std::nullopt}},
        // Thirteen: mean + 1.65 deviations (0.292) is capped at top - 0.01 = 0.29, above 0.26.
        {"thirteen", {0.30f, 0.26f, 0.26f, 0.26f, 0.26f, 0.26f, 0.26f, 0.20f, 0.20f, 0.20f, 0.20f, 0.20f, 0.20f},
         {clip(0.30f), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        // Twelve alike and low: the statistic falls below 0.175 and the floor holds.
        {"twelve low", QList<float>(12, 0.17f) << 0.18f, QList<std::optional<double>>(12, std::nullopt) << 0.5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        QList<VideoVisualIndexEntry> entries;
        for (qsizetype i = 0; i < row.sims.size(); ++i)
            entries.append(indexed(QString("v%1.mp4").arg(i), row.sims[i]));
        const SearchHitMap hits = score("zebra", entries);
        for (qsizetype i = 0; i < row.sims.size(); ++i) {
            const auto s = scoreOf(hits, QString("v%1.mp4").arg(i));
            // Streaming i names which video failed.
            ASSERT_EQ(s.has_value(), row.expected[i].has_value()) << i;
            if (s) {
                EXPECT_NEAR(*s, *row.expected[i], 1e-6) << i;
            }
        }
    }
}

TEST(VisualSearchScoring, Labels)
{
    struct Row {
        const char *what;
        QString query;
        QHash<QString, float> labels;
        std::optional<float> sim;
        std::optional<double> expected;
    };
    const QList<Row> rows{
        {"one group at 0.9", "dog", {{"dog", 0.9f}}, std::nullopt, 0.9},
        {"with a CLIP score of 0.6", "dog", {{"dog", 0.9f}}, 0.26f, 0.95},
        {"capped at 0.92", "dog", {{"dog", 1.0f}}, std::nullopt, 0.92},
        {"two groups, one unmatched", "köpek kedi", {{"dog", 0.9f}}, std::nullopt, std::nullopt},
        {"two groups, both matched", "köpek kedi", {{"dog", 0.9f}, {"kitten", 0.5f}}, std::nullopt, 0.8},
        {"a word of a label", "retriever", {{"golden_retriever", 0.6f}}, std::nullopt, 0.75},
        {"a long word inside a label", "sunset", {{"sunsets", 0.6f}}, std::nullopt, 0.75},
        {"a short word is not looked for inside labels", "dog", {{"hotdog", 0.9f}}, std::nullopt, std::nullopt},
        {"confidence below 0.2", "dog", {{"dog", 0.19f}}, std::nullopt, std::nullopt},
        {"Turkish query, English labels", "deniz kenarı", {{"beach", 0.7f}}, std::nullopt, 0.8},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const auto s = scoreOf(score(row.query, {indexed("v.mp4", row.sim, row.labels)}), "v.mp4");
        ASSERT_EQ(s.has_value(), row.expected.has_value());
        if (s) {
            EXPECT_NEAR(*s, *row.expected, 1e-6);
        }
    }
}

// Checks which frames become a hit's moments and which frame bestTimestamp points at.
TEST(VisualSearchScoring, Moments)
{
    // The hit's moment times in the order the hit lists them, which the cases expect to be time
    // order.
    const auto momentTimes = [](const VisualSearchHit &hit) {
        QList<double> t;
        for (const VisualSearchMoment &m : hit.moments)
            t.append(m.timestamp);
        return t;
    };
    {
        // Closer than two seconds: only the better one.
        const VisualSearchHit hit = score("zebra", {indexed("v.mp4", 0.30f, {}, {}, {{10.0, 0.28f, ""}, {11.5, 0.30f, ""}})})["/lib/v.mp4"];
        EXPECT_EQ(momentTimes(hit), QList<double>{11.5});
        EXPECT_EQ(hit.bestTimestamp, 11.5);
    }
    {
        // Exactly two seconds apart, both stay: only gaps below two seconds merge.
        const VisualSearchHit hit = score("zebra", {indexed("v.mp4", 0.30f, {}, {}, {{10.0, 0.28f, ""}, {12.0, 0.30f, ""}})})["/lib/v.mp4"];
        EXPECT_EQ(momentTimes(hit), (QList<double>{10.0, 12.0}));
        // A moment's score is the clip value of its own frame's similarity.
        EXPECT_NEAR(hit.moments[1].score, clip(0.30f), 1e-6);
        EXPECT_FALSE(hit.moments[1].isOCRMatch);
    }
    {
        // Eight qualifying frames: the six best, in time order; the best one to seek to.
        QList<Frame> frames;
        // The two lowest, 0.25 at 0 s and 0.24 at 18 s, drop out, and the best, 0.31, sits at 3 s.
        const QList<float> sims{0.25f, 0.31f, 0.26f, 0.30f, 0.27f, 0.29f, 0.24f, 0.28f};
        for (int i = 0; i < 8; ++i)
            frames.append({i * 3.0, sims[i], ""});
        const VisualSearchHit hit = score("zebra", {indexed("v.mp4", 0.31f, {}, {}, frames)})["/lib/v.mp4"];
        EXPECT_EQ(momentTimes(hit), (QList<double>{3, 6, 9, 12, 15, 21}));
        EXPECT_EQ(hit.bestTimestamp, 3.0);
    }
    {
        // Above the video threshold, but no frame above the moment threshold: the most
        // similar frame (the first of a tie) carries the video's score.
        const VisualSearchHit hit = score("zebra", {indexed("v.mp4", 0.30f, {}, {}, {{1, 0.10f, ""}, {5, 0.12f, ""}, {9, 0.12f, ""}, {12, std::nullopt, ""}})})["/lib/v.mp4"];
        // The frames at 5 s and 9 s tie at 0.12, and the one at 12 s has no embedding. The kept
        // moment scores clip(0.30), the video's score, not its frame's.
        ASSERT_EQ(hit.moments.size(), 1);
        EXPECT_EQ(hit.moments[0], (VisualSearchMoment{5, clip(0.30f), false}));
        EXPECT_EQ(hit.bestTimestamp, 5.0);
    }
    {
        // A frame showing the query's text outranks similar frames.
        const VisualSearchHit hit = score("exit", {indexed("v.mp4", 0.30f, {}, "EXIT", {{1, 0.30f, ""}, {7, 0.10f, "Emergency EXIT"}})})["/lib/v.mp4"];
        // The OCR frame at 7 s wins although its similarity of 0.10 is far below that of the frame
        // at 1 s. It scores 0.94, the full-OCR-match value.
        EXPECT_EQ(hit.bestTimestamp, 7.0);
        // The similar frame at 1 s stays as a moment too, so the list has two entries.
        ASSERT_EQ(hit.moments.size(), 2);
        EXPECT_EQ(hit.moments[1], (VisualSearchMoment{7, 0.94, true}));
        EXPECT_TRUE(hit.isOCRMatch);
    }
    {
        // Without any frame embedding or OCR frame there is no moment.
        const VisualSearchHit hit = score("zebra", {indexed("v.mp4", 0.30f, {}, {}, {{1, std::nullopt, ""}})})["/lib/v.mp4"];
        EXPECT_TRUE(hit.moments.isEmpty());
        EXPECT_FALSE(hit.bestTimestamp);
    }
}

// Embeddings of another model (another length) say nothing about the query: they neither
// score nor move the threshold, and nothing past either end is read.
TEST(VisualSearchScoring, EmbeddingsOfAnotherLengthDoNotScore)
{
    // Gets embeddings of lengths 2 and 8 and a frame of length 8, while kQuery has length 4.
    VideoVisualIndexEntry other = indexed("other.mp4", std::nullopt);
    other.clipEmbeddings = {{1.0f, {127, 127}}, {1.0f, {127, 127, 127, 127, 127, 127, 127, 127}}};
    other.frameMoments = {{2.0, QuantizedEmbedding{1.0f, {127, 127, 127, 127, 127, 127, 127, 127}}, ""}};
    QList<VideoVisualIndexEntry> entries;
    const QList<float> sims{0.30f, 0.26f, 0.26f, 0.26f, 0.26f, 0.26f, 0.20f, 0.20f, 0.20f, 0.20f, 0.20f};
    for (qsizetype i = 0; i < sims.size(); ++i)
        entries.append(indexed(QString("v%1.mp4").arg(i), sims[i]));
    const SearchHitMap alone = score("zebra", entries);
    VideoVisualIndexEntry second = other;
    second.videoID = "/lib/other2.mp4";
    // Counted, two more entries would make thirteen similarities, and the thirteen-row threshold
    // would drop v1's 0.26. mixed equal to alone shows they were skipped.
    const SearchHitMap mixed = score("zebra", entries + QList{other, second});
    EXPECT_FALSE(mixed.contains("/lib/other.mp4"));
    EXPECT_EQ(mixed, alone);
    EXPECT_TRUE(mixed.contains("/lib/v1.mp4")); // eleven similarities, not thirteen

    // Found by its labels, the video still gets no moment from the mismatched frame.
    other.labelsEN = {{"zebra", 0.8f}};
    const VisualSearchHit hit = score("zebra", {other})["/lib/other.mp4"];
    // 0.85 is the score of a label at 0.8 with no CLIP share, so the mismatched embeddings add
    // nothing.
    EXPECT_NEAR(hit.score, 0.85, 1e-6);
    EXPECT_TRUE(hit.moments.isEmpty());
}

// Covers the whole search path. A blank query stops before translation, and a query is translated
// once, its later spellings reusing that. All English variants go to the encoder in one call, each
// plain and with "a photo of". Without an encoder only text, names and labels score.
TEST(VisualSearchService, SearchTranslatesOnceAndEmbedsEachVariantTwice)
{
    QTemporaryDir dir;
    VisualSearchService service(dir.path());
    int modelCalls = 0;
    QueryTranslationRoutes routes = QueryTranslationRoutes::unavailable();
    // The test reads these calls as translation attempts; answering false reports no model.
    routes.isLanguageModelAvailable = [&] {
        ++modelCalls;
        return false;
    };
    service.setTranslationRoutes(routes);
    auto encoder = std::make_shared<FakeEncoder>();
    service.setTextEmbedderProvider([&]() -> std::shared_ptr<QueryTextEmbedder> { return encoder; });
    // beach.mp4 has similarity 0.30, a beach label and one frame at 4 s. dark.mp4 has only 0.10,
    // under the 0.175 floor.
    service.upsert({indexed("beach.mp4", 0.30f, {{"beach", 0.7f}}, {}, {{4, 0.30f, ""}}), indexed("dark.mp4", 0.10f)});
    const QList<VideoFile> candidates{video("beach.mp4"), video("dark.mp4"), video("gun batimi.mp4")};

    // A whitespace-only query finds nothing and asks for no translation.
    EXPECT_TRUE(service.search("   \n", candidates).isEmpty());
    EXPECT_EQ(modelCalls, 0);

    const SearchHitMap hits = service.search("Gün batımı", candidates);
    EXPECT_EQ(modelCalls, 1);
    ASSERT_EQ(encoder->prompts.size(), 1);
    // One call holding the two variants, each as typed and with the "a photo of" prefix.
    EXPECT_EQ(encoder->prompts[0], (QStringList{"sunset sky over the horizon", "a photo of sunset sky over the horizon",
                                                "golden hour sunset", "a photo of golden hour sunset"}));
    EXPECT_NEAR(hits["/lib/beach.mp4"].score, clip(0.30f), 1e-6);
    EXPECT_EQ(hits["/lib/beach.mp4"].bestTimestamp, 4.0);
    // The name without the Turkish letters still matches the query and gets the fixed name score
    // 0.82.
    EXPECT_EQ(hits["/lib/gun batimi.mp4"].score, 0.82);
    EXPECT_FALSE(hits.contains("/lib/dark.mp4"));

    // The same query, written otherwise, is not translated again.
    EXPECT_EQ(service.search("GÜN BATIMI", candidates), hits);
    EXPECT_EQ(modelCalls, 1);

    // Without a text encoder only text, names and labels count.
    service.setTextEmbedderProvider([] { return std::shared_ptr<QueryTextEmbedder>(); });
    const SearchHitMap noModel = service.search("deniz", candidates);
    // deniz reaches the beach label (0.7 gives 0.8). The hit has no moment, because here moments
    // came only from frame embeddings.
    EXPECT_EQ(noModel.keys(), QStringList{"/lib/beach.mp4"});
    EXPECT_NEAR(noModel["/lib/beach.mp4"].score, 0.8, 1e-6);
    EXPECT_TRUE(noModel["/lib/beach.mp4"].moments.isEmpty());
}

// A library large enough to be scored on several threads gives exactly the hits, scores and
// moments of one thread: the adaptive threshold sums the similarities in candidate order.
TEST(VisualSearchScoring, SeveralThreadsScoreAsOne)
{
    // Fixed seeds make the library the same on every run.
    std::mt19937 rng(7);
    std::normal_distribution<float> component(0.0f, 1.0f);
    // A random 64-dimensional unit vector: normal components divided by their norm.
    const auto randomUnit = [&] {
        std::vector<float> v(64);
        float norm = 0;
        for (float &x : v) {
            x = component(rng);
            norm += x * x;
        }
        for (float &x : v) x /= std::sqrt(norm);
        return v;
    };
    const std::vector<float> query = randomUnit();
    VisualIndexMap index;
    QList<VideoFile> candidates;
    // 20000 candidates. Every 97th has "zebra crossing" in its name and every 11th has no index
    // entry. Every 13th has matching OCR, also on its third frame, and every 5th has labels whose
    // crosswalk confidence varies with v.
    for (int v = 0; v < 20000; ++v) {
        const QString name = v % 97 == 0 ? QStringLiteral("zebra crossing %1.mp4").arg(v) : QStringLiteral("clip %1.mp4").arg(v);
        candidates.append(video(name));
        if (v % 11 == 0) continue; // not indexed
        VideoVisualIndexEntry e;
        e.videoID = "/lib/" + name;
        for (int f = 0; f < 6; ++f) {
            const QuantizedEmbedding q = QuantizedEmbedding::fromVector(randomUnit());
            e.clipEmbeddings.append(q);
            e.frameMoments.append({f * 3.0, q, f == 2 && v % 13 == 0 ? QStringLiteral("ZEBRA crossing ahead") : QString()});
        }
        if (v % 13 == 0) e.ocrText = QStringLiteral("zebra crossing ahead");
        if (v % 5 == 0) e.labelsEN = {{"crosswalk", 0.3f + float(v % 7) / 20.0f}, {"street", 0.25f}};
        index.insert(e.videoID, e);
    }
    const QString q = QStringLiteral("zebra crossing");
    const QStringList terms = VisualSearchService::tokens(q);
    const auto run = [&] {
        return VisualSearchService::scoreEntries(candidates, index, VisualSearchService::normalize(q), terms, query,
                                                 VisualSearchService::labelWordGroups(q, terms));
    };
    // The reference run is forced onto one thread, and the limit is restored before the second
    // run.
    const int limit = lk::threadLimit();
    lk::threadLimit() = 1;
    const SearchHitMap alone = run();
    lk::threadLimit() = limit;
    const SearchHitMap shared = run();
    // Over a thousand hits make sure the comparison covers scores, thresholds and moments of much
    // of the library.
    EXPECT_GT(alone.size(), 1000);
    EXPECT_EQ(shared, alone);
}

// The similarity's sum is taken in one fixed order on every processor, so a score on a
// threshold falls the same way everywhere: sixteen running sums, folded, then the rest.
TEST(QuantizedEmbeddingDot, AddsInItsFixedOrderAtEveryLength)
{
    // Rebuilds dot's sum by hand. It keeps sixteen lane sums over full blocks of sixteen, folds
    // lanes k and k + 8 pair by pair, adds the remaining elements and applies the scale. EXPECT_EQ
    // compares floats exactly, so any other order of addition fails.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    // The lengths cover empty input, lengths below, at and just past multiples of 16, and long
    // vectors.
    for (size_t n : {0, 1, 7, 15, 16, 17, 31, 32, 33, 47, 64, 100, 511, 512}) {
        SCOPED_TRACE(n);
        std::vector<float> query(n), stored(n);
        for (size_t i = 0; i < n; ++i) {
            query[i] = value(rng);
            stored[i] = value(rng);
        }
        const QuantizedEmbedding q = QuantizedEmbedding::fromVector(stored);
        float lanes[16] = {};
        size_t i = 0;
        for (; i + 16 <= n; i += 16)
            for (size_t k = 0; k < 16; ++k) {
                const float product = query[i + k] * float(q.data[qsizetype(i + k)]);
                lanes[k] = lanes[k] + product;
            }
        float sum = 0;
        for (int k = 0; k < 8; ++k) sum += lanes[k] + lanes[k + 8];
        for (; i < n; ++i) sum += query[i] * float(q.data[qsizetype(i)]);
        // An empty vector gives exactly 0.
        EXPECT_EQ(q.dot(query), n == 0 ? 0.0f : q.scale * sum);
        if (n > 0) {
            // A query one longer than the stored data gives 0 rather than a partial sum.
            EXPECT_EQ(q.dot(std::vector<float>(n + 1, 1.0f)), 0.0f); // another model's length
        }
    }
}

// A German or Japanese query is looked for in the on-screen text and the transcripts in its
// English words too, as an English query is in its own; a word the text does not hold in
// any form finds nothing there.
TEST(VisualSearchService, ForeignQueriesReachTextAndTranscriptsThroughTheirEnglishVariants)
{
    QTemporaryDir dir;
    VisualSearchService service(dir.path());
    // No translation service, so any English variants of Hund and 犬 must come from the service's
    // own routes.
    service.setTranslationRoutes(QueryTranslationRoutes::unavailable());
    service.upsert({indexed("sign.mp4", std::nullopt, {}, "DOG PARK", {{6, std::nullopt, "DOG PARK"}})});
    SpeechTranscriptService transcripts(dir.path() + "/speech");
    const VideoFile talk = video("talk.mp4");
    VideoTranscriptEntry said;
    said.videoID = talk.id;
    said.fileSize = talk.fileSize;
    // The transcript's modification time is whole seconds, rounded from the video's milliseconds.
    said.modifiedTimestamp = std::round(double(talk.modifiedDate.toMSecsSinceEpoch()) / 1000.0);
    said.localeIdentifier = "en_US";
    said.fullText = "Welcome to the dog park. The weather is warm.";
    said.segments = {{1.0, "Welcome to the dog park."}, {5.0, "The weather is warm."}};
    transcripts.store(said);
    const QList<VideoFile> candidates{video("sign.mp4"), talk};

    struct Case { const char *query; bool found; };
    for (const Case c : {Case{"dog", true}, Case{"Hund", true}, Case{"犬", true}, Case{"Kinder", false}}) {
        SCOPED_TRACE(c.query);
        const SearchHitMap seen = service.search(c.query, candidates);
        // The query's text forms, drawn from its variants, are searched in the transcripts one by
        // one, and bestHitPerVideo keeps each video's best hit.
        const QStringList forms = VisualSearchService::textQueryForms(c.query, service.queryVariants(c.query));
        const SearchHitMap heard = VisualSearchService::bestHitPerVideo(
            forms, [&](const QString &form) { return transcripts.search(form, candidates); });
        EXPECT_EQ(seen.contains("/lib/sign.mp4"), c.found);
        EXPECT_EQ(heard.contains(talk.id), c.found);
        if (!c.found)
            continue;
        const VisualSearchHit &sign = seen["/lib/sign.mp4"];
        // 0.94 as for a full OCR match, seeking to the OCR frame at 6 s. The transcript hit seeks
        // to the segment at 1 s.
        EXPECT_DOUBLE_EQ(sign.score, 0.94);
        EXPECT_TRUE(sign.isOCRMatch);
        EXPECT_EQ(sign.bestTimestamp, std::optional<double>(6.0));
        EXPECT_DOUBLE_EQ(heard[talk.id].score, 0.96);
        EXPECT_EQ(heard[talk.id].bestTimestamp, std::optional<double>(1.0));
    }
    // An English query is searched as it is typed, and only so.
    EXPECT_EQ(VisualSearchService::textQueryForms("dog", service.queryVariants("dog")), QStringList{"dog"});
}
