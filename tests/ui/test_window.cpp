#include "UiFixture.h"
#include "editing/FFmpegProcess.h"
#include "ui/window/LumenkiteApp.h"
#include "ui/window/Notifications.h"
#include "ui/inspector/InspectorPlayerCard.h"
#include "ui/inspector/InspectorPane.h"
#include "ui/tree/LumenkitePane.h"
#include "ui/window/SidebarView.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <functional>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QtGui/qguiapplication_platform.h>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QTest>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

using namespace uifx;

namespace {

ContentViewParts dummyParts()
{
    ContentViewParts p;
    p.commandPalette = [](AppState *, QWidget *parent) { return new QWidget(parent); };
    p.moveSheet = [](AppState *, QWidget *parent) { return dummySheet(parent); };
    p.editorSheet = [](AppState *, const VideoFile &, QWidget *parent) { return dummySheet(parent); };
    p.duplicatesSheet = [](AppState *, QWidget *parent) { return dummySheet(parent); };
    p.batchCompressSheet = [](AppState *, QWidget *parent) { return dummySheet(parent); };
    p.storageInsightsSheet = [](AppState *, QWidget *parent) { return dummySheet(parent); };
    p.onboarding = [](AppState *, QWidget *parent) { return dummySheet(parent); };
    return p;
}

// One application with a library loaded and the window shown.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void start(LumenkiteApp::SettingsFactory settings = {})
    {
        app.reset();
        app = std::make_unique<LumenkiteApp>(dummyParts(), std::move(settings));
        state = app->state();
        // The welcome sheet of a first start would take the window's focus.
        state->setShowOnboarding(false);
        state->setAllVideos(library());
        state->rebuildTree(true);
        app->show();
        activate();
    }
    // Shortcuts reach only the active window.
    void activate()
    {
        app->mainWindow()->activateWindow();
        QApplication::setActiveWindow(app->mainWindow());
        ASSERT_TRUE(QTest::qWaitForWindowActive(app->mainWindow()));
    }
    void TearDown() override { app.reset(); }

    MainWindow *window() const { return app->mainWindow(); }
    ContentView *content() const { return window()->contentView(); }
    QAction *action(const char *name) const { return window()->action(name); }

    std::unique_ptr<LumenkiteApp> app;
    AppState *state = nullptr;
};

} // namespace

TEST_F(WindowTest, OpensAtItsDefaultSizeAndKeepsItsMinimum)
{
    EXPECT_EQ(window()->size(), QSize(1280, 800));
    EXPECT_EQ(window()->windowTitle(), "Lumenkite");
    window()->resize(500, 300);
    spin(20);
    EXPECT_GE(window()->width(), 960);
    EXPECT_GE(window()->height(), 620);
    // The content keeps its 960 x 620 below the menu bar, and with the inspector its panes'
    // own minimums (215 + 420 + 340 and the dividers) rather than cutting the last one off.
    EXPECT_GE(content()->width(), 215 + 420 + 340);
    EXPECT_GE(content()->height(), 620);
    EXPECT_TRUE(window()->rect().contains(QRect(content()->mapTo(window(), QPoint(0, 0)), content()->size())));
    state->setShowInspector(false);
    spin(20);
    window()->resize(500, 300);
    spin(20);
    EXPECT_EQ(content()->size(), QSize(960, 620));
}

TEST_F(WindowTest, PanesKeepTheirWidthLimitsAndTheaterShowsTheInspectorAlone)
{
    ASSERT_TRUE(content()->sidebar() && content()->treePane() && content()->inspector());
    EXPECT_EQ(content()->sidebar()->minimumWidth(), 215);
    EXPECT_EQ(content()->sidebar()->maximumWidth(), 290);
    EXPECT_EQ(content()->treePane()->minimumWidth(), 420);
    EXPECT_EQ(content()->inspector()->minimumWidth(), 340);
    EXPECT_EQ(content()->inspector()->maximumWidth(), 540);
    const QList<int> sizes = content()->splitter()->sizes();
    ASSERT_EQ(sizes.size(), 3);
    // The sidebar starts as wide as its titles need, within its limits.
    EXPECT_EQ(sizes[0], content()->sidebarIdealWidth());
    EXPECT_GE(sizes[0], 235);
    EXPECT_LE(sizes[0], 290);
    EXPECT_EQ(sizes[2], 390);

    // Theater with the inspector hidden shows the inspector alone, at least 680 wide.
    state->setShowInspector(false);
    EXPECT_EQ(content()->inspector(), nullptr);
    state->setIsTheaterMode(true);
    EXPECT_EQ(content()->sidebar(), nullptr);
    EXPECT_EQ(content()->treePane(), nullptr);
    ASSERT_NE(content()->inspector(), nullptr);
    EXPECT_EQ(content()->inspector()->minimumWidth(), 680);
    EXPECT_EQ(content()->inspector()->maximumWidth(), QWIDGETSIZE_MAX);
    EXPECT_EQ(content()->splitter()->count(), 1);

    state->setIsTheaterMode(false);
    EXPECT_NE(content()->sidebar(), nullptr);
    EXPECT_NE(content()->treePane(), nullptr);
    EXPECT_EQ(content()->inspector(), nullptr);
}

TEST_F(WindowTest, MenuShortcutsAreTheOnesOfTheTable)
{
    const std::pair<const char *, const char *> cases[] = {
        {"addFolder", "Ctrl+Shift+O"}, {"rescan", "Ctrl+R"},        {"commandPalette", "Ctrl+K"},
        {"search", "Ctrl+F"},          {"visualSearch", "Ctrl+Shift+A"}, {"duplicates", "Ctrl+Shift+D"},
        {"compress", "Ctrl+Shift+C"},  {"insights", "Ctrl+Shift+I"}, {"play", ""},
        {"fullscreen", "F"},           {"theater", ""},              {"trim", "Ctrl+E"},
        {"openDefault", "Ctrl+O"},     {"reveal", "Ctrl+Alt+R"},     {"move", "Ctrl+M"},
        {"trash", "Ctrl+Backspace"},   {"undo", "Ctrl+Z"},     {"expandAll", ""},
        {"collapseAll", ""},           {"welcome", ""},              {"quit", "Ctrl+Q"},
        {"settings", "Ctrl+,"},
    };
    for (const auto &[name, keys] : cases) {
        ASSERT_NE(action(name), nullptr) << name;
        EXPECT_EQ(action(name)->shortcut(), QKeySequence(keys)) << name;
    }
    const QList<QKeySequence> trash{QKeySequence("Ctrl+Backspace"), QKeySequence("Ctrl+Del"), QKeySequence("Del")};
    EXPECT_EQ(action("trash")->shortcuts(), trash);
    // Full screen: plain F first, then the desktop's own key; never a key the window manager takes.
    const QList<QKeySequence> fullscreen = action("fullscreen")->shortcuts();
    ASSERT_GE(fullscreen.size(), 2);
    EXPECT_FALSE(fullscreen.contains(QKeySequence("Ctrl+Meta+F")));
    const QList<QKeySequence> desktop = QKeySequence::keyBindings(QKeySequence::FullScreen);
    for (const QKeySequence &key : desktop.isEmpty() ? QList<QKeySequence>{QKeySequence("F11")} : desktop)
        EXPECT_TRUE(fullscreen.contains(key)) << key.toString().toStdString();
}

