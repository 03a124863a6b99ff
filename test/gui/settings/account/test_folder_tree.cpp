// The account page's folder tree against the development server over
// loopback: the first level listed when connected, names with sizes, the
// "fetching" label only for slow listings, failed and missing listings, check
// boxes that agree up and down the tree, and Apply writing the lists and
// starting a sync that removes unchecked folders but keeps what was never uploaded.
#include "accountpagefixture.h"

#include "common/utility.h"
#include "gui/settings/account/accountsettings.h"
#include "gui/settings/account/folderstatusmodel.h"
#include "gui/settings/account/folderstatusview.h"
#include "testutils/testmain.h"

#include <QtCore/QPropertyAnimation>
#include <QtWidgets/QPushButton>

using namespace FRW;
using Model = FolderStatusModel;

// Runs the account page against a server that init() has filled and synced once, so each test
// starts with Big, Docs (with Docs/Sub) and Photos both remote and local. A test calls openPage()
// first, because rows can be looked up only after the first listing has come back. It then drives
// the view by expanding rows, pressing Space or clicking Apply, and reads the outcome from the
// model, the journal's lists, the schedule queue and the disk. Faults are added to the server
// after the page is open, so they hit only the listing under test.
class TestFolderTree : public QObject
{
    Q_OBJECT

    std::unique_ptr<AccountPageTest::LoopbackFolder> _f;
    // Built on the account state that _f owns, so it has to go first. cleanup() resets it before
    // _f, and the order of declaration gives the same order if the members are destroyed without
    // it.
    std::unique_ptr<AccountSettings> _page;

    Model *model() const { return _page->model(); }
    QModelIndex folderRow() const { return model()->index(0, 0); }
    // Finds a direct child by its bare name and gives an invalid index when there is none. The
    // parent's rows must have been listed already, since nothing is fetched here.
    QModelIndex child(const QModelIndex &parent, const QString &name) const
    {
        for (int i = 0; i < model()->rowCount(parent); ++i) {
            const QModelIndex idx = model()->index(i, 0, parent);
            // The display text carries the size, so only the part before the first " (" is
            // compared: "Docs (…)" gives "Docs". A text without a size is compared whole.
            if (idx.data().toString().section(QStringLiteral(" ("), 0, 0) == name)
                return idx;
        }
        return {};
    }
    QStringList childTexts(const QModelIndex &parent) const
    {
        QStringList texts;
        for (int i = 0; i < model()->rowCount(parent); ++i)
            texts << model()->index(i, 0, parent).data().toString();
        return texts;
    }
    void openPage()
    {
        _page = std::make_unique<AccountSettings>(_f->state.data());
        _page->resize(800, 700);
        _page->show();
        QVERIFY(QTest::qWaitForWindowExposed(_page.get()));
        // The three rows are Big, Docs and Photos. Waiting for them here lets the tests call
        // child() at once without getting an invalid index.
        QTRY_COMPARE_WITH_TIMEOUT(model()->rowCount(folderRow()), 3, 20000);
    }
    // Toggles a row's check box as the user does from the keyboard (clicks would depend on the
    // layout having settled, and two at once would make a double click).
    void toggleWithKey(const QModelIndex &index)
    {
        // The key goes to the view, not to a row, so the row has to be made current first.
        _page->folderList()->setCurrentIndex(index);
        QTest::keyClick(_page->folderList(), Qt::Key_Space);
    }
    // Apply, once its panel has slid open.
    void clickApply()
    {
        // The panel opens by animating its maximum height, and the limit is lifted to
        // QWIDGETSIZE_MAX only at the end. Clicking earlier could miss the button while the layout
        // still moves.
        QTRY_COMPARE(_page->findChild<QWidget *>(QStringLiteral("selectiveSyncStatus"))->maximumHeight(), QWIDGETSIZE_MAX);
        QTest::mouseClick(_page->findChild<QPushButton *>(QStringLiteral("selectiveSyncApply")), Qt::LeftButton);
    }
    // Reads the model's own record instead of the displayed role. The index must be one that has a
    // record, as the result is dereferenced unchecked.
    Qt::CheckState checkState(const QModelIndex &index) const { return model()->infoForIndex(index)->_checkState; }

private slots:
    void init()
    {
        _f = std::make_unique<AccountPageTest::LoopbackFolder>();
        for (const char *dir : {"Docs", "Docs/Sub", "Photos", "Big"})
            _f->mkdir(QString::fromLatin1(dir));
        _f->put(QStringLiteral("Docs/a.txt"), QByteArray(2000, 'a'));
        _f->put(QStringLiteral("Docs/Sub/b.txt"), QByteArray(1000, 'b'));
        _f->put(QStringLiteral("Photos/p.jpg"), QByteArray(500, 'p'));
        _f->put(QStringLiteral("Big/x.bin"), QByteArray(4000, 'x'));
        _f->connect();
        // The first sync brings the files to the local side. The Apply test depends on that when
        // it expects Photos/p.jpg to disappear from disk.
        QVERIFY(_f->sync());
    }
    void cleanup()
    {
        _page.reset();
        _f.reset();
    }

