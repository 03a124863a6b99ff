// Size and duration texts, conflict-copy names, path and URL helpers, the
// user agent, the stopwatch and the case-preserving flag.
#include "common/utility.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrlQuery>
#include <QtTest/QTest>

#include <string>

using namespace FRW;

// Checks the Utility helpers mostly through tables, with fixed dates where a text depends on time.
// The expected number formats rest on the locale set in initTestCase(). The case-preserving flag
// is read in a helper process, since each row needs its own environment.
class TestGeneralUtilities : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other slots. Without it "1,023 B" and "1.5 MB" would
    // depend on the machine's separators.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void sizes_data()
    {
        QTest::addColumn<qint64>("octets");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0LL << "0 B";
        QTest::newRow("1023") << 1023LL << "1,023 B";
        QTest::newRow("1024") << 1024LL << "1 KB";
        // Units step by 1024, and KB is shown without decimals: 1536 / 1024 = 1.5 becomes "2 KB".
        QTest::newRow("1536") << 1536LL << "2 KB";
        // The unit is chosen before rounding. This is one byte short of a megabyte, so it stays in
        // KB and rounds up to 1,024.
        QTest::newRow("1048575") << 1048575LL << "1,024 KB";
        QTest::newRow("1048576") << 1048576LL << "1 MB";
        QTest::newRow("1572864") << 1572864LL << "1.5 MB";
        // 10433331 / 1048576 is just under 9.95, so one decimal gives 9.9 and not 10.
        QTest::newRow("10433331") << 10433331LL << "9.9 MB";
        QTest::newRow("10485760") << 10485760LL << "10 MB";
        QTest::newRow("2^30") << (1LL << 30) << "1 GB";
        QTest::newRow("5 GiB") << 5368709120LL << "5 GB";
        QTest::newRow("2^40") << (1LL << 40) << "1 TB";
        // A negative count falls through to plain bytes.
        QTest::newRow("negative") << -5LL << "-5 B";
    }
    void sizes()
    {
        QFETCH(qint64, octets);
        QFETCH(QString, text);
        QCOMPARE(Utility::octetsToString(octets), text);
    }

    void numbers()
    {
        QCOMPARE(Utility::compactFormatDouble(100, 0), QStringLiteral("100"));
        // The 2 is the largest number of decimals, not a fixed one: trailing zeros go, so 2.5
        // stays "2.5" and 3.0 becomes "3".
        QCOMPARE(Utility::compactFormatDouble(2.5, 2, "MB"), QStringLiteral("2.5 MB"));
        QCOMPARE(Utility::compactFormatDouble(3.0, 2), QStringLiteral("3"));
        // 2^32 is one more than 32 bits can hold. The function takes the variable by reference and
        // lowers it to the value it returns, so the caller's size and the converted one stay
        // equal.
        quint64 big = 4294967296ULL;
        QCOMPARE(Utility::convertSizeToUint(big), 4294967295U);
        QCOMPARE(big, 4294967295ULL);
        // Set again because the call above has changed it.
        big = 4294967296ULL;
        QCOMPARE(Utility::convertSizeToDWORD(big), DWORD(4294967295U));
        // 2^31 is one above the largest int, so both the result and the variable become
        // 2147483647.
        big = 2147483648ULL;
        QCOMPARE(Utility::convertSizeToInt(big), 2147483647);
        QCOMPARE(big, 2147483647ULL);
        quint64 small = 12;
        QCOMPARE(Utility::convertSizeToInt(small), 12);
        QCOMPARE(small, 12ULL);

        // Sums of sizes from outside stop at the ends of the range.
        constexpr qint64 max = std::numeric_limits<qint64>::max();
        constexpr qint64 min = std::numeric_limits<qint64>::min();
        QCOMPARE(Utility::saturatingAdd(40, 2), qint64(42));
        QCOMPARE(Utility::saturatingAdd(max, 1), max);
        QCOMPARE(Utility::saturatingAdd(max - 5, max - 5), max);
        QCOMPARE(Utility::saturatingAdd(min, -1), min);
        // Operands of opposite sign cannot overflow, so the two extremes add up exactly to -1.
        QCOMPARE(Utility::saturatingAdd(max, min), qint64(-1));
    }

    void controlCharactersEscaped_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QStringLiteral("report 2026 ü.txt") << QStringLiteral("report 2026 ü.txt");
        QTest::newRow("line breaks and tab") << QStringLiteral("a\nb\r\tc") << QStringLiteral("a\\nb\\r\\tc");
        // Only the escape character itself is rewritten; "[31m" is ordinary text and stays,
        // harmless without it.
        QTest::newRow("escape sequence") << QStringLiteral("esc\x1b[31mred") << QStringLiteral("esc\\x1b[31mred");
        // The length is given because fromUtf16() would otherwise stop at the NUL: three letters,
        // the NUL and four letters make 8 units.
        QTest::newRow("NUL") << QString::fromUtf16(u"nul\0byte", 8) << QStringLiteral("nul\\0byte");
        // DEL and the C1 range are control characters as well, though they lie above the printable
        // ASCII range. They are shown with two hex digits, the separators in the next row with
        // four.
        QTest::newRow("DEL and C1") << QString::fromUtf16(u"a\x7f\x85\x9b") << QStringLiteral("a\\x7f\\x85\\x9b");
        QTest::newRow("line separators") << QString::fromUtf16(u"a\u2028b\u2029") << QStringLiteral("a\\u2028b\\u2029");
        // The zero-width joiner U+200D is invisible too, but it binds the two emoji into one
        // picture, so escaping it would damage legitimate names.
        QTest::newRow("emoji joiner stays") << QString::fromUtf16(u"\U0001F468\u200D\U0001F469") << QString::fromUtf16(u"\U0001F468\u200D\U0001F469");
    }

    void controlCharactersEscaped()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(Utility::escapeControlCharacters(text), shown);
    }

    void durations_data()
    {
        QTest::addColumn<quint64>("msecs");
        QTest::addColumn<QString>("one");
        QTest::addColumn<QString>("two");
        QTest::newRow("0") << 0ULL << "0 second(s)" << "0 second(s)";
        // The one-unit text rounds, the two-unit text cuts off: half a second is "1 second(s)" in
        // the first and "0 second(s)" in the second.
        QTest::newRow("500") << 500ULL << "1 second(s)" << "0 second(s)";
        // 90 seconds are 1.5 minutes, which rounds to 2 as a single unit, while two units show it
        // exactly.
        QTest::newRow("90000") << 90000ULL << "2 minute(s)" << "1 minute(s) 30 second(s)";
        // After one minute 400 ms remain, which is no whole second, so the second unit is left
        // out.
        QTest::newRow("60400") << 60400ULL << "1 minute(s)" << "1 minute(s)";
        QTest::newRow("5400000") << 5400000ULL << "2 hour(s)" << "1 hour(s) 30 minute(s)";
        // 400 days less a year of 365 leave 35, shown as one month. The product is 34560000000 ms,
        // more than 32 bits hold, hence the ULL factor.
        QTest::newRow("400 days") << 400ULL * 86400000 << "1 year(s)" << "1 year(s) 1 month(s)";
    }
    void durations()
    {
        QFETCH(quint64, msecs);
        QFETCH(QString, one);
        QFETCH(QString, two);
        QCOMPARE(Utility::durationToDescriptiveString1(msecs), one);
        QCOMPARE(Utility::durationToDescriptiveString2(msecs), two);
    }

    void timeAgo_data()
    {
        QTest::addColumn<qint64>("secondsBefore");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0LL << "now";
        QTest::newRow("4") << 4LL << "now";
        // "now" ends at 5 seconds; from there the text goes straight to a minute, with no seconds
        // shown.
        QTest::newRow("5") << 5LL << "1min";
        QTest::newRow("29") << 29LL << "1min";
        QTest::newRow("30") << 30LL << "1min";
        // One second short of an hour still counts in minutes and gives 60, not 59. Hours begin at
        // exactly 3600.
        QTest::newRow("3599") << 3599LL << "60min";
        QTest::newRow("3600") << 3600LL << "1h";
        // A negative distance puts the time after the reference.
        QTest::newRow("future") << -10LL << "in the future";
        QTest::newRow("two days") << 2 * 86400LL << "2d";
    }
    void timeAgo()
    {
        QFETCH(qint64, secondsBefore);
        QFETCH(QString, text);
        // A fixed reference at noon keeps the rows of up to an hour within one calendar day,
        // whatever the clock says.
        const QDateTime from(QDate(2024, 3, 5), QTime(12, 0), Qt::UTC);
        QCOMPARE(Utility::timeAgoInWords(from.addSecs(-secondsBefore), from), text);
    }
    void timeAgoAcrossMidnight()
    {
        // The previous calendar day counts as a day even within 24 hours.
        const QDateTime from(QDate(2024, 3, 5), QTime(0, 30), Qt::UTC);
        // One hour before 00:30 is 23:30 on the day before, so the text is "1d" where the same
        // distance at noon gives "1h".
        QCOMPARE(Utility::timeAgoInWords(from.addSecs(-3600), from), QStringLiteral("1d"));
        // With no second argument the current time is the reference.
        QCOMPARE(Utility::timeAgoInWords(QDateTime::currentDateTimeUtc()), QStringLiteral("now"));
        QCOMPARE(Utility::qDateTimeToTime_t(Utility::qDateTimeFromTime_t(1700000000)), 1700000000LL);
    }

    void conflictNames_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("conflict");
        // Parentheses in the user name become underscores, since the marker itself is enclosed in
        // parentheses.
        QTest::newRow("with user") << "Docs/report.txt" << "Ann (Home)" << "Docs/report (conflicted copy Ann _Home_ 2024-03-05 140709).txt";
        QTest::newRow("no user") << "Docs/report.txt" << "" << "Docs/report (conflicted copy 2024-03-05 140709).txt";
        // Characters that file names may not hold are dropped, not replaced: "B:o*b" becomes
        // "Bob".
        QTest::newRow("odd characters") << "a.txt" << "B:o*b" << "a (conflicted copy Bob 2024-03-05 140709).txt";
        // The marker goes before the last dot, so only "gz" counts as the extension.
        QTest::newRow("several dots") << "archive.tar.gz" << "" << "archive.tar (conflicted copy 2024-03-05 140709).gz";
        // A dot that starts the name begins no extension, and the marker goes at the end.
        QTest::newRow("leading dot") << "dir/.hidden" << "" << "dir/.hidden (conflicted copy 2024-03-05 140709)";
        // Only the last part of the path is searched for a dot; otherwise the marker would land in
        // the folder name.
        QTest::newRow("dot in folder") << "dir.d/file" << "" << "dir.d/file (conflicted copy 2024-03-05 140709)";
        QTest::newRow("no dot") << "README" << "" << "README (conflicted copy 2024-03-05 140709)";
    }
    void conflictNames()
    {
        QFETCH(QString, file);
        QFETCH(QString, user);
        QFETCH(QString, conflict);
        // The single-digit minute and second show that the time is padded: 14:07:09 becomes
        // 140709.
        const QDateTime dt(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC);
        const QString made = Utility::makeConflictFileName(file, dt, user);
        QCOMPARE(made, conflict);
        QVERIFY(Utility::isConflictFile(made));
        QVERIFY(!Utility::isCaseClashConflictFile(made));
        // Taking the marker out must lead back to the original name for each of these shapes.
        QCOMPARE(Utility::conflictFileBaseNameFromPattern(made.toUtf8()), file.toUtf8());
    }

    // A copy of a name near the 255-byte limit must still be a name the file system takes,
    // or the conflict can never be kept and every run fails on it again.
    void conflictNamesFitTheNameLimit_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("extension");
        // 254 bytes are a legal name on their own, but any marker pushes it past 255.
        QTest::newRow("ascii") << QString(QString(250, QLatin1Char('a')) + ".txt") << ".txt";
        // Only 129 characters, but 2 * 125 + 4 = 254 bytes in UTF-8. Counting characters would
        // miss the limit.
        QTest::newRow("two-byte letters") << QString(QString(125, QChar(0x00DF)) + ".pdf") << ".pdf";
        // Each emoji takes 4 bytes and two UTF-16 units, so a careless cut could leave half a
        // surrogate pair. The name has 4 * 62 + 3 = 251 bytes.
        QTest::newRow("four-byte letters") << QString(QString::fromUcs4(std::u32string(62, U'\U0001F600').c_str()) + ".md") << ".md";
        // The limit holds for a single name, so the 200 bytes of the folder must not be counted.
        QTest::newRow("in a folder") << QString(QString(200, QLatin1Char('d')) + "/" + QString(250, QLatin1Char('b'))) << "";
        // An extension this long cannot be kept whole. The expected ending is therefore empty,
        // which endsWith() accepts for whatever name comes out.
        QTest::newRow("long extension") << QString("a." + QString(250, QLatin1Char('e'))) << "";
        // 204 bytes and a marker of 46 make 250, so nothing has to be cut.
        QTest::newRow("fits whole") << QString(QString(200, QLatin1Char('s')) + ".txt") << ".txt";
    }
    void conflictNamesFitTheNameLimit()
    {
        QFETCH(QString, file);
        QFETCH(QString, extension);
        const QDateTime dt(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC);
        // Without a slash lastIndexOf() gives -1, and left(0) makes the folder empty.
        const QString folder = file.left(file.lastIndexOf(QLatin1Char('/')) + 1);
        for (const QString &made : { Utility::makeConflictFileName(file, dt, "Some User"), Utility::makeCaseClashConflictFileName(file, dt) }) {
            QVERIFY(made.startsWith(folder));
            const QString name = made.mid(folder.size());
            QVERIFY2(name.toUtf8().size() <= 255, qPrintable(QString::number(name.toUtf8().size())));
            // Half a surrogate pair cannot be encoded in UTF-8 and would come back as a different
            // character.
            QCOMPARE(QString::fromUtf8(name.toUtf8()), name); // no character split
            QVERIFY(name.endsWith(extension));
            QVERIFY(Utility::isConflictFile(made));
        }
        if (file.toUtf8().size() - folder.toUtf8().size() <= 200) {
            const QString made = Utility::makeConflictFileName(file, dt, "Some User");
            QCOMPARE(Utility::conflictFileBaseNameFromPattern(made.toUtf8()), file.toUtf8());
        }
        // "a" takes 1 byte and the emoji 4. A limit of 4 cuts inside the emoji and so drops it
        // whole; a limit of 5 keeps it.
        QCOMPARE(Utility::leftInUtf8Bytes(QString::fromUcs4(U"a\U0001F600b"), 4), QStringLiteral("a"));
        QCOMPARE(Utility::leftInUtf8Bytes(QString::fromUcs4(U"a\U0001F600b"), 5), QString::fromUcs4(U"a\U0001F600"));
    }

    void caseClashAndRecognition()
    {
        const QDateTime dt(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC);
        const QString clash = Utility::makeCaseClashConflictFileName("Docs/Report.txt", dt);
        QCOMPARE(clash, QStringLiteral("Docs/Report (case clash from 2024-03-05 140709).txt"));
        QVERIFY(Utility::isCaseClashConflictFile(clash));
        // A case clash counts as a conflict file too, but no base name is derived from it, so
        // callers must be ready for an empty one.
        QVERIFY(Utility::isConflictFile(clash));
        QVERIFY(Utility::conflictFileBaseNameFromPattern(clash.toUtf8()).isEmpty());

        // The form with "_conflict-" is recognised besides the one in parentheses.
        QVERIFY(Utility::isConflictFile("a_conflict-20240305-140709.txt"));
        // The marker is matched with its exact letter case.
        QVERIFY(!Utility::isConflictFile("a (Conflicted Copy 2024-03-05 140709).txt"));
        // A marker in a folder's name does not make the files inside it conflicts.
        QVERIFY(!Utility::isConflictFile("x (conflicted copy 1)/a.txt"));
        QVERIFY(!Utility::isConflictFile("x_conflict-1/a.txt"));
        QVERIFY(Utility::isConflictFile("x/a_conflict-1"));
        QVERIFY(!Utility::isConflictFile(""));
        QCOMPARE(Utility::conflictFileBaseNameFromPattern("a_conflict-20240305-140709.txt"), QByteArray("a.txt"));
        // With no dot after the marker, everything from the marker on is removed.
        QCOMPARE(Utility::conflictFileBaseNameFromPattern("b_conflict-x"), QByteArray("b"));
        // Where a conflict file was itself in conflict, one marker is taken off: the one in
        // parentheses goes and the inner "_conflict-1" stays.
        QCOMPARE(Utility::conflictFileBaseNameFromPattern("a_conflict-1 (conflicted copy 2).txt"), QByteArray("a_conflict-1.txt"));
        // A missing closing parenthesis is tolerated; the cut then reaches to the extension.
        QCOMPARE(Utility::conflictFileBaseNameFromPattern("a (conflicted copy 2024.txt"), QByteArray("a.txt"));
        QCOMPARE(Utility::conflictFileBaseNameFromPattern("plain.txt"), QByteArray());
        // Besides separators and reserved characters, the zero-width space U+200B and the control
        // character \x01 are dropped.
        QCOMPARE(Utility::sanitizeForFileName(QStringLiteral("a/b?c<d>e\\f:g*h|i\"j\u200Bk\x01l")), QStringLiteral("abcdefghijkl"));
    }

    void paths()
    {
        // A lone "/" is the root and is kept, since removing it would leave an empty path.
        QCOMPARE(Utility::noLeadingSlashPath("/"), QStringLiteral("/"));
        QCOMPARE(Utility::noTrailingSlashPath("/"), QStringLiteral("/"));
        QCOMPARE(Utility::leadingSlashPath(""), QStringLiteral("/"));
        QCOMPARE(Utility::trailingSlashPath("a"), QStringLiteral("a/"));
        QCOMPARE(Utility::noLeadingSlashPath("/a/"), QStringLiteral("a/"));
        QCOMPARE(Utility::noTrailingSlashPath("/a/"), QStringLiteral("/a"));

        QCOMPARE(Utility::fullRemotePathToRemoteSyncRootRelative("/Photos/2024/a.jpg", "/Photos"), QStringLiteral("2024/a.jpg"));
        // Slashes around the root make no difference, and a trailing slash on the path is dropped.
        QCOMPARE(Utility::fullRemotePathToRemoteSyncRootRelative("/Photos/2024/", "Photos/"), QStringLiteral("2024"));
        QCOMPARE(Utility::fullRemotePathToRemoteSyncRootRelative("/a/b/", "/"), QStringLiteral("a/b"));
        QCOMPARE(Utility::fullRemotePathToRemoteSyncRootRelative("/a/b/", ""), QStringLiteral("a/b"));
        // A path outside the root comes back unchanged, leading slash included, which is how a
        // caller can tell it from a relative one.
        QCOMPARE(Utility::fullRemotePathToRemoteSyncRootRelative("/Other/a", "/Photos"), QStringLiteral("/Other/a"));

        for (const char *root : {"C:", "C:/", "C:\\", "c:/"})
            QVERIFY2(Utility::isPathWindowsVudavPartitionRoot(QString::fromLatin1(root)), root);
        // The drive letter may be a letter outside ASCII.
        QVERIFY(Utility::isPathWindowsVudavPartitionRoot(QStringLiteral("\u00c4:")));
        // Anything after the colon other than one slash disqualifies the path, as does a digit or
        // a second letter before it.
        for (const char *other : {"C:\\x", "1:", "", "C:x", "CC:"})
            QVERIFY2(!Utility::isPathWindowsVudavPartitionRoot(QString::fromLatin1(other)), other);

        // Digits compare by value and letters without regard to case. A plain comparison would put
        // "File2" first and "file10" ahead of a "file2".
        QStringList names = {"file10", "File2", "file1"};
        Utility::sortFilenames(names);
        QCOMPARE(names, QStringList({"file1", "File2", "file10"}));
    }

    void urls()
    {
        const QUrl base("https://cloud.example/remote.php/dav?old=1");
        // The query of the base, "old=1", is not carried over to the result.
        QCOMPARE(Utility::concatUrlPath(base, "files/ann").toString(), QStringLiteral("https://cloud.example/remote.php/dav/files/ann"));
        // The slash that ends the base and the one that starts the path become one.
        QCOMPARE(Utility::concatUrlPath(QUrl("https://h/a/"), "/b").path(), QStringLiteral("/a/b"));
        QUrlQuery query;
        query.addQueryItem("format", "json");
        // The path is taken as plain text, so the percent sign stands for itself and begins no
        // escape.
        const QUrl withQuery = Utility::concatUrlPath(base, "100%.txt", query);
        QCOMPARE(withQuery.path(), QStringLiteral("/remote.php/dav/100%.txt"));
        QCOMPARE(withQuery.query(), QStringLiteral("format=json"));
        QCOMPARE(Utility::concatUrlPath(base, QString()).path(), QStringLiteral("/remote.php/dav"));
    }

    void texts()
    {
        QCOMPARE(Utility::normalizeEtag("\"abc\""), QByteArray("abc"));
        // The "-gzip" suffix is removed whether it stands inside the quotes or after them, so the
        // tag compares equal with and without compression.
        QCOMPARE(Utility::normalizeEtag("\"abc-gzip\""), QByteArray("abc"));
        QCOMPARE(Utility::normalizeEtag("\"abc\"-gzip"), QByteArray("abc"));
        QCOMPARE(Utility::normalizeEtag("abc"), QByteArray("abc"));
        // A weak tag is left as it is, quotes and prefix included.
        QCOMPARE(Utility::normalizeEtag("W/\"abc\""), QByteArray("W/\"abc\""));
        QCOMPARE(Utility::formatFingerprint("a1b2c3", false), QByteArray("a1 b2 c3"));
        // The flag selects colons instead of spaces. Only whole pairs are kept, so the fifth digit
        // "c" is dropped.
        QCOMPARE(Utility::formatFingerprint("A1b2c", true), QByteArray("A1:b2"));
        QCOMPARE(Utility::escape("<a href=\"x\">&</a>"), QStringLiteral("&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"));

        const QByteArray agent = Utility::userAgentString();
        QVERIFY2(agent.startsWith("Mozilla/5.0 (Windows) vantrel/34.0.0beta4 ("), agent.constData());
        QVERIFY(agent.contains("ClientArchitecture: ") && agent.contains(" OsArchitecture: "));
        QCOMPARE(Utility::friendlyUserAgentString(), (QSysInfo::machineHostName() + " (Desktop Client - Windows)").toUtf8());
    }

    void randomAndFiles()
    {
        for (int i = 0; i < 1000; ++i) {
            const int r = Utility::rand();
            QVERIFY(r >= 0 && r <= 32766);
        }
        QTemporaryDir dir;
        QVERIFY(Utility::writeRandomFile(dir.filePath("r"), 100));
        QCOMPARE(QFileInfo(dir.filePath("r")).size(), 100);
        // The missing parent folder is not created, so the write reports failure.
        QVERIFY(!Utility::writeRandomFile(dir.filePath("missing/r"), 10));
        QVERIFY(Utility::freeDiskSpace(dir.path()) > 0);
        // A path that does not exist gives -1, which keeps an error apart from a full disk with 0
        // bytes left.
        QCOMPARE(Utility::freeDiskSpace(dir.filePath("missing/deeper")), -1);

        QVERIFY(QFile::link(dir.filePath("r"), dir.filePath("link")));
        QVERIFY(Utility::fileNamesEqual(dir.filePath("r"), dir.filePath("link")));
        // Names are equal only if the file exists; the same missing path given twice is not a
        // match.
        QVERIFY(!Utility::fileNamesEqual(dir.filePath("none"), dir.filePath("none")));
    }

    void stopWatch()
    {
        Utility::StopWatch watch;
        QVERIFY(!watch.startTime().isValid());
        // The first lap starts a watch that is not yet running, which is why the start time
        // becomes valid here.
        watch.addLapTime("first");
        QVERIFY(watch.startTime().isValid());
        // Asking for an unknown lap is allowed and gives 0 and a null time.
        QCOMPARE(watch.durationOfLap("never"), 0ULL);
        QVERIFY(watch.timeOfLap("never").isNull());
        watch.stop();
        QVERIFY(watch.startTime().isValid());
        watch.reset();
        // After reset() the start time is the epoch, not the invalid value of a new watch, so
        // isValid() cannot tell whether a reset watch has started.
        QCOMPARE(watch.startTime().toMSecsSinceEpoch(), 0LL);
        QCOMPARE(watch.durationOfLap("first"), 0ULL);
    }

    void casePreservingFlag_data()
    {
        QTest::addColumn<QString>("value");
        // An unset variable and an empty one are different states that one string cannot tell
        // apart, hence the extra column.
        QTest::addColumn<bool>("unset");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("unset") << "" << true << QByteArray("1");
        // An empty value counts as not set and leaves the default of 1.
        QTest::newRow("empty") << "" << false << QByteArray("1");
        QTest::newRow("0") << "0" << false << QByteArray("0");
        // Text that is no number reads as zero and switches the flag off, while any other number
        // than 0, such as 2, switches it on.
        QTest::newRow("abc") << "abc" << false << QByteArray("0");
        QTest::newRow("2") << "2" << false << QByteArray("1");
    }
    void casePreservingFlag()
    {
        QFETCH(QString, value);
        QFETCH(bool, unset);
        QFETCH(QByteArray, expected);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (unset)
            env.remove("FERROW_TEST_CASE_PRESERVING");
        else
            env.insert("FERROW_TEST_CASE_PRESERVING", value);
        QProcess helper;
        helper.setProcessEnvironment(env);
        helper.start(TestUtils::binaryDir() + "/tests/case_preserving_helper");
        QVERIFY(helper.waitForFinished(30000));
        // trimmed() removes the line end, whichever form the helper writes.
        QCOMPARE(helper.readAllStandardOutput().trimmed(), expected);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestGeneralUtilities)
#include "test_general_utilities.moc"
