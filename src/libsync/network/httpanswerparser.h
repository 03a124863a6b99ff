#pragma once
// A reader of one HTTP/1.1 answer fed in pieces: status line, headers, body by
// Content-Length, chunked or until the connection closes, with limits on
// every part a hostile server could make large.

#include "libsync/reziviorlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <utility>

namespace FRW {

class REZIVIROR_EXPORT HttpAnswerParser
{
public:
    enum class State { StatusLine, Headers, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailers, UntilClose, Done, Failed };

    static constexpr qsizetype maxLineLength = 16 * 1024; // bytes, a status, header or chunk-size line
    static constexpr qsizetype maxHeadLength = 64 * 1024; // bytes, all headers of the answer
    static constexpr int maxHeaderCount = 128;
    static constexpr qint64 maxBodyLength = 64 * 1024 * 1024; // bytes, by default, of an answer's body

    // noBody: the request was a HEAD (the answer's head only, whatever it says).
    explicit HttpAnswerParser(bool noBody = false)
        : _noBody(noBody)
    {
    }

    // A reader that takes the body as it comes (a download) allows more.
    void setMaxBodyLength(qint64 bytes) { _maxBody = bytes; }

    // Takes bytes of the connection; returns how many belong to this answer
    // (the rest, after Done, would be the next answer's).
    qsizetype feed(const char *data, qsizetype size);
    // The connection closed: the answer ends here if it reads until the close.
    void closed();

    State state() const { return _state; }
    bool done() const { return _state == State::Done; }
    bool failed() const { return _state == State::Failed; }
    // Whether the final answer's status line and headers are read.
    bool headRead() const { return _headDone; }
    // Whether any byte of an answer came (a close before that is no answer at all).
    bool started() const { return _started; }
    const QByteArray &failure() const { return _failure; }

    int status() const { return _status; }
    int minorVersion() const { return _minor; }
    const QByteArray &reason() const { return _reason; }
    const QList<std::pair<QByteArray, QByteArray>> &headers() const { return _headers; }
    QByteArray header(const QByteArray &lowerName) const;
    // Bytes of the body read so far; take them with takeBody().
    QByteArray takeBody() { return std::exchange(_body, QByteArray()); }
    qint64 bodyRead() const { return _bodyRead; }
    // The length the answer announced, or -1.
    qint64 contentLength() const { return _contentLength; }
    // Whether the connection may carry another request after this answer.
    bool keepsConnection() const;

private:
    bool takeLine(const char *data, qsizetype size, qsizetype &used, QByteArray &line);
    void fail(const char *why);
    void statusLine(const QByteArray &line);
    void headerLine(const QByteArray &line);
    void headEnded();
    void chunkSizeLine(const QByteArray &line);
    void takeBodyBytes(const char *data, qsizetype n);

    bool _noBody = false;
    qint64 _maxBody = maxBodyLength;
    State _state = State::StatusLine;
    bool _started = false;
    bool _headDone = false;
    QByteArray _failure;
    QByteArray _line;
    qsizetype _headLength = 0;
    int _status = 0;
    int _minor = 1;
    QByteArray _reason;
    QList<std::pair<QByteArray, QByteArray>> _headers;
    qint64 _contentLength = -1;
    bool _chunked = false;
    qint64 _left = 0; // of the body or of the current chunk
    QByteArray _body;
    qint64 _bodyRead = 0;
};

}
