// The development server's WebDAV rules, as the client relies on them:
// listings, ETags, ranges, uploads in all three forms, moves, deletions, locks.

#include "devserverfixture.h"

#include "libsync/network/davnamespaces.h"
#include "testutils/testmain.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QXmlStreamReader>
#include <QtNetwork/QHttpMultiPart>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace DevServerTest;

namespace {

// The body the client's listing sends for these properties.
QByteArray propfindBody(const QList<QByteArray> &props)
{
    // The document declares two prefixes up front, "d" for DAV: and "fr" for the ferrow namespace.
    // The loop below may write these two prefixes without declaring them again.
    QByteArray body = QByteArray("<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\" xmlns:fr=\"") + FRW::DavNamespaces::ferrow + "\">\n  <d:prop>\n";
    for (const QByteArray &p : props) {
        // The last colon is the split point because a namespace may contain colons of its own. A
        // property is passed as namespace, colon, local name; a bare name such as "getetag" has no
        // colon and is taken as a DAV: property.
        const int colon = p.lastIndexOf(':');
        if (colon < 0) {
            body += "    <d:" + p + " />\n";
        } else if (p.left(colon) == FRW::DavNamespaces::ferrow) {
            body += "    <fr:" + p.mid(colon + 1) + " />\n";
        } else {
            // A namespace without a prefix in the root element is declared on the property element
            // itself, as its default namespace, so any namespace can be asked for without changing
            // the header.
            body += "    <" + p.mid(colon + 1) + " xmlns=\"" + p.left(colon) + "\" />\n";
        }
    }
    return body + "  </d:prop>\n</d:propfind>\n";
}

// One response element of a multistatus answer. The same property name can land in either member,
// so a test can tell "answered with an empty value" (in ok) from "answered as not found" (in
// missing).
struct Entry
{
    QString href;
    QMap<QString, QString> ok; // "ns name" -> inner XML text, from the 200 propstat
    QStringList missing; // "ns name" of the 404 propstat
};

// Reads the answer in one forward pass. Inside a propstat the prop element comes before its
// status, so the properties are held in props and names until the status tells which member of the
// Entry they belong to. A response element has to open before any href or status, since both write
// to the last Entry.
QList<Entry> parseMultistatus(const QByteArray &xml)
{
    QList<Entry> out;
    QXmlStreamReader r(xml);
    bool in200 = false;
    QMap<QString, QString> props;
    QStringList names;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement() && r.namespaceUri() == QLatin1String("DAV:") && r.name() == QLatin1String("response")) {
            out.append(Entry());
        } else if (r.isStartElement() && r.namespaceUri() == QLatin1String("DAV:") && r.name() == QLatin1String("href")) {
            out.last().href = r.readElementText();
        } else if (r.isStartElement() && r.namespaceUri() == QLatin1String("DAV:") && r.name() == QLatin1String("prop")) {
            // Both holders start afresh with each prop element; otherwise the names of the 200
            // propstat would also be counted as missing when the 404 propstat of the same response
            // follows.
            props.clear();
            names.clear();
            while (!(r.isEndElement() && r.name() == QLatin1String("prop"))) {
                r.readNext();
                if (r.isStartElement()) {
                    // The key uses the namespace URI, not the prefix, so the tests don't depend on
                    // which prefixes the server picks.
                    const QString key = r.namespaceUri().toString() + QLatin1Char(' ') + r.name().toString();
                    QString text;
                    // Counts the elements open inside the property. For a share-types element
                    // holding one share-type it goes 0, 1, 0, and the property's own end tag takes
                    // it to -1, which ends the loop. An empty property reaches -1 at once and
                    // keeps an empty text.
                    int depth = 0;
                    while (true) {
                        r.readNext();
                        if (r.isStartElement()) {
                            // Nested tags are written back with their local name alone, without
                            // prefix or attributes. This is why the expected values in the tests
                            // are plain, such as a collection element for a folder's resourcetype.
                            text += QLatin1Char('<') + r.name().toString() + QLatin1Char('>');
                            ++depth;
                        } else if (r.isEndElement()) {
                            if (--depth < 0) {
                                break;
                            }
                            text += QStringLiteral("</") + r.name().toString() + QLatin1Char('>');
                        } else if (r.isCharacters()) {
                            // The reader has already resolved entities here, so an ETag sent with
                            // escaped quotes is compared with real quote characters.
                            text += r.text();
                        }
                    }
                    props.insert(key, text);
                    names.append(key);
                }
            }
        } else if (r.isStartElement() && r.name() == QLatin1String("status")) {
            // Reading the status text moves the reader past the element, and the result files the
            // properties gathered just before it.
            in200 = r.readElementText().startsWith(QLatin1String("HTTP/1.1 200"));
            if (in200) {
                // The 200 properties replace what the Entry held, while the names of other
                // propstats are added up. A response with several failing propstats therefore ends
                // with all their names in missing.
                out.last().ok = props;
            } else {
                out.last().missing += names;
            }
        }
    }
    return out;
}

