/*
 * Locates the models directory, decides whether the three CLIP items in it are present and sound,
 * and supplies the checks and steps a download passes through before it is installed. The three
 * verify methods rest on readTensorFile and differ only in whether values are read and which keys
 * must be there. Both gunzip forms share inflateGzip, and both merge counters share
 * countMergeLinesOf. Each staging folder holds an owner file with the pid of the process that made
 * it, so the sweep leaves a live process's download alone. installItems then swaps the staged
 * items in by renames and can roll them back.
 */
#include "search/MobileCLIPModelManager.h"

#include "library/L10n.h"
#include "library/LiveProcess.h"
#include "search/MobileCLIPService.h"
#include "search/SpeechHelperClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>
#include <QUuid>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

QString baseURL(const char *key, const char *fallback)
{
    QString base = QSettings().value(QString::fromLatin1(key)).toString().trimmed();
    if (base.isEmpty()) base = QString::fromLatin1(fallback);
    while (base.endsWith('/')) base.chop(1);
    return base;
}

// One tensor's element type name and its dimensions, as the header states them.
struct TensorInfo {
    QString dtype;
    std::vector<qint64> shape;
};

struct Header {
    QHash<QString, TensorInfo> tensors;
};

// Bytes per element of each known type name; 0 marks an unknown type, which the caller then
// refuses.
qint64 dtypeSize(const QString &dtype)
{
    if (dtype == "F32" || dtype == "I32") return 4;
    if (dtype == "F64" || dtype == "I64") return 8;
    if (dtype == "F16" || dtype == "BF16" || dtype == "I16") return 2;
    if (dtype == "U8" || dtype == "I8" || dtype == "BOOL") return 1;
    return 0;
}