TEST_F(WindowTest, DesktopActionsWithNoHandlerSaySoInAnErrorToast)
{
    // No file manager on the bus and no opener program on the path.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumenkite-bus");
    qputenv("PATH", QFile::encodeName(lktest::sandboxRoot() + "/empty-path"));
    select(*state, {library()[0]});
    state->setDeniedFolders({home() + "/Locked/Secret"});
    auto *grant = window()->findChild<QAbstractButton *>("footerButton"); // the sidebar's folder permissions
    ASSERT_NE(grant, nullptr);
    const std::pair<std::function<void()>, const char *> cases[] = {
        {[&] { action("openDefault")->trigger(); }, "error.openFailed"},
        {[&] { action("reveal")->trigger(); }, "error.revealFailed"},
        {[&] { grant->click(); }, "error.permissionsFailed"},
    };
    for (const auto &[run, key] : cases) {
        state->dismissToast();
        run();
        ASSERT_TRUE(state->activeToast()) << key;
        EXPECT_TRUE(state->activeToast()->isError) << key;
        EXPECT_EQ(state->activeToast()->message, L10n::text(key, AppLanguage::en)) << key;
    }
}

// The opener starts but finds nothing to open the item with (xdg-open's exit 3): showing a
// video's folder and showing an unreadable folder say so in an error toast, as opening a
// video with its application does.
TEST_F(WindowTest, DesktopActionsTheOpenerCannotDoSaySoInAnErrorToast)
{
    // No file manager on the bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumenkite-bus");
    const VideoFile video = library()[0];
    ASSERT_TRUE(QDir().mkpath(video.directoryPath));
    ASSERT_TRUE(QDir().mkpath(home() + "/Locked/Secret"));
    select(*state, {video});
    state->setDeniedFolders({home() + "/Locked/Secret"});
    // The sidebar's folder permissions, found at each click: the sidebar makes its footer anew.
    const auto grant = [&] {
        auto *button = window()->findChild<QAbstractButton *>("footerButton");
        ASSERT_NE(button, nullptr);
        button->click();
    };
    ASSERT_TRUE(lktest::setDesktopOpenerFails(true));
    const auto failed = [](const QString &name, const char *why) {
        return name + " " + L10n::text("error.openFailedWhy", AppLanguage::en) + ": " + L10n::text(why, AppLanguage::en);
    };
    const std::pair<std::function<void()>, QString> cases[] = {
        {[&] { action("openDefault")->trigger(); }, failed(video.name, "error.openNoTool")},
        {[&] { action("reveal")->trigger(); }, failed("Trips", "error.openNoFileManager")},
        {grant, failed("Locked", "error.openNoFileManager")},
    };
    for (const auto &[run, message] : cases) {
        SCOPED_TRACE(message.toStdString());
        state->dismissToast();
        run();
        EXPECT_TRUE(waitFor([&] { return state->activeToast().has_value(); })) << "failed in silence";
        if (!state->activeToast()) continue;
        EXPECT_TRUE(state->activeToast()->isError);
        EXPECT_EQ(state->activeToast()->message, message);
    }
    lktest::setDesktopOpenerFails(false);
}

TEST(WindowWithoutSheets, CommandsOfViewsNotGivenAreDisabled)
{
    // Only the tree pane: every command that would open a sheet, the palette or the
    // settings has nothing to open.
    ContentViewParts parts;
    LumenkiteApp app(parts);
    app.state()->setShowOnboarding(false);
    app.state()->setAllVideos(library());
    app.state()->rebuildTree(true);
    select(*app.state(), {library()[0]});
    app.show();
    MainWindow *w = app.mainWindow();
    for (const char *name : {"settings", "commandPalette", "duplicates", "compress", "insights", "trim", "move", "welcome"})
        EXPECT_FALSE(w->action(name)->isEnabled()) << name;
    for (const char *name : {"play", "openDefault", "reveal", "trash", "rescan", "quit"})
        EXPECT_TRUE(w->action(name)->isEnabled()) << name;
    for (const char *name : {"tool:duplicates", "tool:compress", "tool:insights", "paletteButton"}) {
        auto *b = w->findChild<QAbstractButton *>(name);
        ASSERT_NE(b, nullptr) << name;
        EXPECT_FALSE(b->isEnabled()) << name;
    }
}

TEST_F(WindowTest, EnabledStatesFollowTheLibraryAndTheSelection)
{
    const char *always[] = {"duplicates", "undo", "expandAll", "collapseAll", "welcome", "commandPalette", "search"};
    const char *needPrimary[] = {"play", "fullscreen", "theater", "trim", "openDefault"};
    const char *needSelection[] = {"reveal", "move", "trash"};
    select(*state, {});
    for (const char *n : needPrimary) EXPECT_FALSE(action(n)->isEnabled()) << n;
    for (const char *n : needSelection) EXPECT_FALSE(action(n)->isEnabled()) << n;
    EXPECT_TRUE(action("compress")->isEnabled());
    EXPECT_TRUE(action("insights")->isEnabled());

    select(*state, {library()[0]});
    for (const char *n : needPrimary) EXPECT_TRUE(action(n)->isEnabled()) << n;
    for (const char *n : needSelection) EXPECT_TRUE(action(n)->isEnabled()) << n;

    state->setAllVideos({});
    EXPECT_FALSE(action("compress")->isEnabled());
    EXPECT_FALSE(action("insights")->isEnabled());
    for (const char *n : always) EXPECT_TRUE(action(n)->isEnabled()) << n;
    EXPECT_TRUE(window()->languageMenu()->menuAction()->isEnabled());
}

