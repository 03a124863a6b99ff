// Listing a remote folder: the exact PROPFIND request, the content-type gate,
// the streaming multistatus parser (href checks, only the 200 propstat) and
// the reading of every property into a RemoteInfo.

#include "testutils/networkjobfixture.h"

#include "libsync/network/davnamespaces.h"
#include "libsync/network/lscoljob.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

using namespace FRW;
using namespace NetworkJobTest;

namespace {

// Holds what one listing delivered, whether it came from a job or from the parser alone. If both
// flags are false after runJob(), neither finishing signal arrived; parse() sets only ok.
struct Listing
{
    // A list keeps the order of arrival and any repeated path, both of which a map would lose.
    // Each entry is a decoded path with its properties.
    QList<QPair<QString, QMap<QString, QString>>> entries;
    QStringList subfolders;
    // Keyed by path, but unlike the names in entries a folder's key keeps its trailing "/". A
    // lookup without it finds nothing and gives a default value.
    QHash<QString, ExtraFolderInfo> extra;
    bool ok = false;
    bool failed = false;
};

// Runs a job to its end and collects its signals. The job deletes itself when it is done, so it
// must come from the heap, and the caller must not touch the pointer afterwards.
Listing runJob(LsColJob *job)
{
    Listing out;
    QObject::connect(job, &LsColJob::directoryListingIterated, [&out](const QString &name, const QMap<QString, QString> &props) {
        out.entries.append({name, props});
    });
    QObject::connect(job, &LsColJob::directoryListingSubfolders, [&out](const QStringList &s) { out.subfolders = s; });
    // The extra infos are members of the job, so they are copied inside this signal. By the time
    // waitFor() returns, the job is gone.
    QObject::connect(job, &LsColJob::finishedWithoutError, [&out, job] {
        out.ok = true;
        out.extra = job->_extraFolderInfos;
    });
    QObject::connect(job, &LsColJob::finishedWithError, [&out] { out.failed = true; });
    // Waiting for the destruction covers success and failure alike. The spy is set up before
    // start(), so the end of the job cannot slip past it.
    QSignalSpy done(job, &QObject::destroyed);
    job->start();
    waitFor(done);
    return out;
}

// Feeds the parser directly, without network or content-type gate. Entries reported before an
// error stay in the result, so ok can be false while entries is not empty.
Listing parse(const QByteArray &xml, const QString &expected)
{
    Listing out;
    LsColXMLParser parser;
    QObject::connect(&parser, &LsColXMLParser::directoryListingIterated, [&out](const QString &name, const QMap<QString, QString> &props) {
        out.entries.append({name, props});
    });
    QObject::connect(&parser, &LsColXMLParser::directoryListingSubfolders, [&out](const QStringList &s) { out.subfolders = s; });
    out.ok = parser.parse(xml, &out.extra, expected);
    return out;
}

// The href and the properties go in as they are, so callers write percent-escapes and well-formed
// XML themselves. The 404 block appears only when properties for it are given.
QByteArray response(const QByteArray &href, const QByteArray &props200, const QByteArray &props404 = QByteArray())
{
    QByteArray r = "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props200
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>";
    if (!props404.isEmpty()) {
        r += "<d:propstat><d:prop>" + props404 + "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>";
    }
    return r + "</d:response>";
}

QByteArray multistatus(const QByteArray &responses)
{
    return "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:fr=\"http://ferrow.org/ns\">" + responses + "</d:multistatus>";
}

// Property names are passed as namespace, colon and bare name. A name without a namespace, such as
// "getetag", is sent as a DAV: property.
const QByteArray fr = QByteArray(DavNamespaces::ferrow) + ':';
const QByteArray bv = QByteArray(DavNamespaces::brimvale) + ':';

}

