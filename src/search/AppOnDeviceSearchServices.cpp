/*
 * Adapts the shared on-device search pieces to the OnDeviceSearchServices interface. Each override
 * forwards to a shared singleton (the CLIP service, the model managers, the visual search, the
 * transcript service) or to the keyframe pipeline. The shared visual search is always reached
 * through sharedVisualSearch, whose first call installs the current CLIP service as its text
 * encoder. Model downloads are heap objects parented to the application, and they delete
 * themselves on their last event or when cancelled.
 */
#include "AppOnDeviceSearchServices.h"

#include <QCoreApplication>
#include <QPointer>

#include <mutex>

#include "MobileCLIPModelDownload.h"
#include "KeyframeIndexPipeline.h"
#include "MobileCLIPModelManager.h"
#include "MobileCLIPService.h"
#include "QueryTextEmbedder.h"
#include "SpeechModelManager.h"
#include "SpeechTranscriptService.h"
#include "media/MediaMetadataService.h"
#include "VisualSearchService.h"

namespace {

// The shared CLIP service as the visual search's query encoder.
class CLIPQueryEmbedder : public QueryTextEmbedder
{
public:
    // Holding the service by shared_ptr keeps it alive for as long as this embedder exists, even
    // if the shared service is reloaded meanwhile.
    explicit CLIPQueryEmbedder(std::shared_ptr<MobileCLIPService> service) : m_service(std::move(service)) {}
    std::optional<std::vector<float>> textEmbedding(const QStringList &texts) override
    {
        // There is no null check here because the provider below only builds an embedder around a
        // non-null service.
        return m_service->textEmbedding(texts);
    }

private:
    std::shared_ptr<MobileCLIPService> m_service;
};

// The shared visual search with the shared CLIP service as its query encoder. Its first use
// reads the index file, which can take seconds: that is left to the first caller (the
// background load at start), never to making the services.
VisualSearchService &sharedVisualSearch()
{
    // call_once installs the provider exactly once, even when several threads reach this function
    // first at the same moment.
    static std::once_flag once;
    std::call_once(once, [] {
        // Asked at each search, so a model installed or removed meanwhile is followed.
        VisualSearchService::shared().setTextEmbedderProvider([]() -> std::shared_ptr<QueryTextEmbedder> {
            // When no CLIP service is loaded, the provider yields no embedder at all.
            std::shared_ptr<MobileCLIPService> service = MobileCLIPService::shared();
            if (!service) return nullptr;
            return std::make_shared<CLIPQueryEmbedder>(std::move(service));
        });
    });
    return VisualSearchService::shared();
}

} // namespace

bool AppOnDeviceSearchServices::hasMobileCLIPService() { return MobileCLIPService::shared() != nullptr; }

int AppOnDeviceSearchServices::sceneEmbeddingDimension()
{
    const std::shared_ptr<MobileCLIPService> clip = MobileCLIPService::shared();
    // A zero dimension stands for "no CLIP service loaded".
    return clip ? clip->imageDimension() : 0;
}
bool AppOnDeviceSearchServices::isModelInstalled() { return MobileCLIPModelManager::isInstalled(); }
bool AppOnDeviceSearchServices::isSpeechModelInstalled() { return SpeechModelManager::isInstalled(); }
qint64 AppOnDeviceSearchServices::installedSizeBytes() { return MobileCLIPModelManager::installedSizeBytes(); }
qint64 AppOnDeviceSearchServices::speechModelSizeBytes()
{
    // The speech model's size is measured by the CLIP manager's size function, pointed at the
    // speech model's install directory.
    return MobileCLIPModelManager::installedSizeBytes(SpeechModelManager::installDirectory());
}

VisualIndexMap AppOnDeviceSearchServices::visualIndex() { return sharedVisualSearch().indexByVideoID(); }

TranscriptMap AppOnDeviceSearchServices::transcripts() { return SpeechTranscriptService::shared()->entries(); }

SearchHitMap AppOnDeviceSearchServices::visualSearch(const QString &query, const QList<VideoFile> &videos)
{
    return sharedVisualSearch().search(query, videos);
}