    void firstLevelIsListedAtOnceWithSizes()
    {
        openPage();
        // A folder's size includes what lies deeper: Docs is 2000 bytes of a.txt plus 1000 of
        // Sub/b.txt, hence 3000. The expected texts use the same formatting function, so the
        // wording of units does not matter here.
        QCOMPARE(childTexts(folderRow()),
            (QStringList{QStringLiteral("Big (%1)").arg(Utility::octetsToString(4000)), QStringLiteral("Docs (%1)").arg(Utility::octetsToString(3000)),
                QStringLiteral("Photos (%1)").arg(Utility::octetsToString(500))}));
        QCOMPARE(model()->rowKind(folderRow()), Model::FolderRow);
        // With one synced folder in row 0, the add button is row 1.
        QVERIFY(model()->index(1, 0).data(Model::IsAddButtonRole).toBool());
        // A sub-folder shows an expander until its own listing comes back.
        const QModelIndex docs = child(folderRow(), QStringLiteral("Docs"));
        QVERIFY(model()->hasChildren(docs));
        QCOMPARE(model()->parent(docs), folderRow());
        QCOMPARE(model()->indexForPath(_f->folder, QStringLiteral("Docs/")), docs);
        // The expected path is joined without a separator, so the folder's own path has to end in
        // a slash.
        QCOMPARE(docs.data(Model::LocalPathRole).toString(), _f->folder->path() + QStringLiteral("Docs/"));
    }

