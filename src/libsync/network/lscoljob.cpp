/*
 * Asks the server for a folder listing with PROPFIND and turns the XML answer into one signal per
 * entry while it is still arriving. LsColJob sends the request and passes the bytes in pieces to
 * LsColXMLParser, which runs them through a quick scanner and changes over to QXmlStreamReader
 * when the scanner is unsure. Both readers drive the same startElement() and endElement(), so the
 * rules for paths, limits and properties exist once. The parser expects begin(), then addData()
 * for each piece, then finish(). Its first refusal is final: the reason is kept, and later calls
 * return false. propertyMapToRemoteInfo() converts the properties of an entry into typed fields.
 */
#include "libsync/network/lscoljob.h"

#include "libsync/account/account.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/multistatusscanner.h"
#include "common/checksums.h"
#include "common/httpdate.h"
#include "common/utility.h"

#include <QtCore/QBuffer>
#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>
#include <QtCore/QXmlStreamReader>

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>

namespace FRW {

Q_LOGGING_CATEGORY(lcLsColJob, "brimvale.sync.networkjob.lscol", QtInfoMsg)

namespace {

    // An absolute path QUrl gives back as it is: no "." or ".." segment,
    // no empty one but a trailing "/", no control character. Listings are
    // full of them, and a QUrl per href is costly.
    bool plainAbsolutePath(const QString &path)
    {
        // The loop runs one step past the last character so that the last segment is checked like
        // the others. "/a/" passes because its empty segment is the final one, "/a//b" fails at
        // the second slash, and "/a/.." fails at the end of the string.
        const qsizetype size = path.size();
        if (size == 0 || path.at(0) != QLatin1Char('/')) {
            return false;
        }
        const QChar *chars = path.constData();
        qsizetype segment = 1;
        for (qsizetype i = 1; i <= size; ++i) {
            if (i < size && chars[i] != QLatin1Char('/')) {
                const char16_t c = chars[i].unicode();
                if (c < 0x20 || c == 0x7F) {
                    return false;
                }
                continue;
            }
            const qsizetype length = i - segment;
            if ((length == 0 && i < size) || (length == 1 && chars[segment] == QLatin1Char('.'))
                || (length == 2 && chars[segment] == QLatin1Char('.') && chars[segment + 1] == QLatin1Char('.'))) {
                return false;
            }
            segment = i + 1;
        }
        return true;
    }

    // A decoded path as listings compare them: "." and ".." resolved, no
    // trailing "/".
    QString normalizedPath(const QString &decodedPath)
    {
        // "/a/b/../c/" becomes "/a/c". The root stays "/", since the loop below keeps at least one
        // character.
        QString path = plainAbsolutePath(decodedPath)
            ? decodedPath
            : QUrl::fromLocalFile(decodedPath).adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyDecoded);
        while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) {
            path.chop(1);
        }
        return path;
    }

    // The path of an href: servers send absolute paths, some whole URLs.
    // As a local file path, '#', '?' and ':' stay part of the path.
    QString hrefPath(const QString &href)
    {
        QString text = href.trimmed();
        if (text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) || text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
            const qsizetype pathStart = text.indexOf(QLatin1Char('/'), text.indexOf(QLatin1String("//")) + 2);
            text = pathStart < 0 ? QStringLiteral("/") : text.mid(pathStart);
        }
        // Decoded before the check, so that an encoded ".." is resolved as well. A trailing "/"
        // survives here, unlike in normalizedPath().
        const QString decoded = QUrl::fromPercentEncoding(text.toUtf8());
        if (plainAbsolutePath(decoded)) {
            return decoded;
        }
        return QUrl::fromLocalFile(decoded).adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyDecoded);
    }

    // The last segment of an href as the server wrote it, decoded, before "." and ".." are
    // resolved.
    QString entryName(const QString &href)
    {
        // Works on the unresolved text on purpose: "/dav/a/../" gives "..", where hrefPath() would
        // already have turned it into the name of another folder.
        QString path = QUrl::fromPercentEncoding(href.trimmed().toUtf8());
        while (path.endsWith(QLatin1Char('/'))) {
            path.chop(1);
        }
        return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    }

    const QLatin1String davNs("DAV:");
    constexpr qint64 listingReadBufferSize = 1024 * 1024;

}

// The count is raised before it is compared, so 250000 entries pass and the next one is refused.
int LsColXMLParser::maximumEntries = 250000;
// Measured from the end of the last complete entry, so it limits a single entry and also anything
// between entries.
qint64 LsColXMLParser::maximumEntryBytes = 4 * 1024 * 1024;
qint64 LsColXMLParser::maximumListingBytes = 1024 * 1024 * 1024;

// Where the reader stands in the answer; it survives between pieces.
struct LsColXMLParser::State
{
    // While this is not Nothing, nested elements are content of the collected one and do not
    // change the other flags.
    enum class Collecting { Nothing, Href, Status, Property };