// Reads and checks the whole file; the header on success, else the reason in *error. With
// `checkValues` every value must be a finite float32 (or an int64 counter); without, only the
// layout is checked and any known type is taken.
std::optional<Header> readTensorFile(const QString &path, QString *error, bool checkValues = true)
{
    const QString name = QFileInfo(path).fileName();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot be read").arg(name);
        return std::nullopt;
    }
    const qint64 size = f.size();
    // The file is mapped rather than read, so even a file of several GB is checked without being
    // copied into memory. An empty file gets no mapping and falls into the same refusal as one
    // shorter than the 8-byte length field.
    uchar *map = size > 0 ? f.map(0, size) : nullptr;
    if (!map || size < 8) {
        *error = QStringLiteral("%1: not a tensor file").arg(name);
        return std::nullopt;
    }
    quint64 headerLength = 0;
    // The first 8 bytes hold the header length, least significant byte first: bytes 10 00 00 00 00
    // 00 00 00 give 16.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | map[i];
    // The header must be at least "{}", must fit in what follows the length field, and is capped
    // at 100 MiB so a huge length cannot make the parser work on a whole model.
    if (headerLength < 2 || headerLength > quint64(size - 8) || headerLength > 100u * 1024 * 1024) {
        *error = QStringLiteral("%1: the header length does not fit the file").arg(name);
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char *>(map + 8), qsizetype(headerLength)), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = QStringLiteral("%1: the header does not parse").arg(name);
        return std::nullopt;
    }
    // Tensor offsets count from the first byte after the header, not from the start of the file.
    const uchar *data = map + 8 + headerLength;
    const qint64 dataSize = size - 8 - qint64(headerLength);
    Header header;
    qint64 lastEnd = 0;
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (it.key() == "__metadata__") continue;
        const QJsonObject t = it.value().toObject();
        TensorInfo info;
        info.dtype = t.value("dtype").toString();
        qint64 count = 1;
        for (const QJsonValue &d : t.value("shape").toArray()) {
            const qint64 n = d.toInteger(-1);
            // A negative or non-integer dimension is refused, and so is any shape whose element
            // count would pass 2^40. The product is checked by division before it is multiplied,
            // so it cannot overflow. A zero dimension passes and gives a count of 0.
            if (n < 0 || (n > 0 && count > (qint64(1) << 40) / n)) {
                *error = QStringLiteral("%1: tensor %2 has a bad shape").arg(name, it.key());
                return std::nullopt;
            }
            info.shape.push_back(n);
            count *= n;
        }
        const QJsonArray offsets = t.value("data_offsets").toArray();
        const qint64 begin = offsets.size() == 2 ? offsets[0].toInteger(-1) : -1;
        const qint64 end = offsets.size() == 2 ? offsets[1].toInteger(-1) : -1;
        // The byte range must match the shape exactly. For example, F32 [1000, 64] needs end -
        // begin = 64000 * 4 = 256000.
        const qint64 elementSize = dtypeSize(info.dtype);
        if (elementSize == 0 || begin < 0 || end < begin || end > dataSize || end - begin != count * elementSize) {
            *error = QStringLiteral("%1: tensor %2 does not lie inside the file").arg(name, it.key());
            return std::nullopt;
        }
        // The furthest end over all tensors, used after the loop to refuse trailing bytes.
        lastEnd = std::max(lastEnd, end);
        // Without value checks, any type with a known size is accepted. With them, only F32, whose
        // values are scanned, and I64, which is not scanned, get through.
        if (!checkValues) {
        } else if (info.dtype == "F32") {
            const uchar *p = data + begin;
            for (qint64 i = 0; i < count; ++i) {
                float v;
                std::memcpy(&v, p + i * 4, 4);
                if (!std::isfinite(v)) {
                    *error = QStringLiteral("%1: tensor %2 holds a value that is not finite").arg(name, it.key());
                    return std::nullopt;
                }
            }
        } else if (info.dtype != "I64") {
            // The published file is float32 with int64 counters; other types are not read.
            *error = QStringLiteral("%1: tensor %2 has the unexpected type %3").arg(name, it.key(), info.dtype);
            return std::nullopt;
        }
        header.tensors.insert(it.key(), info);
    }
    if (header.tensors.isEmpty()) {
        *error = QStringLiteral("%1: holds no tensors").arg(name);
        return std::nullopt;
    }
    // What follows the last tensor is no part of the model: a file that carries it was not
    // written as its header says.
    if (dataSize > lastEnd) {
        *error = QStringLiteral("%1: %2 bytes follow the last tensor").arg(name).arg(dataSize - lastEnd);
        return std::nullopt;
    }
    return header;
}

} // namespace

// Works on the first bytes of a download while they are still arriving. *needed starts at 8 so a
// caller with fewer bytes knows to wait for the length field.
std::optional<qint64> MobileCLIPModelManager::declaredTensorFileSize(const QByteArray &head, qint64 *needed,
                                                                    QString *error)
{
    *needed = 8;
    if (head.size() < 8) return std::nullopt;
    quint64 headerLength = 0;
    // Same little-endian length field as in readTensorFile, but here the cap is
    // kMaxTensorHeaderBytes.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | uchar(head[i]);
    if (headerLength < 2 || headerLength > quint64(kMaxTensorHeaderBytes)) {
        *needed = 0;
        *error = QStringLiteral("its header length (%1 bytes) is not a model's").arg(headerLength);
        return std::nullopt;
    }
    *needed = 8 + qint64(headerLength);
    // Example: with a header length of 1000 and 500 bytes in hand, the call returns no value and
    // *needed stays 1008.
    if (head.size() < *needed) return std::nullopt;
    *needed = 0;
    QJsonParseError parseError;
    // *needed was reset to 0 just above, so every later failure reports 0, as the header's
    // contract states.
    const QJsonDocument doc = QJsonDocument::fromJson(head.mid(8, qsizetype(headerLength)), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = QStringLiteral("its header does not parse");
        return std::nullopt;
    }
    qint64 lastEnd = 0;
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (it.key() == "__metadata__") continue;
        const QJsonArray offsets = it.value().toObject().value("data_offsets").toArray();
        // Only the end offset is read here, because it alone fixes the file's size. A tensor
        // without two offsets yields -1 and is refused.
        const qint64 end = offsets.size() == 2 ? offsets[1].toInteger(-1) : -1;
        if (end < 0 || end > kMaxModelBytes) {
            *error = QStringLiteral("its tensor %1 has no usable place").arg(it.key());
            return std::nullopt;
        }
        lastEnd = std::max(lastEnd, end);
    }
    // Example: header length 1000 and the furthest tensor ending at 5000 give 8 + 1000 + 5000 =
    // 6008 bytes.
    return 8 + qint64(headerLength) + lastEnd;
}