TEST_F(WindowTest, FlagAndSignalCommandsReachTheState)
{
    const QList<VideoFile> lib = library();
    // Cmd-K twice opens and closes the palette.
    QTest::keyClick(window(), Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(state->showCommandPalette());
    EXPECT_NE(content()->commandPalette(), nullptr);
    QTest::keyClick(window(), Qt::Key_K, Qt::ControlModifier);
    EXPECT_FALSE(state->showCommandPalette());

    // Play and Full Screen reopen a hidden inspector before signalling, by exactly one.
    select(*state, {lib[0]});
    state->setShowInspector(false);
    action("play")->trigger();
    EXPECT_TRUE(state->showInspector());
    EXPECT_EQ(state->playbackToggleSignal(), 1);
    state->setShowInspector(false);
    QTest::keyClick(window(), Qt::Key_F);
    EXPECT_TRUE(state->showInspector());
    EXPECT_EQ(state->fullscreenRequestSignal(), 1);
    state->setShowInspector(false);
    QTest::keyClick(window(), Qt::Key_F11);
    EXPECT_TRUE(state->showInspector());
    EXPECT_EQ(state->fullscreenRequestSignal(), 2);
    QTest::keyClick(window(), Qt::Key_F, Qt::ControlModifier | Qt::MetaModifier);
    EXPECT_EQ(state->fullscreenRequestSignal(), 2);

    // Wide Player twice returns to the normal layout.
    action("theater")->trigger();
    EXPECT_TRUE(state->isTheaterMode());
    action("theater")->trigger();
    EXPECT_FALSE(state->isTheaterMode());

    QSignalSpy focus(&Notifications::center(), &Notifications::focusSearchField);
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(state->isAISearchMode());
    EXPECT_EQ(focus.count(), 1);
    QTest::keyClick(window(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(focus.count(), 2);
    EXPECT_TRUE(content()->isSearchFocused());
    // A typed F stays in the search field.
    QWidget *field = QApplication::focusWidget();
    ASSERT_NE(field, nullptr);
    QTest::keyClick(field, Qt::Key_F);
    EXPECT_EQ(state->fullscreenRequestSignal(), 2);
    EXPECT_EQ(state->searchQuery(), "f");
}

TEST_F(WindowTest, SheetCommandsRaiseTheirSheetsAndClosingResetsTheFlag)
{
    const QList<VideoFile> lib = library();
    struct Case { const char *action; bool (AppState::*flag)() const; const char *sheet; };
    const Case cases[] = {
        {"duplicates", &AppState::showDuplicatesSheet, "duplicatesSheet"},
        {"insights", &AppState::showStorageInsightsSheet, "storageInsightsSheet"},
        {"welcome", &AppState::showOnboarding, "onboarding"},
        {"compress", &AppState::showBatchCompressSheet, "batchCompressSheet"},
        {"move", &AppState::showMoveSheet, "moveSheet"},
    };
    select(*state, {lib[0], lib[2]});
    for (const Case &c : cases) {
        action(c.action)->trigger();
        EXPECT_TRUE((state->*c.flag)()) << c.action;
        QDialog *sheet = content()->openSheet();
        ASSERT_NE(sheet, nullptr) << c.action;
        EXPECT_EQ(sheet->objectName(), c.sheet);
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        sheet->reject();
        spin(10);
        EXPECT_FALSE((state->*c.flag)()) << c.action;
        EXPECT_EQ(content()->openSheet(), nullptr) << c.action;
    }
    // The lists were filled before the flags went up.
    EXPECT_EQ(state->videosPendingCompression().size(), 2);
    EXPECT_EQ(state->videosPendingMove().size(), 2);

    // With nothing selected the compressor gets an empty list (the whole library).
    select(*state, {});
    action("compress")->trigger();
    EXPECT_TRUE(state->videosPendingCompression().isEmpty());
    content()->openSheet()->reject();

    // Trim opens the editor keyed by the primary video; closing it clears the video.
    select(*state, {lib[1]});
    activate();
    QTest::keyClick(window(), Qt::Key_E, Qt::ControlModifier);
    ASSERT_TRUE(state->videoPendingEdit().has_value());
    EXPECT_EQ(state->videoPendingEdit()->id, lib[1].id);
    ASSERT_NE(content()->openSheet(), nullptr);
    content()->openSheet()->reject();
    spin(10);
    EXPECT_FALSE(state->videoPendingEdit().has_value());
}

// While an export runs, closing the window and Quit (also pressed in the trim editor, which
// blocks the window) ask whether to stop it: keeping it leaves everything open, stopping it
// closes every window.
TEST_F(WindowTest, QuitWhileAnExportRunsAsksWhetherToStopIt)
{
    const auto topQuestion = []() -> QMessageBox * {
        for (QWidget *w : QApplication::allWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->objectName() == "quitWhileBusy" && box->isVisible())
                return box;
        return nullptr;
    };
    auto exporting = std::make_unique<FFmpegProcess::Activity>();
    select(*state, {library()[1]});
    activate();
    QTest::keyClick(window(), Qt::Key_E, Qt::ControlModifier);
    QDialog *editor = content()->openSheet();
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(editor));
    struct Way {
        const char *what;
        std::function<void()> ask;
    };
    const QList<Way> ways{
        {"Quit in the editor", [&] { QTest::keyClick(editor, Qt::Key_Q, Qt::ControlModifier); }},
        {"the window's close", [&] { window()->close(); }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.what);
        way.ask();
        QMessageBox *box = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (box = topQuestion()) != nullptr; }, 2000));
        EXPECT_TRUE(box->text().contains("waits for it"));
        box->findChild<QPushButton *>("quitKeepWorking")->click();
        spin(20);
        EXPECT_TRUE(window()->isVisible());
        EXPECT_TRUE(editor->isVisible());
    }
    window()->close();
    QMessageBox *box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (box = topQuestion()) != nullptr; }, 2000));
    box->findChild<QPushButton *>("quitStopAndQuit")->click();
    exporting.reset(); // the editor's close stops its export
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->mainWindow(); }, 2000)) << "the window stayed";
}

namespace {

// What the window manager sends when the close button of the window's frame is pressed (X11),
// delivered once the display has taken it.
bool closeFromWindowManager(QWidget *window)
{
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *x = x11 ? x11->connection() : nullptr;
    if (!x) return false;
    const auto atom = [x](const char *name) {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return found;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window->winId());
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_generic_error_t *error = xcb_request_check(
        x, xcb_send_event_checked(x, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event)));
    free(error);
    return !error;
}

} // namespace