    QXmlStreamReader reader;
    QHash<QString, ExtraFolderInfo> *fileInfo = nullptr;
    // Normalized, without a trailing "/". Empty means that hrefs are not checked against a folder.
    QString expectedPath;
    // The first reason for stopping. Once set, addData() and finish() do nothing more.
    QString refusal;
    // Set when the reader reports the end of the document, so that finish() can tell a complete
    // answer from one cut short.
    bool finished = false;

    QStringList folders;
    QString currentHref;
    QString currentDroppedName; // "." or "..": the entry names no file
    // Properties of the open propstat. Its status may come after them, so they wait here until the
    // propstat ends and are then taken over or thrown away.
    QMap<QString, QString> currentTmpProperties;
    QMap<QString, QString> currentHttp200Properties;
    bool currentPropsHaveHttp200 = false;
    bool insidePropstat = false;
    bool insideProp = false;
    bool insideMultiStatus = false;
    int entries = 0;
    // Text collected since the current response element began, checked by countCharacters().
    qsizetype entryCharacters = 0;
    // Bytes given so far, and how many had been given when the last entry ended.
    qint64 bytes = 0;
    qint64 bytesAtEntryEnd = 0;
    qint64 sizeSum = 0;

    // The text being collected: an href, a status, or a property's content
    // (child elements become bare tags, attributes and prefixes are dropped).
    Collecting collecting = Collecting::Nothing;
    // Open elements counted from the collected one, which itself counts as 1. At 0 the collected
    // text is complete.
    int depth = 0;
    QString propertyName;
    QString text;

    // The quick reader, until it gives the answer to the general one.
    bool scanning = true;
    MultistatusScanner scanner;
    // Passes the scanner's tokens back to the parser. begin() has to set the pointer before the
    // first piece is scanned.
    struct Sink final : MultistatusScanner::Sink
    {
        LsColXMLParser *parser = nullptr;
        bool token(const MultistatusScanner::Token &token, const char *data) override { return parser->scannedToken(token, data); }
    } sink;

    // Property names as shared strings: entries of one answer name the same
    // properties, mostly in the same order.
    struct Name
    {
        // Kept beside the string so that a Latin-1 name from the scanner can be compared without a
        // conversion.
        QByteArray latin1;
        QString string;
    };
    QList<Name> names;
    qsizetype nextName = 0;
    // Starts looking just behind the last match, so properties that repeat in the same order are
    // found at the first try. With names a, b, c and b matched last, nextName is 2 and c is
    // compared first; after c it is 3, which wraps round to a. An empty list skips the loop, so
    // the remainder is not taken by zero.
    template <typename NameView>
    QString propertyNameFor(NameView name)
    {
        for (qsizetype k = 0; k < names.size(); ++k) {
            const qsizetype at = (nextName + k) % names.size();
            bool same = false;
            if constexpr (std::is_same_v<NameView, QLatin1StringView>) {
                same = names.at(at).latin1 == QByteArrayView(name.data(), name.size());
            } else {
                same = names.at(at).string == name;
            }
            if (same) {
                nextName = at + 1;
                return names.at(at).string;
            }
        }
        QString added = name.toString();
        // Further names still work but are not kept, so an answer with endless different names
        // cannot grow the list or the search through it.
        if (names.size() < 64) {
            names.append({added.toLatin1(), added});
            nextName = names.size();
        }
        return added;
    }
};

LsColXMLParser::LsColXMLParser() = default;
LsColXMLParser::~LsColXMLParser() = default;

QString LsColXMLParser::errorString() const
{
    return _state ? _state->refusal : QString();
}

int LsColXMLParser::entryCount() const
{
    return _state ? _state->entries : 0;
}

// For an answer that is already whole: the same three steps the job takes piece by piece.
bool LsColXMLParser::parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *fileInfo, const QString &expectedPath)
{
    begin(fileInfo, expectedPath);
    return addData(xml) && finish();
}

void LsColXMLParser::begin(QHash<QString, ExtraFolderInfo> *fileInfo, const QString &expectedPath)
{
    // A fresh state on each call, so nothing of an earlier answer, not even its refusal, carries
    // over.
    _state = std::make_unique<State>();
    _state->scanning = _fastScanning;
    _state->sink.parser = this;
    _state->fileInfo = fileInfo;
    _state->expectedPath = expectedPath.isEmpty() ? QString() : normalizedPath(expectedPath);
    // Lets the general reader accept the prefix "d" as DAV: even in an answer that does not
    // declare it.
    _state->reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), davNs));
}

// Returns false in every case, so that callers can report and leave in one statement. A later
// reason does not replace the first, which is the one shown to the user.
bool LsColXMLParser::refuse(const QString &reason)
{
    if (_state->refusal.isEmpty()) {
        _state->refusal = reason;
        qCWarning(lcLsColJob) << "Listing refused:" << reason;
    }
    return false;
}

bool LsColXMLParser::addData(const QByteArray &data)
{
    if (!_state || !_state->refusal.isEmpty()) {
        return false;
    }
    // Counted before reading, because endElement() copies this total when an entry ends. If a 256
    // KiB piece completes an entry, both values include the piece and their difference restarts at
    // 0. The limits are checked after reading, so such an entry still counts as complete.
    _state->bytes += data.size();
    return readPiece(data) && withinByteLimits();
}

