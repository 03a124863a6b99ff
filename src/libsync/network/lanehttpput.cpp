/*
 * Sends one large PUT over a socket of its own and reports its course as events on the lane's
 * channel. start() opens the file range and the connection, connected() writes the head, and from
 * then on each bytesWritten() calls writeMore(), so the socket's draining sets the pace of reading
 * the file. Incoming bytes pass through readAnswer() into the parser until answered() posts the
 * result. Success, failure and abort each set _over before calling end(), which cuts the socket
 * and calls the owner back; bytesWritten(), readAnswer() and socketError() do nothing once it is
 * set.
 */
#include "libsync/network/lanehttpput.h"

#include "libsync/network/accessmanager.h"
#include "libsync/propagation/propagateupload.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>

#include <atomic>
#include <optional>

#include <zlib.h>

namespace FRW {

Q_LOGGING_CATEGORY(lcLaneHttpPut, "brimvale.sync.network.lanes.put", QtInfoMsg)

namespace {
    // The environment is read once, at the first call; after that only setEnabled() changes the
    // switch. An unset variable, like any value other than "0", leaves it on.
    std::atomic<bool> &ownPathOn()
    {
        static std::atomic<bool> on(qEnvironmentVariable("FERROW_LANE_OWN_HTTP") != QLatin1String("0"));
        return on;
    }

    // What Qt 6.4 sends as Accept-Language for the system's locale.
    QByteArray acceptLanguage()
    {
        // Examples: "de_DE" gives "de-DE,en,*", while "en_US" gives "en-US,*" because English need
        // not be named twice.
        const QString locale = QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
        if (locale == QLatin1String("C")) {
            return "en,*";
        } else if (locale.startsWith(QLatin1String("en-"))) {
            return (locale + QLatin1String(",*")).toLatin1();
        }
        return (locale + QLatin1String(",en,*")).toLatin1();
    }

    // An IPv6 literal needs brackets so that its colons can't be taken for the port's: host ::1
    // with port 8080 gives "[::1]:8080". The port appears only when the URL names one, and an
    // international name goes out in its ASCII form.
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
    // for one that does not inflate or grows beyond the answer's limit.
    std::optional<QByteArray> inflated(const QByteArray &body)
    {
        // Servers send "deflate" both with and without the zlib wrapper. Adding 32 lets zlib
        // detect a gzip or zlib header, and a negative value means no header at all. The second
        // pass starts over with a fresh stream, an empty buffer and the whole body.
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
                // The limit is checked before each step, so the output can pass it by less than 64
                // KiB. Breaking here leaves result at Z_OK, which counts as not inflated, just as
                // a truncated body does when inflate() can make no more progress.
                if (at >= HttpAnswerParser::maxBodyLength) {
                    break;
                }
                out.resize(at + 64 * 1024);
                stream.next_out = reinterpret_cast<Bytef *>(out.data() + at);
                stream.avail_out = 64 * 1024;
                result = inflate(&stream, Z_NO_FLUSH);
                // Cuts off the part of the step that inflate() left unused, so that the next round
                // appends right after the real data.
                out.resize(out.size() - stream.avail_out);
            }
            inflateEnd(&stream);
            if (result == Z_STREAM_END) {
                return out;
            }
        }
        return std::nullopt;
    }

    // Decides whether a Location header becomes a redirection target in headEvent(). 300 and 304
    // are not in the list, so a Location sent with them stays a plain header.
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
    // Shared by all requests in the process and read without a lock, hence atomic.
    std::atomic<int> started{0};
    std::atomic<qint64> minimumSize{LaneHttpPut::defaultMinimumBodySize};
}

qint64 LaneHttpPut::minimumBodySize()
{
    return minimumSize;
}

void LaneHttpPut::setMinimumBodySize(qint64 bytes)
{
    minimumSize = bytes;
}

int LaneHttpPut::startedCount()
{
    return started;
}

bool LaneHttpPut::enabled()
{
    return ownPathOn();
}

