#include "SpeechTranscriptService.h"

#include "SpeechAudio.h"
#include "SpeechHelperClient.h"
#include "SpeechHelperProtocol.h"
#include "SpeechRecognizer.h"
#include "SubstringFinder.h"
#include "TranscriptFile.h"
#include "VisualSearchService.h"

#include "library/FileNames.h"
#include "library/ParallelWork.h"

#include <QDir>
#include <QSet>
#include <QVarLengthArray>
#include <QUrl>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <unistd.h>
#include <vector>

TranscriptError TranscriptError::make(Code code)
{
    switch (code) {
    case notAuthorized:
        return {code, QStringLiteral("Speech Recognition permission is required in System Settings → Privacy & Security.")};
    case recognizerUnavailable:
        return {code, QStringLiteral("On-device pocketsphinx recognizer is not available for this language.")};
    case noAudioTrack: return {code, QStringLiteral("This video has no audio track.")};
    case extractionUnavailable: return {code, QStringLiteral("Could not extract audio track.")};
    case extractionFailed: return {code, QStringLiteral("Audio extraction failed.")};
    case cancelled: return {code, QStringLiteral("Transcription was cancelled.")};
    case recognizerFailed: return {code, QStringLiteral("Speech recognition failed.")};
    case fileChanged: return {code, L10n::text(QStringLiteral("speech.fileChanged"), AppLanguage::en)};
    case unreadableFile: return {code, L10n::text(QStringLiteral("speech.unreadableFile"), AppLanguage::en)};
    }
    return {code, QString()};
}

QString SpeechTranscriptService::defaultFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) base = QDir::tempPath();
    return QDir(base).filePath(QStringLiteral("Lumenkite"));
}

std::shared_ptr<SpeechTranscriptService> SpeechTranscriptService::shared()
{
    static const std::shared_ptr<SpeechTranscriptService> instance =
        std::make_shared<SpeechTranscriptService>(defaultFolder());
    return instance;
}

SpeechTranscriptService::SpeechTranscriptService(const QString &folder)
    : m_path(QDir(folder).filePath(QStringLiteral("speech_transcripts_v1.json"))),
      m_writer(m_path, [this](const TranscriptMap &snapshot, const QString &path) {
          return m_shared.save(snapshot, path) != RecordFile::SaveResult::busy;
      })
{
    QDir().mkpath(folder);
    const RecordFile::Stamp before = RecordFile::stampOf(m_path);
    TranscriptFile::Decoded loaded = TranscriptFile::load(m_path);
    // A save replaces the whole file: the old one is kept when it held anything not read.
    m_shared.noteLoaded(before, loaded.entries, loaded.damaged || loaded.skippedEntries > 0);
    m_entries = std::move(loaded.entries);
    m_skipped = loaded.skippedEntries;
    m_normalized.reserve(m_entries.size());
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) m_normalized.insert(it.key(), normalized(it.value()));
    m_normalized.noteNewTexts();
}

TranscriptMap SpeechTranscriptService::entries() const
{
    QMutexLocker lock(&m_mutex);
    return m_entries;
}

void SpeechTranscriptService::store(const VideoTranscriptEntry &entry)
{
    TranscriptMap snapshot;
    {
        QMutexLocker lock(&m_mutex);
        m_entries.insert(entry.videoID, entry);
        m_normalized.insert(entry.videoID, normalized(entry));
        m_normalized.noteNewTexts();
        snapshot = m_entries;
        // Submitted under the lock, so snapshots reach the writer in the order they were made.
        m_writer.submit(std::move(snapshot));
    }
}

namespace {

// The file a decoder opening `path` reads (a link is followed), as it is now.
FileNames::FileIdentity contentIdentity(const QString &path)
{
    const int fd = FileNames::openRegularFile(path);
    if (fd < 0) return {};
    const FileNames::FileIdentity identity = FileNames::identityOf(fd);
    ::close(fd);
    return identity;
}

double wholeSecondsOf(const FileNames::FileIdentity &identity)
{
    return std::round(double(identity.modifiedNs / 1000000) / 1000.0);
}

} // namespace

