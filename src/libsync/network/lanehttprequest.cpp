/*
 * Sends one GET or PUT over a socket and turns the answer into channel events. A request first
 * asks the pool for an idle connection to its origin or opens a new one, writes the head and body,
 * then feeds what arrives to the parser. Data flows back under the channel's read limit: when the
 * reader is full, reading stops until readAnswer is called again. Success, failure and abort each
 * set _over and run end(), which returns the socket to the pool or aborts it and calls the ended
 * callback. The pool watches its sockets only while they are idle.
 */
#include "libsync/network/lanehttprequest.h"

#include "libsync/network/accessmanager.h"
#include "libsync/network/uploaddevice.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>

#include <atomic>
#include <limits>
#include <optional>

#include <zlib.h>

namespace FRW {

// Info messages and above are on by default, so certificate errors and resends are logged without
// any extra logging rule.
Q_LOGGING_CATEGORY(lcLaneHttpRequest, "brimvale.sync.network.lanes.http", QtInfoMsg)

namespace {
    std::atomic<bool> &ownPathOn()
    {
        // The environment is read once, on the first call; an unset variable or any value other
        // than "0" leaves the path on. After that only setEnabled changes it, and the atomic lets
        // any thread read it.
        static std::atomic<bool> on(qEnvironmentVariable("FERROW_LANE_OWN_HTTP") != QLatin1String("0"));
        return on;
    }

    // What Qt 6.4 sends as Accept-Language for the system's locale.
    QByteArray acceptLanguage()
    {
        // For example de_DE gives "de-DE,en,*" and en_US gives "en-US,*", since English need not
        // be named twice.
        const QString locale = QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
        if (locale == QLatin1String("C")) {
            return "en,*";
        } else if (locale.startsWith(QLatin1String("en-"))) {
            return (locale + QLatin1String(",*")).toLatin1();
        }
        return (locale + QLatin1String(",en,*")).toLatin1();
    }

    QByteArray hostHeader(const QUrl &url)
    {
        const QString name = url.host();
        QByteArray host;
        QHostAddress address;
        if (address.setAddress(name)) {
            host = address.protocol() == QAbstractSocket::IPv6Protocol ? '[' + name.toLatin1() + ']' : name.toLatin1();
        } else {
            host = QUrl::toAce(name);
        }
        if (url.port() != -1) {
            host += ':' + QByteArray::number(url.port());
        }
        return host;
    }

    // A gzip or deflate body inflated, as Qt hands it to its reader; nullopt
    // for one that does not inflate, grows beyond the answer's limit, or, past
    // threshold bytes (-1: no check), unpacks to more than 40 times what it
    // read (Qt's check against a compressed bomb).
    std::optional<QByteArray> inflated(const QByteArray &body, qint64 threshold)
    {
        // Some servers send "deflate" without the zlib wrapper, so a body that fails with header
        // detection is tried once more from its start as a raw stream.
        for (const int windowBits : {15 + 32, -15}) { // gzip or zlib, then raw deflate
            z_stream stream = {};
            if (inflateInit2(&stream, windowBits) != Z_OK) {
                return std::nullopt;
            }
            QByteArray out;
            stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.constData()));
            stream.avail_in = uInt(body.size());
            int result = Z_OK;
            while (result == Z_OK) {
                const qsizetype at = out.size();
                const qint64 read = body.size() - stream.avail_in;
                // Both limits are tested before each 64 KiB block. With a threshold of 0, 1000
                // bytes read may have yielded 40000 bytes but not 40001. Leaving the loop here
                // keeps result at Z_OK, so the output is thrown away below.
                if (at >= HttpAnswerParser::maxBodyLength || (threshold >= 0 && at > threshold && read > 0 && at > 40 * read)) {
                    break;
                }
                out.resize(at + 64 * 1024);
                stream.next_out = reinterpret_cast<Bytef *>(out.data() + at);
                stream.avail_out = 64 * 1024;
                // A truncated body ends the loop too: once inflate can make no progress it returns
                // Z_BUF_ERROR, which is not Z_OK.
                result = inflate(&stream, Z_NO_FLUSH);
                out.resize(out.size() - stream.avail_out);
            }
            inflateEnd(&stream);
            // Only a stream that reached its own end mark counts as inflated; partial output is
            // not returned.
            if (result == Z_STREAM_END) {
                return out;
            }
        }
        return std::nullopt;
    }

    // Decides whether headEvent reports a redirection target. 300 and 304 are left out, so a
    // Location header on those is passed on as a plain header only.
    bool isRedirect(int status)
    {
        return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
    }

    QNetworkReply::NetworkError socketErrorCode(QAbstractSocket::SocketError error)
    {
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            return QNetworkReply::ConnectionRefusedError;
        case QAbstractSocket::RemoteHostClosedError:
            return QNetworkReply::RemoteHostClosedError;
        case QAbstractSocket::HostNotFoundError:
            return QNetworkReply::HostNotFoundError;
        case QAbstractSocket::SocketTimeoutError:
            return QNetworkReply::TimeoutError;
        case QAbstractSocket::SslHandshakeFailedError:
            return QNetworkReply::SslHandshakeFailedError;
        case QAbstractSocket::SslInternalError:
        case QAbstractSocket::SslInvalidUserDataError:
            return QNetworkReply::SslHandshakeFailedError;
        default:
            return QNetworkReply::UnknownNetworkError;
        }
    }
}

