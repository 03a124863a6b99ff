/*
 * Reads a multistatus answer in the plain forms it knows and leaves anything else to a general XML
 * reader. addData gathers the pieces in _buffer and scan works on from the checkpoint _pos:
 * scanProlog takes what comes up to the root's start tag, scanChild one child of the root per
 * call, scanMisc what follows the root. Tokens reach the sink once the unit they belong to has
 * been read whole, and _pos moves after that. On Unsure, replay() therefore gives the general
 * reader its input from the last checkpoint, with no entry half delivered. finish has to follow
 * the last piece, because addData may have put off reading.
 */
#include "libsync/network/multistatusscanner.h"

#include <QtCore/QString>

#include <algorithm>
#include <array>
#include <cstring>

namespace FRW {

namespace {

    // How far a step of the reading got.
    constexpr int Done = 0;
    // The bytes end inside something that is fine so far. The attempt is dropped and made again
    // from the checkpoint when more has come, so a step may leave nothing behind that a second
    // attempt would trip over.
    constexpr int NeedMore = 1;
    // Not a verdict that the document is wrong: it covers broken XML as well as valid forms not
    // handled here, such as a DOCTYPE or a name outside ASCII. The general reader decides which it
    // is.
    constexpr int Unsure = 2;
    using Step = int;

    // Printable ASCII a text run passes over as it is: all but '<', '&' and
    // ']'; with tab and line feed.
    constexpr std::array<bool, 256> makePlainText()
    {
        std::array<bool, 256> table{};
        for (int c = 0x20; c < 0x80; ++c) {
            table[c] = true;
        }
        // ']' stops the run because "]]>" may not stand in text, so the bytes after it must be
        // looked at. '\r' is left out as well: it has to become "\n", which makes the text no
        // longer plain.
        table['<'] = table['&'] = table[']'] = false;
        table['\t'] = table['\n'] = true;
        return table;
    }
    constexpr std::array<bool, 256> plainText = makePlainText();

    // Bit 1: may start a name; not 0: may be part of one (ASCII only).
    constexpr std::array<quint8, 256> makeNameTable()
    {
        // 3 has bit 1 set and marks letters and '_'; 2 marks digits, '-' and '.', which may go on
        // with a name but not begin one. ':' stays 0, since qualifiedName counts the colons
        // itself.
        std::array<quint8, 256> table{};
        for (int c = 'a'; c <= 'z'; ++c) {
            table[c] = table[c - 'a' + 'A'] = 3;
        }
        table['_'] = 3;
        for (int c = '0'; c <= '9'; ++c) {
            table[c] = 2;
        }
        table['-'] = table['.'] = 2;
        return table;
    }
    constexpr std::array<quint8, 256> nameTable = makeNameTable();

    bool isSpace(uchar c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }

    // Names are taken in ASCII only: anything else goes to the general reader.
    bool isNameStart(uchar c)
    {
        return nameTable[c] & 1;
    }

    bool isNameChar(uchar c)
    {
        return nameTable[c] != 0;
    }

    bool equal(const char *a, qsizetype aLength, const char *b, qsizetype bLength)
    {
        return aLength == bLength && std::memcmp(a, b, size_t(aLength)) == 0;
    }

    bool equal(const char *a, qsizetype aLength, const char *literal)
    {
        return equal(a, aLength, literal, qsizetype(std::strlen(literal)));
    }

