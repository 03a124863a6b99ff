// What the file details window shows of a file: its age at the table's
// edges, the lock text and its refresh, the tag rows and their overflow, the
// server path the tags are asked for, the file's activity request and the
// 30-day cut, and the expiry date field.
#include "filedetailsfixture.h"

#include "common/plugin.h"
#include "common/vfs.h"
#include "gui/filedetails/datefieldbackend.h"
#include "gui/filedetails/fileactivitylistmodel.h"
#include "gui/filedetails/filedetails.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>

using namespace FRW;
using namespace FileDetailsTest;

// Checks the facts behind the details window without any QML. The static helpers for age, lock
// text, tag path, file id, activity cut and date formats are tested with plain values. The file
// details, the tag model and the activity model run against a server fixture and a journal, where
// the record has to be written before the path is set because setting the path is what reads it.
// Replies arrive asynchronously and are waited for, while counts of signals and requests show that
// nothing is announced or asked for too often.
class TestFileFactsTagsAndActivity : public QObject
{
    Q_OBJECT

    static QStringList tagRows(const FileTagModel &model)
    {
        // Reads the rows as a view would, through the display role, so tags beyond the model's
        // maximum are not included.
        QStringList out;
        for (int row = 0; row < model.rowCount(); ++row) {
            out.append(model.data(model.index(row), Qt::DisplayRole).toString());
        }
        return out;
    }

private slots:
    void initTestCase()
    {
        // The date field follows the system locale's short format.
        qputenv("LANG", "en_US.UTF-8");
        // This sets what QLocale() returns, but not QLocale::system(), which follows the
        // environment; that is why LANG is set as well.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // The rows sit on both sides of each change of unit. A value is cut down to whole units, never
    // rounded up: 3599 / 60 gives 59 minutes. A month counts 30 days (2592000 s) and a year twelve
    // such months, 360 days (31104000 s).
    void ageText_data()
    {
        QTest::addColumn<qint64>("secs");
        QTest::addColumn<QString>("text");
        // A time ahead of the clock counts as an age of zero, so no negative number is shown.
        QTest::newRow("future is now") << qint64(-30) << "0 second(s) ago";
        QTest::newRow("59 s") << qint64(59) << "59 second(s) ago";
        QTest::newRow("60 s") << qint64(60) << "1 minute(s) ago";
        QTest::newRow("3599 s") << qint64(3599) << "59 minute(s) ago";
        QTest::newRow("3600 s") << qint64(3600) << "1 hour(s) ago";
        QTest::newRow("86400 s") << qint64(86400) << "1 day(s) ago";
        QTest::newRow("2591999 s") << qint64(2591999) << "29 day(s) ago";
        QTest::newRow("2592000 s") << qint64(2592000) << "1 month(s) ago";
        // One second short of 360 days: 31103999 / 2592000 is just under 12, which gives 11
        // months.
        QTest::newRow("31103999 s") << qint64(31103999) << "11 month(s) ago";
        QTest::newRow("31104000 s") << qint64(31104000) << "1 year(s) ago";
        // 400 / 360 is cut down to 1.
        QTest::newRow("400 days") << qint64(400) * 86400 << "1 year(s) ago";
    }

    void ageText()
    {
        QFETCH(qint64, secs);
        QFETCH(QString, text);
        QCOMPARE(FileDetails::ageText(secs), text);
    }

    void lockText_data()
    {
        QTest::addColumn<qint64>("remaining");
        QTest::addColumn<QString>("text");
        // Whole minutes only: 59 / 60 gives 0 although the lock still holds.
        QTest::newRow("59 s left") << qint64(59) << "Locked by Bob - Expires in 0 minute(s)";
        // A lock past its end stays at 0 minutes instead of counting below it.
        QTest::newRow("expired") << qint64(-10) << "Locked by Bob - Expires in 0 minute(s)";
        QTest::newRow("30 min") << qint64(1800) << "Locked by Bob - Expires in 30 minute(s)";
    }

    void lockText()
    {
        QFETCH(qint64, remaining);
        QFETCH(QString, text);
        QCOMPARE(FileDetails::lockText(QStringLiteral("Bob"), remaining), text);
    }

    // A file of a sync folder: its facts, its lock text refreshed every 6 s
    // while locked, its tags asked for at its server path, the sharing flag
    // from the capabilities.
    void fileOfASyncFolder()
    {
        Fixture f;
        Folders folders;
        // A remote path other than the root makes the local, journal and server paths differ, so a
        // mix-up of them would show.
        auto &folder = folders.add(QStringLiteral("docs"), QStringLiteral("/Documents"), f.state.data());
        const QString path = folder.ref.cleanPath + QStringLiteral("/report.txt");
        {
            // The block closes the file, which writes its 2048 bytes out before the size is read;
            // 2048 / 1024 gives the "2.00 KiB" expected below.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(2048, 'x'));
        }
        SyncJournalFileRecord record;
        // Journal paths are relative to the sync folder, without a leading slash.
        record._path = "report.txt";
        record._type = ItemTypeFile;
        record._fileId = "00000042abc";
        record._etag = "e";
        record._lockstate._locked = true;
        record._lockstate._lockOwnerDisplayName = QStringLiteral("Bob");
        // Locked from now for 1800 s, which is 30 minutes. If a second passes before the text is
        // made, 1799 / 60 gives 29, so both are accepted below.
        record._lockstate._lockTime = QDateTime::currentSecsSinceEpoch();
        record._lockstate._lockTimeout = 1800;
        // Must be in the journal before setLocalPath(), which takes the lock and the tag path from
        // this record.
        QVERIFY(folder.journal->setFileRecord(record));
        f.server.model.mkdir(QStringLiteral("alice"), QStringLiteral("Documents"));
        f.server.model.putFile(QStringLiteral("alice"), QStringLiteral("Documents/report.txt"), "x", 0);
        f.shares().setTags(QStringLiteral("alice"), QStringLiteral("Documents/report.txt"), {QStringLiteral("a"), QStringLiteral("b")},
            {QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("e")});

        FileDetails details;
        // Attached before the path is set, so that the first tag model is counted too.
        QSignalSpy tagModelChanged(&details, &FileDetails::fileTagModelChanged);
        details.setLocalPath(path);
        QCOMPARE(details.name(), QStringLiteral("report.txt"));
        QCOMPARE(details.sizeString(), QStringLiteral("2.00 KiB"));
        QCOMPARE(details.iconUrl(), QStringLiteral("image://tray-image-provider/:/fileicon") + path);
        QVERIFY(details.lockExpireString().startsWith(QLatin1String("Locked by Bob - Expires in 29 minute(s)"))
            || details.lockExpireString().startsWith(QLatin1String("Locked by Bob - Expires in 30 minute(s)")));
        QVERIFY(details.isLockRefreshRunning());
        QCOMPARE(FileDetails::lockRefreshIntervalMs, 6000);
        QVERIFY(details.sharingAvailable());
        QCOMPARE(tagModelChanged.size(), 1);

        FileTagModel *tags = details.fileTagModel();
        // The folder's remote path and the record's path joined: "/Documents" and "report.txt".
        QCOMPARE(tags->serverRelativePath(), QStringLiteral("/Documents/report.txt"));
        // Counts the tags received, whatever the maximum number of rows is.
        QTRY_COMPARE_WITH_TIMEOUT(tags->totalTags(), 5, 20000);
        QCOMPARE(tagRows(*tags), (QStringList{"a", "b", "c", "d", "e"}));
        // Five tags do not exceed the maximum the model starts with.
        QVERIFY(tags->overflowTagsString().isEmpty());

        QSignalSpy resets(tags, &QAbstractItemModel::modelReset);
        // Lowering the maximum to 3 keeps the first three rows and moves the rest, in order, into
        // the overflow text.
        tags->setMaxTags(3);
        QCOMPARE(tagRows(*tags), (QStringList{"a", "b", "c"}));
        QCOMPARE(tags->overflowTagsString(), QStringLiteral("d, e"));
        tags->setMaxTags(10);
        // The rows are back at once, without waiting for the server, so the model has to hold on
        // to the tags it does not show.
        QCOMPARE(tagRows(*tags).size(), 5);
        // One reset for each of the two changes of the maximum.
        QCOMPARE(resets.size(), 2);
        // Only roles the model knows return a value; others give an invalid variant.
        QVERIFY(!tags->data(tags->index(0), Qt::UserRole).isValid());

        // The sharing API switched off on the server: no sharing for the file.
        f.account->setCapabilities(QVariantMap{{QStringLiteral("files_sharing"), QVariantMap{{QStringLiteral("api_enabled"), false}}}});
        // Setting the same path again is not skipped: the facts are worked out anew, which picks
        // up the changed capabilities and replaces the tag model.
        details.setLocalPath(path);
        QVERIFY(!details.sharingAvailable());
        QCOMPARE(tagModelChanged.size(), 2);

        // A folder without its account state: the lock is still read from the
        // journal, nothing is asked of the server and the file is not announced.
        folder.ref.accountState.clear();
        // A new spy, so that the announcements of the earlier calls do not count.
        QSignalSpy changed(&details, &FileDetails::fileChanged);
        // Has to be registered before the call that warns; the test also fails if the warning does
        // not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No account state found for path:.*will not correctly load file details")));
        details.setLocalPath(path);
        QVERIFY(details.lockExpireString().startsWith(QLatin1String("Locked by Bob")));
        // Still the two from before: without an account state there is no new tag model.
        QCOMPARE(tagModelChanged.size(), 2);
        QVERIFY(changed.isEmpty());
    }

    // Tags of a suffix virtual file are asked for without the suffix; a path
    // without a journal row asks for the folder itself.
    void tagPathOfVirtualFiles()
    {
        // The plugin loader searches the library paths, so the build's plugin directory has to be
        // added before the plugin is created.
        QCoreApplication::addLibraryPath(qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin"));
        const auto suffixVfs = createVfsFromPlugin(Vfs::WithSuffix);
        QVERIFY(suffixVfs);
        SyncFolderRef folder;
        folder.remotePath = QStringLiteral("/Photos");
        // A plain pointer to an object that suffixVfs owns, so suffixVfs is declared before the
        // folder and outlives it.
        folder.vfs = suffixVfs.get();
        SyncJournalFileRecord record;
        record._path = "a.jpg" + suffixVfs->fileSuffix().toUtf8();
        record._type = ItemTypeVirtualFile;
        QCOMPARE(FileDetails::tagPath(folder, record), QStringLiteral("/Photos/a.jpg"));
        // The same name as an ordinary file: the ending is now part of the real name and stays.
        // The type decides, not the name.
        record._type = ItemTypeFile;
        QCOMPARE(FileDetails::tagPath(folder, record), QStringLiteral("/Photos/a.jpg") + suffixVfs->fileSuffix());
        // An empty record has an empty path, so only the remote path and the slash remain.
        QCOMPARE(FileDetails::tagPath(folder, SyncJournalFileRecord()), QStringLiteral("/Photos/"));
    }

    // The id is the number formed by the leading digits: zeros in front do not count and reading
    // stops at the first letter.
    void fileIds_data()
    {
        QTest::addColumn<QByteArray>("serverId");
        QTest::addColumn<qint64>("fileId");
        QTest::newRow("digits then letters") << QByteArray("00001234ab") << qint64(1234);
        // 8589934593 is 2^33 + 1; cut to 32 bits it would become 1 and point to another file.
        QTest::newRow("beyond 32 bits") << QByteArray("8589934593hz") << qint64(8589934593);
        // A record whose id has no digits gives 0, unlike the -1 of a file without a record.
        QTest::newRow("no digits") << QByteArray("abc") << qint64(0);
    }

    void fileIds()
    {
        QFETCH(QByteArray, serverId);
        QFETCH(qint64, fileId);
        SyncJournalFileRecord record;
        record._fileId = serverId;
        QCOMPARE(FileActivityListModel::fileIdOf(record), fileId);
    }

    // The oldest-first reply loses only what is older than 30 days, so a
    // long-lived file still lists its recent activity.
    void thirtyDayCutDropsOnlyOldEntries()
    {
        // A fixed time makes the edge of the cut exact.
        const QDateTime now(QDate(2024, 6, 1), QTime(12, 0), Qt::UTC);
        const auto activity = [](int id, const QDateTime &at) {
            return QJsonObject{{QStringLiteral("activity_id"), id}, {QStringLiteral("datetime"), at.toString(Qt::ISODate)}};
        };
        // Day 31 is dropped and day 30 exactly is kept, so the limit is inclusive. The ages run
        // from oldest to newest, so stopping at the first old entry would lose 3 and 4.
        const QJsonArray reply{activity(1, now.addDays(-400)), activity(2, now.addDays(-31)), activity(3, now.addDays(-30)),
            activity(4, now.addDays(-1))};
        // The entries that remain keep their order.
        const QJsonArray kept = FileActivityListModel::recentActivities(reply, now);
        QCOMPARE(kept.size(), 2);
        QCOMPARE(kept.at(0).toObject().value(QStringLiteral("activity_id")).toInt(), 3);
        QCOMPARE(kept.at(1).toObject().value(QStringLiteral("activity_id")).toInt(), 4);
    }

    // The file's activity: one GET of the filter with sort=asc, object_type=files
    // and the numeric id; the rows are the recent ones.
    void activityOfAFile()
    {
        Fixture f;
        // A server with the activity app.
        QVariantMap capabilities = f.server.server.capabilities().toVariantMap();
        capabilities.insert(QStringLiteral("activity"), QVariantMap{{QStringLiteral("apiv2"), QVariantList{QStringLiteral("filters")}}});
        f.account->setCapabilities(capabilities);
        Folders folders;
        auto &folder = folders.add(QStringLiteral("docs"), QStringLiteral("/"), f.state.data());
        // The leading digits give 1234, the id the activities are stored under and the object_id
        // the request has to carry.
        addRecord(folder, QStringLiteral("report.txt"), "00001234ab");
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Entry 1 is 100 days old and is cut; entry 2 is two days old and stays.
        for (const auto &[id, age] : {std::pair{1, 100}, std::pair{2, 2}}) {
            f.shares().addFileActivity(QStringLiteral("alice"), 1234,
                QJsonObject{{QStringLiteral("activity_id"), id}, {QStringLiteral("subject"), QStringLiteral("change %1").arg(id)},
                    {QStringLiteral("datetime"), now.addDays(-age).toString(Qt::ISODate)}});
        }

        FileActivityListModel model;
        // The path alone may not start a request, since there is no account to ask yet. The events
        // are processed so that one sent by mistake would get going before the check.
        model.setLocalPath(folder.ref.cleanPath + QStringLiteral("/report.txt"));
        QCoreApplication::processEvents();
        QVERIFY(f.server.requests("GET", QStringLiteral("/ocs/v2.php/apps/activity/api/v2/activity/filter")).isEmpty());
        // With path and account state both set, the request goes out.
        model.setAccountState(f.state.data());
        // The old entry comes first in the oldest-first reply and hides nothing after it.
        QTRY_COMPARE_WITH_TIMEOUT(model.data(model.index(0), ActivityListModel::ActionTextRole).toString(), QStringLiteral("change 2"), 20000);
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.data(model.index(0), ActivityListModel::DisplayActions).toBool(), false);
        const auto requests = f.server.requests("GET", QStringLiteral("/ocs/v2.php/apps/activity/api/v2/activity/filter"));
        // Setting the path and the account state one after the other leads to one request, not
        // two.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(Fixture::fields(requests.first()),
            (QMap<QString, QString>{{QStringLiteral("sort"), QStringLiteral("asc")}, {QStringLiteral("object_type"), QStringLiteral("files")},
                {QStringLiteral("object_id"), QStringLiteral("1234")}}));
    }

