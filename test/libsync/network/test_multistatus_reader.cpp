// The quick multistatus reader against the XML stream reader: every answer,
// well formed or not, whole or in pieces, must give the same entries,
// properties, folders, file ids, sizes and the same refusal text.

#include "libsync/network/davnamespaces.h"
#include "libsync/network/lscoljob.h"

#include "devserver/server.h"
#include "devserver/servermodel.h"
#include "testutils/testmain.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QLoggingCategory>
#include <QtTest/QTest>

using namespace FRW;

namespace {

struct ReadOutcome
{
    bool ok = false;
    QString error;
    QList<QPair<QString, QMap<QString, QString>>> entries;
    QStringList subfolders;
    QStringList extra;
    QStringList dropped; // entries named "." or ".."
    bool quick = false;

    bool operator==(const ReadOutcome &o) const
    {
        return ok == o.ok && error == o.error && entries == o.entries && subfolders == o.subfolders && extra == o.extra
            && dropped == o.dropped;
    }
};

const QString folder = QStringLiteral("/dav/Folder");

// Reads body in pieces of pieceSize (0: whole) with the quick reader or the
// stream reader alone.
ReadOutcome read(const QByteArray &body, bool quick, qsizetype pieceSize = 0, const QString &expected = folder)
{
    ReadOutcome out;
    QHash<QString, ExtraFolderInfo> extra;
    LsColXMLParser parser;
    parser.setFastScanning(quick);
    QObject::connect(&parser, &LsColXMLParser::directoryListingIterated, [&out](const QString &name, const QMap<QString, QString> &props) {
        out.entries.append({name, props});
    });
    QObject::connect(&parser, &LsColXMLParser::directoryListingSubfolders, [&out](const QStringList &s) { out.subfolders = s; });
    QObject::connect(&parser, &LsColXMLParser::entryDroppedByName, [&out](const QString &name) { out.dropped << name; });
    parser.begin(&extra, expected);
    bool fine = true;
    if (pieceSize <= 0) {
        fine = parser.addData(body);
    } else {
        for (qsizetype at = 0; fine && at < body.size(); at += pieceSize) {
            fine = parser.addData(body.mid(at, pieceSize));
        }
    }
    out.ok = fine && parser.finish();
    out.error = parser.errorString();
    out.quick = parser.readQuickly();
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
        out.extra << it.key() + QLatin1Char('|') + QString::fromUtf8(it->fileId) + QLatin1Char('|') + QString::number(it->size);
    }
    out.extra.sort();
    return out;
}

QByteArray describe(const ReadOutcome &o)
{
    QByteArray text = "ok=" + QByteArray(o.ok ? "1" : "0") + " error=\"" + o.error.toUtf8() + "\" entries=" + QByteArray::number(o.entries.size());
    for (const auto &e : o.entries) {
        text += "\n  " + e.first.toUtf8();
        for (auto it = e.second.cbegin(); it != e.second.cend(); ++it) {
            text += " [" + it.key().toUtf8() + "=" + it.value().toUtf8() + "]";
        }
    }
    return text + "\n  folders: " + o.subfolders.join(QLatin1Char(',')).toUtf8();
}

// The stream reader's outcome against the quick reader's, whole and in pieces.
bool sameEitherWay(const QByteArray &body, QByteArray *why, bool *quick = nullptr, const QString &expected = folder)
{
    QList<qsizetype> pieces{0, 13, 4096};
    if (body.size() < 20000) {
        pieces << 1;
    }
    for (const qsizetype piece : pieces) {
        // The stream reader's errors may depend on where pieces end (it
        // decodes each piece whole): both readers get the same pieces.
        const ReadOutcome reference = read(body, false, piece, expected);
        const ReadOutcome quickly = read(body, true, piece, expected);
        if (!(quickly == reference)) {
            *why = "pieces of " + QByteArray::number(piece) + ":\nstream reader: " + describe(reference) + "\nquick reader: " + describe(quickly);
            return false;
        }
        if (quick && piece == 0) {
            *quick = quickly.quick;
        }
    }
    return true;
}

QByteArray readerResponse(const QByteArray &href, const QByteArray &props200, const QByteArray &props404 = QByteArray())
{
    QByteArray r = "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props200
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>";
    if (!props404.isEmpty()) {
        r += "<d:propstat><d:prop>" + props404 + "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>";
    }
    return r + "</d:response>\n";
}

