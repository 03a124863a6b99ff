/*
 * Answers network requests by calling the server object directly, while behaving towards the
 * caller like an ordinary asynchronous reply. createRequest() turns the operation into a verb and
 * creates a reply, which first gathers the request body, then passes the whole request to the
 * server and finally delivers the answer from the event loop. Injected faults can delay that
 * answer, hold it back, cut it short or replace it with a closed connection. Each reply ends once,
 * in deliver() or fail(), and _done guards this against late answers and against calls to abort()
 * from slots.
 */
#include "devserver/accessmanager.h"
#include "devserver/server.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

Q_LOGGING_CATEGORY(lcDevInProcess, "brimvale.devserver.inprocess", QtInfoMsg)

namespace DevServer {

namespace {
    // The phrase goes into the reply's attribute and into its error text. A status that is not
    // listed, such as 418, reads "Unknown".
    QByteArray reasonPhrase(int status)
    {
        switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 412: return "Precondition Failed";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 423: return "Locked";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 507: return "Insufficient Storage";
        default: return "Unknown";
        }
    }

    // The same mapping as Qt's own HTTP transport.
    QNetworkReply::NetworkError errorForStatus(int status)
    {
        switch (status) {
        case 400: return QNetworkReply::ProtocolInvalidOperationError;
        case 401: return QNetworkReply::AuthenticationRequiredError;
        case 403: return QNetworkReply::ContentAccessDenied;
        case 404: return QNetworkReply::ContentNotFoundError;
        case 405: return QNetworkReply::ContentOperationNotPermittedError;
        case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
        case 409: return QNetworkReply::ContentConflictError;
        case 410: return QNetworkReply::ContentGoneError;
        case 418: return QNetworkReply::ProtocolInvalidOperationError;
        case 500: return QNetworkReply::InternalServerError;
        case 501: return QNetworkReply::OperationNotImplementedError;
        case 503: return QNetworkReply::ServiceUnavailableError;
        default:
            // Codes without a case of their own fall back by class: 423 becomes
            // UnknownContentError and 507 UnknownServerError. Anything below 400, such as 207 or
            // 304, is no error.
            if (status >= 400 && status < 500) {
                return QNetworkReply::UnknownContentError;
            }
            if (status >= 500) {
                return QNetworkReply::UnknownServerError;
            }
            return QNetworkReply::NoError;
        }
    }
}

AccessManager::AccessManager(Server *server, QObject *parent)
    : QNetworkAccessManager(parent)
    , _server(server)
{
}

void AccessManager::setBasicAuthorization(const QString &user, const QString &password)
{
    _authorization = "Basic " + QByteArray(user.toUtf8() + ':' + password.toUtf8()).toBase64();
}

QNetworkReply *AccessManager::createRequest(Operation op, const QNetworkRequest &originalRequest, QIODevice *outgoingData)
{
    QNetworkRequest request(originalRequest);
    // Applied to a copy of the request, and it replaces an Authorization header the caller may
    // have set. Without credentials the caller's header is left as it is.
    if (!_authorization.isEmpty()) {
        request.setRawHeader("Authorization", _authorization);
    }
    QByteArray verb;
    switch (op) {
    case HeadOperation: verb = "HEAD"; break;
    case GetOperation: verb = "GET"; break;
    case PutOperation: verb = "PUT"; break;
    case PostOperation: verb = "POST"; break;
    case DeleteOperation: verb = "DELETE"; break;
    // WebDAV methods such as PROPFIND arrive as a custom operation, with their verb in this
    // attribute.
    case CustomOperation: verb = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray(); break;
    default: verb = "GET"; break;
    }
    // The manager becomes the parent, so a reply that nobody deletes goes away with it.
    return new InProcessReply(_server, verb, request, outgoingData, this);
}

