/*
 * Finds, verifies and installs the speech model's folder. downloadFiles() builds each file's URL
 * from the configured host, or the default one, plus the repository path. verifyFolder() checks
 * the tensor layout and the three JSON files without running anything, while runCheck() has the
 * helper actually load and step the model. install() swaps a staged folder in by renaming, first
 * moving any installed folder to `aside` so that undoInstall() can put it back; both calls must be
 * given the same `aside` path.
 */
#include "search/SpeechModelManager.h"

#include "library/ChildProcesses.h"
#include "library/HiddenTools.h"
#include "platform/CompanionFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>

namespace {

constexpr const char *kRepository = "/openai/whisper-base/resolve/main/";

QString baseURL()
{
    QString base = QSettings().value(QString::fromLatin1(SpeechModelManager::kBaseURLKey)).toString().trimmed();
    if (base.isEmpty()) base = QString::fromLatin1(SpeechModelManager::kDefaultBaseURL);
    while (base.endsWith('/')) base.chop(1);
    return base;
}

// isInstalled() requires all four of these names to exist as regular files.
const char *const kFiles[] = {SpeechModelManager::kModelName, SpeechModelManager::kConfigName,
                              SpeechModelManager::kVocabName, SpeechModelManager::kAddedTokensName};

// A JSON object file of at most `maxBytes`; the error text, or none with the object in *out.
std::optional<QString> readObject(const QString &path, qint64 maxBytes, QJsonObject *out)
{
    const QString name = QFileInfo(path).fileName();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("%1: cannot be read").arg(name);
    // The size is checked before readAll(), so an oversized file is refused without being read
    // into memory.
    if (f.size() > maxBytes) return QStringLiteral("%1: larger than any model's").arg(name);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
    // An empty object is refused too, like one that fails to parse or is not an object.
    if (error.error != QJsonParseError::NoError || !doc.isObject() || doc.object().isEmpty())
        return QStringLiteral("%1: not the model's file").arg(name);
    *out = doc.object();
    return std::nullopt;
}

// These caps are given both to downloadFiles() and to readObject(): 1 MiB, 16 MiB and 4 MiB.
constexpr qint64 kMaxConfigBytes = 1 << 20;
constexpr qint64 kMaxVocabBytes = 16 << 20;
constexpr qint64 kMaxAddedTokensBytes = 4 << 20;

} // namespace