    // The length of the UTF-8 sequence at p if it is a character XML allows
    // (U+FFFE and U+FFFF are not); 0 when the bytes end inside it; -1 when
    // it is not UTF-8 or not allowed.
    int utf8Sequence(const uchar *p, qsizetype available)
    {
        // The first byte fixes the length and narrows the range of the second: 0xE0 and 0xF0 raise
        // its lower end to shut out overlong forms, 0xED lowers its upper end to shut out
        // surrogates, and 0xF4 keeps the value within U+10FFFF. For E2 82 AC the length is 3 and
        // both later bytes lie in 80..BF, so 3 is returned.
        const uchar c = p[0];
        int length = 0;
        uchar low = 0x80;
        uchar high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return -1;
        }
        for (int k = 1; k < length; ++k) {
            // Tested byte by byte, so a sequence that is already wrong in the bytes at hand gives
            // -1 rather than a wait for more.
            if (k >= available) {
                return 0;
            }
            const uchar b = p[k];
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
                return -1;
            }
        }
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF. The loop has seen three bytes by now
        // whenever c is 0xEF, so p[1] and p[2] may be read.
        if (c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) {
            return -1;
        }
        return length;
    }

    // One character of markup content (comments, instructions, CDATA,
    // attribute values): its length, 0 for more bytes, -1 when not allowed.
    int character(const char *p, qsizetype at, qsizetype end)
    {
        const uchar c = uchar(p[at]);
        if (c >= 0x20 && c < 0x80) {
            return 1;
        }
        if (c < 0x20) {
            return c == '\t' || c == '\n' || c == '\r' ? 1 : -1;
        }
        return utf8Sequence(reinterpret_cast<const uchar *>(p) + at, end - at);
    }

    // Passes the character at p[at]: Unsure when it may not stand in a
    // document, NeedMore when it is cut by the end of what was given.
    Step passCharacter(const char *p, qsizetype &at, qsizetype end)
    {
        const int n = character(p, at, end);
        if (n <= 0) {
            return n < 0 ? Unsure : NeedMore;
        }
        at += n;
        return Done;
    }

    bool isXmlChar(quint32 c)
    {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    }

    // scanChild looks for the ';' within this many bytes, counting the '&'. If it is not among
    // them the text goes to the general reader, so a stray '&' cannot make the scanner wait
    // without end.
    constexpr qsizetype longestReference = 12; // "&#x10FFFF;" and a little

    // The reference at p[at] == '&' up to its ';': the character it stands
    // for, or 0 when it is not one of the predefined ones or a valid
    // character reference.
    quint32 reference(const char *p, qsizetype at, qsizetype semicolon)
    {
        const char *name = p + at + 1;
        const qsizetype length = semicolon - at - 1;
        if (length >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const qsizetype first = hex ? 2 : 1;
            // "&#;" and "&#x;" have no digits. Eight digits at most keep value from overflowing:
            // FFFFFFFF still fits 32 bits, and so does 99999999.
            if (length == first || length - first > 8) {
                return 0;
            }
            quint32 value = 0;
            for (qsizetype k = first; k < length; ++k) {
                const char c = name[k];
                quint32 digit = 0;
                if (c >= '0' && c <= '9') {
                    digit = quint32(c - '0');
                } else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
                    digit = quint32((c | 0x20) - 'a' + 10);
                } else {
                    return 0;
                }
                // For "&#x41;" value goes 0, 4, then 4 * 16 + 1 = 65, which is 'A'.
                value = value * (hex ? 16 : 10) + digit;
            }
            return isXmlChar(value) ? value : 0;
        }
        if (equal(name, length, "lt")) {
            return '<';
        }
        if (equal(name, length, "gt")) {
            return '>';
        }
        if (equal(name, length, "amp")) {
            return '&';
        }
        if (equal(name, length, "apos")) {
            return '\'';
        }
        if (equal(name, length, "quot")) {
            return '"';
        }
        return 0;
    }

    // Expects a value that reference() has accepted, so surrogates and values above U+10FFFF do
    // not arrive here. U+00E9 takes the second branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
    void appendUtf8(QByteArray &out, quint32 c)
    {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }

    // Line breaks as an XML reader counts them: "\r\n", "\r" and "\n".
    qsizetype countLines(const char *p, qsizetype length)
    {
        qsizetype lines = 0;
        for (const char *at = p, *end = p + length; (at = static_cast<const char *>(std::memchr(at, '\n', size_t(end - at)))); ++at) {
            ++lines;
        }
        if (std::memchr(p, '\r', size_t(length))) {
            for (qsizetype k = 0; k < length; ++k) {
                // A '\r' before '\n' was counted with its '\n' above. "a\r\nb\rc\n" gives 2 in the
                // first loop and 1 here, 3 in all. A '\r' at the very end counts too; scan passes
                // ranges that end after a '>' or just before a '<', so a "\r\n" is not cut in two.
                if (p[k] == '\r' && (k + 1 == length || p[k + 1] != '\n')) {
                    ++lines;
                }
            }
        }
        return lines;
    }

    // scan binds this prefix to DAV: before anything is read, so "d:" names resolve even where the
    // answer does not declare them. startTag also uses it as a valid pointer for the zero-length
    // prefix of a default namespace.
    const char davPrefix[] = "d";
}

namespace {

    // A name with at most one colon, from p[at]; colon is -1 without one.
    Step qualifiedName(const char *p, qsizetype end, qsizetype &at, qsizetype &colon)
    {
        // Done needs one byte beyond the name, because a name that touches the end might go on in
        // the next piece. For "d:href>" colon becomes 1 and at ends at 6, on the '>'. at moves
        // even when the result is not Done, so callers pass a copy of their position.
        colon = -1;
        if (at >= end) {
            return NeedMore;
        }
        if (!isNameStart(uchar(p[at]))) {
            return Unsure;
        }
        for (++at;; ++at) {
            if (at >= end) {
                return NeedMore;
            }
            const uchar c = uchar(p[at]);
            if (isNameChar(c)) {
                continue;
            }
            if (c == ':') {
                if (colon >= 0) {
                    return Unsure;
                }
                colon = at;
                if (at + 1 >= end) {
                    return NeedMore;
                }
                if (!isNameStart(uchar(p[at + 1]))) {
                    return Unsure;
                }
                continue;
            }
            return c >= 0x80 ? Unsure : Done;
        }
    }

    // "<!--" at p[at]: to the end of the comment.
    Step comment(const char *p, qsizetype end, qsizetype &at)
    {
        // Begins behind the opening dashes so that they cannot serve as closing ones: "<!-->" is
        // still open. at itself moves on success only.
        qsizetype i = at + 4;
        for (;;) {
            if (i >= end) {
                return NeedMore;
            }
            if (p[i] == '-') {
                if (i + 2 >= end) {
                    return NeedMore;
                }
                if (p[i + 1] == '-') {
                    // XML forbids "--" inside a comment, so two dashes must be followed by '>'.
                    if (p[i + 2] != '>') {
                        return Unsure;
                    }
                    at = i + 3;
                    return Done;
                }
                ++i;
                continue;
            }
            if (const Step step = passCharacter(p, i, end); step != Done) {
                return step;
            }
        }
    }

