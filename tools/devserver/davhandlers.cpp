// The WebDAV side of the development server: listings, transfers, chunked and
// bulk uploads, moves, deletions and locks.

#include "devserver/server.h"
#include "devserver/largepages.h"

#include "libsync/network/davnamespaces.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTimeZone>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLocale>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtCore/QXmlStreamReader>

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <deque>
#include <condition_variable>
#include <thread>

// The threshold is info, so the debug line that a chunked upload's MOVE writes at its end stays
// off until a logging rule turns it on.
Q_LOGGING_CATEGORY(lcDevDav, "brimvale.devserver.dav", QtInfoMsg)

namespace DevServer {

namespace {
    const QByteArray davNs = FRW::DavNamespaces::dav;
    const QByteArray frNs = FRW::DavNamespaces::ferrow;
    const QByteArray bvNs = FRW::DavNamespaces::brimvale;
    // Both roots end in "/" and their sizes are used to cut the prefix off a request's path, so
    // what is left starts with the user's name.
    const QString filesRoot = QStringLiteral("/remote.php/dav/files/");
    const QString uploadsRoot = QStringLiteral("/remote.php/dav/uploads/");
    // Chunks numbered above this are never read into place (their offset is a
    // sum over all the numbers before them).
    const qint64 maxPlacedChunkNumber = 100000;
    // Downloads of this size and more are sent from the data folder's file
    // itself: below it, reading the bytes costs less than mapping them.
    const qint64 sentFromDiskBytes = 1024 * 1024;

    // The C locale keeps the English day and month names that HTTP asks for, whatever the system's
    // language, and the time is taken in UTC so that the fixed "GMT" is true: 0 gives "Thu, 01 Jan
    // 1970 00:00:00 GMT".
    QByteArray httpDate(qint64 secs)
    {
        return QLocale::c().toString(QDateTime::fromSecsSinceEpoch(secs, Qt::UTC), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")).toLatin1()
            + " GMT";
    }

    // The join's buffer is new memory of the upload's whole size.
    void reserveForJoin(QByteArray *out, qint64 size)
    {
        // The reserve comes first: the address handed on must be that of the final buffer, and the
        // appends of up to size bytes that follow then stay in it.
        out->reserve(size);
        adviseLargePages(out->data(), size);
    }

    // The model keeps ETags bare. Quotes are put on here for headers and properties and taken off
    // again where If-Match is read, so a comparison with a node's etag needs the bare form on both
    // sides.
    QByteArray quoted(const QByteArray &etag)
    {
        return '"' + etag + '"';
    }

    // Encodes each segment by itself, so that the separators between them survive. Empty segments
    // are dropped, which leaves no slash at either end: "a b//c/" gives "a%20b/c", and the root
    // gives an empty result.
    QByteArray encodePath(const QString &path)
    {
        QByteArray out;
        const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (int i = 0; i < segments.size(); ++i) {
            if (i) {
                out += '/';
            }
            out += QUrl::toPercentEncoding(segments[i]);
        }
        return out;
    }

    // Escapes the ampersand, both angle brackets and the double quote, so the result fits element
    // text as well as the double-quoted attribute that propElement() writes.
    QByteArray xmlEscape(const QString &text)
    {
        return text.toHtmlEscaped().toUtf8();
    }

    using ByteSink = std::function<void(const char *, qint64)>;
    using ByteFeed = std::function<void(const ByteSink &)>;

    // The checksum of what feed hands over, for a header "TYPE:value"; empty
    // for unknown types.
    QByteArray computeChecksum(const QByteArray &type, const ByteFeed &feed)
    {
        // Upper-cased, so that "sha1" and "SHA1" are one type. The empty result for an unknown
        // type is a signal the callers read differently: checksumMatches() lets the content pass,
        // davRecalculateHash() answers 400.
        const QByteArray t = type.toUpper();
        const auto hashed = [&feed](QCryptographicHash::Algorithm algorithm) {
            QCryptographicHash hash(algorithm);
            feed([&hash](const char *bytes, qint64 n) { hash.addData(QByteArrayView(bytes, n)); });
            return hash.result().toHex();
        };
        // The SHA family through OpenSSL: it uses the processor's SHA
        // instructions, twice the speed of QCryptographicHash for SHA1.
        const auto hashedEvp = [&feed](const EVP_MD *md) {
            // The feed may call its sink any number of times, so one array, a file or a list of
            // chunks give the same digest for the same bytes. The context belongs to this lambda
            // and is freed once the digest is taken out.
            EVP_MD_CTX *ctx = EVP_MD_CTX_new();
            EVP_DigestInit_ex(ctx, md, nullptr);
            feed([ctx](const char *bytes, qint64 n) { EVP_DigestUpdate(ctx, bytes, size_t(n)); });
            unsigned char out[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_DigestFinal_ex(ctx, out, &length);
            EVP_MD_CTX_free(ctx);
            return QByteArray(reinterpret_cast<const char *>(out), int(length)).toHex();
        };
        if (t == "SHA1") {
            return hashedEvp(EVP_sha1());
        }
        if (t == "MD5") {
            return hashed(QCryptographicHash::Md5);
        }
        if (t == "SHA256") {
            return hashedEvp(EVP_sha256());
        }
        if (t == "SHA3-256") {
            return hashedEvp(EVP_sha3_256());
        }
        if (t == "ADLER32") {
            // Called without a buffer, adler32() returns its start value, 1, so empty content ends
            // up as "00000001".
            uLong a = adler32(0L, Z_NULL, 0);
            feed([&a](const char *bytes, qint64 size) {
                qint64 done = 0;
                while (done < size) {
                    // zlib takes the length as an unsigned int, while size has 64 bits. Steps of
                    // at most 1 GiB keep the cast exact: 2.5 GiB go in as 1, 1 and 0.5 GiB, each
                    // step continuing the running value.
                    const uInt n = uInt(qMin<qint64>(size - done, 1 << 30));
                    a = adler32(a, reinterpret_cast<const Bytef *>(bytes + done), n);
                    done += n;
                }
            });
            // Padded because checksums are compared as text: the value 0x1a2b3c has to read
            // "001a2b3c", or it would not equal the eight digits a client sends.
            return QByteArray::number(qulonglong(a), 16).rightJustified(8, '0');
        }
        return QByteArray();
    }

    ByteFeed bytesFeed(const QByteArray &data)
    {
        // Only a reference is captured, so data has to outlive the feed. The callers here use the
        // feed up within the call they pass it to.
        return [&data](const ByteSink &add) { add(data.constData(), data.size()); };
    }

    ByteFeed fileFeed(const QString &fileName)
    {
        // The name is held by value and the file is opened anew on each run, so this feed does not
        // depend on its creator's variables. A file that cannot be opened feeds nothing, and the
        // digest is then that of empty content.
        return [fileName](const ByteSink &add) {
            QFile f(fileName);
            if (f.open(QIODevice::ReadOnly)) {
                ServerModel::hashDevice(&f, add);
            }
        };
    }

    QByteArray computeChecksum(const QByteArray &type, const QByteArray &data)
    {
        return computeChecksum(type, bytesFeed(data));
    }

    // Checks an "FR-Checksum" header against the content. Unknown types pass.
    bool checksumMatches(const QByteArray &header, const ByteFeed &feed)
    {
        // Without a header there is nothing to check. A header with no colon, or with nothing
        // before it, names no type and fails: "abc" and ":abc" are refused, while "SHA1:abc" goes
        // on to be compared.
        if (header.isEmpty()) {
            return true;
        }
        const int colon = header.indexOf(':');
        if (colon <= 0) {
            return false;
        }
        const QByteArray expected = computeChecksum(header.left(colon), feed);
        return expected.isEmpty() || expected.compare(header.mid(colon + 1).trimmed(), Qt::CaseInsensitive) == 0;
    }

    bool checksumMatches(const QByteArray &header, const QByteArray &data)
    {
        return checksumMatches(header, bytesFeed(data));
    }

    // The ETag in "[...]" or the lock token in "<opaquelocktoken:...>" of an If header.
    QByteArray ifHeaderEtag(const QByteArray &ifHeader)
    {
        // Takes the first bracketed entry, its quotes being optional: (["abc"]) and ([abc]) both
        // give abc. Without one the result is empty, which checkWritable() takes to mean that no
        // condition was set.
        static const QRegularExpression re(QStringLiteral("\\[\\s*\"?([^\"\\]]*)\"?\\s*\\]"));
        const auto m = re.match(QString::fromLatin1(ifHeader));
        return m.hasMatch() ? m.captured(1).toLatin1() : QByteArray();
    }

    QString ifHeaderLockToken(const QByteArray &ifHeader)
    {
        // The result is empty when the header carries no token. A caller must therefore not
        // compare it with a lock whose own token is empty; checkLock() tests for that first.
        static const QRegularExpression re(QStringLiteral("<opaquelocktoken:([^>]*)>"));
        const auto m = re.match(QString::fromUtf8(ifHeader));
        return m.hasMatch() ? m.captured(1) : QString();
    }

    // An expired lock stays in the node with its flag still set, so code that decides on a lock
    // has to ask here rather than read the flag. A timeout of 0 or less never runs out; time 1000
    // with timeout 1800 holds through second 2799 and ends at 2800. A null node counts as
    // unlocked.
    bool lockActive(const Node *n)
    {
        if (!n || !n->lock.locked) {
            return false;
        }
        return n->lock.timeout <= 0 || QDateTime::currentSecsSinceEpoch() < n->lock.time + n->lock.timeout;
    }

    // "a/b/c" gives "a/b", and a top-level "a" gives the empty path, which stands for the user's
    // root folder.
    QString parentPath(const QString &path)
    {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        return slash < 0 ? QString() : path.left(slash);
    }

    struct PropName
    {
        QByteArray ns;
        QByteArray name;
    };

    // Properties asked for in a PROPFIND body; empty for allprop.
    bool parsePropfindBody(const QByteArray &body, QList<PropName> *props)
    {
        // An empty body is a valid request that names nothing: props stays empty, and
        // davPropfind() then puts allProps() in its place.
        if (body.trimmed().isEmpty()) {
            return true;
        }
        QXmlStreamReader xml(body);
        bool inProp = false;
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement()) {
                if (inProp) {
                    // Inside the list each child element is one property asked for.
                    // skipCurrentElement() consumes its content and its end tag, so the next end
                    // of "prop" seen below is that of the list itself, even after a property that
                    // is also called prop.
                    props->append({xml.namespaceUri().toUtf8(), xml.name().toUtf8()});
                    xml.skipCurrentElement();
                } else if (xml.name() == QLatin1String("prop") && xml.namespaceUri() == QLatin1String("DAV:")) {
                    inProp = true;
                } else if (xml.name() == QLatin1String("allprop")) {
                    props->clear();
                }
            } else if (xml.isEndElement() && xml.name() == QLatin1String("prop")) {
                inProp = false;
            }
        }
        // An error is known only once reading has stopped, so props may already hold some names
        // when the result is false.
        return !xml.hasError();
    }

