// The network module: the model download's HTTP transfers through Qt Network. Loaded by the
// program when a download first needs it (see search/NetworkTransfers.h).

#include "search/NetworkTransfers.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

namespace {

class Reply final : public HttpReply
{
public:
    Reply(QNetworkReply *reply, std::function<void()> readyRead, std::function<void()> finished) : m_reply(reply)
    {
        m_readyRead = QObject::connect(reply, &QNetworkReply::readyRead, reply, std::move(readyRead));
        m_finished = QObject::connect(reply, &QNetworkReply::finished, reply, std::move(finished));
    }
    ~Reply() override
    {
        if (!m_reply) return;
        QObject::disconnect(m_readyRead);
        QObject::disconnect(m_finished);
        m_reply->abort();
        // Later: this may run inside the reply's own signal.
        m_reply->deleteLater();
    }

    int status() const override
    {
        return m_reply ? m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }
    qint64 contentLength() const override
    {
        const QVariant length = m_reply ? m_reply->header(QNetworkRequest::ContentLengthHeader) : QVariant();
        return length.isValid() ? length.toLongLong() : -1;
    }
    // A transfer that timed out is closed already: there is nothing left to read.
    QByteArray readAll() override { return m_reply && m_reply->isOpen() ? m_reply->readAll() : QByteArray(); }
    bool failed() const override { return !m_reply || m_reply->error() != QNetworkReply::NoError; }
    QString errorString() const override
    {
        if (!m_reply) return QString();
        // Our own aborts end no transfer whose handlers still run: a cancelled one here is
        // the transfer timeout's, met when nothing arrived for its length.
        if (m_reply->error() == QNetworkReply::OperationCanceledError) return QStringLiteral("the server stopped sending");
        return m_reply->errorString();
    }

private:
    QPointer<QNetworkReply> m_reply;
    QMetaObject::Connection m_readyRead, m_finished;
};

class Session final : public HttpSession
{
public:
    Session() { m_network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy); }

    HttpReply *get(const QUrl &url, const QByteArray &userAgent, qint64 readBufferBytes, int transferTimeoutMs,
                   std::function<void()> readyRead, std::function<void()> finished) override
    {
        m_network.setTransferTimeout(transferTimeoutMs);
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromLatin1(userAgent));
        QNetworkReply *reply = m_network.get(request);
        reply->setReadBufferSize(readBufferBytes);
        return new Reply(reply, std::move(readyRead), std::move(finished));
    }

private:
    QNetworkAccessManager m_network;
};

HttpSession *createSession() { return new Session; }

const NetworkTransfers kTable{&createSession};

} // namespace

extern "C" __attribute__((visibility("default"))) const NetworkTransfers *lumenkite_network_transfers(int version)
{
    return version == kNetworkTransfersVersion ? &kTable : nullptr;
}