InProcessReply::InProcessReply(Server *server, const QByteArray &verb, const QNetworkRequest &request, QIODevice *body, QObject *parent)
    : QNetworkReply(parent)
    , _server(server)
    , _verb(verb)
    , _body(body)
{
    setRequest(request);
    setUrl(request.url());
    // The operation is worked out again from the verb, so operation() on the reply agrees with
    // what is sent; a verb outside these five is reported as custom.
    setOperation(verb == "GET" ? QNetworkAccessManager::GetOperation
            : verb == "PUT"    ? QNetworkAccessManager::PutOperation
            : verb == "POST"   ? QNetworkAccessManager::PostOperation
            : verb == "HEAD"   ? QNetworkAccessManager::HeadOperation
            : verb == "DELETE" ? QNetworkAccessManager::DeleteOperation
                               : QNetworkAccessManager::CustomOperation);
    // Unbuffered, so that reads are served from _content by readData() without QIODevice keeping a
    // second copy.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // The caller connects its slots after this returns: start on the next turn.
    QMetaObject::invokeMethod(this, &InProcessReply::readBody, Qt::QueuedConnection);
}

void InProcessReply::readBody()
{
    // This function runs again whenever a waiting body device signals readyRead, so it must do
    // nothing once the reply has ended or the request has gone out.
    if (_done || _dispatched) {
        return;
    }
    if (_body) {
        // Some devices (multipart bodies) lay out their parts in size().
        const qint64 total = _body->size();
        Q_UNUSED(total);
        char buf[256 * 1024];
        for (;;) {
            const qint64 n = _body->read(buf, sizeof(buf));
            if (n > 0) {
                _requestBody.append(buf, n);
                // A sequential device cannot tell its full length, so the total is given as -1,
                // which stands for unknown.
                emit uploadProgress(_requestBody.size(), _body->isSequential() ? -1 : _body->size());
                continue;
            }
            // A read of 0 bytes alone does not mean the end, as a throttled device may only be
            // pausing. The body is complete after a negative read, at the device's end, or when a
            // random-access device has yielded its whole size: after 10 of 10 bytes, the next read
            // gives 0 and the loop stops.
            const bool complete = n < 0 || _body->atEnd()
                || (!_body->isSequential() && _requestBody.size() >= _body->size());
            if (complete) {
                break;
            }
            // Nothing to read now (a throttled device): wait until it has more.
            connect(_body, &QIODevice::readyRead, this, &InProcessReply::readBody, Qt::UniqueConnection);
            // What has been read so far stays in _requestBody and the next call appends to it. The
            // unique connection keeps several waits from leading to several calls for one signal.
            return;
        }
        disconnect(_body, nullptr, this, nullptr);
    }
    _dispatched = true;
    dispatch();
}

void InProcessReply::dispatch()
{
    const QNetworkRequest req = request();
    const QUrl u = req.url();
    Request r;
    r.method = _verb;
    r.rawPath = u.path(QUrl::FullyEncoded).toLatin1();
    r.query = u.query(QUrl::FullyEncoded).toLatin1();
    r.scheme = u.scheme().toLatin1();
    // The port is added only if the URL names one, since port() is -1 otherwise: "localhost" stays
    // as it is, and with port 8080 it becomes "localhost:8080".
    r.host = u.host().toLatin1() + (u.port() > 0 ? ':' + QByteArray::number(u.port()) : QByteArray());
    for (const QByteArray &name : req.rawHeaderList()) {
        r.headers.append({name, req.rawHeader(name)});
    }
    if (!r.hasHeader("Content-Type") && req.header(QNetworkRequest::ContentTypeHeader).isValid()) {
        r.headers.append({"Content-Type", req.header(QNetworkRequest::ContentTypeHeader).toByteArray()});
    }
    if (!_requestBody.isEmpty() && !r.hasHeader("Content-Length")) {
        r.headers.append({"Content-Length", QByteArray::number(_requestBody.size())});
    }
    r.body = _requestBody;

    // The guarded pointer is null once the server has been destroyed. Failing directly is fine
    // here because readBody() was queued, so the caller has had its chance to connect.
    if (!_server) {
        fail(ConnectionRefusedError, QStringLiteral("Connection refused"));
        return;
    }
    std::optional<Fault> fault;
    // The server handles the request now, so its effects are in place even if the fault then
    // delays, holds back or cuts the answer.
    const Response response = _server->handle(r, "inprocess", &fault);
    const qint64 dropAfter = fault ? fault->dropAfterBytes : -1;
    // A held answer is kept by the server and may be released after this reply was deleted; the
    // guarded pointer turns it into a no-op then.
    QPointer<InProcessReply> self(this);
    auto send = [self, response, dropAfter] {
        if (self) {
            self->deliver(response.status, response.headers, response.bodyBytes(), dropAfter);
        }
    };
    // Holding back takes precedence over a delay. Even without a fault the answer waits for
    // another turn of the event loop.
    if (fault && fault->holdBack) {
        _server->holdReply(send);
    } else if (fault && fault->delayMs > 0) {
        QTimer::singleShot(fault->delayMs, this, send);
    } else {
        QMetaObject::invokeMethod(this, send, Qt::QueuedConnection);
    }
}