std::vector<MobileCLIPModelManager::DownloadFile> SpeechModelManager::downloadFiles()
{
    const QString base = baseURL() + QLatin1String(kRepository);
    const QString folder = QString::fromLatin1(kFolderName) + '/';
    // The float32 weights are about 290 MB; the tokenizer tables about 1 MB.
    using File = MobileCLIPModelManager::DownloadFile;
    return {
        File{base + kModelName, folder + kModelName, 290'403'936, MobileCLIPModelManager::kMaxModelBytes, 0, {}, true},
        File{base + kConfigName, folder + kConfigName, 2'000, kMaxConfigBytes, 0, {}, false},
        File{base + kVocabName, folder + kVocabName, 1'000'000, kMaxVocabBytes, 0, {}, false},
        File{base + kAddedTokensName, folder + kAddedTokensName, 35'000, kMaxAddedTokensBytes, 0, {}, false},
    };
}

QString SpeechModelManager::installDirectory()
{
    return MobileCLIPModelManager::modelsDirectory() + '/' + QLatin1String(kFolderName);
}

bool SpeechModelManager::isInstalled()
{
    const QDir dir(installDirectory());
    for (const char *name : kFiles)
        if (!QFileInfo(dir.filePath(QLatin1String(name))).isFile()) return false;
    return true;
}

std::optional<QString> SpeechModelManager::installedFault()
{
    if (!isInstalled()) return QStringLiteral("the speech model is not installed");
    return verifyFolder(installDirectory());
}

QString SpeechModelManager::helperProgram()
{
    if (isToolHidden("speech-helper")) return {};
    return findCompanionFile(QStringLiteral("lumenkite-speech"), QStringLiteral(LK_SPEECH_HELPER_PATH), true);
}

std::optional<QString> SpeechModelManager::verifyFolder(const QString &folder)
{
    const QDir dir(folder);
    // Checks run in order and stop at the first fault, so only one error text is ever returned.
    if (auto bad = MobileCLIPModelManager::verifyTensorLayout(dir.filePath(QLatin1String(kModelName)))) return bad;
    QJsonObject config, vocab, added;
    if (auto bad = readObject(dir.filePath(QLatin1String(kConfigName)), kMaxConfigBytes, &config)) return bad;
    // The head counts are in no tensor's shape: without them the model cannot be run.
    for (const char *key : {"encoder_attention_heads", "decoder_attention_heads"})
        if (config.value(QLatin1String(key)).toInteger(0) <= 0)
            return QStringLiteral("%1: lacks %2").arg(QLatin1String(kConfigName), QLatin1String(key));
    if (auto bad = readObject(dir.filePath(QLatin1String(kVocabName)), kMaxVocabBytes, &vocab)) return bad;
    if (auto bad = readObject(dir.filePath(QLatin1String(kAddedTokensName)), kMaxAddedTokensBytes, &added)) return bad;
    return std::nullopt;
}

std::optional<QString> SpeechModelManager::runCheck(const QString &program, const QString &folder,
                                                    const std::function<bool()> &cancelled)
{
    if (program.isEmpty()) return QStringLiteral("the speech helper program is missing");
    QProcess helper;
    ChildProcesses::keepOnlyStandardStreams(helper);
    helper.setProcessChannelMode(QProcess::SeparateChannels);
    helper.setStandardOutputFile(QProcess::nullDevice());
    helper.start(program, {QStringLiteral("check"), QStringLiteral("--model"), folder});
    if (!helper.waitForStarted(30'000)) return QStringLiteral("the speech helper does not start");
    // waitForFinished() returns false both on timeout and when no process is running; checking the
    // state ends the loop for the second case. Otherwise `cancelled` is polled about every 100 ms.
    while (!helper.waitForFinished(100)) {
        if (helper.state() == QProcess::NotRunning) break;
        if (cancelled && cancelled()) {
            helper.kill();
            // Waiting after kill() reaps the child before `helper` is destroyed.
            helper.waitForFinished(-1);
            // An empty text, unlike std::nullopt, means cancelled rather than passed, and unlike a
            // failure it carries no reason.
            return QString();
        }
    }
    if (helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == 0) return std::nullopt;
    // Only the last line of standard error is shown, where the helper's refusal reason is
    // expected. A crash takes precedence over it.
    const QList<QByteArray> lines = helper.readAllStandardError().trimmed().split('\n');
    const QString last = lines.isEmpty() ? QString() : QString::fromUtf8(lines.last()).trimmed();
    if (helper.exitStatus() != QProcess::NormalExit)
        return QStringLiteral("the speech model does not run: its helper crashed");
    return QStringLiteral("the speech model does not run: %1")
        .arg(last.isEmpty() ? QStringLiteral("its helper ended with code %1").arg(helper.exitCode()) : last);
}

std::optional<QString> SpeechModelManager::install(const QString &staged, const QString &aside)
{
    const QString installed = installDirectory();
    if (!QDir().mkpath(MobileCLIPModelManager::modelsDirectory()))
        return QStringLiteral("Cannot create %1").arg(MobileCLIPModelManager::modelsDirectory());
    // A leftover aside folder from an earlier attempt is removed first; otherwise moving the
    // installed folder there could fail.
    QDir(aside).removeRecursively();
    if (QFileInfo::exists(installed) && !QDir().rename(installed, aside))
        return QStringLiteral("Cannot move the installed speech model aside");
    // If the staged folder cannot be moved in, the previous model is restored from `aside`.
    if (!QDir().rename(staged, installed)) {
        undoInstall(aside);
        return QStringLiteral("Cannot install the speech model");
    }
    return std::nullopt;
}

void SpeechModelManager::undoInstall(const QString &aside)
{
    const QString installed = installDirectory();
    // The rename does not replace an existing target, so whatever sits at the install path is
    // removed before the aside folder is moved back.
    QDir(installed).removeRecursively();
    if (QFileInfo::exists(aside)) QDir().rename(aside, installed);
}