// The window manager's close is Quit whatever sheet is open: Qt drops the close of a window a
// sheet blocks, and the close button did nothing. While an export runs it asks as Quit does;
// with nothing running every window closes, the sheet and the settings window with it.
TEST_F(WindowTest, TheWindowManagersCloseIsQuitWhileASheetIsOpen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "the window manager's close is an X11 message; this display is "
                     << qPrintable(QGuiApplication::platformName());
    const auto question = []() -> QMessageBox * {
        for (QWidget *w : QApplication::allWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->objectName() == "quitWhileBusy" && box->isVisible())
                return box;
        return nullptr;
    };
    start([](AppState *) {
        auto *page = new QWidget;
        page->setMinimumSize(320, 240);
        return page;
    });
    select(*state, {library()[1]});
    // The welcome sheet is over the window at a first start.
    const std::pair<const char *, const char *> sheets[] = {
        {"duplicates", "duplicatesSheet"}, {"trim", "editorSheet"}, {"move", "moveSheet"}, {"welcome", "onboarding"}};
    {
        FFmpegProcess::Activity exporting;
        for (const auto &[command, name] : sheets) {
            SCOPED_TRACE(command);
            action(command)->trigger();
            QDialog *sheet = content()->openSheet();
            ASSERT_NE(sheet, nullptr);
            EXPECT_EQ(sheet->objectName(), name);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
            ASSERT_TRUE(closeFromWindowManager(window()));
            QMessageBox *box = nullptr;
            ASSERT_TRUE(QTest::qWaitFor([&] { return (box = question()) != nullptr; }, 5000)) << "the close was dropped";
            box->findChild<QPushButton *>("quitKeepWorking")->click();
            spin(20);
            EXPECT_TRUE(window()->isVisible());
            EXPECT_TRUE(sheet->isVisible());
            sheet->reject();
            spin(10);
        }
    }
    // With the settings window open too: it closes with the rest.
    app->showSettings();
    const QPointer<QWidget> settings = app->settingsWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    action("duplicates")->trigger();
    const QPointer<QDialog> sheet = content()->openSheet();
    ASSERT_TRUE(sheet && QTest::qWaitForWindowExposed(sheet));
    ASSERT_TRUE(closeFromWindowManager(window()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app->mainWindow(); }, 5000)) << "the close was dropped";
    EXPECT_TRUE(!sheet || !sheet->isVisible());
    EXPECT_TRUE(!settings || !settings->isVisible());
}

TEST(WindowWithoutSheets, AFlagWhoseSheetDoesNotExistIsResetAtOnce)
{
    LumenkiteApp app;
    app.state()->setAllVideos(library());
    app.show();
    app.state()->setShowDuplicatesSheet(true);
    EXPECT_FALSE(app.state()->showDuplicatesSheet());
    app.state()->setShowCommandPalette(true);
    EXPECT_FALSE(app.state()->showCommandPalette());
    app.state()->setVideoPendingEdit(library()[0]);
    EXPECT_FALSE(app.state()->videoPendingEdit().has_value());
    // Placeholders of the tree pane and inspector hold their places.
    EXPECT_EQ(app.mainWindow()->contentView()->treePane()->objectName(), "treePane");
    EXPECT_EQ(app.mainWindow()->contentView()->inspector()->objectName(), "inspector");
}

TEST_F(WindowTest, FileOperationCommandsAndTreeCommandsReachTheState)
{
    // Real files for trash and undo.
    const QString path = home() + "/Videos/Real/clip.mp4";
    ASSERT_TRUE(lktest::writeSizedFile(path, 4096));
    const VideoFile real = *VideoFile::fromFile(path);
    QList<VideoFile> lib = library();
    lib.append(real);
    state->setAllVideos(lib);
    state->rebuildTree(false);

    action("collapseAll")->trigger();
    EXPECT_TRUE(state->expandedFolderIDs().isEmpty());
    action("expandAll")->trigger();
    EXPECT_FALSE(state->expandedFolderIDs().isEmpty());

    // Ctrl+Backspace is what the inspector's Trash button shows; Ctrl+Delete works as well.
    // Ctrl+Z undoes, as the menu shows, and so does Ctrl+Shift+Z; in a text field both stay
    // with the typing.
    auto *field = window()->findChild<QLineEdit *>("searchField");
    ASSERT_NE(field, nullptr);
    for (Qt::Key key : {Qt::Key_Backspace, Qt::Key_Delete}) {
        const Qt::KeyboardModifiers undo =
            key == Qt::Key_Backspace ? Qt::ControlModifier : Qt::ControlModifier | Qt::ShiftModifier;
        select(*state, {real});
        QTest::keyClick(window(), key, Qt::ControlModifier);
        EXPECT_FALSE(QFile::exists(path)) << key;
        EXPECT_TRUE(state->lastUndoRecord().has_value());
        QTest::keyClick(field, Qt::Key_Z, undo);
        EXPECT_FALSE(QFile::exists(path)) << key;
        QTest::keyClick(window(), Qt::Key_Z, undo);
        EXPECT_TRUE(QFile::exists(path)) << key;
    }

    // Rescan starts a fresh scan of the active scope.
    QTest::keyClick(window(), Qt::Key_R, Qt::ControlModifier);
    EXPECT_TRUE(state->isScanning());
    state->stopScan();
}

TEST_F(WindowTest, LanguageSubmenuRetitlesTheMenusAndMovesTheCheckMark)
{
    for (AppLanguage l : {AppLanguage::ja, AppLanguage::de, AppLanguage::en}) {
        action(("language." + AppLanguageInfo::rawValue(l)).toUtf8().constData())->trigger();
        EXPECT_EQ(state->language(), l);
        EXPECT_EQ(window()->videosMenu()->title(), L10n::text("menu.videos", l));
        EXPECT_EQ(action("duplicates")->text(), L10n::text("sidebar.duplicates", l));
        EXPECT_EQ(action("commandPalette")->text(), "Command Palette");
        for (AppLanguage m : AppLanguageInfo::allCases()) {
            QAction *a = action(("language." + AppLanguageInfo::rawValue(m)).toUtf8().constData());
            EXPECT_EQ(a->text(), AppLanguageInfo::menuLabel(m));
            EXPECT_EQ(!a->icon().isNull(), m == l);
        }
    }
    EXPECT_EQ(window()->videosMenu()->title(), "Videos");
    state->setLanguage(AppLanguage::ja);
    EXPECT_EQ(window()->videosMenu()->title(), QString::fromUtf8("動画"));
    state->setLanguage(AppLanguage::en);
}

// ---- window keys ----

