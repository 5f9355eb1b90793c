#pragma once

// The stored transcripts of spoken words, and the on-device transcription that makes them.
// One service per process owns the file; transcription touches none of its state.

#include "library/FileNames.h"
#include "library/L10n.h"
#include "library/Models.h"
#include "library/OnDeviceSearchTypes.h"
#include "library/RecordFile.h"
#include "library/SnapshotWriter.h"
#include "search/TextGramIndex.h"
#include "search/TranscriptFile.h"
#include "search/VisualIndexFile.h"

#include <QMutex>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

struct RecognizedWord;
class SpeechHelperClient;

// A transcription that did not give a transcript: the code and the fixed English text.
struct TranscriptError {
    enum Code {
        notAuthorized = 1,
        recognizerUnavailable = 2,
        noAudioTrack = 3,
        extractionUnavailable = 4,
        extractionFailed = 5,
        cancelled = 6,
        // The speech model's helper ended, refused its model or could not transcribe.
        recognizerFailed = 7,
        // The file was replaced or rewritten while its sound was heard: the words are not its own.
        fileChanged = 8,
        // Neither the libraries nor the ffmpeg program can read the file: it is damaged.
        unreadableFile = 9,
    };
    int code = 0;
    QString message;
    bool operator==(const TranscriptError &other) const = default;
    static TranscriptError make(Code code);
};

class SpeechTranscriptService
{
public:
    // Reads `speech_transcripts_v1.json` from `folder` (created when missing).
    explicit SpeechTranscriptService(const QString &folder);
    // The file in the support folder.
    static std::shared_ptr<SpeechTranscriptService> shared();
    static QString defaultFolder();

    QString cacheFilePath() const { return m_path; }
    TranscriptMap entries() const;
    // Entries that could not be read when the file was loaded.
    int skippedEntries() const { return m_skipped; }

    // Replaces the video's transcript and saves the whole set in the background; saves are
    // written in order and the newest always wins.
    void store(const VideoTranscriptEntry &entry);
    // The same, only while the file at the entry's id still has the size and modification time
    // the entry records (what it had when its sound was read); false when it has not.
    bool storeIfCurrent(const VideoTranscriptEntry &entry);
    // Drops the video's transcript unless it describes the file as it is now (size and
    // modification time), and saves the rest: the file was replaced by other content.
    void forgetStale(const QString &videoID);
    // The size and modification time (whole seconds) of the file a decoder of `path` reads
    // now; none when there is no such file.
    static std::optional<std::pair<qint64, double>> currentFacts(const QString &path);
    void waitForSaves() { m_writer.waitForIdle(); }

    using Cancelled = std::function<bool()>;
    // The speech model's 30-s windows transcribed so far, of all the recording takes.
    using Progress = std::function<void(int windowsDone, int windows)>;
    using Result = std::variant<VideoTranscriptEntry, TranscriptError>;
    // Transcribes the video's sound. With the speech model installed its helper hears the
    // language spoken (the interface language is the hint where that is unsure) and the
    // transcript's locale is the language it transcribed. Without it only English has an
    // on-device recogniser: other interface languages fail with `recognizerUnavailable`
    // rather than getting an English transcript. The entry records the size and modification
    // time the file had when decoding started; a file that is no longer that one when the
    // words are in (renamed over, rewritten) gives `fileChanged`. Does not store the result.
    // `progress` hears of the model's windows as they are done (not of the English recogniser's work).
    static Result transcribe(const VideoFile &video, AppLanguage language, const std::optional<QString> &ffmpegPath,
                             const Cancelled &cancelled = {}, const Progress &progress = {});
    // The same through `speech` (the speech model's helper), or the English recogniser when null.
    static Result transcribe(const VideoFile &video, AppLanguage language, const std::optional<QString> &ffmpegPath,
                             const Cancelled &cancelled, const std::shared_ptr<SpeechHelperClient> &speech,
                             const Progress &progress = {});
    // The locale a transcript in the language with this code is recorded under; a code that
    // is no known language (or none) gives the locale of `fallback`, the language asked for.
    static QString localeForLanguage(const QString &code, AppLanguage fallback);
    // `code` is one of the speech model's language codes ("en", "haw", ...).
    static bool isKnownLanguage(const QString &code);

