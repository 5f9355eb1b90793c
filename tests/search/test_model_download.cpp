// The model download against a loopback server: fetch, checks, fusing by the helper and the
// swap into the models folder; every failure leaves the installed model as it was and no
// staging folder behind.

#include "ClipFixtures.h"

#include "library/L10n.h"
#include "search/MobileCLIPModelDownload.h"
#include "search/SpeechModelManager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <map>

#include <sys/resource.h>

namespace {

// Serves fixed answers by path; at most kMaxRequests requests, then it stops listening.
class LoopbackServer : public QObject
{
public:
    // One canned answer, chosen in serve() by exact request path; a path with no entry gets a 404
    // whose body is "missing".
    struct Route {
        int status = 200;
        QByteArray body;
        QByteArray location{};   // a redirect's target
        // When this is 0 or more it goes into the Content-Length header and the body is cut to it
        // with left(). A body shorter than the declared length is sent whole, so the client sees
        // the connection close early. The short-body case sends half the model while declaring its
        // full size.
        qint64 declaredLength = -1; // a Content-Length other than the body's (short body)
        bool stall = false;      // send part of the body and keep the connection open
        bool noLength = false;   // no Content-Length: the body ends when the connection closes
    };
    // Builds a plain answer with no redirect, a true length, no stall and a Content-Length header.
    // The brace-initialised routes in the tests fill the fields in declaration order instead.
    static Route answer(int status, const QByteArray &body)
    {
        Route r;
        r.status = status;
        r.body = body;
        return r;
    }
    // Once this many requests have arrived, serve() closes the listening socket. Connections that
    // are already open are still answered, but later connection attempts are refused.
    static constexpr int kMaxRequests = 16;

    // Listening on port 0 lets the system pick a free port, which base() then reads back. Each
    // test's SetUp makes a new server, so every test gets its own port.
    LoopbackServer()
    {
        EXPECT_TRUE(m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        // One newConnection signal can stand for several queued connections, so the loop takes
        // them all. Each socket is answered on readyRead and freed with deleteLater once it
        // disconnects.
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
                connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                    // Counted so the cancel test can wait until the client has really dropped its
                    // connection.
                    ++disconnects;
                    socket->deleteLater();
                });
            }
        });
    }
    // No trailing slash. Every route path starts with '/', so base() + path is a full URL, as the
    // redirect's Location shows.
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    // Keys are exact request paths including the leading slash; query strings are not stripped.
    std::map<QString, Route> routes;
    // Both lists grow in arrival order and are never reset by the server itself; tests clear
    // requested between runs.
    QStringList requested, userAgents;
    int disconnects = 0;

private:
    // Gathers bytes per socket until the blank line that ends the headers, then answers once and
    // ignores any request body. Each route is answered either fully followed by a close, or
    // stalled.
    void serve(QTcpSocket *socket)
    {
        QByteArray &buffer = m_pending[socket];
        buffer += socket->readAll();
        // A header that arrives over several readyRead signals stays buffered until its end is
        // seen.
        if (!buffer.contains("\r\n\r\n")) return;
        // Splitting on '\n' leaves a '\r' on each line. The path is the second space-separated
        // token of the request line, so "GET /a/b HTTP/1.1" gives "/a/b".
        const QList<QByteArray> lines = buffer.split('\n');
        buffer.clear();
        const QString path = QString::fromLatin1(lines[0].split(' ').value(1));
        for (const QByteArray &line : lines)
            if (line.toLower().startsWith("user-agent:")) userAgents << QString::fromLatin1(line.mid(11).trimmed());
        requested << path;
        // The request that reaches the limit is still answered below.
        if (requested.size() >= kMaxRequests) m_server.close();
        auto it = routes.find(path);
        Route route = it != routes.end() ? it->second : answer(404, "missing");
        // The reason phrase is a fixed placeholder; only the status code matters to the client.
        QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + " X\r\n";
        if (!route.location.isEmpty()) head += "Location: " + route.location + "\r\n";
        const qint64 length = route.declaredLength >= 0 ? route.declaredLength : route.body.size();
        // With noLength the body's end is known only when the connection closes, which is how the
        // over-long, unannounced cases reach the client.
        if (!route.noLength) head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head);
        // A stalled route sends only the first quarter of the body and returns without
        // disconnecting. The socket stays open until the client gives up or cancels.
        if (route.stall) {
            socket->write(route.body.left(route.body.size() / 4));
            return;
        }
        socket->write(route.declaredLength >= 0 ? route.body.left(route.declaredLength) : route.body);
        // disconnectFromHost waits until the queued data is written, so the whole answer reaches
        // the client before the close.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_pending;
};

// Yields an empty array when the file cannot be opened, so comparing against an absent file fails
// unless the other side is also empty.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The tiny model with its header changed by `edit` and its data by `patch`.
QByteArray editedModel(const std::function<void(QJsonObject &)> &edit,
                       const std::function<void(QByteArray &, const QJsonObject &)> &patch = {})
{
    // Uses the safetensors layout: an 8-byte little-endian header length, the JSON header, then
    // the tensor data.
    const QByteArray all = readFile(clipfix::tinyModel());
    quint64 n = 0;
    // Reads the length prefix from byte 7 down to byte 0, which decodes it little-endian. For
    // example, bytes 10 01 00 00 00 00 00 00 give 0x0110 = 272.
    for (int i = 7; i >= 0; --i) n = (n << 8) | uchar(all[i]);
    QJsonObject header = QJsonDocument::fromJson(all.mid(8, qsizetype(n))).object();
    // Tensor data_offsets in the header count from the start of this data block, so a patch can
    // index into data directly with them.
    QByteArray data = all.mid(8 + qsizetype(n));
    if (edit) edit(header);
    if (patch) patch(data, header);
    // Compact re-serialisation usually changes the header's length, so the prefix is rewritten
    // from the new JSON size. The data block is kept as is, so offsets stay valid unless the edit
    // changes them.
    const QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
    QByteArray out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = char((quint64(json.size()) >> (8 * i)) & 0xff);
    return out + json + data;
}