    // "<?" at p[at]: to the end of the processing instruction. The XML
    // declaration is read apart, at the start only.
    Step instruction(const char *p, qsizetype end, qsizetype &at)
    {
        qsizetype i = at + 2;
        const qsizetype target = i;
        if (i >= end) {
            return NeedMore;
        }
        if (!isNameStart(uchar(p[i]))) {
            return Unsure;
        }
        while (i < end && isNameChar(uchar(p[i]))) {
            ++i;
        }
        if (i >= end) {
            return NeedMore;
        }
        // A target spelled "xml" in any case is reserved, and a declaration at this place would
        // not be at the start of the document.
        if (i - target == 3 && (p[target] | 0x20) == 'x' && (p[target + 1] | 0x20) == 'm' && (p[target + 2] | 0x20) == 'l') {
            return Unsure;
        }
        if (p[i] == '?') {
            if (i + 1 >= end) {
                return NeedMore;
            }
            if (p[i + 1] != '>') {
                return Unsure;
            }
            at = i + 2;
            return Done;
        }
        if (!isSpace(uchar(p[i]))) {
            return Unsure;
        }
        for (;;) {
            if (i >= end) {
                return NeedMore;
            }
            if (p[i] == '?') {
                if (i + 1 >= end) {
                    return NeedMore;
                }
                if (p[i + 1] == '>') {
                    at = i + 2;
                    return Done;
                }
                ++i;
                continue;
            }
            if (const Step step = passCharacter(p, i, end); step != Done) {
                return step;
            }
        }
    }

    // The XML declaration at the very start, in its plain forms only:
    // version 1.0, UTF-8 if an encoding is named, standalone yes or no.
    Step declaration(const char *p, qsizetype end, qsizetype &at)
    {
        // The search for the end is limited to the first 256 bytes. With fewer bytes at hand a
        // missing "?>" means waiting; with 256 or more it means a declaration that is not one of
        // the plain forms.
        const char *last = p + std::min<qsizetype>(end, 256);
        const char *closing = "?>";
        const char *close = std::search(p, last, closing, closing + 2);
        if (close == last) {
            return end < 256 ? NeedMore : Unsure;
        }
        // From here on the whole declaration is in memory, so running out of it before stop is a
        // malformed or unusual form and gives Unsure, not NeedMore.
        const qsizetype stop = close - p;
        qsizetype i = 5;
        const auto spaces = [&] {
            const qsizetype from = i;
            while (i < stop && isSpace(uchar(p[i]))) {
                ++i;
            }
            return i > from;
        };
        // name = "value" or 'value'; value returned through from/length.
        const auto pseudoAttribute = [&](const char *name, qsizetype &from, qsizetype &length) {
            const qsizetype nameLength = qsizetype(std::strlen(name));
            if (stop - i < nameLength || std::memcmp(p + i, name, size_t(nameLength)) != 0) {
                return false;
            }
            i += nameLength;
            spaces();
            if (i >= stop || p[i] != '=') {
                return false;
            }
            ++i;
            spaces();
            if (i >= stop || (p[i] != '"' && p[i] != '\'')) {
                return false;
            }
            const char quote = p[i++];
            from = i;
            while (i < stop && p[i] != quote) {
                ++i;
            }
            if (i >= stop) {
                return false;
            }
            length = i - from;
            ++i;
            return true;
        };
        qsizetype from = 0;
        qsizetype length = 0;
        // For <?xml version="1.0"?> the spaces take i from 5 to 6, the name to 13, and the quoted
        // value to 19. That equals stop, so the checks below are passed over and at becomes 21.
        if (!spaces() || !pseudoAttribute("version", from, length) || !equal(p + from, length, "1.0")) {
            return Unsure;
        }
        bool space = spaces();
        // The order version, encoding, standalone is fixed in XML, and each needs white space
        // before it. What does not match is left unread and caught by the comparison with stop.
        if (space && i < stop && p[i] == 'e') {
            if (!pseudoAttribute("encoding", from, length) || length != 5 || qstrnicmp(p + from, "utf-8", 5) != 0) {
                return Unsure;
            }
            space = spaces();
        }
        if (space && i < stop && p[i] == 's') {
            if (!pseudoAttribute("standalone", from, length) || !(equal(p + from, length, "yes") || equal(p + from, length, "no"))) {
                return Unsure;
            }
            spaces();
        }
        if (i != stop) {
            return Unsure;
        }
        at = stop + 2;
        return Done;
    }
}

// Finds what a prefix means at this point of the document. Returns false for a prefix nobody
// declared; dav tells whether the namespace is DAV:, the one distinction the tokens carry.
bool MultistatusScanner::lookUp(const char *prefix, qsizetype length, bool &dav) const
{
    // Searched from the back so that the innermost declaration wins over one of the same prefix
    // further out, including the one made in advance for "d".
    for (auto it = _bindings.rbegin(); it != _bindings.rend(); ++it) {
        if (equal(it->prefix, it->length, prefix, length)) {
            dav = it->dav;
            return true;
        }
    }
    // No default namespace: none. An undeclared prefix is an error.
    dav = false;
    return length == 0;
}

