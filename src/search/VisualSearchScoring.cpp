// Scoring a query against the visual index: on-screen text, labels, CLIP similarity
// judged against a threshold that adapts to the library, and the file name.

#include "VisualSearchService.h"

#include "library/ParallelWork.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace {

// Similarity of the query with a stored embedding, or none when their lengths differ:
// embeddings of another model say nothing about this query.
std::optional<float> similarity(const std::vector<float> &query, const QuantizedEmbedding &e)
{
    // An empty query or a stored vector of another length gives no similarity rather than a score
    // of zero.
    if (query.empty() || size_t(e.data.size()) != query.size())
        return std::nullopt;
    return e.dot(query);
}

// fullMatch wins outright and leaves coverage at 0; otherwise coverage is the share of terms
// found, from 0 to 1.
struct TextEvidence {
    bool fullMatch = false;
    double coverage = 0;
};

// Whether the normalised text holds the query, and which share of its terms.
TextEvidence textEvidence(const QString &text, const QString &normalizedQuery, const QStringList &terms,
                          const QStringList &strippedTerms)
{
    TextEvidence out;
    if (text.isEmpty())
        return out;
    const QString normalized = VisualSearchService::normalize(text);
    if (normalized.contains(normalizedQuery)) {
        out.fullMatch = true;
        return out;
    }
    if (terms.isEmpty())
        return out;
    // A term counts when the text holds it, or its stripped form when that form has at least three
    // characters. Example: three terms with two found give a coverage of 0.667. strippedTerms is
    // indexed alongside terms, so the two lists must have the same length.
    qsizetype found = 0;
    for (qsizetype i = 0; i < terms.size(); ++i) {
        const QString &stripped = strippedTerms[i];
        if (normalized.contains(terms[i]) || (stripped.size() >= 3 && normalized.contains(stripped)))
            ++found;
    }
    out.coverage = double(found) / double(terms.size());
    return out;
}

// One form of the query as the text is searched for it.
struct TextForm {
    QString normalized;
    QStringList terms, strippedTerms;
};

// One stripped term is appended per term, in order, which is what textEvidence's indexing needs.
TextForm textForm(const QString &normalizedQuery, const QStringList &terms)
{
    TextForm f{normalizedQuery, terms, {}};
    for (const QString &t : terms)
        f.strippedTerms.append(VisualSearchService::stripTurkishSuffix(t));
    return f;
}

// The strongest evidence of any form: a whole match first, then the widest coverage.
TextEvidence bestTextEvidence(const QString &text, const QList<TextForm> &forms)
{
    // Returns at the first form that matches whole; otherwise the largest coverage of any form,
    // with fullMatch false.
    TextEvidence best;
    for (const TextForm &f : forms) {
        const TextEvidence e = textEvidence(text, f.normalized, f.terms, f.strippedTerms);
        if (e.fullMatch)
            return e;
        best.coverage = std::max(best.coverage, e.coverage);
    }
    return best;
}

// Matches the whole label, any space-separated word of it, or, for words of four characters or
// more, any substring. Example: "dog" matches "hot dog" by word; "beach" matches "beaches" as a
// substring.
bool labelMatchesWord(const QString &label, const QString &word)
{
    if (label == word)
        return true;
    for (const QStringView part : QStringView(label).split(u' '))
        if (part == word)
            return true;
    return word.size() >= 4 && label.contains(word);
}