// Request paths the download must ask for, relative to the configured bases; the tests compare
// server->requested against them verbatim.
const QString kModelPath = "/apple/MobileCLIP-S2-OpenCLIP/resolve/a406a1bd0b882b27509e608f3cb199de52010c4d/open_clip_model.safetensors";
const QString kVocabPath = "/openai/CLIP/main/clip/bpe_simple_vocab_16e6.txt.gz";
// Ends in '/' so the speech file names can be appended directly to form each route.
const QString kSpeechPath = "/openai/whisper-base/resolve/main/";

// Resolves fixture names under the test data folder; cleanPath folds any doubled separators.
QString whisperFixture(const QString &name) { return QDir::cleanPath(LK_TEST_DATA_DIR "/whisper/" + name); }
// The speech model's files as the tiny fixture model has them.
const std::map<QString, QString> kSpeechFiles = {{"model.safetensors", "tiny-whisper.safetensors"},
                                                 {"config.json", "config.json"},
                                                 {"vocab.json", "vocab.json"},
                                                 {"added_tokens.json", "added_tokens.json"}};

// Every test installs into and wipes this same folder, so the tests depend on SetUp, TearDown and
// explicit removals to start clean.
QString models() { return MobileCLIPModelManager::modelsDirectory(); }

// Stand-ins for a working install: three files whose bytes the test knows.
void installOldModel()
{
    // The contents "old <name>" are not a valid model. That lets the "not a model" case reuse
    // this, and lets oldModelIntact tell these bytes apart from any real install.
    QDir().mkpath(models());
    for (const char *name : {MobileCLIPModelManager::kImageModelName, MobileCLIPModelManager::kTextModelName,
                             MobileCLIPModelManager::kVocabName}) {
        QFile f(models() + "/" + name);
        // ASSERT_TRUE in a void helper only returns from the helper; the calling test goes on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray("old ") + name);
    }
}

// Byte-for-byte check of all three files. A missing file reads as empty and fails the check, as
// does a replaced one.
bool oldModelIntact()
{
    for (const char *name : {MobileCLIPModelManager::kImageModelName, MobileCLIPModelManager::kTextModelName,
                             MobileCLIPModelManager::kVocabName})
        if (readFile(models() + "/" + name) != QByteArray("old ") + name) return false;
    return true;
}

