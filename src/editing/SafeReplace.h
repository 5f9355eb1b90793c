#pragma once

// Putting a finished file in the place of an original without ever losing either: the new
// file is in place before the original goes to the Trash; a target with the original's own
// name is reached through a hidden backup that is renamed back on any failure; once the
// original has left its place the finished file is never deleted; every message says where
// each file is. The trim export and the batch compressor share these rules.

#include "library/FileNames.h"

#include <QString>

#include <functional>
#include <memory>

namespace SafeReplace {

using FileIdentity = FileNames::FileIdentity;
using FileNames::identityOf;

// The file-system steps, replaceable so that tests can make any one of them fail.
class FileSteps {
public:
    virtual ~FileSteps() = default;
    // Renames without replacing an existing file; false with a reason on failure.
    virtual bool rename(const QString &from, const QString &to, QString *error);
    virtual bool trash(const QString &path, QString *error);
    // Like `trash`, but the Trash's record names `recordedPath` as the place the file came
    // from, so that restoring it puts it there and not in a hidden folder.
    bool trashRecording(const QString &path, const QString &recordedPath, QString *error);

protected:
    // Where the last successful `trash` put the file; empty when unknown.
    QString m_lastTrashed;

public:
    virtual bool makeFolder(const QString &path, QString *error);
    virtual void removeFile(const QString &path);
    virtual void removeFolder(const QString &path);
};
std::shared_ptr<FileSteps> realFileSteps();

struct Outcome {
    bool ok = false;
    bool replaced = false;   // on success: the new file took the original's place
    bool originalKept = false; // on success: the original is still on disk (see remark)
    QString outputPath;      // where the new file is (on success)
    bool keepFinished = false; // the finished file must not be removed: it may be the only copy
    QString message;         // on failure: what happened and where each file is
    QString remark;          // on success: something the user should still know
};

// Moves `finished` to `target` (a free name, or the original's own path) and the original
// at `original` to the Trash. `settingAside` hears of the hidden folder before the original
// moves into it, so that a run ended midway can be tidied later. A quit's bound waits for it
// to end (BoundedQuit::Unbroken); only a kill can end it midway.
Outcome replaceOriginal(const QString &finished, const QString &original, const QString &target, FileSteps &steps,
                        const std::function<void(const QString &backupFolder)> &settingAside = {});

// Moves `finished` to `target`, which must be free.
Outcome placeNew(const QString &finished, const QString &target, FileSteps &steps);

// Why putting a result in the place of `path` would give back none of the space it takes,
// as "Kept as it was: …"; empty when it would. Trashing a link frees nothing of the file it
// points to, and a file with other names keeps its content under them.
QString keptAsItWas(const QString &path);

// `replaceOriginal`, but only while the file at `original` is still `probed` (the one the
// result was made from) and replacing it still frees its space. Otherwise someone saved,
// moved, removed or linked it meanwhile: it is left as it is and the result goes to
// `newName()` instead, with a remark saying so.
Outcome replaceIfUnchanged(const QString &finished, const QString &original, const QString &target,
                           const FileIdentity &probed, const std::function<QString()> &newName, FileSteps &steps,
                           const std::function<void(const QString &backupFolder)> &settingAside = {});

// A hidden name for a result being written beside its source: `prefix`, a fresh UUID, ".mp4".
QString hiddenTemporaryName(const QString &prefix);

// The first free name in `folder` of `stem` + `suffixFor(1)`, `stem` + `suffixFor(2)`, ...
// (1 being the plain name), the stem shortened where the name would be too long for the
// folder; a name that is `ownPath`'s own counts as free, so a result may take its source's
// place.
QString firstFreeName(const QString &folder, const QString &stem, const std::function<QString(qint64 n)> &suffixFor,
                      const QString &ownPath = {});

} // namespace SafeReplace