namespace {
    // Counts calls to start(), including requests that fail before they connect. A resend after a
    // stale connection goes through openConnection and is not counted again.
    std::atomic<int> started{0};
}

// ---- LaneConnectionPool ----

LaneConnectionPool::~LaneConnectionPool()
{
    clear();
}

QString LaneConnectionPool::originOf(const QUrl &url)
{
    const bool tls = url.scheme() == QLatin1String("https");
    return url.scheme() + QLatin1String("://") + url.host().toLower() + QLatin1Char(':') + QString::number(url.port(tls ? 443 : 80));
}

QSslConfiguration LaneConnectionPool::tlsOf(const QNetworkRequest &request)
{
    return request.url().scheme() == QLatin1String("https") ? request.sslConfiguration() : QSslConfiguration();
}

QTcpSocket *LaneConnectionPool::take(const QNetworkRequest &request)
{
    const QString origin = originOf(request.url());
    // Checked before the TLS configuration is asked for, because building that is costly and
    // pointless when no connection to this origin is idle.
    if (std::none_of(_idle.begin(), _idle.end(), [&origin](const Idle &idle) { return idle.origin == origin; })) {
        return nullptr;
    }
    const bool https = request.url().scheme() == QLatin1String("https");
    const QSslConfiguration tls = tlsOf(request);
    // Searches from the newest entry, the one least likely to have been closed by the server for
    // idling. Over TLS the configuration must match as well, or a request could travel on a
    // connection made with other certificates or verification settings.
    for (auto it = _idle.rbegin(); it != _idle.rend(); ++it) {
        if (it->origin != origin || (https && !(it->tls == tls))) {
            continue;
        }
        QTcpSocket *socket = it->socket;
        // Converts the reverse iterator to a forward one on the same element; base() alone would
        // point one past it.
        _idle.erase(std::next(it).base());
        // The pool's handlers must go before the socket is lent out, or the first bytes of the
        // next answer would make drop() destroy it.
        disconnect(socket, nullptr, this, nullptr);
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
            return socket;
        }
        socket->deleteLater();
        // The erase invalidated the loop's iterators, so the search starts over. Each round has
        // removed one entry, which bounds the recursion.
        return take(request);
    }
    return nullptr;
}

// Takes over ownership of the socket. The caller must have removed its own signal handlers and
// must not touch the socket afterwards.
void LaneConnectionPool::give(const QNetworkRequest &request, QTcpSocket *socket)
{
    const QString origin = originOf(request.url());
    const auto sameOrigin = std::count_if(_idle.begin(), _idle.end(), [&origin](const Idle &idle) { return idle.origin == origin; });
    // The count is per origin, whatever the TLS configuration. With six already idle, the newcomer
    // is closed and the older ones stay.
    if (sameOrigin >= maxIdle) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Zero lifts the last request's read limit; the next request sets its own in sendHead.
    socket->setReadBufferSize(0);
    // Nothing is due on an idle connection: a close, an error or bytes end it.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { drop(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] { drop(socket); });
    _idle.push_back({origin, tlsOf(request), socket});
}

// Runs from the socket's own signals. The entry and the connections are removed before abort(),
// whose disconnected signal would otherwise come back here, and deletion is deferred because the
// socket is still emitting.
void LaneConnectionPool::drop(QTcpSocket *socket)
{
    const auto it = std::find_if(_idle.begin(), _idle.end(), [socket](const Idle &idle) { return idle.socket == socket; });
    if (it == _idle.end()) {
        return;
    }
    _idle.erase(it);
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}