    const QList<PropName> &allProps()
    {
        // Used when the client names no properties. The getter in davPropfind() knows more, such
        // as favorite, share-attributes and the details of a lock; those are given only when asked
        // for by name.
        static const QList<PropName> props = {
            {davNs, "resourcetype"}, {davNs, "getlastmodified"}, {davNs, "getcontentlength"}, {davNs, "getetag"},
            {davNs, "getcontenttype"}, {davNs, "quota-available-bytes"}, {davNs, "quota-used-bytes"},
            {frNs, "size"}, {frNs, "id"}, {frNs, "fileid"}, {frNs, "permissions"}, {frNs, "checksums"},
            {frNs, "share-types"}, {bvNs, "is-encrypted"}, {bvNs, "lock"}, {bvNs, "is-mount-root"}};
        return props;
    }

    QByteArray prefixFor(const QByteArray &ns)
    {
        // These prefixes have to stay the ones that multistatusHead() and lockPropBody() declare,
        // or the answer would use undeclared prefixes. Another namespace gives an empty result,
        // and propElement() then declares it on the element itself.
        if (ns == davNs) {
            return "d";
        }
        if (ns == frNs) {
            return "fr";
        }
        if (ns == bvNs) {
            return "bv";
        }
        return QByteArray();
    }

    QByteArray propElement(const PropName &p, const std::optional<QByteArray> &value)
    {
        // A name b in the namespace urn:a is written as x:b with its own xmlns:x="urn:a". The
        // value goes in as it is, because it may be markup such as the collection element; whoever
        // supplies plain text has to escape it before.
        const QByteArray prefix = prefixFor(p.ns);
        const QByteArray tag = prefix.isEmpty() ? QByteArray("x:" + p.name) : QByteArray(prefix + ':' + p.name);
        const QByteArray decl = prefix.isEmpty() ? " xmlns:x=\"" + xmlEscape(QString::fromUtf8(p.ns)) + '"' : QByteArray();
        // Absent and empty values look the same here, a self-closed element. appendResponse()
        // tells them apart by the group it puts the element in.
        if (!value || value->isEmpty()) {
            return '<' + tag + decl + "/>";
        }
        return '<' + tag + decl + '>' + *value + "</" + tag + '>';
    }

    using PropGetter = std::function<std::optional<QByteArray>(const PropName &)>;

    void appendResponse(QByteArray &out, const QByteArray &href, const QList<PropName> &props, const PropGetter &get)
    {
        // Splits the properties by what the getter returns: a value, even an empty one, goes to
        // the 200 group and no value to the 404 group. A group without members is left out. The
        // getter runs once per property, in the order asked for, and href must already be
        // percent-encoded.
        QByteArray found;
        QByteArray missing;
        for (const PropName &p : props) {
            const auto v = get(p);
            (v ? found : missing) += propElement(p, v);
        }
        out += "<d:response><d:href>" + href + "</d:href>";
        if (!found.isEmpty()) {
            out += "<d:propstat><d:prop>" + found + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>";
        }
        if (!missing.isEmpty()) {
            out += "<d:propstat><d:prop>" + missing + "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>";
        }
        out += "</d:response>\n";
    }