bool SpeechTranscriptService::storeIfCurrent(const VideoTranscriptEntry &entry)
{
    QMutexLocker lock(&m_mutex);
    // Looked at under the lock that `forget` takes: a replace that forgot the old content
    // either came after this store (and drops it) or is seen here.
    const FileNames::FileIdentity now = contentIdentity(entry.videoID);
    if (!now.exists || now.size != entry.fileSize || wholeSecondsOf(now) != entry.modifiedTimestamp) return false;
    m_entries.insert(entry.videoID, entry);
    m_normalized.insert(entry.videoID, normalized(entry));
    m_normalized.noteNewTexts();
    m_writer.submit(TranscriptMap(m_entries));
    return true;
}

std::optional<std::pair<qint64, double>> SpeechTranscriptService::currentFacts(const QString &path)
{
    const FileNames::FileIdentity now = contentIdentity(path);
    if (!now.exists) return std::nullopt;
    return std::pair{now.size, wholeSecondsOf(now)};
}

void SpeechTranscriptService::forgetStale(const QString &videoID)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_entries.constFind(videoID);
    if (it == m_entries.cend()) return;
    // A transcript made of the new content since (it took the lock first) stays.
    if (currentFacts(videoID) == std::pair{it->fileSize, it->modifiedTimestamp}) return;
    m_entries.erase(it);
    // Empty texts match no query; the old ones are no video's any more.
    m_normalized.insert(videoID, Normalized{});
    m_writer.submit(TranscriptMap(m_entries));
}

QList<TranscriptSegment> SpeechTranscriptService::groupSegments(const std::vector<RecognizedWord> &words)
{
    QList<TranscriptSegment> segments;
    QStringList group;
    double groupStart = 0;
    for (const RecognizedWord &w : words) {
        if (!group.isEmpty() && w.start - groupStart >= 4.0) {
            segments.append({groupStart, group.join(' ')});
            group.clear();
        }
        if (group.isEmpty()) groupStart = w.start;
        group.append(w.text);
    }
    if (!group.isEmpty()) segments.append({groupStart, group.join(' ')});
    return segments;
}