    // A file never synced (no journal row) asks for nothing.
    void unsyncedFileAsksForNoActivity()
    {
        Fixture f;
        Folders folders;
        auto &folder = folders.add(QStringLiteral("docs"), QStringLiteral("/"), f.state.data());
        FileActivityListModel model;
        // The account state comes first here, so it is the missing record that holds the request
        // back, not a missing account.
        model.setAccountState(f.state.data());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Invalid file record for path:.*will not load activity list model")));
        model.setLocalPath(folder.ref.cleanPath + QStringLiteral("/new.txt"));
        // -1 stands for no file id at all.
        QCOMPARE(model.fileId(), qint64(-1));
    }

    void dateFormats_data()
    {
        QTest::addColumn<QString>("shortFormat");
        QTest::addColumn<QString>("dateFormat");
        QTest::addColumn<QString>("paddedFormat");
        // A two-digit year is widened to four digits, and the second format also pads the month:
        // "M/d/yy" gives "M/d/yyyy" and "MM/d/yyyy". Formats that are already wide stay as they
        // are.
        QTest::newRow("M/d/yy") << "M/d/yy" << "M/d/yyyy" << "MM/d/yyyy";
        QTest::newRow("d.M.yy") << "d.M.yy" << "d.M.yyyy" << "d.MM.yyyy";
        QTest::newRow("dd/MM/yyyy") << "dd/MM/yyyy" << "dd/MM/yyyy" << "dd/MM/yyyy";
    }