    QByteArray multistatusHead()
    {
        // Opens the root element only; each caller appends its responses and then the closing tag.
        return "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:fr=\"" + frNs
            + "\" xmlns:bv=\"" + bvNs + "\">\n";
    }
}

QByteArray Server::davHref(const QString &user, const QString &path, bool isDir) const
{
    // A folder's address ends in "/", a file's does not: the folder "a b" of user u gives
    // "/remote.php/dav/files/u/a%20b/". The root is left out of the later append because its
    // address already ends in the slash after the user.
    QByteArray href = "/remote.php/dav/files/" + QUrl::toPercentEncoding(user) + '/' + encodePath(path);
    if (isDir && !path.isEmpty()) {
        href += '/';
    }
    return href;
}

void Server::fillFileHeaders(Response &response, const Node *n) const
{
    // Needs an existing node. The ETag is sent under both names, and the file id in the model's
    // formatted form, not as the bare number that the fileid property gives.
    response.setHeader("ETag", quoted(n->etag));
    response.setHeader("FR-ETag", quoted(n->etag));
    response.setHeader("FR-FileId", _model->formatFileId(n->fileId).toLatin1());
}

void Server::handleDav(const Request &request, Response &response, const QString &user)
{
    // Expects a path under filesRoot, since the prefix is cut off by length alone.
    // "/remote.php/dav/files/u/a/b" leaves "u/a/b": the first segment must be the user the request
    // was made as, and the rest, cleaned, is the path "a/b" that the handlers below get.
    const QString rest = request.path().mid(filesRoot.size());
    if (rest.section(QLatin1Char('/'), 0, 0) != user) {
        sabreError(response, 403, "Sabre\\DAV\\Exception\\Forbidden", QStringLiteral("Access to another user's files is forbidden"));
        return;
    }
    const QString path = ServerModel::cleanPath(rest.section(QLatin1Char('/'), 1));
    const QByteArray &m = request.method;
    if (m == "PROPFIND") {
        davPropfind(request, response, user, path);
    } else if (m == "GET" || m == "HEAD") {
        davGet(request, response, user, path, m == "HEAD");
    } else if (m == "PUT") {
        davPut(request, response, user, path);
    } else if (m == "MKCOL") {
        davMkcol(request, response, user, path);
    } else if (m == "DELETE") {
        davDelete(request, response, user, path);
    } else if (m == "MOVE") {
        davMove(request, response, user, path);
    } else if (m == "LOCK" || m == "UNLOCK") {
        davLock(request, response, user, path, m == "LOCK");
    } else if (m == "PATCH" && request.hasHeader("X-Recalculate-Hash")) {
        // Without the header that asks for a new hash, a PATCH falls through to the 501 answer
        // like an unknown method.
        davRecalculateHash(request, response, user, path);
    } else if (m == "OPTIONS") {
        response.setHeader("DAV", "1, 3, extended-mkcol");
        response.setHeader("Allow", "OPTIONS, GET, HEAD, DELETE, PROPFIND, PUT, MKCOL, MOVE, LOCK, UNLOCK");
    } else {
        sabreError(response, 501, "Sabre\\DAV\\Exception\\NotImplemented", QStringLiteral("Method not implemented: ") + QString::fromLatin1(m));
    }
}

void Server::davPropfind(const Request &request, Response &response, const QString &user, const QString &path)
{
    const Node *n = _model->node(user, path);
    // The path is looked up before the Depth header and the body are judged, so a missing item
    // answers 404 even when the request itself would be refused.
    if (!n) {
        sabreError(response, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("File with name ") + path + QStringLiteral(" could not be located"));
        return;
    }
    const QByteArray depth = request.header("Depth").trimmed().toLower();
    if (depth == "infinity" && !_infiniteDepthAllowed) {
        sabreError(response, 403, "Sabre\\DAV\\Exception\\Forbidden", QStringLiteral("PROPFIND requests with a Depth of \"infinity\" are not allowed"));
        return;
    }
    QList<PropName> props;
    if (!parsePropfindBody(request.body, &props)) {
        sabreError(response, 400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("The request body is not valid XML"));
        return;
    }
    if (props.isEmpty()) {
        props = allProps();
    }
    // Read once for the whole listing, so all folders in one answer report the same free space.
    const qint64 freeBytes = _model->freeBytes(user);

    // Works in two steps: called with a node it returns the function that appendResponse() asks
    // for each property of that node. The request is held by reference, which is fine only because
    // the getters are used up before this method returns.
    auto getter = [this, freeBytes, user, &request](const Node *node) -> PropGetter {
        return [this, node, freeBytes, user, &request](const PropName &p) -> std::optional<QByteArray> {
            const QByteArray &name = p.name;
            // Providers are asked before the built-in properties, so they can replace one of those
            // or add names in any namespace. The first one that returns a value wins; one that
            // returns nothing leaves the choice to the next.
            for (const PropertyProvider &provider : std::as_const(_propertyProviders)) {
                if (auto value = provider(request, user, *node, p.ns, name)) {
                    return value;
                }
            }
            // From here on, no value means the property does not exist on this node (404 group),
            // while an empty array means it exists and is empty. A file's resourcetype is of the
            // second kind, and its missing quota of the first.
            if (p.ns == davNs) {
                if (name == "resourcetype") {
                    return node->isDir ? QByteArray("<d:collection/>") : QByteArray();
                }
                if (name == "getlastmodified") {
                    return httpDate(node->mtime);
                }
                if (name == "getetag") {
                    return quoted(node->etag);
                }
                if (name == "getcontentlength" && !node->isDir) {
                    return QByteArray::number(node->size);
                }
                if (name == "getcontenttype" && !node->isDir) {
                    return QByteArray("application/octet-stream");
                }
                if (name == "quota-used-bytes" && node->isDir) {
                    return QByteArray::number(node->size);
                }
                if (name == "quota-available-bytes" && node->isDir) {
                    return QByteArray::number(freeBytes);
                }
                return std::nullopt;
            }
            if (p.ns == frNs) {
                if (name == "size") {
                    return QByteArray::number(node->size);
                }
                if (name == "id") {
                    return _model->formatFileId(node->fileId).toLatin1();
                }
                if (name == "fileid") {
                    return QByteArray::number(node->fileId);
                }
                if (name == "permissions") {
                    return node->effectivePermissions().toLatin1();
                }
                if (name == "checksums" && !node->isDir) {
                    // A file without a stored checksum still has the property, only empty; it is
                    // not hashed for a listing.
                    return node->checksum.isEmpty() ? QByteArray() : "<fr:checksum>" + node->checksum + "</fr:checksum>";
                }
                if (name == "share-types") {
                    QByteArray out;
                    for (int t : node->shareTypes) {
                        out += "<fr:share-type>" + QByteArray::number(t) + "</fr:share-type>";
                    }
                    return out;
                }
                if (name == "downloadURL" || name == "dDC" || name == "data-fingerprint") {
                    return QByteArray();
                }
                if (name == "owner-id") {
                    return QByteArray();
                }
                if (name == "favorite") {
                    return QByteArray("0");
                }
                return std::nullopt;
            }
            if (p.ns == bvNs) {
                if (name == "is-encrypted") {
                    // Folders below an encrypted folder are encrypted with it.
                    bool encrypted = false;
                    // Climbs from a folder through its parents and stops at the first encrypted
                    // one: with only A encrypted, A/B/C tries C and B and finds A, so it reports
                    // "1". The test on the node itself keeps the loop from running for files,
                    // which report "0".
                    for (const Node *n = node; node->isDir && n && !encrypted; n = n->parent)
                        encrypted = n->isEncrypted;
                    return QByteArray(encrypted ? "1" : "0");
                }
                if (name == "share-attributes") {
                    return QByteArray("[]");
                }
                if (name == "is-mount-root") {
                    return QByteArray("false");
                }
                if (name == "metadata-files-live-photo") {
                    // Absent unless set: any value, even an empty one, marks a live photo.
                    return node->hasLivePhoto ? std::optional<QByteArray>(xmlEscape(node->livePhoto)) : std::nullopt;
                }
                if (name == "lock") {
                    return QByteArray(lockActive(node) ? "1" : "0");
                }
                if (name.startsWith("lock-")) {
                    // Details of a lock that has expired or was never set are absent rather than
                    // empty, while the plain lock property above is answered "0" in that case. An
                    // unknown name that starts with "lock-" is absent as well.
                    if (!lockActive(node)) {
                        return std::nullopt;
                    }
                    const LockInfo &l = node->lock;
                    if (name == "lock-owner") {
                        return xmlEscape(l.owner);
                    }
                    if (name == "lock-owner-displayname") {
                        return xmlEscape(l.ownerDisplayName);
                    }
                    if (name == "lock-owner-type") {
                        return QByteArray::number(l.ownerType);
                    }
                    if (name == "lock-owner-editor") {
                        return xmlEscape(l.editor);
                    }
                    if (name == "lock-time") {
                        return QByteArray::number(l.time);
                    }
                    if (name == "lock-timeout") {
                        return QByteArray::number(l.timeout);
                    }
                    if (name == "lock-token") {
                        return xmlEscape(l.token);
                    }
                }
                return std::nullopt;
            }
            return std::nullopt;
        };
    };

    QByteArray out = multistatusHead();
    // The item asked for comes first, whatever the depth, and its children follow.
    appendResponse(out, davHref(user, path, n->isDir), props, getter(n));
    if (depth == "infinity" && n->isDir) {
        // Every folder before its children, depth first.
        std::function<void(const Node *)> appendChildren = [&](const Node *dir) {
            // The function is held in a variable so that it can call itself. It writes into the
            // same output and uses the same property list at each level.
            for (const Node *c : dir->children) {
                appendResponse(out, davHref(user, c->path, c->isDir), props, getter(c));
                if (c->isDir) {
                    appendChildren(c);
                }
            }
        };
        appendChildren(n);
    } else if (depth != "0" && n->isDir) {
        // Any depth other than "0" or "infinity" lands here, a missing header included, and lists
        // one level. A file has no children to add at any depth.
        for (const Node *c : n->children) {
            appendResponse(out, davHref(user, c->path, c->isDir), props, getter(c));
        }
    }
    out += "</d:multistatus>\n";
    response.status = 207;
    response.setHeader("Content-Type", "application/xml; charset=utf-8");
    response.setHeader("DAV", "1, 3, extended-mkcol");
    response.body = out;
}

void Server::davGet(const Request &request, Response &response, const QString &user, const QString &path, bool headOnly)
{
    const Node *n = _model->node(user, path);
    if (!n) {
        sabreError(response, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("File with name ") + path + QStringLiteral(" could not be located"));
        return;
    }
    // A folder answers HEAD (whether it exists), only GET is refused.
    if (n->isDir && headOnly) {
        response.status = 200;
        return;
    }
    if (n->isDir) {
        sabreError(response, 405, "Sabre\\DAV\\Exception\\MethodNotAllowed", QStringLiteral("A folder cannot be downloaded"));
        return;
    }
    fillFileHeaders(response, n);
    response.setHeader("Last-Modified", httpDate(n->mtime));
    response.setHeader("Content-Type", "application/octet-stream");
    response.setHeader("Accept-Ranges", "bytes");
    if (!n->checksum.isEmpty()) {
        response.setHeader("FR-Checksum", n->checksum);
    }
    // Gives back the conflict headers that storeUpload() kept from the upload of this content.
    for (const auto &h : n->conflictHeaders) {
        response.setHeader(h.first, h.second);
    }
    qint64 start = 0;
    // The bounds are inclusive and cover the whole file until a range narrows them. For an empty
    // file the end is -1, which makes the length below 0.
    qint64 end = n->size - 1;
    const QByteArray range = request.header("Range").trimmed();
    static const QRegularExpression rangeRe(QStringLiteral("^bytes=(\\d*)-(\\d*)$"));
    const auto m = rangeRe.match(QString::fromLatin1(range));
    // A header that is not one plain range, such as a list of ranges or "bytes=-", is ignored, and
    // the whole file goes out with 200.
    if (!range.isEmpty() && m.hasMatch() && !(m.captured(1).isEmpty() && m.captured(2).isEmpty())) {
        // With 1000 bytes, "bytes=-200" asks for the last 200 and starts at 800; "bytes=100-" runs
        // from 100 to 999; "bytes=100-5000" has its end cut to 999. A suffix longer than the file
        // starts at 0.
        if (m.captured(1).isEmpty()) {
            start = qMax<qint64>(0, n->size - m.captured(2).toLongLong());
        } else {
            start = m.captured(1).toLongLong();
            if (!m.captured(2).isEmpty()) {
                end = qMin(end, m.captured(2).toLongLong());
            }
        }
        // Tested after the clamping, so only a start behind the file or behind its own end is
        // refused. In an empty file each range fails here, as even start 0 is not below size 0.
        // The answer tells the client the real size.
        if (start >= n->size || start > end) {
            response.status = 416;
            response.setHeader("Content-Range", "bytes */" + QByteArray::number(n->size));
            return;
        }
        response.status = 206;
        response.setHeader("Content-Range",
            "bytes " + QByteArray::number(start) + '-' + QByteArray::number(end) + '/' + QByteArray::number(n->size));
    } else {
        response.status = 200;
    }
    const qint64 length = end - start + 1;
    if (headOnly) {
        // The body stays empty for HEAD, so the length a GET would send has to be stated
        // explicitly.
        response.setHeader("Content-Length", QByteArray::number(length));
        return;
    }
    // A large file of the data folder is sent from the disk by the transport
    // rather than read into memory here.
    if (length >= sentFromDiskBytes) {
        // The threshold applies to the bytes asked for, not to the file: a short range of a huge
        // file is still read into memory. When the model gives no open file, the read below serves
        // the large case too. The shared pointer in the response keeps the file open until the
        // transport is done with it.
        if (std::shared_ptr<QFile> file = _model->openFile(user, n)) {
            response.setHeader("Content-Length", QByteArray::number(length));
            response.fileBody = Response::FileRange{std::move(file), start, length};
            return;
        }
    }
    response.body = _model->readFile(user, n, start, length);
}

void Server::davRecalculateHash(const Request &request, Response &response, const QString &user, const QString &path)
{
    Node *n = _model->node(user, path);
    if (!n || n->isDir) {
        sabreError(response, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("File with name ") + path + QStringLiteral(" could not be located"));
        return;
    }
    const QByteArray type = request.header("X-Recalculate-Hash").trimmed().toUpper();
    // Reads the whole file into memory and hashes it anew; the stored checksum is not consulted.
    // An empty result can only mean an unknown type, since even empty content has a digest.
    const QByteArray value = computeChecksum(type, _model->readFile(user, n));
    if (value.isEmpty()) {
        sabreError(response, 400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("Unsupported hash type: ") + QString::fromLatin1(type));
        return;
    }
    // The new checksum replaces the stored one, whatever its type was, and is persisted at once.
    // Later listings and downloads then give this type.
    n->checksum = type + ':' + value;
    _model->persistMeta(user, n);
    response.status = 200;
    response.setHeader("FR-Checksum", n->checksum);
}

bool Server::checkName(Response &response, const QString &path)
{
    // Only the last segment is checked. On failure the error is already in the response, so a
    // caller has nothing to do but return.
    const QString name = path.section(QLatin1Char('/'), -1);
    if (name.compare(QLatin1String(".htaccess"), Qt::CaseInsensitive) == 0) {
        sabreError(response, 403, "Brimvale\\DAV\\Exception\\Forbidden", QStringLiteral("%1 is a forbidden file name").arg(name));
        return false;
    }
    // The path is split at "/", so the name cannot contain one; a backslash, the two dot names and
    // an empty name are refused here, and the loop adds the control characters below 0x20 and
    // 0x7f.
    bool invalid = name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('\\'));
    for (const QChar c : name) {
        invalid = invalid || c.unicode() < 0x20 || c.unicode() == 0x7f;
    }
    if (invalid) {
        sabreError(response, 400, "Brimvale\\DAV\\Exception\\InvalidPath", QStringLiteral("File name contains at least one invalid character"));
        return false;
    }
    // The limit counts UTF-8 bytes, not characters: 130 letters of two bytes each make 260 and are
    // refused, while 250 plain ASCII letters pass.
    if (name.toUtf8().size() > 250) {
        sabreError(response, 400, "Brimvale\\DAV\\Exception\\InvalidPath", QStringLiteral("File name is too long"));
        return false;
    }
    return true;
}

bool Server::checkLock(const Request &request, Response &response, const QString &user, const Node *n) const
{
    if (!lockActive(n)) {
        return true;
    }
    const LockInfo &l = n->lock;
    bool allowed = false;
    // Lock type 0 lets its owner write without more. Type 2 asks the owner for the lock's token in
    // the If header as well. Any other type refuses even the owner, as does a lock of another
    // user.
    if (l.owner == user) {
        if (l.ownerType == 0) {
            allowed = true;
        } else if (l.ownerType == 2) {
            // The test for an empty token is needed: without an If header the value read is empty
            // too, and the two would compare equal.
            allowed = !l.token.isEmpty() && ifHeaderLockToken(request.header("If")) == l.token;
        }
    }
    if (!allowed) {
        sabreError(response, 423, "Brimvale\\DAV\\Exception\\FileLocked",
            QStringLiteral("\"%1\" is locked").arg(n->path));
    }
    return allowed;
}