namespace {

TranscriptError audioFailure(SpeechAudio::Failure failure)
{
    switch (failure) {
    case SpeechAudio::Failure::noAudioTrack: return TranscriptError::make(TranscriptError::noAudioTrack);
    case SpeechAudio::Failure::extractionFailed: return TranscriptError::make(TranscriptError::extractionFailed);
    case SpeechAudio::Failure::unreadable: return TranscriptError::make(TranscriptError::unreadableFile);
    case SpeechAudio::Failure::cancelled: break;
    }
    return TranscriptError::make(TranscriptError::cancelled);
}

// The facts of the file that was heard, not the ones the library last scanned.
VideoTranscriptEntry entryFor(const VideoFile &video, const FileNames::FileIdentity &heard)
{
    VideoTranscriptEntry entry;
    entry.videoID = video.id;
    entry.fileSize = heard.size;
    entry.modifiedTimestamp = wholeSecondsOf(heard);
    return entry;
}

// The speech model's helper hears the sound: decoded first into a temporary file, since a
// request announces its length, and sent from there, so a long recording is never whole in memory.
SpeechTranscriptService::Result transcribeWithModel(const VideoFile &video, AppLanguage language,
                                                    const std::optional<QString> &ffmpegPath,
                                                    const SpeechTranscriptService::Cancelled &cancelled,
                                                    SpeechHelperClient &speech, const FileNames::FileIdentity &heard,
                                                    const SpeechTranscriptService::Progress &progress)
{
    QTemporaryFile samples(QDir(QDir::tempPath()).filePath(SpeechAudio::temporaryFilePrefix() + "XXXXXX.pcm"));
    if (!samples.open()) return TranscriptError::make(TranscriptError::extractionFailed);
    qint64 count = 0;
    bool writeFailed = false;
    const std::optional<SpeechAudio::Failure> failure = SpeechAudio::decode(
        video.url().toLocalFile(), ffmpegPath,
        [&](const int16_t *data, size_t n) {
            if (cancelled && cancelled()) return false;
            // Past the longest recording the helper takes, the rest is not heard.
            n = size_t(std::min<qint64>(qint64(n), qint64(speechproto::kMaxSamples) - count));
            if (n == 0) return true;
            const qint64 bytes = qint64(n) * 2;
            if (samples.write(reinterpret_cast<const char *>(data), bytes) != bytes) {
                writeFailed = true;
                return false;
            }
            count += qint64(n);
            return true;
        },
        cancelled);
    if (writeFailed) return TranscriptError::make(TranscriptError::extractionFailed);
    if (failure) return audioFailure(*failure);
    if (count == 0) return TranscriptError::make(TranscriptError::noAudioTrack);
    if (!samples.flush() || !samples.seek(0)) return TranscriptError::make(TranscriptError::extractionFailed);

    const SpeechHelperClient::Result result =
        speech.transcribe(samples, count, AppLanguageInfo::rawValue(language), cancelled, progress);
    if (const auto *f = std::get_if<SpeechHelperClient::Failure>(&result)) {
        if (f->kind == SpeechHelperClient::Failure::cancelled) return TranscriptError::make(TranscriptError::cancelled);
        const char *key = f->kind == SpeechHelperClient::Failure::refused  ? "speech.modelRefused"
                          : f->kind == SpeechHelperClient::Failure::stopped ? "speech.helperStopped"
                                                                            : "speech.helperFailed";
        QString message = L10n::text(QString::fromLatin1(key), language);
        if (!f->detail.isEmpty()) message += QStringLiteral(" (") + f->detail + QStringLiteral(")");
        return TranscriptError{TranscriptError::recognizerFailed, message};
    }
    const SpeechHelperClient::Transcript &words = std::get<SpeechHelperClient::Transcript>(result);
    VideoTranscriptEntry entry = entryFor(video, heard);
    entry.engine = QString::fromLatin1(kSpeechModelEngineName);
    entry.localeIdentifier = SpeechTranscriptService::localeForLanguage(words.language, language);
    // A segment that would start after the sound has ended cannot have been heard in it (a
    // model can place a timestamp anywhere in its 30-s window): its moment would lie past the
    // video's end.
    const double end = double(count) / double(speechproto::kSampleRate);
    QStringList all;
    for (const SpeechHelperClient::Segment &s : words.segments) {
        const QString text = s.text.trimmed();
        if (text.isEmpty() || !(s.start >= 0 && s.start < end)) continue;
        entry.segments.append({s.start, text});
        all.append(text);
    }
    entry.fullText = all.join(' ');
    return entry;
}

} // namespace

bool SpeechTranscriptService::isKnownLanguage(const QString &code)
{
    // The languages the multilingual speech model has tokens for. The code comes from the
    // model's own token table, so a model file decides what it says: anything else is not a
    // language and is never stored as one.
    static const QSet<QString> known = [] {
        QSet<QString> s;
        for (const char *c :
             {"en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
              "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
              "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
              "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
              "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
              "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"})
            s.insert(QString::fromLatin1(c));
        return s;
    }();
    return known.contains(code);
}

QString SpeechTranscriptService::localeForLanguage(const QString &code, AppLanguage fallback)
{
    const QString language = isKnownLanguage(code) ? code : AppLanguageInfo::rawValue(fallback);
    if (language == QLatin1String("en")) return QStringLiteral("en_US");
    if (language == QLatin1String("ja")) return QStringLiteral("ja_JP");
    if (language == QLatin1String("de")) return QStringLiteral("de_DE");
    return language;
}

SpeechTranscriptService::Result SpeechTranscriptService::transcribe(const VideoFile &video, AppLanguage language,
                                                                    const std::optional<QString> &ffmpegPath,
                                                                    const Cancelled &cancelled, const Progress &progress)
{
    return transcribe(video, language, ffmpegPath, cancelled, SpeechHelperClient::shared(), progress);
}