void LaneConnectionPool::clear()
{
    // The list is emptied first and each socket's handlers are cut before abort(), so nothing
    // re-enters the pool while it is being cleared. The sockets are deleted directly, without
    // needing another turn of the event loop.
    for (const Idle &idle : std::exchange(_idle, {})) {
        disconnect(idle.socket, nullptr, this, nullptr);
        idle.socket->abort();
        delete idle.socket;
    }
}

// ---- LaneHttpRequest ----

int LaneHttpRequest::startedCount()
{
    return started;
}

bool LaneHttpRequest::enabled()
{
    return ownPathOn();
}

void LaneHttpRequest::setEnabled(bool on)
{
    ownPathOn() = on;
}

// Any test that fails leaves the request to Qt, so a new feature this path does not support needs
// its own refusal here.
bool LaneHttpRequest::takes(const QByteArray &verb, const QNetworkRequest &request, const LaneBody &body)
{
    if (!enabled()) {
        return false;
    }
    const bool get = verb == "GET" && body.kind == LaneBody::None;
    const bool put = verb == "PUT" && body.kind != LaneBody::None;
    if (!get && !put) {
        return false;
    }
    const QString scheme = request.url().scheme();
    if (scheme == QLatin1String("https")) {
        // A missing attribute counts as HTTP/2 allowed, so an https request is taken only if its
        // sender switched HTTP/2 off explicitly.
        if (request.attribute(QNetworkRequest::Http2AllowedAttribute, true).toBool()) {
            return false;
        }
    } else if (scheme != QLatin1String("http")) {
        return false;
    }
    // Qt would answer a challenge or follow a redirect itself in these.
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    // An unset policy passes: a redirect is then only reported through the answer's attributes,
    // not followed.
    if (policy.isValid() && policy.toInt() != QNetworkRequest::ManualRedirectPolicy) {
        return false;
    }
    // AlwaysCache wants an answer from the cache alone, while this path goes to the server for
    // every request.
    if (request.attribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork).toInt() == QNetworkRequest::AlwaysCache) {
        return false;
    }
    // A line break in a header would end it early here: such a request stays with Qt.
    for (const QByteArray &name : request.rawHeaderList()) {
        const QByteArray value = request.rawHeader(name);
        if (name.contains('\r') || name.contains('\n') || value.contains('\r') || value.contains('\n')) {
            return false;
        }
    }
    return true;
}

QByteArray LaneHttpRequest::requestHead(const QByteArray &verb, const QNetworkRequest &request, qint64 bodySize)
{
    QUrl url = request.url();
    if (url.path().isEmpty()) {
        url.setPath(QStringLiteral("/"));
    }
    const QByteArray target =
        url.toEncoded(QUrl::RemoveFragment | QUrl::RemoveUserInfo | QUrl::FullyEncoded | QUrl::RemoveScheme | QUrl::RemoveAuthority);

    QByteArray head = verb + ' ' + target + " HTTP/1.1\r\n";
    auto add = [&head](const QByteArray &name, const QByteArray &value) {
        head += name + ": " + value + "\r\n";
    };
    auto has = [&request](const char *name) {
        return request.hasRawHeader(name);
    };
    if (!has("Host")) {
        add("Host", hostHeader(request.url()));
    }
    for (const QByteArray &name : request.rawHeaderList()) {
        // A Content-Length set by the caller is dropped in favour of the real body size; two
        // differing values would make the message's end ambiguous.
        if (name.compare("Content-Length", Qt::CaseInsensitive) != 0) {
            add(name, request.rawHeader(name));
        }
    }
    // An empty PUT has size 0 and still sends "Content-Length: 0"; only -1 leaves the header out.
    if (bodySize >= 0) {
        add("Content-Length", QByteArray::number(bodySize));
    }
    if (!has("Connection")) {
        add("Connection", "Keep-Alive");
    }
    if (!has("Accept-Encoding")) {
        // Only what this path inflates itself (Qt also asks for br and zstd,
        // which it decodes): an answer's body, such as an error's text, must
        // not come in a form nothing here reads.
        add("Accept-Encoding", "gzip, deflate");
    }
    if (!has("Accept-Language")) {
        add("Accept-Language", acceptLanguage());
    }
    if (!has("User-Agent")) {
        add("User-Agent", "Mozilla/5.0");
    }
    head += "\r\n";
    return head;
}

