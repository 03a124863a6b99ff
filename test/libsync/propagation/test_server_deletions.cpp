// Files and folders the server deleted, removed here by whole runs against the in-process
// development server: a save made after discovery, before the removal, and a file made in a
// removed folder then, are the user's and are kept and uploaded again; what is unchanged or
// already gone goes as before. The same for a file the server's new folder replaces. A file
// whose times cannot tell (only its status-change time moved, or it was stamped within the
// listing's tick) goes when its content is what the journal recorded.

#include "testutils/localedits.h"
#include "testutils/syncfixture.h"
#include "testutils/testmain.h"

#include <QtCore/QStandardPaths>
#include <QtCore/QUuid>
#include <QtCore/QDirIterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace FRW;
using SyncTest::SyncFixture;
using SyncTest::changeMode;
using SyncTest::saveInPlaceKeepingTime;

namespace {

// Whether the desktop trash (the home one, or a ".Trash-<uid>" of the volume) holds a file
// with this content.
bool trashHolds(const QByteArray &content)
{
    QStringList folders{QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/files")};
    for (QDir d(QDir::tempPath()); !d.isRoot(); d.cdUp())
        folders.append(d.absolutePath() + QStringLiteral("/.Trash-%1/files").arg(getuid()));
    folders.append(QStringLiteral("/.Trash-%1/files").arg(getuid()));
    for (const auto &folder : std::as_const(folders)) {
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.size() == content.size() && file.open(QIODevice::ReadOnly) && file.readAll() == content)
                return true;
        }
    }
    return false;
}