bool Server::checkWritable(const Request &request, Response &response, const QString &user, const QString &path)
{
    // The checks run in a fixed order: lock (423), ETag conditions (412), then permissions (403),
    // and the first failure has filled the response. The node may be null, which means that the
    // write would create the file.
    const Node *n = _model->node(user, path);
    if (!checkLock(request, response, user, n)) {
        return false;
    }
    // If-Match wins; the ETag in an If header counts only when there is no If-Match. Quotes are
    // cut off by length: a value of five characters such as "abc" with its quotes leaves the three
    // in the middle.
    QByteArray ifMatch = request.header("If-Match").trimmed();
    if (ifMatch.isEmpty()) {
        ifMatch = ifHeaderEtag(request.header("If"));
    }
    if (!ifMatch.isEmpty() && ifMatch != "*") {
        if (ifMatch.startsWith('"')) {
            ifMatch = ifMatch.mid(1, ifMatch.size() - 2);
        }
        // A missing file fails against any given ETag, so a client that means to replace a known
        // version does not create a new file instead.
        if (!n || n->etag != ifMatch) {
            sabreError(response, 412, "Sabre\\DAV\\Exception\\PreconditionFailed",
                QStringLiteral("An If-Match header was specified, but none of the specified ETags matched."));
            return false;
        }
    }
    // With "*" the client asks to create only, so an existing item is refused, whatever its ETag.
    if (n && request.header("If-None-Match").trimmed() == "*") {
        sabreError(response, 412, "Sabre\\DAV\\Exception\\PreconditionFailed",
            QStringLiteral("An If-None-Match header was specified, but the ETag matched (or * was specified)."));
        return false;
    }
    // An existing file needs W itself, a new one needs C on its parent. A missing parent, or an
    // item that is a folder, passes here, and the model's own result decides about the write.
    if (n) {
        if (!n->isDir && !n->effectivePermissions().contains(QLatin1Char('W'))) {
            sabreError(response, 403, "Sabre\\DAV\\Exception\\Forbidden", QStringLiteral("The file is read-only"));
            return false;
        }
    } else if (const Node *parent = _model->node(user, parentPath(path))) {
        if (parent->isDir && !parent->effectivePermissions().contains(QLatin1Char('C'))) {
            sabreError(response, 403, "Sabre\\DAV\\Exception\\Forbidden", QStringLiteral("Creating files in this folder is not allowed"));
            return false;
        }
    }
    return true;
}

// Joins an upload folder's chunks into one buffer and hashes them (SHA1) in
// the order of their numbers while they come in, on a thread of its own, so
// that the MOVE finds the file ready. With the upload's total length known the
// buffer has that size and a chunk's body can be read straight into its place
// (placeChunkBody): such a chunk is only hashed, others are copied to their
// offset. Anything out of the ordinary (a chunk replaced or removed after it
// was joined, a copy that would land on a range another body holds) marks the
// join broken and the MOVE joins the stored chunks itself.
struct Server::ChunkJoiner
{
    struct Range
    {
        qint64 offset = 0;
        qint64 length = 0;
        // Ranges are half-open, so neighbours do not collide: offset 0 with length 10 and offset
        // 10 with length 5 are apart, while offset 9 with length 5 overlaps the first.
        bool overlaps(qint64 o, qint64 n) const { return o < offset + length && offset < o + n; }
    };
    struct Piece
    {
        QByteArray bytes; // keeps the source alive while the thread reads it
        qint64 offset = 0;
        bool copy = true; // false: already in place, only hashed
    };

    // Guards the queue and the closing flag. The digest context and the writes of copied pieces
    // belong to the thread alone until finish() has waited for it, so the server's thread must not
    // touch the digest before that.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> queue;
    bool closing = false;
    QByteArray joined;
    char *base = nullptr; // joined's bytes when it has the upload's whole size
    qint64 capacity = 0;
    // A running digest, so the pieces have to reach it in file order. The first-in, first-out
    // queue and the single reader see to that.
    EVP_MD_CTX *sha1 = nullptr;
    std::thread thread;
    // Kept on the server's thread:
    QStringList taken; // the names of the chunks handed over, in order
    qint64 next = 1; // the number of the chunk that comes next in order
    qint64 handedEnd = 0; // the joined length of the chunks handed over
    // The joined length handed to the thread for hashing: past handedEnd
    // while the chunk that comes next is still arriving in place.
    qint64 hashedEnd = 0;
    int readInPlace = 0; // chunks handed over that needed no copy
    QMap<qint64, QString> waiting; // arrived before their turn
    QHash<QString, Range> claims; // bodies being read into place
    // Ranges never written again: chunks stored in place, and bodies read in
    // place that reached the handlers without being stored (whoever saw them
    // may still hold them).
    QList<Range> held;
    bool broken = false; // a chunk handed over was replaced or removed
    bool finished = false;

    explicit ChunkJoiner(qint64 totalLength)
    {
        // Only an announced length from 1 byte up to 2 GiB gets the buffer in advance. Otherwise,
        // with -1 for an unknown length for example, base stays null, no body is placed, and the
        // thread appends the chunks one after another.
        if (totalLength > 0 && totalLength <= (qint64(2) << 30)) {
            // Left unfilled because the chunks overwrite it. Bytes no chunk has reached hold no
            // meaning, which is why file() cuts the result at handedEnd.
            joined = QByteArray(totalLength, Qt::Uninitialized);
            adviseLargePages(joined.data(), totalLength);
            base = joined.data();
            capacity = totalLength;
        }
        sha1 = EVP_MD_CTX_new();
        EVP_DigestInit_ex(sha1, EVP_sha1(), nullptr);
        // Started last, once the buffer and the digest that run() uses are set up.
        thread = std::thread([this] { run(); });
    }
    ~ChunkJoiner()
    {
        // Must come before the context is freed, since the thread may still be hashing. An upload
        // that is given up also waits here until its queue is worked off.
        finish();
        EVP_MD_CTX_free(sha1);
    }
    void run()
    {
        for (;;) {
            Piece piece;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Closing does not drop work: the thread leaves only when the queue is empty as
                // well. The lock is let go before the hashing below, so the server's thread can
                // push pieces while a long one is being worked on.
                changed.wait(lock, [this] { return closing || !queue.empty(); });
                if (queue.empty()) {
                    return;
                }
                piece = std::move(queue.front());
                queue.pop_front();
            }
            const QByteArray &bytes = piece.bytes;
            if (!piece.copy) {
                EVP_DigestUpdate(sha1, bytes.constData(), size_t(bytes.size()));
                continue;
            }
            // Hashed and copied side by side.
            std::thread hash([this, &bytes] { EVP_DigestUpdate(sha1, bytes.constData(), size_t(bytes.size())); });
            // With the full buffer each piece has a fixed offset. Without it the pieces are
            // appended, which gives the same order because they arrive in the order of their
            // numbers.
            if (base) {
                memcpy(base + piece.offset, bytes.constData(), size_t(bytes.size()));
            } else {
                joined.append(bytes);
            }
            // Joined within the same round: the helper reads the bytes that this piece keeps
            // alive, and the next piece must not reach the digest before this one is through.
            hash.join();
        }
    }
    bool rangeFree(qint64 offset, qint64 length) const
    {
        // Both lists count: claims are bodies still being read, held are ranges that someone may
        // still look at. Writing over either would change bytes already handed out.
        const auto hits = [offset, length](const Range &r) { return r.overlaps(offset, length); };
        return std::none_of(held.cbegin(), held.cend(), hits) && std::none_of(claims.cbegin(), claims.cend(), hits);
    }
    void handOver(const QByteArray &chunk)
    {
        Piece piece { chunk, handedEnd, true };
        if (base) {
            // An equal address proves that the body was read straight to where this chunk belongs.
            // Only the rest is then queued for hashing: with handedEnd 100, a chunk of 50 bytes
            // and hashedEnd 130, that is the 20 bytes from 130 on. A chunk that lies elsewhere is
            // copied, provided it fits, its range is free and nothing was hashed ahead.
            if (chunk.constData() == base + handedEnd) {
                piece.copy = false;
                ++readInPlace;
                // Only what was not hashed while it arrived.
                piece.bytes = part(hashedEnd, handedEnd + chunk.size() - hashedEnd);
            } else if (hashedEnd > handedEnd || handedEnd + chunk.size() > capacity || !rangeFree(handedEnd, chunk.size())) {
                // (Bytes hashed ahead were another body's.)
                broken = true;
                return;
            }
        }
        push(std::move(piece));
        // Both ends meet again after each chunk; hashedEnd runs ahead only while the next body is
        // arriving.
        handedEnd += chunk.size();
        hashedEnd = handedEnd;
    }
    void push(Piece piece)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(piece));
        }
        changed.notify_all();
    }
    // The first `got` bytes of the body of chunk `name` are in place: when it
    // is the chunk that comes next, they are hashed now rather than once the
    // chunk is whole, so that the hash keeps up with the upload and the MOVE
    // does not wait for it.
    void arriving(const QString &name, qint64 got)
    {
        // Hashing ahead is allowed only for a body claimed exactly at handedEnd whose number is
        // the next one. For any other body the bytes before it are not all hashed yet, and the
        // digest cannot go back.
        const auto claim = claims.constFind(name);
        bool ok = false;
        if (broken || finished || claim == claims.cend() || claim->offset != handedEnd || name.toLongLong(&ok) != next || !ok) {
            return;
        }
        const qint64 end = claim->offset + got;
        // The count is the total so far, not an increase: at offset 100, a count of 30 queues
        // bytes 100 to 129 and a later count of 80 queues 130 to 179. A repeated count queues
        // nothing.
        if (end > hashedEnd) {
            push(Piece { part(hashedEnd, end - hashedEnd), hashedEnd, false });
            hashedEnd = end;
        }
    }
    void stored(const QString &name, const QHash<QString, QByteArray> &chunks)
    {
        bool ok = false;
        const qint64 number = name.toLongLong(&ok);
        // A name that is not a number has no place in the order, and a number below next was
        // joined already. After finish() a chunk comes too late. In each case the join is given up
        // for good and the MOVE does the work.
        if (broken || finished || !ok || number < next) {
            broken = true;
            return;
        }
        waiting.insert(number, name);
        // Hands over as many chunks as now follow without a gap: when 2 arrives first it waits,
        // and when 1 comes, both go and next becomes 3. A gap that never closes leaves taken
        // shorter than the chunk list, which the MOVE notices.
        while (!broken && !waiting.isEmpty() && waiting.firstKey() == next) {
            const QString n = waiting.take(next);
            handOver(chunks.value(n));
            taken.append(n);
            ++next;
        }
    }
    void removed(const QString &name)
    {
        bool ok = false;
        const qint64 number = name.toLongLong(&ok);
        // A chunk still waiting can simply be forgotten. One that was handed over is already in
        // the digest, and that cannot be undone.
        if (ok && number >= next) {
            waiting.remove(number);
        } else {
            broken = true;
        }
    }
    // Where the body of chunk `name` (length bytes) goes in the joined buffer:
    // right after the chunks numbered before it; -1 when it cannot go in
    // place. Chunks sent side by side may announce themselves out of order: a
    // chunk before it not seen yet is taken to be as long as the first chunk
    // (or this one), as clients cut all but the last alike. A wrong guess
    // costs speed only: a chunk found off its place at the join is copied, or
    // the MOVE joins the chunks itself.
    qint64 placeFor(const QString &name, qint64 length, const QHash<QString, QByteArray> &chunks) const
    {
        bool ok = false;
        const qint64 number = name.toLongLong(&ok);
        if (!base || broken || finished || !ok || number < 1 || number > maxPlacedChunkNumber || length <= 0 || chunks.contains(name) || claims.contains(name)) {
            return -1;
        }
        QHash<qint64, qint64> sizes; // chunk number -> length
        const auto add = [&sizes, number](const QString &n, qint64 size) {
            bool numbered = false;
            const qint64 k = n.toLongLong(&numbered);
            // Two names for one number, such as "1" and "01", or a name that is no number make the
            // offsets ambiguous, so the body is then not read into place at all.
            if (!numbered || k == number || sizes.contains(k)) {
                return false;
            }
            sizes.insert(k, size);
            return true;
        };
        for (auto it = chunks.cbegin(); it != chunks.cend(); ++it) {
            if (!add(it.key(), it.value().size())) {
                return -1;
            }
        }
        for (auto it = claims.cbegin(); it != claims.cend(); ++it) {
            if (!add(it.key(), it.value().length)) {
                return -1;
            }
        }
        // With chunk 1 known to be 10 bytes long and chunk 2 not seen yet, chunk 3 goes to 10 + 10
        // = 20. When chunk 1 is unknown too, the length of this body stands in for both.
        const qint64 usual = sizes.value(1, length);
        qint64 offset = 0;
        // Stops once the sum is past the buffer, as the range test below refuses the chunk in any
        // case.
        for (qint64 k = 1; k < number && offset <= capacity; ++k) {
            offset += sizes.value(k, usual);
        }
        // Below handedEnd lie bytes already joined, and beyond capacity there is no memory. The
        // overlap test catches guesses that collide with another body.
        if (offset < handedEnd || offset + length > capacity || !rangeFree(offset, length)) {
            return -1;
        }
        return offset;
    }
    // The claim of a body read in place ends: stored as its chunk, handed to
    // the handlers but not stored, or cut short (the range is free again only then).
    void endClaim(const QString &name, bool keepRange)
    {
        const auto it = claims.constFind(name);
        if (it == claims.cend()) {
            return;
        }
        // Bytes of the aborted body are in the digest, and a second attempt could not take them
        // out again. A body of which nothing was hashed ahead leaves the join intact, and its
        // range may be used anew.
        if (!keepRange && it->offset < hashedEnd && hashedEnd > handedEnd) {
            // A body cut short was hashed in part.
            broken = true;
        }
        if (keepRange) {
            // The range moves from the claims to the held list before the claim is erased: it
            // stays closed to later bodies, while the name no longer counts as being read.
            held.append(*it);
        }
        claims.erase(it);
    }
    // A part of the joined buffer that shares its memory.
    QByteArray part(qint64 offset, qint64 length) const
    {
        return sharedPart(joined, offset, length);
    }
    // Waits for the thread: joined holds every chunk handed over.
    void finish()
    {
        // Can be called more than once, by the MOVE and again by the destructor; the second call
        // finds no thread to wait for. The flag is set under the mutex so that the thread cannot
        // miss it between its test and its wait.
        if (thread.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                closing = true;
            }
            changed.notify_all();
            thread.join();
        }
        finished = true;
    }
    // After finish(): the chunks handed over, joined.
    QByteArray file()
    {
        // The buffer has the announced size, but only the first handedEnd bytes were filled.
        // Cutting there lets the MOVE compare the real length with the announced one.
        return base ? part(0, handedEnd) : joined;
    }
    // After finish().
    QByteArray sha1Hex()
    {
        // A digest can be finalised only once, and the MOVE asks for it up to twice, so the text
        // is kept after the first call.
        if (digest.isEmpty()) {
            unsigned char out[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_DigestFinal_ex(sha1, out, &length);
            digest = QByteArray(reinterpret_cast<const char *>(out), int(length)).toHex();
        }
        return digest;
    }
    QByteArray digest;
};