TEST_F(WindowTest, KeyTableAnswersAsWritten)
{
    const QList<VideoFile> lib = library();
    struct Case {
        const char *name;
        int key;
        QString text;
        bool searchFocused, palette, primary;
        bool handled;
    };
    const Case cases[] = {
        {"up", Qt::Key_Up, "", false, false, true, true},
        {"down", Qt::Key_Down, "", false, false, false, true},
        {"up in search", Qt::Key_Up, "", true, false, true, false},
        {"down with palette", Qt::Key_Down, "", false, true, true, false},
        {"space", Qt::Key_Space, " ", false, false, true, true},
        {"space without video", Qt::Key_Space, " ", false, false, false, false},
        {"space in search", Qt::Key_Space, " ", true, false, true, false},
        {"space with palette", Qt::Key_Space, " ", false, true, true, false},
        {"f", Qt::Key_F, "f", false, false, true, true},
        {"F", Qt::Key_F, "F", false, false, true, true},
        {"f in search", Qt::Key_F, "f", true, false, true, false},
        {"f without video", Qt::Key_F, "f", false, false, false, false},
        {"g", Qt::Key_G, "g", false, false, true, false},
    };
    for (const Case &c : cases) {
        select(*state, c.primary ? QList<VideoFile>{lib[0]} : QList<VideoFile>{});
        state->setShowCommandPalette(c.palette);
        content()->setSearchFocused(c.searchFocused);
        if (!c.searchFocused) content()->setFocus();
        state->setShowInspector(false);
        const int play = state->playbackToggleSignal(), full = state->fullscreenRequestSignal();
        QKeyEvent event(QEvent::KeyPress, c.key, Qt::NoModifier, c.text);
        EXPECT_EQ(content()->handleKey(&event), c.handled) << c.name;
        if (c.handled && c.key == Qt::Key_Space) { EXPECT_EQ(state->playbackToggleSignal(), play + 1) << c.name; }
        if (c.handled && c.key == Qt::Key_F) { EXPECT_EQ(state->fullscreenRequestSignal(), full + 1) << c.name; }
        if (c.key == Qt::Key_Space || c.key == Qt::Key_F) { EXPECT_EQ(state->showInspector(), c.handled) << c.name; }
        if (!c.handled) {
            EXPECT_EQ(state->playbackToggleSignal(), play) << c.name;
            EXPECT_EQ(state->fullscreenRequestSignal(), full) << c.name;
        }
        state->setShowCommandPalette(false);
    }
}

TEST_F(WindowTest, ArrowsWalkTheVideosAndHeldFRepeats)
{
    state->expandAll();
    select(*state, {});
    content()->setFocus();
    QTest::keyClick(content(), Qt::Key_Down);
    ASSERT_TRUE(state->primarySelectedVideoID().has_value());
    const QString first = *state->primarySelectedVideoID();
    QTest::keyClick(content(), Qt::Key_Down);
    EXPECT_NE(*state->primarySelectedVideoID(), first);
    QTest::keyClick(content(), Qt::Key_Up);
    EXPECT_EQ(*state->primarySelectedVideoID(), first);

    const int before = state->fullscreenRequestSignal();
    for (int i = 0; i < 3; ++i) {
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_F, Qt::NoModifier, "f", i > 0);
        QApplication::sendEvent(content(), &repeat);
    }
    EXPECT_EQ(state->fullscreenRequestSignal(), before + 3);

    // Typing into the search field goes into the text.
    content()->setSearchFocused(true);
    auto *field = content()->treePane()->findChild<QLineEdit *>("searchField");
    QTest::keyClicks(field, "f f");
    EXPECT_EQ(field->text(), "f f");
    EXPECT_EQ(state->fullscreenRequestSignal(), before + 3);
}