void LaneHttpPut::setEnabled(bool on)
{
    ownPathOn() = on;
}

bool LaneHttpPut::takes(const QByteArray &verb, const QNetworkRequest &request, const LaneBody &body)
{
    // The size limit is inclusive: with the default, a range of exactly 4 MiB is taken and one a
    // byte shorter is not.
    if (!enabled() || verb != "PUT" || body.kind != LaneBody::FileRange || body.size < minimumBodySize()) {
        return false;
    }
    const QString scheme = request.url().scheme();
    if (scheme == QLatin1String("https")) {
        // The default of true matters: an https request that does not mention the attribute may
        // use HTTP/2, which this path does not speak, so it is refused.
        if (request.attribute(QNetworkRequest::Http2AllowedAttribute, true).toBool()) {
            return false;
        }
    } else if (scheme != QLatin1String("http")) {
        return false;
    }
    // Qt would answer a challenge or follow a redirect itself in these.
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    if (policy.isValid() && policy.toInt() != QNetworkRequest::ManualRedirectPolicy) {
        return false;
    }
    // AlwaysCache asks for an answer from the cache alone, and this path has no cache to ask.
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

QByteArray LaneHttpPut::requestHead(const QByteArray &verb, const QNetworkRequest &request, qint64 bodySize)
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
        // A length set by the caller is dropped in favour of the one added below. Two differing
        // lengths would leave the server unsure where the body ends.
        if (name.compare("Content-Length", Qt::CaseInsensitive) != 0) {
            add(name, request.rawHeader(name));
        }
    }
    add("Content-Length", QByteArray::number(bodySize));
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

// Codes without a case of their own fall into two groups: 502 gives UnknownServerError and 422
// gives UnknownContentError. A redirect such as 302 gives NoError, so it finishes as a success
// that carries its target.
QNetworkReply::NetworkError LaneHttpPut::errorForStatus(int status)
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
        if (status > 500) {
            return QNetworkReply::UnknownServerError;
        } else if (status >= 400) {
            return QNetworkReply::UnknownContentError;
        }
        return QNetworkReply::NoError;
    }
}

// Only stores its arguments; no file or connection is opened before start().
LaneHttpPut::LaneHttpPut(std::shared_ptr<LaneChannel> channel, const QByteArray &verb, const QNetworkRequest &request, const LaneBody &body,
    std::function<void(LaneHttpPut *)> ended)
    : _channel(std::move(channel))
    , _verb(verb)
    , _request(request)
    , _body(body)
    , _ended(std::move(ended))
{
}

// Neither object has a parent, so both are freed here. They are still null when start() never ran.
LaneHttpPut::~LaneHttpPut()
{
    delete _socket;
    delete _device;
}