// Writes the file with a write time of 1970-01-01 00:00:00, as tools that clear times do.
bool writeWithTimeZero(const QString &path, const QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        return false;
    file.close();
    const struct timespec times[2] = {{0, 0}, {0, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}

class TestServerDeletions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qputenv("TZ", "UTC"); }

    void fileDeletedOnTheServer_data()
    {
        QTest::addColumn<QString>("afterDiscovery"); // what happens here once the run has looked
        QTest::newRow("untouched: removed") << QString();
        QTest::newRow("saved anew: kept, uploaded again") << QStringLiteral("save");
        QTest::newRow("saved anew, same size: kept, uploaded again") << QStringLiteral("touch");
        QTest::newRow("saved in place within the second, same size: kept, uploaded again") << QStringLiteral("in place");
        QTest::newRow("saved, same size, the time of 1970-01-01 00:00:00: kept, uploaded again") << QStringLiteral("time zero");
        QTest::newRow("removed here too") << QStringLiteral("remove");
        QTest::newRow("its mode changed only: removed") << QStringLiteral("chmod");
    }
    void fileDeletedOnTheServer()
    {
        QFETCH(QString, afterDiscovery);
        SyncFixture f;
        const QString doc = QStringLiteral("docs/report.txt");
        f.serverMkdir(QStringLiteral("docs"));
        f.serverPut(doc, "as both sides had it");
        f.serverPut(QStringLiteral("docs/other.txt"), "other");
        QVERIFY(f.sync());
        QVERIFY(f.localExists(doc));

        f.serverRemove(doc);
        const bool sameSize = afterDiscovery == QLatin1String("touch") || afterDiscovery == QLatin1String("in place")
            || afterDiscovery == QLatin1String("time zero");
        const bool goes = afterDiscovery.isEmpty() || afterDiscovery == QLatin1String("remove") || afterDiscovery == QLatin1String("chmod");
        const QByteArray saved = sameSize ? QByteArray("as both sides had IT") : QByteArray("the user's edit, saved during the run");
        bool propagating = false;
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(), [&](SyncFileItemVector &) {
            if (propagating)
                return;
            propagating = true;
            if (afterDiscovery == QLatin1String("remove"))
                f.localRemove(doc);
            else if (afterDiscovery == QLatin1String("in place"))
                QVERIFY(saveInPlaceKeepingTime(f.local(doc), saved));
            else if (afterDiscovery == QLatin1String("chmod"))
                QVERIFY(changeMode(f.local(doc)));
            else if (afterDiscovery == QLatin1String("time zero"))
                QVERIFY(writeWithTimeZero(f.local(doc), saved));
            else if (!afterDiscovery.isEmpty())
                f.localWrite(doc, saved);
        });
        const bool firstRunOk = f.sync();
        QVERIFY(propagating);
        const auto item = f.completed(doc);
        QVERIFY(item);

        if (goes) {
            QVERIFY(firstRunOk);
            QCOMPARE(int(item->_status), int(SyncFileItem::Success));
            QVERIFY(!f.localExists(doc));
            QVERIFY(!f.record(doc).isValid());
            QCOMPARE(f.differences(), QString());
            return;
        }

        // The change stays, at its name, and so does the record the next run compares it with.
        QCOMPARE(int(item->_status), int(SyncFileItem::SoftError));
        QVERIFY2(item->details()._errorString.contains(QStringLiteral("changed since discovery")), qPrintable(item->details()._errorString));
        QCOMPARE(f.localData(doc), saved);
        QVERIFY(f.record(doc).isValid());
        QVERIFY(!f.serverExists(doc));
        QCOMPARE(f.localData(QStringLiteral("docs/other.txt")), QByteArray("other"));
        Q_UNUSED(firstRunOk) // a soft error ends the run either way

        if (afterDiscovery == QLatin1String("time zero")) {
            // The next run takes it for the user's, as every time the record had differs from
            // it. (The upload gives it a valid time first, and waits for that to settle.)
            f.sync();
            const auto next = f.completed(doc);
            QVERIFY(next);
            QCOMPARE(int(next->_direction), int(SyncFileItem::Up));
            QCOMPARE(f.localData(doc), saved);
            return;
        }
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(doc), saved);
        QCOMPARE(f.localData(doc), saved);
        QCOMPARE(f.differences(), QString());
    }

    // A save in the same tick as the listing's look, on a file system whose stamps are that
    // coarse, leaves the times the listing saw: a save just before it shows the same here,
    // where every tick is taken for an hour long. The journal's checksum then decides.
    void fileDeletedOnTheServerStampedWithinTheListingsTick_data()
    {
        QTest::addColumn<bool>("saved");
        QTest::newRow("as recorded: removed") << false;
        QTest::newRow("saved in place, same size and time: kept, uploaded again") << true;
    }
    void fileDeletedOnTheServerStampedWithinTheListingsTick()
    {
        QFETCH(bool, saved);
        SyncFixture f;
        const QString doc = QStringLiteral("report.txt");
        f.serverPut(doc, "as both sides had it");
        QVERIFY(f.sync());
        QVERIFY(!f.record(doc)._checksumHeader.isEmpty());
        SyncOptions options;
        options._timeStampGranularity = std::chrono::hours(1);
        f.makeEngine(options);

        f.serverRemove(doc);
        const QByteArray edit = "as both sides had IT";
        if (saved)
            QVERIFY(saveInPlaceKeepingTime(f.local(doc), edit));
        const bool firstRunOk = f.sync();
        const auto item = f.completed(doc);
        QVERIFY(item);
        if (!saved) {
            QVERIFY(firstRunOk);
            QCOMPARE(int(item->_status), int(SyncFileItem::Success));
            QVERIFY(!f.localExists(doc));
            QCOMPARE(f.differences(), QString());
            return;
        }
        QCOMPARE(int(item->_status), int(SyncFileItem::SoftError));
        QCOMPARE(f.localData(doc), edit);
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(doc), edit);
        QCOMPARE(f.differences(), QString());
    }

    // A file made in a folder the server deleted goes to the trash, never for good; one
    // changed there goes up, the folder with it.
    void folderDeletedOnTheServer_data()
    {
        QTest::addColumn<QString>("made"); // what is written here once the run has looked
        QTest::addColumn<QString>("fate"); // "gone" with the folder, kept and then "trashed", or "uploaded"
        QTest::addColumn<bool>("toTrash");
        QTest::addColumn<QString>("how"); // "new" written; "in place": saved over it, the time put back; "chmod"
        QTest::newRow("nothing: removed") << QString() << "gone" << false << "new";
        QTest::newRow("a new file") << QStringLiteral("docs/made-top.txt") << "trashed" << false << "new";
        QTest::newRow("a new file in a subfolder") << QStringLiteral("docs/sub/made-sub.txt") << "trashed" << false << "new";
        QTest::newRow("a new file in a new folder") << QStringLiteral("docs/fresh/made-fresh.txt") << "trashed" << false << "new";
        QTest::newRow("a known file saved anew") << QStringLiteral("docs/sub/b.txt") << "uploaded" << false << "new";
        QTest::newRow("a known file saved in place within the second") << QStringLiteral("docs/sub/b.txt") << "uploaded" << false << "in place";
        QTest::newRow("a known file saved in place, trash on") << QStringLiteral("docs/sub/b.txt") << "uploaded" << true << "in place";
        QTest::newRow("a known file's mode changed only") << QStringLiteral("docs/sub/b.txt") << "gone" << false << "chmod";
        QTest::newRow("a junk file the rules remove") << QStringLiteral("docs/sub/.DS_Store") << "gone" << false << "new";
        QTest::newRow("a new file, trash on") << QStringLiteral("docs/sub/made-trash-on.txt") << "trashed" << true << "new";
        QTest::newRow("nothing, trash on") << QString() << "gone" << true << "new";
        QTest::newRow("a conflict copy, trash on") << QStringLiteral("docs/sub/b (conflicted copy 2026-12-12 084326).txt") << "gone" << true << "new";
    }
    void folderDeletedOnTheServer()
    {
        QFETCH(QString, made);
        QFETCH(QString, fate);
        QFETCH(bool, toTrash);
        QFETCH(QString, how);
        const bool inPlace = how == QLatin1String("in place");
        SyncFixture f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("docs/sub"));
        f.serverPut(QStringLiteral("docs/a.txt"), "a");
        f.serverPut(QStringLiteral("docs/sub/b.txt"), "b");
        f.serverPut(QStringLiteral("other.txt"), "other");
        QVERIFY(f.sync());
        SyncOptions options;
        options._moveFilesToTrash = toTrash;
        f.makeEngine(options);

        f.serverRemove(QStringLiteral("docs"));
        const QByteArray content = inPlace ? QByteArray("B") : "the user's, made during the run: " + made.toUtf8();
        bool propagating = false;
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(), [&](SyncFileItemVector &) {
            if (propagating || made.isEmpty())
                return;
            propagating = true;
            if (inPlace) {
                QVERIFY(saveInPlaceKeepingTime(f.local(made), content));
                return;
            }
            if (how == QLatin1String("chmod")) {
                QVERIFY(changeMode(f.local(made)));
                return;
            }
            f.localMkdir(made.section(QLatin1Char('/'), 0, -2));
            f.localWrite(made, content);
        });
        f.sync();
        QVERIFY(propagating || made.isEmpty());
        const auto folder = f.completed(QStringLiteral("docs"));
        QVERIFY(folder);
        if (fate == QLatin1String("gone")) {
            QCOMPARE(int(folder->_status), int(SyncFileItem::Success));
            QVERIFY(!f.localExists(QStringLiteral("docs")));
            QVERIFY(!f.record(QStringLiteral("docs")).isValid());
            if (toTrash && !made.isEmpty())
                QVERIFY2(trashHolds(content), qPrintable(made));
            VERIFY_IN_SYNC(f);
            return;
        }

        QCOMPARE(int(folder->_status), int(SyncFileItem::SoftError));
        QCOMPARE(f.localData(made), content);
        if (!toTrash) {
            // What the run knew as it was went, and so did its record.
            QVERIFY(!f.localExists(QStringLiteral("docs/a.txt")));
            QVERIFY(!f.record(QStringLiteral("docs/a.txt")).isValid());
        }
        QVERIFY(f.record(QStringLiteral("docs")).isValid());

        for (int run = 0; run < 3 && !f.differences().isEmpty(); ++run)
            f.sync();
        QVERIFY(!f.serverExists(QStringLiteral("docs/a.txt")));
        QVERIFY(!f.localExists(QStringLiteral("docs/a.txt")));
        VERIFY_IN_SYNC(f);
        if (fate == QLatin1String("uploaded")) {
            QCOMPARE(f.serverData(made), content);
        } else {
            QVERIFY(!f.localExists(QStringLiteral("docs")));
            QVERIFY2(trashHolds(content), qPrintable(made));
        }
    }

    // A conflict copy is the user's, and no run uploads it: kept, it would keep the folder the
    // server deleted, and every run after would remove that again. With the trash off too, it
    // goes to the trash, as a file made there does; the user is told, and the runs settle.
    void conflictCopyInAFolderDeletedOnTheServer_data()
    {
        QTest::addColumn<bool>("madeDuringTheRun"); // else there before the run looked
        QTest::newRow("there before") << false;
        QTest::newRow("made during the run") << true;
    }
    void conflictCopyInAFolderDeletedOnTheServer()
    {
        QFETCH(bool, madeDuringTheRun);
        SyncFixture f;
        f.serverMkdir(QStringLiteral("gone"));
        f.serverMkdir(QStringLiteral("gone/sub"));
        f.serverPut(QStringLiteral("gone/a.txt"), "a");
        f.serverPut(QStringLiteral("gone/sub/b.txt"), "b");
        f.serverPut(QStringLiteral("other.txt"), "other");
        QVERIFY(f.sync());
        const QString copy = QStringLiteral("gone/sub/b (conflicted copy 2026-12-12 084326).txt");
        const QByteArray content = "the user's older b, " + QUuid::createUuid().toByteArray();
        if (!madeDuringTheRun)
            f.localWrite(copy, content);

        f.serverRemove(QStringLiteral("gone"));
        bool propagating = false;
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(), [&](SyncFileItemVector &) {
            if (propagating || !madeDuringTheRun)
                return;
            propagating = true;
            f.localWrite(copy, content);
        });
        QVERIFY(f.sync());
        const auto folder = f.completed(QStringLiteral("gone"));
        QVERIFY(folder);
        QCOMPARE(int(folder->_status), int(SyncFileItem::Success));
        const QString message = folder->details()._errorString;
        QVERIFY2(message.contains(QDir::toNativeSeparators(copy)) && message.contains(QStringLiteral("trash")), qPrintable(message));
        QVERIFY(trashHolds(content));
        QVERIFY(!f.localExists(QStringLiteral("gone")));
        QCOMPARE(int(f.engine->isAnotherSyncNeeded()), int(NoFollowUp));
        VERIFY_IN_SYNC(f);

        const QStringList rows = f.journalRows();
        QVERIFY(f.sync());
        QVERIFY(!f.completed(QStringLiteral("gone")));
        QCOMPARE(f.journalRows(), rows);
        QCOMPARE(int(f.engine->isAnotherSyncNeeded()), int(NoFollowUp));
    }

    void fileReplacedByAFolderOfTheServer_data()
    {
        QTest::addColumn<QString>("savedDuringTheRun"); // how; empty when not
        QTest::newRow("unchanged: replaced") << QString();
        QTest::newRow("saved anew: kept as a conflict copy") << QStringLiteral("anew");
        QTest::newRow("saved in place within the second: kept as a conflict copy") << QStringLiteral("in place");
        QTest::newRow("its mode changed only: replaced") << QStringLiteral("chmod");
    }
    void fileReplacedByAFolderOfTheServer()
    {
        QFETCH(QString, savedDuringTheRun);
        SyncFixture f;
        const QString name = QStringLiteral("plan");
        f.serverPut(name, "a file on both sides");
        QVERIFY(f.sync());

        f.serverRemove(name);
        f.serverMkdir(name);
        f.serverPut(name + QStringLiteral("/inside.txt"), "inside");
        const QByteArray edit = savedDuringTheRun == QLatin1String("in place") ? QByteArray("a file on BOTH sides") : QByteArray("the user's edit, saved during the run");
        bool propagating = false;
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(), [&](SyncFileItemVector &) {
            if (propagating || savedDuringTheRun.isEmpty())
                return;
            propagating = true;
            if (savedDuringTheRun == QLatin1String("in place"))
                QVERIFY(saveInPlaceKeepingTime(f.local(name), edit));
            else if (savedDuringTheRun == QLatin1String("chmod"))
                QVERIFY(changeMode(f.local(name)));
            else
                f.localWrite(name, edit);
        });
        const bool firstRunOk = f.sync();
        const auto item = f.completed(name);
        QVERIFY(item);
        if (savedDuringTheRun.isEmpty() || savedDuringTheRun == QLatin1String("chmod")) {
            QVERIFY(firstRunOk);
            QCOMPARE(f.localData(name + QStringLiteral("/inside.txt")), QByteArray("inside"));
            VERIFY_IN_SYNC(f);
            return;
        }

        QVERIFY(propagating);
        QCOMPARE(int(item->_status), int(SyncFileItem::SoftError));
        QVERIFY2(item->details()._errorString.contains(QStringLiteral("changed since discovery")), qPrintable(item->details()._errorString));
        QCOMPARE(f.localData(name), edit);

        for (int run = 0; run < 3 && !f.differences().isEmpty(); ++run)
            f.sync();
        QCOMPARE(f.localData(name + QStringLiteral("/inside.txt")), QByteArray("inside"));
        // The edit survives under a conflict name beside the server's folder.
        QByteArray kept;
        QDirIterator it(f.localPath, QDir::Files | QDir::Hidden);
        while (it.hasNext()) {
            it.next();
            if (Utility::isConflictFile(it.fileName()))
                kept = f.localData(it.fileName());
        }
        QCOMPARE(kept, edit);
        VERIFY_IN_SYNC(f);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestServerDeletions)
#include "test_server_deletions.moc"