std::shared_ptr<ChunkPlacement> Server::placeChunkBody(const Request &head, qint64 length)
{
    // Decides from the request's head, before the body is read, whether the body can go straight
    // into an upload's buffer. A null result is no error: the body is then received in the usual
    // way, and handleUploads() gives the answer.
    if (head.method != "PUT" || !head.path().startsWith(uploadsRoot)) {
        return nullptr;
    }
    // Only for the folder's owner: nobody else may write into an upload.
    const QString user = authenticate(head);
    const QStringList parts = ServerModel::cleanPath(head.path().mid(uploadsRoot.size())).split(QLatin1Char('/'));
    // Exactly three segments, user, upload folder and chunk, name a chunk. Other paths are left to
    // the handlers.
    if (user.isEmpty() || parts.size() != 3 || parts[0] != user) {
        return nullptr;
    }
    const auto folder = _uploadFolders.constFind(user + QLatin1Char('/') + parts[1]);
    if (folder == _uploadFolders.cend() || !folder->joiner) {
        return nullptr;
    }
    // The shared pointer is copied into the callbacks below, so the buffer outlives an upload
    // folder that is deleted while a body is still being read into it.
    const std::shared_ptr<ChunkJoiner> joiner = folder->joiner;
    const QString member = parts[2];
    const qint64 offset = joiner->placeFor(member, length, folder->chunks);
    if (offset < 0) {
        return nullptr;
    }
    // Claimed before the body starts to arrive, so that a placement asked for in the meantime sees
    // this range as taken.
    joiner->claims.insert(member, {offset, length});
    auto placement = std::make_shared<ChunkPlacement>();
    placement->bytes = joiner->base + offset;
    placement->length = length;
    // Together with the member name this lets handleUploads() recognise that a body was placed for
    // the upload folder it is now working on.
    placement->upload = joiner.get();
    placement->member = member;
    placement->arrived = [joiner, offset, length] { return joiner->part(offset, length); };
    placement->arriving = [joiner, member](qint64 got) { joiner->arriving(member, got); };
    // Has to run once for each placement, or the claim would block its range and its chunk name.
    // The range stays closed if the body came in whole or was stored, and is free again only after
    // a body that was cut short.
    placement->release = [joiner](const ChunkPlacement &p) { joiner->endClaim(p.member, p.complete || p.stored); };
    return placement;
}

void Server::storeUpload(const Request &request, Response &response, const QString &user, const QString &path,
    const QByteArray &data, const QByteArray &checksumHeader, bool checksumChecked, const QByteArray &dataSha1)
{
    if (!checkName(response, path)) {
        return;
    }
    // A large plain upload to a server with a data folder arrives spooled
    // into a file; it is checked there and renamed into place.
    const bool spooled = !request.bodyFile.isEmpty() && &data == &request.body;
    // The transport hashed a file upload's body as it arrived: a SHA1 header
    // is checked against that digest instead of going over the body again.
    const QByteArray knownSha1 = &data == &request.body ? request.bodySha1 : dataSha1;
    // The known digest helps only when the header is of type SHA1. For other types, or without a
    // digest, the content is read again, from the spooled file or from memory.
    const int colon = checksumHeader.indexOf(':');
    const bool sha1Known = !knownSha1.isEmpty() && colon > 0 && checksumHeader.left(colon).toUpper() == "SHA1";
    const auto checksumOk = [&] {
        return sha1Known
            ? knownSha1.toHex().compare(checksumHeader.mid(colon + 1).trimmed(), Qt::CaseInsensitive) == 0
            : checksumMatches(checksumHeader, spooled ? fileFeed(request.bodyFile) : bytesFeed(data));
    };
    // The MOVE of a chunked upload has checked the content already and says so; the check, which
    // may read the whole file, is then not run at all.
    if (!checksumChecked && !checksumOk()) {
        sabreError(response, 400, "Sabre\\DAV\\Exception\\BadRequest",
            QStringLiteral("The computed checksum does not match the one received from the client."));
        return;
    }
    // A missing or unreadable time is passed on as 0, and the client is then not told that its
    // time was accepted.
    bool mtimeOk = false;
    const qint64 mtime = request.header("X-FR-Mtime").trimmed().toLongLong(&mtimeOk);
    Node *n = nullptr;
    const OpResult r = spooled ? _model->putSpooledFile(user, path, request.bodyFile, mtimeOk ? mtime : 0, checksumHeader, &n, nullptr, knownSha1)
                               : _model->putFile(user, path, data, mtimeOk ? mtime : 0, checksumHeader, &n, nullptr, knownSha1);
    if (!r.ok()) {
        const QByteArray exception = r.status == 507 ? "Sabre\\DAV\\Exception\\InsufficientStorage"
            : r.status == 409                       ? "Sabre\\DAV\\Exception\\Conflict"
            : r.status == 405                       ? "Sabre\\DAV\\Exception\\MethodNotAllowed"
                                                    : "Sabre\\DAV\\Exception";
        sabreError(response, r.status, exception, r.message);
        return;
    }
    // The node may be an existing one that was written anew, so headers from its former content
    // have to go first. What is kept here comes back with davGet().
    n->conflictHeaders.clear();
    for (const auto &h : request.headers) {
        if (h.first.toLower().startsWith("fr-conflict")) {
            n->conflictHeaders.append(h);
        }
    }
    if (_asyncUploads) {
        // The file is stored now; the client learns it through the job status.
        const QString id = QString::number(++_lastJobId);
        Poll poll;
        poll.user = user;
        poll.path = path;
        // Counts the polls that still answer "started" before the stored result is shown.
        poll.pollsLeft = _pollsBeforeDone;
        poll.result = QJsonObject{{QStringLiteral("status"), QStringLiteral("finished")}, {QStringLiteral("errorCode"), 0},
            {QStringLiteral("fileId"), _model->formatFileId(n->fileId)}, {QStringLiteral("ETag"), QString::fromLatin1(quoted(n->etag))}};
        _polls.insert(id, poll);
        response.status = 202;
        response.setHeader("FR-JobStatus-Location", "/remote.php/dav/job-status/" + QUrl::toPercentEncoding(user) + '/' + id.toLatin1());
        return;
    }
    // Reached only without asynchronous uploads. In the other case the ETag and the file id travel
    // in the job's result instead of these headers.
    response.status = r.status;
    fillFileHeaders(response, n);
    if (mtimeOk) {
        response.setHeader("X-FR-MTime", "accepted");
    }
}