SpeechTranscriptService::Result SpeechTranscriptService::transcribe(const VideoFile &video, AppLanguage language,
                                                                    const std::optional<QString> &ffmpegPath,
                                                                    const Cancelled &cancelled,
                                                                    const std::shared_ptr<SpeechHelperClient> &speech,
                                                                    const Progress &progress)
{
    // Taken before the first sample is read, and compared once the words are in: a file
    // renamed over or rewritten meanwhile was not the one heard (or not all of it).
    const FileNames::FileIdentity heard = contentIdentity(video.url().toLocalFile());
    Result result = speech ? transcribeWithModel(video, language, ffmpegPath, cancelled, *speech, heard, progress)
                           : transcribeWithRecognizer(video, ffmpegPath, cancelled, heard);
    if (std::holds_alternative<VideoTranscriptEntry>(result) &&
        (!heard.exists || contentIdentity(video.url().toLocalFile()) != heard))
        return TranscriptError{TranscriptError::fileChanged, L10n::text(QStringLiteral("speech.fileChanged"), language)};
    // What the user can act on is said in the window's language.
    if (const auto *error = std::get_if<TranscriptError>(&result); error && error->code == TranscriptError::unreadableFile)
        return TranscriptError{error->code, L10n::text(QStringLiteral("speech.unreadableFile"), language)};
    return result;
}

SpeechTranscriptService::Result SpeechTranscriptService::transcribeWithRecognizer(const VideoFile &video,
                                                                                  const std::optional<QString> &ffmpegPath,
                                                                                  const Cancelled &cancelled,
                                                                                  const FileNames::FileIdentity &heard)
{
    // Without the speech model only the en-US recogniser is installed, so every interface
    // language falls back to it: English speech is transcribed whatever language the window speaks.
    std::unique_ptr<SpeechRecognizer> recognizer = SpeechRecognizer::createEnglish();
    if (!recognizer) return TranscriptError::make(TranscriptError::recognizerUnavailable);

    qint64 fed = 0;
    const std::optional<SpeechAudio::Failure> failure = SpeechAudio::decode(
        video.url().toLocalFile(), ffmpegPath,
        [&](const int16_t *samples, size_t count) {
            if (cancelled && cancelled()) return false;
            recognizer->feed(samples, count);
            fed += qint64(count);
            return true;
        },
        cancelled);
    if (failure) return audioFailure(*failure);
    if (fed == 0) return TranscriptError::make(TranscriptError::noAudioTrack);
    const std::vector<RecognizedWord> words = recognizer->finish();

    VideoTranscriptEntry entry = entryFor(video, heard);
    entry.engine = QString::fromLatin1(kSpeechEngineName);
    entry.localeIdentifier = SpeechRecognizer::localeIdentifier();
    entry.segments = groupSegments(words);
    QStringList all;
    for (const RecognizedWord &w : words) all.append(w.text);
    entry.fullText = all.join(' ');
    return entry;
}

SpeechTranscriptService::Normalized SpeechTranscriptService::normalized(const VideoTranscriptEntry &entry)
{
    Normalized n;
    n.fileSize = entry.fileSize;
    n.modifiedTimestamp = entry.modifiedTimestamp;
    n.fullText = VisualSearchService::normalize(entry.fullText);
    n.segmentStarts.reserve(entry.segments.size());
    n.segmentTimes.reserve(entry.segments.size());
    for (const TranscriptSegment &s : entry.segments) {
        n.segmentTimes.append(s.start);
        n.segmentStarts.append(n.segments.size());
        n.segments += VisualSearchService::normalize(s.text).replace(u'\n', u' ');
        n.segments += u'\n';
    }
    return n;
}

namespace {

// Any fixed seed: the table is rebuilt at every start and holds only the program's own ids.
constexpr size_t kIdSeed = 0x9e3779b97f4a7c15ull;

} // namespace

void SpeechTranscriptService::NormalizedIndex::reserve(qsizetype count)
{
    m_entries.reserve(size_t(count));
    size_t wanted = 16;
    while (wanted < 2 * size_t(count)) wanted *= 2;
    if (wanted > m_slots.size()) rehash(wanted);
}