// "<" and a name at p[at]: the start tag with its namespace declarations.
int MultistatusScanner::startTag(const char *p, qsizetype end, qsizetype &at, Element &element, bool &empty)
{
    // at moves on success only. Declarations already pushed to _bindings are not taken back when
    // the tag turns out to be cut: scanProlog and scanChild shorten the list before they read the
    // tag again.
    qsizetype i = at + 1;
    qsizetype colon = -1;
    if (const Step step = qualifiedName(p, end, i, colon); step != Done) {
        return step;
    }
    element.nameBegin = at + 1;
    element.nameLength = i - element.nameBegin;
    element.localBegin = colon >= 0 ? colon + 1 : element.nameBegin;
    // The number of bindings before this tag's own. Cutting the list back to it at the end tag
    // ends the scope of the declarations made here.
    element.bindings = _bindings.size();
    const qsizetype prefixLength = colon >= 0 ? colon - element.nameBegin : 0;

    // A fixed bound keeps the attribute list on the stack and the pairwise search for duplicates
    // short. A seventeenth attribute sends the answer to the general reader.
    constexpr int maximumAttributes = 16;
    std::array<std::pair<qsizetype, qsizetype>, maximumAttributes> attributes;
    int attributeCount = 0;
    for (;;) {
        bool space = false;
        while (i < end && isSpace(uchar(p[i]))) {
            ++i;
            space = true;
        }
        if (i >= end) {
            return NeedMore;
        }
        if (p[i] == '>') {
            ++i;
            empty = false;
            break;
        }
        if (p[i] == '/') {
            if (i + 1 >= end) {
                return NeedMore;
            }
            if (p[i + 1] != '>') {
                return Unsure;
            }
            i += 2;
            empty = true;
            break;
        }
        // Attributes must be set apart by white space: in a="1"b="2" the second name follows the
        // quote directly.
        if (!space) {
            return Unsure;
        }
        const qsizetype nameBegin = i;
        qsizetype nameColon = -1;
        if (const Step step = qualifiedName(p, end, i, nameColon); step != Done) {
            return step;
        }
        const qsizetype nameLength = i - nameBegin;
        while (i < end && isSpace(uchar(p[i]))) {
            ++i;
        }
        if (i >= end) {
            return NeedMore;
        }
        if (p[i] != '=') {
            return Unsure;
        }
        ++i;
        while (i < end && isSpace(uchar(p[i]))) {
            ++i;
        }
        if (i >= end) {
            return NeedMore;
        }
        const char quote = p[i];
        if (quote != '"' && quote != '\'') {
            return Unsure;
        }
        const qsizetype valueBegin = ++i;
        bool whitespace = false;
        for (;;) {
            if (i >= end) {
                return NeedMore;
            }
            const uchar c = uchar(p[i]);
            if (c == uchar(quote)) {
                break;
            }
            // '<' may not stand in an attribute value, and a reference would have to be decoded
            // before a namespace could be compared, so neither is dealt with here.
            if (c == '<' || c == '&') {
                return Unsure;
            }
            // An XML reader turns these into spaces in a value, so the raw bytes are not the
            // value. That matters for namespace declarations alone, and is checked there.
            if (c == '\t' || c == '\n' || c == '\r') {
                whitespace = true;
            }
            if (const Step step = passCharacter(p, i, end); step != Done) {
                return step;
            }
        }
        const qsizetype valueLength = i - valueBegin;
        ++i;

        for (int k = 0; k < attributeCount; ++k) {
            if (equal(p + attributes[k].first, attributes[k].second, p + nameBegin, nameLength)) {
                return Unsure;
            }
        }
        if (attributeCount == maximumAttributes) {
            return Unsure;
        }
        attributes[attributeCount++] = {nameBegin, nameLength};

        const bool defaultDeclaration = nameColon < 0 && equal(p + nameBegin, nameLength, "xmlns");
        // An attribute without a prefix has no bearing on namespaces and no token carries it. It
        // had to be well formed and not a duplicate, and is then passed over.
        if (nameColon < 0 && !defaultDeclaration) {
            continue;
        }
        if (!defaultDeclaration && !equal(p + nameBegin, nameColon - nameBegin, "xmlns")) {
            // Prefixed attributes other than declarations: left to the general reader.
            return Unsure;
        }
        const char *value = p + valueBegin;
        if (whitespace || equal(value, valueLength, "http://www.w3.org/XML/1998/namespace")
            || equal(value, valueLength, "http://www.w3.org/2000/xmlns/")) {
            return Unsure;
        }
        if (defaultDeclaration) {
            // The default namespace is kept as a prefix of length 0, which is what lookUp is asked
            // for when an element has no colon. Any URI other than exactly "DAV:" still has to be
            // recorded, since it hides an outer declaration.
            _bindings.push_back({davPrefix, 0, equal(value, valueLength, "DAV:")});
            continue;
        }
        const char *prefix = p + nameColon + 1;
        const qsizetype length = nameBegin + nameLength - nameColon - 1;
        // A prefix cannot be undeclared with an empty value in XML 1.0 namespaces, and "xml" and
        // "xmlns" are reserved.
        if (valueLength == 0 || equal(prefix, length, "xml") || equal(prefix, length, "xmlns")) {
            return Unsure;
        }
        _bindings.push_back({prefix, length, equal(value, valueLength, "DAV:")});
    }

    // The element's prefix is resolved after its attributes because a declaration holds for the
    // tag it stands in: <x:response xmlns:x="DAV:"> is a DAV: element.
    const char *prefix = p + element.nameBegin;
    if (equal(prefix, prefixLength, "xml") || equal(prefix, prefixLength, "xmlns") || !lookUp(prefix, prefixLength, element.dav)) {
        return Unsure;
    }
    at = i;
    return Done;
}