TEST_F(WindowTest, EscapeStepsBackOneModeAtATime)
{
    const QList<VideoFile> lib = library();
    select(*state, {lib[0], lib[1]});
    state->setIsTheaterMode(true);
    state->setShowCommandPalette(true);
    content()->setFocus();
    auto esc = [&] {
        QKeyEvent e(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        return content()->handleKey(&e);
    };
    EXPECT_TRUE(esc());
    EXPECT_FALSE(state->showCommandPalette());
    EXPECT_TRUE(state->isTheaterMode());
    EXPECT_EQ(state->selectedVideoIDs().size(), 2);
    EXPECT_TRUE(esc());
    EXPECT_FALSE(state->isTheaterMode());
    EXPECT_EQ(state->selectedVideoIDs().size(), 2);
    EXPECT_TRUE(esc());
    EXPECT_TRUE(state->selectedVideoIDs().isEmpty());
    EXPECT_EQ(state->primarySelectedVideoID(), lib[0].id); // the primary selection stays
    EXPECT_FALSE(esc());

    // One selected video: Escape is ignored and keeps it, also from the search field.
    select(*state, {lib[0]});
    content()->setSearchFocused(true);
    EXPECT_FALSE(esc());
    EXPECT_EQ(state->selectedVideoIDs().size(), 1);
}

// ---- the alert ----

TEST_F(WindowTest, PermanentDeleteAlertCancelsOrDeletes)
{
    const QList<VideoFile> lib = library();
    EXPECT_EQ(ContentView::permanentDeleteMessage({video("/x/clip.mov", 1'200'000'000)}, AppLanguage::en),
              "clip.mov (" + formatByteCount(1'200'000'000) + ")");
    const QList<VideoFile> three = {video("/x/a.mp4", 1'500'000'000), video("/x/b.mp4", 1'500'000'000),
                                    video("/x/c.mp4", 1'500'000'000)};
    EXPECT_EQ(ContentView::permanentDeleteMessage(three, AppLanguage::en), "3 videos (" + formatByteCount(4'500'000'000) + ")");
    EXPECT_EQ(ContentView::permanentDeleteMessage(three, AppLanguage::de), "3 Videos (" + formatByteCount(4'500'000'000) + ")");

    state->setVideosPendingPermanentDelete({lib[0], lib[1]});
    state->setShowPermanentDeleteAlert(true);
    QMessageBox *box = content()->permanentDeleteAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), L10n::text("alert.permTitle", AppLanguage::en));
    EXPECT_EQ(box->informativeText(), ContentView::permanentDeleteMessage({lib[0], lib[1]}, AppLanguage::en));
    auto *cancel = box->findChild<QPushButton *>("alertCancel");
    auto *confirm = box->findChild<QPushButton *>("alertConfirm");
    ASSERT_TRUE(cancel && confirm);
    EXPECT_EQ(cancel->text(), L10n::text("toolbar.cancel", AppLanguage::en));
    EXPECT_EQ(confirm->text(), L10n::text("alert.permConfirm", AppLanguage::en));
    cancel->click();
    spin(10);
    EXPECT_TRUE(state->videosPendingPermanentDelete().isEmpty());
    EXPECT_FALSE(state->showPermanentDeleteAlert());
    EXPECT_EQ(content()->permanentDeleteAlert(), nullptr);

    const QString path = home() + "/Videos/Doomed/gone.mp4";
    ASSERT_TRUE(lktest::writeSizedFile(path, 2048));
    const VideoFile doomed = *VideoFile::fromFile(path);
    state->setAllVideos(lib + QList<VideoFile>{doomed});
    state->setVideosPendingPermanentDelete({doomed});
    state->setShowPermanentDeleteAlert(true);
    ASSERT_NE(content()->permanentDeleteAlert(), nullptr);
    content()->permanentDeleteAlert()->findChild<QPushButton *>("alertConfirm")->click();
    spin(10);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(state->showPermanentDeleteAlert());
}

// ---- overlays ----

TEST_F(WindowTest, SelectionBarShowsForTwoOrMoreOutsideTheater)
{
    const QList<VideoFile> lib = library();
    select(*state, {lib[0]});
    EXPECT_EQ(content()->selectionBar(), nullptr);
    select(*state, {lib[0], lib[3]});
    SelectionActionBar *bar = content()->selectionBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->countText(), "2 " + L10n::text("sel.selected", AppLanguage::en));
    EXPECT_EQ(bar->sizeText(), QString::fromUtf8("· ") + formatByteCount(lib[0].fileSize + lib[3].fileSize));
    // An identifier no longer in the library counts, its size does not.
    state->setSelectedVideoIDs({lib[0].id, lib[3].id, "/gone.mp4"});
    EXPECT_EQ(content()->selectionBar()->countText(), "3 " + L10n::text("sel.selected", AppLanguage::en));
    EXPECT_EQ(content()->selectionBar()->sizeText(), QString::fromUtf8("· ") + formatByteCount(lib[0].fileSize + lib[3].fileSize));

    content()->selectionBar()->compressButton()->click();
    EXPECT_EQ(state->videosPendingCompression().size(), 2);
    EXPECT_TRUE(state->showBatchCompressSheet());
    content()->openSheet()->reject();
    content()->selectionBar()->moveButton()->click();
    EXPECT_EQ(state->videosPendingMove().size(), 2);
    EXPECT_TRUE(state->showMoveSheet());
    content()->openSheet()->reject();

    state->setIsTheaterMode(true);
    EXPECT_EQ(content()->selectionBar(), nullptr);
    state->setIsTheaterMode(false);
    ASSERT_NE(content()->selectionBar(), nullptr);
    content()->selectionBar()->clearButton()->click();
    EXPECT_TRUE(state->selectedVideoIDs().isEmpty());
    EXPECT_EQ(content()->selectionBar(), nullptr);
    EXPECT_NE(SelectionActionBar::clearButtonFill(LinearPalette(ColorScheme::dark)),
              SelectionActionBar::clearButtonFill(LinearPalette(ColorScheme::light)));
}

TEST_F(WindowTest, ToastShowsItsKindAndCloseCancelsTheDismissal)
{
    state->showToast("Saved", false, false);
    ToastView *toast = content()->toast();
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->message(), "Saved");
    EXPECT_FALSE(toast->isError());
    EXPECT_FALSE(toast->undoButton()->isVisibleTo(toast));
    state->showToast("Broken", true, true);
    EXPECT_EQ(content()->toast(), toast); // replaced in place
    EXPECT_TRUE(toast->isError());
    EXPECT_TRUE(toast->undoButton()->isVisibleTo(toast));
    EXPECT_EQ(toast->undoButton()->text(), L10n::text("toast.undo", AppLanguage::en));
    const TaskHandle task = state->toastDismissTask();
    toast->closeButton()->click();
    EXPECT_TRUE(task.isCancelled());
    EXPECT_FALSE(state->activeToast().has_value());
    EXPECT_EQ(content()->toast(), nullptr);
}

// A toast that says the original was kept and where the result went, or names a file of a
// long name, is read whole: no line is sliced off, and a name wider than the toast keeps its
// start and its end.
TEST_F(WindowTest, LongToastsShowEveryLine)
{
    const QString longName = QString(240, QLatin1Char('n')) + QStringLiteral(".mp4");
    const QString folder = QStringLiteral("/media/user/External Drive/Videos/Urlaub am Gardasee 2023/Tag 3");
    const QList<std::pair<QString, bool>> messages{
        {QStringLiteral("Unverändert gelassen: andere Namen (harte Verknüpfungen) behalten seinen Inhalt; Ersetzen "
                        "würde keinen Platz freigeben. Das Original bleibt unter %1/Sonnenuntergang am See.mp4. Das "
                        "Ergebnis wurde gespeichert als %1/Sonnenuntergang am See_trimmed.mp4.")
             .arg(folder),
         true},
        {longName + QStringLiteral(" · 1.2 MB → 804 KB (-33%)"), false},
        {QStringLiteral("1 → ") + longName, false},
    };
    for (const auto &[message, isError] : messages) {
        state->showToast(message, isError, false);
        ToastView *toast = content()->toast();
        ASSERT_NE(toast, nullptr);
        spin(400); // past the toast's slide in
        EXPECT_EQ(toast->message(), message);
        QLabel *label = toast->messageLabel();
        EXPECT_LE(label->heightForWidth(label->width()), label->height()) << message.toStdString();
        EXPECT_TRUE(content()->rect().contains(toast->geometry()))
            << toast->geometry().y() << " " << toast->geometry().height() << " in " << content()->height();
        const QString shown = label->text();
        for (const QString &piece : QString(shown).replace(QChar(0x200B), QLatin1Char(' ')).split(QLatin1Char(' ')))
            EXPECT_LE(label->fontMetrics().horizontalAdvance(piece), label->width()) << piece.toStdString();
        // The end of each message, where the sizes or the result's name stand, is shown.
        EXPECT_TRUE(shown.endsWith(message.right(4))) << shown.toStdString();
    }
}

TEST_F(WindowTest, AppearanceAppliesToTheWindowAndItsSheets)
{
    state->setAppearance(AppAppearance::dark);
    EXPECT_TRUE(LinearPalette::of(content()).isDark());
    state->setShowDuplicatesSheet(true);
    ASSERT_NE(content()->openSheet(), nullptr);
    EXPECT_TRUE(LinearPalette::of(content()->openSheet()).isDark());
    state->setAppearance(AppAppearance::light);
    EXPECT_FALSE(LinearPalette::of(content()).isDark());
    EXPECT_FALSE(LinearPalette::of(content()->openSheet()).isDark());
    content()->openSheet()->reject();
}

// A scheme chosen before the window is made is the panes' own from the moment each is made:
// showing the window gives none of them a new palette (each new one redrew a pane's look, the
// tree pane its whole content, while the window waited to appear), and each is in the scheme.
TEST(WindowStartup, ASchemeChosenBeforehandIsNotTakenAnewAsTheWindowShows)
{
    ContentViewParts parts = dummyParts();
    parts.treePane = [](AppState *state, QWidget *parent) -> QWidget * { return new LumenkitePane(state, parent); };
    parts.inspector = makeInspectorPane;
    LumenkiteApp app(parts);
    AppState *state = app.state();
    state->setShowOnboarding(false);
    for (AppAppearance appearance : {AppAppearance::dark, AppAppearance::light}) {
        state->setAppearance(appearance);
        MainWindow window(state, parts);
        ContentView *content = window.contentView();
        const QList<QWidget *> watched{&window, content, content->sidebar(), content->treePane(), content->inspector()};
        ASSERT_FALSE(watched.contains(nullptr));
        struct PaletteChanges : QObject {
            QList<QWidget *> watched;
            QStringList changed;
            bool eventFilter(QObject *o, QEvent *e) override
            {
                if (e->type() == QEvent::PaletteChange && watched.contains(o)) changed << o->objectName();
                return false;
            }
        } changes;
        changes.watched = watched;
        qApp->installEventFilter(&changes);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        qApp->removeEventFilter(&changes);
        EXPECT_TRUE(changes.changed.isEmpty()) << "new palette for " << qPrintable(changes.changed.join(", "));
        for (QWidget *w : watched)
            EXPECT_EQ(LinearPalette::of(w).isDark(), appearance == AppAppearance::dark) << qPrintable(w->objectName());
    }
}

// Accessible interfaces are made for what reads them: a window shown while accessibility is
// off has none (Qt takes a stand-in for none), and once it comes on every widget of it, and of
// a window made after, answers with its real interface, its name and its role.
TEST(WindowAccessibility, WidgetsShownWhileOffAnswerOnceItComesOn)
{
    LumenkiteApp app(dummyParts());
    app.state()->setShowOnboarding(false);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.mainWindow()));
    ASSERT_FALSE(QAccessible::isActive());
    QWidget *button = app.mainWindow()->findChild<QWidget *>("ai.download");
    const QAccessibleInterface *offIface = QAccessible::queryAccessibleInterface(app.mainWindow()->contentView());
    EXPECT_TRUE(!offIface || !offIface->isValid());
    QAccessible::setActive(true);
    {
        MainWindow later(app.state(), dummyParts());
        later.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&later));
        for (QWidget *window : {static_cast<QWidget *>(app.mainWindow()), static_cast<QWidget *>(&later)}) {
            QList<QWidget *> widgets = window->findChildren<QWidget *>();
            widgets << window;
            for (QWidget *w : widgets) {
                QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
                ASSERT_TRUE(iface && iface->isValid()) << qPrintable(w->objectName()) << " " << w->metaObject()->className();
                EXPECT_NE(iface->role(), QAccessible::NoRole) << qPrintable(w->objectName());
                if (!w->accessibleName().isEmpty()) {
                    EXPECT_EQ(iface->text(QAccessible::Name), w->accessibleName());
                }
            }
        }
    }
    if (button) {
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(button);
        EXPECT_EQ(iface->role(), QAccessible::Button);
    }
    QAccessible::setActive(false);
}

TEST(WindowStartup, AppliesTheActiveScopeOnlyWhenNothingIsLoaded)
{
    {
        LumenkiteApp app;
        app.show();
        // The home scope of the sandbox: no cache, so a scan starts.
        EXPECT_TRUE(waitFor([&] { return app.state()->isScanning() || app.state()->lastScanDate().has_value(); }));
        app.state()->stopScan();
    }
    {
        LumenkiteApp app;
        app.state()->setAllVideos(library());
        app.show();
        spin(50);
        EXPECT_FALSE(app.state()->isScanning());
        EXPECT_EQ(app.state()->allVideos().size(), library().size());
    }
}

// A first start on an empty home, the scan's videos arriving as a large library: from the
// first moment the pane says it is scanning (no blank pane while nothing has arrived), the
// scanning row with its Stop button stays until the scan ends, and the header, the
// scanning row and the sidebar agree on the count. Stop keeps what was found.
TEST(WindowStartup, FirstStartShowsTheScanFromItsFirstMomentToItsEnd)
{
    ContentViewParts parts;
    parts.treePane = [](AppState *state, QWidget *parent) -> QWidget * { return new LumenkitePane(state, parent); };
    LumenkiteApp app(parts);
    AppState *state = app.state();
    state->setLanguage(AppLanguage::en);
    state->setShowOnboarding(false);
    VideoScanner::EventHandler deliver;
    state->setScanStarter([&](const ScanScope &, bool, QObject *, VideoScanner::EventHandler onEvent) {
        deliver = std::move(onEvent);
        return ScanJob();
    });
    app.show();
    ASSERT_TRUE(waitFor([&] { return state->isScanning(); }));
    QWidget *window = app.mainWindow();
    const auto visible = [&](const char *name) {
        auto *w = window->findChild<QWidget *>(name);
        return w && w->isVisible();
    };
    const auto text = [&](const char *name) {
        auto *l = window->findChild<QLabel *>(name);
        return l ? l->text() : QString("<missing>");
    };
    EXPECT_TRUE(visible("scanningStatus"));
    EXPECT_TRUE(visible("scanStop"));
    EXPECT_TRUE(visible("emptyTitle"));
    EXPECT_EQ(text("emptyTitle"), L10n::text("toolbar.scanning", AppLanguage::en));
    EXPECT_EQ(text("scanSummary"), LumenkitePane::scanningSummaryText(AppLanguage::en, 0, 0));

    const int count = AppState::kBackgroundRebuildMinimum + 1000;
    for (int at = 0; at < count; at += 40) {
        QList<VideoFile> batch;
        for (int i = at; i < std::min(at + 40, count); ++i)
            batch.append(video(home() + QString("/Videos/f%1/v%2.mp4").arg(i % 31).arg(i)));
        deliver(ScanEvent::batch(batch, home() + "/Videos"));
        if (at % 800 == 0)
            spin();
        ASSERT_TRUE(visible("scanningStatus"));
    }
    auto *sidebar = window->findChild<SidebarView *>();
    ASSERT_TRUE(sidebar);
    const QString all = QString::number(count);
    EXPECT_TRUE(waitFor([&] {
        auto *row = sidebar->findChild<SidebarItemRow *>("view:all");
        return row && row->badge() == all && text("videoCount") == LumenkitePane::countText(AppLanguage::en, count);
    }, 20000));
    EXPECT_EQ(text("scanSummary"), LumenkitePane::scanningSummaryText(AppLanguage::en, count, state->totalVideoBytes()));
    EXPECT_EQ(sidebar->summaryCountText(), all + " videos");
    EXPECT_TRUE(visible("scanningStatus"));
    EXPECT_FALSE(visible("rescanButton"));

    auto *stop = window->findChild<QAbstractButton *>("scanStop");
    ASSERT_TRUE(stop);
    stop->click();
    EXPECT_FALSE(state->isScanning());
    EXPECT_EQ(state->allVideos().size(), count);
    EXPECT_TRUE(waitFor([&] { return !visible("scanningStatus") && visible("rescanButton"); }));

    // A rescan shows its row at once, before the event loop turns.
    state->startScan();
    EXPECT_TRUE(visible("scanningStatus"));
    state->stopScan();
}

namespace {
// What the pane's empty state says at each of its paints.
class PaintedEmptyTitles : public QObject {
public:
    QStringList seen;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->objectName() == QLatin1String("emptyTitle"))
            if (auto *label = qobject_cast<QLabel *>(watched))
                if (seen.isEmpty() || seen.last() != label->text())
                    seen << label->text();
        return false;
    }
};
} // namespace

// A first start has no library file to read: until its scan has ended with nothing found, the
// pane says it is scanning, from before its first paint (the start's scan waits for the read
// of the library file, which on a busy machine came in after the window was drawn, and the
// pane said "No Videos Found" with its buttons meanwhile).
TEST(WindowStartup, FirstStartSaysNoVideosOnlyOnceItsScanFoundNone)
{
    QSettings("Lumenkite", "Lumenkite").setValue("Lumenkite.language", "en");
    ContentViewParts parts;
    parts.treePane = [](AppState *state, QWidget *parent) -> QWidget * { return new LumenkitePane(state, parent); };
    LumenkiteApp app(parts);
    AppState *state = app.state();
    state->setShowOnboarding(false);
    // Nothing applied yet: a scan is what comes.
    EXPECT_EQ(LumenkitePane::emptyStateContent(*state).titleKey, "toolbar.scanning");
    EXPECT_TRUE(LumenkitePane::emptyStateContent(*state).actionKeys.isEmpty());
    VideoScanner::EventHandler deliver;
    state->setScanStarter([&](const ScanScope &, bool, QObject *, VideoScanner::EventHandler onEvent) {
        deliver = std::move(onEvent);
        return ScanJob();
    });
    PaintedEmptyTitles painted;
    qApp->installEventFilter(&painted);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.mainWindow()));
    ASSERT_TRUE(waitFor([&] { return bool(deliver); }));
    spin(300);
    const QString scanning = L10n::text("toolbar.scanning", AppLanguage::en);
    const QString none = L10n::text("toolbar.noVideos", AppLanguage::en);
    ASSERT_FALSE(painted.seen.isEmpty());
    EXPECT_EQ(painted.seen, QStringList{scanning});

    // The scan ends with nothing: now it is said, with the ways on.
    deliver(ScanEvent::completed(0, {}));
    EXPECT_TRUE(waitFor([&] { return painted.seen.last() == none; }));
    qApp->removeEventFilter(&painted);
    EXPECT_EQ(painted.seen, (QStringList{scanning, none}));
    auto *pane = app.mainWindow()->findChild<LumenkitePane *>();
    ASSERT_NE(pane, nullptr);
    ASSERT_NE(pane->emptyStateWidget(), nullptr);
    EXPECT_NE(pane->emptyStateWidget()->findChild<QAbstractButton *>("emptyAction:perm.grant"), nullptr);
}