QStringList stagingFolders()
{
    // QDir::Hidden is needed because the staging folder names begin with a dot and would otherwise
    // be skipped.
    return QDir(models()).entryList({".download-*"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

class ModelDownloadTest : public ::testing::Test {
protected:
    // Gives each test an empty models folder and a new server serving all seven files. The three
    // base-URL settings point at that server, so no real network is used.
    void SetUp() override
    {
        QDir(models()).removeRecursively();
        server = std::make_unique<LoopbackServer>();
        // The model and vocabulary routes are answered with the exact fixture bytes. Byte counts
        // in the tests are therefore sums of these bodies.
        server->routes[kModelPath] = LoopbackServer::answer(200, readFile(clipfix::tinyModel()));
        server->routes[kVocabPath] = LoopbackServer::answer(200, readFile(clipfix::file("bpe_simple_vocab_16e6.txt.gz")));
        for (const auto &[name, fixture] : kSpeechFiles) server->routes[kSpeechPath + name] = LoopbackServer::answer(200, readFile(whisperFixture(fixture)));
        // The default QSettings constructor uses the application's organisation and name, so the
        // download reads these same keys.
        QSettings().setValue(MobileCLIPModelManager::kModelBaseURLKey, server->base());
        QSettings().setValue(MobileCLIPModelManager::kVocabularyBaseURLKey, server->base() + "/");
        QSettings().setValue(SpeechModelManager::kBaseURLKey, server->base());
        // Stands in for the speech helper's check of the model it is to run.
        speechHelper = lktest::writeScript(lktest::sandboxRoot() + "/speech-helper/lumenkite-speech",
                                           "[ \"$1\" = check ] && [ -f \"$3/model.safetensors\" ] && exit 0\nexit 1");
    }
    // The download is destroyed before the folder it works in is removed. The shared service is
    // reset so a model loaded by one test is not seen by the next.
    void TearDown() override
    {
        download.reset();
        QSettings().remove(MobileCLIPModelManager::kModelBaseURLKey);
        QSettings().remove(MobileCLIPModelManager::kVocabularyBaseURLKey);
        QSettings().remove(SpeechModelManager::kBaseURLKey);
        QDir(models()).removeRecursively();
        MobileCLIPService::resetShared();
    }
    // Runs a download to its end (or until `stop` says so after an event).
    void run(const std::function<bool(const ModelDownloadEvent &)> &stop = {})
    {
        download = std::make_unique<MobileCLIPModelDownload>(
            MobileCLIPModelDownload::Options{clipHelper, clipfix::kTinyHeads, speechHelper, 1500}, [this, stop](const ModelDownloadEvent &e) {
                events.push_back(e);
                // At the first compiling event, looks for a staging folder that already holds the
                // fetched model file. Finding one shows the work happens inside the models folder
                // rather than elsewhere.
                if (e.kind == ModelDownloadEvent::Kind::compiling && stagingSeen.isEmpty()) {
                    for (const QString &s : stagingFolders())
                        if (QFile::exists(models() + "/" + s + "/open_clip_model.safetensors")) stagingSeen = s;
                }
                // Cancelling from inside the event callback is how the cancel test stops a
                // download at its first progress report.
                if (stop && stop(e)) download->cancel();
            });
        download->start();
        // Waits up to 120000 ms. On timeout the ASSERT returns only from run(), and the test's
        // later checks then fail on the events gathered so far.
        ASSERT_TRUE(lktest::waitFor([this] { return download->isFinished(); }, 120000));
    }
    // Null when no event arrived; tests assert on it before dereferencing.
    const ModelDownloadEvent *last() const { return events.empty() ? nullptr : &events.back(); }

    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<MobileCLIPModelDownload> download;
    std::vector<ModelDownloadEvent> events;
    QString stagingSeen;
    QString speechHelper;
    // Tests may set this to a script; an empty value leaves the choice of helper to the download.
    QString clipHelper; // the one of the build when empty
};

// Through a redirect, over an older install: fused towers and the vocabulary replace it, the
// work happened in a staging folder inside the models folder, and the service loads the result.
TEST_F(ModelDownloadTest, InstallsThroughARedirectOverAnOlderModel)
{
    installOldModel();
    // Only the model base moves. The route under "/moved" answers 302 with an absolute Location
    // back to the real path, so the download must follow the redirect.
    QSettings().setValue(MobileCLIPModelManager::kModelBaseURLKey, server->base() + "/moved");
    // Brace initialisation fills status, body and location in declaration order; the body is
    // empty.
    server->routes["/moved" + kModelPath] = {302, {}, (server->base() + kModelPath).toLatin1()};
    run();
    ASSERT_TRUE(last());
    ASSERT_EQ(last()->kind, ModelDownloadEvent::Kind::completed) << last()->text.toStdString();
    // The files are fetched one after another in this order, and the redirected model costs two
    // requests.
    EXPECT_EQ(server->requested, (QStringList{"/moved" + kModelPath, kModelPath, kVocabPath, kSpeechPath + "model.safetensors",
                                              kSpeechPath + "config.json", kSpeechPath + "vocab.json",
                                              kSpeechPath + "added_tokens.json"}));
    EXPECT_EQ(server->userAgents.value(0), "Lumenkite/1.0 (Linux)");

    double previous = 0;
    bool compiled = false;
    // Progress must never go down, never pass 0.92, and never come after a compiling event. 0.92
    // is the share of the bar the byte transfer takes.
    for (const ModelDownloadEvent &e : events) {
        if (e.kind == ModelDownloadEvent::Kind::progress) {
            EXPECT_FALSE(compiled) << "progress after the compiling steps";
            EXPECT_GE(e.fraction, previous);
            EXPECT_LE(e.fraction, 0.92);
            previous = e.fraction;
        }
        compiled |= e.kind == ModelDownloadEvent::Kind::compiling;
    }
    // Reaching exactly 0.92 shows the transfer phase ended at its full share.
    EXPECT_DOUBLE_EQ(previous, 0.92);
    // The byte counts cover both models.
    qint64 allBytes = 0;
    // Summing only 200 routes leaves out the 302 answer, so allBytes is the model, the vocabulary
    // and the four speech files.
    for (const auto &[path, route] : server->routes)
        if (route.status == 200) allBytes += route.body.size();
    const auto lastProgress = std::find_if(events.rbegin(), events.rend(), [](const ModelDownloadEvent &e) {
        return e.kind == ModelDownloadEvent::Kind::progress;
    });
    ASSERT_NE(lastProgress, events.rend());
    EXPECT_EQ(lastProgress->totalBytes, allBytes);
    EXPECT_EQ(lastProgress->downloadedBytes, allBytes);
    EXPECT_TRUE(compiled);
    EXPECT_FALSE(stagingSeen.isEmpty()) << "no staging folder inside the models folder";
    EXPECT_TRUE(stagingFolders().isEmpty());

    EXPECT_TRUE(MobileCLIPModelManager::isInstalled());
    // The old bytes are gone, so the swap replaced every item rather than leaving one behind.
    EXPECT_FALSE(oldModelIntact());
    EXPECT_EQ(readFile(models() + "/bpe_simple_vocab_16e6.txt"), readFile(clipfix::vocabulary()));
    // An empty result means the check found no fault in the installed image tower.
    EXPECT_FALSE(MobileCLIPModelManager::verifyTensorFile(models() + "/" + MobileCLIPModelManager::kImageModelName));
    EXPECT_EQ(last()->installedBytes, MobileCLIPModelManager::installedSizeBytes());
    EXPECT_TRUE(MobileCLIPService::shared());
    // The labels' prompts were made by the install, so the first indexing run does not wait for them.
    EXPECT_TRUE(QFile::exists(models() + "/" + MobileCLIPModelManager::kLabelPromptsName));
    // The speech model in its own folder beside the CLIP items, counted in the installed size.
    ASSERT_TRUE(SpeechModelManager::isInstalled());
    qint64 speechBytes = 0;
    for (const auto &[name, fixture] : kSpeechFiles) {
        const QString installed = SpeechModelManager::installDirectory() + "/" + name;
        EXPECT_EQ(readFile(installed), readFile(whisperFixture(fixture))) << name.toStdString();
        speechBytes += QFileInfo(installed).size();
    }
    // The reported installed size includes at least the speech files and the text tower.
    EXPECT_GT(last()->installedBytes, speechBytes + QFileInfo(models() + "/" + MobileCLIPModelManager::kTextModelName).size());
}

// A model missing beside a sound one (a scene model installed before the speech model
// existed, or the other way round) is fetched alone: only its files are requested, the byte
// counts cover only them, and what was installed stays byte for byte. A scene model whose
// files are not a model is fetched again.
TEST_F(ModelDownloadTest, FetchesOnlyTheMissingModel)
{
    // A first full install sets the baseline. Each case below damages that state, and the cases
    // run in order on top of one another.
    run();
    ASSERT_TRUE(last());
    ASSERT_EQ(last()->kind, ModelDownloadEvent::Kind::completed) << last()->text.toStdString();
    // Records name → bytes for the regular files directly in a folder. Subfolders, hidden files
    // and staging folders are not included.
    const auto snapshot = [](const QString &folder) {
        std::map<QString, QByteArray> files;
        for (const QString &name : QDir(folder).entryList(QDir::Files)) files[name] = readFile(folder + "/" + name);
        return files;
    };
    const auto installedCLIP = snapshot(models());
    const auto installedSpeech = snapshot(SpeechModelManager::installDirectory());
    ASSERT_TRUE(installedCLIP.count(MobileCLIPModelManager::kImageModelName));
    const QStringList clipPaths{kModelPath, kVocabPath};
    QStringList speechPaths;
    for (const char *name : {"model.safetensors", "config.json", "vocab.json", "added_tokens.json"}) speechPaths << kSpeechPath + name;

    struct Case {
        const char *name;
        std::function<void()> damage;
        QStringList requested;
    };
    // The order matters. Each run restores what its case damaged, so the next case starts from a
    // full install again.
    const std::vector<Case> cases = {
        {"speech model missing", [] { QDir(SpeechModelManager::installDirectory()).removeRecursively(); }, speechPaths},
        {"speech tokenizer missing", [] { QFile::remove(SpeechModelManager::installDirectory() + "/added_tokens.json"); }, speechPaths},
        {"scene model missing", [] {
             for (const char *name : {MobileCLIPModelManager::kImageModelName, MobileCLIPModelManager::kTextModelName,
                                      MobileCLIPModelManager::kVocabName, MobileCLIPModelManager::kLabelPromptsName})
                 QFile::remove(models() + "/" + name);
         }, clipPaths},
        {"scene model's files are not a model", [] { installOldModel(); }, clipPaths},
        {"both sound: both fetched anew", [] {}, clipPaths + speechPaths},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        server->requested.clear();
        events.clear();
        run();
        ASSERT_TRUE(last());
        ASSERT_EQ(last()->kind, ModelDownloadEvent::Kind::completed) << last()->text.toStdString();
        EXPECT_EQ(server->requested, c.requested);
        qint64 fetched = 0;
        // Expected totals are the sums of the bodies of the routes this case should fetch, so a
        // run that fetches extra files shows up in the byte counts.
        for (const QString &path : c.requested) fetched += server->routes[path].body.size();
        const auto lastProgress = std::find_if(events.rbegin(), events.rend(), [](const ModelDownloadEvent &e) {
            return e.kind == ModelDownloadEvent::Kind::progress;
        });
        ASSERT_NE(lastProgress, events.rend());
        EXPECT_EQ(lastProgress->totalBytes, fetched);
        EXPECT_EQ(lastProgress->downloadedBytes, fetched);
        EXPECT_DOUBLE_EQ(lastProgress->fraction, 0.92);
        // The speech files are the server's as they were; a scene model not fetched is the very
        // same (the fused towers, the vocabulary and the labels' prompts), one fetched is sound.
        EXPECT_EQ(snapshot(SpeechModelManager::installDirectory()), installedSpeech);
        // Only a scene model that was not fetched again must be unchanged; a fetched one is
        // freshly fused and may differ byte for byte.
        if (!c.requested.contains(kModelPath)) {
            EXPECT_EQ(snapshot(models()), installedCLIP);
        }
        EXPECT_FALSE(MobileCLIPModelManager::installedFault());
        EXPECT_FALSE(SpeechModelManager::installedFault());
        // The completed event names and sizes only what this run installed.
        const bool scene = c.requested.contains(kModelPath), speech = c.requested.contains(speechPaths.first());
        // The scene model's size is the whole install minus the speech folder. With a total of 100
        // and a speech folder of 30, a scene-only run reports 70 and a speech-only run reports 30.
        const qint64 speechBytes = MobileCLIPModelManager::installedSizeBytes(SpeechModelManager::installDirectory());
        EXPECT_EQ(last()->sceneModel, scene);
        EXPECT_EQ(last()->speechModel, speech);
        EXPECT_EQ(last()->installedBytes, (scene ? MobileCLIPModelManager::installedSizeBytes() - speechBytes : 0) +
                                              (speech ? speechBytes : 0));
        EXPECT_TRUE(MobileCLIPService::shared());
        EXPECT_TRUE(stagingFolders().isEmpty());
    }
}

// Base addresses of files on disk (a mirror copied by hand) install as a server's do.
TEST_F(ModelDownloadTest, InstallsFromFileAddresses)
{
    const QString mirror = lktest::sandboxRoot() + "/mirror";
    // Copies every route's body to the same relative path under the mirror, so the file base
    // resolves paths just as the server did.
    for (const auto &[path, route] : server->routes) {
        QDir().mkpath(QFileInfo(mirror + path).path());
        QFile f(mirror + path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(route.body);
    }
    // fromLocalFile yields a file: URL without a trailing slash. It is used unchanged for all
    // three bases, including the vocabulary base that has a slash in SetUp.
    const QString base = QUrl::fromLocalFile(mirror).toString();
    QSettings().setValue(MobileCLIPModelManager::kModelBaseURLKey, base);
    QSettings().setValue(MobileCLIPModelManager::kVocabularyBaseURLKey, base);
    QSettings().setValue(SpeechModelManager::kBaseURLKey, base);
    run();
    ASSERT_TRUE(last());
    ASSERT_EQ(last()->kind, ModelDownloadEvent::Kind::completed) << last()->text.toStdString();
    // Nothing reaches the loopback server, so every file came from disk.
    EXPECT_TRUE(server->requested.isEmpty());
    EXPECT_TRUE(MobileCLIPModelManager::isInstalled());
    EXPECT_TRUE(SpeechModelManager::isInstalled());
    EXPECT_EQ(readFile(models() + "/bpe_simple_vocab_16e6.txt"), readFile(clipfix::vocabulary()));
    QDir(mirror).removeRecursively();
}

// A staging folder a killed download left is not installed size, and the start-up sweep
// removes it while a download of this run keeps its own.
TEST_F(ModelDownloadTest, StagingFoldersAreNotInstalledAndAreSweptAtStart)
{
    installOldModel();
    const qint64 installed = MobileCLIPModelManager::installedSizeBytes();
    const QString killed = MobileCLIPModelManager::makeStagingFolder();
    // A large file left in a staging folder must not count toward the installed size.
    ASSERT_TRUE(lktest::writeSizedFile(killed + "/open_clip_model.safetensors", 300'000'000));
    EXPECT_EQ(MobileCLIPModelManager::installedSizeBytes(), installed);
    // Backdates the folder's time to two hours ago, older than the one-hour cutoff passed to the
    // sweep.
    ASSERT_EQ(lktest::runProgram("touch", {"-d", "2 hours ago", killed}), 0);
    // Made just now, so it is newer than the cutoff and must survive.
    const QString live = MobileCLIPModelManager::makeStagingFolder();
    // As old, but the download of another copy of the program that still runs: it stays. One
    // whose process has ended goes.
    QProcess other, ended;
    // sleep keeps a live process id for the folder that must stay; true has exited, so its id
    // names no running process.
    other.start("sleep", {"60"});
    ended.start("true", {});
    ASSERT_TRUE(other.waitForStarted() && ended.waitForFinished());
    // The owner file is written before the touch because writing it updates the folder's time,
    // which would otherwise make the folder look recent.
    const auto ownedBy = [](qint64 pid) {
        const QString folder = MobileCLIPModelManager::makeStagingFolder();
        QFile owner(folder + "/.owner");
        EXPECT_TRUE(owner.open(QIODevice::WriteOnly | QIODevice::Truncate));
        owner.write(QByteArray::number(pid) + "\n");
        owner.close();
        EXPECT_EQ(lktest::runProgram("touch", {"-d", "2 hours ago", folder}), 0);
        return folder;
    };
    const QString held = ownedBy(other.processId());
    ownedBy(ended.processId());
    // With a cutoff of one hour ago, the two aged folders without a living owner go: the killed
    // one and the one owned by the ended process. The recent folder and the one held by the
    // sleeping process stay.
    MobileCLIPModelManager::sweepStagingFolders(QDateTime::currentDateTime().addSecs(-3600));
    QStringList kept{QFileInfo(live).fileName(), QFileInfo(held).fileName()};
    kept.sort();
    QStringList found = stagingFolders();
    found.sort();
    EXPECT_EQ(found, kept);
    // Ends the sleeping process so it does not outlive the test.
    other.kill();
    other.waitForFinished();
    EXPECT_TRUE(oldModelIntact());
}

// Each fault ends in one failure event naming it in the interface language, the older model
// untouched, nothing staged.
TEST_F(ModelDownloadTest, FailuresKeepTheInstalledModel)
{
    const QByteArray emptyGzip = QByteArray::fromHex("1f8b08000000000000030300000000000000000000");
    const QByteArray model = readFile(clipfix::tinyModel());
    struct Case {
        const char *name;
        std::function<void(LoopbackServer &)> setUp;
        QString message;
        AppLanguage language = AppLanguage::en;
    };
    // Each case names the fault, changes the server or a helper, and gives a piece of text the
    // failure event must contain.
    const std::vector<Case> cases = {
        {"missing model", [](LoopbackServer &s) { s.routes.erase(kModelPath); },
         L10n::text("ai.serverAnswer", AppLanguage::en) + " HTTP 404"},
        {"missing model, German interface", [](LoopbackServer &s) { s.routes.erase(kModelPath); },
         L10n::text("ai.serverAnswer", AppLanguage::de) + " HTTP 404", AppLanguage::de},
        {"short body", [&](LoopbackServer &s) { s.routes[kModelPath] = {200, model.left(model.size() / 2), {}, model.size()}; }, "open_clip_model"},
        {"empty gzip", [&](LoopbackServer &s) { s.routes[kVocabPath] = LoopbackServer::answer(200, emptyGzip); }, "received 21 bytes, not the 1356917"},
        {"truncated gzip", [](LoopbackServer &s) { s.routes[kVocabPath].body.chop(1000); }, "received 1355917 bytes"},
        {"missing vocabulary, Japanese interface", [](LoopbackServer &s) { s.routes.erase(kVocabPath); },
         L10n::text("ai.serverAnswer", AppLanguage::ja) + " HTTP 404", AppLanguage::ja},
        {"vocabulary longer than the published one", [](LoopbackServer &s) { s.routes[kVocabPath].body += QByteArray(3 << 20, 'x'); },
         "the server announces 4502645 bytes, but the file is at most 1356917 bytes"},
        {"vocabulary longer, unannounced", [](LoopbackServer &s) {
             s.routes[kVocabPath].body += QByteArray(3 << 20, 'x');
             // Without a length header, the excess is only found while reading, so the message
             // differs from the announced case.
             s.routes[kVocabPath].noLength = true;
         }, "the server sent more than the file holds (at most 1356917 bytes)"},
        {"vocabulary of the right size, other bytes", [](LoopbackServer &s) { s.routes[kVocabPath].body[5000] ^= 1; },
         "its contents are not the published file's"},
        {"bytes after the last tensor, unannounced", [&](LoopbackServer &s) {
             // Zeros after the last tensor, sent without a length, must be refused once the
             // reading passes the model's size.
             s.routes[kModelPath] = LoopbackServer::answer(200, model + QByteArray(100000, '\0'));
             s.routes[kModelPath].noLength = true;
         }, QStringLiteral("the server sent more than the file holds (at most %1 bytes)").arg(model.size())},
        {"speech model longer than its header says", [](LoopbackServer &s) { s.routes[kSpeechPath + "model.safetensors"].body += "trailing"; },
         "at most 14830496 bytes"},
        {"speech model stalls", [](LoopbackServer &s) { s.routes[kSpeechPath + "model.safetensors"].stall = true; },
         "model.safetensors: the server stopped sending"},
        {"speech configuration without head counts", [](LoopbackServer &s) {
             s.routes[kSpeechPath + "config.json"].body = R"({"d_model": 64, "decoder_attention_heads": 4})";
         }, "config.json: lacks encoder_attention_heads"},
        {"missing speech tokenizer", [](LoopbackServer &s) { s.routes.erase(kSpeechPath + "added_tokens.json"); }, " HTTP 404"},
        {"CLIP towers that fuse but do not load", [this](LoopbackServer &) {
             // The script passes only "fuse" calls to the real helper and exits 1 for any other
             // command. Fusing works, but the later load check fails.
             clipHelper = lktest::writeScript(lktest::sandboxRoot() + "/clip-helper/lumenkite-clip",
                                              "[ \"$1\" = fuse ] && exec '" + MobileCLIPService::helperProgram() + "' \"$@\"\nexit 1");
         }, "the model helper cannot load the prepared towers"},
        {"speech model that does not run", [this](LoopbackServer &) {
             // The helper fails with two lines on stderr; the expected message quotes only the
             // last one.
             lktest::writeScript(speechHelper, "echo 'loading model.safetensors' >&2\n"
                                               "echo 'model.decoder.embed_tokens.weight holds values that are not finite' >&2\nexit 3");
         }, "the speech model does not run: model.decoder.embed_tokens.weight holds values that are not finite"},
        {"model without a key", [](LoopbackServer &s) {
             s.routes[kModelPath].body = editedModel([](QJsonObject &h) { h.remove("text.text_projection"); });
         }, "text.text_projection"},
    };
    // SetUp runs again for every case, giving a new server and an empty models folder. clipHelper
    // is cleared afterwards so a script set by an earlier case is not used.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        clipHelper.clear();
        // The interface language is stored under an explicit organisation and application name and
        // removed after each case.
        QSettings("Lumenkite", "Lumenkite").setValue("Lumenkite.language", AppLanguageInfo::rawValue(c.language));
        installOldModel();
        c.setUp(*server);
        events.clear();
        run();
        ASSERT_TRUE(last());
        EXPECT_EQ(last()->kind, ModelDownloadEvent::Kind::failed);
        EXPECT_TRUE(last()->text.startsWith(L10n::text("ai.downloadFailed", c.language))) << last()->text.toStdString();
        EXPECT_TRUE(last()->text.contains(c.message)) << last()->text.toStdString();
        // Exactly one terminal event: a failure is neither reported twice nor followed by a
        // completion.
        EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const ModelDownloadEvent &e) {
                      return e.kind == ModelDownloadEvent::Kind::failed || e.kind == ModelDownloadEvent::Kind::completed;
                  }), 1);
        EXPECT_TRUE(oldModelIntact());
        EXPECT_FALSE(SpeechModelManager::isInstalled());
        EXPECT_TRUE(stagingFolders().isEmpty());
        QSettings("Lumenkite", "Lumenkite").remove("Lumenkite.language");
        // Each case tears down its own download and settings; the framework's TearDown then runs
        // once more at the end of the test.
        TearDown();
    }
}