// Anything that may stand outside the root: white space, comments and
// processing instructions. Stops at anything else (at points there) or
// where the bytes end.
int MultistatusScanner::scanMisc(const char *p, qsizetype end, qsizetype &at) const
{
    for (;;) {
        while (at < end && isSpace(uchar(p[at]))) {
            ++at;
        }
        if (at >= end || p[at] != '<') {
            return Done;
        }
        if (at + 1 >= end) {
            return NeedMore;
        }
        qsizetype i = at;
        Step step = Done;
        if (p[at + 1] == '?') {
            step = instruction(p, end, i);
        } else if (p[at + 1] == '!') {
            if (at + 4 > end) {
                return NeedMore;
            }
            if (std::memcmp(p + at, "<!--", 4) != 0) {
                // "<!DOCTYPE" and the like are left where they stand. scanProlog then finds no
                // name after the '<', and scan and finish find bytes left over after the root, and
                // each gives up.
                return Done;
            }
            step = comment(p, end, i);
        } else {
            return Done;
        }
        if (step != Done) {
            return step;
        }
        // Moves past complete constructs only. After NeedMore at stands at the start of the one
        // that was cut, and a later call can go on from there.
        at = i;
    }
}

// Reads from the first byte at each attempt, and sets the members that describe the root only once
// its start tag is complete and accepted.
int MultistatusScanner::scanProlog(const char *p, qsizetype end)
{
    qsizetype at = 0;
    constexpr char xmlStart[] = "<?xml";
    // Five bytes "<?xml" may still become "<?xml-stylesheet", which is an ordinary instruction, so
    // the sixth byte is awaited before choosing.
    if (end < 6 && std::memcmp(p, xmlStart, size_t(std::min<qsizetype>(end, 5))) == 0) {
        return NeedMore;
    }
    if (end >= 6 && std::memcmp(p, xmlStart, 5) == 0 && isSpace(uchar(p[5]))) {
        if (const Step step = declaration(p, end, at); step != Done) {
            return step;
        }
    }
    if (const Step step = scanMisc(p, end, at); step != Done) {
        return step;
    }
    if (at >= end || at + 1 >= end) {
        return NeedMore;
    }
    if (p[at] != '<' || !isNameStart(uchar(p[at + 1]))) {
        return Unsure;
    }
    // Keeps the binding made in advance and drops anything an earlier, cut attempt left.
    _bindings.resize(1);
    Element root;
    bool empty = false;
    if (const Step step = startTag(p, end, at, root, empty); step != Done) {
        _bindings.resize(1);
        return step;
    }
    const qsizetype localLength = root.nameBegin + root.nameLength - root.localBegin;
    // Requires a DAV: multistatus with a separate end tag. That _prolog ends in a plain '>' rests
    // on this, and replay() inserts its line breaks before that character.
    if (empty || !root.dav || !equal(p + root.localBegin, localLength, "multistatus")) {
        return Unsure;
    }
    _prolog = QByteArray(p, at);
    _rootName = QByteArray(p + root.nameBegin, root.nameLength);
    // The root's prefixes point into _buffer, whose front is thrown away as reading goes on, while
    // these bindings last to the end of the root. Their text is therefore copied and the pointers
    // moved to the copies, which stay put when the list grows because it holds handles to the
    // characters.
    for (size_t k = 1; k < _bindings.size(); ++k) {
        _rootPrefixes.append(QByteArray(_bindings[k].prefix, _bindings[k].length));
        _bindings[k].prefix = _rootPrefixes.constLast().constData();
    }
    // The level scanChild returns to before every child.
    _rootBindings = _bindings.size();
    _tokens.clear();
    _tokens.push_back({TokenType::Start, true, false, root.localBegin, localLength});
    _pos = at;
    return Done;
}