QNetworkReply::NetworkError LaneHttpRequest::errorForStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        // Statuses without a case of their own fall into ranges: 502 gives UnknownServerError, 422
        // gives UnknownContentError and 304 gives NoError.
        if (status > 500) {
            return QNetworkReply::UnknownServerError;
        } else if (status >= 400) {
            return QNetworkReply::UnknownContentError;
        }
        return QNetworkReply::NoError;
    }
}

LaneHttpRequest::LaneHttpRequest(std::shared_ptr<LaneChannel> channel, const QByteArray &verb, const QNetworkRequest &request,
    const LaneBody &body, LaneConnectionPool *pool, std::function<void(LaneHttpRequest *)> ended)
    : _channel(std::move(channel))
    , _verb(verb)
    , _request(request)
    , _body(body)
    , _pool(pool)
    , _ended(std::move(ended))
{
    // A download's body is handed on as it comes, whatever its size.
    if (_body.kind == LaneBody::None) {
        // Encoded bodies are collected whole, so readAnswer applies
        // HttpAnswerParser::maxBodyLength to them itself.
        _parser.setMaxBodyLength(std::numeric_limits<qint64>::max());
    }
}

// A socket handed to the pool is no longer deleted here, since end() set _socket to null when it
// gave it away.
LaneHttpRequest::~LaneHttpRequest()
{
    delete _socket;
    delete _device;
}

// May finish the request before it returns: if the file cannot be opened or is too short, failWith
// calls the ended callback from inside this call.
void LaneHttpRequest::start()
{
    ++started;
    if (_body.kind == LaneBody::FileRange) {
        _device = new UploadDevice(_body.fileName, _body.start, _body.size, nullptr);
        const bool opened = _device->open(QIODevice::ReadOnly);
        // Checked before anything is sent, because the head promises _body.size bytes and a
        // shorter file could not keep that promise.
        if (!opened || _device->size() < _body.size) {
            qCWarning(lcLaneHttpRequest) << "The body of" << AccessManager::urlForLog(_request.url()) << "is no longer there whole"
                                         << (opened ? QString() : _device->errorString()) << _device->size() << _body.size;
            failWith(QNetworkReply::UnknownNetworkError, QCoreApplication::translate("QIODevice", "Unknown error"));
            return;
        }
    } else if (_body.kind == LaneBody::Bytes) {
        _body.size = _body.bytes.size();
    }

    if (_pool) {
        if (QTcpSocket *socket = _pool->take(_request)) {
            _socket = socket;
            // Marks the request as eligible for one resend: an idle connection may have been
            // closed by the server just as it was taken.
            _reused = true;
            _encrypted = qobject_cast<QSslSocket *>(socket) != nullptr;
            hookSocket();
            // A pooled socket emits no connected or encrypted signal any more, so the state is set
            // by hand and the head goes out directly.
            _connected = true;
            sendHead();
            return;
        }
    }
    openConnection();
}

void LaneHttpRequest::openConnection()
{
    const QUrl url = _request.url();
    const bool tls = url.scheme() == QLatin1String("https");
    if (tls) {
        auto *socket = new QSslSocket;
        socket->setSslConfiguration(_request.sslConfiguration());
        socket->setPeerVerifyName(url.host());
        connect(socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
            // Never ignored here: the job hands the request to the account's
            // manager, whose handler decides, as for a lane's Qt reply.
            qCInfo(lcLaneHttpRequest) << "Certificate errors on" << AccessManager::urlForLog(_request.url()) << errors;
            // Only a notice. As the errors are not ignored, the handshake then fails and
            // socketError ends the request, so the channel sees this event before the failure.
            LaneEvent event;
            event.kind = LaneEvent::CertificateErrors;
            _channel->post(std::move(event));
        });
        // Over TLS the request waits for encrypted rather than for the TCP connection, so sending
        // starts after the handshake has succeeded.
        connect(socket, &QSslSocket::encrypted, this, [this] {
            _encrypted = true;
            connected();
        });
        _socket = socket;
    } else {
        _socket = new QTcpSocket;
        connect(_socket, &QTcpSocket::connected, this, &LaneHttpRequest::connected);
    }
    // Without this the socket would follow the application's default proxy.
    _socket->setProxy(QNetworkProxy::NoProxy);
    // Hooked up before connecting, so that an early failure also reaches socketError.
    hookSocket();

    const quint16 port = quint16(url.port(tls ? 443 : 80));
    if (tls) {
        static_cast<QSslSocket *>(_socket)->connectToHostEncrypted(url.host(), port);
    } else {
        _socket->connectToHost(url.host(), port);
    }
}