// Key prefixes for looking up values in Entry. The trailing blank matches the separator that
// parseMultistatus puts between namespace and name, so fr + "size" gives a complete key.
const QString fr = QString::fromLatin1(FRW::DavNamespaces::ferrow) + QLatin1Char(' ');
const QString bv = QString::fromLatin1(FRW::DavNamespaces::brimvale) + QLatin1Char(' ');
const QString d = QStringLiteral("DAV: ");

}

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data", if there is one. Each test run builds its own InProcess, so no files, locks or
// settings carry over from one row or test to the next. Requests go through s.alice or send, while
// s.model prepares or inspects the server's state without a request.
class TestDevserverWebdavRules : public QObject
{
    Q_OBJECT

private slots:
    // Creates a folder and a file over HTTP, then lists the root and the folder with one property
    // set and checks each value in the exact text form expected. The same body is used for all
    // three listings, so differences come from the item and the depth.
    void listingHasTheClientsPropertiesAndFormats()
    {
        InProcess s;
        QVERIFY(s.alice("MKCOL", s.dav(QStringLiteral("Folder%20A"))).status == 201);
        // The name holds "#", "?" and a blank in encoded form. Left bare, "#" would start a
        // fragment and "?" a query, and the server would see a shorter path.
        QCOMPARE(s.alice("PUT", s.dav(QStringLiteral("Folder%20A/a%23b%3Fc%20d.txt")), {{"X-FR-Mtime", "1700000000"}}, "hello").status, 201);
        // Only the folder is shared. The permissions check on the folder looks for an "S", and the
        // file inside is later expected without one.
        s.model.setShareTypes(QStringLiteral("alice"), QStringLiteral("Folder A"), {0, 3});

        const QByteArray f = FRW::DavNamespaces::ferrow;
        const QByteArray b = FRW::DavNamespaces::brimvale;
        const QByteArray body = propfindBody({"resourcetype", "getlastmodified", "getcontentlength", "getetag", "quota-available-bytes",
            "quota-used-bytes", f + ":size", f + ":id", f + ":fileid", f + ":downloadURL", f + ":dDC", f + ":permissions", f + ":checksums",
            b + ":is-encrypted", b + ":metadata-files-live-photo", b + ":share-attributes", f + ":share-types", b + ":lock",
            b + ":lock-owner", b + ":is-mount-root"});

        const Answer root = s.alice("PROPFIND", s.dav(QString()), {{"Depth", "1"}}, body);
        QCOMPARE(root.status, 207);
        QCOMPARE(root.header("Content-Type"), QByteArray("application/xml; charset=utf-8"));
        const QList<Entry> rootEntries = parseMultistatus(root.body);
        // Depth 1 covers the item itself and its direct children: the root comes first, then the
        // folder. The file inside the folder is one level too deep to appear here.
        QCOMPARE(rootEntries.size(), 2);
        QCOMPARE(rootEntries[0].href, QStringLiteral("/remote.php/dav/files/alice/"));
        QCOMPARE(rootEntries[1].href, QStringLiteral("/remote.php/dav/files/alice/Folder%20A/"));
        QCOMPARE(rootEntries[1].ok.value(fr + QStringLiteral("share-types")), QStringLiteral("<share-type>0</share-type><share-type>3</share-type>"));
        QVERIFY(rootEntries[1].ok.value(fr + QStringLiteral("permissions")).contains(QLatin1Char('S')));
        QCOMPARE(rootEntries[1].ok.value(d + QStringLiteral("resourcetype")), QStringLiteral("<collection></collection>"));
        // A folder's size is the sum of what it holds, here the five bytes of "hello".
        QCOMPARE(rootEntries[1].ok.value(fr + QStringLiteral("size")), QStringLiteral("5"));
        // This test sets no quota for the user, and the folder then reports -3 as the available
        // space.
        QCOMPARE(rootEntries[1].ok.value(d + QStringLiteral("quota-available-bytes")), QStringLiteral("-3"));

        const Answer folder = s.alice("PROPFIND", s.dav(QStringLiteral("Folder%20A")), {{"Depth", "1"}}, body);
        const QList<Entry> entries = parseMultistatus(folder.body);
        QCOMPARE(entries.size(), 2);
        // Entry 0 is the listed folder itself, so its one file is entry 1.
        const Entry &file = entries[1];
        // "#", "?" and the blank are percent-encoded in the href.
        QCOMPARE(file.href, QStringLiteral("/remote.php/dav/files/alice/Folder%20A/a%23b%3Fc%20d.txt"));
        // The X-FR-Mtime sent with the PUT, 1700000000 seconds since the epoch, in the HTTP date
        // form and in GMT.
        QCOMPARE(file.ok.value(d + QStringLiteral("getlastmodified")), QStringLiteral("Tue, 14 Nov 2023 22:13:20 GMT"));
        QCOMPARE(file.ok.value(d + QStringLiteral("getcontentlength")), QStringLiteral("5"));
        // The quotes are part of the property's value, as in the ETag header; what they enclose
        // must be lower-case hex digits.
        QVERIFY(QRegularExpression(QStringLiteral("^\"[0-9a-f]+\"$")).match(file.ok.value(d + QStringLiteral("getetag"))).hasMatch());
        const QString fileId = file.ok.value(fr + QStringLiteral("fileid"));
        QVERIFY(fileId.toLongLong() > 0);
        // The long id begins with the numeric file id padded with zeros to eight digits: a fileid
        // of 42 gives an id starting with "00000042". The check leaves open what follows the
        // digits.
        QVERIFY(file.ok.value(fr + QStringLiteral("id")).startsWith(fileId.rightJustified(8, QLatin1Char('0'))));
        QCOMPARE(file.ok.value(fr + QStringLiteral("permissions")), QStringLiteral("RGDNVW"));
        // The PUT carried no checksum, so this SHA1 was worked out by the server from the content.
        QCOMPARE(file.ok.value(fr + QStringLiteral("checksums")),
            QStringLiteral("<checksum>SHA1:%1</checksum>").arg(QString::fromLatin1(QCryptographicHash::hash("hello", QCryptographicHash::Sha1).toHex())));
        // An unlocked file still answers the lock property, with "0"; the owner of the lock is
        // what goes missing below.
        QCOMPARE(file.ok.value(bv + QStringLiteral("lock")), QStringLiteral("0"));
        QCOMPARE(file.ok.value(bv + QStringLiteral("is-encrypted")), QStringLiteral("0"));
        // Any value would mark a live photo, and an unlocked file has no owner: both are 404.
        QVERIFY(file.missing.contains(bv + QStringLiteral("metadata-files-live-photo")));
        QVERIFY(file.missing.contains(bv + QStringLiteral("lock-owner")));
        // The used quota was asked for as well, but a file doesn't have it, so it has to be listed
        // under the 404 propstat instead of being dropped.
        QVERIFY(file.missing.contains(d + QStringLiteral("quota-used-bytes")));

        // Depth 0 describes the folder alone, so its child must not appear.
        const Answer depth0 = s.alice("PROPFIND", s.dav(QStringLiteral("Folder%20A")), {{"Depth", "0"}}, body);
        QCOMPARE(parseMultistatus(depth0.body).size(), 1);
    }