// From the last checkpoint to the end of the next child of the root (or the
// root's own end).
int MultistatusScanner::scanChild(const char *p, qsizetype end, qsizetype &unitEnd, bool &rootClosed)
{
    // Each attempt starts afresh at _pos: tokens, open elements and bindings of one that ran out
    // of bytes are dropped, since their offsets and pointers belong to that attempt.
    _tokens.clear();
    _elements.clear();
    _bindings.resize(_rootBindings);
    qsizetype i = _pos;
    for (;;) {
        const qsizetype textBegin = i;
        bool plain = true;
        while (i < end) {
            const uchar c = uchar(p[i]);
            if (plainText[c]) {
                ++i;
                continue;
            }
            if (c == '<') {
                break;
            }
            if (c == '&') {
                // Text that is not plain goes through decoding in appendText. Checking the
                // reference here lets appendText rely on its ';' being there and its value being
                // valid.
                plain = false;
                const char *semicolon = static_cast<const char *>(std::memchr(p + i, ';', size_t(std::min(end - i, longestReference))));
                if (!semicolon) {
                    // With fewer than 12 bytes left the ';' may still come; with 12 or more
                    // without one this is no reference known here.
                    return end - i < longestReference ? NeedMore : Unsure;
                }
                if (reference(p, i, semicolon - p) == 0) {
                    return Unsure;
                }
                i = semicolon - p + 1;
                continue;
            }
            if (c == ']') {
                // Two more bytes are needed to tell a lone ']' from "]]>".
                if (i + 2 >= end) {
                    return NeedMore;
                }
                if (p[i + 1] == ']' && p[i + 2] == '>') {
                    return Unsure;
                }
                ++i;
                continue;
            }
            plain = false;
            if (c == '\r') {
                ++i;
                continue;
            }
            if (const Step step = passCharacter(p, i, end); step != Done) {
                return step;
            }
        }
        // Text that runs to the end of the bytes is not emitted, as it may go on in the next
        // piece. What follows needs the '<' and the byte after it.
        if (i + 1 >= end) {
            return NeedMore;
        }
        if (i > textBegin) {
            _tokens.push_back({TokenType::Text, false, plain, textBegin, i - textBegin});
        }
        const char next = p[i + 1];
        if (next == '/') {
            const qsizetype nameBegin = i + 2;
            if (!_elements.empty()) {
                // The usual case: the open element's name, then '>'.
                const Element &element = _elements.back();
                const qsizetype close = nameBegin + element.nameLength;
                // The bytes equal a name that was checked at the start tag, so they need no second
                // check. The '>' has to follow at once; "</d:href >" takes the longer way below.
                if (close < end && p[close] == '>' && std::memcmp(p + nameBegin, p + element.nameBegin, size_t(element.nameLength)) == 0) {
                    // The local part lies as far into the end tag's name as into the start tag's.
                    // With nameBegin 1, localBegin 3 and length 6 for "d:href", an end tag whose
                    // name starts at 22 gets local offset 24 and length 4, "href".
                    _tokens.push_back({TokenType::End, element.dav, false, element.localBegin - element.nameBegin + nameBegin,
                        element.nameBegin + element.nameLength - element.localBegin});
                    _bindings.resize(element.bindings);
                    // element refers to the entry removed here, so its fields are used before this
                    // line.
                    _elements.pop_back();
                    i = close + 1;
                    if (_elements.empty()) {
                        unitEnd = i;
                        return Done;
                    }
                    continue;
                }
            }
            qsizetype j = nameBegin;
            qsizetype colon = -1;
            if (const Step step = qualifiedName(p, end, j, colon); step != Done) {
                return step;
            }
            const qsizetype nameLength = j - nameBegin;
            while (j < end && isSpace(uchar(p[j]))) {
                ++j;
            }
            if (j >= end) {
                return NeedMore;
            }
            if (p[j] != '>') {
                return Unsure;
            }
            ++j;
            const qsizetype localBegin = colon >= 0 ? colon + 1 : nameBegin;
            const qsizetype localLength = nameBegin + nameLength - localBegin;
            if (_elements.empty()) {
                // No child is open, so this can only be the root's end. Its name is compared with
                // a copy, since the start tag has usually left the buffer by now.
                if (!equal(p + nameBegin, nameLength, _rootName.constData(), _rootName.size())) {
                    return Unsure;
                }
                _tokens.push_back({TokenType::End, true, false, localBegin, localLength});
                // The checkpoint stays before the root's end: trailing bytes
                // the general reader would refuse are replayed from there.
                unitEnd = i;
                _afterRoot = j;
                rootClosed = true;
                return Done;
            }
            const Element &element = _elements.back();
            if (!equal(p + nameBegin, nameLength, p + element.nameBegin, element.nameLength)) {
                return Unsure;
            }
            // The prefix is not looked up again: end and start tag have the same raw name, so the
            // start tag's answer holds.
            _tokens.push_back({TokenType::End, element.dav, false, localBegin, localLength});
            _bindings.resize(element.bindings);
            _elements.pop_back();
            i = j;
            if (_elements.empty()) {
                unitEnd = i;
                return Done;
            }
            continue;
        }
        if (next == '!') {
            if (i + 4 > end) {
                return NeedMore;
            }
            if (std::memcmp(p + i, "<!--", 4) == 0) {
                if (const Step step = comment(p, end, i); step != Done) {
                    return step;
                }
                // A comment gives no token but ends the text before it, so "ab<!--x-->cd" reaches
                // the sink as two text tokens.
                continue;
            }
            constexpr qsizetype cdataOpen = 9;
            if (i + cdataOpen > end) {
                return NeedMore;
            }
            if (std::memcmp(p + i, "<![CDATA[", size_t(cdataOpen)) != 0) {
                return Unsure;
            }
            const qsizetype begin = i + cdataOpen;
            qsizetype k = begin;
            bool cdataPlain = true;
            for (;;) {
                // Asks for room for a whole "]]>" before judging a byte, so a terminator cut by
                // the end of a piece is not taken as content.
                if (k + 2 >= end) {
                    return NeedMore;
                }
                if (p[k] == ']' && p[k + 1] == ']' && p[k + 2] == '>') {
                    break;
                }
                const uchar c = uchar(p[k]);
                // '&' is ordinary content in CDATA and does not matter here. Bytes outside ASCII
                // and '\r' are what appendText has to convert.
                if (c >= 0x80 || c == '\r') {
                    cdataPlain = false;
                }
                if (const Step step = passCharacter(p, k, end); step != Done) {
                    return step;
                }
            }
            _tokens.push_back({TokenType::CData, false, cdataPlain, begin, k - begin});
            i = k + 3;
            continue;
        }
        if (next == '?') {
            if (const Step step = instruction(p, end, i); step != Done) {
                return step;
            }
            continue;
        }
        Element element;
        bool empty = false;
        if (const Step step = startTag(p, end, i, element, empty); step != Done) {
            return step;
        }
        const qsizetype localLength = element.nameBegin + element.nameLength - element.localBegin;
        _tokens.push_back({TokenType::Start, element.dav, false, element.localBegin, localLength});
        // An empty element sends both tokens, so a sink sees the same for <d:collection/> as for
        // <d:collection></d:collection>. It is not pushed to _elements, hence its declarations end
        // here.
        if (empty) {
            _tokens.push_back({TokenType::End, element.dav, false, element.localBegin, localLength});
            _bindings.resize(element.bindings);
            if (_elements.empty()) {
                unitEnd = i;
                return Done;
            }
            continue;
        }
        constexpr size_t maximumDepth = 256;
        // Bounds _elements against input that only opens tags: up to 256 elements may be open
        // below the root.
        if (_elements.size() >= maximumDepth) {
            return Unsure;
        }
        _elements.push_back(element);
    }
}