void LaneHttpRequest::hookSocket()
{
    connect(_socket, &QTcpSocket::bytesWritten, this, &LaneHttpRequest::bytesWritten);
    connect(_socket, &QTcpSocket::readyRead, this, &LaneHttpRequest::readAnswer);
    connect(_socket, &QTcpSocket::errorOccurred, this, &LaneHttpRequest::socketError);
    // A close by the server can show up both as an error and as this signal. Whichever comes first
    // sets _closed or ends the request, and socketError ignores the other.
    connect(_socket, &QTcpSocket::disconnected, this, [this] { socketError(QAbstractSocket::RemoteHostClosedError); });
}

// Valid only while the parser has seen no byte of an answer. The old socket's handlers are cut
// before abort() so its disconnected signal cannot end the request, and it is deleted later
// because its signal is what led here.
void LaneHttpRequest::sendAgain()
{
    qCInfo(lcLaneHttpRequest) << "A kept connection was closed before it answered; sending" << AccessManager::urlForLog(_request.url())
                              << "on a new one";
    disconnect(_socket, nullptr, this, nullptr);
    _socket->abort();
    _socket->deleteLater();
    _socket = nullptr;
    // Allows a single resend: if the new connection fails as well, socketError reports it.
    _reused = false;
    _connected = false;
    // All send counters restart with the new connection; a leftover _onWire would overstate
    // progress, and a leftover _handed would skip part of the body.
    _handed = 0;
    _onWire = 0;
    _headSize = 0;
    if (_device) {
        _device->seek(0);
    }
    openConnection();
}

void LaneHttpRequest::connected()
{
    _connected = true;
    // Turns off Nagle's algorithm, so a small write is not held back until earlier data is
    // acknowledged.
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    sendHead();
}

void LaneHttpRequest::sendHead()
{
    // The socket takes no more from the kernel than the reader may hold.
    _socket->setReadBufferSize(_channel->readLimit);
    QByteArray head = requestHead(_verb, _request, _body.kind == LaneBody::None ? -1 : _body.size);
    // Taken before any body is appended, because bytesWritten subtracts it to tell body bytes from
    // head bytes.
    _headSize = head.size();
    // A small body goes in the same write as the head.
    if (_body.kind == LaneBody::Bytes && _body.size <= smallBodySize) {
        head += _body.bytes;
        _handed = _body.size;
    } else if (_body.kind == LaneBody::FileRange && _body.size <= smallBodySize) {
        head.resize(_headSize + _body.size);
        const qint64 got = _body.size > 0 ? _device->read(head.data() + _headSize, _body.size) : 0;
        // A short read fails the request before anything is written, so the server does not see a
        // head whose body cannot follow.
        if (got != _body.size) {
            qCWarning(lcLaneHttpRequest) << "Reading the body of" << AccessManager::urlForLog(_request.url()) << "failed" << _device->errorString();
            failWith(QNetworkReply::UnknownNetworkError, _device->errorString());
            return;
        }
        _handed = _body.size;
    }
    _socket->write(head);
    // Does nothing for a small body, as _handed already equals its size.
    writeMore();
}

// Tops up the socket and is called again from bytesWritten. A body held in memory is handed over
// in one write, while a file goes in pieces so that only a bounded part of it is in memory.
void LaneHttpRequest::writeMore()
{
    if (_body.kind == LaneBody::Bytes) {
        if (!_over && _handed < _body.size) {
            _socket->write(_body.bytes);
            _handed = _body.size;
        }
        return;
    }
    // With a 5 MiB file and a socket that has sent nothing yet, two 1 MiB pieces go in and the
    // third waits, as the backlog has reached 2 MiB. _over is tested first because end() may have
    // set _socket to null.
    while (!_over && _handed < _body.size && _socket->bytesToWrite() < socketBacklog) {
        const qint64 want = qMin(pieceSize, _body.size - _handed);
        QByteArray &piece = freePiece(want);
        const qint64 got = _device->read(piece.data(), want);
        if (got <= 0) {
            // The file got shorter or unreadable while it was sent: the server
            // must not keep a short file, the request fails.
            qCWarning(lcLaneHttpRequest) << "Reading the body of" << AccessManager::urlForLog(_request.url()) << "failed" << _device->errorString();
            failWith(QNetworkReply::UnknownNetworkError, _device->errorString());
            return;
        }
        // A short read is fine as long as it yields something: the piece shrinks to what came and
        // the next turn reads on from there.
        piece.resize(got);
        _socket->write(piece);
        _handed += got;
    }
}