void LaneHttpPut::start()
{
    ++started;
    _device = new UploadDevice(_body.fileName, _body.start, _body.size, nullptr);
    const bool opened = _device->open(QIODevice::ReadOnly);
    // Checked before connecting, so that a range the file no longer covers never reaches the
    // server as a request. _socket is still null here, which end() allows for.
    if (!opened || _device->size() < _body.size) {
        qCWarning(lcLaneHttpPut) << "The body of" << AccessManager::urlForLog(_request.url()) << "is no longer there whole"
                                 << (opened ? QString() : _device->errorString()) << _device->size() << _body.size;
        failWith(QNetworkReply::UnknownNetworkError, QCoreApplication::translate("QIODevice", "Unknown error"));
        return;
    }

    const QUrl url = _request.url();
    const bool tls = url.scheme() == QLatin1String("https");
    if (tls) {
        auto *socket = new QSslSocket;
        socket->setSslConfiguration(_request.sslConfiguration());
        socket->setPeerVerifyName(url.host());
        connect(socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
            // Never ignored here: the job hands the request to the account's
            // manager, whose handler decides, as for a lane's Qt reply.
            qCInfo(lcLaneHttpPut) << "Certificate errors on" << AccessManager::urlForLog(_request.url()) << errors;
            // As nothing ignores the errors, the socket goes on to fail the handshake, and
            // socketError() then reports the end of the request after this event.
            LaneEvent event;
            event.kind = LaneEvent::CertificateErrors;
            _channel->post(std::move(event));
        });
        // Over TLS the request starts only once the connection is encrypted. Until then _connected
        // stays false, so socketError() does not take a connection lost during the handshake for
        // an upload that broke off.
        connect(socket, &QSslSocket::encrypted, this, [this] {
            _encrypted = true;
            connected();
        });
        _socket = socket;
    } else {
        _socket = new QTcpSocket;
        connect(_socket, &QTcpSocket::connected, this, &LaneHttpPut::connected);
    }
    _socket->setProxy(QNetworkProxy::NoProxy);
    connect(_socket, &QTcpSocket::bytesWritten, this, &LaneHttpPut::bytesWritten);
    connect(_socket, &QTcpSocket::readyRead, this, &LaneHttpPut::readAnswer);
    connect(_socket, &QTcpSocket::errorOccurred, this, &LaneHttpPut::socketError);
    // A close by the server raises both errorOccurred and disconnected. The first to arrive ends
    // the request, and end() has cut these connections before the second could act.
    connect(_socket, &QTcpSocket::disconnected, this, [this] { socketError(QAbstractSocket::RemoteHostClosedError); });

    const quint16 port = quint16(url.port(tls ? 443 : 80));
    if (tls) {
        // The cast holds because the same tls flag chose the socket's type above.
        static_cast<QSslSocket *>(_socket)->connectToHostEncrypted(url.host(), port);
    } else {
        _socket->connectToHost(url.host(), port);
    }
}

void LaneHttpPut::connected()
{
    _connected = true;
    // Turns off Nagle's algorithm, so a last small segment is not held back waiting for an
    // acknowledgement.
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QByteArray head = requestHead(_verb, _request, _body.size);
    // bytesWritten() counts head and body together and needs this size to tell them apart.
    _headSize = head.size();
    _socket->write(head);
    writeMore();
}

void LaneHttpPut::writeMore()
{
    // The backlog is tested before a piece is added, so bytesToWrite() stays below 3 MiB: under 2
    // MiB waiting plus one piece of 1 MiB. A body of 2.5 MiB goes out as pieces of 1, 1 and 0.5
    // MiB. When the loop stops at the backlog, the next bytesWritten() resumes it.
    while (!_over && _handed < _body.size && _socket->bytesToWrite() < socketBacklog) {
        const qint64 want = qMin(pieceSize, _body.size - _handed);
        QByteArray &piece = freePiece(want);
        const qint64 got = _device->read(piece.data(), want);
        if (got <= 0) {
            // The file got shorter or unreadable while it was sent: the server
            // must not keep a short file, the request fails.
            qCWarning(lcLaneHttpPut) << "Reading the body of" << AccessManager::urlForLog(_request.url()) << "failed" << _device->errorString();
            failWith(QNetworkReply::UnknownNetworkError, _device->errorString());
            return;
        }
        // A short read is no error: the piece shrinks to what came, and the next round asks for
        // the rest.
        piece.resize(got);
        _socket->write(piece);
        _handed += got;
    }
}

QByteArray &LaneHttpPut::freePiece(qint64 size)
{
    for (QByteArray &piece : _pieces) {
        // A detached array has no other holder, so the socket has let go of it and its memory can
        // be filled again. Writing into one still shared would make Qt copy it first, which these
        // pieces exist to avoid.
        if (piece.isNull() || piece.isDetached()) {
            piece.resize(size);
            return piece;
        }
    }
    // Every piece is still in the socket's buffer: the last one is left to it.
    _pieces.back() = QByteArray(size, Qt::Uninitialized);
    return _pieces.back();
}

