#include "devserver/httpserver.h"
#include "devserver/server.h"
#include "devserver/largepages.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QTemporaryFile>
#include <QtCore/QTimer>
#include <QtNetwork/QSslSocket>

#include <openssl/evp.h>

Q_LOGGING_CATEGORY(lcDevHttp, "brimvale.devserver.http", QtInfoMsg)

namespace DevServer {

namespace {
    const qsizetype maxHeaderBytes = 64 * 1024;
    // Bodies from this size on are read straight into a buffer of their
    // announced length (no regrowing request buffer, no copy out of it).
    const qint64 directBodyBytes = 64 * 1024;
    // Plain file uploads from this size on go to a spool file beside the data
    // folder, which the model renames into place.
    const qint64 spooledBodyBytes = 1024 * 1024;
    const qint64 spoolChunkBytes = 1024 * 1024;
    // What a connection's socket takes from the kernel ahead of the reader.
    // Unbounded, a connection that waits its turn behind others (five chunks
    // side by side) gathers megabytes of new memory that are then copied
    // once more; bounded, the buffer is reused and stays warm.
    const qint64 socketReadAheadBytes = 1024 * 1024;
    // Connections the kernel completes while the event loop is busy with a
    // request wait here until accepted. Qt's default of 50 overflows when a
    // client opens many connections at once (a bulk upload): the surplus
    // SYNs are dropped and the client waits seconds before it tries again. The kernel
    // caps this at net.core.somaxconn (4096 on current kernels).
    const int listenBacklogConnections = 4096;

    QByteArray statusText(int status)
    {
        switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 407: return "Proxy Authentication Required";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 423: return "Locked";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 507: return "Insufficient Storage";
        default: return "Status";
        }
    }

    // One client connection; requests are answered one after the other.
    class Connection : public QObject
    {
    public:
        Connection(HttpServer *owner, Server *server, QTcpSocket *socket, bool tls)
            : QObject(socket)
            , _owner(owner)
            , _server(server)
            , _socket(socket)
            , _tls(tls)
        {
            socket->setReadBufferSize(socketReadAheadBytes);
            connect(socket, &QIODevice::readyRead, this, [this] { onReadyRead(); });
            connect(socket, &QIODevice::bytesWritten, this, [this] { onBytesWritten(); });
            connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        }

        ~Connection() override
        {
            // An upload cut short leaves nothing behind.
            if (_inFlight && _inFlight->spool) {
                _inFlight->spool->remove();
            }
        }

    private:
        // A request whose body is being read to its final place.
        struct BodyInFlight
        {
            Request request;
            bool closeAfter = false;
            qint64 length = 0;
            qint64 got = 0;
            std::unique_ptr<QTemporaryFile> spool; // null: read into `to`
            char *to = nullptr; // request.body's bytes, or the chunk's place in its upload
            std::shared_ptr<ChunkPlacement> placement;
            // A file upload's SHA1, taken as the body arrives: the model needs
            // it for the file's checksum and need not go over the body again.
            std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha1 { nullptr, &EVP_MD_CTX_free };
        };

        void onReadyRead()
        {
            if (_inFlight) {
                if (!readBody()) {
                    return;
                }
                finishBody();
            }
            if (!_closed) {
                _buffer += _socket->readAll();
                process();
            }
        }

        static bool isFileUpload(const Request &r)
        {
            return r.method == "PUT" && r.path().startsWith(QLatin1String("/remote.php/dav/files/")) && !r.hasHeader("FR-Chunked");
        }

        bool spoolsBody(const Request &r, qint64 length) const
        {
            return length >= spooledBodyBytes && !_server->model()->spoolFolder().isEmpty() && isFileUpload(r);
        }

        void hashBody(const char *bytes, qint64 n)
        {
            BodyInFlight &b = *_inFlight;
            if (b.sha1 && EVP_DigestUpdate(b.sha1.get(), bytes, size_t(n)) != 1) {
                b.sha1.reset();
            }
        }

