// Progress in the account page's folder tree during a real sync whose
// downloads the server holds back: the queue, preparation and checking texts,
// the item line, and the overall line with its time estimate.
#include "accountpagefixture.h"

#include "common/utility.h"
#include "gui/settings/account/accountsettings.h"
#include "gui/settings/account/folderstatusmodel.h"
#include "testutils/testmain.h"

using namespace FRW;
using Model = FolderStatusModel;

// One test watches a real run that the server holds up; the other sends made-up progress through
// the folder's signal, where bytes and estimates can be set exactly. Both read the texts from the
// model's roles, not from painted pixels.
class TestFolderProgress : public QObject
{
    Q_OBJECT

    std::unique_ptr<AccountPageTest::LoopbackFolder> _f;
    std::unique_ptr<AccountSettings> _page;
    // The texts in the order they appeared, with direct repeats dropped. Short-lived ones can be
    // gone before a polling check sees them, so the test searches this record afterwards.
    QStringList _overall;
    QStringList _items;

    Model *model() const { return _page->model(); }
    // The empty path stands for the folder's own row, not for one of its subfolders.
    QModelIndex rowOf(Folder *folder) const { return model()->indexForPath(folder, QString()); }

    void openPage()
    {
        _page = std::make_unique<AccountSettings>(_f->state.data());
        _page->show();
        QVERIFY(QTest::qWaitForWindowExposed(_page.get()));
        // Must be connected before a run is scheduled, or the first texts are missed. The model
        // belongs to the page, so the connection ends with it.
        connect(model(), &QAbstractItemModel::dataChanged, this, [this](const QModelIndex &topLeft) {
            // The alias keeps out the second folder, "2", whose waiting text would otherwise mix
            // with that of the running one.
            if (model()->rowKind(topLeft) != Model::FolderRow || topLeft.data(Model::AliasRole) != QStringLiteral("1"))
                return;
            const QString overall = topLeft.data(Model::OverallProgressTextRole).toString();
            const QString item = topLeft.data(Model::ItemProgressTextRole).toString();
            if (_overall.isEmpty() || _overall.last() != overall)
                _overall << overall;
            // Empty item texts are skipped, so a filled list means that a file was really shown as
            // moving.
            if (!item.isEmpty() && (_items.isEmpty() || _items.last() != item))
                _items << item;
        });
    }
    static SyncFileItem download(const QString &file, qint64 size)
    {
        SyncFileItem item;
        item._file = file;
        item._size = size;
        item._direction = SyncFileItem::Down;
        item._instruction = LODIX_INSTRUCTION_NEW;
        item._type = ItemTypeFile;
        return item;
    }
    // Called by name through the meta-object, which reaches a slot whatever its access level.
    // Sender and receiver share a thread, so it runs at once and the test decides when the
    // estimates advance.
    static void updateEstimates(ProgressInfo &progress) { QVERIFY(QMetaObject::invokeMethod(&progress, "updateEstimates")); }

private slots:
    void init()
    {
        _overall.clear();
        _items.clear();
        _f = std::make_unique<AccountPageTest::LoopbackFolder>();
        _f->mkdir(QStringLiteral("Docs"));
        _f->connect();
        // Docs is synced beforehand, so the run under test has just the new files to fetch.
        QVERIFY(_f->sync());
    }
    void cleanup()
    {
        // A test that fails midway would leave downloads held, so they are let go before the page
        // and the fixture are destroyed.
        _f->server.server.releaseAllHeld();
        _page.reset();
        _f.reset();
    }