void LaneHttpPut::bytesWritten(qint64 n)
{
    if (_over) {
        return;
    }
    _onWire += n;
    // With a head of 500 bytes, a total of 300 is bounded to 0 and posts nothing, while a total of
    // 66036 reports 65536 body bytes.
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

// The answer can arrive while the body is still being sent. If it is complete by then, as with an
// early refusal, answered() ends the request and the rest of the body is not sent.
void LaneHttpPut::readAnswer()
{
    if (_over) {
        return;
    }
    const QByteArray bytes = _socket->readAll();
    _parser.feed(bytes.constData(), bytes.size());
    if (_parser.failed()) {
        qCWarning(lcLaneHttpPut) << "Malformed answer to" << AccessManager::urlForLog(_request.url()) << _parser.failure();
        failWith(QNetworkReply::ProtocolFailure, QCoreApplication::translate("QHttp", "Invalid HTTP response"));
    } else if (_parser.done()) {
        answered();
    } else {
        postHeadOnce();
    }
}

void LaneHttpPut::socketError(QAbstractSocket::SocketError error)
{
    if (_over) {
        return;
    }
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // What is still buffered belongs to the answer.
        if (_socket->bytesAvailable() > 0) {
            readAnswer();
            if (_over) {
                return;
            }
        }
        // Told to the parser only after the buffered bytes were fed to it. In HTTP/1.1 an answer
        // without a stated length ends with the connection, so the close itself may complete it.
        _parser.closed();
        if (_parser.done()) {
            answered();
            return;
        }
    }
    // Once an answer has begun or the whole request is written, the error is reported by its own
    // code further down.
    if (!_parser.started() && _connected && _onWire < _headSize + _body.size) {
        // Cut off while the body was sent: Qt tells its reader of the upload
        // that broke, not of a closed connection it might send again on.
        failWith(QNetworkReply::UnknownNetworkError, _socket->errorString());
        return;
    }
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // As Qt: the head and the part of the body that came, then the error.
        postHeadOnce();
        // Without a complete head nothing was posted above, and the channel then gets the failure
        // alone, with no data that lacks its head.
        if (_headPosted) {
            postData(_parser.takeBody());
        }
        failWith(QNetworkReply::RemoteHostClosedError, QCoreApplication::translate("QHttp", "Connection closed"));
        return;
    }
    failWith(socketErrorCode(error), _socket->errorString());
}

// Builds the answer's description afresh from the parser on each call: postHeadOnce() posts it as
// it is, and answered() copies its headers and attributes into the finished event.
LaneEvent LaneHttpPut::headEvent() const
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
            // Two headers "Via: a" and "Via: b" become "a, b" under the first one's spelling.
            // Cookies are joined by a line break, since a cookie's expiry date itself contains a
            // comma.
            it->second += (h.first.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ") + h.second;
        }
    }
    meta.attributes.append({QNetworkRequest::HttpStatusCodeAttribute, status});
    meta.attributes.append({QNetworkRequest::HttpReasonPhraseAttribute, _parser.reason()});
    meta.attributes.append({QNetworkRequest::ConnectionEncryptedAttribute, _encrypted});
    meta.attributes.append({QNetworkRequest::SourceIsFromCacheAttribute, false});
    meta.attributes.append({QNetworkRequest::HttpPipeliningWasUsedAttribute, false});
    meta.attributes.append({QNetworkRequest::Http2WasUsedAttribute, false});
    // A negative length means that none is known; the attribute is then left out.
    if (_parser.contentLength() >= 0) {
        meta.attributes.append({QNetworkRequest::OriginalContentLengthAttribute, _parser.contentLength()});
    }
    if (isRedirect(status)) {
        const QByteArray location = _parser.header("location");
        if (!location.isEmpty()) {
            // The target is passed on as the server wrote it, so a relative Location stays
            // relative. Latin-1 is tried only when the UTF-8 reading gives no valid URL.
            QUrl target(QString::fromUtf8(location));
            if (!target.isValid()) {
                target = QUrl(QString::fromLatin1(location));
            }
            meta.attributes.append({QNetworkRequest::RedirectionTargetAttribute, target});
        }
    }
    return meta;
}

