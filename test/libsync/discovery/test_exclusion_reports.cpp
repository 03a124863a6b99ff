// How an entry left out of a sync is reported: the status and the text each
// kind of exclusion gives, for files and folders, and the kinds never shown.

#include "libsync/discovery/discoveryexclusions.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>

using namespace FRW;

class TestExclusionReports : public QObject
{
    Q_OBJECT

private slots:
    void eachKindGivesItsStatusAndText_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<bool>("matchesInvalidPattern");
        QTest::addColumn<QString>("forbiddenReason");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");

        const auto row = [](const char *name, LODIX_EXCLUDE_TYPE kind, const QString &path, bool isDirectory, bool pattern,
                             const QString &reason, SyncFileItem::Status status, const QString &message) {
            QTest::newRow(name) << int(kind) << path << isDirectory << pattern << reason << int(status) << message;
        };
        const QString none;
        // Never shown: nothing to report.
        row("not excluded", LODIX_NOT_EXCLUDED, "a.txt", false, false, none, SyncFileItem::NoStatus, none);
        row("silent", LODIX_EXCLUDE_SILENT, "a.txt", false, false, none, SyncFileItem::NoStatus, none);
        row("excluded and removed", LODIX_EXCLUDE_AND_REMOVE, "a.txt", false, false, none, SyncFileItem::NoStatus, none);

        row("ignore list", LODIX_EXCLUDE_LIST, "a.tmp", false, false, none, SyncFileItem::NoStatus, "File is listed on the ignore list.");
        row("hidden", LODIX_EXCLUDE_HIDDEN, ".a", false, false, none, SyncFileItem::NoStatus, "File/Folder is ignored because it's hidden.");
        row("stat failed", LODIX_EXCLUDE_STAT_FAILED, "a", false, false, none, SyncFileItem::NoStatus, "Stat failed.");
        row("cannot encode", LODIX_EXCLUDE_CANNOT_ENCODE, "a", false, false, none, SyncFileItem::NoStatus,
            "The filename cannot be encoded on your file system.");
        row("locked", LODIX_EXCLUDE_LOCKED, "a.docx", false, false, none, SyncFileItem::NoStatus, "File is locked by another application.");
        row("conflict copy", LODIX_EXCLUDE_CONFLICT, "a (conflicted copy).txt", false, false, none, SyncFileItem::Conflict,
            "Conflict: Server version downloaded, local copy renamed and not uploaded.");
        row("case clash copy", LODIX_EXCLUDE_CASE_CLASH_CONFLICT, "a (case clash from x).txt", false, false, none,
            SyncFileItem::FileNameClash, "Case Clash Conflict: Server file downloaded and renamed to avoid clash.");

        row("trailing space", LODIX_EXCLUDE_TRAILING_SPACE, "d/a ", false, false, none, SyncFileItem::FileNameInvalid,
            "Filename contains trailing spaces.");
        row("leading space", LODIX_EXCLUDE_LEADING_SPACE, "d/ a", false, false, none, SyncFileItem::FileNameInvalid,
            "Filename contains leading spaces.");
        row("both spaces", LODIX_EXCLUDE_LEADING_AND_TRAILING_SPACE, "d/ a ", true, false, none, SyncFileItem::FileNameInvalid,
            "Filename contains leading and trailing spaces.");

        // The length is the last segment's, in bytes: 150 two-byte characters below a short folder.
        row("name too long", LODIX_EXCLUDE_LONG_FILENAME, "d/" + QString(150, QChar(0xe9)), false, false, none,
            SyncFileItem::FileNameInvalid, "The name is 300 bytes long, longer than this file system allows (255 bytes).");
        // Within the bytes, over the characters.
        row("name of too many characters", LODIX_EXCLUDE_LONG_FILENAME, "d/" + QString(255, QLatin1Char('a')), false, false, none,
            SyncFileItem::FileNameInvalid, "The name is 255 characters long, longer than a synced name may be (254 characters).");

