/*
 * Removes the downloaded scene and speech models and reports the outcome, either directly or after
 * a confirmation box. It also builds the texts that name what a download would fetch or what a
 * removal would delete. removeInstalledModels reads which models are installed and their size
 * before it calls the remover, because afterwards the state no longer knows them. The remover is
 * passed in as a function, so the sidebar and the settings window supply the default one. Tests
 * can supply their own.
 */
#include "ModelRemoval.h"

#include "library/AppState.h"
#include "library/L10n.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace {

// Shown as they stand in every language; the size is appended after " · ".
constexpr const char *kSceneModelName = "MobileCLIP-S2";
constexpr const char *kSpeechModelName = "Whisper base";

// The toast's key for what is removed or was installed.
const char *removedKey(bool scene, bool speech)
{
    // Speech and scene removed gives ai.modelsRemoved. Speech alone gives ai.speechModelRemoved.
    // Any case without speech gives ai.modelRemoved, even when scene is also false.
    return speech ? (scene ? "ai.modelsRemoved" : "ai.speechModelRemoved") : "ai.modelRemoved";
}

} // namespace

ModelRemover defaultModelRemover()
{
    return [](AppState *s) -> std::optional<QString> {
        // A null state yields no error text, which a caller would read as success.
        if (!s) return std::nullopt;
        return s->removeInstalledAIModelFiles();
    };
}

void removeInstalledModels(AppState *state, const ModelRemover &remover)
{
    if (!state) return;
    // What goes is named as it was before the removal.
    const bool scene = state->isMobileCLIPInstalled();
    const bool speech = state->isSpeechModelInstalled();
    const std::optional<QString> size = state->aiModelInstalledSizeText();
    // Indexing is stopped before the remover runs, so no indexing is in progress while the model
    // files are deleted.
    state->stopAIIndexing();
    // An empty remover deletes nothing and counts as success, so the "removed" toast is still
    // shown.
    const std::optional<QString> error = remover ? remover(state) : std::nullopt;
    state->refreshAIModelStatus();
    if (error) {
        // The remover's error text is shown as is, marked as an error, and the success toast is
        // skipped.
        state->showToast(*error, true, false);
        return;
    }
    QString text = L10n::text(QLatin1String(removedKey(scene, speech)), state->language());
    // The size read before removal is appended in parentheses, for example "… (690 MB)". No
    // parentheses are added when the size was unknown.
    if (size) text += QStringLiteral(" (") + *size + QLatin1Char(')');
    state->showToast(text, false, false);
}

void askAndRemoveInstalledModels(QWidget *parent, AppState *state, const ModelRemover &remover)
{
    if (!state) return;
    const AppLanguage lang = state->language();
    // The box is parented to the top-level window so it opens as a window-modal sheet over it.
    // WA_DeleteOnClose frees the box once it is closed.
    auto *box = new QMessageBox(parent ? parent->window() : nullptr);
    box->setObjectName(QStringLiteral("modelRemovalQuestion"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    // The question is the box's own text; a window manager shortens a title wider than this
    // narrow box, so the title names only the program.
    box->setWindowTitle(QStringLiteral("Lumenkite"));
    box->setText(L10n::text(QStringLiteral("ai.removeConfirmTitle"), lang));
    // The size is read when the box opens. When it is unknown, an empty total is passed, and
    // installedModelsText then adds nothing for it.
    box->setInformativeText(installedModelsText(*state, state->aiModelInstalledSizeText().value_or(QString())) +
                            QStringLiteral("\n\n") + L10n::text(QStringLiteral("ai.removeConfirmNote"), lang));
    QPushButton *remove = box->addButton(L10n::text(QStringLiteral("ai.removeConfirmButton"), lang), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("modelRemovalConfirm"));
    QPushButton *cancel = box->addButton(L10n::text(QStringLiteral("toolbar.cancel"), lang), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("modelRemovalCancel"));
    // Cancel is both the default and the escape button, so Return or Escape never deletes
    // anything.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QPointer<AppState> target(state);
    // The connection belongs to the box and ends with it. The QPointer guards against the state
    // going away while the question is still shown.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [target, remove, remover](QAbstractButton *clicked) {
        // Any other button closes the box without further action.
        if (clicked == remove && target) removeInstalledModels(target, remover);
    });
    box->open();
}

ModelDownloadTexts modelDownloadTexts(const AppState &state)
{
    const bool scene = state.isMobileCLIPInstalled();
    const bool speech = state.isSpeechModelInstalled();
    // Neither model installed offers both. Scene present without speech offers only speech.
    // Otherwise (speech present) the plain prompt is used, which also covers a missing scene
    // model.
    if (!scene && !speech) return {QStringLiteral("ai.downloadPromptBoth"), QStringLiteral("ai.downloadBtnBoth")};
    if (!speech) return {QStringLiteral("ai.downloadPromptSpeech"), QStringLiteral("ai.downloadBtnSpeech")};
    return {QStringLiteral("ai.downloadPrompt"), QStringLiteral("ai.downloadBtn")};
}

QString installedModelsText(const AppState &state, const QString &totalSizeText)
{
    struct Model {
        bool installed;
        const char *name;
        qint64 bytes;
    };
    // A model reports 0 bytes when its size is not known one by one.
    const Model models[] = {{state.isMobileCLIPInstalled(), kSceneModelName, state.sceneModelInstalledBytes()},
                            {state.isSpeechModelInstalled(), kSpeechModelName, state.speechModelInstalledBytes()}};
    bool eachSized = true;
    // eachSized becomes false as soon as any installed model has no size of its own. Models that
    // are not installed do not count.
    for (const Model &m : models) eachSized = eachSized && (!m.installed || m.bytes > 0);
    QStringList parts;
    for (const Model &m : models)
        if (m.installed)
            parts << QString::fromLatin1(m.name) + (eachSized ? QStringLiteral(" · ") + formatByteCount(m.bytes) : QString());
    QString text = parts.join(QStringLiteral(", "));
    // When a size is missing, the total is appended once instead. For example, scene 400 MB with
    // speech at 0 and a total of "690 MB" gives "MobileCLIP-S2, Whisper base · 690 MB". With no
    // models installed, only the total is returned.
    if (!eachSized && !totalSizeText.isEmpty()) text += (text.isEmpty() ? QString() : QStringLiteral(" · ")) + totalSizeText;
    return text;
}
