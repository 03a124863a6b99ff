// The user texts of failed requests: one fixed sentence per HTTP status, and
// the server's own message read from a WebDAV XML error body.

#include "libsync/network/replyerrortexts.h"
#include "testutils/testmain.h"

#include <QtNetwork/QNetworkReply>
#include <QtTest/QTest>

using namespace FRW;

namespace {

// A reply with a chosen status, error and headers that needs no network. It is a subclass because
// the setters for these are protected in QNetworkReply.
class FakeReply : public QNetworkReply
{
public:
    // Status 0 stands for a request that never got an HTTP answer: the status and reason
    // attributes are then left unset, as opposed to being set to zero.
    explicit FakeReply(int status, NetworkError error = NoError)
    {
        if (status) {
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
            setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QByteArray("Reason"));
        }
        // Sets the error code that the text functions read. The string given here does not reach
        // the expected texts, because opening the device afterwards clears it.
        setError(error, QStringLiteral("fake error"));
        // Must stay after setError(). QIODevice::open() resets the error string, which is why the
        // rows without a status expect "Unknown error"; in the other order they would see "fake
        // error".
        open(QIODevice::ReadOnly);
    }
    // Pure virtual in the base class, so it has to exist, but there is no transfer to stop.
    void abort() override { }
    // Makes the protected setRawHeader() reachable for the tests. On a FakeReply this name hides
    // the base class's header() getter; code that takes a QNetworkReply still finds the getter.
    void header(const QByteArray &name, const QByteArray &value) { setRawHeader(name, value); }

protected:
    // Delivers no bytes. The body functions tested below get their data or its size as an argument
    // and do not depend on reading from this reply.
    qint64 readData(char *, qint64) override { return -1; }
};

// Expected for each status in the test table that has no sentence of its own, including successes
// and redirects.
const QString generic = QStringLiteral(
    "An unexpected error occurred. Please try syncing again or contact your server administrator if the issue continues.");

}

// Covers three steps of reporting a failure: the sentence chosen by status, the message dug out of
// the body, and the check whether the body arrived whole.
class TestReplyErrorTexts : public QObject
{
    Q_OBJECT

private slots:
    // The status column uses 0 for "no HTTP answer". The network error travels as an int and is
    // cast back to the enum in textPerStatus().
    void textPerStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("text");

