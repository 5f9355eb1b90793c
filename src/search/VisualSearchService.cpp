/*
 * Keeps the visual index in memory behind one mutex and loads it at construction from the current
 * index file, or from the earlier version's file when the current one yields no entries. Saves go
 * to a background snapshot writer, and only when a caller submits a snapshot. Readers copy the map
 * under the lock, so a search scores a fixed snapshot while upserts and stale removals keep
 * changing the live map. A search trims the query, gets its cached English variants, embeds up to
 * three of them through the installed provider, and passes all of it to the static scorer.
 */
#include "VisualSearchService.h"

#include "VisualIndexFile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

QString dataFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // With no writable data location reported, the temp folder is used, so the result is never the
    // bare folder name.
    if (base.isEmpty())
        base = QDir::tempPath();
    return base + QStringLiteral("/Lumenkite");
}

} // namespace

VisualSearchService &VisualSearchService::shared()
{
    // Function-local static: it is built once on first call with thread-safe initialisation and
    // destroyed at exit, which runs the destructor's wait for the pending save.
    static VisualSearchService instance(dataFolder());
    return instance;
}

VisualSearchService::VisualSearchService(const QString &folder)
    : m_cacheFilePath(folder + QStringLiteral("/visual_index_v4.json")), m_routes(QueryTranslationRoutes::unavailable())
{
    QDir().mkpath(folder); // a failure shows later as failed saves, which are silent

    // The stamp is taken before the read so that it describes the file as it was when loaded;
    // noteLoaded receives it with the result.
    const RecordFile::Stamp before = RecordFile::stampOf(m_cacheFilePath);
    VisualIndexFile::LoadResult v4 = VisualIndexFile::load(m_cacheFilePath);
    m_skippedEntries = v4.skippedEntries;
    // A save replaces the whole file: keep the old one when it held anything not read.
    const bool lostAnything = v4.lostAnything();
    // Only an empty current file falls back to v3, and lostAnything still reflects the v4 read, so
    // a v4 file with undecodable records counts as lossy even when v3 supplies the entries.
    if (!v4.entries.isEmpty()) {
        m_indexByVideoID = std::move(v4.entries);
    } else {
        // The earlier version is only read; the next save writes the current one.
        VisualIndexFile::LoadResult v3 = VisualIndexFile::load(folder + QStringLiteral("/visual_index_v3.json"));
        m_indexByVideoID = std::move(v3.entries);
    }
    m_shared.noteLoaded(before, m_indexByVideoID, lostAnything);

    // A failure is silent; the next save rewrites the file. One kept out by a lock is tried again.
    m_writer = std::make_unique<SnapshotWriter<VisualIndexMap>>(
        m_cacheFilePath, [this](const VisualIndexMap &snapshot, const QString &path) {
            // A busy result reports failure to the writer; any other result, including a failed
            // write, counts as done.
            return m_shared.save(snapshot, path) != RecordFile::SaveResult::busy;
        });
}

// The writer goes first, so its pending save finishes while m_shared, which its callback reaches
// through this, is still alive.
VisualSearchService::~VisualSearchService() { m_writer.reset(); }

VisualIndexMap VisualSearchService::indexByVideoID() const
{
    QMutexLocker lock(&m_mutex);
    // Returns a copy, so the caller reads it after the lock is released.
    return m_indexByVideoID;
}

void VisualSearchService::upsert(const QList<VideoVisualIndexEntry> &entries)
{
    QMutexLocker lock(&m_mutex);
    for (const VideoVisualIndexEntry &entry : entries)
        m_indexByVideoID.insert(entry.videoID, entry);
}

bool VisualSearchService::removeStale(const QString &videoID, qint64 fileSize, double modifiedTimestamp)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_indexByVideoID.constFind(videoID);
    // An unknown id is not stale. Both values must match exactly, the double included: an entry
    // recorded with size 100 stays when 100 and the same timestamp are passed, and is erased when
    // 120 is passed.
    if (it == m_indexByVideoID.cend() || (it->fileSize == fileSize && it->modifiedTimestamp == modifiedTimestamp))
        return false;
    m_indexByVideoID.erase(it);
    return true;
}