bool LsColXMLParser::withinByteLimits()
{
    const State &st = *_state;
    if (st.bytes > maximumListingBytes) {
        return refuse(tr("The listing was refused: the server's listing is larger than %1 (or endless), more than the client takes.")
                          .arg(Utility::octetsToString(maximumListingBytes)));
    }
    // If the last entry ended with 1000000 bytes given, the listing is refused once more than
    // 5194304 bytes have come without another one ending.
    if (st.bytes - st.bytesAtEntryEnd > maximumEntryBytes) {
        return refuse(tr("The listing was refused: the server's listing went on for more than %1 without a complete entry (an entry, a "
                         "comment or blank space larger than the client takes, or endless).")
                          .arg(Utility::octetsToString(maximumEntryBytes)));
    }
    return true;
}

// On Unsure the data is not given to the general reader directly; handOver() feeds it what the
// scanner's replay() returns. After that, pieces go straight to the reader.
bool LsColXMLParser::readPiece(const QByteArray &data)
{
    State &st = *_state;
    if (st.scanning) {
        switch (st.scanner.addData(data, st.sink)) {
        case MultistatusScanner::Result::Ok:
            return true;
        case MultistatusScanner::Result::Refused:
            return false;
        case MultistatusScanner::Result::Unsure:
            // From here on scanning is false, so the change happens at most once per answer.
            return handOver();
        }
    }
    st.reader.addData(data);
    return readTokens();
}

// Moves to the general reader in the middle of an answer. The entries already reported stay
// counted and the rest of the state is kept, so the replayed pieces must not bring those entries
// again.
bool LsColXMLParser::handOver()
{
    State &st = *_state;
    qCDebug(lcLsColJob) << "Listing read by the general XML reader from the last complete entry on";
    st.scanning = false;
    // Taken out before the scanner is replaced by an empty one on the next line.
    const QList<QByteArray> pieces = st.scanner.replay();
    st.scanner = MultistatusScanner();
    for (const QByteArray &piece : pieces) {
        st.reader.addData(piece);
        if (!readTokens()) {
            return false;
        }
    }
    return true;
}

bool LsColXMLParser::readQuickly() const
{
    return _state && _state->scanning;
}

// Closes the answer: whatever the scanner still holds is delivered or handed over, then the
// document is checked for completeness. The folder list goes out here, after the last entry, and
// only for a listing that was not refused.
bool LsColXMLParser::finish()
{
    if (!_state || !_state->refusal.isEmpty()) {
        return false;
    }
    State &st = *_state;
    if (st.scanning) {
        switch (st.scanner.finish(st.sink)) {
        case MultistatusScanner::Result::Ok:
            break;
        case MultistatusScanner::Result::Refused:
            return false;
        case MultistatusScanner::Result::Unsure:
            if (!handOver()) {
                return false;
            }
            break;
        }
    }
    // readTokens() lets this error pass because more data may follow. Now none will, so an
    // unfinished document is an answer cut short.
    if (!st.scanning && st.reader.error() == QXmlStreamReader::PrematureEndOfDocumentError && !st.finished) {
        return refuse(tr("The listing was refused: the server's answer is not valid XML (it ends early)."));
    }
    // Well-formed XML of another kind ends up here, such as an answer without a DAV multistatus
    // element.
    if (!st.insideMultiStatus) {
        qCWarning(lcLsColJob) << "ERROR no WebDAV response?";
        return refuse(tr("The listing was refused: the server's answer is not a WebDAV listing."));
    }
    emit directoryListingSubfolders(st.folders);
    emit finishedWithoutError();
    return true;
}

bool LsColXMLParser::readTokens()
{
    State &st = *_state;
    QXmlStreamReader &reader = st.reader;
    // Stops when the data given so far is used up, and goes on from there after the next
    // addData().
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType type = reader.readNext();
        if (type == QXmlStreamReader::EndDocument) {
            st.finished = true;
        }
        // Text can arrive in several tokens, for instance when a piece ends in the middle of it,
        // so it is appended. Text outside a collected element, such as line breaks between tags,
        // is ignored.
        if (type == QXmlStreamReader::Characters && st.collecting != State::Collecting::Nothing) {
            st.text += reader.text();
            if (!countCharacters(reader.text().size())) {
                return false;
            }
            continue;
        }
        if (type == QXmlStreamReader::StartElement) {
            startElement(reader.namespaceUri() == davNs, reader.name());
        } else if (type == QXmlStreamReader::EndElement) {
            if (!endElement(reader.namespaceUri() == davNs, reader.name())) {
                return false;
            }
        }
    }
    // Running out of data is normal between pieces; any other error is final.
    if (reader.hasError() && reader.error() != QXmlStreamReader::PrematureEndOfDocumentError) {
        qCWarning(lcLsColJob) << "ERROR" << reader.errorString() << reader.lineNumber();
        return refuse(tr("The listing was refused: the server's answer is not valid XML (%1 in line %2).")
                          .arg(reader.errorString())
                          .arg(reader.lineNumber()));
    }
    return true;
}