    void fetchingLabelOnlyForSlowListings_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<bool>("labelShown");
        QTest::newRow("answer at once") << 0 << false;
        QTest::newRow("answer after 2 s") << 2000 << true;
    }
    void fetchingLabelOnlyForSlowListings()
    {
        QFETCH(int, delayMs);
        QFETCH(bool, labelShown);
        openPage();
        DevServer::Fault slow;
        slow.method = "PROPFIND";
        slow.path = QStringLiteral("/remote.php/dav/files/alice/Docs*");
        slow.delayMs = delayMs;
        // Added after openPage(), so the first-level listing is not slowed and only the expansion
        // of Docs meets the delay.
        _f->server.server.addFault(slow);
        bool sawLabel = false;
        // A label could come and go between two polls, so every insertion is watched instead. The
        // connection has to exist before expand(), and |= keeps an earlier sighting when the real
        // rows are inserted later.
        connect(model(), &QAbstractItemModel::rowsInserted, this, [&](const QModelIndex &parent, int first) {
            sawLabel |= model()->rowKind(model()->index(first, 0, parent)) == Model::LabelRow;
        });
        const QModelIndex docs = child(folderRow(), QStringLiteral("Docs"));
        _page->folderList()->expand(docs);
        if (labelShown) {
            // Until a row exists the index is invalid and its text empty, so polling row 0 is
            // harmless.
            QTRY_COMPARE_WITH_TIMEOUT(model()->index(0, 0, docs).data().toString(), QStringLiteral("Fetching folder list from server …"), 5000);
            QCOMPARE(model()->parent(model()->index(0, 0, docs)), docs);
        }
        // Comparing the whole list also proves that the label is gone: Sub must be the only row
        // left.
        QTRY_COMPARE_WITH_TIMEOUT(childTexts(docs), QStringList{QStringLiteral("Sub (%1)").arg(Utility::octetsToString(1000))}, 20000);
        // For the immediate answer this is the real check, that the label did not even flash up.
        QCOMPARE(sawLabel, labelShown);
    }

    void failedAndMissingListings_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("server error") << 500;
        QTest::newRow("gone on the server") << 404;
    }
    void failedAndMissingListings()
    {
        QFETCH(int, status);
        openPage();
        _f->server.addFault("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/Docs*"), status);
        const QModelIndex docs = child(folderRow(), QStringLiteral("Docs"));
        _page->folderList()->expand(docs);
        // A folder that is gone simply loses its expander and has no rows, while a server error
        // leaves one label row that tells the user about it.
        if (status == 404) {
            QTRY_VERIFY_WITH_TIMEOUT(!model()->hasChildren(docs), 20000);
            QCOMPARE(model()->rowCount(docs), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(model()->rowCount(docs), 1, 20000);
            const QModelIndex label = model()->index(0, 0, docs);
            QCOMPARE(model()->rowKind(label), Model::LabelRow);
            QVERIFY(label.data().toString().startsWith(QStringLiteral("Error while loading the list of folders from the server.\n")));
            // A tree view asks for more whenever the model says it can. Saying no after the
            // failure keeps the view from sending the same request over and over.
            QVERIFY(!model()->canFetchMore(docs));
        }
    }

    void checkBoxesAgreeUpAndDownTheTree()
    {
        openPage();
        const QModelIndex docs = child(folderRow(), QStringLiteral("Docs"));
        _page->folderList()->expand(docs);
        QTRY_COMPARE_WITH_TIMEOUT(model()->rowCount(docs), 1, 20000);
        const QModelIndex sub = model()->index(0, 0, docs);
        QCOMPARE(checkState(docs), Qt::Checked);

        toggleWithKey(sub);
        QCOMPARE(checkState(sub), Qt::Unchecked);
        // Sub is the only subfolder, yet Docs becomes partly checked and not unchecked: a.txt
        // still lies directly in it. The sync folder's own row follows in the same way.
        QCOMPARE(checkState(docs), Qt::PartiallyChecked);
        QCOMPARE(checkState(folderRow()), Qt::PartiallyChecked);
        auto *applyPanel = _page->findChild<QWidget *>(QStringLiteral("selectiveSyncStatus"));
        QVERIFY(applyPanel->isVisible());
        // It slides open: its height grows from nothing, then is free again.
        auto *slide = applyPanel->findChild<QPropertyAnimation *>();
        QVERIFY(slide);
        QCOMPARE(slide->propertyName(), QByteArray("maximumHeight"));
        QVERIFY(slide->endValue().toInt() > 0);
        QTRY_COMPARE(applyPanel->maximumHeight(), QWIDGETSIZE_MAX);

        // Restores the full check first, so that the next toggle tests a change from checked to
        // unchecked that has to reach Sub from above.
        toggleWithKey(sub);
        QCOMPARE(checkState(sub), Qt::Checked);
        QCOMPARE(checkState(docs), Qt::Checked);
        toggleWithKey(docs);
        QCOMPARE(checkState(docs), Qt::Unchecked);
        QCOMPARE(checkState(sub), Qt::Unchecked);
        QVERIFY(model()->isDirty());
    }

    void applyWritesTheListsAndSyncsOnlyWhatChanged()
    {
        openPage();
        // Holding syncs back does two things: unsent.txt cannot be uploaded before Photos is
        // unchecked, and the sync that Apply schedules stays in the queue, where it can be seen.
        _f->folderMan.setSyncEnabled(false);
        // Written locally and never uploaded: the removal of its folder must keep it.
        QFile unsent(_f->local + QStringLiteral("Photos/unsent.txt"));
        QVERIFY(unsent.open(QIODevice::WriteOnly));
        unsent.write("only here");
        unsent.close();

        toggleWithKey(child(folderRow(), QStringLiteral("Photos")));
        // Big is switched off and on again, so it ends where it began and must not turn up in the
        // black list beside Photos.
        toggleWithKey(child(folderRow(), QStringLiteral("Big")));
        QCOMPARE(checkState(child(folderRow(), QStringLiteral("Big"))), Qt::Unchecked);
        toggleWithKey(child(folderRow(), QStringLiteral("Big")));
        QCOMPARE(checkState(child(folderRow(), QStringLiteral("Big"))), Qt::Checked);
        QCOMPARE(checkState(child(folderRow(), QStringLiteral("Photos"))), Qt::Unchecked);
        clickApply();
        QCOMPARE(_f->list(SyncJournalDb::SelectiveSyncBlackList), QStringList{QStringLiteral("Photos/")});
        QCOMPARE(_f->list(SyncJournalDb::SelectiveSyncUndecidedList), QStringList());
        QVERIFY(_f->folderMan.scheduleQueue().contains(_f->folder));
        QVERIFY(!_page->findChild<QWidget *>(QStringLiteral("selectiveSyncStatus"))->isVisible());

        _f->folderMan.setSyncEnabled(true);
        // Created before the test waits on the event loop, so the end of the sync released by the
        // line above is recorded.
        QSignalSpy finished(_f->folder, &Folder::syncFinished);
        QVERIFY(finished.wait(30000));
        QVERIFY(!QFile::exists(_f->local + QStringLiteral("Photos/p.jpg")));
        QVERIFY(QFile::exists(_f->local + QStringLiteral("Photos/unsent.txt")));
        QVERIFY(QFile::exists(_f->local + QStringLiteral("Big/x.bin")));
        // Unchecking removes only the local copy: the server keeps p.jpg, and the file that
        // existed only here is not uploaded on the way.
        QVERIFY(_f->server.model.node(_f->user(), QStringLiteral("Photos/p.jpg")));
        QVERIFY(!_f->server.model.node(_f->user(), QStringLiteral("Photos/unsent.txt")));

        // The same choice again changes nothing: the lists are written, no sync is started.
        QTRY_COMPARE_WITH_TIMEOUT(model()->rowCount(folderRow()), 3, 20000);
        QTRY_VERIFY(!_f->folder->isSyncRunning());
        // Held back again so that a sync scheduled by mistake would stay in the queue and be
        // caught by the last check.
        _f->folderMan.setSyncEnabled(false);
        QCOMPARE(checkState(child(folderRow(), QStringLiteral("Photos"))), Qt::Unchecked);
        // Two toggles leave the choice as it was but bring up the panel, without which there is no
        // Apply button to click.
        toggleWithKey(child(folderRow(), QStringLiteral("Big")));
        QCOMPARE(checkState(child(folderRow(), QStringLiteral("Big"))), Qt::Unchecked);
        toggleWithKey(child(folderRow(), QStringLiteral("Big")));
        QCOMPARE(checkState(child(folderRow(), QStringLiteral("Big"))), Qt::Checked);
        clickApply();
        // Joined into one string, a doubled entry would show as "Photos/|Photos/".
        QCOMPARE(_f->list(SyncJournalDb::SelectiveSyncBlackList).join(QLatin1Char('|')), QStringLiteral("Photos/"));
        QVERIFY(!_f->folderMan.scheduleQueue().contains(_f->folder));
    }
};

HALVIK_TEST_MAIN(TestFolderTree)
#include "test_folder_tree.moc"