// A write that fails while the model arrives (a file size limit stands in for a full disk):
// the message gives the system's reason, and the old model stays.
TEST_F(ModelDownloadTest, AWriteFailureSaysWhyAndKeepsTheOldModel)
{
    installOldModel();
    rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG ("File too large") instead of
    // ending the process.
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // 1 MiB; the model is written past this limit, so its write fails first.
    small.rlim_cur = 1 << 20; // the tiny model is several times larger
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    run();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldSignal);
    ASSERT_TRUE(last());
    EXPECT_EQ(last()->kind, ModelDownloadEvent::Kind::failed);
    EXPECT_TRUE(last()->text.contains("open_clip_model.safetensors: File too large")) << last()->text.toStdString();
    EXPECT_TRUE(oldModelIntact());
    EXPECT_TRUE(stagingFolders().isEmpty());
}

// A body that never ends, cancelled at its first bytes: the connection closes, nothing more is
// reported, nothing is installed and the staging folder is gone.
TEST_F(ModelDownloadTest, CancelledSlowBodyLeavesNothing)
{
    server->routes[kModelPath].stall = true;
    // Cancels at the first progress event, while the stalled body is still arriving.
    run([](const ModelDownloadEvent &e) { return e.kind == ModelDownloadEvent::Kind::progress; });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ModelDownloadEvent::Kind::progress);
    // The server only counts a disconnect once the client closes, so this shows that cancelling
    // drops the connection.
    EXPECT_TRUE(lktest::waitFor([this] { return server->disconnects >= 1; }));
    // Lets any late queued signals run, so an event reported after the cancel would show up in the
    // count.
    QCoreApplication::processEvents();
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(stagingFolders().isEmpty());
    EXPECT_FALSE(MobileCLIPModelManager::isInstalled());
}

