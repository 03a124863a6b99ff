// The share manager against the development server: what it sends for each
// kind of share, how it reads the server's share entries, the two-step
// recipient share that never asks for more than the user received, the
// password a server enforces on links, and what it leaves out of the log.
#include "filedetailsfixture.h"

#include "gui/filedetails/ocssharejob.h"
#include "gui/filedetails/sharemanager.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QJsonArray>

using namespace FRW;
using namespace FileDetailsTest;

namespace {
// Wraps the entries as {"ocs":{"data":[...]}}, with no meta part, which is all that parsing and
// the permission limit need from a reply.
QJsonDocument replyOf(const QJsonArray &entries)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("ocs"), QJsonObject{{QStringLiteral("data"), entries}}}});
}

// Unreadable text gives an empty object and no error, so a slip in one of the literals shows up as
// missing fields in the result.
QJsonObject fromJson(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

}

// The parsing cases feed JSON straight to the manager and send nothing; the others run against the
// server in the fixture, which is new for each case and each data row.
class TestShareManagerRequestsAndParsing : public QObject
{
    Q_OBJECT

    std::unique_ptr<Fixture> f;

private slots:
    void init() { f = std::make_unique<Fixture>(); }
    void cleanup() { f.reset(); }

    // A fetch reply with types 3, 0, 7 and 10 gives a link share, a user or
    // group share, a plain share and a user or group share, in that order.
    void parsesEachShareTypeIntoItsClass()
    {
        ShareManager manager(f->account);
        // The ids come both as strings and as a number, and each protected share shows its
        // password differently: the link through a filled share_with, the user share through a
        // filled password field.
        const auto shares = manager.parseShares(replyOf(QJsonArray{
            fromJson("{\"id\":\"1\",\"share_type\":3,\"token\":\"t1\",\"share_with\":\"***\",\"url\":\"https://x/s/t1\",\"hide_download\":1}"),
            fromJson("{\"id\":2,\"share_type\":0,\"share_with\":\"bob\",\"share_with_displayname\":\"Bob\",\"password\":\"p\",\"expiration\":\"2030-01-31 00:00:00\"}"),
            fromJson("{\"id\":\"3\",\"share_type\":7,\"share_with\":\"team1\",\"share_with_displayname\":\"Team\"}"),
            fromJson("{\"id\":\"4\",\"share_type\":10,\"share_with\":\"room1\",\"expiration\":null}")}));
        QCOMPARE(shares.size(), 4);
        // dynamicCast gives null for another class, so these checks test the class of the object
        // and not only its type number.
        const auto link = shares.at(0).dynamicCast<LinkShare>();
        QVERIFY(link);
        QVERIFY(link->isPasswordSet());
        QVERIFY(link->hideDownload());
        QCOMPARE(link->link(), QUrl(QStringLiteral("https://x/s/t1")));
        const auto user = shares.at(1).dynamicCast<UserGroupShare>();
        QVERIFY(user);
        // The id 2 arrived as a JSON number and still has to come out as a string.
        QCOMPARE(user->id(), QStringLiteral("2"));
        QVERIFY(user->isPasswordSet());
        // The expiry arrives with a time, and only the day is kept.
        QCOMPARE(user->expireDate(), QDate(2030, 1, 31));
        QCOMPARE(user->shareWith()->format(), QStringLiteral("Bob"));
        // Type 7 must be neither of the two subclasses, although it has a recipient like a user
        // share.
        QVERIFY(!shares.at(2).dynamicCast<LinkShare>() && !shares.at(2).dynamicCast<UserGroupShare>());
        QCOMPARE(shares.at(2)->shareType(), Share::TypeTeam);
        QCOMPARE(shares.at(2)->shareWith()->format(), QStringLiteral("Team (team)"));
        const auto room = shares.at(3).dynamicCast<UserGroupShare>();
        QVERIFY(room);
        // A JSON null counts as no expiry, just as an absent field would.
        QVERIFY(room->expireDate().isNull());
    }

