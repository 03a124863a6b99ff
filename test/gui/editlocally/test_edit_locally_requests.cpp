// Edit-locally links up to the server's confirmation: how a link is taken
// apart, which tokens and paths are refused before anything is sent, the
// verification request, which answers count, and that the token stays out
// of the log.
#include "editlocallyfixture.h"

#include "gui/editlocally/editlocallymanager.h"
#include "gui/editlocally/editlocallyverificationjob.h"
#include "testutils/testmain.h"

#include <QtCore/QUrlQuery>

using namespace FRW;
using namespace EditLocallyTest;

namespace {

// Expected both for links refused locally and for those the server does not confirm, so the title
// alone tells a failed validation from a later error.
const QString validationTitle = QStringLiteral("Could not validate the request to open a file from server.");

// Puts a digit at every third position and the filler in between: token(7) is "0aa3aa6", and
// position 12 gives '2' because of the modulo. The result depends only on the arguments, so a
// table row can repeat it, and a different filler changes the character set without changing the
// length.
QString token(int length, QChar filler = QLatin1Char('a'))
{
    QString t;
    for (int i = 0; i < length; ++i) {
        t.append(i % 3 == 0 ? QChar(QLatin1Char('0' + i % 10)) : filler);
    }
    return t;
}

// Every log line written while it lives, with its category.
struct CapturedLog
{
    // Static because qInstallMessageHandler takes a plain function pointer, so the lambda cannot
    // capture the object. Only one CapturedLog may therefore live at a time.
    static inline QStringList *lines = nullptr;
    QStringList captured;
    QtMessageHandler previous;

    CapturedLog()
    {
        // Set before the handler is installed, so the first message already has a list to go to.
        lines = &captured;
        // Messages are only collected, not passed on to the previous handler, so they do not show
        // in the test output meanwhile.
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &context, const QString &message) {
            lines->append(QLatin1String(context.category) + QLatin1Char(' ') + message);
        });
    }
    ~CapturedLog()
    {
        // The old handler comes back before the pointer is cleared; the other way round, a message
        // in between would be written through null.
        qInstallMessageHandler(previous);
        lines = nullptr;
    }
};

}