// The model file checks: any fault found before anything is installed.
TEST(ModelFileChecks, RejectsBrokenModels)
{
    const QString dir = lktest::sandboxRoot() + "/model-checks";
    QDir().mkpath(dir);
    // Puts a quiet NaN in the first four bytes of the named tensor's data. The start offset is
    // relative to the data block, and a 4-byte float element is assumed.
    const auto nanInto = [](const char *key) {
        return [key](QByteArray &data, const QJsonObject &h) {
            const qint64 at = h.value(key).toObject().value("data_offsets").toArray()[0].toInteger();
            const float nan = std::numeric_limits<float>::quiet_NaN();
            std::memcpy(data.data() + at, &nan, 4);
        };
    };
    struct Case {
        const char *name;
        QByteArray bytes;
        const char *message; // empty: accepted
    };
    const QByteArray good = readFile(clipfix::tinyModel());
    const std::vector<Case> cases = {
        {"fixture", good, ""},
        {"truncated", good.left(good.size() - 100), "inside the file"},
        {"bytes after the last tensor", good + QByteArray(16, '\0'), "16 bytes follow the last tensor"},
        {"header longer than the file", good.left(200), "header length"},
        {"not finite", editedModel({}, nanInto("visual.trunk.head.fc.weight")), "not finite"},
        {"missing key", editedModel([](QJsonObject &h) { h.remove("text.token_embedding.weight"); }), "lacks text.token_embedding.weight"},
        {"shapes disagree", editedModel([](QJsonObject &h) {
             QJsonObject t = h.value("text.ln_final.bias").toObject();
             t["shape"] = QJsonArray{8};
             // Shape [8] with an end offset of start + 32 (8 values × 4 bytes) keeps the tensor's
             // byte size consistent with its shape. Only the expected shape check can reject it.
             t["data_offsets"] = QJsonArray{t["data_offsets"].toArray()[0], t["data_offsets"].toArray()[0].toInteger() + 32};
             h["text.ln_final.bias"] = t;
         }), "unexpected shape"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir + "/model.safetensors";
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.bytes);
        f.close();
        const std::optional<QString> error = MobileCLIPModelManager::verifyModelFile(path);
        if (!*c.message) {
            EXPECT_FALSE(error) << error->toStdString();
        } else {
            ASSERT_TRUE(error);
            EXPECT_TRUE(error->contains(c.message)) << error->toStdString();
        }
    }
}