// The scanner's counterpart of readTokens(): the token gives a place and a length within data, and
// false stops the scan.
bool LsColXMLParser::scannedToken(const MultistatusScanner::Token &token, const char *data)
{
    State &st = *_state;
    switch (token.type) {
    case MultistatusScanner::TokenType::Start:
        startElement(token.dav, QLatin1StringView(data + token.begin, token.length));
        return true;
    case MultistatusScanner::TokenType::End:
        return endElement(token.dav, QLatin1StringView(data + token.begin, token.length));
    case MultistatusScanner::TokenType::Text:
    case MultistatusScanner::TokenType::CData:
        break;
    }
    if (st.collecting == State::Collecting::Nothing) {
        return true;
    }
    // The growth of the text is counted, not the length of the token, since the two can differ
    // once the text is decoded.
    const qsizetype before = st.text.size();
    MultistatusScanner::appendText(token, data, st.text);
    return countCharacters(st.text.size() - before);
}

// Adds to the current entry's total, which the next response element sets back to 0. Hrefs and
// statuses count as well as property values.
bool LsColXMLParser::countCharacters(qsizetype added)
{
    State &st = *_state;
    st.entryCharacters += added;
    if (st.entryCharacters > maximumEntryCharacters) {
        return refuse(tr("The listing was refused: an entry of the server's answer is larger than %1.")
                          .arg(Utility::octetsToString(maximumEntryCharacters)));
    }
    return true;
}

// Used with the name types of both readers, hence the template. Opens the state that endElement()
// closes, so a case added here usually needs its partner there.
template <typename Name>
void LsColXMLParser::startElement(bool isDav, Name name)
{
    State &st = *_state;
    // Child elements are kept as text: a resourcetype holding a collection element becomes
    // "<collection></collection>", the word endElement() and propertyMapToRemoteInfo() look for.
    if (st.collecting != State::Collecting::Nothing) {
        ++st.depth;
        if (st.collecting == State::Collecting::Property) {
            st.text += QLatin1Char('<');
            st.text += name;
            st.text += QLatin1Char('>');
        }
        return;
    }
    if (isDav && name == QLatin1String("href")) {
        st.collecting = State::Collecting::Href;
    } else if (isDav && name == QLatin1String("response")) {
        st.entryCharacters = 0;
    } else if (isDav && name == QLatin1String("propstat")) {
        st.insidePropstat = true;
    } else if (isDav && name == QLatin1String("status") && st.insidePropstat) {
        // A status directly below a response is ignored; the one that matters belongs to a group
        // of properties.
        st.collecting = State::Collecting::Status;
    } else if (isDav && name == QLatin1String("prop")) {
        st.insideProp = true;
    } else if (isDav && name == QLatin1String("multistatus")) {
        // Stays set after the element ends, because finish() uses it to tell whether the answer
        // was a listing.
        st.insideMultiStatus = true;
    } else if (st.insidePropstat && st.insideProp) {
        // Properties of any namespace are taken, and the local name alone is kept. Two properties
        // with the same local name would share one key.
        st.collecting = State::Collecting::Property;
        st.propertyName = st.propertyNameFor(name);
    }
    // The collected element is counted as open; its children raise the depth further.
    st.depth = st.collecting == State::Collecting::Nothing ? 0 : 1;
    st.text.clear();
}

