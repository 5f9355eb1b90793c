#pragma once

#include "Models.h"
#include "RecordFile.h"
#include "SnapshotWriter.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

// The record of one scope's last completed scan.
struct CachedScopeScan {
    QString scopeKey;
    QList<VideoFile> videos; // library order
    QStringList deniedFolders;
    QDateTime scannedAt;
    bool operator==(const CachedScopeScan &other) const = default;
};

// Scope key -> record.
using ScopeCache = QHash<QString, CachedScopeScan>;

// The file form of the cache: one JSON object from scope key to record.
namespace ScopeCacheCodec {
// Streams the JSON text of `cache`; the same member names and value forms as
// VideoFile::toJson.
QByteArray encode(const ScopeCache &cache);
// No value when the text is not JSON of the cache's shape; a record or entry with a
// missing or mistyped member is left out and the rest kept.
std::optional<ScopeCache> decode(const QByteArray &json);
// The folders a scope's videos lie below, from its cache key (the whole-computer scope
// also reaches `volumes`); none for a key that names no scope.
QStringList scopeRoots(const QString &key, const QList<ScanScope> &volumes = {});
// Leaves out records of keys that name no scope and entries a scan of their scope could
// not have listed: outside its roots, not a video extension, a negative size, a date out
// of any file's range.
ScopeCache sanitized(ScopeCache cache, const QList<ScanScope> &volumes = {});
// Reads, decodes and sanitizes the file; an empty cache when it is missing or not
// decodable, in which case it is first kept aside (RecordFile::moveAside). Whether records
// were left out as unusable goes to `skippedRecords`.
ScopeCache load(const QString &path, const QList<ScanScope> &volumes = {}, bool *skippedRecords = nullptr);
// Encodes and replaces the file atomically; false on any failure.
bool save(const ScopeCache &cache, const QString &path, RecordFile::Fingerprints *written = nullptr);
RecordFile::Fingerprints fingerprints(const ScopeCache &cache);
// The records the file holds as they stand, for a save to merge with: nothing is moved aside
// or left out by scope, and what could be read of a damaged file is kept.
RecordFile::SharedRecords<ScopeCache>::Read readBack(const QString &path);
// Whether a read entry hangs together: its id is a standardized absolute path whose last
// component is its name and the rest its folder, and its stored URL names that id.
bool isConsistentEntry(const VideoFile &video, bool urlNamesID);
// Whether the URL text stored with an entry names the file of `videoID`.
bool storedURLNamesID(const QString &videoID, std::string_view url);
} // namespace ScopeCacheCodec

// The one writer of the cache file (see SnapshotWriter).
class ScopeCacheWriter : public SnapshotWriter<ScopeCache>
{
public:
    explicit ScopeCacheWriter(QString path) : ScopeCacheWriter(std::move(path), std::make_shared<std::atomic<bool>>(true)) {}
    // Whether the file holds the newest snapshot submitted, written: false while one is
    // queued or being written, and after a write that failed. True before any write, for a
    // file read at the start.
    bool holdsNewest() const { return isIdle() && m_saved->load(); }
    // The records read at the start, and how the file stood just before (see SharedRecords).
    void noteLoaded(const RecordFile::Stamp &before, const ScopeCache &loaded, bool lostAnything)
    {
        m_shared->noteLoaded(before, loaded, lostAnything);
    }
    QString movedAsidePath() const { return m_shared->movedAsidePath(); }

private:
    using Shared = RecordFile::SharedRecords<ScopeCache>;
    ScopeCacheWriter(QString path, std::shared_ptr<std::atomic<bool>> saved)
        : ScopeCacheWriter(std::move(path), std::move(saved),
                           std::make_shared<Shared>(Shared::Codec{&ScopeCacheCodec::readBack, &ScopeCacheCodec::save,
                                                                  &ScopeCacheCodec::fingerprints}))
    {
    }
    ScopeCacheWriter(QString path, std::shared_ptr<std::atomic<bool>> saved, std::shared_ptr<Shared> shared)
        : SnapshotWriter(std::move(path),
                         [saved, shared](const ScopeCache &cache, const QString &file) {
                             const RecordFile::SaveResult result = shared->save(cache, file);
                             saved->store(result == RecordFile::SaveResult::saved);
                             return result != RecordFile::SaveResult::busy;
                         }),
          m_saved(std::move(saved)), m_shared(std::move(shared))
    {
    }
    // Whether the last write succeeded (snapshots are written in order, the newest last).
    std::shared_ptr<std::atomic<bool>> m_saved;
    std::shared_ptr<Shared> m_shared;
};
