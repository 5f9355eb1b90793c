#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <string_view>

// File names are bytes; most are UTF-8, but not all. A name that is not valid UTF-8 keeps
// each byte that does not decode as one lone low surrogate (U+DC80..U+DCFF), so the text
// form of a path always maps back to the exact bytes on disk and two such names never
// collapse into one. Every system call on a library path goes through `encodeFileName`.
namespace FileNames {

QString decode(std::string_view bytes);
inline QString decode(const QByteArray &bytes) { return decode(std::string_view(bytes.constData(), size_t(bytes.size()))); }
inline QString decode(const char *bytes) { return decode(std::string_view(bytes)); }
QByteArray encode(QStringView path);

// True when `text` holds bytes that are not UTF-8 (as made by `decode`).
bool hasRawBytes(QStringView text);
// The form to show on one line: each raw byte drawn as U+FFFD, each line break as "⏎" and
// other control characters as U+FFFD (a name may hold any of them).
QString display(const QString &text);

// The longest name a file in `folder` may have, in bytes (255 where the file system does
// not say).
qsizetype nameMax(const QString &folder);
// `stem` + `suffix`, the stem shortened by whole characters when the name would pass
// `maxBytes` once encoded, so that a suffix added to a long name still fits (the suffix is
// kept whole). The name as it is when even an empty stem would not fit.
QString fittedName(const QString &stem, const QString &suffix, qsizetype maxBytes);

// Opens `path` for reading without blocking (a FIFO or device would hang a reader) and
// returns the descriptor only when it is a regular file; -1 with errno set otherwise
// (EINVAL for anything that is not a regular file).
int openRegularFile(const QString &path);
// Whether `path` is a regular file, checked as `openRegularFile` does; `error` gets the
// errno when it is not.
bool isRegularFile(const QString &path, int *error = nullptr);

// What tells one file from another at the same path: a rename over it, a rewrite or a
// removal changes at least one of these. The status change time is among them because a
// rewrite of the same size may put the old modification time back (tag editors, `touch -r`,
// `rsync -t`), while no program can set that one.
struct FileIdentity {
    bool exists = false;
    bool regular = false; // a regular file, not a link, folder or device
    quint64 device = 0, inode = 0;
    qint64 size = 0, modifiedNs = 0, changedNs = 0;
    quint64 links = 0; // names of the same content; not part of what tells files apart
    bool operator==(const FileIdentity &other) const
    {
        return exists == other.exists && regular == other.regular && device == other.device &&
               inode == other.inode && size == other.size && modifiedNs == other.modifiedNs &&
               changedNs == other.changedNs;
    }
};
// Of the name itself: a symbolic link is not followed.
FileIdentity identityOf(const QString &path);
// Of an open file.
FileIdentity identityOf(int fd);

} // namespace FileNames