void SpeechTranscriptService::NormalizedIndex::rehash(size_t slotCount)
{
    m_slots.assign(slotCount, Slot{});
    const size_t mask = slotCount - 1;
    for (size_t e = 0; e < m_entries.size(); ++e) {
        if (!m_entries[e].current) continue;
        const size_t hash = qHash(QStringView(m_entries[e].id), kIdSeed);
        size_t at = hash & mask;
        while (m_slots[at].entry >= 0) at = (at + 1) & mask;
        m_slots[at] = {hash, qsizetype(e)};
    }
}

void SpeechTranscriptService::NormalizedIndex::insert(const QString &id, Normalized texts)
{
    if (2 * (m_entries.size() + 1) > m_slots.size()) rehash(std::max<size_t>(16, 2 * m_slots.size()));
    const size_t hash = qHash(QStringView(id), kIdSeed), mask = m_slots.size() - 1;
    size_t at = hash & mask;
    for (; m_slots[at].entry >= 0; at = (at + 1) & mask) {
        Entry &entry = m_entries[size_t(m_slots[at].entry)];
        if (m_slots[at].hash == hash && entry.id == id) {
            // Texts are noted in the order of their numbers, so new ones take the next number.
            entry.current = false;
            entry.id.clear();
            entry.texts = {};
            break;
        }
    }
    m_slots[at] = {hash, qsizetype(m_entries.size())};
    m_entries.push_back({id, std::move(texts), true});
}

void SpeechTranscriptService::NormalizedIndex::noteNewTexts()
{
    const size_t from = m_noted, count = m_entries.size() - from;
    if (count == 1) {
        m_grams.add(quint32(from), m_entries[from].texts.fullText);
    } else if (count > 1) {
        m_grams.addAll(quint32(from), quint32(count), [&](quint32 i) { return QStringView(m_entries[from + i].texts.fullText); });
    }
    m_noted = m_entries.size();
}

size_t SpeechTranscriptService::NormalizedIndex::hashOf(QStringView id) { return qHash(id, kIdSeed); }

SpeechTranscriptService::NormalizedIndex::Found SpeechTranscriptService::NormalizedIndex::find(QStringView id,
                                                                                             size_t hash) const
{
    if (m_slots.empty()) return {};
    const size_t mask = m_slots.size() - 1;
    for (size_t at = hash & mask; m_slots[at].entry >= 0; at = (at + 1) & mask) {
        const Entry &entry = m_entries[size_t(m_slots[at].entry)];
        if (m_slots[at].hash == hash && entry.id == id) return {quint32(m_slots[at].entry), &entry.texts};
    }
    return {};
}

void SpeechTranscriptService::NormalizedIndex::findAll(const VideoFile *videos, qsizetype count, Found *out) const
{
    constexpr qsizetype kBatch = 32;
    size_t hashes[kBatch];
    const size_t mask = m_slots.empty() ? 0 : m_slots.size() - 1;
    const auto slotOf = [&](qsizetype i) -> const Slot * {
        const Slot &slot = m_slots[hashes[i] & mask];
        return slot.entry >= 0 && slot.hash == hashes[i] ? &slot : nullptr;
    };
    for (qsizetype b = 0; b < count; b += kBatch) {
        const qsizetype n = std::min(kBatch, count - b);
        for (qsizetype i = 0; i < n; ++i) {
            hashes[i] = hashOf(videos[b + i].id);
            if (mask) __builtin_prefetch(&m_slots[hashes[i] & mask]);
        }
        if (mask) {
            for (qsizetype i = 0; i < n; ++i)
                if (const Slot *slot = slotOf(i)) __builtin_prefetch(&m_entries[size_t(slot->entry)]);
            for (qsizetype i = 0; i < n; ++i) {
                if (const Slot *slot = slotOf(i)) {
                    const Entry &entry = m_entries[size_t(slot->entry)];
                    __builtin_prefetch(entry.id.constData());
                    __builtin_prefetch(entry.texts.fullText.constData());
                }
            }
        }
        for (qsizetype i = 0; i < n; ++i) out[b + i] = find(videos[b + i].id, hashes[i]);
    }
}

size_t SpeechTranscriptService::searchIndexBytes() const
{
    QMutexLocker lock(&m_mutex);
    return m_normalized.gramMemoryBytes();
}