        // The texts are compared character for character, including the typographic apostrophes,
        // so a changed wording has to be changed here as well.
        const QList<QPair<int, QString>> table{
            {400, QStringLiteral("We couldn’t process your request. Please try syncing again later. If this keeps happening, contact your server administrator for help.")},
            {401, QStringLiteral("You need to sign in to continue. If you have trouble with your credentials, please reach out to your server administrator.")},
            {403, QStringLiteral("You don’t have access to this resource. If you think this is a mistake, please contact your server administrator.")},
            {404, QStringLiteral("We couldn’t find what you were looking for. It might have been moved or deleted. If you need help, contact your server administrator.")},
            {407, QStringLiteral("It seems you are using a proxy that required authentication. Please check your proxy settings and credentials. If you need help, contact your server administrator.")},
            {408, QStringLiteral("The request is taking longer than usual. Please try syncing again. If it still doesn’t work, reach out to your server administrator.")},
            {409, QStringLiteral("Server files changed while you were working. Please try syncing again. Contact your server administrator if the issue persists.")},
            {410, QStringLiteral("This folder or file isn’t available anymore. If you need assistance, please contact your server administrator.")},
            {412, QStringLiteral("The request could not be completed because some required conditions were not met. Please try syncing again later. If you need assistance, please contact your server administrator.")},
            {413, QStringLiteral("The file is too big to upload. You might need to choose a smaller file or contact your server administrator for assistance.")},
            {414, QStringLiteral("The address used to make the request is too long for the server to handle. Please try shortening the information you’re sending or contact your server administrator for assistance.")},
            {415, QStringLiteral("This file type isn’t supported. Please contact your server administrator for assistance.")},
            {422, QStringLiteral("The server couldn’t process your request because some information was incorrect or incomplete. Please try syncing again later, or contact your server administrator for assistance.")},
            {423, QStringLiteral("The resource you are trying to access is currently locked and cannot be modified. Please try changing it later, or contact your server administrator for assistance.")},
            {428, QStringLiteral("This request could not be completed because it is missing some required conditions. Please try again later, or contact your server administrator for help.")},
            {429, QStringLiteral("You made too many requests. Please wait and try again. If you keep seeing this, your server administrator can help.")},
            {500, QStringLiteral("Something went wrong on the server. Please try syncing again later, or contact your server administrator if the issue persists.")},
            {501, QStringLiteral("The server does not recognize the request method. Please contact your server administrator for help.")},
            {502, QStringLiteral("We’re having trouble connecting to the server. Please try again soon. If the issue persists, your server administrator can help you.")},
            {503, QStringLiteral("The server is busy right now. Please try connecting again in a few minutes or contact your server administrator if it’s urgent.")},
            {504, QStringLiteral("It’s taking too long to connect to the server. Please try again later. If you need help, contact your server administrator.")},
            {505, QStringLiteral("The server does not support the version of the connection being used. Contact your server administrator for help.")},
            {507, QStringLiteral("The server does not have enough space to complete your request. Please check how much quota your user has by contacting your server administrator.")},
            {511, QStringLiteral("Your network needs extra authentication. Please check your connection. Contact your server administrator for help if the issue persists.")},
            {513, QStringLiteral("You don’t have permission to access this resource. If you believe this is an error, contact your server administrator to ask for assistance.")},
        };
        // Rows are named after their status, so a failure shows directly which sentence is off.
        // The error is set to something other than NoError, which makes the test also demand the
        // warning in the log.
        for (const auto &row : table) {
            QTest::addRow("%d", row.first) << row.first << int(QNetworkReply::UnknownContentError) << row.second;
        }
        // Everything without a text of its own, and replies that never got an HTTP status.
        for (int status : {402, 405, 406, 411, 416, 421, 424, 427, 430, 499, 506, 508, 510, 512, 100, 200, 207, 301, 304}) {
            // Uses NoError, so these rows also check that asking for a text without a failure logs
            // no request error. The loop mixes client and server errors with codes such as 200 and
            // 304.
            QTest::addRow("%d generic", status) << status << int(QNetworkReply::NoError) << generic;
        }
        // No answer at all: the connection is the cause, in Qt's words too
        // (a reply opened after its error says "Unknown error").
        QTest::addRow("no status: refused") << 0 << int(QNetworkReply::ConnectionRefusedError)
                                            << QStringLiteral("The server went away: nothing answers at its address any more (Unknown error).");
        // A server that accepted the connection and then dropped it is told apart from one that
        // refused it, although both texts begin alike.
        QTest::addRow("no status: closed") << 0 << int(QNetworkReply::RemoteHostClosedError)
                                           << QStringLiteral("The server went away: it closed the connection before it answered (Unknown error).");
        // A cancelled request is not blamed on the server or the connection.
        QTest::addRow("no status: stopped here") << 0 << int(QNetworkReply::OperationCanceledError)
                                                 << QStringLiteral("The request was stopped before the server answered (Unknown error).");
        // A failed handshake gets the sentence that names no closer cause than the connection.
        QTest::addRow("no status: TLS") << 0 << int(QNetworkReply::SslHandshakeFailedError)
                                        << QStringLiteral("The connection to the server failed before it answered (Unknown error).");
        // The network error never changes the text; only the status does.
        QTest::addRow("404 with a host error") << 404 << int(QNetworkReply::HostNotFoundError)
                                               << QStringLiteral("We couldn’t find what you were looking for. It might have been moved or deleted. If you need help, contact your server administrator.");
    }

    // Builds the reply, registers what the log must or must not contain, and only then asks for
    // the text.
    void textPerStatus()
    {
        QFETCH(int, status);
        QFETCH(int, error);
        QFETCH(QString, text);
        // The reply is made before the log expectations are set; the warning they are about comes
        // from networkReplyErrorString(), not from the constructor.
        FakeReply reply(status, QNetworkReply::NetworkError(error));
        // A failed request is logged as one; a success asked for its text is not.
        if (error != QNetworkReply::NoError)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Network request error .* HTTP status %1 httpReason").arg(status)));
        else
            QTest::failOnWarning(QRegularExpression(QStringLiteral("Network request error")));
        // Has to follow the log expectations above, as the call itself writes the warning. An
        // expected message that does not come fails the row too, so a row with 404 needs a log
        // line that contains "HTTP status 404", and a row without an answer needs status 0.
        QCOMPARE(networkReplyErrorString(reply), text);
    }

    void texts403And513Differ()
    {
        // Each ignoreMessage() takes up one message. Two replies are asked for their text below,
        // hence the same line twice.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Network request error")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Network request error")));
        // Both statuses speak of missing access in similar words, so this guards against folding
        // them into one text. The temporary replies live until the whole comparison is done.
        QVERIFY(networkReplyErrorString(FakeReply(403, QNetworkReply::ContentAccessDenied))
            != networkReplyErrorString(FakeReply(513, QNetworkReply::UnknownServerError)));
    }

    // Each body is given to two functions: the message column is the text for the user, the
    // exception column the class name the server reported. An empty string means nothing was
    // found.
    void serverMessages_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("exception");

        // Opens the error element without closing it. The rows append their own children and the
        // end tag, except the one that tests a body cut short.
        const QByteArray head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://brimvale.org/ns\">";
        // The server's message is preferred over the exception name if both are there.
        QTest::newRow("message and exception")
            << head + "<s:exception>Sabre\\DAV\\Exception\\Forbidden</s:exception><s:message>No write access</s:message></d:error>"
            << QStringLiteral("No write access") << QStringLiteral("Sabre\\DAV\\Exception\\Forbidden");
        // The order of the children has no influence: the message still wins, and the exception
        // behind it is still found.
        QTest::newRow("message before exception")
            << head + "<s:message>Locked by bob</s:message><s:exception>Sabre\\DAV\\Exception\\Locked</s:exception></d:error>"
            << QStringLiteral("Locked by bob") << QStringLiteral("Sabre\\DAV\\Exception\\Locked");
        // An empty message counts as none, so the exception name takes its place and both results
        // are the same.
        QTest::newRow("empty message: the exception")
            << head + "<s:exception>Brimvale\\Files\\Exception</s:exception><s:message></s:message></d:error>"
            << QStringLiteral("Brimvale\\Files\\Exception") << QStringLiteral("Brimvale\\Files\\Exception");
        // The two functions differ on repeated exceptions: the fallback for the message ends with
        // the last one, while extractException() returns the first.
        QTest::newRow("no message: the last exception")
            << head + "<s:exception>First</s:exception><s:exception>Second</s:exception></d:error>"
            << QStringLiteral("Second") << QStringLiteral("First");
        // Unknown children are passed over without ending the search. With no exception in the
        // body, the second result stays empty.
        QTest::newRow("other children skipped")
            << head + "<s:version>4.0</s:version><s:message>Quota exceeded</s:message></d:error>"
            << QStringLiteral("Quota exceeded") << QString();
        // Only the local name of the root and its children matters, so an error without any
        // namespace is read too.
        QTest::newRow("root in no namespace") << QByteArray("<error><message>plain</message></error>") << QStringLiteral("plain") << QString();
        // A message child alone is not enough; the root has to be an error element.
        QTest::newRow("multistatus") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:message>x</d:message></d:multistatus>") << QString() << QString();
        // A page from a gateway instead of the server has a different root and gives no message,
        // so no markup ends up in the user's text.
        QTest::newRow("html page") << QByteArray("<html><body><h1>Bad gateway</h1></body></html>") << QString() << QString();
        QTest::newRow("empty body") << QByteArray() << QString() << QString();
        // The data ends inside the start tag of the message. What was read before that point is
        // still used, so the exception serves for both results.
        QTest::newRow("cut short after the exception")
            << head + "<s:exception>Cut</s:exception><s:mess" << QStringLiteral("Cut") << QStringLiteral("Cut");
        // Element names are compared with their case, so this root is not taken for an error
        // element.
        QTest::newRow("Error in other case") << QByteArray("<Error><message>x</message></Error>") << QString() << QString();
    }

    // Both functions see the same bytes, which shows where they agree and where they differ for
    // one answer.
    void serverMessages()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(QString, exception);
        QCOMPARE(extractErrorMessage(body), message);
        QCOMPARE(extractException(body), exception);
    }

    // The server's message is added in parentheses behind the base text.
    void baseTextWithServerMessage()
    {
        const QString base = QStringLiteral("Upload failed");
        // The message element sits in the made-up namespace "x" and is still accepted, as in
        // extractErrorMessage().
        QCOMPARE(errorMessage(base, "<d:error xmlns:d=\"DAV:\"><s:message xmlns:s=\"x\">Disk full</s:message></d:error>"),
            QStringLiteral("Upload failed (Disk full)"));
        // With an empty message and no exception to fall back on, the base text is returned
        // unchanged, without empty parentheses. The same holds for an empty body below.
        QCOMPARE(errorMessage(base, "<d:error xmlns:d=\"DAV:\"><s:message xmlns:s=\"x\"/></d:error>"), base);
        QCOMPARE(errorMessage(base, QByteArray()), base);
    }

    // A reply Qt ended without an error, or for a closed connection, can
    // have lost the end of its body.
    void bodyCutShortByTheConnection_data()
    {
        // A null length or encoding means that the reply does not have that header at all. The
        // received column is the number of body bytes the caller counted.
        QTest::addColumn<int>("error");
        QTest::addColumn<QByteArray>("length");
        QTest::addColumn<QByteArray>("encoding");
        QTest::addColumn<qint64>("received");
        QTest::addColumn<bool>("cutShort");

        QTest::newRow("whole") << int(QNetworkReply::NoError) << QByteArray("10") << QByteArray() << qint64(10) << false;
        QTest::newRow("short") << int(QNetworkReply::NoError) << QByteArray("10") << QByteArray() << qint64(4) << true;
        // Nothing received out of 10 announced bytes is a cut body as well, not a legitimately
        // empty one.
        QTest::newRow("empty body") << int(QNetworkReply::NoError) << QByteArray("10") << QByteArray() << qint64(0) << true;
        // The length is read despite the blanks around it, and "Identity" is recognised regardless
        // of case as no encoding, so 4 of 10 bytes still counts as cut.
        QTest::newRow("identity") << int(QNetworkReply::NoError) << QByteArray(" 10 ") << QByteArray("Identity") << qint64(4) << true;
        // Without a length there is nothing to compare with, so the body cannot be called short. A
        // length that is not a number, in the next row, is treated the same.
        QTest::newRow("no length") << int(QNetworkReply::NoError) << QByteArray() << QByteArray() << qint64(4) << false;
        QTest::newRow("bad length") << int(QNetworkReply::NoError) << QByteArray("ten") << QByteArray() << qint64(4) << false;
        // Content-Length counts the compressed bytes, whereas the caller counts them after
        // decoding. Comparing 4 with 10 would prove nothing here.
        QTest::newRow("gzip counts decoded bytes") << int(QNetworkReply::NoError) << QByteArray("10") << QByteArray("gzip") << qint64(4) << false;
        // A connection closed early is said as such, not as a bare network error.
        QTest::newRow("connection closed") << int(QNetworkReply::RemoteHostClosedError) << QByteArray("10") << QByteArray() << qint64(4) << true;
        // The same 4 of 10 bytes as in the row above, but a cancelled request already has its own
        // cause, which must not be replaced by a cut body.
        QTest::newRow("already another error") << int(QNetworkReply::OperationCanceledError) << QByteArray("10") << QByteArray() << qint64(4) << false;
    }

    // The status is 200 throughout, so the outcome depends on the error, the two headers and the
    // count alone.
    void bodyCutShortByTheConnection()
    {
        QFETCH(int, error);
        QFETCH(QByteArray, length);
        QFETCH(QByteArray, encoding);
        QFETCH(qint64, received);
        QFETCH(bool, cutShort);
        FakeReply reply(200, QNetworkReply::NetworkError(error));
        // Tests for null and not for empty, so a row could still send the header with an empty
        // value.
        if (!length.isNull())
            reply.header("Content-Length", length);
        if (!encoding.isNull())
            reply.header("Content-Encoding", encoding);
        // The count is passed in as a number because the reply holds no body from which it could
        // be taken.
        QCOMPARE(replyBodyCutShort(reply, received), cutShort);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestReplyErrorTexts)
#include "test_reply_error_texts.moc"
