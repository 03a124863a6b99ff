// The reader of HTTP/1.1 answers used by the lanes' own PUTs: well-formed
// answers of every framing, and malformed or hostile ones failing cleanly,
// whether the bytes come whole or one at a time.

#include "libsync/network/httpanswerparser.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>

using namespace FRW;

// Feeds bytes from memory to the parser, with no server or socket. The calls follow the life of a
// connection: feed() takes bytes, takeBody() collects the body decoded so far, and closed()
// reports the end of the connection; done() and failed() are the two final states, and an answer
// in neither is still open.
class TestHttpAnswerParser : public QObject
{
    Q_OBJECT

    static QByteArray headers(int count, int valueLength)
    {
        // headers(2, 1) gives "X-H0: v" and "X-H1: v", each with its line end. The blank line that
        // ends the head is left to the caller.
        QByteArray out;
        for (int i = 0; i < count; ++i) {
            out += "X-H" + QByteArray::number(i) + ": " + QByteArray(valueLength, 'v') + "\r\n";
        }
        return out;
    }

private slots:
    // In the failing rows status is 0 when the status line itself was refused, and 200 when it was
    // accepted and something after it was wrong. Their body column is not compared.
    void answers_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("closeAfter"); // the connection closes after the input
        QTest::addColumn<QString>("expected"); // "done", "failed" or "open"
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        QTest::newRow("no body") << QByteArray("HTTP/1.1 201 Created\r\nContent-Length: 0\r\nETag: \"e\"\r\n\r\n") << false << "done" << 201 << QByteArray();
        QTest::newRow("length") << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nhello") << false << "done" << 403 << QByteArray("hello");
        // Only 5 of the 10 announced bytes are there, so the answer stays open, but those 5 are
        // already handed out.
        QTest::newRow("length, more to come") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello") << false << "open" << 200 << QByteArray("hello");
        // Chunk sizes are hexadecimal: A stands for the 10 bytes of ", world!!!". The extension
        // after the semicolon and the trailer after the last chunk must not show up in the body.
        QTest::newRow("chunked, extension and trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n, world!!!\r\n0\r\nX-T: 1\r\n\r\n") << false << "done"
            << 200 << QByteArray("hello, world!!!");
        // With neither a length nor chunks, only the close marks the end of the body, so the same
        // kind of answer is done here and still open in the next row.
        QTest::newRow("until the close") << QByteArray("HTTP/1.0 200 OK\r\n\r\nall of it") << true << "done" << 200 << QByteArray("all of it");
        QTest::newRow("until the close, still open") << QByteArray("HTTP/1.1 200 OK\r\n\r\npart") << false << "open" << 200 << QByteArray("part");
        // The 100 is skipped and its status replaced by the final one. A 204 has no body, so it is
        // done without a length and without a close.
        QTest::newRow("interim answer first") << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n") << false << "done" << 204 << QByteArray();
        QTest::newRow("no reason phrase") << QByteArray("HTTP/1.1 201\r\nContent-Length: 0\r\n\r\n") << false << "done" << 201 << QByteArray();
        QTest::newRow("bare line feeds") << QByteArray("HTTP/1.1 201 Created\nContent-Length: 2\n\nok") << false << "done" << 201 << QByteArray("ok");

        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n") << false << "failed" << 0 << QByteArray();
        QTest::newRow("HTTP/2 status line") << QByteArray("HTTP/2 200 OK\r\n\r\n") << false << "failed" << 0 << QByteArray();
        QTest::newRow("status not three digits") << QByteArray("HTTP/1.1 20 OK\r\n\r\n") << false << "failed" << 0 << QByteArray();
        QTest::newRow("status out of range") << QByteArray("HTTP/1.1 700 Odd\r\n\r\n") << false << "failed" << 0 << QByteArray();
        // No line end ever comes, so the parser has to give up on length alone instead of storing
        // bytes while it waits.
        QTest::newRow("endless status line") << QByteArray("HTTP/1.1 200 ") + QByteArray(20000, 'x') << false << "failed" << 0 << QByteArray();
        QTest::newRow("endless header line") << QByteArray("HTTP/1.1 200 OK\r\nX: ") + QByteArray(20000, 'x') << false << "failed" << 200 << QByteArray();
        // 100 lines of about 1000 bytes make a head of some 100 kB. Each line is far shorter than
        // in the row above and there are fewer of them than in the row below, so the total size is
        // what is tested.
        QTest::newRow("head too long") << QByteArray("HTTP/1.1 200 OK\r\n") + headers(100, 1000) + "\r\n" << false << "failed" << 200 << QByteArray();
        // The 200 short headers add up to only about 2 kB, so it is their number that must be
        // refused.
        QTest::newRow("too many headers") << QByteArray("HTTP/1.1 200 OK\r\n") + headers(200, 1) + "\r\n" << false << "failed" << 200 << QByteArray();
        QTest::newRow("header without a colon") << QByteArray("HTTP/1.1 200 OK\r\nNoColon\r\n\r\n") << false << "failed" << 200 << QByteArray();
        QTest::newRow("header name with a space") << QByteArray("HTTP/1.1 200 OK\r\nBad Name: 1\r\n\r\n") << false << "failed" << 200 << QByteArray();
        QTest::newRow("negative length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n") << false << "failed" << 200 << QByteArray();
        QTest::newRow("lengths disagree") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx") << false << "failed" << 200 << QByteArray();
        QTest::newRow("length beyond the limit") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n") << false << "failed" << 200 << QByteArray();
        QTest::newRow("unknown transfer encoding") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n") << false << "failed" << 200 << QByteArray();
        QTest::newRow("bad chunk size") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << false << "failed" << 200 << QByteArray();
        // Eleven hex digits f are 2^44 - 1, which fits into 64 bits, so it takes a limit and not
        // an overflow check to refuse it.
        QTest::newRow("chunk size beyond the limit") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffff\r\n") << false << "failed" << 200 << QByteArray();
        // After the two announced bytes "ab", the "c" stands where the chunk's line end belongs.
        QTest::newRow("chunk longer than said") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n") << false << "failed" << 200 << QByteArray();
        // A close ends a body of unknown length, but here 5 of 10 bytes are missing, so it has to
        // count as a failure.
        QTest::newRow("closed within the body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello") << true << "failed" << 200 << QByteArray();
        QTest::newRow("closed within the head") << QByteArray("HTTP/1.1 200 OK\r\nContent-") << true << "failed" << 200 << QByteArray();
        QTest::newRow("closed within chunks") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel") << true << "failed" << 200 << QByteArray();
        QTest::newRow("closed before an answer") << QByteArray() << true << "failed" << 0 << QByteArray();
    }

    void answers()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, closeAfter);
        QFETCH(QString, expected);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        // Each row runs twice with a new parser, whole and then split at every byte, so state must
        // survive a cut in the middle of a line, a number or a line end.
        for (const bool byteByByte : {false, true}) {
            HttpAnswerParser parser;
            QByteArray read;
            if (byteByByte) {
                // Stops as soon as the parser reaches a final state, so nothing is fed to it after
                // that.
                for (qsizetype i = 0; i < input.size() && !parser.done() && !parser.failed(); ++i) {
                    parser.feed(input.constData() + i, 1);
                    // takeBody() hands out a piece only once; if it returned earlier bytes again,
                    // the joined result would differ from the expected body.
                    read += parser.takeBody();
                }
            } else {
                parser.feed(input.constData(), input.size());
                read += parser.takeBody();
            }
            if (closeAfter) {
                parser.closed();
                read += parser.takeBody();
            }
            const QString state = parser.done() ? QStringLiteral("done") : parser.failed() ? QStringLiteral("failed") : QStringLiteral("open");
            QCOMPARE(state, expected);
            QCOMPARE(parser.status(), status);
            // A failing answer may have given out part of its body first, as "closed within the
            // body" does with "hello", so only the state and status are compared.
            if (!parser.failed()) {
                QCOMPARE(read, body);
            }
        }
    }

    // Bytes after a whole answer are not taken; the connection is kept only
    // when the answer allows it.
    void answerEnds()
    {
        HttpAnswerParser parser;
        const QByteArray two = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n";
        // feed() returns how many bytes it took: the body starts at 43 and is 2 long, so 45. The
        // 17 bytes of the second answer stay with the caller.
        QCOMPARE(parser.feed(two.constData(), two.size()), two.indexOf("ok") + 2);
        QVERIFY(parser.done());
        // HTTP/1.1 keeps a connection open by default, and the length shows where the answer ends.
        QVERIFY(parser.keepsConnection());

        HttpAnswerParser closing;
        const QByteArray close = "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        closing.feed(close.constData(), close.size());
        QVERIFY(closing.done());
        // The answer is complete either way; Connection: close only rules out using the connection
        // again.
        QVERIFY(!closing.keepsConnection());

        // The argument marks an answer to HEAD: its length describes a body that is not sent.
        // Without it the parser would wait for 100 bytes, yet contentLength() still reports them.
        HttpAnswerParser head(true);
        const QByteArray headAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
        head.feed(headAnswer.constData(), headAnswer.size());
        QVERIFY(head.done());
        QCOMPARE(head.contentLength(), 100);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestHttpAnswerParser)
#include "test_http_answer_parser.moc"