        // Moves the body's first bytes out of the request buffer and reads the
        // rest as it arrives.
        void startBody(Request r, bool closeAfter, qint64 length, qsizetype bodyStart)
        {
            _inFlight.emplace();
            BodyInFlight &b = *_inFlight;
            b.closeAfter = closeAfter;
            b.length = length;
            if (spoolsBody(r, length)) {
                b.spool = std::make_unique<QTemporaryFile>(_server->model()->spoolFolder() + QStringLiteral("/body-XXXXXX"));
                b.spool->setAutoRemove(false);
                if (!b.spool->open()) {
                    qCWarning(lcDevHttp) << "cannot spool an upload:" << b.spool->errorString();
                    _inFlight.reset();
                    sendSimple(507, "Cannot store the upload\n");
                    return;
                }
            } else if ((b.placement = _server->placeChunkBody(r, length))) {
                b.to = b.placement->bytes;
            } else {
                r.body = QByteArray(length, Qt::Uninitialized);
                // A large body is new memory of its whole size: chunks and single
                // uploads alike, so that neither way of uploading is favoured.
                adviseLargePages(r.body.data(), length);
                b.to = r.body.data();
            }
            if (isFileUpload(r)) {
                b.sha1.reset(EVP_MD_CTX_new());
                if (b.sha1 && EVP_DigestInit_ex(b.sha1.get(), EVP_sha1(), nullptr) != 1) {
                    b.sha1.reset();
                }
            }
            b.request = std::move(r);
            const bool ok = storeBody(_buffer.constData() + bodyStart, _buffer.size() - bodyStart);
            _buffer.clear();
            if (ok && readBody()) {
                finishBody();
            }
        }

        bool storeBody(const char *bytes, qint64 n)
        {
            BodyInFlight &b = *_inFlight;
            if (!b.spool) {
                memcpy(b.to + b.got, bytes, size_t(n));
            } else if (b.spool->write(bytes, n) != n) {
                qCWarning(lcDevHttp) << "cannot spool an upload:" << b.spool->errorString();
                b.spool->remove();
                _inFlight.reset();
                sendSimple(507, "Cannot store the upload\n");
                return false;
            }
            hashBody(bytes, n);
            b.got += n;
            return true;
        }

        // True once the whole body is there.
        bool readBody()
        {
            BodyInFlight &b = *_inFlight;
            while (b.got < b.length) {
                const qint64 wanted = b.length - b.got;
                if (!b.spool) {
                    const qint64 n = _socket->read(b.to + b.got, wanted);
                    if (n <= 0) {
                        if (b.placement && b.placement->arriving) {
                            b.placement->arriving(b.got);
                        }
                        return false;
                    }
                    hashBody(b.to + b.got, n);
                    b.got += n;
                    continue;
                }
                if (_chunk.isEmpty()) {
                    _chunk.resize(spoolChunkBytes);
                }
                const qint64 n = _socket->read(_chunk.data(), qMin<qint64>(wanted, _chunk.size()));
                if (n <= 0 || !storeBody(_chunk.constData(), n)) {
                    return false;
                }
            }
            return true;
        }

        void finishBody()
        {
            BodyInFlight b = std::move(*_inFlight);
            _inFlight.reset();
            _continued = false;
            if (b.spool) {
                b.spool->close();
                b.request.bodyFile = b.spool->fileName();
            }
            if (b.placement) {
                b.request.body = b.placement->arrived();
                b.placement->complete = true;
                b.request.placement = std::move(b.placement);
            }
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int digestLength = 0;
            if (b.sha1 && EVP_DigestFinal_ex(b.sha1.get(), digest, &digestLength) == 1) {
                b.request.bodySha1 = QByteArray(reinterpret_cast<const char *>(digest), int(digestLength));
            }
            if (!refuseProxyLogin(b.request, b.closeAfter)) {
                answer(b.request, b.closeAfter);
            }
            if (b.spool) {
                // Gone already when the upload was stored.
                b.spool->remove();
            }
        }

        void sendSimple(int status, const QByteArray &message)
        {
            QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + statusText(status)
                + "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " + QByteArray::number(message.size()) + "\r\n\r\n" + message;
            _socket->write(out);
            _socket->disconnectFromHost();
            _closed = true;
        }

        // Returns false while the chunked body is incomplete. Decoding goes on
        // where the last call stopped, so a long upload is read once.
        bool decodeChunked(qsizetype from, QByteArray *body, qsizetype *end, bool *bad)
        {
            qsizetype pos = _chunkPos > 0 ? _chunkPos : from;
            for (;;) {
                const qsizetype lineEnd = _buffer.indexOf("\r\n", pos);
                if (lineEnd < 0) {
                    break;
                }
                bool ok = false;
                const qint64 size = _buffer.mid(pos, lineEnd - pos).split(';').first().trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0) {
                    *bad = true;
                    return false;
                }
                if (size == 0) {
                    // Trailers, if any, end with an empty line.
                    const qsizetype trailerEnd = _buffer.indexOf("\r\n", lineEnd + 2);
                    if (trailerEnd < 0) {
                        break;
                    }
                    qsizetype endPos = trailerEnd + 2;
                    if (trailerEnd != lineEnd + 2) {
                        const qsizetype allEnd = _buffer.indexOf("\r\n\r\n", lineEnd + 2);
                        if (allEnd < 0) {
                            break;
                        }
                        endPos = allEnd + 4;
                    }
                    *body = std::exchange(_chunkBody, QByteArray());
                    *end = endPos;
                    _chunkPos = 0;
                    return true;
                }
                if (_buffer.size() < lineEnd + 2 + size + 2) {
                    break;
                }
                _chunkBody.append(_buffer.constData() + lineEnd + 2, size);
                pos = lineEnd + 2 + size + 2;
            }
            _chunkPos = pos;
            return false;
        }