void Server::handlePoll(const Request &request, Response &response, const QString &user)
{
    // The rest of the path is "user/id". Both the user in the path and the owner of the job must
    // be the one asking, and a failure of either looks like an unknown job.
    const QString rest = request.path().mid(QStringLiteral("/remote.php/dav/job-status/").size());
    const QString id = rest.section(QLatin1Char('/'), 1, 1);
    auto it = _polls.find(id);
    if (rest.section(QLatin1Char('/'), 0, 0) != user || it == _polls.end() || it->user != user) {
        sabreError(response, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("No such job"));
        return;
    }
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    // With pollsLeft at 2, two polls answer "started" and the third gives the result. The job is
    // not removed here, so later polls get the same result again.
    if (it->pollsLeft > 0) {
        --it->pollsLeft;
        response.body = QJsonDocument(QJsonObject{{QStringLiteral("status"), QStringLiteral("started")}}).toJson(QJsonDocument::Compact);
        return;
    }
    response.body = QJsonDocument(it->result).toJson(QJsonDocument::Compact);
}

void Server::davPut(const Request &request, Response &response, const QString &user, const QString &path)
{
    // Numbered chunks: "<name>-chunking-<transfer>-<count>-<index>".
    static const QRegularExpression chunkRe(QStringLiteral("^(.+)-chunking-(\\d+)-(\\d+)-(\\d+)$"));
    // "d/a.txt-chunking-77-3-0" is chunk 0 of 3 in transfer 77 of the file "d/a.txt". Without the
    // FR-Chunked header such a name is an ordinary file name.
    const auto m = chunkRe.match(path);
    if (m.hasMatch() && request.header("FR-Chunked") == "1") {
        const QString target = m.captured(1);
        const int count = m.captured(3).toInt();
        const int index = m.captured(4).toInt();
        // The pattern admits digits only, so an index cannot be negative. Indexes count from 0,
        // which makes count - 1 the highest one allowed.
        if (count <= 0 || index >= count) {
            sabreError(response, 400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("Invalid chunk index"));
            return;
        }
        // Asked for the target, not for the chunk's own name, and again with each chunk, so that a
        // file locked halfway through stops the upload before the chunk is kept.
        if (!checkWritable(request, response, user, target)) {
            return;
        }
        const QString key = user + QLatin1Char('\n') + target + QLatin1Char('\n') + m.captured(2);
        V1Upload &upload = _v1Uploads[key];
        upload.count = count;
        // Stored by index, so a chunk that is sent again replaces the first copy and does not
        // count twice towards completeness.
        upload.chunks.insert(index, request.body);
        if (upload.chunks.size() < count) {
            // Not complete yet: no ETag, which tells the client to go on.
            response.status = 201;
            return;
        }
        QByteArray data;
        // Chunks may arrive in any order; they are joined by their index.
        for (int i = 0; i < count; ++i) {
            data += upload.chunks.value(i);
        }
        // The reference taken above ends with this call and must not be used after it. Since the
        // chunks are gone before the checks below, an upload that fails one has to be sent again
        // from the start.
        _v1Uploads.remove(key);
        const QByteArray total = request.header("FR-Total-Length");
        if (!total.isEmpty() && total.toLongLong() != data.size()) {
            sabreError(response, 400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("The assembled file does not have the announced length"));
            return;
        }
        // The headers used here are those of the request that completed the set, so its checksum
        // has to be that of the whole file, not of one chunk.
        storeUpload(request, response, user, target, data, request.header("FR-Checksum"));
        return;
    }
    if (!checkWritable(request, response, user, path)) {
        return;
    }
    storeUpload(request, response, user, path, request.body, request.header("FR-Checksum"));
}

void Server::davMkcol(const Request &request, Response &response, const QString &user, const QString &path)
{
    if (!request.body.isEmpty()) {
        sabreError(response, 415, "Sabre\\DAV\\Exception\\UnsupportedMediaType", QStringLiteral("MKCOL with a body is not supported"));
        return;
    }
    if (!checkName(response, path)) {
        return;
    }
    const Node *parent = _model->node(user, parentPath(path));
    // The permission is looked at only when the parent exists and the name is free. In the other
    // cases the model's answer, that the folder exists or the parent is missing, tells the client
    // more than a 403.
    if (parent && parent->isDir && !_model->node(user, path) && !parent->effectivePermissions().contains(QLatin1Char('K'))) {
        sabreError(response, 403, "Sabre\\DAV\\Exception\\Forbidden", QStringLiteral("Creating folders here is not allowed"));
        return;
    }
    Node *n = nullptr;
    const OpResult r = _model->mkdir(user, path, &n);
    if (!r.ok()) {
        sabreError(response, r.status, r.status == 405 ? "Sabre\\DAV\\Exception\\MethodNotAllowed" : "Sabre\\DAV\\Exception\\Conflict", r.message);
        if (const Node *existing = _model->node(user, path)) {
            // The client takes the id of a folder that is already there from this answer.
            response.setHeader("FR-FileId", _model->formatFileId(existing->fileId).toLatin1());
        }
        return;
    }
    response.status = 201;
    fillFileHeaders(response, n);
}

void Server::davDelete(const Request &request, Response &response, const QString &user, const QString &path)
{
    const Node *n = _model->node(user, path);
    if (!n) {
        sabreError(response, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("File with name ") + path + QStringLiteral(" could not be located"));
        return;
    }
    if (!checkLock(request, response, user, n)) {
        return;
    }
    QByteArray ifMatch = request.header("If-Match").trimmed();
    if (ifMatch.startsWith('"')) {
        ifMatch = ifMatch.mid(1, ifMatch.size() - 2);
    }
    // Only reached for an item that exists, so "*" is met at this point. A differing ETag means
    // that the item has changed since the client last saw it, and it is kept.
    if (!ifMatch.isEmpty() && ifMatch != "*" && ifMatch != n->etag) {
        sabreError(response, 412, "Sabre\\DAV\\Exception\\PreconditionFailed",
            QStringLiteral("An If-Match header was specified, but none of the specified ETags matched."));
        return;
    }
    if (!n->effectivePermissions().contains(QLatin1Char('D'))) {
        sabreError(response, 403, "Sabre\\DAV\\Exception\\Forbidden", QStringLiteral("Deleting this item is not allowed"));
        return;
    }
    const OpResult r = _model->remove(user, path);
    if (!r.ok()) {
        sabreError(response, r.status, "Sabre\\DAV\\Exception\\Forbidden", r.message);
        return;
    }
    response.status = 204;
}

QString Server::destinationPath(const Request &request, const QString &user, bool *ok) const
{
    *ok = false;
    const QByteArray dest = request.header("Destination");
    if (dest.isEmpty()) {
        return QString();
    }
    // Only the URL's path counts, so a full address and a bare path both work. Decoding it fully
    // allows the comparison with the plain user name: ".../files/u/a%20b" gives "a b".
    const QUrl url = QUrl::fromEncoded(dest);
    QString path = url.path(QUrl::FullyDecoded);
    const QString userRoot = filesRoot + user + QLatin1Char('/');
    // The user's root itself is accepted with or without its last slash and gives an empty path
    // with ok set. The callers therefore have to refuse an empty path as well as a false ok.
    if (path.startsWith(userRoot) || path == filesRoot + user) {
        path = path.mid(userRoot.size());
    } else {
        return QString();
    }
    *ok = true;
    return ServerModel::cleanPath(path);
}

void Server::davMove(const Request &request, Response &response, const QString &user, const QString &path)
{
    bool ok = false;
    const QString to = destinationPath(request, user, &ok);
    if (!ok || to.isEmpty()) {
        sabreError(response, 400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("The Destination header is missing or outside the user's files"));
        return;
    }
    const Node *n = _model->node(user, path);
    if (!n) {
        sabreError(response, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("File with name ") + path + QStringLiteral(" could not be located"));
        return;
    }
    if (!checkName(response, to)) {
        return;
    }
    // Both ends are checked, since a move may replace the target. A target that does not exist is
    // a null node and passes.
    if (!checkLock(request, response, user, n) || !checkLock(request, response, user, _model->node(user, to))) {
        return;
    }
    // Staying in the folder is a rename and needs N; leaving it needs V. "a/x" to "a/y" is the
    // first kind, "a/x" to "b/x" the second.
    const bool sameFolder = parentPath(path) == parentPath(to);
    if (!n->effectivePermissions().contains(QLatin1Char(sameFolder ? 'N' : 'V'))) {
        sabreError(response, 403, "Sabre\\DAV\\Exception\\Forbidden", sameFolder ? QStringLiteral("Renaming this item is not allowed")
                                                                                 : QStringLiteral("Moving this item is not allowed"));
        return;
    }
    // Only an "F" forbids replacing the target; a missing header allows it.
    const bool overwrite = request.header("Overwrite").trimmed().toUpper() != "F";
    const OpResult r = _model->move(user, path, to, overwrite);
    if (!r.ok()) {
        const QByteArray exception = r.status == 412 ? "Sabre\\DAV\\Exception\\PreconditionFailed"
            : r.status == 409                       ? "Sabre\\DAV\\Exception\\Conflict"
                                                    : "Sabre\\DAV\\Exception\\Forbidden";
        sabreError(response, r.status, exception, r.message);
        return;
    }
    response.status = r.status;
    // Looked up again at the new path rather than taken from the pointer found before the move.
    fillFileHeaders(response, _model->node(user, to));
}