template <typename Name>
bool LsColXMLParser::endElement(bool isDav, Name name)
{
    State &st = *_state;
    if (st.collecting != State::Collecting::Nothing) {
        // With a collection inside resourcetype the depth goes 1, 2, then back to 1 at the inner
        // end tag, which is written into the text, and to 0 at the outer one, which completes the
        // value.
        if (--st.depth > 0) {
            if (st.collecting == State::Collecting::Property) {
                st.text += QLatin1String("</");
                st.text += name;
                st.text += QLatin1Char('>');
            }
            return true;
        }
        const auto collected = st.collecting;
        st.collecting = State::Collecting::Nothing;
        if (collected == State::Collecting::Href) {
            // An entry named "." or ".." is no file: it is dropped, and said.
            const QString name = entryName(st.text);
            // Leaving early keeps currentHref empty, and the name noted here makes the properties
            // that follow be skipped until the response ends.
            if (name == QLatin1String(".") || name == QLatin1String("..")) {
                st.currentDroppedName = name;
                return true;
            }
            // A plain prefix test would let a sibling such as "/Photos2"
            // pass as part of "/Photos".
            const QString entryPath = hrefPath(st.text);
            const QString normalized = normalizedPath(entryPath);
            // With "/dav/Photos" expected, the folder itself and "/dav/Photos/a" pass, while
            // "/dav/Photos2" ends the listing. The comparison uses the normalized form, so ".."
            // segments cannot lead out of the folder unnoticed.
            if (!st.expectedPath.isEmpty() && normalized != st.expectedPath
                && !normalized.startsWith(st.expectedPath + QLatin1Char('/'))) {
                qCWarning(lcLsColJob) << "Invalid href" << entryPath << "expected starting with" << st.expectedPath;
                return refuse(tr("The listing was refused: the server sent a path outside the folder (%1).").arg(entryPath));
            }
            st.currentHref = entryPath;
        } else if (collected == State::Collecting::Status) {
            // Decides at the end of the propstat whether its properties are kept.
            st.currentPropsHaveHttp200 = st.text.trimmed().startsWith(QLatin1String("HTTP/1.1 200"));
        } else if (st.currentDroppedName.isEmpty()) {
            const QString &property = st.propertyName;
            if (property == QLatin1String("resourcetype") && st.text.contains(QLatin1String("collection"))) {
                // The href is stored as hrefPath() returned it, so a trailing "/" is still there.
                // The same goes for the keys of fileInfo, whereas directoryListingIterated()
                // reports the path without it.
                st.folders.append(st.currentHref);
            } else if (property == QLatin1String("size")) {
                bool ok = false;
                const qint64 size = st.text.toLongLong(&ok);
                if (ok && st.fileInfo) {
                    (*st.fileInfo)[st.currentHref].size = size;
                }
            } else if (property == QLatin1String("fileid")) {
                if (st.fileInfo) {
                    (*st.fileInfo)[st.currentHref].fileId = st.text.toUtf8();
                }
            }
            st.currentTmpProperties.insert(property, st.text);
        }
        return true;
    }
    if (!isDav) {
        return true;
    }
    if (name == QLatin1String("response")) {
        // Restarts the byte count that withinByteLimits() holds against the limit for one entry.
        st.bytesAtEntryEnd = st.bytes;
        if (st.currentHref.endsWith(QLatin1Char('/'))) {
            st.currentHref.chop(1);
        }
        // Dropped entries count too, so they cannot be used to get round the limit.
        if (++st.entries > maximumEntries) {
            return refuse(tr("The listing was refused: the folder has more than %L1 entries, more than the client takes.")
                              .arg(maximumEntries));
        }
        // The sizes of one folder must add up: a sum beyond the 64-bit
        // range is no real folder, and would break every total after it.
        const auto length = st.currentHttp200Properties.constFind(QStringLiteral("getcontentlength"));
        if (length != st.currentHttp200Properties.constEnd()) {
            bool ok = false;
            const qint64 size = length->toLongLong(&ok);
            // The built-in returns true when the sum does not fit: two sizes of
            // 5000000000000000000 would make 10^19, above the limit of about 9.22 * 10^18.
            // Missing, unreadable and negative sizes are left out of the sum.
            if (ok && size > 0 && __builtin_add_overflow(st.sizeSum, size, &st.sizeSum)) {
                return refuse(tr("The listing was refused: the server listed file sizes that add up beyond any disk."));
            }
        }
        if (!st.currentDroppedName.isEmpty()) {
            qCWarning(lcLsColJob) << "Dropping an entry of the listing named" << st.currentDroppedName;
            emit entryDroppedByName(st.currentDroppedName);
            st.currentDroppedName.clear();
        } else {
            // Carries only the properties whose group was answered with status 200.
            emit directoryListingIterated(st.currentHref, st.currentHttp200Properties);
        }
        // Cleared for the next response, which otherwise would inherit this path and these
        // properties.
        st.currentHref.clear();
        st.currentHttp200Properties.clear();
    } else if (name == QLatin1String("propstat")) {
        st.insidePropstat = false;
        if (st.currentPropsHaveHttp200 && st.currentHttp200Properties.isEmpty()) {
            // The usual case, one answered group per entry: taken whole.
            st.currentHttp200Properties.swap(st.currentTmpProperties);
        } else if (st.currentPropsHaveHttp200) {
            // A further group with status 200 is merged in; for a name that appears twice the
            // later value wins.
            for (auto it = st.currentTmpProperties.constBegin(); it != st.currentTmpProperties.constEnd(); ++it) {
                st.currentHttp200Properties.insert(it.key(), it.value());
            }
        }
        // Properties of a group with another status, such as 404, are discarded here.
        st.currentTmpProperties.clear();
        st.currentPropsHaveHttp200 = false;
    } else if (name == QLatin1String("prop")) {
        st.insideProp = false;
    }
    return true;
}

LsColJob::LsColJob(AccountPtr account, const QString &path)
    : AbstractNetworkJob(account, path)
{
    // A listing is read as it arrives, within the parser's limits; any other
    // answer is held, and bounded, once it shows what it is (below).
    setMaximumReplySize(0);
}

LsColJob::LsColJob(AccountPtr account, const QUrl &url)
    : LsColJob(std::move(account), QString())
{
    // When valid, this address takes the place of the one built from path().
    _url = url;
}

