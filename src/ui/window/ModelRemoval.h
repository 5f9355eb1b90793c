#pragma once

// Removing the downloaded search models, shared by the sidebar and the settings window, and
// the texts that name the models a download fetches or a removal deletes.

#include <QString>

#include <functional>
#include <optional>

class AppState;
class QWidget;

// Removes the installed models; the error text when that failed.
using ModelRemover = std::function<std::optional<QString>(AppState *state)>;

// Deletes the installed models through the state's search services.
ModelRemover defaultModelRemover();

// Stops indexing, removes the models and shows the outcome, naming what went. The model
// status is refreshed either way: a folder removed only in part must not go on being offered
// for removal.
void removeInstalledModels(AppState *state, const ModelRemover &remover);

// Asks first (the models are hundreds of megabytes to download again), in a dialog over
// `parent`'s window that does not block; the removal runs once the user confirms.
void askAndRemoveInstalledModels(QWidget *parent, AppState *state, const ModelRemover &remover);

// The L10n keys of the download offer: it fetches only the models that are missing.
struct ModelDownloadTexts {
    QString prompt, button;
};
ModelDownloadTexts modelDownloadTexts(const AppState &state);

// The installed models by name, each with its size when known ("MobileCLIP-S2 · 400 MB,
// Whisper base · 290 MB"); `totalSizeText` stands in for sizes not known one by one.
QString installedModelsText(const AppState &state, const QString &totalSizeText);
