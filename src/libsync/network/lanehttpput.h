#pragma once
// A PUT of a file's byte range sent by a transfer lane on a connection of its
// own: the head written once, the body in large pieces straight from the
// file, the answer read whole; reported to the lane's channel as the events a
// Qt reply would give.
//
// Qt 6.4 hands a request body to its network thread 16 KiB at a time with a
// round trip between the threads per piece; this path writes megabytes per
// call on the lane's own thread. Lane thread only.

#include "libsync/network/httpanswerparser.h"
#include "libsync/network/transferlanes.h"

#include <QtCore/QObject>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <array>
#include <functional>
#include <memory>

class QTcpSocket;

namespace FRW {

class UploadDevice;

class REZIVIROR_EXPORT LaneHttpPut : public QObject
{
public:
    static constexpr qint64 pieceSize = 1024 * 1024; // bytes handed to the socket per write
    static constexpr qint64 socketBacklog = 2 * 1024 * 1024; // bytes left unsent before the next piece

    // Whether this path sends the request as Qt would: a PUT of a file range
    // of at least minimumBodySize() over plain HTTP/1.1 or TLS without HTTP/2,
    // and the switch (FERROW_LANE_OWN_HTTP=0 turns it off) on.
    static bool takes(const QByteArray &verb, const QNetworkRequest &request, const LaneBody &body);
    static bool enabled();
    static void setEnabled(bool on);
    // Smaller bodies stay with Qt, whose connections are kept for the next
    // request: a new connection (and over TLS a new handshake) per request
    // costs more than a small body's round trips.
    static constexpr qint64 defaultMinimumBodySize = 4 * 1024 * 1024; // bytes
    static qint64 minimumBodySize();
    static void setMinimumBodySize(qint64 bytes);
    // How many requests this path has started in the process (tests tell the paths apart by it).
    static int startedCount();

    // The request's head as Qt 6.4 writes it for this request and body size.
    static QByteArray requestHead(const QByteArray &verb, const QNetworkRequest &request, qint64 bodySize);
    // The error Qt gives an answer with this status (NoError below 400).
    static QNetworkReply::NetworkError errorForStatus(int status);

    // ended: called once on the lane's thread when the request is over (the
    // events are posted by then, unless it was aborted); the caller deletes
    // this object later.
    LaneHttpPut(std::shared_ptr<LaneChannel> channel, const QByteArray &verb, const QNetworkRequest &request, const LaneBody &body,
        std::function<void(LaneHttpPut *)> ended);
    ~LaneHttpPut() override;

    void start();
    // Stops at once without a word to the channel (its reply is gone or cancelled).
    void abort();
    // Stops at once and reports the error (code, text, mark) then the end.
    void failWith(QNetworkReply::NetworkError code, const QString &text, qint64 mark = 0);

private:
    void connected();
    void writeMore();
    QByteArray &freePiece(qint64 size);
    void bytesWritten(qint64 n);
    void readAnswer();
    void socketError(QAbstractSocket::SocketError error);
    void answered();
    void end();
    LaneEvent headEvent() const;
    // The answer's head, once it is read: Qt's metaDataChanged.
    void postHeadOnce();
    void postData(QByteArray bytes);

    std::shared_ptr<LaneChannel> _channel;
    QByteArray _verb;
    QNetworkRequest _request;
    LaneBody _body;
    std::function<void(LaneHttpPut *)> _ended;
    QTcpSocket *_socket = nullptr;
    UploadDevice *_device = nullptr;
    HttpAnswerParser _parser;
    // The socket's buffer keeps a large QByteArray written to it as it is,
    // without a copy: a piece is read into again once the socket let go of
    // it (the backlog and the piece being read fit in these).
    std::array<QByteArray, 4> _pieces;
    qint64 _headSize = 0;
    qint64 _handed = 0; // body bytes handed to the socket
    qint64 _onWire = 0; // bytes of head and body the socket wrote
    bool _over = false;
    bool _connected = false;
    bool _headPosted = false;
    bool _encrypted = false;
};

}
