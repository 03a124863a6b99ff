#pragma once
// A quick, strict reader of WebDAV multistatus answers. It reads the XML the
// servers send (namespace prefixes, a default namespace, prefixes declared on
// inner elements, the five predefined entities and character references,
// CDATA, comments, processing instructions, UTF-8) straight from the bytes,
// and hands the listing parser the same start, end and text steps a general
// XML reader would give.
//
// Whatever it does not fully understand (a document type, an unknown entity,
// a name outside ASCII, bytes that are not UTF-8, a tag that does not match,
// an answer that ends early, ...) makes it give up: replay() then gives the
// bytes a general XML reader needs to go on from the last complete child of
// the root (the root's start tag holding the same count of lines), so
// that such answers are read, and refused, exactly as before.

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <vector>

namespace FRW {

class MultistatusScanner
{
public:
    enum class TokenType : quint8 { Start, End, Text, CData };

    struct Token
    {
        TokenType type;
        // Start and End: the element's namespace is "DAV:".
        bool dav;
        // Text and CData: ASCII, no reference and no carriage return, so the
        // bytes are the text.
        bool plain;
        // Start and End: the local name; Text and CData: the raw text.
        qsizetype begin;
        qsizetype length;
    };

    class Sink
    {
    public:
        virtual ~Sink() = default;
        // data is the buffer the token's offsets point into. False stops the
        // reading: the answer was refused.
        virtual bool token(const Token &token, const char *data) = 0;
    };

    enum class Result {
        Ok,
        // The sink refused the answer.
        Refused,
        // Given up: the rest goes to a general reader, fed with replay().
        Unsure,
    };

    // Reads what completes with this piece; the rest waits for the next one.
    Result addData(const QByteArray &data, Sink &sink);
    // Reads what is left. Ok when the answer was complete and well formed.
    Result finish(Sink &sink);
    // After Unsure: the pieces a general XML reader is fed, one by one, to go
    // on where the sink stands (see above). They end where the pieces given
    // to addData ended: a general reader's errors may depend on that.
    QList<QByteArray> replay() const;

    // Appends a Text or CData token's text, decoded, to out.
    static void appendText(const Token &token, const char *data, QString &out);

    // Bytes held while a child of the root is incomplete: beyond this the
    // scanner gives up (a general reader takes any size in pieces).
    static constexpr qsizetype maximumHeld = 1024 * 1024;

private:
    enum class Phase { Prolog, InRoot, AfterRoot, GivenUp };

    struct Binding
    {
        const char *prefix;
        qsizetype length;
        bool dav;
    };
    struct Element
    {
        qsizetype nameBegin;
        qsizetype nameLength;
        qsizetype localBegin;
        bool dav;
        size_t bindings;
    };

    // Each step gives done, more bytes needed, or unsure.
    int scanProlog(const char *p, qsizetype end);
    int scanChild(const char *p, qsizetype end, qsizetype &unitEnd, bool &rootClosed);
    int scanMisc(const char *p, qsizetype end, qsizetype &at) const;
    int startTag(const char *p, qsizetype end, qsizetype &at, Element &element, bool &empty);
    bool lookUp(const char *prefix, qsizetype length, bool &dav) const;
    Result scan(Sink &sink);
    Result giveUp();

    QByteArray _buffer;
    // Where the pieces held in _buffer end.
    QList<qsizetype> _pieceEnds;
    // Start of what is not read yet: a checkpoint at the root's level.
    qsizetype _pos = 0;
    // After the root's end: how far the trailing bytes were checked.
    qsizetype _afterRoot = 0;
    Phase _phase = Phase::Prolog;
    QByteArray _prolog;
    QByteArray _rootName;
    qsizetype _lines = 0;
    // What was held when reading last stopped for more bytes.
    qsizetype _heldAtLastTry = 0;
    // Root-level prefixes point into _rootPrefixes (kept whole).
    QList<QByteArray> _rootPrefixes;
    std::vector<Binding> _bindings;
    size_t _rootBindings = 0;
    std::vector<Element> _elements;
    std::vector<Token> _tokens;
};

}