QByteArray readerMultistatus(const QByteArray &responses)
{
    return "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:fr=\"http://ferrow.org/ns\" xmlns:bv=\"http://brimvale.org/ns\">\n"
        + responses + "</d:multistatus>\n";
}

const QByteArray folderEntry = readerResponse("/dav/Folder/", "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>&quot;f1&quot;</d:getetag>"
                                                       "<fr:size>120</fr:size><fr:fileid>00000007</fr:fileid>");

const QByteArray fileEntry = readerResponse("/dav/Folder/a%20file.txt",
    "<d:resourcetype/><d:getlastmodified>Tue, 15 Dec 2026 09:00:00 GMT</d:getlastmodified><d:getcontentlength>120</d:getcontentlength>"
    "<d:getetag>&quot;e1&quot;</d:getetag><fr:id>00000008hzx</fr:id><fr:fileid>8</fr:fileid><fr:permissions>RGDNVW</fr:permissions>"
    "<fr:checksums><fr:checksum>SHA1:0123abcd MD5:99</fr:checksum></fr:checksums>"
    "<fr:share-types><fr:share-type>0</fr:share-type><fr:share-type>3</fr:share-type></fr:share-types>"
    "<bv:lock>1</bv:lock><bv:lock-owner>bob</bv:lock-owner><bv:lock-owner-displayname>Bob &amp; Co</bv:lock-owner-displayname>"
    "<bv:lock-owner-type>0</bv:lock-owner-type><bv:lock-time>1700000000</bv:lock-time><bv:lock-timeout>1800</bv:lock-timeout>"
    "<bv:lock-token>opaquelocktoken:1234</bv:lock-token>",
    "<fr:downloadURL/><bv:is-encrypted/><d:quota-used-bytes/>");

// What the development server answers for a folder (depth 1 or infinity)
// with the sync's properties: files with odd names, shares, locks, checksums.
QByteArray devServerAnswer(DevServer::Server &server, const QString &path, const QByteArray &depth)
{
    QList<QByteArray> properties = LsColJob::defaultProperties(LsColJob::RootFolder, AccountPtr());
    const QByteArray bv = QByteArray(DavNamespaces::brimvale) + ':';
    properties << QByteArray(DavNamespaces::ferrow) + ":share-types";
    for (const char *name : {"lock", "lock-owner-displayname", "lock-owner", "lock-owner-type", "lock-owner-editor", "lock-time", "lock-timeout", "lock-token"}) {
        properties << bv + name;
    }
    DevServer::Request request;
    request.method = "PROPFIND";
    request.rawPath = QUrl::toPercentEncoding(QStringLiteral("/remote.php/dav/files/alice/") + path, "/");
    request.host = "127.0.0.1:1";
    request.headers = {{"Authorization", "Basic " + QByteArray("alice:alice-secret").toBase64()}, {"Depth", depth}};
    request.body = LsColJob::propfindBody(properties);
    const DevServer::Response answer = server.handle(request, "inprocess");
    return answer.body;
}

struct DevServerTree
{
    DevServer::ServerModel model;
    DevServer::Server server{&model};

    DevServerTree()
    {
        model.addUser(QStringLiteral("alice"), QStringLiteral("alice-secret"), QStringLiteral("Alice A."));
        const QString user = QStringLiteral("alice");
        model.mkdir(user, QStringLiteral("Docs"));
        model.mkdir(user, QStringLiteral("Docs/Sub folder"));
        const QStringList names{QStringLiteral("plain.txt"), QStringLiteral("a b&c.txt"), QStringLiteral("é ü ß.txt"), QStringLiteral("日本語.md"),
            QStringLiteral("#hash?q=1.txt"), QStringLiteral("emoji 😀.png"), QStringLiteral("<angle>'quote'\".txt"), QStringLiteral("100%.txt")};
        for (int i = 0; i < names.size(); ++i) {
            model.putFile(user, QStringLiteral("Docs/") + names[i], QByteArray(i * 7, 'x'), 1700000000 + i);
            model.putFile(user, QStringLiteral("Docs/Sub folder/") + names[i], QByteArray(i, 'y'), 1700000000 + i);
        }
        model.setShareTypes(user, QStringLiteral("Docs/plain.txt"), {0, 3});
        model.setPermissions(user, QStringLiteral("Docs/a b&c.txt"), QStringLiteral("RGD"));
        DevServer::Node *locked = model.node(user, QStringLiteral("Docs/日本語.md"));
        locked->lock = {true, 0, QStringLiteral("bob"), QStringLiteral("Bob & <Co>"), QStringLiteral("editor"), QDateTime::currentSecsSinceEpoch(), 3600,
            QStringLiteral("token-1")};
    }
};

}

class TestMultistatusReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Refusals are the point here: their warnings would fill the log.
        QLoggingCategory::setFilterRules(QStringLiteral("brimvale.sync.networkjob.lscol=false"));
    }

    void sameAsTheStreamReader_data()
    {
        QTest::addColumn<QByteArray>("body");
        // Whether the quick reader reads it to the end by itself.
        QTest::addColumn<bool>("quick");

        const QByteArray both = folderEntry + fileEntry;
        QTest::newRow("usual answer") << readerMultistatus(both) << true;
        QTest::newRow("no declaration, other prefix")
            << QByteArray("<D:multistatus xmlns:D='DAV:' xmlns:F='http://ferrow.org/ns'><D:response><D:href>/dav/Folder/</D:href><D:propstat>"
                          "<D:prop><F:size>3</F:size><D:resourcetype><D:collection /></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                          "</D:propstat></D:response></D:multistatus>")
            << true;
        QTest::newRow("default namespace, inner declarations")
            << QByteArray("<?xml version='1.0' encoding='UTF-8' standalone='yes'?><multistatus xmlns=\"DAV:\"><response><href>/dav/Folder/x</href>"
                          "<propstat><prop><getetag>e</getetag><size xmlns=\"http://ferrow.org/ns\">5</size><x:fileid xmlns:x='http://ferrow.org/ns'>9</x:fileid>"
                          "<resourcetype><collection/></resourcetype></prop><status>HTTP/1.1 200 OK</status></propstat></response>"
                          "<a:response xmlns:a=\"DAV:\"><a:href>/dav/Folder/y</a:href><a:propstat><a:prop><a:getetag>f</a:getetag></a:prop>"
                          "<a:status>HTTP/1.1 200 OK</a:status></a:propstat></a:response></multistatus>")
            << true;
        QTest::newRow("prefix bound elsewhere inside")
            << readerMultistatus("<d:response><d:href>/dav/Folder/x</d:href><d:propstat><d:prop xmlns:d=\"urn:other\"><d:getetag>e</d:getetag></d:prop>"
                           "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
                           "<d:response xmlns=\"\"><d:href>/dav/Folder/y</d:href><d:propstat><d:prop><getetag>g</getetag></d:prop>"
                           "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>")
            << true;
        QTest::newRow("undeclared d prefix")
            << QByteArray("<d:multistatus><d:response><d:href>/dav/Folder/</d:href></d:response></d:multistatus>") << true;
        QTest::newRow("references")
            << readerMultistatus(readerResponse("/dav/Folder/a&amp;b%20%C3%A9&#x20;&#65;", "<d:getetag>&quot;&lt;&gt;&apos;&amp;&#9731;&#x1F600;&#xe9;&quot;</d:getetag>"
                                                                              "<fr:permissions>&#x52;&#71;</fr:permissions>"))
            << true;
        QTest::newRow("CDATA and comments")
            << readerMultistatus(readerResponse("/dav/Folder/<!-- in the href -->c<![CDATA[%20d]]>",
                "<d:getetag><![CDATA[\"a<b>&amp;]]]]><![CDATA[>\"]]></d:getetag><!-- between --><fr:size>1<!-- x -->2</fr:size>"
                "<?pi data?><fr:id><![CDATA[]]></fr:id><bv:lock-owner-displayname><![CDATA[Zoë 🚀]]></bv:lock-owner-displayname>"))
            << true;
        QTest::newRow("empty and nested properties")
            << readerMultistatus(folderEntry
                + readerResponse("/dav/Folder/e", "<d:getetag></d:getetag><d:getcontentlength/><d:resourcetype>\n  <d:collection/>\n  <x:other xmlns:x=\"urn:x\"/>\n</d:resourcetype>"
                                            "<fr:share-types/><fr:checksums>\n<fr:checksum>ADLER32:1</fr:checksum>\n</fr:checksums>"))
            << true;
        QTest::newRow("several groups, one without status")
            << readerMultistatus(readerResponse("/dav/Folder/m", "<d:getetag>one</d:getetag>", "<d:getetag>two</d:getetag><fr:size>1</fr:size>")
                + "<d:response><d:href>/dav/Folder/n</d:href><d:propstat><d:prop><d:getetag>x</d:getetag></d:prop></d:propstat>"
                  "<d:propstat><d:prop><fr:size>4</fr:size></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                  "<d:propstat><d:prop><fr:id>7</fr:id></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>")
            << true;
        QTest::newRow("white space, quotes, tabs")
            << QByteArray("<?xml version = '1.0'  encoding = \"utf-8\" ?>\n<!-- listing -->\n<?server x?>\n"
                          "<d:multistatus\n\txmlns:d = 'DAV:'\n\txmlns:fr=\"http://ferrow.org/ns\"  >\n\t<d:response >\n\t\t<d:href >/dav/Folder/w</d:href >\n"
                          "\t\t<d:propstat>\n\t\t\t<d:prop>\n\t\t\t\t<d:getetag> spaced </d:getetag>\n\t\t\t\t<fr:size a='1' b=\"2\" >3</fr:size>\n"
                          "\t\t\t</d:prop>\n\t\t\t<d:status>  HTTP/1.1 200 OK  </d:status>\n\t\t</d:propstat>\n\t</d:response>\n</d:multistatus >\n<!-- end -->\n")
            << true;
        QByteArray crlf = readerMultistatus(both);
        crlf.replace("\n", "\r\n");
        crlf.replace("<d:getetag>&quot;e1&quot;</d:getetag>", "<d:getetag>line\r\nend\rlone\n</d:getetag><fr:x>&#13;&#10;</fr:x><fr:y><![CDATA[a\r\nb]]></fr:y>");
        QTest::newRow("carriage returns") << crlf << true;
        QTest::newRow("non-ASCII hrefs and texts")
            << readerMultistatus(readerResponse("/dav/Folder/%E6%97%A5%E6%9C%AC/Gr%C3%BC%C3%9Fe", "<d:getetag>ü</d:getetag>")
                + readerResponse("/dav/Folder/raw é 日本 😀", "<bv:lock-owner-displayname>Ærøskøbing \xC2\x85 \x7F</bv:lock-owner-displayname>")
                + readerResponse("https://example.org:8443/dav/Folder/whole%20url", "")
                + readerResponse("/dav/Folder/bad%ZZpercent%C3", ""))
            << true;
        QTest::newRow("other children of the root")
            << readerMultistatus(both + "<d:sync-token>http://x/1</d:sync-token><d:responsedescription>fine</d:responsedescription>" + "text at the root") << true;
        QTest::newRow("trailing comment and instruction") << readerMultistatus(both) + "<!-- c --><?x y?>\n\n" << true;

        // Refused by the listing's own rules.
        QTest::newRow("outside the folder") << readerMultistatus(folderEntry + readerResponse("/dav/Other/x", "") + fileEntry) << true;
        QTest::newRow("dot-dot") << readerMultistatus(folderEntry + readerResponse("/dav/Folder/../Other", "")) << true;
        QTest::newRow("entry larger than a megabyte")
            << readerMultistatus(folderEntry + readerResponse("/dav/Folder/big", "<d:getetag>" + QByteArray(1024 * 1024 + 1, 'e') + "</d:getetag>")) << true;
        QTest::newRow("sizes beyond any disk")
            << readerMultistatus(readerResponse("/dav/Folder/a", "<d:getcontentlength>4611686018427387905</d:getcontentlength>")
                + readerResponse("/dav/Folder/b", "<d:getcontentlength>4611686018427387905</d:getcontentlength>"))
            << true;
        QTest::newRow("not a multistatus") << QByteArray("<d:error xmlns:d=\"DAV:\"><s:message xmlns:s=\"x\">no</s:message></d:error>") << false;
        QTest::newRow("empty body") << QByteArray() << false;
        QTest::newRow("white space only") << QByteArray(" \n") << false;

        // Bad or unusual XML: the stream reader decides.
        const QByteArray good = readerMultistatus(both + fileEntry);
        for (const int cut : {3, 30, 60, 100, 160, 250, 400, int(good.indexOf("&quot;e1")) + 3, int(good.size()) - 8, int(good.size()) - 2}) {
            QTest::addRow("cut at %d", cut) << good.left(cut) << false;
        }
        QByteArray wrongEnd = readerMultistatus(both + both);
        wrongEnd.replace(wrongEnd.lastIndexOf("</d:getetag>"), 12, "</d:getEtag>");
        QTest::newRow("mismatched tag late") << wrongEnd << false;
        QByteArray wrongEndCr = wrongEnd;
        wrongEndCr.replace("\n", "\r\n");
        wrongEndCr.replace("<d:propstat>", "<d:propstat>\r\r\n");
        QTest::newRow("mismatched tag after carriage returns") << wrongEndCr << false;
        QTest::newRow("unknown entity") << readerMultistatus(folderEntry + readerResponse("/dav/Folder/n&nbsp;", "")) << false;
        QTest::newRow("bad character references")
            << readerMultistatus(folderEntry + readerResponse("/dav/Folder/z", "<d:getetag>&#0;&#xD800;&#x110000;</d:getetag>")) << false;
        QTest::newRow("DOCTYPE with an entity")
            << QByteArray("<?xml version=\"1.0\"?>\n<!DOCTYPE d:multistatus [<!ENTITY e \"/dav/Folder/ent\">]>\n<d:multistatus xmlns:d=\"DAV:\">"
                          "<d:response><d:href>&e;</d:href></d:response></d:multistatus>")
            << false;
        QTest::newRow("undeclared prefix") << readerMultistatus(folderEntry + readerResponse("/dav/Folder/u", "<q:x>1</q:x>")) << false;
        QTest::newRow("attribute twice") << readerMultistatus(folderEntry + readerResponse("/dav/Folder/t", "<fr:x a='1' a='2'/>")) << false;
        QTest::newRow("less-than in an attribute") << readerMultistatus(folderEntry + readerResponse("/dav/Folder/t", "<fr:x a='<'/>")) << false;
        QTest::newRow("xml:lang attribute") << readerMultistatus(folderEntry + readerResponse("/dav/Folder/t", "<fr:x xml:lang='en'>v</fr:x>")) << false;
        QTest::newRow("namespace with a tab")
            << readerMultistatus(folderEntry + "<d:response xmlns:q=\"DAV:\t\"><q:href>/dav/Folder/q</q:href></d:response>") << false;
        QTest::newRow("CDATA end in text") << readerMultistatus(folderEntry + readerResponse("/dav/Folder/c", "<d:getetag>a]]>b</d:getetag>")) << false;
        QTest::newRow("double hyphen in a comment") << readerMultistatus(folderEntry + "<!-- a -- b -->" + fileEntry) << false;
        QTest::newRow("not UTF-8") << readerMultistatus(folderEntry + readerResponse("/dav/Folder/\xFF\xC3", "<d:getetag>\xE9t\xE9</d:getetag>")) << false;
        QTest::newRow("U+FFFE") << readerMultistatus(folderEntry + readerResponse("/dav/Folder/\xEF\xBF\xBE", "")) << false;
        QTest::newRow("control character") << readerMultistatus(folderEntry + readerResponse("/dav/Folder/\x01", "")) << false;
        QTest::newRow("non-ASCII element name") << readerMultistatus(folderEntry + readerResponse("/dav/Folder/g", "<fr:größe>1</fr:größe>")) << false;
        QTest::newRow("byte order mark") << "\xEF\xBB\xBF" + readerMultistatus(both) << false;
        QTest::newRow("Latin-1 encoding")
            << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/Folder/\xE9</d:href>"
                          "</d:response></d:multistatus>")
            << false;
        QTest::newRow("garbage after the root") << readerMultistatus(both) + "garbage" << false;
        QTest::newRow("second root") << readerMultistatus(both) + readerMultistatus(both).mid(22) << false;
        QTest::newRow("declaration in the middle") << readerMultistatus(folderEntry + "<?xml version=\"1.0\"?>" + fileEntry) << false;
        QTest::newRow("two colons") << readerMultistatus(folderEntry + readerResponse("/dav/Folder/t", "<fr:x:y>1</fr:x:y>")) << false;
        QTest::newRow("root closed early") << readerMultistatus(folderEntry + "</d:multistatus>" + fileEntry) << false;
        QTest::newRow("self-closing root") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"/>") << false;
    }

    void sameAsTheStreamReader()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, quick);
        QByteArray why;
        bool readQuickly = false;
        QVERIFY2(sameEitherWay(body, &why, &readQuickly), why.constData());
        // Real answers must not fall back to the slow reader.
        QCOMPARE(readQuickly, quick);
    }

    void limitsHoldBothWays()
    {
        QByteArray body = folderEntry;
        for (int i = 0; i < 5; ++i) {
            body += readerResponse("/dav/Folder/f" + QByteArray::number(i), "<d:getetag>e</d:getetag>");
        }
        const int saved = LsColXMLParser::maximumEntries;
        LsColXMLParser::maximumEntries = 3;
        QByteArray why;
        const bool same = sameEitherWay(readerMultistatus(body), &why);
        const ReadOutcome quick = read(readerMultistatus(body), true);
        LsColXMLParser::maximumEntries = saved;
        QVERIFY2(same, why.constData());
        QCOMPARE(quick.entries.size(), 3);
        QVERIFY(!quick.ok);
    }

    void devServerAnswers()
    {
        DevServerTree tree;
        for (const auto &[path, depth] : {std::pair{QStringLiteral("Docs"), QByteArray("1")}, std::pair{QStringLiteral(""), QByteArray("infinity")}}) {
            const QByteArray body = devServerAnswer(tree.server, path, depth);
            QVERIFY(body.contains("<d:multistatus"));
            const QString expected = QStringLiteral("/remote.php/dav/files/alice/") + path;
            const ReadOutcome quick = read(body, true, 0, expected);
            QVERIFY(quick.ok);
            QVERIFY(quick.quick);
            QVERIFY(quick.entries.size() >= 9);
            QByteArray why;
            QVERIFY2(sameEitherWay(body, &why, nullptr, expected), why.constData());
        }
    }

    void mutatedDevServerAnswers()
    {
        // Seeded: the same mutations on every run (MUTATION_SEED picks other
        // ones when looking for trouble by hand).
        DevServerTree tree;
        const QList<QByteArray> bases{devServerAnswer(tree.server, QStringLiteral("Docs"), "1"), devServerAnswer(tree.server, QStringLiteral(""), "infinity")};
        const QList<QByteArray> inserts{"<", ">", "&", "&amp;", "&bogus;", "&#x41;", "\"", "'", "/", ":", "\r", "\r\n", "\n", "\xC3", "\xA9", "\xFF",
            "<!--x-->", "<!--", "-->", "<![CDATA[x]]>", "]]>", " ", "=", "?", "!", "<?x?>", " xmlns:d=\"urn:x\"", " xmlns=\"DAV:\"", "d:", "</d:prop>",
            "<d:prop>", "<d:response>", "</d:response>", "<d:href>/x</d:href>", "<fr:size>5</fr:size>", "\xE6\x97\xA5", "\x01", "]"};
        QRandomGenerator random(qEnvironmentVariableIntValue("MUTATION_SEED") ? qEnvironmentVariableIntValue("MUTATION_SEED") : 20261215);
        for (int round = 0; round < 1500; ++round) {
            QByteArray body = bases[random.bounded(int(bases.size()))];
            const int mutations = 1 + random.bounded(3);
            for (int m = 0; m < mutations; ++m) {
                const int at = random.bounded(int(body.size()) + 1);
                switch (random.bounded(5)) {
                case 0:
                    body.remove(at, 1 + random.bounded(3));
                    break;
                case 1:
                    body.insert(at, inserts[random.bounded(int(inserts.size()))]);
                    break;
                case 2:
                    body.truncate(at);
                    break;
                case 3:
                    if (at < body.size()) {
                        body[at] = char(random.bounded(256));
                    }
                    break;
                default:
                    body.insert(at, body.mid(random.bounded(int(body.size()) + 1), random.bounded(40)));
                    break;
                }
            }
            const QString expected = body.contains("files/alice/Docs/</d:href>") ? QStringLiteral("/remote.php/dav/files/alice/Docs")
                                                                                 : QStringLiteral("/remote.php/dav/files/alice");
            const qsizetype piece = QList<qsizetype>{0, 1, 7, 64, 1000}.at(random.bounded(5));
            const ReadOutcome reference = read(body, false, piece, expected);
            const ReadOutcome quick = read(body, true, piece, expected);
            QVERIFY2(quick == reference,
                qPrintable(QStringLiteral("round %1, pieces of %2:\nstream reader: %3\nquick reader: %4\n%5")
                               .arg(round)
                               .arg(piece)
                               .arg(QString::fromUtf8(describe(reference)), QString::fromUtf8(describe(quick)),
                                   QString::fromUtf8(body.toPercentEncoding("<>/\"=:!?- ")))));
        }
    }

    void hrefsReadAsThroughQUrl()
    {
        // Plain hrefs skip QUrl: every href must still give the path (and the
        // inside-the-folder verdict) QUrl gives.
        const auto viaQUrl = [](const QString &decoded) {
            return QUrl::fromLocalFile(decoded).adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyDecoded);
        };
        QList<QByteArray> hrefs{"/dav/a", "/dav/", "/dav", "/dav/a/", "/dav//a", "/dav/a//", "/dav/./a", "/dav/a/.", "/dav/a/..", "/dav/../x", "/dav/.a/..b/...",
            "//dav/a", "dav/a", "/dav/%2e%2e/x", "/dav/a%2Fb", "/dav/%00x", "/dav/%7Fx", "/dav/%25%2525", "/dav/a%20b%3F%23c:d@e[f]\\g", "/dav/%C3%A9%E6%97%A5%F0%9F%98%80",
            "/dav/%C3%28%FF", "/dav/\xC3\xA9 raw", "http://h/dav/a%20b", "/dav/%EF%BF%BD", "/dav/&amp;&lt;", "/dav/ spaced /"};
        QRandomGenerator random(151226);
        const QList<QByteArray> parts{"a", "/", ".", "..", "%2F", "%2E", "%25", "%20", " ", "#", "?", ":", "%C3%A9", "\xE6\x97\xA5", "%FF", "%01", "~", "+", ";", "="};
        for (int i = 0; i < 400; ++i) {
            QByteArray href = "/dav/";
            for (int k = random.bounded(1, 8); k > 0; --k) {
                href += parts[random.bounded(int(parts.size()))];
            }
            hrefs << href;
        }
        for (const QByteArray &href : hrefs) {
            const ReadOutcome out = read(readerMultistatus(readerResponse(href, "")), true, 0, QStringLiteral("/dav"));
            QString text = QString::fromUtf8(href).replace(QLatin1String("&amp;"), QLatin1String("&")).replace(QLatin1String("&lt;"), QLatin1String("<"));
            if (text.startsWith(QLatin1String("http://"))) {
                text = text.mid(8);
            }
            QString decoded = QUrl::fromPercentEncoding(text.trimmed().toUtf8());
            while (decoded.endsWith(QLatin1Char('/'))) {
                decoded.chop(1);
            }
            // An entry named "." or ".." names no file: dropped, and said, wherever it points.
            const QString name = decoded.section(QLatin1Char('/'), -1);
            if (name == QLatin1String(".") || name == QLatin1String("..")) {
                QVERIFY2(out.ok && out.entries.isEmpty(), href.constData());
                QCOMPARE(out.dropped, QStringList{name});
                continue;
            }
            QVERIFY2(out.dropped.isEmpty(), href.constData());
            QString path = viaQUrl(QUrl::fromPercentEncoding(text.trimmed().toUtf8()));
            QString normalized = viaQUrl(path);
            while (normalized.size() > 1 && normalized.endsWith(QLatin1Char('/'))) {
                normalized.chop(1);
            }
            const bool inside = normalized == QLatin1String("/dav") || normalized.startsWith(QLatin1String("/dav/"));
            QVERIFY2(out.ok == inside, href.constData());
            if (inside) {
                if (path.endsWith(QLatin1Char('/'))) {
                    path.chop(1);
                }
                QCOMPARE(out.entries.value(0).first, path);
            }
        }
    }
};

HALVIK_TEST_GUILESS_MAIN(TestMultistatusReader)
#include "test_multistatus_reader.moc"