    // Rows of path, depth and login with the status expected. The "no login" row asks for the same
    // tree as the logged-in user would, so the missing header alone accounts for its 401.
    void listingRefusals_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("depth");
        QTest::addColumn<bool>("withAuth");
        QTest::addColumn<int>("status");
        QTest::newRow("missing item") << QByteArray("remote.php/dav/files/alice/nope") << QByteArray("1") << true << 404;
        QTest::newRow("no login") << QByteArray("remote.php/dav/files/alice/") << QByteArray("1") << false << 401;
        QTest::newRow("another user's tree") << QByteArray("remote.php/dav/files/bob/") << QByteArray("1") << true << 403;
    }

    void listingRefusals()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, depth);
        QFETCH(bool, withAuth);
        QFETCH(int, status);
        InProcess s;
        // The headers are built by hand and sent with the plain send function, because one row
        // must go out without an Authorization header.
        QList<QPair<QByteArray, QByteArray>> headers{{"Depth", depth}};
        if (withAuth) {
            headers.append({"Authorization", s.aliceAuth});
        }
        const Answer a = send(s.nam, "PROPFIND", QUrl::fromEncoded("http://devserver.test/" + path), headers);
        QCOMPARE(a.status, status);
        if (status == 401) {
            // A 401 has to name the scheme, otherwise the client can't know which credentials to
            // answer with.
            QVERIFY(a.header("WWW-Authenticate").startsWith("Basic"));
        }
    }

    // Builds a tree three folders deep with files at two levels, and lists it once with infinite
    // depth allowed and once with it switched off on the same server.
    void infiniteDepthListsTheSubtreeUnlessRefused()
    {
        InProcess s;
        QVERIFY(s.model.mkdir(QStringLiteral("alice"), QStringLiteral("t")).ok());
        QVERIFY(s.model.mkdir(QStringLiteral("alice"), QStringLiteral("t/a")).ok());
        QVERIFY(s.model.mkdir(QStringLiteral("alice"), QStringLiteral("t/a/b")).ok());
        QVERIFY(s.model.putFile(QStringLiteral("alice"), QStringLiteral("t/a/b/deep.txt"), "x", 0).ok());
        QVERIFY(s.model.putFile(QStringLiteral("alice"), QStringLiteral("t/top.txt"), "y", 0).ok());
        // Lies beside the listed folder and must not show up in the result, which proves that the
        // listing stays inside "t".
        QVERIFY(s.model.putFile(QStringLiteral("alice"), QStringLiteral("elsewhere.txt"), "z", 0).ok());
        const Answer all = s.alice("PROPFIND", s.dav(QStringLiteral("t")), {{"Depth", "infinity"}}, QByteArray());
        QCOMPARE(all.status, 207);
        QStringList hrefs;
        for (const Entry &e : parseMultistatus(all.body)) {
            hrefs << e.href;
        }
        // Sorted before the comparison, so the test doesn't prescribe the order in which the
        // server walks the tree. Folders end in a slash and files don't.
        hrefs.sort();
        const QString base = QStringLiteral("/remote.php/dav/files/alice/t");
        QCOMPARE(hrefs, (QStringList{base + QStringLiteral("/"), base + QStringLiteral("/a/"), base + QStringLiteral("/a/b/"),
                            base + QStringLiteral("/a/b/deep.txt"), base + QStringLiteral("/top.txt")}));

        // Takes effect on the running server: the request that was answered with 207 above now has
        // to get 403.
        s.server.setInfiniteDepthAllowed(false);
        const Answer refused = s.alice("PROPFIND", s.dav(QStringLiteral("t")), {{"Depth", "infinity"}}, QByteArray());
        QCOMPARE(refused.status, 403);
    }

    // Checks the rule a sync client uses to find changes: a change gives new ETags to the item and
    // to all folders above it, and leaves siblings alone. The second half checks that a move keeps
    // file ids, so a moved file can be recognised.
    void etagsChangeUpTheTreeAndMovesKeepIds()
    {
        InProcess s;
        auto &m = s.model;
        const QString u = QStringLiteral("alice");
        QVERIFY(m.mkdir(u, QStringLiteral("a")).ok());
        QVERIFY(m.mkdir(u, QStringLiteral("a/b")).ok());
        QVERIFY(m.mkdir(u, QStringLiteral("c")).ok());
        QVERIFY(m.putFile(u, QStringLiteral("a/b/f"), "1", 0).ok());
        // The ETags are copied out before the change, because node() gives access to the live
        // entry, whose ETag is about to change.
        const QByteArray root = m.node(u, QString())->etag;
        const QByteArray a = m.node(u, QStringLiteral("a"))->etag;
        const QByteArray b = m.node(u, QStringLiteral("a/b"))->etag;
        const QByteArray c = m.node(u, QStringLiteral("c"))->etag;
        const QByteArray f = m.node(u, QStringLiteral("a/b/f"))->etag;
        const qint64 id = m.node(u, QStringLiteral("a/b/f"))->fileId;

        // The file exists, so the upload answers 204 instead of 201.
        QCOMPARE(s.alice("PUT", s.dav(QStringLiteral("a/b/f")), {}, "22").status, 204);
        QVERIFY(m.node(u, QStringLiteral("a/b/f"))->etag != f);
        QVERIFY(m.node(u, QStringLiteral("a/b"))->etag != b);
        QVERIFY(m.node(u, QStringLiteral("a"))->etag != a);
        QVERIFY(m.node(u, QString())->etag != root);
        // "c" is not on the path from the root to the changed file and must keep its ETag, or a
        // client would descend into it for nothing.
        QCOMPARE(m.node(u, QStringLiteral("c"))->etag, c);
        // Sizes follow the change up to the root as well: the content went from one byte to the
        // two bytes of "22", and the other folder is empty.
        QCOMPARE(m.node(u, QString())->size, 2);

        const QByteArray before = m.node(u, QStringLiteral("c"))->etag;
        // Moves a folder with a file inside and gives it a new name in the same step. The
        // Destination is a full URL here; further down it is a bare path, and both forms must
        // work.
        const Answer moved = s.alice("MOVE", s.dav(QStringLiteral("a/b")),
            {{"Destination", "http://devserver.test/remote.php/dav/files/alice/c/b2"}});
        QCOMPARE(moved.status, 201);
        QVERIFY(!m.node(u, QStringLiteral("a/b/f")));
        // The file was moved along with its parent folder and still has the id it was created
        // with.
        QCOMPARE(m.node(u, QStringLiteral("c/b2/f"))->fileId, id);
        QVERIFY(m.node(u, QStringLiteral("c"))->etag != before);
        QCOMPARE(s.alice("GET", s.dav(QStringLiteral("c/b2/f"))).body, QByteArray("22"));

        // Neither into itself nor onto a folder that holds it.
        QCOMPARE(s.alice("MOVE", s.dav(QStringLiteral("c")), {{"Destination", "/remote.php/dav/files/alice/c/b2/inner"}}).status, 409);
        // Overwrite T would normally replace the target, but here the target contains the source,
        // so replacing it would remove the very folder being moved.
        QCOMPARE(s.alice("MOVE", s.dav(QStringLiteral("c/b2")), {{"Destination", "/remote.php/dav/files/alice/c"}, {"Overwrite", "T"}}).status, 409);
        // Neither refused move may have touched the content.
        QCOMPARE(s.alice("GET", s.dav(QStringLiteral("c/b2/f"))).body, QByteArray("22"));
    }

    // The last column is what a GET of the target returns afterwards: "old" shows that a refused
    // move left the target alone, "new" that the source's content arrived. A missing Overwrite
    // header counts as T, and the status tells a replaced target (204) from a newly made one
    // (201).
    void moveHonoursOverwrite_data()
    {
        QTest::addColumn<QByteArray>("overwrite");
        QTest::addColumn<bool>("targetExists");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("targetContent");
        QTest::newRow("F onto existing") << QByteArray("F") << true << 412 << QByteArray("old");
        QTest::newRow("T onto existing") << QByteArray("T") << true << 204 << QByteArray("new");
        QTest::newRow("absent onto existing") << QByteArray() << true << 204 << QByteArray("new");
        QTest::newRow("F onto nothing") << QByteArray("F") << false << 201 << QByteArray("new");
    }

    void moveHonoursOverwrite()
    {
        QFETCH(QByteArray, overwrite);
        QFETCH(bool, targetExists);
        QFETCH(int, status);
        QFETCH(QByteArray, targetContent);
        InProcess s;
        s.model.putFile(QStringLiteral("alice"), QStringLiteral("src"), "new", 0);
        if (targetExists) {
            s.model.putFile(QStringLiteral("alice"), QStringLiteral("dst"), "old", 0);
        }
        QList<QPair<QByteArray, QByteArray>> headers{{"Destination", "/remote.php/dav/files/alice/dst"}};
        // An empty value stands for leaving the header out, which is a case of its own, not for
        // sending it empty.
        if (!overwrite.isEmpty()) {
            headers.append({"Overwrite", overwrite});
        }
        QCOMPARE(s.alice("MOVE", s.dav(QStringLiteral("src")), headers).status, status);
        QCOMPARE(s.alice("GET", s.dav(QStringLiteral("dst"))).body, targetContent);
        // The source may survive in the refused case alone; after a successful move it has to be
        // gone.
        QCOMPARE(s.model.node(QStringLiteral("alice"), QStringLiteral("src")) != nullptr, status == 412);
    }

    // The file has ten bytes at offsets 0 to 9, and both ends of a range are inclusive. "bytes=-3"
    // means the last three bytes, so it starts at 10 - 3 = 7. "bytes=10-" starts one past the last
    // byte and gets 416, with the real length in Content-Range so the client can correct itself.
    void getWithRanges_data()
    {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::newRow("whole") << QByteArray() << 200 << QByteArray("0123456789") << QByteArray();
        QTest::newRow("resume") << QByteArray("bytes=4-") << 206 << QByteArray("456789") << QByteArray("bytes 4-9/10");
        QTest::newRow("closed") << QByteArray("bytes=2-3") << 206 << QByteArray("23") << QByteArray("bytes 2-3/10");
        QTest::newRow("suffix") << QByteArray("bytes=-3") << 206 << QByteArray("789") << QByteArray("bytes 7-9/10");
        QTest::newRow("past the end") << QByteArray("bytes=10-") << 416 << QByteArray() << QByteArray("bytes */10");
    }

    void getWithRanges()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentRange);
        InProcess s;
        s.model.putFile(QStringLiteral("alice"), QStringLiteral("f"), "0123456789", 1700000000);
        // The "whole" row sends no Range header at all and expects no Content-Range in the answer.
        const Answer a = s.alice("GET", s.dav(QStringLiteral("f")), range.isEmpty() ? QList<QPair<QByteArray, QByteArray>>() : QList<QPair<QByteArray, QByteArray>>{{"Range", range}});
        QCOMPARE(a.status, status);
        QCOMPARE(a.body, body);
        QCOMPARE(a.header("Content-Range"), contentRange);
        if (status != 416) {
            // The model keeps the ETag bare; the quotes are added for the header. Partial answers
            // carry the ETag of the whole file, so a client resuming a download can see that it is
            // still the same version.
            const QByteArray etag = '"' + s.model.node(QStringLiteral("alice"), QStringLiteral("f"))->etag + '"';
            QCOMPARE(a.header("ETag"), etag);
            QCOMPARE(a.header("FR-ETag"), etag);
            QCOMPARE(a.header("Last-Modified"), QByteArray("Tue, 14 Nov 2023 22:13:20 GMT"));
        }
    }

    // Paths are percent-encoded as they appear in the URL. Each row adds at most one header to the
    // basic upload, and the name, the header or the state prepared in putRules decides the status.
    void putRules_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("headerName");
        QTest::addColumn<QByteArray>("headerValue");
        QTest::addColumn<int>("status");
        // The checksum of "data", the body putRules uploads in each row.
        const QByteArray sha = "SHA1:" + QCryptographicHash::hash("data", QCryptographicHash::Sha1).toHex();
        QTest::newRow("new file") << QByteArray("new") << QByteArray() << QByteArray() << 201;
        QTest::newRow("overwrite") << QByteArray("existing") << QByteArray() << QByteArray() << 204;
        QTest::newRow("matching checksum") << QByteArray("new") << QByteArray("FR-Checksum") << sha << 201;
        QTest::newRow("wrong checksum") << QByteArray("new") << QByteArray("FR-Checksum") << QByteArray("SHA1:0000") << 400;
        QTest::newRow("wrong adler32") << QByteArray("new") << QByteArray("FR-Checksum") << QByteArray("ADLER32:00000000") << 400;
        QTest::newRow("stale If-Match") << QByteArray("existing") << QByteArray("If-Match") << QByteArray("\"stale\"") << 412;
        // No file exists yet, so there is no ETag that could match and the condition fails just as
        // it does for a stale one.
        QTest::newRow("If-Match on a new file") << QByteArray("new") << QByteArray("If-Match") << QByteArray("\"x\"") << 412;
        QTest::newRow("missing parent") << QByteArray("nodir/new") << QByteArray() << QByteArray() << 409;
        QTest::newRow("onto a folder") << QByteArray("dir") << QByteArray() << QByteArray() << 405;
        QTest::newRow("read-only file") << QByteArray("readonly") << QByteArray() << QByteArray() << 403;
        // "X-Quota" is a marker for putRules, which sets a quota on the model when it sees it; it
        // is not sent as a header.
        QTest::newRow("over quota") << QByteArray("big") << QByteArray("X-Quota") << QByteArray() << 507;
        QTest::newRow("backslash in the name") << QByteArray("a%5Cb") << QByteArray() << QByteArray() << 400;
        QTest::newRow("control character") << QByteArray("a%01b") << QByteArray() << QByteArray() << 400;
        QTest::newRow("blocked name") << QByteArray(".htaccess") << QByteArray() << QByteArray() << 403;
    }

    // Prepares the same tree for all rows, sends one PUT, and then checks the stored file as well
    // as the answer, so a refusal that still wrote something would be noticed.
    void putRules()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, headerName);
        QFETCH(QByteArray, headerValue);
        QFETCH(int, status);
        InProcess s;
        const QString u = QStringLiteral("alice");
        s.model.putFile(u, QStringLiteral("existing"), "old", 0);
        s.model.putFile(u, QStringLiteral("readonly"), "old", 0);
        // The normal file permissions are "RGDNVW"; without the "W" the content can't be replaced.
        s.model.setPermissions(u, QStringLiteral("readonly"), QStringLiteral("RGDNV"));
        s.model.mkdir(u, QStringLiteral("dir"));
        QList<QPair<QByteArray, QByteArray>> headers{{"X-FR-Mtime", "1700000000"}};
        if (headerName == "X-Quota") {
            // The two files above already take 3 + 3 = 6 bytes, more than the quota of 5, so the
            // four bytes of the upload can't fit.
            s.model.setQuota(u, 5);
        } else if (!headerName.isEmpty()) {
            headers.append({headerName, headerValue});
        }
        const Answer a = s.alice("PUT", s.dav(QString::fromLatin1(path)), headers, "data");
        QCOMPARE(a.status, status);
        // The model knows files by their plain names while the row holds the encoded path, so
        // "a%5Cb" has to be decoded before the lookup.
        const DevServer::Node *n = s.model.node(u, QUrl::fromPercentEncoding(path));
        if (status < 300) {
            QCOMPARE(a.header("X-FR-MTime"), QByteArray("accepted"));
            QCOMPARE(a.header("ETag"), '"' + n->etag + '"');
            QCOMPARE(a.header("FR-FileId"), s.model.formatFileId(n->fileId).toLatin1());
            // The file carries the time the client sent, not the time of the upload; the
            // "accepted" header above is how the server says so.
            QCOMPARE(n->mtime, 1700000000);
            QCOMPARE(s.model.readFile(u, n), QByteArray("data"));
        } else {
            QVERIFY(a.header("ETag").isEmpty());
            // After a refusal there is either no such item, or it is the folder that was in the
            // way, or the file with its old content. The order of the tests matters: the pointer
            // and the folder flag are checked before the content is read.
            QVERIFY(!n || n->isDir || s.model.readFile(u, n) == "old");
            QVERIFY(a.body.contains("<s:exception>"));
            // Two kinds of row answer 400. The ones with a percent sign in the path are refused
            // for their name and must say InvalidPath; the wrong checksums have no percent sign
            // and are not held to that.
            if (status == 400 && path.contains('%')) {
                QVERIFY(a.body.contains("\\InvalidPath</s:exception>"));
            }
        }
    }

    // Follows one file through three states: uploaded as a conflict copy, overwritten as a plain
    // file, and asked for a checksum of another type.
    void conflictHeadersAndChecksumRecalculation()
    {
        InProcess s;
        QCOMPARE(s.alice("PUT", s.dav(QStringLiteral("c.txt")),
                     {{"FR-Conflict", "1"}, {"FR-ConflictBaseFileId", "00000042hz"}, {"FR-ConflictBaseMtime", "1600000000"}}, "conflict")
                     .status,
            201);
        // The conflict details have to come back unchanged on download, since another client
        // learns from them that the file is a conflict copy and which version it was based on.
        const Answer got = s.alice("GET", s.dav(QStringLiteral("c.txt")));
        QCOMPARE(got.header("FR-Conflict"), QByteArray("1"));
        QCOMPARE(got.header("FR-ConflictBaseFileId"), QByteArray("00000042hz"));
        QCOMPARE(got.header("FR-ConflictBaseMtime"), QByteArray("1600000000"));
        QCOMPARE(got.header("FR-Checksum"), "SHA1:" + QCryptographicHash::hash("conflict", QCryptographicHash::Sha1).toHex());
        // A plain overwrite is no conflict copy any more.
        QCOMPARE(s.alice("PUT", s.dav(QStringLiteral("c.txt")), {}, "resolved").status, 204);
        QVERIFY(s.alice("GET", s.dav(QStringLiteral("c.txt"))).header("FR-Conflict").isEmpty());

        // The sum is taken over the content now stored, "resolved", and returned in the header;
        // the file itself isn't uploaded again.
        const Answer recalculated = s.alice("PATCH", s.dav(QStringLiteral("c.txt")), {{"X-Recalculate-Hash", "MD5"}});
        QCOMPARE(recalculated.status, 200);
        QCOMPARE(recalculated.header("FR-Checksum"), "MD5:" + QCryptographicHash::hash("resolved", QCryptographicHash::Md5).toHex());
        // An algorithm the server doesn't know is refused, not silently replaced by another one.
        QCOMPARE(s.alice("PATCH", s.dav(QStringLiteral("c.txt")), {{"X-Recalculate-Hash", "CRC99"}}).status, 400);
    }

    // Uploads ten bytes in three numbered pieces, each a PUT to the target's name with a chunking
    // suffix. The file must appear, and an ETag be answered, with the piece that completes it and
    // not before.
    void numberedChunksAnswerAnEtagOnlyWhenComplete()
    {
        InProcess s;
        const QByteArray content = "aaaabbbbcc";
        const QByteArray checksum = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
        // Sent out of order, as parallel chunks arrive.
        const QList<int> order{1, 0, 2};
        for (int i : order) {
            QList<QPair<QByteArray, QByteArray>> headers{{"FR-Chunked", "1"}, {"FR-Total-Length", "10"}, {"X-FR-Mtime", "1700000000"}};
            // The checksum covers the whole content, not the piece, and travels with the piece
            // sent last.
            if (i == 2) {
                headers.append({"FR-Checksum", checksum});
            }
            // The last number in the name is the piece's index from 0, and the 3 before it matches
            // the three pieces sent. The content is cut every four bytes: index 0 is "aaaa", 1 is
            // "bbbb", and 2 starts at 8 and gets the remaining "cc".
            const Answer a = s.alice("PUT", s.dav(QStringLiteral("big.bin-chunking-4711-3-%1").arg(i)), headers, content.mid(i * 4, 4));
            QVERIFY(a.status == 201);
            // An ETag would tell the client that the file is stored, so the first two answers must
            // not have one.
            QCOMPARE(a.header("ETag").isEmpty(), i != 2);
            QCOMPARE(s.model.node(QStringLiteral("alice"), QStringLiteral("big.bin")) != nullptr, i == 2);
        }
        QCOMPARE(s.alice("GET", s.dav(QStringLiteral("big.bin"))).body, content);
        // The suffixed name serves the transfer and must not be left behind as a file.
        QVERIFY(!s.model.node(QStringLiteral("alice"), QStringLiteral("big.bin-chunking-4711-3-0")));
    }

    // Walks through an upload folder from start to end: create it, put chunks in, list them, fail
    // one MOVE, repeat it correctly, and find the folder gone.
    void uploadFolderAssemblesChunksOnMove()
    {
        InProcess s;
        const QUrl folder = InProcess::url(QStringLiteral("/remote.php/dav/uploads/alice/123456"));
        const QByteArray dest = "http://devserver.test/remote.php/dav/files/alice/target%20file.bin";
        QCOMPARE(s.alice("MKCOL", folder, {{"FR-Total-Length", "9"}, {"Destination", dest}}).status, 201);
        // The folder exists by now, and creating it again answers 405 as it does for a normal
        // folder.
        QCOMPARE(s.alice("MKCOL", folder).status, 405);
        // The second chunk goes first. Its offset of 5 is the length of the chunk "12345" that
        // belongs before it.
        QCOMPARE(s.alice("PUT", InProcess::url(QStringLiteral("/remote.php/dav/uploads/alice/123456/00002")), {{"FR-Chunk-Offset", "5"}}, "6789").status, 201);
        const Answer chunk1 = s.alice("PUT", InProcess::url(QStringLiteral("/remote.php/dav/uploads/alice/123456/00001")), {{"FR-Chunk-Offset", "0"}}, "12345");
        QCOMPARE(chunk1.status, 201);
        QVERIFY(chunk1.header("ETag").isEmpty());

        const Answer listing = s.alice("PROPFIND", folder, {{"Depth", "1"}}, propfindBody({"resourcetype", "getcontentlength"}));
        QCOMPARE(listing.status, 207);
        const QList<Entry> entries = parseMultistatus(listing.body);
        // The folder itself and two chunks. The chunk named 00001 is entry 1 although it was sent
        // second, so the list goes by name and not by arrival. A client reads names and sizes here
        // to find out what it can skip when it resumes.
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries[1].href, QStringLiteral("/remote.php/dav/uploads/alice/123456/00001"));
        QCOMPARE(entries[1].ok.value(d + QStringLiteral("getcontentlength")), QStringLiteral("5"));

        // A wrong total is refused and stores nothing; the chunks stay for a retry.
        const QUrl source = InProcess::url(QStringLiteral("/remote.php/dav/uploads/alice/123456/.file"));
        QCOMPARE(s.alice("MOVE", source, {{"Destination", dest}, {"FR-Total-Length", "10"}}).status, 400);
        QVERIFY(!s.model.node(QStringLiteral("alice"), QStringLiteral("target file.bin")));

        // The same chunks are used again, now with the right total of 5 + 4 = 9 bytes.
        const Answer moved = s.alice("MOVE", source, {{"Destination", dest}, {"FR-Total-Length", "9"}, {"X-FR-Mtime", "1700000000"}});
        QCOMPARE(moved.status, 201);
        const DevServer::Node *n = s.model.node(QStringLiteral("alice"), QStringLiteral("target file.bin"));
        QVERIFY(n);
        QCOMPARE(moved.header("FR-FileId"), s.model.formatFileId(n->fileId).toLatin1());
        // Unlike the chunks, the finished file has an ETag, so the client can record it without
        // listing the folder again.
        QCOMPARE(moved.header("ETag"), '"' + n->etag + '"');
        QCOMPARE(moved.header("X-FR-MTime"), QByteArray("accepted"));
        QCOMPARE(s.model.readFile(QStringLiteral("alice"), n), QByteArray("123456789"));
        // Without a checksum from the client the file gets the SHA1 of what was joined.
        QCOMPARE(n->checksum, "SHA1:" + QCryptographicHash::hash("123456789", QCryptographicHash::Sha1).toHex());
        // A successful MOVE uses up the upload folder, so there is nothing left to clean up or to
        // resume.
        QCOMPARE(s.alice("PROPFIND", folder, {{"Depth", "1"}}).status, 404);
        // Another user's upload folders are out of reach.
        QCOMPARE(s.alice("MKCOL", InProcess::url(QStringLiteral("/remote.php/dav/uploads/bob/1"))).status, 403);
    }

    // Each row lists the requests made on the upload folder and the content expected after the
    // MOVE. The chunk's name decides its place, and of two uploads under one name the later one
    // counts: with 00001 sent as "abc" and again as "xyz", the file starts with "xyz". Rows
    // "joined" and "waiting" differ in whether the chunks before the repeated one had already
    // arrived.
    void uploadFolderJoinsChunksWhateverTheirOrder_data()
    {
        QTest::addColumn<QStringList>("steps"); // "PUT name content" or "DELETE name"
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("in order") << QStringList{"PUT 00001 abc", "PUT 00002 def", "PUT 00003 gh"} << QByteArray("abcdefgh");
        QTest::newRow("out of order") << QStringList{"PUT 00003 gh", "PUT 00001 abc", "PUT 00002 def"} << QByteArray("abcdefgh");
        QTest::newRow("joined chunk replaced") << QStringList{"PUT 00001 abc", "PUT 00002 def", "PUT 00001 xyz", "PUT 00003 gh"}
                                              << QByteArray("xyzdefgh");
        QTest::newRow("joined chunk removed and sent again")
            << QStringList{"PUT 00001 abc", "DELETE 00001", "PUT 00002 def", "PUT 00001 ABC", "PUT 00003 gh"} << QByteArray("ABCdefgh");
        QTest::newRow("waiting chunk replaced") << QStringList{"PUT 00002 xxx", "PUT 00002 def", "PUT 00001 abc", "PUT 00003 gh"}
                                               << QByteArray("abcdefgh");
        // The folder announced 8 bytes; the MOVE's total is the one checked.
        QTest::newRow("more than announced") << QStringList{"PUT 00001 abc", "PUT 00002 def", "PUT 00003 ghij"} << QByteArray("abcdefghij");
        QTest::newRow("less than announced") << QStringList{"PUT 00001 abc", "PUT 00002 de"} << QByteArray("abcde");
    }

    // Replays the steps of a row and then moves twice, first with a wrong checksum and then with
    // the right one. The second MOVE works from the same folder, which also shows that a refused
    // one keeps the chunks.
    void uploadFolderJoinsChunksWhateverTheirOrder()
    {
        QFETCH(QStringList, steps);
        QFETCH(QByteArray, expected);
        InProcess s;
        const QString folder = QStringLiteral("/remote.php/dav/uploads/alice/77");
        const QByteArray dest = "http://devserver.test/remote.php/dav/files/alice/joined.bin";
        QCOMPARE(s.alice("MKCOL", InProcess::url(folder), {{"FR-Total-Length", "8"}, {"Destination", dest}}).status, 201);
        for (const QString &step : std::as_const(steps)) {
            // Steps are split at blanks, so the content of a chunk can't contain any. A DELETE
            // step has two parts, and the third is read for PUT alone.
            const QStringList parts = step.split(QLatin1Char(' '));
            const QUrl chunk = InProcess::url(folder + QLatin1Char('/') + parts[1]);
            // No chunk offset is sent here, which leaves the names as the one clue to the order.
            const int status = parts[0] == QLatin1String("PUT") ? s.alice("PUT", chunk, {}, parts[2].toLatin1()).status
                                                                : s.alice("DELETE", chunk).status;
            // Any 2xx will do, since the steps mix new chunks, replaced chunks and deletions; 201
            // / 100 and 204 / 100 both give 2 in integer division.
            QVERIFY2(status / 100 == 2, qPrintable(step));
        }
        const QUrl source = InProcess::url(folder + QStringLiteral("/.file"));
        const QByteArray wrong = "SHA1:" + QCryptographicHash::hash("abcdefgX", QCryptographicHash::Sha1).toHex();
        // The total is the real length of the expected content, such as 10 for "abcdefghij"
        // although 8 was announced. With the total correct, the first MOVE can fail on its
        // checksum alone.
        const QByteArray total = QByteArray::number(expected.size());
        QCOMPARE(s.alice("MOVE", source, {{"Destination", dest}, {"FR-Checksum", wrong}, {"FR-Total-Length", total}}).status, 400);
        QVERIFY(!s.model.node(QStringLiteral("alice"), QStringLiteral("joined.bin")));
        const QByteArray right = "SHA1:" + QCryptographicHash::hash(expected, QCryptographicHash::Sha1).toHex();
        QCOMPARE(s.alice("MOVE", source, {{"Destination", dest}, {"FR-Checksum", right}, {"FR-Total-Length", total}}).status, 201);
        const DevServer::Node *n = s.model.node(QStringLiteral("alice"), QStringLiteral("joined.bin"));
        QVERIFY(n);
        QCOMPARE(s.model.readFile(QStringLiteral("alice"), n), expected);
        QCOMPARE(n->checksum, right);
    }

    // Chunks of several MiB, out of order: the join and its SHA1 cover every byte.
    void uploadFolderJoinsLargeChunks()
    {
        InProcess s;
        // 24 MiB and one byte, so the last chunk is one byte longer than the others and the size
        // is no multiple of a block. The memory is left unset because the loop below writes each
        // byte.
        QByteArray expected(24 * 1024 * 1024 + 1, Qt::Uninitialized);
        for (qsizetype i = 0; i < expected.size(); ++i) {
            // The second term moves the pattern on by one every 4096 bytes: the byte at 0 is 0,
            // and at 4096 it is (28672 + 1) & 0xff = 1. Neighbouring blocks of that size therefore
            // differ.
            expected[i] = char((i * 7 + i / 4096) & 0xff);
        }
        const qsizetype third = 8 * 1024 * 1024;
        const QString folder = QStringLiteral("/remote.php/dav/uploads/alice/88");
        const QByteArray dest = "http://devserver.test/remote.php/dav/files/alice/large.bin";
        QCOMPARE(s.alice("MKCOL", InProcess::url(folder), {{"FR-Total-Length", QByteArray::number(expected.size())}, {"Destination", dest}}).status, 201);
        // The last chunk goes first and has to be kept until the two before it have arrived.
        for (const int number : {3, 1, 2}) {
            // Chunk 3 starts at 16 MiB, and a length of -1 takes all that is left, 8 MiB and one
            // byte. The others are exactly 8 MiB.
            const QByteArray part = expected.mid((number - 1) * third, number == 3 ? -1 : third);
            QCOMPARE(s.alice("PUT", InProcess::url(folder + QStringLiteral("/0000") + QString::number(number)), {}, part).status, 201);
        }
        const QByteArray right = "SHA1:" + QCryptographicHash::hash(expected, QCryptographicHash::Sha1).toHex();
        // No total is sent with this MOVE, so the checksum is what vouches for the joined content.
        QCOMPARE(s.alice("MOVE", InProcess::url(folder + QStringLiteral("/.file")), {{"Destination", dest}, {"FR-Checksum", right}}).status, 201);
        const DevServer::Node *n = s.model.node(QStringLiteral("alice"), QStringLiteral("large.bin"));
        QVERIFY(n);
        QVERIFY(s.model.readFile(QStringLiteral("alice"), n) == expected);
    }

    // Sends four files in one multipart request. The request as a whole succeeds, and the JSON
    // answer has one object per path, so a file that fails must not stop or undo the others.
    void bulkUploadAnswersPerFile()
    {
        InProcess s;
        s.model.putFile(QStringLiteral("alice"), QStringLiteral("old.txt"), "old", 0);
        auto *multi = new QHttpMultiPart(QHttpMultiPart::RelatedType);
        // Builds one part with the headers a file needs. The FR-Checksum is right for each of
        // them, so a row that is meant to fail does so because of its extra header.
        auto addPart = [multi](const QByteArray &path, const QByteArray &content, const QList<QPair<QByteArray, QByteArray>> &extra) {
            QHttpPart part;
            part.setRawHeader("Content-Length", QByteArray::number(content.size()));
            part.setRawHeader("Content-Type", "application/octet-stream");
            part.setRawHeader("FR-Checksum", "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
            for (const auto &h : extra) {
                part.setRawHeader(h.first, h.second);
            }
            part.setRawHeader("X-File-Mtime", "1700000000");
            part.setRawHeader("X-File-Path", path);
            part.setBody(content);
            multi->append(part);
        };
        // The content holds a line break followed by two dashes, like the start of a multipart
        // delimiter. It has to be stored whole and not cut off there.
        addPart("/new.txt", "first\r\n--not-a-boundary", {});
        addPart("/old.txt", "second", {{"If-Match", "\"stale\""}});
        // The MD5 given doesn't belong to "third", and the file must be refused although its
        // FR-Checksum is correct.
        addPart("/md5.txt", "third", {{"X-File-MD5", "00000000000000000000000000000000"}});
        // A part without content is a valid empty file, not an error.
        addPart("/empty.txt", QByteArray(), {});
        QNetworkRequest request(InProcess::url(QStringLiteral("/remote.php/dav/bulk")));
        request.setRawHeader("Authorization", s.aliceAuth);
        QNetworkReply *reply = s.nam.post(request, multi);
        // The parts have to live until the request is sent. As a child of the reply, the multipart
        // object is deleted together with it below.
        multi->setParent(reply);
        QSignalSpy done(reply, &QNetworkReply::finished);
        QVERIFY(done.wait());
        // Two of the four files fail, yet the HTTP status is 200: success has to be read per file
        // from the JSON.
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        delete reply;

        const QJsonObject ok = answer.value(QStringLiteral("/new.txt")).toObject();
        const DevServer::Node *n = s.model.node(QStringLiteral("alice"), QStringLiteral("new.txt"));
        QVERIFY(n);
        // The default of true makes the check fail if the entry or its "error" field is missing.
        // The failing files below use the default of false for the same reason.
        QCOMPARE(ok.value(QStringLiteral("error")).toBool(true), false);
        // Here the ETag is bare, without the quotes it has in HTTP headers.
        QCOMPARE(ok.value(QStringLiteral("etag")).toString().toLatin1(), n->etag);
        QCOMPARE(ok.value(QStringLiteral("fileid")).toString(), s.model.formatFileId(n->fileId));
        QCOMPARE(ok.value(QStringLiteral("FR-FileID")).toString(), s.model.formatFileId(n->fileId));
        QCOMPARE(ok.value(QStringLiteral("permissions")).toString(), QStringLiteral("RGDNVW"));
        QCOMPARE(ok.value(QStringLiteral("X-FR-MTime")).toString(), QStringLiteral("accepted"));
        QCOMPARE(s.model.readFile(QStringLiteral("alice"), n), QByteArray("first\r\n--not-a-boundary"));
        QCOMPARE(n->mtime, 1700000000);

        for (const char *failed : {"/old.txt", "/md5.txt"}) {
            const QJsonObject e = answer.value(QLatin1String(failed)).toObject();
            QCOMPARE(e.value(QStringLiteral("error")).toBool(), true);
            QVERIFY(!e.value(QStringLiteral("message")).toString().isEmpty());
        }
        // The stale If-Match protected the existing file, and the refused new file was not
        // created.
        QCOMPARE(s.model.readFile(QStringLiteral("alice"), s.model.node(QStringLiteral("alice"), QStringLiteral("old.txt"))), QByteArray("old"));
        QVERIFY(!s.model.node(QStringLiteral("alice"), QStringLiteral("md5.txt")));
        QCOMPARE(answer.value(QStringLiteral("/empty.txt")).toObject().value(QStringLiteral("error")).toBool(true), false);
    }

    // With asynchronous uploads on, a PUT answers 202 and the place to ask for its state instead
    // of an ETag. The file's id and ETag come with the final poll.
    void asynchronousUploadIsPolled()
    {
        InProcess s;
        s.server.setAsyncUploads(true, 1);
        const Answer put = s.alice("PUT", s.dav(QStringLiteral("slow.bin")), {}, "payload");
        QCOMPARE(put.status, 202);
        QVERIFY(put.header("ETag").isEmpty());
        const QByteArray location = put.header("FR-JobStatus-Location");
        // The location is a path without a host, which is why the polls below put the server's
        // address in front of it.
        QVERIFY(location.startsWith('/'));
        // With the setting of 1 above, the first poll still finds the job running and the second
        // finds it finished. Both polls ask the same address.
        const QJsonObject first = QJsonDocument::fromJson(s.alice("GET", QUrl::fromEncoded("http://devserver.test" + location)).body).object();
        QCOMPARE(first.value(QStringLiteral("status")).toString(), QStringLiteral("started"));
        const QJsonObject done = QJsonDocument::fromJson(s.alice("GET", QUrl::fromEncoded("http://devserver.test" + location)).body).object();
        const DevServer::Node *n = s.model.node(QStringLiteral("alice"), QStringLiteral("slow.bin"));
        QCOMPARE(done.value(QStringLiteral("status")).toString(), QStringLiteral("finished"));
        QCOMPARE(done.value(QStringLiteral("fileId")).toString(), s.model.formatFileId(n->fileId));
        // The job's ETag includes the quotes, unlike the one in a bulk upload's answer.
        QCOMPARE(done.value(QStringLiteral("ETag")).toString().toLatin1(), '"' + n->etag + '"');
        // The job belongs to its user.
        QCOMPARE(send(s.nam, "GET", QUrl::fromEncoded("http://devserver.test" + location), {{"Authorization", basic("bob", "bob-secret")}}).status, 404);
    }

    // Checks creating and deleting folders, and that the count of used bytes follows the content
    // of a deleted folder.
    void mkcolAndDelete()
    {
        InProcess s;
        const Answer made = s.alice("MKCOL", s.dav(QStringLiteral("d")));
        QCOMPARE(made.status, 201);
        QVERIFY(!made.header("FR-FileId").isEmpty());
        const Answer again = s.alice("MKCOL", s.dav(QStringLiteral("d")));
        QCOMPARE(again.status, 405);
        // The refusal still names the id of the existing folder, so a client that lost the first
        // answer can learn it without a listing.
        QCOMPARE(again.header("FR-FileId"), made.header("FR-FileId"));
        // Missing parents are not created on the way: "x" doesn't exist, so "x/y" is refused.
        QCOMPARE(s.alice("MKCOL", s.dav(QStringLiteral("x/y"))).status, 409);
        s.model.putFile(QStringLiteral("alice"), QStringLiteral("d/f"), "12345", 0);
        QCOMPARE(s.model.usedBytes(QStringLiteral("alice")), 5);
        // The folder isn't empty; deleting it takes the file inside along and gives its five bytes
        // back, as the checks below show.
        QCOMPARE(s.alice("DELETE", s.dav(QStringLiteral("d"))).status, 204);
        QCOMPARE(s.alice("DELETE", s.dav(QStringLiteral("d"))).status, 404);
        QVERIFY(!s.model.node(QStringLiteral("alice"), QStringLiteral("d/f")));
        QCOMPARE(s.model.usedBytes(QStringLiteral("alice")), 0);
        // ".." never climbs out of the user's tree.
        s.model.putFile(QStringLiteral("bob"), QStringLiteral("keep"), "b", 0);
        // Dot segments are refused before they can reach another tree.
        QCOMPARE(s.alice("DELETE", s.dav(QStringLiteral("../../bob/keep"))).status, 400);
        QVERIFY(s.model.node(QStringLiteral("bob"), QStringLiteral("keep")));
    }

    // Takes one file through the life of a lock: refusals before any lock, a token lock held by
    // its owner, a lock held by someone else, and the release. The X-User-Lock header goes with
    // each LOCK and UNLOCK.
    void locksGuardChanges()
    {
        InProcess s;
        const QString u = QStringLiteral("alice");
        s.model.putFile(u, QStringLiteral("doc.txt"), "v1", 0);
        const QByteArray etag = s.model.node(u, QStringLiteral("doc.txt"))->etag;
        const QByteArray parentEtag = s.model.node(u, QString())->etag;

        // There is no lock to release, so the precondition fails. The next request shows that a
        // lock isn't given on an outdated version either.
        QCOMPARE(s.alice("UNLOCK", s.dav(QStringLiteral("doc.txt")), {{"X-User-Lock", "1"}}).status, 412);
        QCOMPARE(s.alice("LOCK", s.dav(QStringLiteral("doc.txt")), {{"X-User-Lock", "1"}, {"If-Match", "\"stale\""}}).status, 412);

        const Answer locked = s.alice("LOCK", s.dav(QStringLiteral("doc.txt")),
            {{"X-User-Lock", "1"}, {"X-User-Lock-Type", "2"}, {"If-Match", '"' + etag + '"'}});
        QCOMPARE(locked.status, 200);
        QVERIFY(locked.body.contains("<bv:lock>1</bv:lock>"));
        QVERIFY(locked.body.contains("<bv:lock-owner>alice</bv:lock-owner>"));
        QVERIFY(locked.body.contains("<bv:lock-owner-displayname>Alice A.</bv:lock-owner-displayname>"));
        QVERIFY(locked.body.contains("<bv:lock-owner-type>2</bv:lock-owner-type>"));
        // Locking doesn't change the content, but the folder's ETag has to change, or clients that
        // compare ETags would never see the new lock state.
        QVERIFY(s.model.node(u, QString())->etag != parentEtag);
        const QString token = s.model.node(u, QStringLiteral("doc.txt"))->lock.token;
        QVERIFY(!token.isEmpty());

        // A token lock needs its token, even for its owner.
        QCOMPARE(s.alice("PUT", s.dav(QStringLiteral("doc.txt")), {}, "v2").status, 423);
        // The If header names the resource in angle brackets and then, in parentheses, the lock
        // token the client claims to hold. With it the same upload that got 423 goes through.
        const QByteArray ifHeader = "<http://devserver.test/remote.php/dav/files/alice/doc.txt> (<opaquelocktoken:" + token.toLatin1() + ">)";
        QCOMPARE(s.alice("PUT", s.dav(QStringLiteral("doc.txt")), {{"If", ifHeader}}, "v2").status, 204);

        // Someone else's lock: everything that changes the file is refused.
        DevServer::Node *n = s.model.node(u, QStringLiteral("doc.txt"));
        n->lock.owner = QStringLiteral("carol");
        // Type 0 turns it from a token lock into one that goes by its owner, which lets the
        // release below work without a token.
        n->lock.ownerType = 0;
        QCOMPARE(s.alice("PUT", s.dav(QStringLiteral("doc.txt")), {}, "v3").status, 423);
        QCOMPARE(s.alice("DELETE", s.dav(QStringLiteral("doc.txt"))).status, 423);
        QCOMPARE(s.alice("MOVE", s.dav(QStringLiteral("doc.txt")), {{"Destination", "/remote.php/dav/files/alice/x"}}).status, 423);
        const Answer taken = s.alice("LOCK", s.dav(QStringLiteral("doc.txt")), {{"X-User-Lock", "1"}});
        QCOMPARE(taken.status, 423);
        // The refusal tells who holds the lock, so a client can show the name instead of a bare
        // error.
        QVERIFY(taken.body.contains("<bv:lock-owner>carol</bv:lock-owner>"));
        QCOMPARE(s.alice("UNLOCK", s.dav(QStringLiteral("doc.txt")), {{"X-User-Lock", "1"}}).status, 423);

        // With the lock back in alice's name she can release it herself, and the answer reports
        // the new state as "0".
        n->lock.owner = u;
        const Answer unlocked = s.alice("UNLOCK", s.dav(QStringLiteral("doc.txt")), {{"X-User-Lock", "1"}});
        QCOMPARE(unlocked.status, 200);
        QVERIFY(unlocked.body.contains("<bv:lock>0</bv:lock>"));
        // The DELETE that was refused with 423 while the lock stood succeeds once it is gone.
        QCOMPARE(s.alice("DELETE", s.dav(QStringLiteral("doc.txt"))).status, 204);
    }
};

// The test class is declared in a .cpp file, so the code moc generates for its Q_OBJECT has to be
// included below, after the class is complete.
HALVIK_TEST_GUILESS_MAIN(TestDevserverWebdavRules)
#include "test_devserver_webdav_rules.moc"