    // The given videos whose transcript holds the query (whole, or three quarters of its
    // terms), with up to six moments where matching segments begin, as speech hits. Only a
    // transcript of the file as listed counts (VideoTranscriptEntry::describes).
    SearchHitMap search(const QString &query, const QList<VideoFile> &videos) const;
    // The share of `terms` that `normalizedText` contains; 0 for no terms.
    static double termCoverage(const QStringList &terms, const QString &normalizedText);
    // The memory that lets a search skip the texts that cannot match, in bytes.
    size_t searchIndexBytes() const;

    // Words into segments: a segment closes when a word starts 4 s or more after its first.
    static QList<TranscriptSegment> groupSegments(const std::vector<RecognizedWord> &words);

private:
    // The English recogniser's transcription of the file that was `heard`.
    static Result transcribeWithRecognizer(const VideoFile &video, const std::optional<QString> &ffmpegPath,
                                           const Cancelled &cancelled, const FileNames::FileIdentity &heard);

    // Texts as the search compares them, made once per stored transcript.
    struct Normalized {
        // The file the words were heard in (VideoTranscriptEntry::describes).
        qint64 fileSize = 0;
        double modifiedTimestamp = 0;
        QString fullText;
        // The segments' texts one after another, each followed by a line break that no
        // normalised query holds, and where each one starts.
        QString segments;
        QList<qsizetype> segmentStarts;
        QList<double> segmentTimes;
    };
    static Normalized normalized(const VideoTranscriptEntry &entry);

    // The normalised texts by video id, numbered in the order they came, with the runs of their
    // full texts noted (TextGramIndex) so that a search reads only the texts that may match.
    // Each id's hash sits in an open table of its own, so finding a video reads one slot and
    // compares ids only where the hashes agree: a search looks up every listed video, in a large
    // library mostly ones without a transcript.
    class NormalizedIndex
    {
    public:
        void reserve(qsizetype count);
        // A video's new texts take a new number (the runs of its old ones stay noted, and
        // name a text no video has any more).
        void insert(const QString &id, Normalized texts);
        // Notes the runs of the texts inserted since the last call, on threads when they are many.
        void noteNewTexts();
        struct Found {
            quint32 number = 0;
            const Normalized *texts = nullptr;
        };
        Found find(QStringView id) const { return find(id, hashOf(id)); }
        // The same for many videos at once: what each step reads is fetched from memory for a
        // batch of them together, rather than one wait after another.
        void findAll(const VideoFile *videos, qsizetype count, Found *out) const;
        // The numbers of the texts whose full text may hold `piece`: all of them for a piece
        // shorter than a run.
        TextGramIndex::Bits mayHold(QStringView piece) const { return m_grams.mayHold(piece, quint32(m_entries.size())); }
        size_t gramMemoryBytes() const { return m_grams.memoryBytes(); }

    private:
        struct Slot {
            size_t hash = 0;
            qsizetype entry = -1; // none
        };
        struct Entry {
            QString id;
            Normalized texts;
            bool current = true; // false once the video's texts were replaced
        };
        static size_t hashOf(QStringView id);
        Found find(QStringView id, size_t hash) const;
        void rehash(size_t slotCount);
        std::vector<Slot> m_slots; // a power of two, at most half full
        std::vector<Entry> m_entries;
        TextGramIndex m_grams;
        size_t m_noted = 0; // entries whose runs are noted
    };

    QString m_path;
    mutable QMutex m_mutex;
    TranscriptMap m_entries;
    NormalizedIndex m_normalized;
    int m_skipped = 0;
    RecordFile::SharedRecords<TranscriptMap> m_shared{TranscriptFile::sharedCodec()};
    SnapshotWriter<TranscriptMap> m_writer;
};