void LaneHttpPut::postHeadOnce()
{
    // readAnswer() comes here for each batch of bytes that leaves the answer unfinished, so the
    // flag keeps the head from being posted twice.
    if (_headPosted || !_parser.headRead()) {
        return;
    }
    _headPosted = true;
    if (_body.size > 0) {
        // The server answers once it has the body (or refuses it early): as
        // Qt, the whole body counts as sent by then.
        LaneEvent progress;
        progress.kind = LaneEvent::UploadProgress;
        progress.first = _body.size;
        progress.second = _body.size;
        _channel->post(std::move(progress));
    }
    _channel->post(headEvent());
}

void LaneHttpPut::postData(QByteArray bytes)
{
    if (bytes.isEmpty()) {
        return;
    }
    LaneEvent progress;
    progress.kind = LaneEvent::DownloadProgress;
    // The size has to be read before bytes is moved into the data event.
    progress.first = bytes.size();
    progress.second = _parser.contentLength();
    LaneEvent data;
    data.kind = LaneEvent::Data;
    data.bytes = std::move(bytes);
    // Raised before the post, so the count already covers these bytes when the event becomes
    // visible to its reader.
    _channel->inFlight += data.bytes.size();
    _channel->post(std::move(data));
    _channel->post(std::move(progress));
}

// Posts in a fixed order: the head if still due, the body, for a 401 the challenge, the error, and
// the finished event last. An HTTP error thus still delivers its body, and the finished event
// repeats the error's code and text.
void LaneHttpPut::answered()
{
    _over = true;
    postHeadOnce();
    const int status = _parser.status();
    const LaneEvent meta = headEvent();
    LaneEvent finished;
    finished.kind = LaneEvent::Finished;
    finished.headers = meta.headers;
    finished.attributes = meta.attributes;


    QByteArray body = _parser.takeBody();
    const QByteArray encoding = _parser.header("content-encoding").trimmed().toLower();
    if (!body.isEmpty() && !encoding.isEmpty() && encoding != "identity") {
        // Asked for with the encodings Qt asks for; Qt hands the body decoded.
        const auto decoded = encoding == "gzip" || encoding == "deflate" ? inflated(body) : std::nullopt;
        if (!decoded) {
            qCWarning(lcLaneHttpPut) << "The answer to" << AccessManager::urlForLog(_request.url()) << "is encoded as" << encoding
                                     << "which this path does not read: its body is dropped";
        }
        body = decoded.value_or(QByteArray());
    }
    postData(std::move(body));
    const QNetworkReply::NetworkError code = errorForStatus(status);
    if (code != QNetworkReply::NoError) {
        if (code == QNetworkReply::AuthenticationRequiredError) {
            LaneEvent challenge;
            challenge.kind = LaneEvent::AuthenticationRequired;
            _channel->post(std::move(challenge));
        }
        const QString text = QCoreApplication::translate("QNetworkReply", "Error transferring %1 - server replied: %2")
                                 .arg(_request.url().toString(), QString::fromLatin1(_parser.reason()));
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

// The first outcome wins: a failure that comes after an answer, an abort or another failure is
// dropped, so the channel does not hear of two endings.
void LaneHttpPut::failWith(QNetworkReply::NetworkError code, const QString &text, qint64 mark)
{
    if (_over) {
        return;
    }
    _over = true;
    _channel->postFailure(code, text, mark);
    end();
}

// Only the channel is left uninformed; the owner's callback still runs through end().
void LaneHttpPut::abort()
{
    if (_over) {
        return;
    }
    _over = true;
    end();
}

void LaneHttpPut::end()
{
    if (_socket) {
        // Must come before abort(), which can emit disconnected at once and would lead back into
        // socketError().
        disconnect(_socket, nullptr, this, nullptr);
        _socket->abort();
    }
    // The callback is taken out before it is called, so it runs once even if it leads back here.
    // It must not delete this object on the spot: callers further up, such as socketError() after
    // readAnswer(), still read _over.
    if (auto ended = std::exchange(_ended, nullptr)) {
        ended(this);
    }
}

}
