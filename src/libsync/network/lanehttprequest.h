#pragma once
// A GET or PUT sent by a transfer lane on a connection of its own, kept open
// for the lane's next request: the head (and a small body) written at once,
// the answer read in large pieces, reported to the lane's channel as the
// events a Qt reply would give.
//
// Qt 6.4 reads each answer's status line and headers one byte per read() and
// passes every request through its own network thread; it also hands a
// request body to that thread 16 KiB at a time with a round trip between the
// threads per piece. This path does its work on the lane's own thread, with
// a few system calls per small file. Lane thread only.

#include "libsync/network/httpanswerparser.h"
#include "libsync/network/transferlanes.h"

#include <QtCore/QObject>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslConfiguration>

#include <array>
#include <functional>
#include <memory>

class QTcpSocket;

namespace FRW {

class UploadDevice;

// The connections a lane keeps open between its requests, by origin. An idle
// connection that the server closes, or that sends anything, is dropped.
class REZIVIROR_EXPORT LaneConnectionPool : public QObject
{
public:
    // Qt keeps as many per origin.
    static constexpr int maxIdle = 6;

    ~LaneConnectionPool() override;
    // An open connection to the request's origin (over TLS: made with the
    // request's TLS configuration), or null.
    QTcpSocket *take(const QNetworkRequest &request);
    // Keeps an open connection, with nothing left unread on it, for the next request.
    void give(const QNetworkRequest &request, QTcpSocket *socket);
    void clear();
    int idleCount() const { return int(_idle.size()); }

private:
    struct Idle
    {
        QString origin;
        QSslConfiguration tls;
        QTcpSocket *socket = nullptr;
    };
    static QString originOf(const QUrl &url);
    // The request's TLS configuration, or none for plain HTTP (asking a
    // request without one for it makes Qt's default configuration: costly).
    static QSslConfiguration tlsOf(const QNetworkRequest &request);
    void drop(QTcpSocket *socket);
    std::vector<Idle> _idle;
};

class REZIVIROR_EXPORT LaneHttpRequest : public QObject
{
public:
    static constexpr qint64 pieceSize = 1024 * 1024; // bytes handed to the socket per write
    static constexpr qint64 socketBacklog = 2 * 1024 * 1024; // bytes left unsent before the next piece

    // A body up to this size goes out in the same write as the head (bytes).
    static constexpr qint64 smallBodySize = 64 * 1024;

    // Whether this path sends the request as Qt would: a GET without a body
    // or a PUT with one, over plain HTTP/1.1 or TLS without HTTP/2, and the
    // switch (FERROW_LANE_OWN_HTTP=0 turns it off, for benches comparing the
    // paths) on.
    static bool takes(const QByteArray &verb, const QNetworkRequest &request, const LaneBody &body);
    static bool enabled();
    static void setEnabled(bool on);
    // How many requests this path has started in the process (tests tell the paths apart by it).
    static int startedCount();

    // The request's head as Qt 6.4 writes it for this request and body size
    // (-1: a request without a body, which has no Content-Length).
    static QByteArray requestHead(const QByteArray &verb, const QNetworkRequest &request, qint64 bodySize);
    // The error Qt gives an answer with this status (NoError below 400).
    static QNetworkReply::NetworkError errorForStatus(int status);

    // ended: called once on the lane's thread when the request is over (the
    // events are posted by then, unless it was aborted); the caller deletes
    // this object later. pool (may be null) lends and takes back connections.
    LaneHttpRequest(std::shared_ptr<LaneChannel> channel, const QByteArray &verb, const QNetworkRequest &request, const LaneBody &body,
        LaneConnectionPool *pool, std::function<void(LaneHttpRequest *)> ended);
    ~LaneHttpRequest() override;

    void start();
    // Stops at once without a word to the channel (its reply is gone or cancelled).
    void abort();
    // Stops at once and reports the error (code, text, mark) then the end.
    void failWith(QNetworkReply::NetworkError code, const QString &text, qint64 mark = 0);
    // Reads what the answer has for the channel, as far as its read limit allows.
    void readAnswer();

private:
    void openConnection();
    void hookSocket();
    // A kept connection the server had closed: the request goes again on a new one.
    void sendAgain();
    void connected();
    void sendHead();
    void writeMore();
    QByteArray &freePiece(qint64 size);
    void bytesWritten(qint64 n);
    // Bytes the channel takes now (its read limit less what its reader holds).
    qint64 room() const;
    // Whether the body is handed on as it comes (not encoded).
    bool streamsBody() const;
    void closedByServer();
    // Whether the connection broke while the body was still being sent, before
    // any answer: Qt tells its reader of the upload that broke, not of a closed
    // connection it might send again on.
    bool cutWhileSending() const;
    void socketError(QAbstractSocket::SocketError error);
    void answered();
    bool keepsConnection() const;
    void end();
    LaneEvent headEvent() const;
    // The answer's head, once it is read: Qt's metaDataChanged.
    void postHeadOnce();
    void postData(QByteArray bytes);

    std::shared_ptr<LaneChannel> _channel;
    QByteArray _verb;
    QNetworkRequest _request;
    LaneBody _body;
    LaneConnectionPool *_pool = nullptr;
    std::function<void(LaneHttpRequest *)> _ended;
    QTcpSocket *_socket = nullptr;
    UploadDevice *_device = nullptr;
    HttpAnswerParser _parser;
    LaneEvent _meta; // the answer's head, once read
    // The socket's buffer keeps a large QByteArray written to it as it is,
    // without a copy: a piece is read into again once the socket let go of
    // it (the backlog and the piece being read fit in these).
    std::array<QByteArray, 4> _pieces;
    qint64 _headSize = 0;
    qint64 _handed = 0; // body bytes handed to the socket
    qint64 _onWire = 0; // bytes of head and body the socket wrote
    qint64 _received = 0; // body bytes handed to the channel
    bool _over = false;
    bool _reused = false; // the connection carried an earlier request
    bool _closed = false; // the server closed while bytes waited for the read limit
    bool _trailing = false; // bytes came after the answer: the connection is not kept
    bool _connected = false;
    bool _headPosted = false;
    bool _encrypted = false;
};

}
