#include "search/AnalysisEngines.h"

#include "platform/CompanionFiles.h"

const AnalysisEngines *analysisEngines()
{
    // Its engines live in thread-local storage, which the module keeps as it stays loaded.
    static const AnalysisEngines *const engines = loadCompanionModule<AnalysisEngines>(
        QStringLiteral("lumenkite-analysis.so"), QStringLiteral(LK_ANALYSIS_MODULE_PATH), "lumenkite_analysis_engines",
        kAnalysisEnginesVersion, "no faces, text or speech are recognised");
    return engines;
}