        void process()
        {
            while (!_busy && !_closed) {
                const qsizetype headerEnd = _buffer.indexOf("\r\n\r\n");
                if (headerEnd < 0) {
                    if (_buffer.size() > maxHeaderBytes) {
                        sendSimple(431, "Request headers too large\n");
                    }
                    return;
                }
                const QList<QByteArray> lines = _buffer.left(headerEnd).split('\n');
                const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
                if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
                    sendSimple(400, "Malformed request line\n");
                    return;
                }
                Request r;
                r.method = requestLine[0];
                QByteArray target = requestLine[1];
                if (target.startsWith("http://") || target.startsWith("https://")) {
                    target = target.mid(target.indexOf('/', target.indexOf("//") + 2));
                }
                const qsizetype q = target.indexOf('?');
                r.rawPath = q < 0 ? target : target.left(q);
                r.query = q < 0 ? QByteArray() : target.mid(q + 1);
                r.scheme = _tls ? "https" : "http";
                for (int i = 1; i < lines.size(); ++i) {
                    const QByteArray line = lines[i].trimmed();
                    const qsizetype colon = line.indexOf(':');
                    if (colon > 0) {
                        r.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
                    }
                }
                r.host = r.header("Host");
                if (r.host.isEmpty()) {
                    r.host = "127.0.0.1:" + QByteArray::number(_socket->localPort());
                }
                const bool http10 = requestLine[2] == "HTTP/1.0";
                const QByteArray connectionHeader = r.header("Connection").toLower();
                const bool closeAfter = connectionHeader.contains("close") || (http10 && !connectionHeader.contains("keep-alive"));

                const qsizetype bodyStart = headerEnd + 4;
                qsizetype requestEnd = bodyStart;
                if (r.header("Transfer-Encoding").toLower().contains("chunked")) {
                    if (r.header("Expect").toLower() == "100-continue" && !_continued) {
                        _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                        _continued = true;
                    }
                    bool bad = false;
                    if (!decodeChunked(bodyStart, &r.body, &requestEnd, &bad)) {
                        if (bad) {
                            sendSimple(400, "Malformed chunked body\n");
                        }
                        return;
                    }
                } else {
                    bool ok = true;
                    const QByteArray lengthHeader = r.header("Content-Length");
                    const qint64 length = lengthHeader.isEmpty() ? 0 : lengthHeader.trimmed().toLongLong(&ok);
                    if (!ok || length < 0) {
                        sendSimple(400, "Invalid Content-Length\n");
                        return;
                    }
                    if (_buffer.size() < bodyStart + length) {
                        if (r.header("Expect").toLower() == "100-continue" && !_continued) {
                            _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                            _continued = true;
                        }
                        if (length < directBodyBytes) {
                            return;
                        }
                        startBody(std::move(r), closeAfter, length, bodyStart);
                        if (_inFlight || _closed) {
                            return;
                        }
                        // The whole body was there already: go on with what follows it.
                        _buffer += _socket->readAll();
                        continue;
                    }
                    r.body = _buffer.mid(bodyStart, length);
                    requestEnd = bodyStart + length;
                }
                _buffer.remove(0, requestEnd);
                _continued = false;
                if (refuseProxyLogin(r, closeAfter)) {
                    continue;
                }
                answer(r, closeAfter);
            }
        }

        // The proxy's own login: a request without the right credentials gets 407.
        bool refuseProxyLogin(const Request &r, bool closeAfter)
        {
            const QByteArray expected = _owner->expectedProxyAuthorization();
            if (expected.isEmpty() || r.header("Proxy-Authorization") == expected) {
                return false;
            }
            _owner->countProxyRefusal();
            _socket->write("HTTP/1.1 407 " + statusText(407) + "\r\nProxy-Authenticate: Basic realm=\"Development proxy\"\r\n"
                "Content-Length: 0\r\n" + (closeAfter ? "Connection: close" : "Proxy-Connection: keep-alive") + "\r\n\r\n");
            _socket->flush();
            if (closeAfter) {
                _socket->disconnectFromHost();
                _closed = true;
            }
            return true;
        }

        void answer(const Request &r, bool closeAfter)
        {
            std::optional<Fault> fault;
            const Response response = _server->handle(r, "http", &fault);
            QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + statusText(response.status) + "\r\n";
            bool hasLength = false;
            for (const auto &h : response.headers) {
                if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                    hasLength = true;
                }
                head += h.first + ": " + h.second + "\r\n";
            }
            if (!hasLength) {
                head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
            }
            head += closeAfter ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
            // The body goes to the socket as it is, without a copy behind the
            // head: Qt's write buffer keeps a large QByteArray it is handed.
            std::shared_ptr<QFile> mapped;
            const QByteArray body = r.method == "HEAD" ? QByteArray() : bodyToSend(response, &mapped);
            const qint64 dropAfter = fault ? fault->dropAfterBytes : -1;
            QPointer<Connection> self(this);
            const bool deferred = fault && (fault->holdBack || fault->delayMs > 0);
            auto send = [self, head, body, mapped, dropAfter, closeAfter, deferred] {
                if (!self || self->_closed) {
                    return;
                }
                self->_busy = false;
                if (mapped) {
                    self->_mappedBodies.push_back(mapped);
                }
                if (dropAfter >= 0 && dropAfter < head.size() + body.size()) {
                    self->_socket->write(head.left(dropAfter));
                    self->_socket->write(body.left(dropAfter - head.size()));
                    self->_socket->disconnectFromHost();
                    self->_closed = true;
                    return;
                }
                self->_socket->write(head);
                self->_socket->write(body);
                // Written now rather than on the next turn of the event loop.
                self->_socket->flush();
                if (closeAfter) {
                    self->_socket->disconnectFromHost();
                    self->_closed = true;
                    return;
                }
                if (deferred) {
                    self->process();
                }
            };
            if (deferred) {
                // Later requests on this connection wait behind this answer.
                _busy = true;
                if (fault->holdBack) {
                    _server->holdReply(send);
                } else {
                    QTimer::singleShot(fault->delayMs, this, send);
                }
                return;
            }
            _busy = true;
            send();
        }

        // A body from the disk is the file's mapped bytes (sendfile's work by
        // Qt's means: one copy, into the kernel, and no read into memory
        // first). *mapped keeps the mapping until the body is handed to the
        // socket, then _mappedBodies until the socket has written it all.
        static QByteArray bodyToSend(const Response &response, std::shared_ptr<QFile> *mapped)
        {
            if (!response.fileBody) {
                return response.body;
            }
            const Response::FileRange &range = *response.fileBody;
            const uchar *bytes = range.file->map(range.offset, range.length);
            if (!bytes) {
                return response.bodyBytes();
            }
            *mapped = range.file;
            return QByteArray::fromRawData(reinterpret_cast<const char *>(bytes), range.length);
        }

        void onBytesWritten()
        {
            if (_socket->bytesToWrite() == 0) {
                _mappedBodies.clear();
            }
        }

        HttpServer *_owner;
        Server *_server;
        QTcpSocket *_socket;
        bool _tls;
        QByteArray _buffer;
        bool _busy = false;
        bool _closed = false;
        bool _continued = false;
        qsizetype _chunkPos = 0; // where chunked decoding goes on
        QByteArray _chunkBody;
        std::optional<BodyInFlight> _inFlight;
        QByteArray _chunk; // read buffer of spooled bodies
        // Files whose mapped bytes the socket may still be writing.
        std::vector<std::shared_ptr<QFile>> _mappedBodies;
    };
}

HttpServer::HttpServer(Server *server, QObject *parent)
    : QTcpServer(parent)
    , _server(server)
{
    setListenBacklogSize(listenBacklogConnections);
}

void HttpServer::setProxyCredentials(const QString &user, const QString &password)
{
    _proxyAuthorization = user.isEmpty() ? QByteArray() : "Basic " + QByteArray(user.toUtf8() + ':' + password.toUtf8()).toBase64();
}

QByteArray HttpServer::baseUrl() const
{
    return QByteArray(isTls() ? "https://localhost:" : "http://127.0.0.1:") + QByteArray::number(serverPort());
}

void HttpServer::incomingConnection(qintptr socketDescriptor)
{
    if (isTls()) {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(socketDescriptor)) {
            delete socket;
            return;
        }
        socket->setSslConfiguration(_tls);
        connect(socket, &QSslSocket::sslErrors, socket, [socket](const QList<QSslError> &errors) {
            qCWarning(lcDevHttp) << "TLS errors on an incoming connection" << errors;
            socket->abort();
        });
        new Connection(this, _server, socket, true);
        socket->startServerEncryption();
        return;
    }
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    new Connection(this, _server, socket, false);
}

}