// A listed video that has become a FIFO since the scan is selected: nothing opens it (the
// player and the readers would block for good), the window goes on drawing, and the player
// card says the file cannot be played.
TEST(WindowWithPlayer, VideoThatBecameAFifoIsNotOpenedAndTheWindowGoesOn)
{
    const QString dir = lktest::sandboxRoot() + "/fifo-window";
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    const QString path = dir + "/swapped.mp4";
    ASSERT_TRUE(lktest::makeClip(path, 1, 160, 90, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}));
    const std::optional<VideoFile> listed = VideoFile::fromFile(path);
    ASSERT_TRUE(listed);

    ContentViewParts parts = dummyParts();
    parts.inspector = makeInspectorPane;
    auto app = std::make_unique<LumenkiteApp>(parts);
    AppState *state = app->state();
    state->setShowOnboarding(false);
    state->setAllVideos(library() << *listed);
    state->rebuildTree(true);
    app->show();
    spin(100);
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);

    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                ++paints;
            return false;
        }
    } counter;
    app->mainWindow()->installEventFilter(&counter);
    select(*state, {*listed});
    for (int i = 0; i < 5; ++i) {
        app->mainWindow()->update();
        spin(100);
    }
    EXPECT_GE(counter.paints, 3);
    auto *card = app->mainWindow()->findChild<InspectorPlayerCard *>();
    ASSERT_TRUE(card);
    EXPECT_TRUE(waitFor([&] { return card->cannotPlay()->isVisible(); }));
    app->mainWindow()->removeEventFilter(&counter);
    app.reset();
    ::unlink(QFile::encodeName(path).constData());
}

