#include "ui/window/QuitGuard.h"

#include "editing/FFmpegProcess.h"
#include "library/FileOperationJournal.h"
#include "library/L10n.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace QuitGuard {

namespace {

bool g_settled = false;
QPointer<QMessageBox> g_question;

void quitNow()
{
    g_settled = true;
    // Closing the trim editor stops its export; the application's end waits until every
    // job has removed its unfinished file.
    QApplication::closeAllWindows();
    QCoreApplication::quit();
}

// Hears the window manager's request to close one window, which Qt drops while the window
// is blocked by a modal sheet: the close button then did nothing.
class BlockedClose : public QObject, public QAbstractNativeEventFilter
{
public:
    BlockedClose(QWidget *window, std::function<void()> onClose, xcb_atom_t protocols, xcb_atom_t deleteWindow)
        : QObject(window), m_window(window), m_onClose(std::move(onClose)), m_protocols(protocols),
          m_delete(deleteWindow)
    {
        qApp->installNativeEventFilter(this);
    }
    ~BlockedClose() override { qApp->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t" || !m_window) return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
        const auto *client = reinterpret_cast<const xcb_client_message_event_t *>(event);
        if (client->format != 32 || client->type != m_protocols || client->data.data32[0] != m_delete) return false;
        if (!m_window->testAttribute(Qt::WA_WState_Created) || client->window != xcb_window_t(m_window->winId()))
            return false;
        // Not blocked: the window's own close handling hears of it. Blocked by a sheet, the
        // close is Quit, as the keys are: asked about while work runs, else every window closes.
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == m_window) return false;
        QMetaObject::invokeMethod(this, [this] { m_onClose(); }, Qt::QueuedConnection);
        return true;
    }

private:
    QPointer<QWidget> m_window;
    std::function<void()> m_onClose;
    xcb_atom_t m_protocols;
    xcb_atom_t m_delete;
};

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t found = reply->atom;
    std::free(reply);
    return found;
}

} // namespace

bool quitSettled() { return g_settled; }

void quitWithoutAsking() { quitNow(); }

bool workRuns() { return FFmpegProcess::running() > 0 || FileOperationJournal::batchesRunning() > 0; }

void requestQuit(QWidget *window, AppLanguage lang)
{
    // A move, a Trash batch or an undo is asked about like an export: stopped, it leaves
    // every file whole at one of its places.
    const bool exporting = FFmpegProcess::running() > 0;
    if (!workRuns()) {
        quitNow();
        return;
    }
    if (g_question) {
        g_question->raise();
        g_question->activateWindow();
        return;
    }
    QWidget *modal = QApplication::activeModalWidget();
    auto *box = new QMessageBox(modal ? modal : window);
    g_question = box;
    box->setObjectName(QStringLiteral("quitWhileBusy"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(L10n::text(QStringLiteral("quit.busyTitle"), lang));
    box->setText(L10n::text(exporting ? QStringLiteral("quit.busyText") : QStringLiteral("quit.filesText"), lang));
    box->setInformativeText(
        L10n::text(exporting ? QStringLiteral("quit.busyInfo") : QStringLiteral("quit.filesInfo"), lang));
    QPushButton *keep = box->addButton(L10n::text(QStringLiteral("quit.keepWorking"), lang), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("quitKeepWorking"));
    QPushButton *stop = box->addButton(L10n::text(QStringLiteral("quit.stopAndQuit"), lang), QMessageBox::DestructiveRole);
    stop->setObjectName(QStringLiteral("quitStopAndQuit"));
    // Return and Escape both keep the work going: only a click on the button stops it.
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [stop](QAbstractButton *clicked) {
        // The work may have ended while the question was shown: quitting is then what was asked.
        if (clicked == stop) QMetaObject::invokeMethod(qApp, &quitNow, Qt::QueuedConnection);
    });
    box->open();
}

void watchBlockedClose(QWidget *window, std::function<void()> onClose)
{
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    const xcb_atom_t protocols = atom(x11->connection(), "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom(x11->connection(), "WM_DELETE_WINDOW");
    if (protocols == XCB_ATOM_NONE || deleteWindow == XCB_ATOM_NONE) return;
    new BlockedClose(window, std::move(onClose), protocols, deleteWindow);
}

} // namespace QuitGuard