// Names are written as namespace, colon, local name; one without a colon belongs to DAV:.
// propfindBody() takes them apart again. The account may be null, and then the properties that
// depend on the server's abilities are left out.
QList<QByteArray> LsColJob::defaultProperties(FolderType folderType, AccountPtr account)
{
    const QByteArray fr = QByteArray(DavNamespaces::ferrow) + ':';
    const QByteArray bv = QByteArray(DavNamespaces::brimvale) + ':';
    QList<QByteArray> props{
        "resourcetype",
        "getlastmodified",
        "getcontentlength",
        "getetag",
        "quota-available-bytes",
        "quota-used-bytes",
        fr + "size",
        fr + "id",
        fr + "fileid",
        fr + "downloadURL",
        fr + "dDC",
        fr + "permissions",
        fr + "checksums",
        bv + "is-encrypted",
        bv + "metadata-files-live-photo",
        bv + "share-attributes",
    };
    if (folderType == RootFolder) {
        props << fr + "data-fingerprint";
    }
    if (account && account->serverListsShareTypes()) {
        props << fr + "share-types";
    }
    if (account && account->capabilities().filesLockAvailable()) {
        // The local names have to match those propertyMapToRemoteInfo() looks for, since the
        // parser drops the namespace.
        for (const char *name : {"lock", "lock-owner-displayname", "lock-owner", "lock-owner-type", "lock-owner-editor",
                 "lock-time", "lock-timeout", "lock-token"}) {
            props << bv + name;
        }
    }
    props << bv + "is-mount-root";
    return props;
}

QByteArray LsColJob::propfindBody(const QList<QByteArray> &properties)
{
    const QByteArray ferrow = DavNamespaces::ferrow;
    QByteArray propStr;
    for (const QByteArray &prop : properties) {
        // The last colon separates the name, because a namespace can contain colons itself:
        // "urn:x:size" splits into "urn:x" and "size".
        const qsizetype colon = prop.lastIndexOf(':');
        if (colon < 0) {
            propStr += "    <d:" + prop + " />\n";
            continue;
        }
        const QByteArray ns = prop.left(colon);
        const QByteArray local = prop.mid(colon + 1);
        // This namespace is declared once on the root as "fr"; any other is declared on the
        // element itself. The names are inserted without escaping, so callers must pass valid XML
        // names.
        if (ns == ferrow) {
            propStr += "    <fr:" + local + " />\n";
        } else {
            propStr += "    <" + local + " xmlns=\"" + ns + "\" />\n";
        }
    }
    return "<?xml version=\"1.0\" ?>\n"
           "<d:propfind xmlns:d=\"DAV:\" xmlns:fr=\"" + ferrow + "\">\n"
           "  <d:prop>\n"
        + propStr
        + "  </d:prop>\n"
          "</d:propfind>\n";
}

void LsColJob::start()
{
    // Only a warning: the request is still sent, with an empty prop element.
    if (_properties.isEmpty()) {
        qCWarning(lcLsColJob) << "Propfind with no properties!";
    }

    QNetworkRequest req;
    req.setRawHeader("Depth", _depth);
    // A large folder's listing compresses very well, so the ratio check only
    // starts at a generous size; it stays on as a guard against bombs.
    req.setDecompressedSafetyCheckThreshold(decompressedSafetyThreshold);

    // Owned by the job, because the body is read while the request is being sent, after this
    // method has returned.
    auto *buf = new QBuffer(this);
    buf->setData(propfindBody(_properties));
    buf->open(QIODevice::ReadOnly);
    sendRequest("PROPFIND", _url.isValid() ? _url : makeDavUrl(path()), req, buf);
    AbstractNetworkJob::start();
}

void LsColJob::newReplyHook(QNetworkReply *reply)
{
    // A new reply (a redirect, a resend) starts the answer afresh.
    _parser.reset();
    // Without this, a refusal of the previous reply would keep readAvailable() from reading the
    // new one.
    _parserRefused = false;
    setMaximumReplySize(0);
    // The network layer holds no more than this of the answer: what the
    // parser has not taken yet waits on the connection, not in memory.
    reply->setReadBufferSize(listingReadBufferSize);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        // A reply that has been replaced can still emit signals; those must not change the limits
        // or feed the parser of its successor.
        if (reply == this->reply()) {
            // Set again once the answer is there (the network thread may not
            // have taken the first setting); any other answer is read whole
            // at the end, as always, and as any answer held in memory.
            const bool listing = answerIsListing();
            reply->setReadBufferSize(listing ? listingReadBufferSize : 0);
            setMaximumReplySize(listing ? 0 : maximumApiAnswerSize);
        }
    });
    connect(reply, &QIODevice::readyRead, this, [this, reply] {
        if (reply == this->reply()) {
            readAvailable();
        }
    });
}

// Both the status 207 and an XML type with UTF-8 are required. A 207 with "text/html", such as a
// page from a proxy, is not parsed and ends in finishedWithError().
bool LsColJob::answerIsListing() const
{
    const QString contentType = reply()->header(QNetworkRequest::ContentTypeHeader).toString();
    const int httpCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool acceptable = contentType.contains(QLatin1String("application/xml; charset=utf-8"))
        || contentType.contains(QLatin1String("application/xml; charset=\"utf-8\""))
        || contentType.contains(QLatin1String("text/xml; charset=utf-8"))
        || contentType.contains(QLatin1String("text/xml; charset=\"utf-8\""));
    return httpCode == 207 && acceptable;
}