double SpeechTranscriptService::termCoverage(const QStringList &terms, const QString &normalizedText)
{
    if (terms.isEmpty()) return 0;
    qsizetype found = 0;
    for (const QString &t : terms)
        if (normalizedText.contains(t)) ++found;
    return double(found) / double(terms.size());
}

namespace {

// The texts in at least `needed` of `sets`.
TextGramIndex::Bits atLeast(const std::vector<TextGramIndex::Bits> &sets, qsizetype needed)
{
    TextGramIndex::Bits out = sets.front();
    if (needed >= qsizetype(sets.size())) {
        for (size_t s = 1; s < sets.size(); ++s)
            for (size_t w = 0; w < out.size(); ++w) out[w] &= sets[s][w];
        return out;
    }
    // Counted text by text: a query has few terms.
    std::vector<quint32> counts(out.size() * 64, 0);
    for (const TextGramIndex::Bits &set : sets)
        for (size_t w = 0; w < set.size(); ++w)
            for (quint64 bits = set[w]; bits; bits &= bits - 1) ++counts[64 * w + size_t(std::countr_zero(bits))];
    for (size_t w = 0; w < out.size(); ++w) {
        quint64 word = 0;
        for (int b = 0; b < 64; ++b)
            if (counts[64 * w + size_t(b)] >= needed) word |= quint64(1) << b;
        out[w] = word;
    }
    return out;
}

} // namespace