// Final: later calls of addData and finish return Unsure at once. _buffer, _pos, _pieceEnds and
// _prolog are kept, because replay() is built from them.
MultistatusScanner::Result MultistatusScanner::giveUp()
{
    _phase = Phase::GivenUp;
    _tokens.clear();
    _elements.clear();
    return Result::Unsure;
}

// Takes the next piece and reads as far as complete units go. Ok also means that bytes are merely
// held; Refused comes from the sink, Unsure asks the caller to go on with replay().
MultistatusScanner::Result MultistatusScanner::addData(const QByteArray &data, Sink &sink)
{
    if (_phase == Phase::GivenUp) {
        return Result::Unsure;
    }
    const qsizetype pieceStart = _buffer.size();
    if (_buffer.isEmpty()) {
        _buffer = data;
    } else {
        _buffer.append(data);
    }
    // The ends of the pieces are noted so that replay() can divide the bytes as they came.
    _pieceEnds.append(_buffer.size());
    // A general reader decodes each piece whole before it reads any of it:
    // a piece that is not UTF-8 goes to it before anything of it is read.
    {
        const qsizetype end = _buffer.size();
        const uchar *bytes = reinterpret_cast<const uchar *>(_buffer.constData());
        qsizetype at = pieceStart;
        // A piece may begin inside a character. Stepping back over continuation bytes, three at
        // most, finds its first byte: with C3 at the end of the last piece and A9 at the start of
        // this one, checking starts at C3.
        while (at > 0 && at > pieceStart - 3 && (bytes[at] & 0xC0) == 0x80 && at < end) {
            --at;
        }
        for (; at < end; ++at) {
            // Eight ASCII bytes at a time.
            quint64 word = 0;
            // The mask has the top bit of each byte, so the word passes only if all eight are
            // ASCII. memcpy is used because the address need not be aligned for a 64-bit read.
            while (end - at >= 8 && (std::memcpy(&word, bytes + at, 8), (word & 0x8080808080808080ULL) == 0)) {
                at += 8;
            }
            if (at >= end) {
                break;
            }
            if (bytes[at] < 0x80) {
                continue;
            }
            const int n = utf8Sequence(bytes + at, end - at);
            // A character cut by the end of this piece is not an error; the step back above takes
            // it up with the next piece.
            if (n == 0) {
                break;
            }
            if (n < 0) {
                return giveUp();
            }
            at += n - 1;
        }
    }
    // While one child of the root is large, reading is tried again only
    // when what is held has doubled: the bytes are not read over and over.
    const qsizetype held = _buffer.size() - _pos;
    // If 64 KB were held at the last try without a complete unit, the next try waits for 128 KB,
    // then 256 KB. The total work thus stays in proportion to the size of the child. Below 64 KB
    // each piece is tried.
    if (_heldAtLastTry >= 64 * 1024 && held < 2 * _heldAtLastTry) {
        return held > maximumHeld ? giveUp() : Result::Ok;
    }
    return scan(sink);
}

// Moves through the phases as far as the bytes allow. p must stay valid during the whole call, as
// tokens, elements and bindings refer to it, so _buffer is not touched until the reading is over.
MultistatusScanner::Result MultistatusScanner::scan(Sink &sink)
{
    _heldAtLastTry = 0;
    const char *p = _buffer.constData();
    const qsizetype end = _buffer.size();
    if (_phase == Phase::Prolog) {
        if (_bindings.empty()) {
            // Set once, at index 0. scanProlog cuts back to this one entry, and a declaration of
            // "d" in the answer is found before it.
            _bindings.push_back({davPrefix, 1, true});
        }
        const Step step = scanProlog(p, end);
        if (step == Unsure) {
            return giveUp();
        }
        if (step == NeedMore) {
            // A value above 0 marks unread bytes: it drives the doubling rule in addData and tells
            // finish to try once more.
            _heldAtLastTry = _buffer.size();
            return _buffer.size() > maximumHeld ? giveUp() : Result::Ok;
        }
        if (!sink.token(_tokens.front(), p)) {
            return Result::Refused;
        }
        _phase = Phase::InRoot;
    }
    while (_phase == Phase::InRoot) {
        qsizetype unitEnd = 0;
        bool rootClosed = false;
        const Step step = scanChild(p, end, unitEnd, rootClosed);
        if (step == NeedMore) {
            _heldAtLastTry = end - _pos;
            break;
        }
        if (step == Unsure) {
            return giveUp();
        }
        // The child was checked to its end before its first token goes out. Without that, the
        // general reader would repeat part of an entry the sink already has.
        for (const Token &token : _tokens) {
            if (!sink.token(token, p)) {
                return Result::Refused;
            }
        }
        // Counted before _pos moves, over just the bytes being passed. replay() uses the sum to
        // keep the general reader's line numbers right.
        _lines += countLines(p + _pos, unitEnd - _pos);
        _pos = unitEnd;
        if (rootClosed) {
            _phase = Phase::AfterRoot;
        }
    }
    if (_phase == Phase::AfterRoot) {
        qsizetype at = _afterRoot;
        const Step step = scanMisc(p, end, at);
        // Only white space, comments and instructions may follow the root. NeedMore is let through
        // here, since a comment may be cut by the end of the piece.
        if (step == Unsure || (step == Done && at < end)) {
            return giveUp();
        }
        _afterRoot = at;
    }
    if (_phase != Phase::Prolog && _pos > 0) {
        // Drops what was read, so memory is bound to one child and not to the listing. After the
        // root has closed _pos stays before its end tag, and everything from there is held until
        // finish.
        _buffer = _pos == _buffer.size() ? QByteArray() : _buffer.sliced(_pos);
        _afterRoot -= _pos;
        qsizetype kept = 0;
        for (const qsizetype pieceEnd : std::as_const(_pieceEnds)) {
            // Piece ends at or before the checkpoint go, the others shift with the buffer: with
            // ends 100 and 250 and _pos 120, one end at 130 is left. Writing in place works
            // because kept does not run ahead of the reading.
            if (pieceEnd > _pos) {
                _pieceEnds[kept++] = pieceEnd - _pos;
            }
        }
        _pieceEnds.resize(kept);
        _pos = 0;
    }
    if (_buffer.size() > maximumHeld) {
        return giveUp();
    }
    return Result::Ok;
}