QString LsColJob::listedPath() const
{
    // Once there is a reply, the address it was really requested from counts, which may differ
    // after a redirect. Before that, the address start() would use is taken.
    const QUrl url = reply() ? reply()->request().url() : (_url.isValid() ? _url : makeDavUrl(path()));
    return normalizedPath(url.path(QUrl::FullyDecoded));
}

// Called for each arrival of data and once more from finished(). Each call empties what the reply
// has ready, unless the parser refuses.
void LsColJob::readAvailable()
{
    // The listing is read as it arrives: it is never held whole, and an
    // answer that breaks a limit is stopped at once.
    if (_parserRefused || !answerIsListing()) {
        // The bytes of any other answer stay in the reply, where receivers of finishedWithError()
        // can read them.
        return;
    }
    if (!_parser) {
        // Created with the first data of a confirmed listing, so a job without a parser at the end
        // has received none. The parser's own finishedWithoutError is not passed on, because
        // finished() decides about the result.
        _parser = std::make_unique<LsColXMLParser>();
        connect(_parser.get(), &LsColXMLParser::directoryListingSubfolders, this, &LsColJob::directoryListingSubfolders);
        connect(_parser.get(), &LsColXMLParser::directoryListingIterated, this, &LsColJob::directoryListingIterated);
        connect(_parser.get(), &LsColXMLParser::entryDroppedByName, this, &LsColJob::entryDroppedByName);
        // The requested path becomes the folder that entries must lie in. The folder infos are
        // written straight into the job's member, and only when they are wanted.
        _parser->begin(_collectExtraFolderInfos ? &_extraFolderInfos : nullptr, reply()->request().url().path(QUrl::FullyDecoded));
    }
    // In pieces: a large answer that arrived at once is not held again whole,
    // as bytes and as decoded text, beside what the network layer holds.
    constexpr qint64 pieceSize = 256 * 1024;
    while (reply()->bytesAvailable() > 0) {
        if (!_parser->addData(reply()->read(pieceSize))) {
            _parserRefused = true;
            // A running transfer is stopped with the parser's reason. When this is called from
            // finished() there is nothing left to stop, and the flag alone leads to the error
            // signal.
            if (reply()->isRunning()) {
                refuseReply(_parser->errorString());
            }
            return;
        }
    }
}

// The parser's reason comes first, then one given through refuseListing(), then the network error.
// The first two say more than the aborted transfer they cause.
QString LsColJob::errorString() const
{
    if (_parser && !_parser->errorString().isEmpty()) {
        return _parser->errorString();
    }
    if (!_listingRefusal.isEmpty()) {
        return _listingRefusal;
    }
    return AbstractNetworkJob::errorString();
}

bool LsColJob::listingRefused() const
{
    return (_parser && !_parser->errorString().isEmpty()) || !_listingRefusal.isEmpty();
}

// Lets a receiver of the entries reject the listing. The first reason is kept, and the flag has
// finished() report an error even if all data had already arrived.
void LsColJob::refuseListing(const QString &reason)
{
    if (!_listingRefusal.isEmpty()) {
        return;
    }
    qCWarning(lcLsColJob) << "Listing refused:" << reason;
    _listingRefusal = reason;
    _parserRefused = true;
    // Not from inside the reader that called: the rest of the answer is dropped.
    QMetaObject::invokeMethod(this, [this, reason] {
        // Checked again because the reply may have ended or gone by the time the queued call runs.
        if (reply() && reply()->isRunning()) {
            refuseReply(reason);
        }
    }, Qt::QueuedConnection);
}

bool LsColJob::finished()
{
    qCInfo(lcLsColJob) << "LSCOL of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();

    if (reply()->error() == QNetworkReply::NoError && answerIsListing()) {
        // Reads what is left in the reply before the parser is asked to finish.
        readAvailable();
        // The order matters: finish() emits the folder list, so it must not run after a refusal.
        // An empty body never created a parser and counts as an error.
        if (!_parserRefused && _parser && _parser->finish()) {
            emit finishedWithoutError();
        } else {
            emit finishedWithError(reply());
        }
    } else {
        emit finishedWithError(reply());
    }

    // The job arranges its own deletion on every path, after the signals have gone out.
    deleteLater();
    return false;
}