TEST(CachedStart, ShowsTheLoadingStateUntilTheLibraryFileIsRead)
{
    QSettings("Lumenkite", "Lumenkite").setValue("Lumenkite.hasCompletedOnboarding", true);
    QSettings("Lumenkite", "Lumenkite").setValue("Lumenkite.language", "en");
    // The library file of the last run is a FIFO no one writes: its read waits until the
    // test lets it go, however long the window takes.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Lumenkite";
    lktest::HeldFifo cache(folder + "/scope_cache_v1.json", 30);
    ASSERT_TRUE(cache.made());

    ContentViewParts parts = dummyParts();
    parts.treePane = [](AppState *s, QWidget *parent) -> QWidget * { return new LumenkitePane(s, parent); };
    LumenkiteApp app(parts);
    AppState *state = app.state();
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.mainWindow()));
    auto text = [&](const char *name) {
        auto *label = app.mainWindow()->findChild<QLabel *>(name);
        return label ? label->text() : QStringLiteral("<missing>");
    };
    spin(300); // long enough for a start-up scan or an empty state to show, were either wrong
    EXPECT_FALSE(cache.releasedByWatchdog()) << "the window waited for the library file";
    EXPECT_TRUE(state->isLoadingLibrary());
    EXPECT_FALSE(state->isScanning());
    EXPECT_EQ(text("emptyTitle"), "Loading library…");
    EXPECT_EQ(text("emptySubtitle"), "Reading the videos found last time…");
    auto *sidebar = app.mainWindow()->findChild<SidebarView *>();
    ASSERT_NE(sidebar, nullptr);
    EXPECT_EQ(sidebar->summaryCountText(), "Loading library…");
    EXPECT_FALSE(text("videoCount").contains("0")) << text("videoCount").toStdString();
    auto *pane = app.mainWindow()->findChild<LumenkitePane *>();
    ASSERT_NE(pane, nullptr);
    ASSERT_NE(pane->emptyStateWidget(), nullptr);
    for (auto *button : pane->emptyStateWidget()->findChildren<QAbstractButton *>())
        EXPECT_FALSE(button->isVisible()) << "an invitation while nothing is known to be missing";
    // The subtitle keeps room for every wrapped line.
    auto *subtitle = app.mainWindow()->findChild<QLabel *>("emptySubtitle");
    EXPECT_GE(subtitle->height(), subtitle->heightForWidth(subtitle->width()));

    // Read (empty here): the start goes on with a scan, and the loading state ends.
    // Released once: waitFor asks its condition again at the end, and a second release finds
    // the reader gone when it was quick to close (as on a busy machine).
    bool released = false;
    ASSERT_TRUE(waitFor([&] { return released = released || cache.release(); }, 10000));
    ASSERT_TRUE(waitFor([&] { return !state->isLoadingLibrary(); }, 10000));
    EXPECT_NE(text("emptyTitle"), "Loading library…");
    EXPECT_NE(sidebar->summaryCountText(), "Loading library…");
}