    void textsOfARunWithHeldDownloads()
    {
        for (const char *name : {"a.bin", "b.bin", "c.bin"})
            _f->put(QStringLiteral("Docs/") + QLatin1String(name), QByteArray(3000, 'x'));
        // A second folder of the account waits while the first runs.
        const QString otherLocal = _f->dir.path() + QStringLiteral("/Other/");
        QDir().mkpath(otherLocal);
        FolderDefinition d;
        // The alias differs from the "1" that the recorder listens for, and the folder gets its
        // own local directory beside the fixture's.
        d.alias = QStringLiteral("2");
        d.localPath = otherLocal;
        d.targetPath = QStringLiteral("/Docs");
        d.journalPath = d.defaultJournalPath(_f->state->account());
        Folder *other = _f->folderMan.addFolderInternal(d, _f->state.data(), std::make_unique<VfsOff>());
        QVERIFY(other);
        openPage();

        // Placed before the folder is scheduled, so that no download can slip through and finish
        // early.
        _f->server.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/remote.php/dav/files/alice/Docs/*"), -1));
        _f->folderMan.scheduleFolder(_f->folder);
        // Once an item text has appeared, the earlier stages of the run are over and their texts
        // are on record.
        QTRY_VERIFY_WITH_TIMEOUT(!_items.isEmpty(), 30000);

        QVERIFY(_overall.contains(QStringLiteral("Preparing to sync …")));
        QVERIFY(std::any_of(_overall.cbegin(), _overall.cend(), [](const QString &t) { return t.startsWith(QStringLiteral("Checking for changes in ")); }));
        // Nothing moves while the answers are held: the item line gives the bytes of one file.
        QVERIFY2(QRegularExpression(QStringLiteral("^Downloading Docs/[abc]\\.bin \\(.+ of .+\\)$")).match(_items.last()).hasMatch(),
            qPrintable(_items.last()));

        // The first folder cannot finish while its downloads are held, so this one has to stay in
        // the queue and keep its waiting text.
        _f->folderMan.scheduleFolder(other);
        // Folders ahead in the queue and running ones count; the first folder runs (and the
        // server's change may have queued it once more).
        const QRegularExpression waiting(QStringLiteral("^Waiting for [12] other folder\\(s\\) …$"));
        QTRY_VERIFY(waiting.match(rowOf(other).data(Model::OverallProgressTextRole).toString()).hasMatch());
        QCOMPARE(rowOf(other).data(Qt::ToolTipRole), rowOf(other).data(Model::OverallProgressTextRole));

        // The spy has to exist before the replies are released, or the end of the run could go by
        // unnoticed.
        QSignalSpy finished(_f->folder, &Folder::syncFinished);
        _f->server.server.clearFaults();
        _f->server.server.releaseAllHeld();
        QVERIFY(finished.wait(30000));
        // Polled, as the row may be updated after the folder has reported its end. With the
        // progress text gone, the tooltip goes back to one that ends in the local path.
        QTRY_COMPARE(rowOf(_f->folder).data(Model::OverallProgressTextRole).toString(), QString());
        QTRY_VERIFY(rowOf(_f->folder).data(Qt::ToolTipRole).toString().endsWith(_f->folder->path()));
    }

    void itemLineAndTimeEstimate()
    {
        openPage();
        const QModelIndex row = rowOf(_f->folder);
        ProgressInfo progress;
        progress._status = ProgressInfo::Propagation;
        const SyncFileItem a = download(QStringLiteral("Docs/a.bin"), 1000);
        const SyncFileItem b = download(QStringLiteral("Docs/b.bin"), 1000);
        const SyncFileItem c = download(QStringLiteral("Docs/c.bin"), 1000);
        // The totals come first: three files with 3000 bytes together, against which all progress
        // below is measured.
        for (const auto &item : {a, b, c})
            progress.adjustTotalsForFile(item);

        // Three at once, the first completed: a trusted estimate, two quoted names.
        progress.setProgressItem(a, 0);
        progress.setProgressItem(b, 0);
        progress.setProgressItem(c, 0);
        // A starting point with nothing transferred. The second call then sees 1000 + 400 + 100 =
        // 1500 bytes of progress, from which a speed can be worked out.
        updateEstimates(progress);
        progress.setProgressComplete(a);
        progress.setProgressItem(b, 400);
        progress.setProgressItem(c, 100);
        updateEstimates(progress);
        emit _f->folder->progressInfo(progress);
        // The completed a.bin must be gone from the line. Either order of the other two is
        // accepted.
        QVERIFY2(QRegularExpression(QStringLiteral("^Downloading \"[bc]\\.bin\", \"[bc]\\.bin\" …, Download .+/s$"))
                     .match(row.data(Model::ItemProgressTextRole).toString())
                     .hasMatch(),
            qPrintable(row.data(Model::ItemProgressTextRole).toString()));
        QVERIFY2(row.data(Model::OverallProgressTextRole).toString().contains(QStringLiteral(" left, ")),
            qPrintable(row.data(Model::OverallProgressTextRole).toString()));

        // Almost done: the estimate rounds to nothing, yet stays shown as a few seconds.
        progress.setProgressComplete(b);
        // Now 1000 + 1000 + 999 = 2999 of 3000 bytes are done, and c, the third file, is still
        // under way.
        progress.setProgressItem(c, 999);
        updateEstimates(progress);
        emit _f->folder->progressInfo(progress);
        QCOMPARE(row.data(Model::OverallProgressTextRole).toString(),
            QStringLiteral("A few seconds left, %1 of %2, file 3 of 3").arg(Utility::octetsToString(2999), Utility::octetsToString(3000)));
        // 2999 of 3000 is 99.97 percent, which the row gives as 100 although one byte is missing.
        QCOMPARE(row.data(Model::OverallPercentRole).toInt(), 100);

        // A new run forgets the estimate; untrusted, none is shown.
        ProgressInfo fresh;
        // Sent once before its status is set to Propagation, which tells the model that a new run
        // begins.
        emit _f->folder->progressInfo(fresh);
        fresh._status = ProgressInfo::Propagation;
        fresh.adjustTotalsForFile(a);
        // updateEstimates() is not called for this run, so the line is expected to hold just the
        // bytes and the file count.
        fresh.setProgressItem(a, 500);
        emit _f->folder->progressInfo(fresh);
        QCOMPARE(row.data(Model::OverallProgressTextRole).toString(),
            QStringLiteral("%1 of %2, file 1 of 1").arg(Utility::octetsToString(500), Utility::octetsToString(1000)));
    }
};

HALVIK_TEST_MAIN(TestFolderProgress)
#include "test_folder_progress.moc"