// Each form of the query is searched in the transcripts on its own.
// VisualSearchService::bestHitPerVideo merges the per-form results into a single SearchHitMap.
SearchHitMap AppOnDeviceSearchServices::transcriptSearch(const QString &query, const QList<VideoFile> &videos)
{
    // A foreign query is also looked for in its English variants: the transcripts are English.
    const QStringList forms = VisualSearchService::textQueryForms(query, sharedVisualSearch().queryVariants(query));
    const std::shared_ptr<SpeechTranscriptService> service = SpeechTranscriptService::shared();
    return VisualSearchService::bestHitPerVideo(forms, [&](const QString &form) { return service->search(form, videos); });
}

std::function<void()> AppOnDeviceSearchServices::startModelDownload(std::function<void(const ModelDownloadEvent &)> onEvent)
{
    // A QPointer shared by the event callback and the returned cancel function lets each of them
    // see whether the run is already deleted. It is filled only after construction, because the
    // callback must exist before the object does.
    auto holder = std::make_shared<QPointer<MobileCLIPModelDownload>>();
    auto *run = new MobileCLIPModelDownload({}, [holder, onEvent](const ModelDownloadEvent &e) {
        // Completed and failed are the last events. deleteLater defers the deletion to the event
        // loop, so the run is still alive while onEvent runs.
        const bool last = e.kind == ModelDownloadEvent::Kind::completed || e.kind == ModelDownloadEvent::Kind::failed;
        if (last && *holder) (*holder)->deleteLater();
        onEvent(e);
    }, QCoreApplication::instance());
    *holder = run;
    run->start();
    // After the run has been deleted the QPointer is null, and cancelling becomes a no-op.
    return [holder] {
        if (!*holder) return;
        (*holder)->cancel();
        (*holder)->deleteLater();
    };
}

void AppOnDeviceSearchServices::reloadMobileCLIPService() { MobileCLIPService::reloadShared(); }

std::optional<QString> AppOnDeviceSearchServices::removeInstalledModels()
{
    return MobileCLIPModelManager::removeInstalledModels();
}

std::optional<VideoTranscriptEntry> AppOnDeviceSearchServices::transcribe(const VideoFile &video, AppLanguage language,
                                                                         const std::function<bool()> &cancelled,
                                                                         const std::function<void(int, int)> &progress,
                                                                         QString *error)
{
    // The Result holds either a VideoTranscriptEntry or a TranscriptError. The located ffmpeg path
    // is passed along.
    SpeechTranscriptService::Result result =
        SpeechTranscriptService::transcribe(video, language, MediaMetadataService::ffmpegPath(), cancelled, progress);
    if (auto *entry = std::get_if<VideoTranscriptEntry>(&result)) return *entry;
    // `error` may be null; it is written only on failure.
    if (error) *error = std::get<TranscriptError>(result).message;
    return std::nullopt;
}

bool AppOnDeviceSearchServices::storeTranscript(const VideoTranscriptEntry &entry)
{
    return SpeechTranscriptService::shared()->storeIfCurrent(entry);
}

// First the transcript service drops its stale entry. Then the visual index is pruned against the
// video's current facts, with -1 for each value when there are none.
void AppOnDeviceSearchServices::forgetContent(const QString &videoID)
{
    SpeechTranscriptService::shared()->forgetStale(videoID);
    const auto facts = SpeechTranscriptService::currentFacts(videoID);
    VisualSearchService &visual = sharedVisualSearch();
    // The whole index is saved only when removeStale reports a change.
    if (visual.removeStale(videoID, facts ? facts->first : -1, facts ? facts->second : -1))
        visual.save(visual.indexByVideoID());
}

VideoIndexOutcome AppOnDeviceSearchServices::indexVideo(const VideoFile &video, const std::function<bool()> &cancelled)
{
    return KeyframeIndexPipeline::indexVideo(video, KeyframeIndexPipeline::Options::standard(), cancelled);
}

void AppOnDeviceSearchServices::storeVisualIndexEntries(const QList<VideoVisualIndexEntry> &entries)
{
    VisualSearchService &service = sharedVisualSearch();
    // An empty list skips the upsert, yet the index is still saved.
    if (!entries.isEmpty())
        service.upsert(entries);
    service.save(service.indexByVideoID());
}