    void dateFormats()
    {
        QFETCH(QString, shortFormat);
        QFETCH(QString, dateFormat);
        QFETCH(QString, paddedFormat);
        const auto formats = Quick::DateFieldBackend::formatsFor(shortFormat);
        QCOMPARE(formats.first, dateFormat);
        QCOMPARE(formats.second, paddedFormat);
    }

    // Under en_US: 2024-05-10 reads "5/10/2024"; "05/10/2024" is accepted
    // through the padded month; the bounds count inclusively, a bound at the
    // epoch is none; an unparsable text is no date.
    void dateField()
    {
        // Other locale variables can outrank LANG, and then the expected texts would not apply;
        // the test is skipped instead of failing.
        if (QLocale::system().dateFormat(QLocale::ShortFormat) != QLatin1String("M/d/yy")) {
            QSKIP("the system locale is not en_US");
        }
        Quick::DateFieldBackend backend;
        backend.setDate(QDate(2024, 5, 10));
        QCOMPARE(backend.dateString(), QStringLiteral("5/10/2024"));
        // Moved to another date first, so that the text below has to change it for the comparison
        // to hold.
        backend.setDate(QDate(2024, 1, 1));
        backend.setDateString(QStringLiteral("05/10/2024"));
        QCOMPARE(backend.date(), QDate(2024, 5, 10));

        // The bounds are milliseconds at the start of the day in UTC, so days are compared
        // whatever the local time zone.
        const qint64 may11 = QDate(2024, 5, 11).startOfDay(Qt::UTC).toMSecsSinceEpoch();
        backend.setMinimumDateMsecs(may11);
        QCOMPARE(backend.minimumDateMsecs(), may11);
        // The date is still May 10, one day before the minimum. A bound makes it invalid but does
        // not move it.
        QVERIFY(!backend.validDate());
        backend.setDateMsecs(may11);
        QVERIFY(backend.validDate());
        // Minimum, maximum and date are now the same day, which is still valid.
        backend.setMaximumDateMsecs(may11);
        QVERIFY(backend.validDate());
        // Takes the maximum away, so a date years later passes while the minimum of May 11 still
        // applies.
        backend.setMaximumDateMsecs(0);
        backend.setDate(QDate(2030, 1, 1));
        QVERIFY(backend.validDate());

        QSignalSpy msecsChanged(&backend, &Quick::DateFieldBackend::dateMsecsChanged);
        // Writing back the current value stays silent, so a binding that does so sets off no
        // further change.
        backend.setDateMsecs(backend.dateMsecs());
        QCOMPARE(msecsChanged.size(), 0);

        // An empty text clears the date: it is invalid even though no bound is broken, and its
        // text is empty too.
        backend.setDateString(QString());
        QVERIFY(!backend.validDate());
        QVERIFY(backend.dateString().isEmpty());
    }
};

HALVIK_TEST_MAIN(TestFileFactsTagsAndActivity)
#include "test_file_facts_tags_and_activity.moc"