// Ok only if the root was closed and nothing but permitted content follows. An answer that stops
// early is given up, so that the general reader finds and words the error.
MultistatusScanner::Result MultistatusScanner::finish(Sink &sink)
{
    if (_phase == Phase::GivenUp) {
        return Result::Unsure;
    }
    // Bytes were left unread, perhaps because addData was waiting for the held size to double, so
    // they are tried once more whatever their number.
    if (_heldAtLastTry > 0) {
        if (const Result result = scan(sink); result != Result::Ok) {
            return result;
        }
    }
    if (_phase == Phase::AfterRoot) {
        qsizetype at = _afterRoot;
        if (scanMisc(_buffer.constData(), _buffer.size(), at) == Done && at == _buffer.size()) {
            return Result::Ok;
        }
    }
    return giveUp();
}

// The input for the general reader after Unsure, in the pieces it came in. If the root had been
// read, its start tag comes first again although the sink has had its token, because the reader
// needs it to be inside the root and to know its namespaces.
QList<QByteArray> MultistatusScanner::replay() const
{
    QList<QByteArray> pieces;
    qsizetype from = _pos;
    for (const qsizetype pieceEnd : _pieceEnds) {
        // Pieces wholly before the checkpoint are left out, and the one it falls in is given from
        // the checkpoint on: with ends 100 and 250 and _pos 120 the result is the bytes 120 to
        // 250.
        if (pieceEnd >= from) {
            // Empty pieces too: the general reader reads after each.
            pieces.append(_buffer.sliced(from, pieceEnd - from));
            from = pieceEnd;
        }
    }
    // An empty _prolog means the root was not reached. _pos is still 0 then, and the pieces above
    // are the entire input.
    if (!_prolog.isEmpty()) {
        // The root's start tag with as many line breaks as were read since
        // inside it, before its '>': the general reader stands where the
        // sink stands, line numbers too. (As text after the tag they would
        // leave the reader inside a text, where it treats bytes that are
        // not UTF-8 otherwise than after a tag.)
        QByteArray first = _prolog;
        first.insert(first.size() - 1, QByteArray(_lines, '\n'));
        // A piece of its own: the general reader had the bytes before the
        // last checkpoint in earlier reads too, and it takes bytes that are
        // not UTF-8 otherwise in its first read than in later ones.
        pieces.prepend(first);
    }
    return pieces;
}

// Appends the text a token stands for. data must be the pointer the sink was given with the token,
// since its offsets count from there and the buffer is cut after the scan.
void MultistatusScanner::appendText(const Token &token, const char *data, QString &out)
{
    const char *p = data + token.begin;
    const qsizetype length = token.length;
    if (token.plain) {
        // Plain text is ASCII without references or '\r', and ASCII is the same in Latin-1, so it
        // needs no UTF-8 decoding.
        out.append(QLatin1StringView(p, length));
        return;
    }
    QByteArray decoded;
    // Enough for any token: a reference is longer than the UTF-8 bytes it stands for, and "\r\n"
    // shrinks to one byte.
    decoded.reserve(length);
    bool ascii = true;
    // "a&lt;b\r\n" becomes "a<b\n": the reference is replaced and i set on its ';', then the '\r'
    // writes the line feed and skips the one after it.
    for (qsizetype i = 0; i < length; ++i) {
        const char c = p[i];
        if (c == '\r') {
            // Line ends read as "\n", as XML has them.
            decoded += '\n';
            if (i + 1 < length && p[i + 1] == '\n') {
                ++i;
            }
        } else if (c == '&' && token.type == TokenType::Text) {
            // memchr finds the ';' because scanChild let the token through only after checking
            // each reference in it. In CDATA this branch is not taken and "&lt;" stays as four
            // characters.
            const qsizetype semicolon = qsizetype(static_cast<const char *>(std::memchr(p + i, ';', size_t(length - i))) - p);
            const quint32 value = reference(p, i, semicolon);
            ascii = ascii && value < 0x80;
            appendUtf8(decoded, value);
            i = semicolon;
        } else {
            ascii = ascii && uchar(c) < 0x80;
            decoded += c;
        }
    }
    if (ascii) {
        out.append(QLatin1StringView(decoded));
    } else {
        // Converted in one go at the end, as a character outside ASCII is spread over several
        // bytes of the loop above.
        out.append(QString::fromUtf8(decoded));
    }
}

}
