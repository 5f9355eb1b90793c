/*
 * Converts the transcript map to and from JSON and ties it to RecordFile's file handling.
 * `writeEntry` writes one object per video, and `Reader` parses the top-level object entry by
 * entry through RecordFile::readFiledByID, keeping each entry it can read. An entry is kept only
 * when all six required members appear with valid values, with "engine" optional and other members
 * skipped. `load`, `save`, `fingerprints` and `sharedCodec` wrap these for the file, and every
 * writer goes through `writeEntries`, so the saved text and its fingerprints come from the same
 * output.
 */
#include "TranscriptFile.h"

#include "library/JsonStream.h"
#include "library/RecordFile.h"

#include <cmath>

namespace TranscriptFile {

namespace {

void writeEntry(JsonStream::Writer &out, const VideoTranscriptEntry &e)
{
    // Each key string carries its own opening brace or comma, so the members join without separate
    // punctuation.
    out.member("{\"videoID\":", e.videoID);
    out.member(",\"fileSize\":", e.fileSize);
    out.member(",\"modifiedTimestamp\":", e.modifiedTimestamp);
    out.member(",\"localeIdentifier\":", e.localeIdentifier);
    out.member(",\"fullText\":", e.fullText);
    out.raw(",\"segments\":[");
    for (qsizetype i = 0; i < e.segments.size(); ++i) {
        if (i) out.raw(',');
        out.member("{\"start\":", e.segments[i].start);
        out.member(",\"text\":", e.segments[i].text);
        out.raw('}');
    }
    out.raw(']');
    // Written only when set; the reader treats "engine" as optional, so an entry without it reads
    // back as it was written.
    if (!e.engine.isEmpty()) out.member(",\"engine\":", e.engine);
    out.raw('}');
}

bool writeEntries(RecordFile::ChunkedWriter &out, const TranscriptMap &entries)
{
    return RecordFile::writeObject(out, entries, writeEntry);
}

// Reads the top-level object entry by entry: an entry whose members are missing or of the
// wrong type is skipped alone, as long as the text around it still parses.
class Reader : public JsonStream::Cursor
{
public:
    using Cursor::Cursor;

    Decoded read()
    {
        Decoded result;
        const RecordFile::ReadStats stats =
            RecordFile::readFiledByID(*this, result.entries, [&](VideoTranscriptEntry &e) { return readEntry(e); });
        result.skippedEntries = stats.skippedRecords;
        result.damaged = stats.damaged;
        return result;
    }

private:
    // NaN and infinities are refused even though they parse as numbers.
    bool finite(double &out) { return number(out) && std::isfinite(out); }

    bool readSegment(TranscriptSegment &s)
    {
        unsigned seen = 0;
        const bool ok = object([&](std::string_view key) {
            if (key == "start") { seen |= 1; return finite(s.start); }
            if (key == "text") { seen |= 2; return text(s.text); }
            return skipValue(4);
        });
        // Both members must appear, and "start" and "text" set bits 1 and 2.
        return ok && seen == 3;
    }

    bool readEntry(VideoTranscriptEntry &v)
    {
        unsigned seen = 0;
        const bool ok = object([&](std::string_view key) {
            if (key == "videoID") { seen |= 1; return text(v.videoID); }
            // A negative file size makes the entry unreadable.
            if (key == "fileSize") { seen |= 2; return integer(v.fileSize) && v.fileSize >= 0; }
            if (key == "modifiedTimestamp") { seen |= 4; return finite(v.modifiedTimestamp); }
            if (key == "localeIdentifier") { seen |= 8; return text(v.localeIdentifier); }
            if (key == "fullText") { seen |= 16; return text(v.fullText); }
            // Optional: files written before it was kept have none.
            if (key == "engine") return text(v.engine);
            if (key == "segments") {
                seen |= 32;
                // Cleared so that a repeated "segments" member keeps only the last array.
                v.segments.clear();
                return array([&] {
                    TranscriptSegment s;
                    // One bad segment fails the array and with it the whole entry.
                    if (!readSegment(s)) return false;
                    v.segments.append(std::move(s));
                    return true;
                });
            }
            return skipValue(2);
        });
        // 63 is all six bits: videoID, fileSize, modifiedTimestamp, localeIdentifier, fullText and
        // segments.
        return ok && seen == 63;
    }
};

} // namespace

QByteArray encode(const TranscriptMap &entries)
{
    return RecordFile::text([&](RecordFile::ChunkedWriter &out) { return writeEntries(out, entries); });
}

Decoded decode(const QByteArray &json) { return Reader(json.constData(), json.constData() + json.size()).read(); }

Decoded load(const QString &path)
{
    Decoded result;
    const RecordFile::Contents contents = RecordFile::read(path, [&](const char *begin, const char *end) {
        // Fills `result` only when RecordFile hands over the contents; otherwise it stays empty.
        result = Reader(begin, end).read();
    });
    // A file RecordFile reports as unreadable is flagged as damaged, with no entries.
    if (contents == RecordFile::Contents::unreadable)
        result.damaged = true;
    return result;
}

bool save(const TranscriptMap &entries, const QString &path, RecordFile::Fingerprints *written)
{
    return RecordFile::save(path, [&](RecordFile::ChunkedWriter &out) { return writeEntries(out, entries); }, written);
}

RecordFile::Fingerprints fingerprints(const TranscriptMap &entries)
{
    return RecordFile::fingerprints([&](RecordFile::ChunkedWriter &out) { return writeEntries(out, entries); });
}

RecordFile::SharedRecords<TranscriptMap>::Codec sharedCodec()
{
    return {[](const QString &path) {
                Decoded read = load(path);
                // The read is flagged when the file was damaged or when any single entry was
                // skipped.
                return RecordFile::SharedRecords<TranscriptMap>::Read{std::move(read.entries),
                                                                      read.damaged || read.skippedEntries > 0};
            },
            &save, &fingerprints};
}

} // namespace TranscriptFile