void InProcessReply::deliver(int status, const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &body, qint64 dropAfter)
{
    if (_done) {
        return;
    }
    // Closed before the first byte: the caller sees no status and no headers, only the error.
    if (dropAfter == 0) {
        fail(RemoteHostClosedError, QStringLiteral("Connection closed"));
        return;
    }
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, reasonPhrase(status));
    for (const auto &h : headers) {
        setRawHeader(h.first, h.second);
    }
    // The length is that of the full body, also for HEAD and for a cut answer, so the caller can
    // tell that bytes are missing.
    if (!hasRawHeader("Content-Length")) {
        setRawHeader("Content-Length", QByteArray::number(body.size()));
    }
    // With a body of 100 bytes and a limit of 40, the caller gets 40 bytes and then a closed
    // connection. A limit of 100 or more cuts nothing.
    const bool dropping = dropAfter > 0 && dropAfter < body.size();
    _content = _verb == "HEAD" ? QByteArray() : (dropping ? body.left(dropAfter) : body);
    emit metaDataChanged();
    if (!_content.isEmpty()) {
        emit readyRead();
        emit downloadProgress(_content.size(), body.size());
    }
    if (_done) {
        return; // aborted from a slot
    }
    if (dropping) {
        fail(RemoteHostClosedError, QStringLiteral("Connection closed"));
        return;
    }
    const NetworkError code = errorForStatus(status);
    // Set before the signals, so that abort() called from one of their slots does nothing and
    // readData() reports the end once the content is used up.
    _done = true;
    if (code != NoError) {
        setError(code, QStringLiteral("Error transferring %1 - server replied: %2")
                           .arg(url().toString(), QString::fromLatin1(reasonPhrase(status))));
        emit errorOccurred(code);
    }
    setFinished(true);
    emit finished();
}

void InProcessReply::fail(NetworkError code, const QString &text)
{
    if (_done) {
        return;
    }
    // Set first for the same reason as in deliver(): a slot that calls abort() must not end the
    // reply a second time.
    _done = true;
    setError(code, text);
    emit errorOccurred(code);
    setFinished(true);
    emit finished();
}

void InProcessReply::abort()
{
    if (_done) {
        return;
    }
    fail(OperationCanceledError, QStringLiteral("Operation canceled"));
}

qint64 InProcessReply::bytesAvailable() const
{
    // The base class adds what QIODevice itself may hold, for example after a peek.
    return _content.size() - _readPos + QNetworkReply::bytesAvailable();
}

qint64 InProcessReply::readData(char *data, qint64 maxSize)
{
    const qint64 n = qMin(maxSize, qint64(_content.size()) - _readPos);
    if (n <= 0) {
        // 0 means nothing yet and -1 the end. Returning -1 before the reply is done would make a
        // reader stop too early.
        return _done ? -1 : 0;
    }
    memcpy(data, _content.constData() + _readPos, size_t(n));
    _readPos += n;
    return n;
}

}