QByteArray &LaneHttpRequest::freePiece(qint64 size)
{
    for (QByteArray &piece : _pieces) {
        // A detached array has no other holder, so the socket has finished with it. Reusing one
        // that is still shared would make resize or data() copy it first. A slot not used so far
        // is null.
        if (piece.isNull() || piece.isDetached()) {
            piece.resize(size);
            return piece;
        }
    }
    // Every piece is still in the socket's buffer: the last one is left to it.
    _pieces.back() = QByteArray(size, Qt::Uninitialized);
    return _pieces.back();
}

void LaneHttpRequest::bytesWritten(qint64 n)
{
    if (_over) {
        return;
    }
    _onWire += n;
    // With a 300 byte head and a 1000 byte body, 200 bytes written give -100, bounded to 0, and no
    // event; 800 bytes written give a progress of 500.
    const qint64 body = qBound(qint64(0), _onWire - _headSize, _body.size);
    if (body > 0) {
        LaneEvent event;
        event.kind = LaneEvent::UploadProgress;
        event.first = body;
        event.second = _body.size;
        _channel->post(std::move(event));
    }
    writeMore();
}

// A limit of 0 or less means unlimited. The result can be zero or negative, so callers must test
// for more than zero.
qint64 LaneHttpRequest::room() const
{
    const qint64 limit = _channel->readLimit;
    return limit > 0 ? limit - _channel->inFlight : std::numeric_limits<qint64>::max();
}

// Meaningful only once the head has been read. Any encoding other than identity, even one nothing
// here can decode, makes the body wait for the end of the answer.
bool LaneHttpRequest::streamsBody() const
{
    const QByteArray encoding = _parser.header("content-encoding").trimmed().toLower();
    return encoding.isEmpty() || encoding == "identity";
}

// Called for the socket's readyRead and again from outside when a held reader has room. The loop
// goes on until the socket is empty, the reader is full or the request is over.
void LaneHttpRequest::readAnswer()
{
    // The channel's limit can change while the answer is coming in, so it is passed on to the
    // socket at each call.
    if (_socket && _socket->readBufferSize() != _channel->readLimit) {
        _socket->setReadBufferSize(_channel->readLimit);
    }
    while (!_over && _socket && _socket->bytesAvailable() > 0) {
        qint64 want = _socket->bytesAvailable();
        if (_headPosted && streamsBody()) {
            // The body goes no further ahead of the reader than its read limit.
            want = qMin(want, room());
            if (want <= 0) {
                // The reader may free space between the check above and this store, and would then
                // see nothing to resume. Looking at room() again closes that gap, and the exchange
                // lets only one side take up the reading.
                _channel->held = true;
                // Unless the reader read meanwhile and found nothing held.
                if (room() > 0 && _channel->held.exchange(false)) {
                    continue;
                }
                // Leaves before the _closed check below, so bytes still in the socket are not
                // lost; the next call carries on and handles the close.
                return;
            }
        }
        const QByteArray bytes = _socket->read(want);
        const qsizetype used = _parser.feed(bytes.constData(), bytes.size());
        // The parser stops at the end of the answer, so unused bytes belong to no request, and a
        // connection carrying them must not be reused.
        _trailing = _trailing || used < bytes.size();
        if (_parser.failed()) {
            qCWarning(lcLaneHttpRequest) << "Malformed answer to" << AccessManager::urlForLog(_request.url()) << _parser.failure();
            failWith(QNetworkReply::ProtocolFailure, QCoreApplication::translate("QHttp", "Invalid HTTP response"));
            return;
        }
        if (_parser.done()) {
            answered();
            return;
        }
        postHeadOnce();
        if (_headPosted) {
            if (streamsBody()) {
                postData(_parser.takeBody());
            } else if (_parser.bodyRead() > HttpAnswerParser::maxBodyLength) {
                // An encoded body is inflated whole at its end.
                failWith(QNetworkReply::ProtocolFailure, QCoreApplication::translate("QHttp", "Invalid HTTP response"));
                return;
            }
        }
    }
    // Reached with the socket's buffer empty, so the close is judged after every received byte has
    // been parsed.
    if (_closed && !_over) {
        closedByServer();
    }
}

bool LaneHttpRequest::cutWhileSending() const
{
    return !_parser.started() && _connected && _onWire < _headSize + _body.size;
}

