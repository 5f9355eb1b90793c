#pragma once

// The multilingual speech model: where it is installed (a folder of its own beside the CLIP
// items in the models directory), the files the model download fetches for it, the checks
// a download passes before it is installed, and the swap that installs it.

#include "search/MobileCLIPModelManager.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

class SpeechModelManager
{
public:
    static constexpr const char *kFolderName = "whisper-base";
    static constexpr const char *kModelName = "model.safetensors";
    static constexpr const char *kConfigName = "config.json";
    static constexpr const char *kVocabName = "vocab.json";
    static constexpr const char *kAddedTokensName = "added_tokens.json";

    // The QSettings key of its host ("scheme://host[:port][/prefix]"), as the CLIP model's.
    static constexpr const char *kBaseURLKey = "models/speechModelBaseURL";
    static constexpr const char *kDefaultBaseURL = "https://huggingface.co";

    // The four files, each named "whisper-base/<file>" in the staging folder.
    static std::vector<MobileCLIPModelManager::DownloadFile> downloadFiles();

    // <models directory>/whisper-base.
    static QString installDirectory();
    // Every file of the model is there.
    static bool isInstalled();
    // The error text when the installed model is incomplete or not a model the helper can be
    // asked to load (verifyFolder of the installed folder).
    static std::optional<QString> installedFault();

    // The `lumenkite-speech` program; empty when it is not built or installed.
    static QString helperProgram();

    // The error text when the folder's files are not a model the helper can be asked to
    // load: the tensor file's layout, the configuration's head counts, the tokenizer tables.
    static std::optional<QString> verifyFolder(const QString &folder);
    // Runs `<program> check --model <folder>`: the error text when the model does not run.
    // `cancelled` is asked while it runs; a cancelled check gives an empty text.
    static std::optional<QString> runCheck(const QString &program, const QString &folder,
                                           const std::function<bool()> &cancelled = {});
    // Moves the staged folder in as the installed one. An installed folder is first moved
    // aside to `aside` (inside the staging folder); undoInstall() puts it back.
    static std::optional<QString> install(const QString &staged, const QString &aside);
    static void undoInstall(const QString &aside);
};