// The first two tests call the static parsing and checking functions directly. The others build a
// new Fixture, hand a link to the manager's shared instance, and judge the outcome by the recorded
// feedback and by the requests that reached the server.
class TestEditLocallyRequests : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The debug lines too, where a token could slip in.
        QLoggingCategory::setFilterRules(QStringLiteral("brimvale.*=true"));
    }

    void parsingLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<QString>("token");
        QTest::newRow("plain") << "bv://open/alice@cloud.example/Docs/a.txt?token=T1" << "alice@cloud.example" << "Docs/a.txt" << "T1";
        QTest::newRow("escapes decoded") << "bv://open/alice@cloud.example/My%20Docs/a%2Bb.txt?token=T" << "alice@cloud.example" << "My Docs/a+b.txt" << "T";
        // Empty segments are dropped here, so the parsed path is "Docs/a.txt", whereas the path
        // check below refuses "Docs//a.txt" when given it directly.
        QTest::newRow("doubled slashes collapse") << "bv://open//alice@h:8443//Docs//a.txt/?token=T" << "alice@h:8443" << "Docs/a.txt" << "T";
        // Without a file path the whole result stays empty, even the user id and the token that
        // the link does carry. A missing token, as in the next row, leaves the other two fields
        // filled.
        QTest::newRow("user id alone") << "bv://open/alice@cloud.example?token=T" << "" << "" << "";
        QTest::newRow("no token") << "bv://open/alice@cloud.example/a.txt" << "alice@cloud.example" << "a.txt" << "";
    }

    void parsingLinks()
    {
        QFETCH(QString, link);
        QFETCH(QString, userId);
        QFETCH(QString, relPath);
        QFETCH(QString, token);
        const auto data = EditLocallyManager::parseEditLocallyUrl(QUrl(link));
        QCOMPARE(data.userId, userId);
        QCOMPARE(data.relPath, relPath);
        QCOMPARE(data.token, token);
    }

    // One table for two checks: isToken chooses which function gets the value.
    void tokensAndPaths_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("isToken");
        QTest::addColumn<bool>("valid");
        QTest::newRow("128 letters and digits") << token(128) << true << true;
        QTest::newRow("127") << token(127) << true << false;
        QTest::newRow("129") << token(129) << true << false;
        // The length is right, so only the character set can be the reason for the refusal.
        QTest::newRow("with -") << token(128, QLatin1Char('-')) << true << false;
        QTest::newRow("with _") << token(128, QLatin1Char('_')) << true << false;
        QTest::newRow("empty token") << QString() << true << false;
        QTest::newRow("nested path") << "Docs/sub/a b.txt" << false << true;
        // A single leading slash is allowed, while a doubled or trailing one makes an empty
        // segment and is refused.
        QTest::newRow("leading slash") << "/Docs/a.txt" << false << true;
        QTest::newRow("dot segment") << "Docs/./a.txt" << false << false;
        QTest::newRow("dot dot inside") << "Docs/../a.txt" << false << false;
        QTest::newRow("dot dot leading") << "/../x" << false << false;
        QTest::newRow("dot dot alone") << ".." << false << false;
        QTest::newRow("doubled slash") << "Docs//a.txt" << false << false;
        QTest::newRow("trailing slash") << "Docs/" << false << false;
        QTest::newRow("backslash") << "Docs\\a.txt" << false << false;
        QTest::newRow("empty path") << QString() << false << false;
    }

    void tokensAndPaths()
    {
        QFETCH(QString, value);
        QFETCH(bool, isToken);
        QFETCH(bool, valid);
        QCOMPARE(isToken ? EditLocallyVerificationJob::isTokenValid(value) : EditLocallyVerificationJob::isRelPathValid(value), valid);
    }

    // Links that are refused before anything is sent; the user sees the
    // validation error and the loading window closes.
    void refusedWithoutARequest_data()
    {
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<QString>("linkToken");
        QTest::addColumn<bool>("knownAccount");
        // Each row spoils one thing only and keeps the rest valid, so a refusal can be traced to
        // that one check.
        QTest::newRow("token of 127") << "hello.txt" << token(127) << true;
        QTest::newRow("token of 129") << "hello.txt" << token(129) << true;
        QTest::newRow("token with -") << "hello.txt" << token(128, QLatin1Char('-')) << true;
        QTest::newRow("dot dot") << "Docs/../hello.txt" << token(128) << true;
        QTest::newRow("unknown account") << "hello.txt" << token(128) << false;
    }

    void refusedWithoutARequest()
    {
        QFETCH(QString, relPath);
        QFETCH(QString, linkToken);
        QFETCH(bool, knownAccount);
        Fixture f;
        CapturedLog log;
        QUrl link = f.link(relPath, linkToken);
        if (!knownAccount) {
            // Replaces the path, user id included, but leaves the query alone, so the token stays
            // well formed and only the account is unknown.
            link.setPath(QStringLiteral("/bob@elsewhere.example/") + relPath);
        }
        EditLocallyManager::instance()->handleRequest(link);
        // Checked without waiting: the refusal must be complete when handleRequest returns.
        QCOMPARE(f.feedback.warningBoxes.size(), 1);
        QCOMPARE(f.feedback.warningBoxes.first().title, validationTitle);
        QCOMPARE(f.feedback.warningBoxes.first().text, QStringLiteral("Please try again."));
        QCOMPARE(f.feedback.notifications.size(), 1);
        QCOMPARE(f.feedback.notifications.first().icon, QSystemTrayIcon::Critical);
        // The loading window was asked for once, with an empty file name.
        QCOMPARE(f.feedback.loadingWindowNames, QStringList({QString()}));
        QVERIFY(!f.feedback.loadingWindowOpen);
        // Gives a request that was wrongly started time to reach the server before the count is
        // taken.
        QTest::qWait(20);
        QCOMPARE(f.verifications().size(), 0);
        // Not in any line of the program, the network layer's included.
        for (const QString &line : log.captured) {
            QVERIFY2(!line.contains(linkToken), qPrintable(line));
        }
    }

    void serverAnswer_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<int>("status"); // 0: the server's own answer
        QTest::addColumn<bool>("issued");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("issued token, in process") << Transport::InProcess << 0 << true << true;
        QTest::newRow("token never issued") << Transport::InProcess << 0 << false << false;
        // As the server reads it off the wire; a refused token's 404 quotes the URL in Qt's error text.
        QTest::newRow("issued token, over HTTP") << Transport::Http << 0 << true << true;
        QTest::newRow("token never issued, over HTTP") << Transport::Http << 0 << false << false;
        // Success codes in HTTP terms, and the token was really issued, yet neither counts as a
        // confirmation.
        QTest::newRow("201") << Transport::InProcess << 201 << true << false;
        QTest::newRow("204") << Transport::InProcess << 204 << true << false;
        QTest::newRow("204, over HTTP") << Transport::Http << 204 << true << false;
        QTest::newRow("500") << Transport::InProcess << 500 << true << false;
    }

    void serverAnswer()
    {
        QFETCH(Transport, transport);
        QFETCH(int, status);
        QFETCH(bool, issued);
        QFETCH(bool, accepted);
        Fixture f(transport);
        CapturedLog log;
        // The request log too, which quotes every URL.
        QLoggingCategory::setFilterRules(QStringLiteral("sync.httplogger.info=true"));
        // A failing QCOMPARE returns from the function at once, and filter rules hold for the
        // whole process, so a guard clears them on every way out.
        const auto quietAgain = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        // Space, plus and percent all have to survive the link, the parsing and the query of the
        // request.
        const QString relPath = QStringLiteral("My Docs/a+b %.txt");
        // The made-up token has a valid form, so it passes the local check and the refusal has to
        // come from the server.
        const QString linkToken = issued ? f.server.search()->issueEditToken(SyncTest::user, relPath) : token(128);
        if (status) {
            // The token is the last path segment, hence the wildcard. With status 0 no fault is
            // set and the server decides by itself.
            f.server.addFault(GuiTest::fault("POST", QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/*"), status));
        }
        EditLocallyManager::instance()->handleRequest(f.link(relPath, linkToken));
        // Every row ends in a warning box, accepted ones too, so its arrival marks the end of the
        // run.
        QTRY_VERIFY_WITH_TIMEOUT(!f.feedback.warningBoxes.isEmpty(), 20000);

        const auto requests = f.verifications();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().path, QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/") + linkToken);
        // The request puts a slash before the path, so the decoded value is "/My Docs/a+b %.txt".
        // QUrlQuery does not turn a plus into a space, so a mangled plus would show.
        QCOMPARE(QUrlQuery(QString::fromLatin1(requests.first().query)).queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
            QLatin1Char('/') + relPath);
        QCOMPARE(requests.first().header("OCS-APIREQUEST"), QByteArray("true"));
        // Everything the server needs is in the URL and the header; the POST itself is empty.
        QCOMPARE(requests.first().body, QByteArray());
        // Accepted links go on to the file, which no sync folder holds here.
        QCOMPARE(f.feedback.warningBoxes.first().title,
            accepted ? QStringLiteral("Could not find a file for local editing. Make sure it is not excluded via selective sync.") : validationTitle);
        QVERIFY(!f.feedback.loadingWindowOpen);
        // Not in any line of the program, the network layer's included.
        for (const QString &line : log.captured) {
            QVERIFY2(!line.contains(linkToken), qPrintable(line));
        }
    }

    // A token seen again while its verification runs replaces it silently.
    void sameTokenTwiceWhileVerifying()
    {
        Fixture f;
        const QString linkToken = f.server.search()->issueEditToken(SyncTest::user, QStringLiteral("hello.txt"));
        // Holding the reply keeps the first verification open for as long as the test needs.
        f.server.addFault(DevServer::Fault::heldBack("POST", QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/*")));
        EditLocallyManager::instance()->handleRequest(f.link(QStringLiteral("hello.txt"), linkToken));
        // The second link may go in only once the server holds the first reply; earlier, the first
        // request might not have been sent yet.
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 20000);
        EditLocallyManager::instance()->handleRequest(f.link(QStringLiteral("hello.txt"), linkToken));
        // Awaited before the held reply is released, so this box can only come from the second
        // request.
        QTRY_VERIFY_WITH_TIMEOUT(!f.feedback.warningBoxes.isEmpty(), 20000);
        f.server.releaseAllHeld();
        // Leaves time for the late first answer to raise a second box, which the count below would
        // catch.
        QTest::qWait(100);
        // Only the second one reported (no folder holds the file here).
        QCOMPARE(f.feedback.warningBoxes.size(), 1);
        // Both requests reached the server: the second link starts its own verification instead of
        // joining the first.
        QCOMPARE(f.verifications().size(), 2);
    }
};

HALVIK_TEST_MAIN(TestEditLocallyRequests)
#include "test_edit_locally_requests.moc"