void LaneHttpRequest::closedByServer()
{
    // An answer without a stated length ends when the connection does, so the parser may become
    // done only here.
    _parser.closed();
    if (_parser.done()) {
        answered();
        return;
    }
    if (cutWhileSending()) {
        failWith(QNetworkReply::UnknownNetworkError, _socket->errorString());
        return;
    }
    // As Qt: the head and the part of the body that came, then the error.
    postHeadOnce();
    if (_headPosted) {
        postData(_parser.takeBody());
    }
    failWith(QNetworkReply::RemoteHostClosedError, QCoreApplication::translate("QHttp", "Connection closed"));
}

// The order of the tests matters: a stale pooled connection is retried before its close is taken
// for the end of an answer, and a close is handled through readAnswer so that buffered data still
// counts.
void LaneHttpRequest::socketError(QAbstractSocket::SocketError error)
{
    if (_over || _closed) {
        return;
    }
    if (_reused && !_parser.started()) {
        // The server closed the kept connection before this request reached
        // it, or before it answered: no byte came, so nothing was done twice.
        sendAgain();
        return;
    }
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // What is still buffered belongs to the answer; it may wait for the reader.
        _closed = true;
        readAnswer();
        return;
    }
    if (cutWhileSending()) {
        failWith(QNetworkReply::UnknownNetworkError, _socket->errorString());
        return;
    }
    failWith(socketErrorCode(error), _socket->errorString());
}