SearchHitMap SpeechTranscriptService::search(const QString &rawQuery, const QList<VideoFile> &videos) const
{
    constexpr double kCoverage = 0.75;
    constexpr double kMomentSpacing = 2.5;
    constexpr int kMaxMoments = 6;
    SearchHitMap hits;
    const QString query = rawQuery.trimmed();
    if (query.isEmpty()) return hits;
    const SubstringFinder queryFinder(VisualSearchService::normalize(query));
    QList<SubstringFinder> termFinders;
    for (const QString &t : VisualSearchService::tokens(query)) termFinders.append(SubstringFinder(t));
    const qsizetype termCount = termFinders.size();
    const bool queryIsTerm = termCount == 1 && termFinders.front().needle() == queryFinder.needle();

    // The segments are searched for each distinct piece (the query and its terms) once, front
    // to back: whether a segment holds a piece is whether the piece's next occurrence from the
    // segment's start lies before its end. A piece with no line break cannot run past the
    // break that ends each segment; a query with one occurs in no segment.
    QList<SubstringFinder> pieces;
    const auto pieceOf = [&](const SubstringFinder &f) {
        for (qsizetype i = 0; i < pieces.size(); ++i)
            if (pieces[i].needle() == f.needle()) return i;
        pieces.append(f);
        return pieces.size() - 1;
    };
    const qsizetype queryPiece = queryFinder.needle().contains(u'\n') ? -1 : pieceOf(queryFinder);
    QVarLengthArray<qsizetype, 8> termPieces, longTermPieces;
    for (const SubstringFinder &t : termFinders) {
        termPieces.append(pieceOf(t));
        // Terms of four or more characters (as a reader counts them) may match a segment alone.
        if (t.needle().toUcs4().size() >= 4) longTermPieces.append(termPieces.back());
    }

    const qsizetype needed = qsizetype(std::ceil(kCoverage * double(termCount)));
    // One video's hit, if any; reads only what the lock below guards.
    const auto match = [&](const Normalized &n) -> std::optional<VisualSearchHit> {
        // Every term is a piece of the normalised query, so a text that misses too many
        // terms cannot hold the whole query either: the cheaper test goes first.
        qsizetype found = 0, missed = 0;
        for (const SubstringFinder &t : termFinders) {
            if (t.isIn(n.fullText)) ++found;
            else if (++missed > termCount - needed) break;
        }
        if (found < needed) return std::nullopt;
        // A query of one word is its own term: found already.
        const bool whole = found == termCount && (queryIsTerm || queryFinder.isIn(n.fullText));
        // With no terms only the whole query can match.
        if (!whole && termCount == 0) return std::nullopt;
        const double score = whole ? 0.96 : 0.9;

        QList<VisualSearchMoment> moments;
        moments.reserve(kMaxMoments);
        constexpr qsizetype kUnsearched = -2; // -1: no occurrence left
        QVarLengthArray<qsizetype, 8> next(pieces.size(), kUnsearched);
        const qsizetype count = n.segmentStarts.size();
        for (qsizetype i = 0; i < count && moments.size() < kMaxMoments; ++i) {
            const qsizetype begin = n.segmentStarts[i];
            const qsizetype end = i + 1 < count ? n.segmentStarts[i + 1] : n.segments.size();
            // Pieces are looked for only as far as a rule needs them.
            const auto holds = [&](qsizetype piece) {
                qsizetype &at = next[piece];
                if (at == kUnsearched || (at >= 0 && at < begin)) at = pieces[piece].indexIn(n.segments, begin);
                return at >= begin && at < end;
            };
            const bool matches =
                (queryPiece >= 0 && holds(queryPiece)) ||
                (termCount > 0 && (std::all_of(termPieces.cbegin(), termPieces.cend(), holds) ||
                                   std::any_of(longTermPieces.cbegin(), longTermPieces.cend(), holds)));
            if (!matches) continue;
            const double start = n.segmentTimes[i];
            const bool tooClose = std::any_of(moments.cbegin(), moments.cend(), [&](const VisualSearchMoment &m) {
                return std::fabs(m.timestamp - start) < kMomentSpacing;
            });
            if (tooClose) continue;
            moments.append({start, score, false});
        }

        VisualSearchHit hit;
        hit.score = score;
        if (!moments.isEmpty()) hit.bestTimestamp = moments.first().timestamp;
        hit.moments = std::move(moments);
        hit.isOCRMatch = false;
        hit.isSpeechMatch = true;
        return hit;
    };

    QMutexLocker lock(&m_mutex);
    // The texts that may hold enough terms (or, with no terms, the whole query), from the runs
    // noted when they were stored: only those are read. Terms shorter than a run could be
    // anywhere.
    std::optional<TextGramIndex::Bits> candidates;
    if (termCount == 0) {
        candidates = m_normalized.mayHold(queryFinder.needle());
    } else {
        std::vector<TextGramIndex::Bits> termTexts;
        for (const SubstringFinder &t : termFinders)
            if (t.needle().size() >= TextGramIndex::kGram) termTexts.push_back(m_normalized.mayHold(t.needle()));
        const qsizetype stillNeeded = needed - (termCount - qsizetype(termTexts.size()));
        if (stillNeeded > 0) candidates = atLeast(termTexts, stillNeeded);
    }
    if (candidates && std::all_of(candidates->cbegin(), candidates->cend(), [](quint64 w) { return w == 0; })) return hits;

    // Each video on its own: runs of them on several threads, gathered in order after.
    std::vector<std::optional<VisualSearchHit>> found(static_cast<size_t>(videos.size()));
    constexpr qsizetype kRun = 512;
    const size_t runs = size_t((videos.size() + kRun - 1) / kRun);
    lk::takeInTurns(runs, lk::threadsFor(videos.size(), 4 * kRun), [&](int, size_t r) {
        const qsizetype begin = qsizetype(r) * kRun, count = std::min(kRun, videos.size() - begin);
        NormalizedIndex::Found texts[kRun];
        m_normalized.findAll(videos.constData() + begin, count, texts);
        for (qsizetype i = 0; i < count; ++i) {
            const NormalizedIndex::Found &n = texts[i];
            if (!n.texts || n.texts->fullText.isEmpty()) continue;
            if (candidates && !((*candidates)[n.number / 64] >> (n.number % 64) & 1)) continue;
            // Words heard in other content at this path (a file moved over it) are not this file's.
            if (!recordDescribesFile(n.texts->fileSize, n.texts->modifiedTimestamp, videos[begin + i])) continue;
            found[size_t(begin + i)] = match(*n.texts);
        }
    });
    hits.reserve(std::count_if(found.cbegin(), found.cend(), [](const auto &hit) { return hit.has_value(); }));
    for (qsizetype i = 0; i < videos.size(); ++i)
        if (found[size_t(i)]) hits.emplace(videos[i].id, std::move(*found[size_t(i)]));
    return hits;
}