        row("server forbids, no reason", LODIX_EXCLUDE_SERVER_BLACKLISTED, "a.exe", false, false, none,
            SyncFileItem::FileNameInvalidOnServer, "The filename is blacklisted on the server.");
        row("server forbids, with reason", LODIX_EXCLUDE_SERVER_BLACKLISTED, "a.exe", false, false,
            "Reason: the file has a forbidden extension (.exe).", SyncFileItem::FileNameInvalidOnServer,
            "The filename is blacklisted on the server. Reason: the file has a forbidden extension (.exe).");

        // An invalid name says what is wrong with it: a final period first, then the first
        // refused character in the file system's order, the run's pattern, control characters,
        // and else a reserved name.
        row("final period", LODIX_EXCLUDE_INVALID_CHAR, "d/a.", false, false, none, SyncFileItem::FileNameInvalid,
            "File names ending with a period are not supported on this file system.");
        row("final period wins over a character", LODIX_EXCLUDE_INVALID_CHAR, "a:b.", true, false, none,
            SyncFileItem::FileNameInvalid, "File names ending with a period are not supported on this file system.");
        row("file with a character", LODIX_EXCLUDE_INVALID_CHAR, "a:b", false, false, none, SyncFileItem::FileNameInvalid,
            "File names containing the character \":\" are not supported on this file system.");
        row("folder with a character", LODIX_EXCLUDE_INVALID_CHAR, "a?b", true, false, none, SyncFileItem::FileNameInvalid,
            "Folder names containing the character \"?\" are not supported on this file system.");
        row("first in order, not in the name", LODIX_EXCLUDE_INVALID_CHAR, "a|b*c", false, false, none, SyncFileItem::FileNameInvalid,
            "File names containing the character \"*\" are not supported on this file system.");
        row("character wins over the pattern", LODIX_EXCLUDE_INVALID_CHAR, "a<b", false, true, none, SyncFileItem::FileNameInvalid,
            "File names containing the character \"<\" are not supported on this file system.");
        row("file matching the pattern", LODIX_EXCLUDE_INVALID_CHAR, "a\x01" "b", false, true, none, SyncFileItem::FileNameInvalid,
            "File name contains at least one invalid character");
        row("folder matching the pattern", LODIX_EXCLUDE_INVALID_CHAR, "ab", true, true, none, SyncFileItem::FileNameInvalid,
            "Folder name contains at least one invalid character");
        row("file with a control character", LODIX_EXCLUDE_INVALID_CHAR, "a\x01" "b", false, false, none,
            SyncFileItem::FileNameInvalid, "File names containing control characters are not supported on this file system.");
        row("folder with a control character", LODIX_EXCLUDE_INVALID_CHAR, "a\tb", true, false, none, SyncFileItem::FileNameInvalid,
            "Folder names containing control characters are not supported on this file system.");
        row("reserved file name", LODIX_EXCLUDE_INVALID_CHAR, "d/CON", false, false, none, SyncFileItem::FileNameInvalid,
            "File name is a reserved name on this file system.");
        row("reserved folder name", LODIX_EXCLUDE_INVALID_CHAR, "d/AUX", true, false, none, SyncFileItem::FileNameInvalid,
            "Folder name is a reserved name on this file system.");
    }

    void eachKindGivesItsStatusAndText()
    {
        QFETCH(int, kind);
        QFETCH(QString, path);
        QFETCH(bool, isDirectory);
        QFETCH(bool, matchesInvalidPattern);
        QFETCH(QString, forbiddenReason);
        QFETCH(int, status);
        QFETCH(QString, message);

        const auto report =
            exclusionReport(LODIX_EXCLUDE_TYPE(kind), ExcludedName{path, isDirectory, matchesInvalidPattern, forbiddenReason});
        QCOMPARE(report.message, message);
        QCOMPARE(int(report.status), status);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestExclusionReports)
#include "test_exclusion_reports.moc"
