// HTTP dates as servers send them and as this client keeps them: only the one form is read,
// and what is read is written back byte for byte.

#include "common/httpdate.h"
#include "testutils/testmain.h"

#include <QtCore/QDateTime>
#include <QtTest/QTest>

using namespace FRW;

namespace {
// Expected seconds come from Qt's calendar and not from the code under test.
qint64 utc(int y, int m, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, m, d), QTime(h, mi, s), Qt::UTC).toSecsSinceEpoch();
}
}

// The parser is strict because reading and writing must be exact inverses: a looser form, once
// accepted, could not be written back byte for byte. The first test covers single texts, the
// second a whole calendar cycle.
class TestHttpDates : public QObject
{
    Q_OBJECT

private slots:
    void reading_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("seconds");
        const auto ok = [](const char *name, const char *text, qint64 seconds) { QTest::newRow(name) << QString::fromUtf8(text) << true << seconds; };
        // The 0 only fills the column; reading() returns before it looks at it.
        const auto no = [](const char *name, const char *text) { QTest::newRow(name) << QString::fromUtf8(text) << false << qint64(0); };

        ok("RFC 1123", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777);
        ok("the epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0);
        // -1 is a proper result here, so failure has to be told by the empty optional and not by a
        // special number.
        ok("a second before 1970", "Wed, 31 Dec 1969 23:59:59 GMT", -1);
        ok("the first year of four digits", "Wed, 01 Jan 1000 00:00:00 GMT", utc(1000, 1, 1, 0, 0, 0));
        ok("the last", "Fri, 31 Dec 9999 23:59:59 GMT", utc(9999, 12, 31, 23, 59, 59));
        ok("a leap day", "Tue, 29 Feb 2000 12:00:00 GMT", utc(2000, 2, 29, 12, 0, 0));

        no("a year before 1000", "Tue, 31 Dec 0999 23:59:59 GMT");
        no("an offset instead of GMT", "Sun, 06 Nov 1994 08:49:37 +0000");
        no("gmt in lower case", "Sun, 06 Nov 1994 08:49:37 gmt");
        no("UTC", "Sun, 06 Nov 1994 08:49:37 UTC");
        no("no zone", "Sun, 06 Nov 1994 08:49:37");
        no("two spaces", "Sun,  06 Nov 1994 08:49:37 GMT");
        no("a space for a zero", "Sun,  6 Nov 1994 08:49:37 GMT");
        no("one digit day", "Sun, 6 Nov 1994 08:49:37 GMT");
        // The space at the end makes up for the missing comma and keeps the length at 29, so a
        // check of length alone would not reject it.
        no("no comma", "Sun 06 Nov 1994 08:49:37 GMT ");
        no("a trailing space", "Sun, 06 Nov 1994 08:49:37 GMT ");
        no("a leading space", " Sun, 06 Nov 1994 08:49:37 GMT");
        // 6 November 1994 was a Sunday; the weekday is checked against the date.
        no("a weekday that does not fit", "Mon, 06 Nov 1994 08:49:37 GMT");
        no("a month in capitals", "Sun, 06 NOV 1994 08:49:37 GMT");
        // "nFe" spans the end of "Jan" and the start of "Feb", so a search in a string of joined
        // month names must accept only matches at the start of a name.
        no("a month across names", "Sun, 06 nFe 1994 08:49:37 GMT");
        no("31 February", "Fri, 31 Feb 2023 00:00:00 GMT");
        // 1900 divides by 100 but not by 400 and so has no 29 February, unlike 2000 above.
        no("29 February of a year of no leap day", "Thu, 29 Feb 1900 00:00:00 GMT");
        no("day zero", "Sun, 00 Nov 1994 08:49:37 GMT");
        no("hour 24", "Sun, 06 Nov 1994 24:00:00 GMT");
        no("a leap second", "Sun, 06 Nov 1994 23:59:60 GMT");
        no("a sign in the time", "Sun, 06 Nov 1994 -8:49:37 GMT");
        no("RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT");
        no("asctime", "Sun Nov  6 08:49:37 1994");
        no("empty", "");
        no("garbage of the right length", "not a date, though 29 chars.");
        // U+0162 is one unit in the QString but two bytes in UTF-8, so the text has the right
        // length of 29 and the bytes number 30. Both must be rejected.
        no("a letter that looks like T", "Sun, 06 Nov 1994 08:49:37 GM\u0162");
    }
    void reading()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(qint64, seconds);
        // Both overloads read the same text and must agree.
        const auto fromText = parseHttpDate(QStringView(text));
        const auto fromBytes = parseHttpDate(QByteArrayView(text.toUtf8()));
        QCOMPARE(fromText.has_value(), valid);
        QCOMPARE(fromBytes.has_value(), valid);
        // An empty optional must not be dereferenced, so rejected texts end here.
        if (!valid)
            return;
        QCOMPARE(*fromText, seconds);
        QCOMPARE(*fromBytes, seconds);
        // What is read is written back as it came.
        QCOMPARE(formatHttpDate(seconds), text.toLatin1());
    }

    // Every day of four centuries, and times within one, come back from their text.
    void everyDayComesBack()
    {
        const qint64 start = utc(1800, 1, 1, 0, 0, 0);
        // The Gregorian calendar repeats after 400 years, which are 400 * 365 + 97 = 146097 days.
        for (qint64 day = 0; day < 146097; ++day) {
            // The time moves on by 7919 seconds a day, so day 1 is at 02:11:59. As 7919 and 86400
            // share no factor, each second of the day comes up within the loop.
            const qint64 seconds = start + day * 86400 + (day * 7919) % 86400;
            const QByteArray text = formatHttpDate(seconds);
            const auto back = parseHttpDate(QByteArrayView(text));
            QVERIFY2(back && *back == seconds, text.constData());
            // Qt's own formatting serves as a second opinion, since a mistake shared by reading
            // and writing would pass the round trip.
            QCOMPARE(text, QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1());
        }
    }
};

HALVIK_TEST_GUILESS_MAIN(TestHttpDates)
#include "test_http_dates.moc"
