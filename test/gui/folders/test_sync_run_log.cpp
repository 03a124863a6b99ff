// The per-folder log of sync runs against the development server: where the
// file lies, its header, the markers and one line per item; a second folder
// of the same name; rotation past 10 MiB at the next start.
#include "gui/folders/syncrunfilelog.h"

#include "syncfolderfixture.h"
#include "testutils/testmain.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtTest/QTest>

using namespace FRW;

namespace {

// Must match the log's second line character for character. It names 15 columns, and the field
// indexes used below count them from 0: file is 2, dir is 4, size is 7, status is 9.
const QString header = QStringLiteral(
    "# timestamp | duration | file | instruction | dir | modtime | etag | size | fileId | status | errorString | http result code | "
    "other size | other modtime | X-Request-ID");

QString logFolder()
{
    // Asks the class under test for the folder, so the tests follow it when the location changes.
    return SyncRunFileLog::logFolder();
}

// Blank parts are dropped, so the newline at the end of the file adds no entry and last() is the
// last written line. A file that cannot be opened gives an empty list, so check the size before
// calling at() or first().
QStringList lines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The item line of a path, split into its fields (the last, after the
// closing "|", is empty).
QStringList itemFields(const QStringList &log, const QString &file)
{
    for (const QString &line : log) {
        const QStringList fields = line.split(QLatin1Char('|'));
        // The path line and the markers hold no "|" and split into a single field, which the size
        // test skips. The first match wins: for a path logged in two runs this returns the older
        // line. The comparison covers the whole column, so "up.txt" does not find "up.txt ->
        // moved.txt".
        if (fields.size() > 2 && fields.at(2) == file) {
            return fields;
        }
    }
    return {};
}

}

class TestSyncRunLog : public QObject
{
    Q_OBJECT

private slots:
    void runsLeaveTheirLog()
    {
        SyncFolderTest::FolderFixture f;
        // A fixed server clock makes the first column of the downloaded item predictable; the
        // marker times are matched by pattern alone.
        f.server.setClock([] { return QDateTime(QDate(2024, 5, 1), QTime(8, 12, 31), Qt::UTC); });
        f.model.putFile(SyncTest::user, QStringLiteral("hello.txt"), "hello", 0);
        f.writeLocal(QStringLiteral("up.txt"), "upload me");
        // One run covers both directions: hello.txt exists on the server alone and up.txt on the
        // local side alone.
        QVERIFY(f.sync());

        const QString logPath = logFolder() + QStringLiteral("/Sync_sync.log");
        QStringList log = lines(logPath);
        // Guards the at() calls that follow, because a failed check leaves the test method. On
        // failure the whole log is printed.
        QVERIFY2(log.size() >= 6, qPrintable(log.join(QLatin1Char('\n'))));
        QCOMPARE(log.at(0), f.folder->path());
        QCOMPARE(log.at(1), header);
        QVERIFY(QRegularExpression(QStringLiteral("^#=#=#=# Syncrun started \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")).match(log.at(2)).hasMatch());
        const QRegularExpression lap(
            QStringLiteral("^#=#=#=#=# Propagation starts \\S+Z \\(last step: \\d+ msec, total: \\d+ msec\\)$"));
        // Searched for anywhere in the log, as the test fixes no line number for this marker.
        QVERIFY(std::any_of(log.cbegin(), log.cend(), [&lap](const QString &l) { return lap.match(l).hasMatch(); }));
        QVERIFY(QRegularExpression(QStringLiteral("^#=#=#=# Syncrun finished \\S+Z \\(last step: \\d+ msec, total: \\d+ msec\\)$"))
                    .match(log.last())
                    .hasMatch());

        const QStringList download = itemFields(log, QStringLiteral("hello.txt"));
        // The 15 columns of the header plus the empty part after the closing "|".
        QCOMPARE(download.size(), 16);
        // The time of day from the server clock set above, not the local time of the run.
        QCOMPARE(download.at(0), QStringLiteral("08:12:31"));
        QCOMPARE(download.at(1), QString());
        QCOMPARE(download.at(4), QStringLiteral("2")); // down
        // "hello" is five bytes long.
        QCOMPARE(download.at(7), QStringLiteral("5"));
        QCOMPARE(download.at(9), QString::number(SyncFileItem::Success));
        QCOMPARE(download.at(15), QString());
        const QStringList upload = itemFields(log, QStringLiteral("up.txt"));
        QCOMPARE(upload.size(), 16);
        QCOMPARE(upload.at(4), QStringLiteral("1")); // up

        // A rename: old and new path in one column; the header is not written again.
        QVERIFY(QFile::rename(f.local + QStringLiteral("up.txt"), f.local + QStringLiteral("moved.txt")));
        // The first run has already uploaded up.txt, so this run can report the change as a move
        // instead of a new file.
        QVERIFY(f.sync());
        log = lines(logPath);
        // The second run appends to the same file: the path and the header still occur once, while
        // the start marker occurs twice.
        QCOMPARE(log.count(header), 1);
        QCOMPARE(log.count(f.folder->path()), 1);
        QCOMPARE(itemFields(log, QStringLiteral("up.txt -> moved.txt")).size(), 16);
        QCOMPARE(log.filter(QStringLiteral("#=#=#=# Syncrun started ")).size(), 2);
    }

