/*
 * Parses an HTTP/1.x answer with a state machine. feed walks the bytes, takeLine joins them into
 * whole lines, and the handler for the current state reads the line and picks the next state.
 * headEnded decides how the body is framed, and takeBodyBytes collects the body without that
 * framing. Partial lines and the count of bytes still due live in members, so the input may be cut
 * anywhere. Done and Failed are final: the next answer needs a new parser.
 */
#include "libsync/network/httpanswerparser.h"

#include <cstring>

namespace FRW {

namespace {
    bool isToken(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    }

    // A decimal number of digits only (no sign, no spaces), within qint64.
    bool parseLength(const QByteArray &text, qint64 &out)
    {
        // Eighteen digits stay below the qint64 limit of about 9.2e18, so the loop can't overflow.
        if (text.isEmpty() || text.size() > 18) {
            return false;
        }
        qint64 value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        out = value;
        return true;
    }
}

QByteArray HttpAnswerParser::header(const QByteArray &lowerName) const
{
    for (const auto &h : _headers) {
        if (h.first.compare(lowerName, Qt::CaseInsensitive) == 0) {
            return h.second;
        }
    }
    return {};
}

bool HttpAnswerParser::keepsConnection() const
{
    if (!done()) {
        return false;
    }
    const QByteArray connection = header("connection").toLower();
    if (connection.contains("close")) {
        return false;
    }
    return _minor >= 1 || connection.contains("keep-alive");
}

void HttpAnswerParser::fail(const char *why)
{
    _state = State::Failed;
    _headDone = false;
    _failure = why;
}

bool HttpAnswerParser::takeLine(const char *data, qsizetype size, qsizetype &used, QByteArray &line)
{
    const void *lf = std::memchr(data + used, '\n', size_t(size - used));
    const qsizetype end = lf ? static_cast<const char *>(lf) - data : size;
    // The limit includes what earlier calls left in _line and is checked before copying, so a line
    // sent in small pieces can't outgrow it.
    if (_line.size() + (end - used) > maxLineLength) {
        fail("line too long");
        return false;
    }
    _line.append(data + used, end - used);
    if (!lf) {
        used = size;
        return false;
    }
    used = end + 1;
    // The CR is cut from the joined line, since CR and LF may come in different calls; a bare LF
    // ends a line too.
    if (_line.endsWith('\r')) {
        _line.chop(1);
    }
    line = std::exchange(_line, QByteArray());
    return true;
}

qsizetype HttpAnswerParser::feed(const char *data, qsizetype size)
{
    qsizetype used = 0;
    if (size > 0) {
        _started = true;
    }
    while (used < size) {
        switch (_state) {
        case State::StatusLine:
        case State::Headers:
        case State::ChunkSize:
        case State::ChunkDataEnd:
        case State::Trailers: {
            const qsizetype before = used;
            QByteArray line;
            const bool whole = takeLine(data, size, used, line);
            if (_state == State::Headers || _state == State::Trailers) {
                // Headers and trailers share one budget, as _headLength starts over only at a
                // status line.
                _headLength += used - before;
                if (_headLength > maxHeadLength) {
                    fail("head too long");
                }
            }
            if (_state == State::Failed) {
                return used;
            }
            if (!whole) {
                break;
            }
            switch (_state) {
            case State::StatusLine:
                statusLine(line);
                break;
            case State::Headers:
                if (line.isEmpty()) {
                    headEnded();
                } else {
                    headerLine(line);
                }
                break;
            case State::ChunkSize:
                chunkSizeLine(line);
                break;
            case State::ChunkDataEnd:
                if (!line.isEmpty()) {
                    fail("bad chunk end");
                } else {
                    _state = State::ChunkSize;
                }
                break;
            case State::Trailers:
                // Trailers are read and dropped.
                if (line.isEmpty()) {
                    _state = State::Done;
                }
                break;
            default:
                break;
            }
            break;
        }
        case State::Body:
        case State::ChunkData: {
            // _left is above zero here, because a zero length went to Done and a zero chunk to
            // Trailers. With 10 bytes left and 4 in hand, 4 are taken and the state stays.
            const qsizetype n = qsizetype(qMin<qint64>(_left, size - used));
            takeBodyBytes(data + used, n);
            used += n;
            _left -= n;
            if (_state == State::Failed) {
                return used;
            }
            if (_left == 0) {
                _state = _state == State::Body ? State::Done : State::ChunkDataEnd;
            }
            break;
        }
        case State::UntilClose:
            takeBodyBytes(data + used, size - used);
            used = size;
            break;
        case State::Done:
        case State::Failed:
            return used;
        }
        if (_state == State::Done || _state == State::Failed) {
            return used;
        }
    }
    return used;
}

void HttpAnswerParser::closed()
{
    // A close is a regular end only for a body of unknown length; in the other unfinished states
    // the answer was cut off.
    if (_state == State::UntilClose) {
        _state = State::Done;
    } else if (_state != State::Done && _state != State::Failed) {
        fail(_started ? "connection closed within the answer" : "connection closed before an answer");
    }
}

void HttpAnswerParser::statusLine(const QByteArray &line)
{
    // HTTP/1.x SP 3DIGIT [SP reason]
    if (line.size() < 12 || !line.startsWith("HTTP/1.") || (line[7] != '0' && line[7] != '1') || line[8] != ' ') {
        fail("bad status line");
        return;
    }
    // The shortest line let through, "HTTP/1.1 200", has 12 characters, so the digits at 9 to 11
    // exist; a reason starts at 13, after the space.
    const char *d = line.constData() + 9;
    if (d[0] < '1' || d[0] > '5' || d[1] < '0' || d[1] > '9' || d[2] < '0' || d[2] > '9' || (line.size() > 12 && line[12] != ' ')) {
        fail("bad status line");
        return;
    }
    _minor = line[7] - '0';
    _status = (d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0');
    _reason = line.size() > 13 ? line.mid(13) : QByteArray();
    // Drops the headers of an interim answer, so they neither mix with the final ones nor use up
    // their limits.
    _headers.clear();
    _headLength = 0;
    _state = State::Headers;
}

void HttpAnswerParser::headerLine(const QByteArray &line)
{
    if (_headers.size() >= maxHeaderCount) {
        fail("too many headers");
        return;
    }
    const qsizetype colon = line.indexOf(':');
    // Zero means an empty name. A folded line fails as well, here or in the check below, as a
    // space is no token character.
    if (colon <= 0) {
        fail("bad header line");
        return;
    }
    const QByteArray name = line.left(colon);
    for (const char c : name) {
        if (!isToken(c)) {
            fail("bad header name");
            return;
        }
    }
    _headers.append({name, line.mid(colon + 1).trimmed()});
}

void HttpAnswerParser::headEnded()
{
    if (_status < 200) {
        // An interim answer (100 Continue): the real one follows.
        _state = State::StatusLine;
        return;
    }
    _headDone = true;
    const QByteArray encoding = header("transfer-encoding").toLower();
    _chunked = !encoding.isEmpty();
    // Only plain "chunked" is accepted; "gzip, chunked" fails, since nothing here could undo the
    // gzip.
    if (_chunked && encoding.trimmed() != "chunked") {
        fail("unknown transfer encoding");
        return;
    }
    for (const auto &h : std::as_const(_headers)) {
        if (h.first.compare("content-length", Qt::CaseInsensitive) == 0) {
            qint64 length = 0;
            // Repeated lengths pass if they agree: 5 and 5 is accepted, while 5 and 6 fails
            // because the end of the body would be ambiguous.
            if (!parseLength(h.second, length) || (_contentLength >= 0 && length != _contentLength)) {
                fail("bad content length");
                return;
            }
            _contentLength = length;
        }
    }
    // The order matters. A HEAD, 204 or 304 answer may announce a length but carries no body, and
    // waiting for one would stall. Chunked goes before Content-Length when both are present.
    if (_noBody || _status == 204 || _status == 304) {
        _state = State::Done;
    } else if (_chunked) {
        _state = State::ChunkSize;
    } else if (_contentLength >= 0) {
        if (_contentLength > _maxBody) {
            fail("body too long");
            return;
        }
        _left = _contentLength;
        _state = _left > 0 ? State::Body : State::Done;
    } else {
        _state = State::UntilClose;
    }
}

void HttpAnswerParser::chunkSizeLine(const QByteArray &line)
{
    qsizetype end = line.indexOf(';');
    QByteArray hex = (end < 0 ? line : line.left(end)).trimmed();
    // Fifteen hex digits are 60 bits, so the size fits in qint64. "1a;x=y" gives 1 * 16 + 10 = 26.
    if (hex.isEmpty() || hex.size() > 15) {
        fail("bad chunk size");
        return;
    }
    qint64 size = 0;
    for (const char c : hex) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            fail("bad chunk size");
            return;
        }
        size = size * 16 + digit;
    }
    if (size == 0) {
        _state = State::Trailers;
        return;
    }
    // A chunk that would pass the limit is refused from its size alone, before its data is taken.
    if (size > _maxBody - _bodyRead) {
        fail("body too long");
        return;
    }
    _left = size;
    _state = State::ChunkData;
}

void HttpAnswerParser::takeBodyBytes(const char *data, qsizetype n)
{
    // For a body read until the close this is the only length check. _bodyRead counts all bytes
    // taken so far, so emptying _body with takeBody() doesn't lift the limit.
    if (n > _maxBody - _bodyRead) {
        fail("body too long");
        return;
    }
    _body.append(data, n);
    _bodyRead += n;
}

}