    // Each entry holds just the fields its row is about, so the other columns show what a missing
    // field turns into.
    void entryFields_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QDate>("expiry");
        QTest::addColumn<bool>("passwordSet");
        QTest::addColumn<bool>("hideDownload");
        // The number 42 is not converted to text: an owner that is no JSON string reads as empty.
        QTest::newRow("numeric owner of a link is empty") << QByteArray("{\"share_type\":3,\"uid_owner\":42}") << "" << QDate() << false << false;
        QTest::newRow("date and time") << QByteArray("{\"share_type\":3,\"expiration\":\"2030-01-31 00:00:00\"}") << "" << QDate(2030, 1, 31) << false << false;
        // The parser wants date and time together, so a bare day is not recognised and the link
        // counts as having no expiry.
        QTest::newRow("date only is no date") << QByteArray("{\"share_type\":3,\"expiration\":\"2030-01-31\"}") << "" << QDate() << false << false;
        QTest::newRow("null expiry") << QByteArray("{\"share_type\":3,\"expiration\":null}") << "" << QDate() << false << false;
        // For a link a filled share_with is enough to count as protected, even beside an empty
        // password field.
        QTest::newRow("share_with string, empty password") << QByteArray("{\"share_type\":3,\"share_with\":\"x\",\"password\":\"\"}") << "" << QDate() << true << false;
        QTest::newRow("hide_download 0") << QByteArray("{\"share_type\":3,\"hide_download\":0,\"uid_owner\":\"alice\"}") << "alice" << QDate() << false << false;
    }

    void entryFields()
    {
        QFETCH(QByteArray, entry);
        QFETCH(QString, owner);
        QFETCH(QDate, expiry);
        QFETCH(bool, passwordSet);
        QFETCH(bool, hideDownload);
        // The manager is a temporary that is gone after this statement; the share pointer keeps
        // the link alive for the checks below.
        const auto link = ShareManager(f->account).parseLinkShare(QJsonDocument::fromJson(entry).object());
        QCOMPARE(link->uidOwner(), owner);
        QCOMPARE(link->expireDate(), expiry);
        QCOMPARE(link->isPasswordSet(), passwordSet);
        QCOMPARE(link->hideDownload(), hideDownload);
    }

    // An entry without "url" leaves the client to build the address from the token, and the
    // server's version picks the form: 7.0.0 takes the query form, 8.0.0 the short path.
    void linkUrlWithoutUrlKey_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<QString>("expected");
        QTest::newRow("7.0.0") << "7.0.0" << "/public.php?service=files&t=tok";
        QTest::newRow("8.0.0") << "8.0.0" << "/index.php/s/tok";
    }

    void linkUrlWithoutUrlKey()
    {
        QFETCH(QString, serverVersion);
        QFETCH(QString, expected);
        // Set before the entry is parsed, since both rows read the same entry and differ in
        // nothing but the version.
        f->account->setServerVersion(serverVersion);
        const auto link = ShareManager(f->account).parseLinkShare(fromJson("{\"share_type\":3,\"token\":\"tok\"}"));
        QCOMPARE(link->link().toString(), f->server.url().toString() + expected);
    }

    // Link creation: "path" and "shareType" only (no empty name or password);
    // a file drop adds permissions 4; an enforced password gives
    // linkShareRequiresPassword and no share.
    void linkCreation()
    {
        // One manager and one set of spies serve all three creations, so the counts at the end
        // cover the whole case.
        ShareManager manager(f->account);
        QSignalSpy created(&manager, &ShareManager::linkShareCreated);
        QSignalSpy needsPassword(&manager, &ShareManager::linkShareRequiresPassword);
        QSignalSpy errors(&manager, &ShareManager::serverError);

        // Name and password are empty and have to be left out of the request altogether, not sent
        // as empty fields.
        manager.createLinkShare(QStringLiteral("/hello.txt"), QString(), QString());
        QVERIFY(GuiTest::waitFor(created));
        auto post = f->shareRequests().value(0);
        QCOMPARE(post.method, QByteArray("POST"));
        // The whole map is compared, so an extra field fails the case as well as a missing one.
        QCOMPARE(Fixture::fields(post), (QMap<QString, QString>{{QStringLiteral("path"), QStringLiteral("/hello.txt")}, {QStringLiteral("shareType"), QStringLiteral("3")}}));
        const auto link = created.first().first().value<QSharedPointer<LinkShare>>();
        QCOMPARE(link->path(), QStringLiteral("/hello.txt"));
        // The token comes from the server's reply, so the expected end of the address is put
        // together from the link itself.
        QVERIFY(link->link().toString().endsWith(QStringLiteral("/index.php/s/") + link->token()));

        f->server.server.clearRequests();
        manager.createSecureFileDropLinkShare(QStringLiteral("/hello.txt"), QString(), QString());
        // The spy already holds the first creation, so only wait() makes sure that the second one
        // has arrived.
        QVERIFY(created.wait());
        // A file drop asks for create alone, 4, so visitors can upload without being able to read.
        QCOMPARE(Fixture::fields(f->shareRequests().value(0)).value(QStringLiteral("permissions")), QStringLiteral("4"));

        TestUtils::MessageCollector log;
        // Only the server is told to enforce; the capabilities of the client stay as they were.
        // The manager therefore sends the request and learns of the rule from the refusal.
        f->shares().setLinkPasswordEnforced(true);
        manager.createLinkShare(QStringLiteral("/hello.txt"), QString(), QString());
        QVERIFY(GuiTest::waitFor(needsPassword));
        QCOMPARE(needsPassword.first().first().toString(), QStringLiteral("Password needs to be set for public link shares"));
        // Two links were made before, and the refused third must not be reported as created.
        QCOMPARE(created.size(), 2);
        // The missing password has its own signal, so it must not show up as a general error too.
        QCOMPARE(errors.size(), 0);
    }

    // The failure warnings of a refused request and of an unreadable reply
    // name the password field but never its value.
    void refusedRequestLogsNoPassword_data()
    {
        QTest::addColumn<bool>("unreadableReply");
        QTest::addColumn<QString>("warning");
        QTest::newRow("refused") << false << QStringLiteral("unexpected status code");
        QTest::newRow("unreadable reply") << true << QStringLiteral("Could not parse reply to");
    }
    void refusedRequestLogsNoPassword()
    {
        QFETCH(bool, unreadableReply);
        QFETCH(QString, warning);
        // The collector has to exist before the request, or the warning would be written before
        // anything listens.
        TestUtils::MessageCollector log;
        // Zero means that no error has come in yet, which is also what the waits below test for.
        int code = 0;
        if (unreadableReply) {
            // An HTML body cannot be parsed as the JSON that the job expects, which leads to the
            // second kind of warning.
            f->server.addFault("PUT", sharesPath + QStringLiteral("/7"), 500, "<html>oops</html>");
            // The job is used directly here, to get a password into a request whose reply cannot
            // be read.
            auto *job = new OcsShareJob(f->account);
            connect(job, &OcsJob::ocsError, this, [&](int status) { code = status; });
            job->setPassword(QStringLiteral("7"), QStringLiteral("s3cret-pass"));
        } else {
            ShareManager manager(f->account);
            connect(&manager, &ShareManager::serverError, this, [&](int status) { code = status; });
            // The path does not exist on the server, which is where the 404 expected below comes
            // from.
            manager.createShare(QStringLiteral("/missing.txt"), Share::TypeEmail, QStringLiteral("bob@example.org"), Share::SharePermissionRead,
                QStringLiteral("s3cret-pass"));
            // The manager lives only in this branch and its connection goes with it, so the answer
            // has to arrive before the branch ends. The wait after the branch then returns at
            // once.
            QVERIFY(QTest::qWaitFor([&] { return code != 0; }, 20000));
        }
        QVERIFY(QTest::qWaitFor([&] { return code != 0; }, 20000));
        QCOMPARE(code, unreadableReply ? 500 : 404);
        // A line counts only if it holds the warning and the field name together, which proves
        // that the request's fields were logged and the search for the value means something.
        const auto hasWarning = [&](const QString &l) { return l.contains(warning) && l.contains(QLatin1String("password")); };
        const QStringList lines = log.messages();
        QVERIFY(std::any_of(lines.cbegin(), lines.cend(), hasWarning));
        // Searches all collected lines, not just the warning, for the password that was sent.
        QVERIFY(std::none_of(lines.cbegin(), lines.cend(), [](const QString &l) { return l.contains(QLatin1String("s3cret-pass")); }));
    }

    // Fetches: a path without shares (404) is an empty list, not an error;
    // the shares of the path come back as objects.
    void fetchShares()
    {
        ShareManager manager(f->account);
        QSignalSpy fetched(&manager, &ShareManager::sharesFetched);
        QSignalSpy errors(&manager, &ShareManager::serverError);
        manager.fetchShares(QStringLiteral("/hello.txt"));
        QVERIFY(GuiTest::waitFor(fetched));
        // The signal still comes, with an empty list, so whoever waits for the result is not left
        // hanging.
        QVERIFY(fetched.first().first().value<QList<SharePtr>>().isEmpty());

        DevServer::ShareRecord link;
        link.owner = QStringLiteral("alice");
        link.path = QStringLiteral("/hello.txt");
        link.shareType = 3;
        // The share is put straight into the server's store, so no client request is added to the
        // recorded ones.
        f->shares().addShare(link);
        manager.fetchShares(QStringLiteral("/hello.txt"));
        QVERIFY(fetched.wait());
        // The first emission holds the empty list, so the result of the second fetch is taken from
        // the last.
        const auto shares = fetched.last().first().value<QList<SharePtr>>();
        QCOMPARE(shares.size(), 1);
        QVERIFY(shares.first().dynamicCast<LinkShare>());
        // Two fetches were recorded by now; the last one is checked in full, with its path and the
        // wish for reshares.
        QCOMPARE(Fixture::fields(f->shareRequests().last()),
            (QMap<QString, QString>{{QStringLiteral("path"), QStringLiteral("/hello.txt")}, {QStringLiteral("reshares"), QStringLiteral("true")}}));
        QCOMPARE(errors.size(), 0);
    }

    // The result keeps the permissions that are both asked for and received, and keeps the request
    // as it is when nothing was received at the path.
    void effectivePermissions_data()
    {
        QTest::addColumn<int>("received"); // -1: nothing received at the path
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("effective");
        QTest::newRow("received 17, asked all") << 17 << 31 << 17;
        // 17 is 16 + 1 and 3 is 2 + 1, so only 1 is in both.
        QTest::newRow("received 17, asked 3") << 17 << 3 << 1;
        QTest::newRow("nothing received") << -1 << 3 << 3;
    }

    void effectivePermissions()
    {
        QFETCH(int, received);
        QFETCH(int, requested);
        QFETCH(int, effective);
        // An entry for another path is in every reply and must not limit anything. In the row
        // without a received share, applying its 1 to the requested 3 would give 1 where 3 is
        // expected.
        QJsonArray entries{fromJson("{\"file_target\":\"/other\",\"permissions\":1}")};
        if (received >= 0) {
            entries.append(QJsonObject{{QStringLiteral("file_target"), QStringLiteral("/Shared")}, {QStringLiteral("permissions"), received}});
        }
        // The entry is found by file_target, and the limit is worked out without a manager or a
        // request.
        QCOMPARE(int(ShareManager::effectivePermissions(Share::Permissions(requested), replyOf(entries), QStringLiteral("/Shared"))), effective);
    }

    // A recipient share: first what the user received (GET, empty path,
    // shared_with_me), then the POST; the folders holding the path sync again.
    void createShareAsksWhatWasReceivedFirst()
    {
        Folders folders;
        auto &root = folders.add(QStringLiteral("root"), QStringLiteral("/"), f->state.data());
        ShareManager manager(f->account);
        QSignalSpy created(&manager, &ShareManager::shareCreated);
        // Default permissions leave the choice to the server, which is why the POST below must not
        // hold a permissions field.
        manager.createShare(QStringLiteral("/hello.txt"), Share::TypeUser, QStringLiteral("bob"), Share::SharePermissionDefault);
        QVERIFY(GuiTest::waitFor(created));
        // The order is the point: the received shares have to be known before the new share is
        // asked for.
        QCOMPARE(f->shareCalls(), (QStringList{QStringLiteral("GET "), QStringLiteral("POST ")}));
        // The empty path asks for everything shared with the user, not only for what lies at
        // /hello.txt.
        QCOMPARE(Fixture::fields(f->shareRequests().at(0)),
            (QMap<QString, QString>{{QStringLiteral("path"), QString()}, {QStringLiteral("shared_with_me"), QStringLiteral("true")}}));
        const auto post = Fixture::fields(f->shareRequests().at(1));
        QCOMPARE(post.value(QStringLiteral("shareWith")), QStringLiteral("bob"));
        QCOMPARE(post.value(QStringLiteral("shareType")), QStringLiteral("0"));
        QVERIFY(!post.contains(QStringLiteral("permissions")));
        const SharePtr share = created.first().first().value<SharePtr>();
        QCOMPARE(share->shareWith()->shareWith(), QStringLiteral("bob"));
        // The root folder holds /hello.txt and is asked to sync once.
        QCOMPARE(root.scheduled, 1);
    }

    // When the first step fails, the share is not created.
    void createShareStopsWhenTheFirstStepFails()
    {
        // The fault covers only GET on the list of shares, so a POST would still get through and
        // be seen in the calls.
        f->server.addFault("GET", sharesPath, 500);
        ShareManager manager(f->account);
        QSignalSpy created(&manager, &ShareManager::shareCreated);
        QSignalSpy errors(&manager, &ShareManager::serverError);
        manager.createShare(QStringLiteral("/hello.txt"), Share::TypeUser, QStringLiteral("bob"), Share::SharePermissionDefault);
        QVERIFY(GuiTest::waitFor(errors));
        // With no POST recorded, the share cannot exist on the server with permissions nobody
        // checked.
        QCOMPARE(f->shareCalls(), QStringList{QStringLiteral("GET ")});
        QCOMPARE(created.size(), 0);
    }

    // An encrypted folder's share without a sync folder holding the path is refused.
    void e2eeShareNeedsTheFolderHoldingThePath()
    {
        Folders folders;
        // The only folder holds "/Photos", so none is found for "/Documents/enc".
        folders.add(QStringLiteral("photos"), QStringLiteral("/Photos"), f->state.data());
        ShareManager manager(f->account);
        QSignalSpy errors(&manager, &ShareManager::serverError);
        manager.createE2eeShareJob(QStringLiteral("/Documents/enc"), ShareePtr::create(QStringLiteral("bob"), QStringLiteral("Bob"), Sharee::User),
            Share::SharePermissionDefault);
        // Checked without a wait: the refusal is emitted inside the call.
        QCOMPARE(errors.size(), 1);
        // The code is 0 because no server answered; the refusal comes from the client alone.
        QCOMPARE(errors.first(), (QList<QVariant>{0, QStringLiteral("Failed creating share")}));
        QVERIFY(f->shareRequests().isEmpty());
    }
};

HALVIK_TEST_MAIN(TestShareManagerRequestsAndParsing)
#include "test_share_manager_requests_and_parsing.moc"