// The model entry bounds the body by kMaxModelBytes and its tensor header, with no exact size or
// hash. The vocabulary entry fixes the exact size and SHA-256 and is not a tensor file.
std::vector<MobileCLIPModelManager::DownloadFile> MobileCLIPModelManager::downloadFiles()
{
    const QString model = baseURL(kModelBaseURLKey, kDefaultModelBaseURL);
    const QString source = baseURL(kVocabularyBaseURLKey, kDefaultVocabularyBaseURL);
    // The model revision is pinned: a later upload must not change what gets installed. Its
    // file is about 398 MB, the size the download texts give; installed, the fused fp32
    // towers and the unpacked vocabulary come to about 400 MB.
    return {
        {model + "/apple/MobileCLIP-S2-OpenCLIP/resolve/a406a1bd0b882b27509e608f3cb199de52010c4d/" +
             QLatin1String(kDownloadedModelName),
         QString::fromLatin1(kDownloadedModelName), 398'000'000, kMaxModelBytes, 0, {}, true},
        {source + "/openai/CLIP/main/clip/" + QLatin1String(kDownloadedVocabName),
         QString::fromLatin1(kDownloadedVocabName), kVocabularyArchiveBytes, kVocabularyArchiveBytes,
         kVocabularyArchiveBytes, kVocabularyArchiveSha256},
    };
}

QString MobileCLIPModelManager::modelsDirectory()
{
    // When the platform gives no writable data location, models go under the temporary folder
    // instead.
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) base = QDir::tempPath();
    return base + "/Lumenkite/Models";
}

bool MobileCLIPModelManager::isInstalled()
{
    const QDir dir(modelsDirectory());
    // Only checks that the files exist; installedFault reads their contents. The label prompt
    // cache is not required.
    for (const char *name : {kImageModelName, kTextModelName, kVocabName})
        if (!QFileInfo::exists(dir.filePath(QString::fromLatin1(name)))) return false;
    return true;
}

namespace {
// Staging folders begin with a dot, so they are hidden and no installed item name can match them.
const QString kStagingPrefix = QStringLiteral(".download-");
// Names the process a staging folder belongs to: another copy of the program starting on
// the same home must not take a download from under the one that runs it.
const QString kStagingOwner = QStringLiteral(".owner");

// True only when the owner file names another process's pid that LiveProcess::alive reports as
// running. A missing or unparsable owner file, or this process's own pid, gives false, so such a
// folder may be swept.
bool heldByAnotherLiveProcess(const QString &folder)
{
    QFile owner(QDir(folder).filePath(kStagingOwner));
    if (!owner.open(QIODevice::ReadOnly)) return false;
    bool ok = false;
    // At most 32 bytes are read, which is more than any decimal pid plus its newline needs.
    const qint64 pid = owner.read(32).trimmed().toLongLong(&ok);
    return ok && pid != QCoreApplication::applicationPid() && LiveProcess::alive(pid, owner.fileName());
}
} // namespace

