/*
 * Builds the two-tab settings panel, General and visual & speech search, over an AppState. The
 * constructor only makes the widgets, with object names and empty texts; refresh fills every text,
 * checked state, selection and visibility from the state in its current language, so the panel
 * changes language live. User changes are written to the state by connected slots, and the state's
 * change signals call refresh, which rewrites the controls from the state. Without a state nothing
 * is connected and refresh does nothing.
 */
#include "SettingsView.h"

#include "library/AppState.h"
#include "library/L10n.h"
#include "media/LibMPVLibrary.h"
#include "ui/LinearTheme.h"
#include "ui/palette/PaletteModel.h"
#include "ui/window/MissingTools.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>

namespace {

QLabel *valueLabel(QWidget *parent)
{
    // A read-only value in the placeholder colour, selectable for copying.
    auto *l = new QLabel(parent);
    l->setFont(LinearTheme::font(11.5));
    l->setForegroundRole(QPalette::PlaceholderText);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

// Right-aligned labels; fields grow to the tab's fixed width.
QFormLayout *groupedForm(QWidget *page)
{
    auto *form = new QFormLayout(page);
    form->setContentsMargins(20, 16, 20, 16);
    form->setHorizontalSpacing(16);
    form->setVerticalSpacing(10);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return form;
}

} // namespace

// The same text in every language.
QString SettingsView::nativeEngineText() { return QStringLiteral("Qt Multimedia + GStreamer"); }

QString SettingsView::codecsText(bool libmpvLoaded, AppLanguage language)
{
    // The key says whether libmpv was found.
    return L10n::text(QLatin1String(libmpvLoaded ? "settings.codecsFound" : "settings.codecsNative"), language);
}

QString SettingsView::speechText(AppLanguage language, bool speechModelInstalled)
{
    return L10n::text(speechModelInstalled ? QStringLiteral("settings.speechModel") : QStringLiteral("settings.speechOffline"),
                      language);
}

// m_remover is what remove hands to the removal dialog.
SettingsView::SettingsView(AppState *state, QWidget *parent) : QWidget(parent), m_state(state), m_remover(defaultModelRemover())
{
    setObjectName("settingsView");
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName("settingsTabs");
    // Wider lists (the tools the app could not find) may make it taller.
    m_tabs->setFixedWidth(480);
    m_tabs->setMinimumHeight(310);
    outer->addWidget(m_tabs);

    // General.
    auto *general = new QWidget;
    general->setObjectName("settingsGeneral");
    m_generalForm = groupedForm(general);
    m_language = new QComboBox(general);
    m_language->setObjectName("settingsLanguage");
    // Items follow allCases order; the slot maps an index back with allCases().value(i) and
    // refresh uses indexOf, so all three depend on that order.
    for (AppLanguage l : AppLanguageInfo::allCases()) m_language->addItem(AppLanguageInfo::menuLabel(l));
    m_appearance = new QComboBox(general);
    m_appearance->setObjectName("settingsAppearance");
    // Blank items, titled by refresh in the current language.
    for (int i = 0; i < AppAppearanceInfo::allCases().size(); ++i) m_appearance->addItem(QString());
    m_photos = new QCheckBox(general);
    m_photos->setObjectName("settingsPhotos");
    m_compact = new QCheckBox(general);
    m_compact->setObjectName("settingsCompact");
    auto *native = valueLabel(general);
    native->setText(nativeEngineText());
    m_codecs = valueLabel(general);
    m_codecs->setObjectName("settingsCodecs");
    // Row labels start empty; refresh finds them through labelForField. The two check boxes have
    // none, carrying their own text.
    m_generalForm->addRow(new QLabel(general), m_language);
    m_generalForm->addRow(new QLabel(general), m_appearance);
    m_generalForm->addRow(m_photos);
    m_generalForm->addRow(m_compact);
    // Kept so refresh can find this row's label.
    m_native = native;
    m_generalForm->addRow(new QLabel(general), native);
    m_generalForm->addRow(new QLabel(general), m_codecs);
    m_missingTools = valueLabel(general);
    m_missingTools->setObjectName("settingsMissingTools");
    m_missingTools->setWordWrap(true);
    // The window text colour, set after valueLabel's placeholder role, so missing tools stand out.
    m_missingTools->setForegroundRole(QPalette::WindowText);
    m_generalForm->addRow(new QLabel(general), m_missingTools);
    // Tab titles are set by refresh.
    m_tabs->addTab(general, LinearTheme::symbol("gearshape"), QString());

    // Visual & speech search.
    auto *ai = new QWidget;
    ai->setObjectName("settingsAI");
    m_aiForm = groupedForm(ai);
    m_engine = valueLabel(ai);
    m_engine->setObjectName("settingsEngine");
    auto *modelRow = new QWidget(ai);
    // The models one by one, their whole size, then the remove and download buttons each on a
    // line of its own: with a model missing beside an installed one both show, and one line of
    // the fixed width holds only one.
    auto *mr = new QGridLayout(modelRow);
    mr->setContentsMargins(0, 0, 0, 0);
    mr->setHorizontalSpacing(8);
    mr->setVerticalSpacing(6);
    // Each model on its own line, named, with its size: the download and the removal are of both.
    m_sceneModel = new QLabel(modelRow);
    m_sceneModel->setObjectName("settingsSceneModel");
    m_speechModel = new QLabel(modelRow);
    m_speechModel->setObjectName("settingsSpeechModel");
    m_modelSize = new QLabel(modelRow);
    m_modelSize->setObjectName("settingsModelSize");
    m_modelSize->setForegroundRole(QPalette::PlaceholderText);
    m_removeButton = new QPushButton(modelRow);
    m_removeButton->setObjectName("settingsRemoveModel");
    m_downloadButton = new QPushButton(modelRow);
    m_downloadButton->setObjectName("settingsDownloadModel");
    // setDefault makes Return press the download button.
    m_downloadButton->setDefault(true);
    // Wrapped, and asking for no width of their own: the fixed width is the buttons' to share.
    for (QLabel *l : {m_sceneModel, m_speechModel}) {
        l->setWordWrap(true);
        l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    auto *models = new QVBoxLayout;
    models->setSpacing(2);
    models->addWidget(m_sceneModel);
    models->addWidget(m_speechModel);
    // Every row spans all three columns; column 2 takes the spare width, so the left-aligned
    // buttons keep their natural width.
    mr->addLayout(models, 0, 0, 1, 3);
    mr->addWidget(m_modelSize, 1, 0, 1, 3);
    mr->addWidget(m_removeButton, 2, 0, 1, 3, Qt::AlignLeft);
    mr->addWidget(m_downloadButton, 3, 0, 1, 3, Qt::AlignLeft);
    mr->setColumnStretch(2, 1);
    m_indexed = new QLabel(ai);
    m_indexed->setObjectName("settingsIndexed");
    // Monospaced so the counts line up.
    m_indexed->setFont(LinearTheme::font(12, QFont::Normal, LinearTheme::Design::monospaced));
    auto *speech = valueLabel(ai);
    m_modelRow = modelRow;
    m_speech = speech;
    m_aiForm->addRow(new QLabel(ai), m_engine);
    m_aiForm->addRow(new QLabel(ai), modelRow);
    m_aiForm->addRow(new QLabel(ai), m_indexed);
    m_aiForm->addRow(new QLabel(ai), speech);
    m_tabs->addTab(ai, LinearTheme::symbol("sparkle.magnifyingglass"), QString());

    if (m_state) {
        // activated comes only from the user, so refresh's setCurrentIndex never writes back.
        connect(m_language, &QComboBox::activated, this, [this](int i) {
            // Choosing the current language again still writes it.
            m_state->setLanguage(AppLanguageInfo::allCases().value(i));
        });
        connect(m_appearance, &QComboBox::activated, this,
                [this](int i) { m_state->setAppearance(AppAppearanceInfo::allCases().value(i)); });
        // clicked, unlike toggled, does not fire on refresh's setChecked.
        connect(m_photos, &QCheckBox::clicked, this, [this](bool on) { m_state->setIncludePhotosLibrary(on); });
        connect(m_compact, &QCheckBox::clicked, this, [this](bool on) { m_state->setCompactSingleChildFolders(on); });
        connect(m_downloadButton, &QPushButton::clicked, this, &SettingsView::download);
        connect(m_removeButton, &QPushButton::clicked, this, &SettingsView::remove);
        // Every one of these signals reruns the whole refresh, including probing for missing
        // tools.
        for (auto signal : {&AppState::languageChanged, &AppState::appearanceChanged, &AppState::includePhotosLibraryChanged,
                            &AppState::compactSingleChildFoldersChanged, &AppState::aiEngineStatusChanged,
                            &AppState::isMobileCLIPInstalledChanged, &AppState::aiModelInstalledSizeTextChanged,
                            &AppState::aiModelDownloadErrorChanged, &AppState::isSpeechModelInstalledChanged,
                            &AppState::allVideosChanged, &AppState::aiIndexEntriesChanged})
            connect(m_state, signal, this, &SettingsView::refresh);
    }
    // Escape closes the window, as it closes the sheets.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setObjectName("settingsEscape");
    // Works anywhere in the window, not only when this view has focus.
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] { window()->close(); });
    // Fills the texts for the first time.
    refresh();
}