// The label score of an entry: every group needs a label of confidence 0.2 or more.
std::optional<double> labelScore(const VideoVisualIndexEntry &entry, const QList<QStringList> &groups)
{
    // Labels under 0.2 are dropped first; the rest are lowercased with underscores turned into
    // spaces. Each group contributes the highest confidence among labels that match any of its
    // words. The score is the mean times 0.5 plus 0.45, capped at 0.92. Example: two groups with
    // 0.8 and 0.6 give a mean of 0.7 and a score of 0.80; the lowest possible score is 0.55.
    if (groups.isEmpty())
        return std::nullopt;
    QList<std::pair<QString, float>> labels;
    for (auto it = entry.labelsEN.cbegin(); it != entry.labelsEN.cend(); ++it)
        if (it.value() >= 0.2f)
            labels.append({it.key().toLower().replace(u'_', u' '), it.value()});
    if (labels.isEmpty())
        return std::nullopt;
    double sum = 0;
    for (const QStringList &group : groups) {
        float best = 0;
        for (const auto &[label, confidence] : labels)
            if (confidence > best &&
                std::any_of(group.cbegin(), group.cend(), [&](const QString &w) { return labelMatchesWord(label, w); }))
                best = confidence;
        // Only labels of 0.2 or more remain, so this fails exactly when no label matched the
        // group.
        if (!(double(best) >= 0.2))
            return std::nullopt;
        sum += double(best);
    }
    return std::min(sum / double(groups.size()) * 0.5 + 0.45, 0.92);
}

// Maps similarity linearly, with 0.155 at 0 and 0.33 at 1, then clamps to [0.5, 0.97]. Example:
// 0.25 gives 0.543; anything up to about 0.2425 gives 0.5, and about 0.325 or more gives 0.97.
double clipScore(float sim)
{
    const float raw = (sim - 0.155f) / 0.175f;
    return std::clamp(double(raw), 0.5, 0.97);
}

// The similarity a video's CLIP score starts from, adapted to the library's similarities.
float adaptiveThreshold(const std::vector<float> &recorded)
{
    const float top = *std::max_element(recorded.cbegin(), recorded.cend());
    const auto fewRule = [&] { return top >= 0.245f ? std::max(top - 0.068f, 0.175f) : 0.175f; };
    if (recorded.size() < 12)
        return fewRule();
    double mean = 0;
    for (float s : recorded)
        mean += s;
    mean /= double(recorded.size());
    double variance = 0;
    for (float s : recorded)
        variance += (s - mean) * (s - mean);
    variance /= double(recorded.size());
    const float s = std::min(top - 0.01f, float(mean + 1.65 * std::sqrt(variance)));
    if (s < 0.175f)
        return fewRule();
    return top >= 0.245f ? std::max(s, top - 0.068f) : s;
}

// Candidates a thread takes at a time: enough that handing them out costs nothing.
constexpr qsizetype kRun = 1024;

// A frame moment before selection; isOCR marks one found by its on-screen text.
struct Candidate {
    double timestamp;
    double score;
    bool isOCR;
};

} // namespace