LaneEvent LaneHttpRequest::headEvent() const
{
    const int status = _parser.status();
    LaneEvent meta;
    meta.kind = LaneEvent::MetaData;
    // Repeated headers joined as Qt joins them.
    for (const auto &h : _parser.headers()) {
        auto it = std::find_if(meta.headers.begin(), meta.headers.end(), [&h](const auto &seen) { return seen.first.compare(h.first, Qt::CaseInsensitive) == 0; });
        if (it == meta.headers.end()) {
            meta.headers.append(h);
        } else {
            // Two Vary headers become "Accept, Origin" under the first one's spelling. Cookies are
            // joined by a line break because their expiry dates contain commas.
            it->second += (h.first.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ") + h.second;
        }
    }
    meta.attributes.append({QNetworkRequest::HttpStatusCodeAttribute, status});
    meta.attributes.append({QNetworkRequest::HttpReasonPhraseAttribute, _parser.reason()});
    meta.attributes.append({QNetworkRequest::ConnectionEncryptedAttribute, _encrypted});
    meta.attributes.append({QNetworkRequest::SourceIsFromCacheAttribute, false});
    meta.attributes.append({QNetworkRequest::HttpPipeliningWasUsedAttribute, false});
    meta.attributes.append({QNetworkRequest::Http2WasUsedAttribute, false});
    if (_parser.contentLength() >= 0) {
        meta.attributes.append({QNetworkRequest::OriginalContentLengthAttribute, _parser.contentLength()});
    }
    if (isRedirect(status)) {
        const QByteArray location = _parser.header("location");
        if (!location.isEmpty()) {
            // A relative Location is reported as it is, not resolved against the request's URL.
            QUrl target(QString::fromUtf8(location));
            if (!target.isValid()) {
                target = QUrl(QString::fromLatin1(location));
            }
            meta.attributes.append({QNetworkRequest::RedirectionTargetAttribute, target});
        }
    }
    return meta;
}

void LaneHttpRequest::postHeadOnce()
{
    if (_headPosted || !_parser.headRead()) {
        return;
    }
    _headPosted = true;
    // Kept as a member because answered() repeats the headers and attributes in the Finished
    // event.
    _meta = headEvent();
    if (_body.size > 0) {
        // The server answers once it has the body (or refuses it early): as
        // Qt, the whole body counts as sent by then.
        LaneEvent progress;
        progress.kind = LaneEvent::UploadProgress;
        progress.first = _body.size;
        progress.second = _body.size;
        _channel->post(std::move(progress));
    }
    _channel->post(LaneEvent(_meta));
}

void LaneHttpRequest::postData(QByteArray bytes)
{
    if (bytes.isEmpty()) {
        return;
    }
    _received += bytes.size();
    LaneEvent progress;
    progress.kind = LaneEvent::DownloadProgress;
    progress.first = _received;
    progress.second = _parser.contentLength();
    LaneEvent data;
    data.kind = LaneEvent::Data;
    data.bytes = std::move(bytes);
    // Raised before the post: the reader could otherwise take the data and subtract its size
    // before it had been added.
    _channel->inFlight += data.bytes.size();
    _channel->post(std::move(data));
    _channel->post(std::move(progress));
}

void LaneHttpRequest::answered()
{
    // Set before any event is posted, so that later socket signals and the loop in readAnswer do
    // nothing more. A 401 with a plain body then yields the head, the data,
    // AuthenticationRequired, Error and Finished, in that order.
    _over = true;
    postHeadOnce();
    const int status = _parser.status();
    LaneEvent finished;
    finished.kind = LaneEvent::Finished;
    finished.headers = _meta.headers;
    finished.attributes = _meta.attributes;

    QByteArray body = _parser.takeBody();
    QNetworkReply::NetworkError code = errorForStatus(status);
    QString text;
    if (!body.isEmpty() && !streamsBody()) {
        const QByteArray encoding = _parser.header("content-encoding").trimmed().toLower();
        // Asked for with the encodings Qt asks for; Qt hands the body decoded.
        const auto decoded = encoding == "gzip" || encoding == "deflate" ? inflated(body, _request.decompressedSafetyCheckThreshold()) : std::nullopt;
        if (!decoded) {
            // As Qt: an answer that does not unpack is an error, never an
            // empty body (a download would become an empty file).
            qCWarning(lcLaneHttpRequest) << "The answer to" << AccessManager::urlForLog(_request.url()) << "is encoded as" << encoding
                                         << "and does not unpack within the limits";
            // An error status keeps its own code: a 500 whose body does not unpack stays
            // InternalServerError and merely loses its body.
            if (code == QNetworkReply::NoError) {
                code = QNetworkReply::UnknownContentError;
                text = QCoreApplication::translate("QHttp", "Decompression failed: %1")
                           .arg(QCoreApplication::translate("QDecompressHelper",
                               "The decompressed output exceeds the limits specified by QNetworkRequest::decompressedSafetyCheckThreshold()"));
            }
        }
        body = decoded.value_or(QByteArray());
    }
    postData(std::move(body));
    if (code != QNetworkReply::NoError) {
        if (code == QNetworkReply::AuthenticationRequiredError) {
            LaneEvent challenge;
            challenge.kind = LaneEvent::AuthenticationRequired;
            _channel->post(std::move(challenge));
        }
        if (text.isEmpty()) {
            text = QCoreApplication::translate("QNetworkReply", "Error transferring %1 - server replied: %2")
                       .arg(_request.url().toString(), QString::fromLatin1(_parser.reason()));
        }
        LaneEvent error;
        error.kind = LaneEvent::Error;
        error.first = code;
        error.text = text;
        finished.first = code;
        finished.text = text;
        _channel->post(std::move(error));
    }
    _channel->post(std::move(finished));
    end();
}

// The first outcome wins; a later failure finds _over set and posts nothing.
void LaneHttpRequest::failWith(QNetworkReply::NetworkError code, const QString &text, qint64 mark)
{
    if (_over) {
        return;
    }
    _over = true;
    _channel->postFailure(code, text, mark);
    end();
}

// The ended callback still runs through end(), so the owner can let go of the request although the
// channel hears nothing.
void LaneHttpRequest::abort()
{
    if (_over) {
        return;
    }
    _over = true;
    end();
}

// If a server refuses an upload with 403 after half the body, _handed is still short of the size.
// The connection is then closed, since the server would take whatever comes next for the rest of
// that body.
bool LaneHttpRequest::keepsConnection() const
{
    // The whole request went out and the whole answer came, with nothing
    // after it, and neither side asked to close.
    return _pool && _socket && _parser.done() && _parser.keepsConnection() && !_trailing && !_closed && _socket->bytesAvailable() == 0
        && _handed == _body.size && _socket->bytesToWrite() == 0 && _socket->state() == QAbstractSocket::ConnectedState
        && !_request.rawHeader("Connection").toLower().contains("close");
}

void LaneHttpRequest::end()
{
    if (_socket) {
        // Must come before both branches: the pool attaches its own handlers, and abort() emits
        // signals that must not return to a finished request.
        disconnect(_socket, nullptr, this, nullptr);
        if (keepsConnection()) {
            // The exchange clears _socket so that the destructor does not delete a connection the
            // pool now owns.
            _pool->give(_request, std::exchange(_socket, nullptr));
        } else {
            _socket->abort();
        }
    }
    // Moving the callback out first makes a second call impossible. It runs last, after the socket
    // is settled, as the owner may arrange this object's deletion in it.
    if (auto ended = std::exchange(_ended, nullptr)) {
        ended(this);
    }
}

}