std::optional<QString> MobileCLIPModelManager::installedFault()
{
    // Existence is checked first so that each later message is about content rather than a missing
    // file.
    if (!isInstalled()) return QStringLiteral("the scene model is not installed");
    const QDir dir(modelsDirectory());
    // Only the layout is read, not the values: values of towers this large are left to the helper
    // that loads them.
    for (const char *name : {kImageModelName, kTextModelName})
        if (auto bad = verifyTensorLayout(dir.filePath(QString::fromLatin1(name)))) return bad;
    // -1, meaning unreadable, is shown as 0 in the message.
    const int merges = countMergeLinesInFile(dir.filePath(QString::fromLatin1(kVocabName)));
    if (merges < kRequiredMergeLines)
        return QStringLiteral("the vocabulary holds %1 usable merge lines, not %2").arg(std::max(merges, 0)).arg(kRequiredMergeLines);
    return std::nullopt;
}

qint64 MobileCLIPModelManager::installedSizeBytes(const QString &folder)
{
    // The staging prefix is matched under the models directory itself even when `folder` names a
    // subfolder.
    const QString root = modelsDirectory() + "/";
    qint64 total = 0;
    // Hidden files are walked too, so an installed item whose name starts with a dot is still
    // counted.
    QDirIterator it(folder.isEmpty() ? modelsDirectory() : folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // A download under way (or one a crash left) is not installed.
        if (info.filePath().startsWith(root + kStagingPrefix)) continue;
        // Symbolic links are skipped, so a link's target is neither counted nor counted twice.
        if (info.isFile() && !info.isSymLink()) total += info.size();
    }
    return total;
}

