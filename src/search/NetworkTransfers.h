#pragma once

// Transfers over HTTP, for the model download. Qt Network (with the Kerberos, proxy and
// resolver libraries it links) lives in a module of its own that is loaded when a download
// first needs it, so the program starts without them.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>

// One GET. Its handlers run on the thread that started it, which runs an event loop.
class HttpReply
{
public:
    // Aborts the transfer if it still runs; no handler runs after. Safe inside a handler.
    virtual ~HttpReply() = default;
    // The HTTP status; 0 before the headers, and for a reply without one (a file:// address).
    virtual int status() const = 0;
    // The Content-Length header; -1 without one.
    virtual qint64 contentLength() const = 0;
    virtual QByteArray readAll() = 0;
    // Whether the transfer failed, and why; meaningful once it has finished.
    virtual bool failed() const = 0;
    virtual QString errorString() const = 0;
};

// A set of transfers made on one thread, and used only there.
class HttpSession
{
public:
    virtual ~HttpSession() = default;
    // Follows only redirects that are no less safe; a transfer that stalls for
    // `transferTimeoutMs` fails. The reply keeps at most `readBufferBytes` unread, past that the
    // data waits in the kernel.
    virtual HttpReply *get(const QUrl &url, const QByteArray &userAgent, qint64 readBufferBytes, int transferTimeoutMs,
                           std::function<void()> readyRead, std::function<void()> finished) = 0;
};

struct NetworkTransfers {
    HttpSession *(*createSession)();
};

// The module's one entry point; null when it was built for another layout of the table.
inline constexpr int kNetworkTransfersVersion = 1;
extern "C" const NetworkTransfers *lumenkite_network_transfers(int version);

// The loaded module's table, loaded on the first call; null when the module is missing or
// cannot be loaded (then no model can be downloaded).
const NetworkTransfers *networkTransfers();