// The swap with a failure injected at each rename: the older items come back (or, with no
// older install, nothing is left half installed); without a failure the new items are in place.
TEST(ModelInstallSwap, RestoresTheOldItemsOnAnyFailedRename)
{
    // With an older install the swap makes twice as many renames as with none, presumably moving
    // the old items aside as well as the new ones in.
    for (const bool hadOld : {true, false}) {
        const int renames = hadOld ? 6 : 3;
        // failAt = -1 injects no failure; 0 to renames − 1 make that numbered call to the rename
        // callback fail.
        for (int failAt = -1; failAt < renames; ++failAt) {
            SCOPED_TRACE(QStringLiteral("old %1, failing rename %2").arg(hadOld).arg(failAt).toStdString());
            QDir(models()).removeRecursively();
            if (hadOld) installOldModel();
            const QString staged = models() + "/.download-test/install";
            QDir().mkpath(staged);
            for (const char *name : {MobileCLIPModelManager::kImageModelName, MobileCLIPModelManager::kTextModelName,
                                     MobileCLIPModelManager::kVocabName}) {
                QFile f(staged + "/" + name);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(QByteArray("new ") + name);
            }
            int calls = 0;
            const auto error = MobileCLIPModelManager::installItems(staged, models(), [&](const QString &a, const QString &b) {
                // calls++ runs on every call, so only the chosen call fails, without renaming. Any
                // calls after it, including the ones that put things back, really rename.
                return calls++ != failAt && QFile::rename(a, b);
            });
            EXPECT_EQ(bool(error), failAt >= 0);
            if (failAt < 0) {
                // A clean swap uses exactly the expected number of renames.
                EXPECT_EQ(calls, renames);
                EXPECT_EQ(readFile(models() + "/" + MobileCLIPModelManager::kTextModelName),
                          QByteArray("new ") + MobileCLIPModelManager::kTextModelName);
                EXPECT_TRUE(MobileCLIPModelManager::isInstalled());
            } else if (hadOld) {
                EXPECT_TRUE(oldModelIntact());
            } else {
                for (const char *name : {MobileCLIPModelManager::kImageModelName, MobileCLIPModelManager::kTextModelName,
                                         MobileCLIPModelManager::kVocabName})
                    EXPECT_FALSE(QFile::exists(models() + "/" + name)) << name;
            }
        }
    }
    QDir(models()).removeRecursively();
}