// Candidates without an index entry can still score through their file name. The threshold needs
// every candidate's similarity, so scoring is split into a parallel pass, a sequential threshold
// pass and a parallel finishing pass.
SearchHitMap VisualSearchService::scoreEntries(const QList<VideoFile> &candidates, const VisualIndexMap &snapshot,
                                               const QString &normalizedQuery, const QStringList &terms,
                                               const std::optional<std::vector<float>> &queryEmbedding,
                                               const QList<QStringList> &labelGroups,
                                               const QStringList &otherTextForms)
{
    // The query as typed, then its other forms (English variants of a foreign query).
    QList<TextForm> forms{textForm(normalizedQuery, terms)};
    // Each other form is normalised and split into terms on its own, so its coverage is measured
    // against its own terms.
    for (const QString &other : otherTextForms)
        forms.append(textForm(normalize(other), tokens(other)));

    // Working tables by candidate position; NaN stands for "none".
    const qsizetype n = candidates.size();
    // NaN as "none" lets each pass test with isnan instead of carrying separate flags, and every
    // max is taken only after that test.
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    std::vector<const VideoVisualIndexEntry *> entries(size_t(n), nullptr);
    std::vector<double> textScore(size_t(n), none), labelScores(size_t(n), none);
    std::vector<float> sims(size_t(n), 0);
    // char rather than bool: std::vector<bool> packs bits, so threads writing neighbouring rows
    // would touch the same byte.
    std::vector<char> hasSim(size_t(n), 0), ocrMatched(size_t(n), 0);

    // Pass 1: text, name, CLIP similarity and labels. Each candidate fills only its own row,
    // so runs of candidates are scored on several threads.
    const auto scoreCandidate = [&](qsizetype i) {
        const VideoFile &video = candidates[i];
        const auto found = snapshot.constFind(video.id);
        const VideoVisualIndexEntry *entry = found == snapshot.cend() ? nullptr : &found.value();
        entries[size_t(i)] = entry;

        const TextEvidence text =
            entry ? bestTextEvidence(entry->ocrText, forms) : TextEvidence{};
        const bool nameMatches = normalize(video.name).contains(normalizedQuery);

        float sim = 0;
        bool clipEvidence = false;
        // `best` starts below any real similarity, and only vectors of the query's length count;
        // with none of them, no similarity is recorded.
        if (queryEmbedding && entry) {
            float best = -1;
            for (const QuantizedEmbedding &e : entry->clipEmbeddings)
                if (const auto s = similarity(*queryEmbedding, e)) {
                    best = std::max(best, *s);
                    clipEvidence = true;
                }
            if (clipEvidence) {
                sim = best;
                sims[size_t(i)] = sim;
                hasSim[size_t(i)] = 1;
            }
        }

        // Text evidence sets the score in steps: a whole match gives 0.98 when CLIP also reaches
        // 0.2 and 0.94 otherwise; all terms give 0.97 or 0.91 (CLIP at 0.19); half the terms
        // together with CLIP at 0.19 give 0.93. Each step returns early, skipping the name and
        // label checks.
        if (text.fullMatch) {
            textScore[size_t(i)] = clipEvidence && sim >= 0.2f ? 0.98 : 0.94;
            ocrMatched[size_t(i)] = 1;
            return;
        }
        if (text.coverage >= 0.99) {
            textScore[size_t(i)] = clipEvidence && sim >= 0.19f ? 0.97 : 0.91;
            ocrMatched[size_t(i)] = 1;
            return;
        }
        if (text.coverage >= 0.5 && clipEvidence && sim >= 0.19f) {
            textScore[size_t(i)] = 0.93;
            ocrMatched[size_t(i)] = 1;
            return;
        }
        // A name match alone gives 0.82.
        if (nameMatches)
            textScore[size_t(i)] = std::isnan(textScore[size_t(i)]) ? 0.82 : std::max(0.82, textScore[size_t(i)]);
        if (entry)
            if (const auto l = labelScore(*entry, labelGroups))
                labelScores[size_t(i)] = *l;
    };
    lk::forEachInRuns(n, kRun, scoreCandidate);
    // In candidate order, so the threshold's sums come out the same however the work was shared.
    std::vector<float> recorded;
    for (qsizetype i = 0; i < n; ++i)
        if (hasSim[size_t(i)])
            recorded.push_back(sims[size_t(i)]);

    // Pass 2: the adaptive threshold and the visual scores.
    std::vector<double> visual = labelScores;
    // Without any similarity in the library, moments use the floor of 0.165.
    float momentThreshold = 0.165f;
    if (!recorded.empty()) {
        const float t = adaptiveThreshold(recorded);
        for (qsizetype i = 0; i < n; ++i) {
            // Only similarities at or above the threshold give a CLIP score. With a label score as
            // well, the larger of the two gets 0.05 more, capped at 0.98; example: clip 0.6 and
            // label 0.8 give 0.85.
            if (!hasSim[size_t(i)] || !(sims[size_t(i)] >= t))
                continue;
            const double clip = clipScore(sims[size_t(i)]);
            const double label = labelScores[size_t(i)];
            double &v = visual[size_t(i)];
            if (!std::isnan(label))
                v = std::min(std::max(clip, label) + 0.05, 0.98);
            else
                v = std::isnan(v) ? clip : std::max(clip, v);
        }
        // Moments may pass 0.012 below the video's threshold, but never below 0.165.
        momentThreshold = std::max(t - 0.012f, 0.165f);
    }

    // Passes 3 and 4: final scores and moments, each candidate's on its own, then gathered.
    std::vector<std::optional<VisualSearchHit>> results(static_cast<size_t>(n));
    const auto finishCandidate = [&](qsizetype i) {
        // The final score is the larger of the visual and text scores; a candidate with neither is
        // left out of the hits.
        double final = visual[size_t(i)];
        const double text = textScore[size_t(i)];
        if (!std::isnan(text))
            final = std::isnan(final) ? text : std::max(text, final);
        if (std::isnan(final))
            return;
        VisualSearchHit hit;
        hit.score = final;
        hit.isOCRMatch = ocrMatched[size_t(i)];
        const VideoVisualIndexEntry *entry = entries[size_t(i)];
        // A candidate without an entry can have scored only by name; it becomes a hit with no
        // moments.
        if (!entry) {
            results[size_t(i)] = std::move(hit);
            return;
        }

        QList<Candidate> moments;
        const QList<IndexedFrameMoment> &frames = entry->frameMoments;
        for (const IndexedFrameMoment &frame : frames) {
            bool isOCR = false;
            // A frame whose text matches whole or covers 60% of the terms becomes an OCR moment
            // scoring at least 0.94, whatever its similarity.
            if (!frame.ocrText.isEmpty()) {
                const TextEvidence t = bestTextEvidence(frame.ocrText, forms);
                isOCR = t.fullMatch || t.coverage >= 0.6;
            }
            double m = 0;
            if (queryEmbedding && frame.clipEmbedding)
                if (const auto s = similarity(*queryEmbedding, *frame.clipEmbedding); s && *s >= momentThreshold)
                    m = clipScore(*s);
            if (isOCR)
                moments.append({frame.timestamp, std::max(m, 0.94), true});
            else if (m > 0)
                moments.append({frame.timestamp, m, false});
        }
        // When no frame qualified, the frame most similar to the query, at any similarity, stands
        // in with the video's final score, so the hit still gets a timestamp.
        if (moments.isEmpty() && queryEmbedding) {
            const IndexedFrameMoment *best = nullptr;
            float bestSim = 0;
            for (const IndexedFrameMoment &frame : frames) {
                if (!frame.clipEmbedding)
                    continue;
                const auto s = similarity(*queryEmbedding, *frame.clipEmbedding);
                if (s && (!best || *s > bestSim)) {
                    best = &frame;
                    bestSim = *s;
                }
            }
            if (best)
                moments.append({best->timestamp, final, bool(ocrMatched[size_t(i)])});
        }
        // The stable sort keeps frame order among equal scores. Moments are then taken greedily,
        // best first, up to six, skipping any within 2 seconds of one already taken. Example:
        // scores at 10 s (0.9), 11 s (0.85) and 30 s (0.7) keep 10 s and 30 s.
        std::stable_sort(moments.begin(), moments.end(),
                         [](const Candidate &a, const Candidate &b) { return a.score > b.score; });
        QList<Candidate> picked;
        for (const Candidate &c : moments) {
            if (picked.size() == 6)
                break;
            if (std::any_of(picked.cbegin(), picked.cend(),
                            [&](const Candidate &p) { return std::fabs(p.timestamp - c.timestamp) < 2.0; }))
                continue;
            picked.append(c);
        }
        // The best timestamp is read before the re-sort by time, so it is the highest-scoring
        // moment taken.
        if (!picked.isEmpty())
            hit.bestTimestamp = picked.front().timestamp;
        std::stable_sort(picked.begin(), picked.end(),
                         [](const Candidate &a, const Candidate &b) { return a.timestamp < b.timestamp; });
        for (const Candidate &c : picked) {
            hit.moments.append({c.timestamp, c.score, c.isOCR});
            // The hit also counts as an OCR match when any moment taken was found by its on-screen
            // text.
            hit.isOCRMatch = hit.isOCRMatch || c.isOCR;
        }
        results[size_t(i)] = std::move(hit);
    };
    lk::forEachInRuns(n, kRun, finishCandidate);

    // Results are gathered on one thread in candidate order; positions with no hit are skipped.
    SearchHitMap hits;
    for (qsizetype i = 0; i < n; ++i)
        if (results[size_t(i)])
            hits.emplace(candidates[i].id, std::move(*results[size_t(i)]));
    return hits;
}