// Fills only the fields whose properties are in the map; the others keep what the caller put
// there.
void LsColJob::propertyMapToRemoteInfo(const QMap<QString, QString> &map,
    RemotePermissions::MountedPermissionAlgorithm algorithm, RemoteInfo &result)
{
    // The map yields its keys in sorted order. The share-types branch relies on this:
    // "permissions" comes before it, so remotePerm is already set.
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString &property = it.key();
        const QString &value = it.value();
        if (property == QLatin1String("resourcetype")) {
            result.isDirectory = value.contains(QLatin1String("collection"));
        } else if (property == QLatin1String("getlastmodified")) {
            result.modtime = 0;
            // The form servers send is read directly; any other is left to Qt. A time before
            // 1970 is none.
            if (const auto secs = parseHttpDate(QStringView(value))) {
                result.modtime = std::max<qint64>(*secs, 0);
            } else {
                QString text = value;
                // Qt's RFC 2822 parser expects a numeric offset, so "08:49:37 GMT" is given to it
                // as "08:49:37 +0000". If that fails too, the time stays 0.
                text.replace(QLatin1String("GMT"), QLatin1String("+0000"));
                const QDateTime date = QDateTime::fromString(text, Qt::RFC2822Date);
                if (date.isValid() && date.toSecsSinceEpoch() > 0) {
                    result.modtime = date.toSecsSinceEpoch();
                }
            }
        } else if (property == QLatin1String("getcontentlength")) {
            bool ok = false;
            const qint64 size = value.toLongLong(&ok);
            // Unreadable and negative lengths become 0.
            result.size = ok && size >= 0 ? size : 0;
        } else if (property == QLatin1String("getetag")) {
            result.etag = Utility::normalizeEtag(value.toUtf8());
        } else if (property == QLatin1String("id")) {
            result.fileId = value.toUtf8();
            // Held by every item of a run: not at the worst-case size of the conversion.
            result.fileId.squeeze();
        } else if (property == QLatin1String("downloadURL")) {
            result.directDownloadUrl = value;
        } else if (property == QLatin1String("dDC")) {
            result.directDownloadCookies = value;
        } else if (property == QLatin1String("permissions")) {
            result.remotePerm = RemotePermissions::fromServerString(value, algorithm, map);
        } else if (property == QLatin1String("checksums")) {
            result.checksumHeader = findBestChecksum(value.toUtf8());
        } else if (property == QLatin1String("share-types") && !value.isEmpty()) {
            if (result.remotePerm.isNull()) {
                qCWarning(lcLsColJob) << "Server returned a share type, but no permissions?";
            } else {
                // Applied on top of the permissions read earlier in this loop. An empty
                // share-types value means not shared and does not get here.
                result.remotePerm.setPermission(RemotePermissions::Shared);
                result.isShared = true;
            }
        } else if (property == QLatin1String("is-encrypted") && value == QLatin1String("1")) {
            result.isEncrypted = true;
        } else if (property == QLatin1String("lock")) {
            // Any value but "1" counts as unlocked, including an empty one.
            result.lockStatus = value == QLatin1String("1") ? SyncFileItemEnums::LockStatus::LockedItem
                                                            : SyncFileItemEnums::LockStatus::UnlockedItem;
        } else if (property == QLatin1String("lock-owner-displayname")) {
            result.lockOwnerDisplayName = value;
        } else if (property == QLatin1String("lock-owner")) {
            result.lockOwnerId = value;
        } else if (property == QLatin1String("lock-owner-type")) {
            bool ok = false;
            const uint type = value.toUInt(&ok);
            // A type that is not a number is treated as a user lock.
            result.lockOwnerType = ok ? static_cast<SyncFileItemEnums::LockOwnerType>(type) : SyncFileItemEnums::LockOwnerType::UserLock;
        } else if (property == QLatin1String("lock-owner-editor")) {
            result.lockEditorApp = value;
        } else if (property == QLatin1String("lock-time")) {
            bool ok = false;
            const qulonglong time = value.toULongLong(&ok);
            result.lockTime = ok ? qint64(time) : 0;
        } else if (property == QLatin1String("lock-timeout")) {
            bool ok = false;
            const qulonglong timeout = value.toULongLong(&ok);
            result.lockTimeout = ok ? qint64(timeout) : 0;
        } else if (property == QLatin1String("lock-token")) {
            result.lockToken = value;
        } else if (property == QLatin1String("metadata-files-live-photo")) {
            result.livePhotoFile = value;
            // The presence of the property is enough, whatever its value.
            result.isLivePhoto = true;
        }
    }

    // Done after the loop, when isDirectory is known. The same property on a file is ignored.
    if (result.isDirectory && map.contains(QStringLiteral("size"))) {
        // Folder sizes beyond 2 GiB are common: the whole 64-bit range is kept.
        bool ok = false;
        const qint64 size = map.value(QStringLiteral("size")).toLongLong(&ok);
        result.folderSize = ok ? size : 0;
    }

    if (result.isDirectory && map.contains(QStringLiteral("quota-used-bytes")) && map.contains(QStringLiteral("quota-available-bytes"))) {
        // Read as floating point so that a value such as "1.5e12" is understood as 1500000000000.
        // Text that is no finite number gives -1, and negative values from the server are passed
        // on as they are.
        const auto parseQuota = [](const QString &text) -> qint64 {
            bool ok = false;
            const double value = text.toDouble(&ok);
            if (!ok || !std::isfinite(value)) {
                return -1;
            }
            // Truncated toward zero, kept inside the 64-bit range.
            constexpr double limit = 9.2e18;
            // The limit lies just below 2^63, about 9.223e18, because converting a double outside
            // the range of qint64 is undefined. "1e30" therefore becomes 9200000000000000000.
            return static_cast<qint64>(std::clamp(value, -limit, limit));
        };
        result.folderQuota.bytesUsed = parseQuota(map.value(QStringLiteral("quota-used-bytes")));
        result.folderQuota.bytesAvailable = parseQuota(map.value(QStringLiteral("quota-available-bytes")));
    }
}

}