QByteArray Server::lockPropBody(const Node *n) const
{
    // Sent with refusals as well as with success, so that a client learns from a 423 who holds the
    // lock. Without an active lock only the "0" and the ETag are given, and leftovers of an
    // expired lock do not show.
    const bool active = lockActive(n);
    QByteArray out = "<?xml version=\"1.0\"?>\n<d:prop xmlns:d=\"DAV:\" xmlns:fr=\"" + frNs + "\" xmlns:bv=\"" + bvNs + "\">";
    out += "<bv:lock>" + QByteArray(active ? "1" : "0") + "</bv:lock>";
    if (active) {
        const LockInfo &l = n->lock;
        out += "<bv:lock-owner-type>" + QByteArray::number(l.ownerType) + "</bv:lock-owner-type>";
        out += "<bv:lock-owner>" + xmlEscape(l.owner) + "</bv:lock-owner>";
        out += "<bv:lock-owner-displayname>" + xmlEscape(l.ownerDisplayName) + "</bv:lock-owner-displayname>";
        out += "<bv:lock-owner-editor>" + xmlEscape(l.editor) + "</bv:lock-owner-editor>";
        out += "<bv:lock-time>" + QByteArray::number(l.time) + "</bv:lock-time>";
        out += "<bv:lock-timeout>" + QByteArray::number(l.timeout) + "</bv:lock-timeout>";
        out += "<bv:lock-token>" + xmlEscape(l.token) + "</bv:lock-token>";
    }
    out += "<d:getetag>" + quoted(n->etag) + "</d:getetag></d:prop>\n";
    return out;
}

void Server::davLock(const Request &request, Response &response, const QString &user, const QString &path, bool lock)
{
    Node *n = _model->node(user, path);
    if (!n) {
        sabreError(response, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("File with name ") + path + QStringLiteral(" could not be located"));
        return;
    }
    if (n->isDir) {
        sabreError(response, 405, "Sabre\\DAV\\Exception\\MethodNotAllowed", QStringLiteral("Folders cannot be locked"));
        return;
    }
    response.setHeader("Content-Type", "application/xml; charset=utf-8");
    const bool active = lockActive(n);
    // A lock of type 1 does not count as the user's own, even with the user as its owner, so it
    // can be neither renewed nor released through these requests.
    const bool mine = active && n->lock.owner == user && n->lock.ownerType != 1;
    if (lock) {
        QByteArray ifMatch = request.header("If-Match").trimmed();
        if (ifMatch.startsWith('"')) {
            ifMatch = ifMatch.mid(1, ifMatch.size() - 2);
        }
        if (active && !mine) {
            response.status = 423;
            response.body = lockPropBody(n);
            return;
        }
        if (!ifMatch.isEmpty() && ifMatch != n->etag) {
            response.status = 412;
            response.body = lockPropBody(n);
            return;
        }
        // Locking again what one holds already changes nothing: time, timeout and token stay as
        // they are and are only reported. An expired lock is not active and is overwritten as if
        // there were none.
        if (!mine) {
            bool typeOk = false;
            const int type = request.header("X-User-Lock-Type").trimmed().toInt(&typeOk);
            LockInfo &l = n->lock;
            l.locked = true;
            l.ownerType = typeOk ? type : 0;
            l.owner = user;
            l.ownerDisplayName = _model->user(user)->displayName;
            l.editor.clear();
            l.time = QDateTime::currentSecsSinceEpoch();
            // In seconds, as lockActive() adds it to the lock's time: half an hour.
            l.timeout = 1800;
            QByteArray raw(16, Qt::Uninitialized);
            // Four 32-bit words fill the 16 bytes exactly and give a token of 32 hex digits. Both
            // numbers have to change together.
            QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), 4);
            l.token = QString::fromLatin1(raw.toHex());
            // Listings of the folder must show the new lock.
            _model->touch(user, parentPath(path));
        }
        response.status = 200;
        response.body = lockPropBody(n);
        return;
    }
    // There is nothing to release, which differs from a lock held by someone else: 412 here, 423
    // below.
    if (!active) {
        response.status = 412;
        response.body = lockPropBody(n);
        return;
    }
    if (!mine) {
        response.status = 423;
        response.body = lockPropBody(n);
        return;
    }
    // Resets all fields at once, token and editor included, and touches the parent for the same
    // reason as when locking.
    n->lock = LockInfo();
    _model->touch(user, parentPath(path));
    response.status = 200;
    response.body = lockPropBody(n);
}

void Server::handleUploads(const Request &request, Response &response, const QString &user)
{
    const QString rest = ServerModel::cleanPath(request.path().mid(uploadsRoot.size()));
    const QStringList parts = rest.split(QLatin1Char('/'));
    if (parts.value(0) != user) {
        sabreError(response, 403, "Sabre\\DAV\\Exception\\Forbidden", QStringLiteral("Access to another user's uploads is forbidden"));
        return;
    }
    // Two segments name the upload folder, three a member of it. Anything deeper or shorter is no
    // upload.
    if (parts.size() < 2 || parts.size() > 3) {
        sabreError(response, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("No such upload"));
        return;
    }
    const QString key = user + QLatin1Char('/') + parts[1];
    const QString member = parts.value(2);
    const QByteArray &m = request.method;
    auto it = _uploadFolders.find(key);
    const QByteArray folderHref = "/remote.php/dav/uploads/" + QUrl::toPercentEncoding(user) + '/' + QUrl::toPercentEncoding(parts[1]);

    if (m == "MKCOL" && member.isEmpty()) {
        if (it != _uploadFolders.end()) {
            sabreError(response, 405, "Sabre\\DAV\\Exception\\MethodNotAllowed", QStringLiteral("The upload folder already exists"));
            return;
        }
        UploadFolder folder;
        folder.user = user;
        folder.destination = request.header("Destination");
        bool ok = false;
        // -1 stands for a length that was not announced or cannot be read: the space check below
        // lets it pass, the joiner gets no buffer in advance, and the MOVE skips its comparison.
        folder.totalLength = request.header("FR-Total-Length").toLongLong(&ok);
        if (!ok) {
            folder.totalLength = -1;
        }
        const qint64 free = _model->freeBytes(user);
        // A negative number of free bytes means that no limit is applied. Refusing here spares the
        // client the sending of chunks that could not be stored at the end.
        if (free >= 0 && folder.totalLength > free) {
            sabreError(response, 507, "Sabre\\DAV\\Exception\\InsufficientStorage", QStringLiteral("Insufficient space"));
            return;
        }
        // The joiner's thread starts here and lives until the MOVE finishes it or the last holder
        // of the joiner lets go.
        folder.joiner = std::make_shared<ChunkJoiner>(folder.totalLength);
        _uploadFolders.insert(key, folder);
        response.status = 201;
        return;
    }
    // The methods below all use the folder that was found, so this test has to stay ahead of them
    // and behind the MKCOL that creates it.
    if (it == _uploadFolders.end()) {
        sabreError(response, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("Upload folder not found"));
        return;
    }
    if (m == "PUT" && !member.isEmpty()) {
        const qint64 free = _model->freeBytes(user);
        qint64 stored = 0;
        for (const QByteArray &c : std::as_const(it->chunks)) {
            stored += c.size();
        }
        // Counts the chunks kept so far and the new body together, as they do not yet show in the
        // user's files. With 100 bytes free and 80 stored, a chunk of 30 is refused.
        if (free >= 0 && stored + request.body.size() > free) {
            sabreError(response, 507, "Sabre\\DAV\\Exception\\InsufficientStorage", QStringLiteral("Insufficient space"));
            return;
        }
        const bool existed = it->chunks.contains(member);
        // The joiner is compared as well as the name: a folder that was deleted and created again
        // under the same name has another buffer, and the body was then read into the old one.
        const bool inPlace = request.placement && request.placement->upload == it->joiner.get() && request.placement->member == member;
        if (inPlace) {
            request.placement->stored = true;
        }
        it->chunks.insert(member, request.body);
        if (it->joiner) {
            // A replaced chunk is first taken out and then announced as new. If it was still
            // waiting, the new bytes simply take its place; if it was joined already, the join is
            // given up.
            if (existed) {
                it->joiner->removed(member);
            }
            it->joiner->stored(member, it->chunks);
        }
        response.status = existed ? 204 : 201;
        return;
    }
    if (m == "DELETE") {
        // Removes all chunks together with the folder. Bodies still being read hold the joiner
        // themselves, so their memory stays valid.
        if (member.isEmpty()) {
            _uploadFolders.erase(it);
        } else if (it->chunks.remove(member) == 0) {
            sabreError(response, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("Chunk not found"));
            return;
        } else if (it->joiner) {
            it->joiner->removed(member);
        }
        response.status = 204;
        return;
    }
    if (m == "PROPFIND") {
        QList<PropName> props;
        parsePropfindBody(request.body, &props);
        if (props.isEmpty()) {
            props = {{davNs, "resourcetype"}, {davNs, "getcontentlength"}};
        }
        QByteArray out = multistatusHead();
        appendResponse(out, folderHref + '/', props, [](const PropName &p) -> std::optional<QByteArray> {
            if (p.ns == davNs && p.name == "resourcetype") {
                return QByteArray("<d:collection/>");
            }
            return std::nullopt;
        });
        // Any depth but "0" lists the chunks, which lets a client find out what has arrived. Their
        // names are sorted as text, so "10" comes before "9" unless they are padded with zeros.
        if (request.header("Depth").trimmed() != "0") {
            QStringList names = it->chunks.keys();
            names.sort();
            for (const QString &name : std::as_const(names)) {
                const qint64 size = it->chunks.value(name).size();
                appendResponse(out, folderHref + '/' + QUrl::toPercentEncoding(name), props, [size](const PropName &p) -> std::optional<QByteArray> {
                    if (p.ns == davNs && p.name == "resourcetype") {
                        return QByteArray();
                    }
                    if (p.ns == davNs && p.name == "getcontentlength") {
                        return QByteArray::number(size);
                    }
                    return std::nullopt;
                });
            }
        }
        out += "</d:multistatus>\n";
        response.status = 207;
        response.setHeader("Content-Type", "application/xml; charset=utf-8");
        response.body = out;
        return;
    }
    if (m == "MOVE" && member == QLatin1String(".file")) {
        bool ok = false;
        const QString to = destinationPath(request, user, &ok);
        if (!ok || to.isEmpty()) {
            sabreError(response, 400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("The Destination header is missing or outside the user's files"));
            return;
        }
        // The target's lock, ETag and permission are checked before any joining, so a refusal
        // costs little and leaves the chunks where they are.
        if (!checkWritable(request, response, user, to)) {
            return;
        }
        QElapsedTimer moveTimer;
        moveTimer.start();
        if (request.header("Overwrite").trimmed().toUpper() == "F" && _model->node(user, to)) {
            sabreError(response, 412, "Sabre\\DAV\\Exception\\PreconditionFailed",
                QStringLiteral("The destination node already exists, and the overwrite header is set to false"));
            return;
        }
        // Chunks are assembled in the order of their names (zero-padded numbers).
        QStringList names = it->chunks.keys();
        // Numbers are compared by value, so "9" comes before "10" even without leading zeros; if
        // either name is not a number, both are compared as text.
        std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
            bool okA = false;
            bool okB = false;
            const qint64 na = a.toLongLong(&okA);
            const qint64 nb = b.toLongLong(&okB);
            if (okA && okB) {
                return na < nb;
            }
            return a < b;
        });
        QList<QByteArray> chunks;
        qint64 assembled = 0;
        for (const QString &name : std::as_const(names)) {
            // Byte arrays share their data when copied, so this list costs no second copy of the
            // file.
            chunks.append(it->chunks.value(name));
            assembled += chunks.last().size();
        }
        const QByteArray checksumHeader = request.header("FR-Checksum");
        const QByteArray checksumType = checksumHeader.left(checksumHeader.indexOf(':')).toUpper();
        bool checksumOk = true;
        QByteArray data;
        QByteArray dataSha1;
        ChunkJoiner *joiner = it->joiner.get();
        // The join made ahead counts only if it took exactly these chunks in this order: one that
        // is missing, waiting behind a gap or added since makes the lists differ. Its digest is a
        // SHA1, so a checksum of another type needs a pass over the bytes.
        const bool joinedAhead = joiner && !joiner->broken && joiner->taken == names && (checksumHeader.isEmpty() || checksumType == "SHA1");
        if (joinedAhead) {
            // Joined and hashed while the chunks came in.
            joiner->finish();
            // Read only after finish(), since before it the thread might still be writing to the
            // buffer or feeding the digest.
            data = joiner->file();
            // Also the file's checksum when the client sends none: not hashed again.
            dataSha1 = QByteArray::fromHex(joiner->sha1Hex());
            if (!checksumHeader.isEmpty()) {
                checksumOk = joiner->sha1Hex().compare(checksumHeader.mid(checksumHeader.indexOf(':') + 1).trimmed(), Qt::CaseInsensitive) == 0;
            }
        } else {
            // The chunks are checked against the checksum on a thread of their own while they are joined.
            std::thread check([&chunks, &checksumHeader, &checksumOk] {
                // The thread only reads the chunks and the header, and so does the joining beside
                // it with the chunks, so they need no lock.
                checksumOk = checksumMatches(checksumHeader, [&chunks](const ByteSink &add) {
                    for (const QByteArray &chunk : std::as_const(chunks)) {
                        add(chunk.constData(), chunk.size());
                    }
                });
            });
            reserveForJoin(&data, assembled);
            for (const QByteArray &chunk : std::as_const(chunks)) {
                data += chunk;
            }
            // Has to come before checksumOk is read and before a return could end the life of the
            // variables the thread refers to.
            check.join();
        }
        bool totalOk = false;
        qint64 total = request.header("FR-Total-Length").toLongLong(&totalOk);
        // A length sent with the MOVE wins over the one announced when the folder was created, and
        // if neither is given nothing is compared.
        if (!totalOk) {
            total = it->totalLength;
        }
        if (total >= 0 && total != data.size()) {
            sabreError(response, 400, "Sabre\\DAV\\Exception\\BadRequest",
                QStringLiteral("Expected filesize of %1 bytes but read (from the chunks) %2 bytes").arg(total).arg(data.size()));
            return;
        }
        if (!checksumOk) {
            sabreError(response, 400, "Sabre\\DAV\\Exception\\BadRequest",
                QStringLiteral("The computed checksum does not match the one received from the client."));
            return;
        }
        const qint64 joinedMs = moveTimer.elapsed();
        // Passes true because the checksum was dealt with above, and hands on the digest for the
        // model. That digest is empty when the chunks were joined here.
        storeUpload(request, response, user, to, data, checksumHeader, true, dataSha1);
        const qint64 storedMs = moveTimer.elapsed();
        // Chunks are dropped only after success, so a failed MOVE can be repeated. A chunk stored
        // after such a failure marks the finished join as broken, and the next MOVE joins the
        // chunks itself.
        if (response.status < 300) {
            _uploadFolders.remove(key);
        }
        // Where a chunked upload's MOVE spends its time (brimvale.devserver.dav.debug=true).
        qCDebug(lcDevDav) << "MOVE of" << names.size() << "chunks" << (joinedAhead ? "joined as they came" : "joined at the MOVE") << "("
                          << (joiner ? joiner->readInPlace : 0) << "read in place):" << data.size() << "bytes joined after" << joinedMs << "ms, stored after" << storedMs
                          << "ms, the upload folder released after" << moveTimer.elapsed() << "ms";
        return;
    }
    sabreError(response, 405, "Sabre\\DAV\\Exception\\MethodNotAllowed", QStringLiteral("Method not allowed in an upload folder"));
}