void MobileCLIPModelManager::sweepStagingFolders(const QDateTime &before)
{
    const QDir dir(modelsDirectory());
    // A staging folder is removed only when it is older than `before`, is not a symbolic link, and
    // is not held by another live process.
    for (const QFileInfo &info : dir.entryInfoList({kStagingPrefix + "*"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
        if (!info.isSymLink() && info.lastModified() < before && !heldByAnotherLiveProcess(info.filePath()))
            QDir(info.filePath()).removeRecursively();
}

std::optional<QString> MobileCLIPModelManager::removeInstalledModels()
{
    QDir dir(modelsDirectory());
    std::optional<QString> error;
    // A directory that is already absent counts as success.
    if (dir.exists() && !dir.removeRecursively())
        error = QStringLiteral("Could not remove %1").arg(dir.path());
    // Some files may be gone even when others stayed: the services must not keep using them.
    MobileCLIPService::resetShared();
    // Both services are reset even after a failed removal, since the files they use may already be
    // partly gone.
    SpeechHelperClient::resetShared();
    return error;
}

QString MobileCLIPModelManager::makeStagingFolder()
{
    // A fresh UUID in upper case with the prefix, so concurrent downloads never share a folder.
    const QString path = modelsDirectory() + "/" + kStagingPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (!QDir().mkpath(path)) return {};
    QFile owner(QDir(path).filePath(kStagingOwner));
    // The folder is only handed out once the owner file holds this process's pid; otherwise it is
    // removed and an empty path is returned.
    if (!owner.open(QIODevice::WriteOnly) || owner.write(QByteArray::number(QCoreApplication::applicationPid()) + '\n') <= 0) {
        QDir(path).removeRecursively();
        return {};
    }
    return path;
}

// Header, layout and values are all checked, but no particular keys are required.
std::optional<QString> MobileCLIPModelManager::verifyTensorFile(const QString &path)
{
    QString error;
    if (!readTensorFile(path, &error)) return error;
    return std::nullopt;
}

// The same header and layout checks, with values unread and any known type accepted.
std::optional<QString> MobileCLIPModelManager::verifyTensorLayout(const QString &path)
{
    QString error;
    if (!readTensorFile(path, &error, false)) return error;
    return std::nullopt;
}

std::optional<QString> MobileCLIPModelManager::verifyModelFile(const QString &path)
{
    QString error;
    const std::optional<Header> header = readTensorFile(path, &error);
    if (!header) return error;
    // Looks up a tensor's shape, with no value when the key is absent.
    const auto shape = [&](const char *key) -> std::optional<std::vector<qint64>> {
        auto it = header->tensors.constFind(QString::fromLatin1(key));
        if (it == header->tensors.cend()) return std::nullopt;
        return it->shape;
    };
    // The keys the towers read first, each with the sizes the others must agree with.
    const char *keys[] = {"text.token_embedding.weight", "text.positional_embedding", "text.ln_final.weight",
                          "text.ln_final.bias", "text.text_projection",
                          "text.transformer.resblocks.0.attn.in_proj_weight",
                          "visual.trunk.stem.0.conv_kxk.0.conv.weight", "visual.trunk.head.fc.weight"};
    // Every key is confirmed present first, so the dereferences below cannot be empty.
    for (const char *key : keys)
        if (!shape(key)) return QStringLiteral("The model file lacks %1").arg(QLatin1String(key));
    const auto embedding = *shape("text.token_embedding.weight");
    const auto positions = *shape("text.positional_embedding");
    const auto projection = *shape("text.text_projection");
    const auto inProj = *shape("text.transformer.resblocks.0.attn.in_proj_weight");
    const auto stem = *shape("visual.trunk.stem.0.conv_kxk.0.conv.weight");
    const auto head = *shape("visual.trunk.head.fc.weight");
    const auto bad = [](const char *key) { return QStringLiteral("The model file's %1 has an unexpected shape").arg(QLatin1String(key)); };
    // The embedding's width W sets the sizes the other text tensors must match.
    if (embedding.size() != 2 || embedding[0] != kVocabularySize || embedding[1] <= 0) return bad("text.token_embedding.weight");
    const qint64 width = embedding[1];
    // At least 77 positions are required, and each must be W wide.
    if (positions.size() != 2 || positions[0] < 77 || positions[1] != width) return bad("text.positional_embedding");
    if (*shape("text.ln_final.weight") != std::vector<qint64>{width}) return bad("text.ln_final.weight");
    if (*shape("text.ln_final.bias") != std::vector<qint64>{width}) return bad("text.ln_final.bias");
    if (projection.size() != 2 || projection[0] != width || projection[1] <= 0) return bad("text.text_projection");
    // The first block's attention input projection must be exactly [3W, W].
    if (inProj != std::vector<qint64>{3 * width, width}) return bad("text.transformer.resblocks.0.attn.in_proj_weight");
    // The stem weight must be four-dimensional with a second dimension of 3.
    if (stem.size() != 4 || stem[1] != 3) return bad("visual.trunk.stem.0.conv_kxk.0.conv.weight");
    // The image head's output must match the text projection's width, so both towers produce
    // embeddings of one size.
    if (head.size() != 2 || head[0] != projection[1]) return bad("visual.trunk.head.fc.weight");
    return std::nullopt;
}

namespace {

// Inflates one gzip stream from `read` (which fills a buffer and returns its length, 0 at the
// end, -1 on failure) into `write`, at most `maxBytes`; anything after the stream's end is
// refused. The error text, or none.
std::optional<QString> inflateGzip(const std::function<qint64(char *, qint64)> &read,
                                   const std::function<bool(const char *, qint64)> &write, qsizetype maxBytes)
{
    z_stream stream{};
    // 16 + MAX_WBITS tells zlib to expect a gzip wrapper, not a raw zlib stream.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return L10n::text(QStringLiteral("ai.gzipStart"));
    // Calls inflateEnd on every return path out of this function.
    struct End {
        z_stream *s;
        ~End() { inflateEnd(s); }
    } end{&stream};
    const auto damaged = [](int code) {
        return L10n::text(QStringLiteral("ai.gzipDamaged")) + QStringLiteral(" (") + QString::number(code) + QStringLiteral(").");
    };
    // 64 KiB buffers in and out, so memory use does not depend on the file's size.
    std::vector<char> in(1 << 16), out(1 << 16);
    qint64 total = 0;
    int result = Z_OK;
    bool inputEnded = false;
    while (result != Z_STREAM_END) {
        // The input buffer is refilled only once inflate has used all of it. After a read of 0, no
        // further read is made.
        if (stream.avail_in == 0 && !inputEnded) {
            const qint64 n = read(in.data(), qint64(in.size()));
            if (n < 0) return QStringLiteral("the vocabulary cannot be read");
            inputEnded = n == 0;
            stream.next_in = reinterpret_cast<Bytef *>(in.data());
            stream.avail_in = uInt(n);
        }
        stream.next_out = reinterpret_cast<Bytef *>(out.data());
        stream.avail_out = uInt(out.size());
        result = inflate(&stream, Z_NO_FLUSH);
        const qint64 produced = qint64(out.size()) - stream.avail_out;
        total += produced;
        // The cap is checked before the write, so no more than one buffer past maxBytes is ever
        // produced.
        if (total > maxBytes)
            return QStringLiteral("the vocabulary inflates to more than %1 MB, so it is not the published file")
                .arg(maxBytes >> 20);
        if (produced > 0 && !write(out.data(), produced)) return QStringLiteral("cannot write the vocabulary");
        if (result == Z_STREAM_END) break;
        // Input used up without the stream's end: a truncated file.
        if (result == Z_BUF_ERROR && inputEnded && stream.avail_in == 0) return damaged(Z_BUF_ERROR);
        // Z_BUF_ERROR only means no progress on this pass; it is fatal just when the input has
        // ended, as handled above.
        if (result != Z_OK && result != Z_BUF_ERROR) return damaged(result);
    }
    // The published archive is one stream; what follows it was not made with it.
    qint64 trailing = stream.avail_in;
    // Counts what remains after the stream's end: first the unused input, then whatever further
    // reads return.
    for (qint64 n = 0; !inputEnded && (n = read(in.data(), qint64(in.size()))) != 0;) {
        if (n < 0) return QStringLiteral("the vocabulary cannot be read");
        trailing += n;
    }
    // The code passed to damaged here is Z_STREAM_END, with the count of trailing bytes appended.
    if (trailing > 0) return damaged(Z_STREAM_END) + QStringLiteral(" %1 bytes follow its end.").arg(trailing);
    return std::nullopt;
}

template <typename LineSource>
int countMergeLinesOf(LineSource nextLine)
{
    int count = 0;
    bool first = true;
    QByteArray line;
    while (nextLine(line)) {
        // std::exchange returns true once, so only the first line is skipped.
        if (std::exchange(first, false)) continue; // the version line
        line = line.trimmed();
        const qsizetype space = line.indexOf(' ');
        // A line counts only when, after trimming, it holds exactly one space with text on both
        // sides: "a b" counts, while "a  b", "a b c" and "ab" do not.
        if (space > 0 && space < line.size() - 1 && line.indexOf(' ', space + 1) < 0) ++count;
    }
    return count;
}

} // namespace

std::optional<QByteArray> MobileCLIPModelManager::gunzip(const QByteArray &compressed, QString *error,
                                                         qsizetype maxBytes)
{
    qint64 at = 0;
    QByteArray out;
    const std::optional<QString> failure = inflateGzip(
        [&](char *buffer, qint64 size) {
            // Copies what is left, up to `size`, and returns 0 once the input is used up, which
            // inflateGzip takes as the end.
            const qint64 n = std::min(size, qint64(compressed.size()) - at);
            std::memcpy(buffer, compressed.constData() + at, size_t(n));
            at += n;
            return n;
        },
        [&](const char *data, qint64 size) {
            out.append(data, qsizetype(size));
            return true;
        },
        maxBytes);
    // `error` may be null; the failure is then shown only by the empty result.
    if (failure) {
        if (error) *error = *failure;
        return std::nullopt;
    }
    return out;
}

std::optional<QString> MobileCLIPModelManager::gunzipFile(const QString &from, const QString &to, qsizetype maxBytes)
{
    QFile in(from), out(to);
    if (!in.open(QIODevice::ReadOnly)) return QStringLiteral("cannot read the vocabulary");
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot write the vocabulary: %1").arg(out.errorString());
    std::optional<QString> failure = inflateGzip([&](char *buffer, qint64 size) { return in.read(buffer, size); },
                                                 [&](const char *data, qint64 size) { return out.write(data, size) == size; },
                                                 maxBytes);
    // A flush failure counts as a failure too, so the output is not kept when its last bytes may
    // be missing.
    if (!failure && !out.flush()) failure = QStringLiteral("cannot write the vocabulary: %1").arg(out.errorString());
    // A partial output file is removed, so a failed inflate leaves nothing at `to`.
    if (failure) {
        out.close();
        QFile::remove(to);
    }
    return failure;
}

int MobileCLIPModelManager::countMergeLinesInFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return -1;
    return countMergeLinesOf([&](QByteArray &line) {
        if (f.atEnd()) return false;
        // A line longer than the cap is read in more than one piece, and each piece is counted as
        // a line of its own.
        line = f.readLine(1 << 16);
        return true;
    });
}

int MobileCLIPModelManager::countMergeLines(const QByteArray &vocabulary)
{
    // A final newline leaves an empty last element; it has no space, so it is not counted.
    const QList<QByteArray> lines = vocabulary.split('\n');
    qsizetype i = 0;
    return countMergeLinesOf([&](QByteArray &line) {
        if (i >= lines.size()) return false;
        line = lines[i++];
        return true;
    });
}

std::optional<QString> MobileCLIPModelManager::installItems(const QString &from, const QString &to,
                                                           const RenameFunction &renameFunction)
{
    // An empty function falls back to QFile::rename. The undo below always uses QFile directly.
    const RenameFunction rename = renameFunction ? renameFunction
                                                 : RenameFunction([](const QString &a, const QString &b) { return QFile::rename(a, b); });
    const QDir source(from), target(to);
    // All three items are checked before anything moves, so a missing one leaves the target
    // untouched.
    for (const char *name : {kImageModelName, kTextModelName, kVocabName})
        if (!QFileInfo::exists(source.filePath(QLatin1String(name))))
            return QStringLiteral("%1 is missing from the download").arg(QLatin1String(name));
    if (!QDir().mkpath(to)) return QStringLiteral("Cannot create %1").arg(to);

    // Each step done, so a failure can walk them back in reverse.
    struct Step {
        QString from, to;
    };
    std::vector<Step> done;
    // Each step is reversed by deleting whatever sits at its source and renaming its destination
    // back. For a replaced item, the new file returns to staging first, and then the old one
    // returns from `.previous`.
    const auto undo = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            QFile::remove(it->from);
            QFile::rename(it->to, it->from);
        }
    };
    for (const char *name : {kImageModelName, kTextModelName, kVocabName}) {
        const QString staged = source.filePath(QLatin1String(name));
        const QString installed = target.filePath(QLatin1String(name));
        const QString aside = source.filePath(QLatin1String(name) + QLatin1String(".previous"));
        // The old item is parked in the source folder as NAME.previous. Any earlier one is removed
        // first, because QFile::rename does not overwrite an existing file.
        if (QFileInfo::exists(installed)) {
            QFile::remove(aside);
            if (!rename(installed, aside)) {
                undo();
                return QStringLiteral("Cannot move the installed %1 aside").arg(QLatin1String(name));
            }
            done.push_back({installed, aside});
        }
        // On success, the old items stay as `.previous` files in the source folder.
        if (!rename(staged, installed)) {
            undo();
            return QStringLiteral("Cannot install %1").arg(QLatin1String(name));
        }
        done.push_back({staged, installed});
    }
    return std::nullopt;
}