TEST(ModelVocabulary, InflatesAndCountsMerges)
{
    QString error;
    // gunzip returns an empty optional on failure and puts the reason in the error string.
    const auto vocab = MobileCLIPModelManager::gunzip(readFile(clipfix::file("bpe_simple_vocab_16e6.txt.gz")), &error);
    ASSERT_TRUE(vocab) << error.toStdString();
    EXPECT_GE(MobileCLIPModelManager::countMergeLines(*vocab), MobileCLIPModelManager::kRequiredMergeLines);
    EXPECT_FALSE(MobileCLIPModelManager::gunzip("not gzip at all", &error));
    // With no language given, the error starts with the default language's text.
    EXPECT_TRUE(error.startsWith(L10n::text("ai.gzipDamaged"))) << error.toStdString();
}

// A small gzip of a huge run of zeros stops at the cap with its reason, not at the memory's end.
TEST(ModelVocabulary, RefusesAStreamThatInflatesPastTheCap)
{
    const QString path = lktest::sandboxRoot() + "/zeros.gz";
    // 200,000,000 zeros compress to a small file. The bounds below check it is small on disk but
    // huge once inflated.
    ASSERT_EQ(lktest::runProgram("sh", {"-c", "head -c 200000000 /dev/zero | gzip -1 > '" + path + "'"}), 0);
    const QByteArray bomb = readFile(path);
    ASSERT_GT(bomb.size(), 1000);
    ASSERT_LT(bomb.size(), 1 << 20);
    QString error;
    EXPECT_FALSE(MobileCLIPModelManager::gunzip(bomb, &error));
    // Inflation stops at the cap and says so, rather than running until memory runs out.
    EXPECT_TRUE(error.contains("more than 16 MB")) << error.toStdString();
}