void SettingsView::refresh()
{
    if (!m_state) return;
    const AppLanguage lang = m_state->language();
    const auto t = [lang](const char *key) { return L10n::text(QString::fromLatin1(key), lang); };
    // Tab texts take "&" as a mnemonic mark: a literal one is doubled.
    m_tabs->setTabText(0, t("settings.general").replace('&', "&&"));
    m_tabs->setTabText(1, t("settings.ai").replace('&', "&&"));
    // A language missing from the list gives -1, showing no selection.
    m_language->setCurrentIndex(int(AppLanguageInfo::allCases().indexOf(lang)));
    const auto &appearances = AppAppearanceInfo::allCases();
    for (int i = 0; i < appearances.size(); ++i)
        m_appearance->setItemText(i, L10n::text(AppAppearanceInfo::titleKey(appearances[i]), lang));
    m_appearance->setCurrentIndex(int(appearances.indexOf(m_state->appearance())));
    if (auto *label = qobject_cast<QLabel *>(m_generalForm->labelForField(m_language))) label->setText(t("menu.language"));
    if (auto *label = qobject_cast<QLabel *>(m_generalForm->labelForField(m_appearance))) label->setText(t("toolbar.theme"));
    m_photos->setText(t("sidebar.photosLibrary"));
    m_photos->setChecked(m_state->includePhotosLibrary());
    // The label says the state the box shows.
    m_compact->setChecked(m_state->compactSingleChildFolders());
    // The text follows the state: set after setChecked from the same value.
    m_compact->setText(t(m_state->compactSingleChildFolders() ? "toolbar.compactOn" : "toolbar.compactOff"));
    // Sets a row's label when the field has one; others are skipped.
    const auto label = [](QFormLayout *form, QWidget *field, const QString &text) {
        if (auto *l = qobject_cast<QLabel *>(form->labelForField(field))) l->setText(text);
    };
    label(m_generalForm, m_native, t("settings.nativeEngine"));
    label(m_generalForm, m_codecs, t("settings.codecs"));
    label(m_aiForm, m_engine, t("settings.visualEngine"));
    label(m_aiForm, m_modelRow, t("settings.model"));
    label(m_aiForm, m_indexed, t("settings.indexedVideos"));
    label(m_aiForm, m_speech, t("settings.speech"));
    // Says whether the shared libmpv library loaded.
    m_codecs->setText(codecsText(LibMPVLibrary::shared() != nullptr, lang));
    m_speech->setText(speechText(lang, m_state->isSpeechModelInstalled()));
    // Probed at each refresh, one message per line; the row shows only when something is missing.
    const QStringList missing = MissingTools::messages(MissingTools::probe(), lang);
    m_missingTools->setText(missing.join(QLatin1Char('\n')));
    if (auto *label = qobject_cast<QLabel *>(m_generalForm->labelForField(m_missingTools)))
        label->setText(t("tools.missingTitle"));
    m_generalForm->setRowVisible(m_missingTools, !missing.isEmpty());

    m_engine->setText(PaletteModel::engineName(*m_state));
    // A model missing offers the download (of what is missing); what is installed can still be removed.
    const bool anyInstalled = m_state->isMobileCLIPInstalled() || m_state->isSpeechModelInstalled();
    m_modelSize->setVisible(anyInstalled);
    m_removeButton->setVisible(anyInstalled);
    m_downloadButton->setVisible(!m_state->areOnDeviceModelsInstalled());
    // A generic installed text when no size is known.
    m_modelSize->setText(m_state->aiModelInstalledSizeText().value_or(t("settings.installed")));
    const auto modelLine = [&](const char *kind, const char *name, bool installed, qint64 bytes) {
        // Not installed, the formatted size when bytes is above 0, else the installed text: kind,
        // model name, ": ", then that state.
        const QString state = !installed ? t("settings.notInstalled") : bytes > 0 ? formatByteCount(bytes) : t("settings.installed");
        return t(kind) + QLatin1Char(' ') + QLatin1String(name) + QStringLiteral(": ") + state;
    };
    m_sceneModel->setText(modelLine("settings.sceneModel", "MobileCLIP-S2", m_state->isMobileCLIPInstalled(),
                                    m_state->sceneModelInstalledBytes()));
    m_speechModel->setText(modelLine("settings.speechModelName", "Whisper base", m_state->isSpeechModelInstalled(),
                                     m_state->speechModelInstalledBytes()));
    // It removes every downloaded model: named in the plural when there are two.
    m_removeButton->setText(t(m_state->areOnDeviceModelsInstalled() ? "ai.removeModels" : "ai.removeModel"));
    const QString &downloadError = m_state->aiModelDownloadError();
    // Named as on the model card: what is missing, with its size.
    m_downloadButton->setText(downloadError.isEmpty() ? L10n::text(modelDownloadTexts(*m_state).button, lang) : t("ai.retry"));
    m_downloadButton->setToolTip(downloadError);
    // Indexed count over all videos, as "12 / 40".
    m_indexed->setText(QString::number(m_state->indexedVideoCount()) + QStringLiteral(" / ") +
                       QString::number(m_state->allVideos().size()));
}

void SettingsView::download()
{
    if (m_state) m_state->downloadAIModel();
}

// Uses the remover chosen at construction.
void SettingsView::remove() { askAndRemoveInstalledModels(this, m_state, m_remover); }

// Made without a parent: the caller owns the view.
QWidget *makeSettingsView(AppState *state) { return new SettingsView(state); }