void Server::handleBulk(const Request &request, Response &response, const QString &user)
{
    const QByteArray contentType = request.header("Content-Type");
    static const QRegularExpression boundaryRe(QStringLiteral("boundary=\"?([^\";]+)\"?"));
    const auto bm = boundaryRe.match(QString::fromLatin1(contentType));
    // Checks the frame of the whole request first. From here on each part is treated like a small
    // PUT with its own result, and a part that fails does not stop the others.
    if (!contentType.startsWith("multipart/related") || !bm.hasMatch()) {
        sabreError(response, 400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("Expected a multipart/related body with a boundary"));
        return;
    }
    const QByteArray delimiter = "--" + bm.captured(1).toLatin1();
    const QByteArray &body = request.body;
    qsizetype pos = body.indexOf(delimiter);
    QJsonObject result;
    while (pos >= 0) {
        pos += delimiter.size();
        // After a delimiter comes either "--", which ends the body, or a line break and the next
        // part. Anything else is an error for the request as a whole, though parts handled before
        // it stay stored.
        if (body.mid(pos, 2) == "--") {
            break; // the closing delimiter
        }
        if (body.mid(pos, 2) != "\r\n") {
            sabreError(response, 400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("Malformed multipart body"));
            return;
        }
        pos += 2;
        const qsizetype headerEnd = body.indexOf("\r\n\r\n", pos);
        if (headerEnd < 0) {
            sabreError(response, 400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("Malformed multipart part headers"));
            return;
        }
        // A request made up from the part's own headers, so that checkWritable() applies the
        // If-Match and If headers of this file and not those of the whole body.
        Request part;
        part.method = "PUT";
        // Splitting at the line feed leaves a carriage return at the end of each header, which
        // trimmed() takes off. A line without a name before its colon is skipped.
        for (const QByteArray &line : body.mid(pos, headerEnd - pos).split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0) {
                part.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            }
        }
        pos = headerEnd + 4;
        bool lengthOk = false;
        const qint64 length = part.header("Content-Length").toLongLong(&lengthOk);
        qsizetype next;
        // A length that fits takes the part by count, so its content may contain the delimiter's
        // own bytes: the search for the next delimiter begins only behind it. If none follows,
        // this part is the last one handled.
        if (lengthOk && length >= 0 && pos + length <= body.size()) {
            part.body = body.mid(pos, length);
            next = body.indexOf(delimiter, pos + length);
        } else {
            next = body.indexOf(QByteArray("\r\n" + delimiter), pos);
            if (next < 0) {
                sabreError(response, 400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("Unterminated multipart part"));
                return;
            }
            part.body = body.mid(pos, next - pos);
        }
        pos = next;

        const QString rawPath = QString::fromUtf8(part.header("X-File-Path"));
        const QString path = ServerModel::cleanPath(rawPath);
        // Results are filed under the path as the client sent it, not the cleaned one, so that the
        // client can match them to its files. Two parts with the same path leave only the later
        // result.
        auto fail = [&](const QString &message) {
            result.insert(rawPath, QJsonObject{{QStringLiteral("error"), true}, {QStringLiteral("message"), message}});
        };
        if (path.isEmpty()) {
            fail(QStringLiteral("Missing or invalid X-File-Path"));
            continue;
        }
        const QByteArray md5 = part.header("X-File-MD5");
        // The part's MD5 comes as a bare value and is given the type that checksumMatches()
        // expects. A general checksum header is tested as well, and both must hold when both are
        // sent.
        if (!md5.isEmpty() && !checksumMatches("MD5:" + md5, part.body)) {
            fail(QStringLiteral("Computed md5 hash is incorrect."));
            continue;
        }
        if (!checksumMatches(part.header("FR-Checksum"), part.body)) {
            fail(QStringLiteral("The computed checksum does not match the one received from the client."));
            continue;
        }
        // Takes the error that the checks would otherwise write into the answer for the whole
        // request. Of it only the status is used, in the message for this part.
        Response partResponse;
        if (!checkName(partResponse, path)) {
            fail(QStringLiteral("Invalid file name: ") + path);
            continue;
        }
        if (!checkWritable(part, partResponse, user, path)) {
            fail(QStringLiteral("Precondition failed or item locked (%1)").arg(partResponse.status));
            continue;
        }
        bool mtimeOk = false;
        const qint64 mtime = part.header("X-File-Mtime").toLongLong(&mtimeOk);
        Node *n = nullptr;
        const OpResult r = _model->putFile(user, path, part.body, mtimeOk ? mtime : 0, part.header("FR-Checksum"), &n);
        if (!r.ok()) {
            fail(r.message);
            continue;
        }
        const QString fileId = _model->formatFileId(n->fileId);
        // The ETag goes out bare here, without the quotes it has in headers, and the file id is
        // given under two names.
        QJsonObject ok{{QStringLiteral("error"), false}, {QStringLiteral("etag"), QString::fromLatin1(n->etag)},
            {QStringLiteral("fileid"), fileId}, {QStringLiteral("FR-FileID"), fileId},
            {QStringLiteral("permissions"), n->effectivePermissions()}};
        if (mtimeOk) {
            ok.insert(QStringLiteral("X-FR-MTime"), QStringLiteral("accepted"));
        }
        result.insert(rawPath, ok);
    }
    // The request as a whole succeeds even if each part failed; clients have to read the error
    // flag of each entry.
    response.status = 200;
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    response.body = QJsonDocument(result).toJson(QJsonDocument::Compact);
}

}