// Returns without waiting; waitForSaves blocks until the writer is idle.
void VisualSearchService::save(const VisualIndexMap &snapshot) { m_writer->submit(snapshot); }

void VisualSearchService::waitForSaves() { m_writer->waitForIdle(); }

QString VisualSearchService::movedAsidePath() const { return m_shared.movedAsidePath(); }

void VisualSearchService::setTextEmbedderProvider(QueryTextEmbedderProvider provider)
{
    QMutexLocker lock(&m_mutex);
    m_embedderProvider = std::move(provider);
}

std::optional<std::vector<float>> VisualSearchService::textEmbeddings(const QStringList &variants) const
{
    // The provider is copied under the lock and called outside it, so a slow embedder does not
    // hold up index updates.
    QueryTextEmbedderProvider provider;
    {
        QMutexLocker lock(&m_mutex);
        provider = m_embedderProvider;
    }
    const std::shared_ptr<QueryTextEmbedder> embedder = provider ? provider() : nullptr;
    if (!embedder)
        return std::nullopt;
    QStringList prompts;
    // Two prompts per variant for at most three variants: ["dog","puppy","hound","pup"] gives six
    // prompts, and "pup" is ignored.
    for (qsizetype i = 0; i < variants.size() && i < 3; ++i) {
        prompts.append(variants[i]);
        prompts.append(QStringLiteral("a photo of ") + variants[i]);
    }
    if (prompts.isEmpty())
        return std::nullopt;
    return embedder->textEmbedding(prompts);
}

SearchHitMap VisualSearchService::search(const QString &query, const QList<VideoFile> &candidates)
{
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        return {};
    const QString normalized = normalize(trimmed);
    const QStringList terms = tokens(trimmed);

    const QStringList variants = queryVariants(trimmed);
    const std::optional<std::vector<float>> embedding = textEmbeddings(variants);
    const QList<QStringList> groups = labelWordGroups(trimmed, terms);
    // The snapshot is taken after translation and embedding, so index changes made while those ran
    // are included.
    const VisualIndexMap snapshot = indexByVideoID();
    return scoreEntries(candidates, snapshot, normalized, terms, embedding, groups,
                        textQueryForms(trimmed, variants).mid(1));
}

QStringList VisualSearchService::queryVariants(const QString &query) const
{
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        return {};
    const QString normalized = normalize(trimmed);
    {
        QMutexLocker lock(&m_mutex);
        // The cache is keyed by the normalised form, so queries that differ only in case or
        // Turkish letters share one translation.
        const auto cached = m_queryTranslationCache.constFind(normalized);
        if (cached != m_queryTranslationCache.cend())
            return cached.value();
    }
    // Translated outside the lock; two searches of a new query may both translate it.
    const QStringList variants = translateQuery(trimmed);
    QMutexLocker lock(&m_mutex);
    // If another search cached the same key meanwhile, the last insert wins.
    m_queryTranslationCache.insert(normalized, variants);
    return variants;
}

SearchHitMap VisualSearchService::bestHitPerVideo(const QStringList &forms,
                                                  const std::function<SearchHitMap(const QString &form)> &search)
{
    SearchHitMap best;
    for (const QString &form : forms) {
        const SearchHitMap hits = search(form);
        for (auto it = hits.cbegin(); it != hits.cend(); ++it) {
            const auto found = best.constFind(it.key());
            // Strictly greater, so a later form's equal score does not replace the earlier hit.
            if (found == best.cend() || it.value().score > found.value().score)
                best.insert(it.key(), it.value());
        }
    }
    return best;
}

QStringList VisualSearchService::textQueryForms(const QString &query, const QStringList &variants)
{
    QStringList forms;
    QSet<QString> seen;
    for (const QString &form : QStringList{query.trimmed()} + variants) {
        const QString t = form.trimmed();
        // Duplicates are judged on the normalised text, but the first trimmed spelling is kept:
        // "Köpek" followed by "kopek" keeps only "Köpek".
        if (t.isEmpty() || seen.contains(normalize(t)))
            continue;
        seen.insert(normalize(t));
        forms.append(t);
    }
    return forms;
}