// The tests work at three levels: whole jobs against the development server, the parser fed with
// prepared XML, and the static functions that build property lists or read a property map.
class TestWebdavListing : public QObject
{
    Q_OBJECT

private slots:
    void exactRequestAndAnswer()
    {
        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("Docs"));
        // The blank in the name makes the path travel percent-encoded, so the listing has to
        // decode it to match the name expected below.
        f.model.putFile(QStringLiteral("alice"), QStringLiteral("Docs/a b.txt"), "12345", 1700000000);
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("Docs/Sub"));

        auto *job = new LsColJob(f.account, QStringLiteral("Docs"));
        // One name from each of the three namespaces, because each is written differently in the
        // request body.
        job->setProperties({"resourcetype", "getetag", fr + "size", fr + "fileid", bv + "is-encrypted"});
        const Listing out = runJob(job);
        QVERIFY(out.ok);

        const auto requests = f.server.requests("PROPFIND");
        QCOMPARE(requests.size(), 1);
        const auto &r = requests[0];
        QCOMPARE(r.path, QStringLiteral("/remote.php/dav/files/alice/Docs"));
        // Depth 1 asks for the folder and its direct children, without going further down.
        QCOMPARE(r.header("Depth"), QByteArray("1"));
        QCOMPARE(r.header("Content-Type"), QByteArray("text/xml; charset=utf-8"));
        QCOMPARE(r.header("Accept"), QByteArray("*/*"));
        // The body is compared byte for byte, so the order of the properties counts as well. The
        // last namespace has no prefix on the root element and is therefore declared on its own
        // property.
        QCOMPARE(r.body, QByteArray("<?xml version=\"1.0\" ?>\n"
                                    "<d:propfind xmlns:d=\"DAV:\" xmlns:fr=\"http://ferrow.org/ns\">\n"
                                    "  <d:prop>\n"
                                    "    <d:resourcetype />\n"
                                    "    <d:getetag />\n"
                                    "    <fr:size />\n"
                                    "    <fr:fileid />\n"
                                    "    <is-encrypted xmlns=\"http://brimvale.org/ns\" />\n"
                                    "  </d:prop>\n"
                                    "</d:propfind>\n"));

        // The folder itself is the first entry, followed by the file and the subfolder. Entry
        // names have no trailing "/", not even for folders.
        QCOMPARE(out.entries.size(), 3);
        QCOMPARE(out.entries[0].first, QStringLiteral("/remote.php/dav/files/alice/Docs"));
        QStringList names;
        for (const auto &e : out.entries) {
            names << e.first;
        }
        QVERIFY(names.contains(QStringLiteral("/remote.php/dav/files/alice/Docs/a b.txt")));
        QVERIFY(names.contains(QStringLiteral("/remote.php/dav/files/alice/Docs/Sub")));
        // The listed folder is a collection too; folder keys keep their "/".
        QVERIFY(out.subfolders.contains(QStringLiteral("/remote.php/dav/files/alice/Docs/")));
        QVERIFY(out.subfolders.contains(QStringLiteral("/remote.php/dav/files/alice/Docs/Sub/")));
        QVERIFY(!out.extra.value(QStringLiteral("/remote.php/dav/files/alice/Docs/a b.txt")).fileId.isEmpty());
    }

    void listingKeepsADecompressionGuard()
    {
        // Credentials whose access manager notes the threshold each request carries.
        struct Capturing : AccountTest::PromptlessHttpCredentials
        {
            using PromptlessHttpCredentials::PromptlessHttpCredentials;
            // Mutable, because createQNAM() is const and the manager sees the credentials only
            // through a const pointer.
            mutable QList<qint64> thresholds;
            QNetworkAccessManager *createQNAM() const override
            {
                struct Manager : HttpCredentialsAccessManager
                {
                    const Capturing *cred;
                    Manager(const Capturing *c)
                        : HttpCredentialsAccessManager(c)
                        , cred(c)
                    {
                    }
                    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
                    {
                        // The threshold is noted at the last point before the request leaves,
                        // after the job has finished setting it up. The request itself passes on
                        // unchanged.
                        cred->thresholds << request.decompressedSafetyCheckThreshold();
                        return HttpCredentialsAccessManager::createRequest(op, request, data);
                    }
                };
                return new Manager(this);
            }
        };
        Fixture f;
        auto *creds = new Capturing(QStringLiteral("alice"), QStringLiteral("alice-secret"));
        // The credentials create the access manager, so they are set before the job is started and
        // its request runs through the one that takes notes.
        f.account->setCredentials(creds);
        auto *job = new LsColJob(f.account, QString());
        job->setProperties({"getetag"});
        QVERIFY(runJob(job).ok);
        // One request, one note. It also shows that the job really used this manager, without
        // which the checks below would have nothing to look at.
        QCOMPARE(creds->thresholds.size(), 1);
        // Large listings pass, but the guard is never switched off.
        QVERIFY(creds->thresholds[0] >= 256LL * 1024 * 1024);
        // In Qt a threshold of -1 turns the check off, while the default of 10 MiB is too low for
        // large listings that compress well.
        QVERIFY(creds->thresholds[0] != -1);
    }

    void emptyPropertyListStillSent()
    {
        Fixture f;
        // The collector is created before the job, since it can only hold messages logged while it
        // exists.
        TestUtils::MessageCollector log;
        auto *job = new LsColJob(f.account, QString());
        runJob(job);
        QVERIFY(log.contains(QStringLiteral("Propfind with no properties!")));
        // If no request was recorded, value(0) yields an empty one, so the check fails instead of
        // reading past the end of the list.
        QVERIFY(f.server.requests("PROPFIND").value(0).body.contains("  <d:prop>\n  </d:prop>\n"));
    }

    void defaultProperties()
    {
        Fixture f;
        f.account->setServerVersion(QStringLiteral("30.0.2"));
        const auto root = LsColJob::defaultProperties(LsColJob::RootFolder, f.account);
        const auto child = LsColJob::defaultProperties(LsColJob::ChildFolder, f.account);
        // The index counts from 0, so this is the seventeenth name. Its place matters because the
        // list goes into the request body in this order.
        QCOMPARE(root.value(16), fr + "data-fingerprint");
        // The fingerprint is the one property that only the root folder asks for.
        QCOMPARE(root.size(), child.size() + 1);
        QVERIFY(!child.contains(fr + "data-fingerprint"));
        QCOMPARE(child.first(), QByteArray("resourcetype"));
        QCOMPARE(child.last(), bv + "is-mount-root");
        QVERIFY(child.contains(fr + "share-types"));
        // The list is built from the account's version at the time of the call, so the same
        // request for a child folder now lacks the share types.
        f.account->setServerVersion(QStringLiteral("9.1.0"));
        QVERIFY(!LsColJob::defaultProperties(LsColJob::ChildFolder, f.account).contains(fr + "share-types"));
    }

    void contentTypeGate_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<bool>("parsed");
        QTest::newRow("application/xml utf-8") << 207 << QByteArray("application/xml; charset=utf-8") << true;
        QTest::newRow("text/xml quoted") << 207 << QByteArray("text/xml; charset=\"utf-8\"") << true;
        // The charset has to be there and in lower case, with or without quotes. A correct type
        // does not make up for a status other than 207, as the last row shows.
        QTest::newRow("no charset") << 207 << QByteArray("application/xml") << false;
        QTest::newRow("upper-case charset") << 207 << QByteArray("text/xml; charset=UTF-8") << false;
        QTest::newRow("status 200") << 200 << QByteArray("application/xml; charset=utf-8") << false;
    }

    void contentTypeGate()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(bool, parsed);
        Fixture f;
        // The body is the same valid listing in each row, so a refusal can come only from the
        // status or the content type.
        f.answer("PROPFIND", QStringLiteral("/gate/dir"), status, {{"Content-Type", contentType}},
            multistatus(response("/gate/dir/", "<d:resourcetype><d:collection/></d:resourcetype>")));
        // A job given a whole URL uses it as it stands, outside the user's files folder. No
        // properties are set, which does not stop the request.
        const Listing out = runJob(new LsColJob(f.account, f.url(QStringLiteral("/gate/dir"))));
        QCOMPARE(out.ok, parsed);
        // Exactly one of the two finishing signals is expected, so the flags have to be opposites.
        QCOMPARE(out.failed, !parsed);
        QCOMPARE(f.server.requests("PROPFIND").value(0).path, QStringLiteral("/gate/dir"));
    }

    void parser_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("names");

        // Most rows begin with the folder itself. It is reported before the next response is
        // examined, so it appears among the names even where the listing is refused afterwards.
        const QByteArray dir = response("/dav/Folder/", "<d:resourcetype><d:collection/></d:resourcetype>");
        QTest::newRow("blank and trailing slash") << multistatus(dir + response("/dav/Folder/my%20dir/", "<d:resourcetype><d:collection/></d:resourcetype>"))
                                                  << true << QStringList{"/dav/Folder", "/dav/Folder/my dir"};
        // %23 and %3F have to be decoded after the path is taken from the href. Decoded earlier,
        // "#" and "?" would cut the name off as fragment and query.
        QTest::newRow("hash and question mark") << multistatus(dir + response("/dav/Folder/a%23b%3Fc", "<d:getetag>e</d:getetag>"))
                                                << true << QStringList{"/dav/Folder", "/dav/Folder/a#b?c"};
        // The ".." is resolved before the check: the path becomes /dav/Other/x, which is outside
        // although the text begins with the folder's path.
        QTest::newRow("dot-dot leaves the folder") << multistatus(dir + response("/dav/Folder/../Other/x", "")) << false << QStringList{"/dav/Folder"};
        // "/dav/Folder2/x" also begins with "/dav/Folder", so a plain prefix comparison would let
        // it through. The "/" after the folder name has to count.
        QTest::newRow("sibling with the same prefix") << multistatus(dir + response("/dav/Folder2/x", "")) << false << QStringList{"/dav/Folder"};
        // The namespace decides, not the spelling of the prefix. In the next row the prefix "d" is
        // not declared at all and is still accepted.
        QTest::newRow("upper-case DAV prefix")
            << QByteArray("<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/Folder/</D:href><D:propstat><D:prop><D:getetag>x</D:getetag></D:prop>"
                          "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>")
            << true << QStringList{"/dav/Folder"};
        QTest::newRow("undeclared d prefix")
            << QByteArray("<d:multistatus><d:response><d:href>/dav/Folder/</d:href></d:response></d:multistatus>") << true << QStringList{"/dav/Folder"};
        QTest::newRow("no multistatus") << QByteArray("<d:error xmlns:d=\"DAV:\"/>") << false << QStringList();
        // The first 120 bytes end inside the closing tag of the first href, just after "</d:". No
        // response is complete, so no name is reported.
        QTest::newRow("cut short") << multistatus(dir).left(120) << false << QStringList();
    }

    void parser()
    {
        QFETCH(QByteArray, xml);
        QFETCH(bool, ok);
        QFETCH(QStringList, names);
        const Listing out = parse(xml, QStringLiteral("/dav/Folder"));
        QCOMPARE(out.ok, ok);
        QStringList got;
        for (const auto &e : out.entries) {
            got << e.first;
        }
        // Order and number are compared along with the names, so a doubled entry would fail too.
        QCOMPARE(got, names);
    }

    void refusedListingsSayWhy_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("reason");
        const QByteArray dir = response("/dav/Folder/", "<d:resourcetype><d:collection/></d:resourcetype>");
        // The reason names the offending path, not the folder that was asked for.
        QTest::newRow("outside") << multistatus(dir + response("/dav/Other/x", ""))
                                 << QStringLiteral("The listing was refused: the server sent a path outside the folder (/dav/Other/x).");
        QTest::newRow("broken XML") << multistatus(dir + "<d:response><d:href>/dav/Folder/x</d:propstat></d:response>")
                                    << QStringLiteral("The listing was refused: the server's answer is not valid XML (Opening and ending "
                                                      "tag mismatch. in line 2).");
        QTest::newRow("cut short") << multistatus(dir).left(120)
                                   << QStringLiteral("The listing was refused: the server's answer is not valid XML (it ends early).");
        QTest::newRow("no multistatus") << QByteArray("<d:error xmlns:d=\"DAV:\"/>")
                                        << QStringLiteral("The listing was refused: the server's answer is not a WebDAV listing.");
        // Each size fits into a signed 64-bit number, but two of them add up to
        // 9223372036854775810, just above the maximum of 9223372036854775807. The sum has to be
        // checked before it wraps to a negative value.
        const QByteArray huge = QByteArray::number(Q_INT64_C(4611686018427387905)); // 2^62 + 1
        QTest::newRow("sizes beyond any disk")
            << multistatus(dir + response("/dav/Folder/a", "<d:getcontentlength>" + huge + "</d:getcontentlength>")
                   + response("/dav/Folder/b", "<d:getcontentlength>" + huge + "</d:getcontentlength>")
                   + response("/dav/Folder/c", "<d:getcontentlength>" + huge + "</d:getcontentlength>"))
            << QStringLiteral("The listing was refused: the server listed file sizes that add up beyond any disk.");
        // The etag alone is 1048577 characters, one more than 1 MiB, so the entry is over the
        // limit whatever its tags add.
        QTest::newRow("an entry larger than a megabyte")
            << multistatus(dir + response("/dav/Folder/a", "<d:getetag>" + QByteArray(1024 * 1024 + 1, 'e') + "</d:getetag>"))
            << QStringLiteral("The listing was refused: an entry of the server's answer is larger than 1 MB.");
    }

    void refusedListingsSayWhy()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, reason);
        LsColXMLParser parser;
        // The target for the extra infos is optional: with a null pointer the listing is parsed
        // and checked all the same.
        QVERIFY(!parser.parse(xml, nullptr, QStringLiteral("/dav/Folder")));
        QCOMPARE(parser.errorString(), reason);
    }

    void listingIsReadInPieces()
    {
        // Piece by piece, as the answer arrives, gives what the whole answer gives.
        QByteArray xml = response("/dav/Folder/", "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"root\"</d:getetag>");
        for (int i = 0; i < 50; ++i) {
            xml += response("/dav/Folder/f%20" + QByteArray::number(i), "<d:getetag>\"e" + QByteArray::number(i)
                    + "\"</d:getetag><fr:permissions>RGDNVW</fr:permissions><d:getcontentlength>7</d:getcontentlength>");
        }
        xml = multistatus(xml);
        const Listing whole = parse(xml, QStringLiteral("/dav/Folder"));
        QVERIFY(whole.ok);
        QCOMPARE(whole.entries.size(), 51);
        // Pieces of 1 byte split each tag and each %20. Pieces of 7 cut at changing places, and
        // 1000 bytes hold several responses at once.
        for (const int pieceSize : {1, 7, 1000}) {
            LsColXMLParser parser;
            QList<QPair<QString, QMap<QString, QString>>> entries;
            connect(&parser, &LsColXMLParser::directoryListingIterated,
                [&entries](const QString &name, const QMap<QString, QString> &props) { entries.append({name, props}); });
            // begin() sets the folder for the path checks, the pieces follow in order, and
            // finish() closes the listing. The last piece may be shorter, as mid() stops at the
            // end of the data.
            parser.begin(nullptr, QStringLiteral("/dav/Folder"));
            for (qsizetype at = 0; at < xml.size(); at += pieceSize) {
                QVERIFY(parser.addData(xml.mid(at, pieceSize)));
            }
            QVERIFY(parser.finish());
            QCOMPARE(entries, whole.entries);
        }
    }

    void entriesBeyondTheLimitAreRefused()
    {
        // The limit is static and shared by all parsers of the process, so it is put back before
        // the remaining checks. A failing check returns at once and would leave later tests with a
        // limit of 3.
        const int saved = LsColXMLParser::maximumEntries;
        LsColXMLParser::maximumEntries = 3;
        QByteArray xml = response("/dav/Folder/", "<d:resourcetype><d:collection/></d:resourcetype>");
        // The folder itself counts as an entry. With three files there are four, one more than the
        // limit.
        for (int i = 0; i < 3; ++i) {
            xml += response("/dav/Folder/f" + QByteArray::number(i), "<d:getetag>e</d:getetag>");
        }
        const Listing out = parse(multistatus(xml), QStringLiteral("/dav/Folder"));
        // A second parser is needed because parse() does not hand out the one it used, and the
        // error text is kept there.
        LsColXMLParser parser;
        QVERIFY(!parser.parse(multistatus(xml), nullptr, QStringLiteral("/dav/Folder")));
        LsColXMLParser::maximumEntries = saved;
        QVERIFY(!out.ok);
        QCOMPARE(out.entries.size(), 3); // nothing past the limit is handed on
        QCOMPARE(parser.errorString(), QStringLiteral("The listing was refused: the folder has more than 3 entries, more than the client takes."));
    }

    void hrefsAsWholeUrls()
    {
        // Some servers send whole URLs: their paths count.
        const Listing out = parse(multistatus(response("http://example.org:8080/dav/Folder/", "")
                                      + response("https://example.org/dav/Folder/a%20b", "")),
            QStringLiteral("/dav/Folder"));
        // Scheme, host and port differ between the two hrefs, yet both pass, since only the path
        // is compared with the folder.
        QVERIFY(out.ok);
        QCOMPARE(out.entries.value(0).first, QStringLiteral("/dav/Folder"));
        QCOMPARE(out.entries.value(1).first, QStringLiteral("/dav/Folder/a b"));
    }

    void onlyThe200Propstat()
    {
        // The first response has both kinds of block, the second only a 404 one. The size is 2^31,
        // the first value that a signed 32-bit number cannot hold.
        const QByteArray xml = multistatus(
            response("/dav/Folder/", "<d:getetag>\"e1\"</d:getetag><fr:size>2147483648</fr:size><fr:fileid>00042</fr:fileid>"
                                     "<fr:share-types><fr:share-type>0</fr:share-type><fr:share-type>3</fr:share-type></fr:share-types>",
                "<d:getcontentlength/><fr:checksums/>")
            + "<d:response><d:href>/dav/Folder/missing</d:href><d:propstat><d:prop><d:getetag/></d:prop>"
              "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>");
        // The folder is given with a trailing "/" here and without one elsewhere, and the parser
        // takes both.
        const Listing out = parse(xml, QStringLiteral("/dav/Folder/"));
        QVERIFY(out.ok);
        QCOMPARE(out.entries.size(), 2);
        const auto props = out.entries[0].second;
        // Keys are bare names without their namespace, sorted by the map. The two properties from
        // the 404 block are missing, not present with empty values.
        QCOMPARE(props.keys(), (QStringList{"fileid", "getetag", "share-types", "size"}));
        // Nested elements are kept as text, with their prefixes removed, for a later step to read.
        QCOMPARE(props.value("share-types"), QStringLiteral("<share-type>0</share-type><share-type>3</share-type>"));
        // An entry without any found property is still listed, so its name is not lost.
        QVERIFY(out.entries[1].second.isEmpty());
        // 64-bit sizes and ids per href, collection keys with their "/".
        QCOMPARE(out.extra.value(QStringLiteral("/dav/Folder/")).size, Q_INT64_C(2147483648));
        // The id is kept as bytes. As a number it would lose its leading zeros and become 42.
        QCOMPARE(out.extra.value(QStringLiteral("/dav/Folder/")).fileId, QByteArray("00042"));
    }

    void remoteInfo_data()
    {
        QTest::addColumn<QVariantMap>("props");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("value");

        // Each row names the single RemoteInfo field it checks, so the table can mix dates, sizes,
        // flags and locks.
        auto row = [](const char *name, QVariantMap props, const char *field, QVariant value) {
            QTest::newRow(name) << props << QString::fromLatin1(field) << value;
        };
        row("date with GMT", {{"getlastmodified", "Tue, 14 Nov 2023 22:13:20 GMT"}}, "modtime", qint64(1700000000));
        row("unparsable date", {{"getlastmodified", "yesterday"}}, "modtime", qint64(0));
        // This date lies 3600 seconds before 1970. Negative times become 0, the same value as for
        // a date that cannot be read.
        row("date before 1970", {{"getlastmodified", "Wed, 31 Dec 1969 23:00:00 GMT"}}, "modtime", qint64(0));
        row("negative length", {{"getcontentlength", "-5"}}, "size", qint64(0));
        // Cut to 32 bits, 5000000000 would turn into 705032704.
        row("length past 32 bits", {{"getcontentlength", "5000000000"}}, "size", qint64(5000000000));
        row("quoted gzip etag", {{"getetag", "\"abc-gzip\""}}, "etag", QByteArray("abc"));
        row("bare gzip etag", {{"getetag", "abc-gzip"}}, "etag", QByteArray("abc"));
        row("shared", {{"permissions", "RGDNVW"}, {"share-types", "<share-type>0</share-type>"}}, "isShared", true);
        // Share types count only together with permissions. The same value as in the row above
        // leaves the flag unset here.
        row("share type without permissions", {{"share-types", "<share-type>0</share-type>"}}, "isShared", false);
        row("encrypted", {{"is-encrypted", "1"}}, "isEncrypted", true);
        // The flags for encryption and locks are set by "1", and the word "true" does not count.
        row("encrypted as true", {{"is-encrypted", "true"}}, "isEncrypted", false);
        row("locked", {{"lock", "1"}}, "locked", true);
        row("lock true", {{"lock", "true"}}, "locked", false);
        row("token lock", {{"lock-owner-type", "2"}}, "lockOwnerType", 2);
        row("lock owner type text", {{"lock-owner-type", "app"}}, "lockOwnerType", 0);
        row("lock time", {{"lock-time", "1700000000"}}, "lockTime", qint64(1700000000));
        row("checksum", {{"checksums", "<checksum>SHA1:aa MD5:bb ADLER32:cc</checksum>"}}, "checksumHeader", QByteArray("SHA1:aa"));
        // The property's presence is enough, even with an empty value.
        row("live photo", {{"metadata-files-live-photo", ""}}, "isLivePhoto", true);
        row("folder size past 2 GiB", {{"resourcetype", "<collection></collection>"}, {"size", "5000000000"}}, "folderSize", qint64(5000000000));
        // "size" is read for collections only. A file takes its length from getcontentlength.
        row("file size ignored", {{"size", "77"}}, "folderSize", qint64(0));
        // The fraction is dropped, so 12.9 gives 12, and a negative available value is kept as
        // sent. With just one of the two values, as in the next row, both read -1.
        row("quota", {{"resourcetype", "<collection></collection>"}, {"quota-used-bytes", "12.9"}, {"quota-available-bytes", "-3"}},
            "quota", QVariant(QVariantList{qint64(12), qint64(-3)}));
        row("half a quota", {{"resourcetype", "<collection></collection>"}, {"quota-used-bytes", "12"}}, "quota",
            QVariant(QVariantList{qint64(-1), qint64(-1)}));
    }

    void remoteInfo()
    {
        QFETCH(QVariantMap, props);
        QFETCH(QString, field);
        QFETCH(QVariant, value);
        QMap<QString, QString> map;
        for (auto it = props.constBegin(); it != props.constEnd(); ++it) {
            map.insert(it.key(), it.value().toString());
        }
        RemoteInfo info;
        LsColJob::propertyMapToRemoteInfo(map, RemotePermissions::MountedPermissionAlgorithm::KeepAsSent, info);
        // All fields are collected under the names used in the rows, and the row picks one. A new
        // field needs an entry here, or the comparison sees an invalid variant.
        const QHash<QString, QVariant> got{
            {"modtime", info.modtime}, {"size", info.size}, {"etag", info.etag}, {"isShared", info.isShared},
            {"isEncrypted", info.isEncrypted}, {"locked", info.lockStatus == SyncFileItemEnums::LockStatus::LockedItem},
            {"lockOwnerType", int(info.lockOwnerType)}, {"lockTime", info.lockTime}, {"checksumHeader", info.checksumHeader},
            {"isLivePhoto", info.isLivePhoto}, {"folderSize", info.folderSize},
            {"quota", QVariantList{info.folderQuota.bytesUsed, info.folderQuota.bytesAvailable}}};
        QCOMPARE(got.value(field), value);
        // The flag and the permission set have to agree, so the share type must have added the
        // Shared permission as well.
        if (field == QLatin1String("isShared") && value.toBool()) {
            QVERIFY(info.remotePerm.hasPermission(RemotePermissions::Shared));
        }
    }

    // The usual form is read without Qt's date parser: every form, fitting or
    // not, must give what Qt's reading of it gives.
    void modificationTimesAsQtReadsThem()
    {
        // No results are listed, because Qt's reading supplies them. The entries after the first
        // six are near misses such as a wrong weekday, days that do not exist, a one-digit day or
        // stray blanks.
        const char *dates[] = {
            "Tue, 14 Nov 2023 22:13:20 GMT", "Thu, 01 Jan 1970 00:00:00 GMT", "Thu, 01 Jan 1970 00:00:01 GMT",
            "Sat, 29 Feb 2020 12:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT", "Mon, 19 Jan 2038 03:14:08 GMT",
            "Wed, 14 Nov 2023 22:13:20 GMT", // weekday does not fit the date
            "Sun, 29 Feb 2021 12:00:00 GMT", "Thu, 31 Apr 2025 10:00:00 GMT", "Tue, 14 Nov 2023 24:00:00 GMT",
            "Tue, 14 Nov 2023 23:60:00 GMT", "Tue, 14 Nov 2023 23:59:60 GMT", "Tue, 14 nov 2023 22:13:20 GMT",
            "tue, 14 Nov 2023 22:13:20 GMT", "Tue, 14 Nov 2023 22:13:20 gmt", "Tue, 14 Nov 2023 22:13:20 UTC",
            "Tue, 14 Nov 2023 22:13:20 +0100", "Tue,  4 Nov 2023 22:13:20 GMT", "Sat, 4 Nov 2023 22:13:20 GMT",
            "Tue, 14 Nov 2023 22:13 GMT", "14 Nov 2023 22:13:20 GMT", "Tue, 1x Nov 2023 22:13:20 GMT",
            "Tue, 14 Nov 2023 22:13:20 GMT ", " Tue, 14 Nov 2023 22:13:20 GMT", "Wed, 31 Dec 1969 23:59:59 GMT",
            "Thu, 01 Jan 0070 00:00:00 GMT", "Tue; 14 Nov 2023 22:13:20 GMT", "Tue, 14-Nov-2023 22:13:20 GMT", ""};
        for (const char *date : dates) {
            const QString text = QString::fromLatin1(date);
            QString qtText = text;
            // Qt gets the zone as the equal offset +0000. The replacement is case-sensitive, so
            // "gmt" and "UTC" reach Qt as they are.
            qtText.replace(QLatin1String("GMT"), QLatin1String("+0000"));
            const QDateTime qt = QDateTime::fromString(qtText, Qt::RFC2822Date);
            // Times up to and including 1970 midnight count as 0, like unreadable ones: the date
            // one second earlier would give -1 and is expected as 0.
            const qint64 expected = qt.isValid() && qt.toSecsSinceEpoch() > 0 ? qt.toSecsSinceEpoch() : 0;
            RemoteInfo info;
            LsColJob::propertyMapToRemoteInfo({{QStringLiteral("getlastmodified"), text}},
                RemotePermissions::MountedPermissionAlgorithm::KeepAsSent, info);
            // The loop has no row names, so the message carries the date and both results.
            QVERIFY2(info.modtime == expected, qPrintable(QStringLiteral("%1: %2, Qt %3").arg(text).arg(info.modtime).arg(expected)));
        }
    }

    void emptyMapChangesNothing()
    {
        RemoteInfo info;
        // Neither value comes from a property, so a reader that reset its target first would be
        // caught. Fields without a property stay as the caller left them.
        info.size = -1;
        info.etag = "kept";
        LsColJob::propertyMapToRemoteInfo({}, RemotePermissions::MountedPermissionAlgorithm::KeepAsSent, info);
        QCOMPARE(info.size, qint64(-1));
        QCOMPARE(info.etag, QByteArray("kept"));
    }
};

// The class is defined in a .cpp file, so the moc output for its Q_OBJECT is included right after
// this line.
HALVIK_TEST_GUILESS_MAIN(TestWebdavListing)
#include "test_webdav_listing.moc"