// From file to file: the published archive inflates whole; a stream followed by more bytes,
// and one that inflates past the cap, are refused and leave no output behind.
TEST(ModelVocabulary, InflatesFromFileToFileAndRefusesWhatFollowsTheStream)
{
    const QString dir = lktest::sandboxRoot() + "/gunzip-file";
    QDir().mkpath(dir);
    const QString bomb = dir + "/zeros.gz";
    ASSERT_EQ(lktest::runProgram("sh", {"-c", "head -c 200000000 /dev/zero | gzip -1 > '" + bomb + "'"}), 0);
    const QByteArray archive = readFile(clipfix::file("bpe_simple_vocab_16e6.txt.gz"));
    struct Case {
        const char *name;
        QByteArray bytes; // empty: the bomb
        const char *message; // empty: accepted
    };
    const std::vector<Case> cases = {
        {"published archive", archive, ""},
        {"trailing bytes", archive + "more", "4 bytes follow its end"},
        {"a second stream", archive + archive, "1356917 bytes follow its end"},
        {"inflates past the cap", {}, "more than 16 MB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty case holds no bytes and reads the bomb file directly instead of writing in.gz.
        QString from = bomb;
        if (!c.bytes.isEmpty()) {
            from = dir + "/in.gz";
            QFile f(from);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(c.bytes);
        }
        const QString out = dir + "/out.txt";
        const std::optional<QString> error = MobileCLIPModelManager::gunzipFile(from, out);
        if (!*c.message) {
            ASSERT_FALSE(error) << error->toStdString();
            EXPECT_EQ(readFile(out), readFile(clipfix::vocabulary()));
            EXPECT_GE(MobileCLIPModelManager::countMergeLinesInFile(out), MobileCLIPModelManager::kRequiredMergeLines);
        } else {
            ASSERT_TRUE(error);
            EXPECT_TRUE(error->contains(c.message)) << error->toStdString();
            // A refused stream leaves no partial output file behind.
            EXPECT_FALSE(QFile::exists(out));
        }
    }
}

TEST(ModelDownloadSize, TextsGiveTheSizeOfTheModelFile)
{
    // The prompt, the button and the banner tell the user what the download costs: the model
    // file's size in whole megabytes, in every language.
    const qint64 bytes = MobileCLIPModelManager::downloadFiles().front().approxBytes;
    // Whole decimal megabytes rounded to nearest; for example, 1,234,567,890 bytes gives "1235
    // MB". The same string must appear in all three texts for each of the three languages.
    const QString size = QString::number(qRound64(double(bytes) / 1e6)) + " MB";
    for (const AppLanguage language : {AppLanguage::en, AppLanguage::ja, AppLanguage::de})
        for (const char *key : {"ai.downloadPrompt", "ai.downloadBtn", "ai.bannerNeedModel"}) {
            const QString text = L10n::text(QString::fromLatin1(key), language);
            EXPECT_TRUE(text.contains(size)) << key << " " << int(language) << ": " << text.toStdString();
        }
}

} // namespace