    void aSecondFolderOfTheSameNameGetsItsOwnLog()
    {
        GuiTest::ProgramFolders program;
        QTemporaryDir dir;
        const QString first = dir.path() + QStringLiteral("/Home/Zizir/");
        const QString second = dir.path() + QStringLiteral("/Work/Zizir/");
        SyncRunFileLog log;
        // The plain name is still free, so the first folder takes Zizir_sync.log. The second
        // folder finds that file headed by another path and puts its parent component in front,
        // which gives Work_Zizir.
        log.start(first);
        log.appendFinishMarker();
        log.start(second);
        log.appendFinishMarker();
        QCOMPARE(log.fileName(), logFolder() + QStringLiteral("/Work_Zizir_sync.log"));
        // Starting the first folder again must lead back to its own file. The path on the first
        // line of a log tells whose it is, so no new name is made up.
        log.start(first);
        QCOMPARE(log.fileName(), logFolder() + QStringLiteral("/Zizir_sync.log"));
        log.appendFinishMarker();
        QCOMPARE(lines(logFolder() + QStringLiteral("/Work_Zizir_sync.log")).first(), second);

        // Every component used up: "_1" is appended.
        const QString clash = QStringLiteral("/elsewhere/Home/Zizir/");
        QFile taken(logFolder() + QStringLiteral("/_elsewhere_Home_Zizir_sync.log"));
        QVERIFY(taken.open(QIODevice::WriteOnly));
        // A foreign path on the first line is what makes the name count as taken.
        taken.write("/another/folder/\n");
        taken.close();
        QFile alsoTaken(logFolder() + QStringLiteral("/Home_Zizir_sync.log"));
        QVERIFY(alsoTaken.open(QIODevice::WriteOnly));
        alsoTaken.write("/yet/another/\n");
        alsoTaken.close();
        QFile rootTaken(logFolder() + QStringLiteral("/elsewhere_Home_Zizir_sync.log"));
        QVERIFY(rootTaken.open(QIODevice::WriteOnly));
        rootTaken.write("/one/more/\n");
        rootTaken.close();
        log.start(clash);
        QCOMPARE(log.fileName(), logFolder() + QStringLiteral("/_elsewhere_Home_Zizir_1_sync.log"));
        log.appendFinishMarker();
    }

    void rotationOnlyAboveTenMebibytes()
    {
        GuiTest::ProgramFolders program;
        const QString folder = QStringLiteral("/data/Big/");
        // The test writes a log before any start() has run, so it creates the folder itself.
        QDir().mkpath(logFolder());
        const QString path = logFolder() + QStringLiteral("/Big_sync.log");
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Without the folder's own path on the first line, start() would take the file for
            // another folder's log and choose a different name.
            file.write(folder.toUtf8() + '\n');
            // Extends the file to exactly the limit. The end of the block closes it before the log
            // opens the same path.
            file.resize(SyncRunFileLog::rotationSize);
        }
        QFile old(path + QStringLiteral(".1"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older generation");
        old.close();

        SyncRunFileLog log;
        log.start(folder);
        log.appendFinishMarker();
        // A file exactly at the limit is kept and appended to, which now pushes it over. The ".1"
        // file still has the 16 bytes of "older generation".
        QVERIFY(QFileInfo(path).size() > SyncRunFileLog::rotationSize);
        QCOMPARE(QFileInfo(path + QStringLiteral(".1")).size(), qint64(16));

        // Now one byte and more above the limit: renamed at the next start.
        log.start(folder);
        log.appendFinishMarker();
        // The oversized log has replaced the 16-byte older generation, so one old file is kept
        // under this name.
        QVERIFY(QFileInfo(path + QStringLiteral(".1")).size() > SyncRunFileLog::rotationSize);
        const QStringList fresh = lines(path);
        // Path, header, start marker and finish marker: a rotated log begins again from the top.
        QCOMPARE(fresh.size(), 4);
        QCOMPARE(fresh.at(0), folder);
        QCOMPARE(fresh.at(1), header);
    }

    void skippedItems()
    {
        GuiTest::ProgramFolders program;
        SyncRunFileLog log;
        log.start(QStringLiteral("/data/Items/"));
        SyncFileItem ignored;
        ignored._file = QStringLiteral("ignored.txt");
        ignored._direction = SyncFileItem::Up;
        ignored._instruction = LODIX_INSTRUCTION_IGNORE;
        // This item has a direction, so its instruction alone must keep it out of the log.
        log.appendItem(ignored);
        SyncFileItem noDirection;
        noDirection._file = QStringLiteral("nowhere.txt");
        noDirection._instruction = LODIX_INSTRUCTION_NEW;
        // The reverse case: the instruction would be logged, but the direction was never set.
        log.appendItem(noDirection);
        SyncFileItem shortStamp;
        shortStamp._file = QStringLiteral("a|b.txt");
        shortStamp._direction = SyncFileItem::Down;
        shortStamp._instruction = LODIX_INSTRUCTION_NEW;
        // Shorter than a full date string, so there is no time of day to cut out; the text is
        // expected unchanged in the first column.
        shortStamp.setResponseTimestamp("123456");
        log.appendItem(shortStamp);
        log.appendFinishMarker();
        const QStringList written = lines(log.fileName());
        // Path, header, start marker, one item and finish marker: the first two items left no
        // line.
        QCOMPARE(written.size(), 5);
        // The "|" in the file name is written as it stands and would shift the fields of a split,
        // so the start of the line is compared instead of using itemFields().
        QVERIFY(written.at(3).startsWith(QStringLiteral("123456||a|b.txt|8|2|")));
    }
};

HALVIK_TEST_MAIN(TestSyncRunLog)
#include "test_sync_run_log.moc"
