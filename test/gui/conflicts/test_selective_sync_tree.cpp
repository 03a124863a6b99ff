// The selective-sync tree over the development server's listings: what it
// shows, how ticks spread, and the block list and size estimate it hands
// back, also before its first listing has arrived.
#include "gui/conflicts/selectivesyncdialog.h"

#include "syncfolderfixture.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

using namespace FRW;

namespace {

// Gives the column 0 text of the direct children in their current order, so a comparison with the
// result checks the tree's sorting as well as its names.
QStringList childNames(QTreeWidgetItem *item)
{
    QStringList names;
    for (int i = 0; i < item->childCount(); ++i) {
        names.append(item->child(i)->text(0));
    }
    return names;
}

// Finds a direct child by its exact name and gives null when there is none. The tree keeps
// ownership. Callers use the result unchecked, so compare childNames first, as firstLevelAndTicks
// does.
QTreeWidgetItem *child(QTreeWidgetItem *item, const QString &name)
{
    for (int i = 0; i < item->childCount(); ++i) {
        if (item->child(i)->text(0) == name) {
            return item->child(i);
        }
    }
    return nullptr;
}

struct Tree
{
    SyncFolderTest::FolderFixture f;

    // Photos/2024 (900 KB), Docs (2 MB), A/B, AB, .hidden, an encrypted folder
    // with a subfolder, and 100 bytes of files in the root.
    Tree()
    {
        const QString u = SyncTest::user;
        // A and AB share their first letter on purpose: a block list entry such as A/B/ must not
        // be taken to concern AB.
        for (const char *dir : {"Photos", "Photos/2024", "Docs", "A", "A/B", "AB", ".hidden", "Secret", "Secret/inner", "Empty"}) {
            f.model.mkdir(u, QLatin1String(dir));
        }
        f.model.putFile(u, QStringLiteral("Photos/2024/p.jpg"), QByteArray(900 * 1024, 'p'), 0);
        f.model.putFile(u, QStringLiteral("Docs/d.odt"), QByteArray(2 * 1024 * 1024, 'd'), 0);
        f.model.putFile(u, QStringLiteral("A/B/b.txt"), QByteArray(10, 'b'), 0);
        f.model.putFile(u, QStringLiteral("AB/ab.txt"), QByteArray(20, 'a'), 0);
        // 60 + 40 = 100 bytes lie directly in the root. No tick can remove them, so they are the
        // least a known estimate can be.
        f.model.putFile(u, QStringLiteral("root1.txt"), QByteArray(60, 'r'), 0);
        f.model.putFile(u, QStringLiteral("root2.txt"), QByteArray(40, 'r'), 0);
        f.model.node(u, QStringLiteral("Secret"))->isEncrypted = true;
    }

    // A widget over the account root, once its first listing is in.
    std::unique_ptr<SelectiveSyncWidget> show(const QStringList &previous, const QString &folder = QString())
    {
        auto widget = std::make_unique<SelectiveSyncWidget>(f.account());
        widget->show();
        widget->showRemoteFolder(folder, QStringLiteral("Top"), previous);
        // An item in the tree or a changed status text ends the wait, since an empty or failed
        // listing never adds an item. After 20 seconds the result is null, which callers must
        // check.
        if (!QTest::qWaitFor([&widget] { return widget->tree()->topLevelItemCount() > 0 || widget->statusLabel()->text() != QStringLiteral("Loading …"); }, 20000)) {
            return nullptr;
        }
        return widget;
    }

    // Collapses first because expanding an item that is already open does nothing in Qt. A failed
    // comparison returns from this helper only, so the calling test still runs on.
    static void expand(SelectiveSyncWidget *widget, QTreeWidgetItem *item, const QStringList &expected)
    {
        item->setExpanded(false);
        item->setExpanded(true);
        QTRY_COMPARE_WITH_TIMEOUT(childNames(item), expected, 20000);
        Q_UNUSED(widget);
    }
};

}

// Each test builds its own Tree, so no server content or faults carry over. It is declared before
// the widget or dialog and therefore outlives it.
class TestSelectiveSyncTree : public QObject
{
    Q_OBJECT

private slots:
    // The steps build on each other: every tick starts from the state the previous one left, so
    // moving one changes what the later ones expect.
    void firstLevelAndTicks()
    {
        Tree t;
        // With this setting .hidden is absent from the children expected below. The tests that
        // leave it alone expect .hidden/ among the folders.
        t.f.folder->setIgnoreHiddenFiles(true);
        auto widget = t.show({});
        QVERIFY(widget);
        QTreeWidgetItem *top = widget->tree()->topLevelItem(0);
        QCOMPARE(top->text(0), QStringLiteral("Top"));
        QVERIFY(widget->statusLabel()->isHidden());
        QCOMPARE(childNames(top), (QStringList{"A", "AB", "Docs", "Empty", "Photos", "Secret"}));
        QCOMPARE(top->checkState(0), Qt::Checked);
        QCOMPARE(widget->uncheckedFolderList(), QStringList());
        QCOMPARE(child(top, QStringLiteral("Docs"))->text(1), Utility::octetsToString(2 * 1024 * 1024));
        QCOMPARE(child(top, QStringLiteral("Docs"))->toolTip(0), QStringLiteral("Docs"));

        // Sorting by size orders by bytes, not by the formatted text.
        widget->tree()->sortByColumn(1, Qt::AscendingOrder);
        const QStringList bySize = childNames(top);
        // As text, a size starting with 2 would come before one starting with 9. In bytes, 921600
        // for Photos comes before 2097152 for Docs.
        QVERIFY(bySize.indexOf(QStringLiteral("Photos")) < bySize.indexOf(QStringLiteral("Docs")));
        widget->tree()->sortByColumn(0, Qt::AscendingOrder);

        // Expanding lists the folder's children; twice adds no duplicates;
        // the encrypted folder shows none.
        QTreeWidgetItem *photos = child(top, QStringLiteral("Photos"));
        Tree::expand(widget.get(), photos, {QStringLiteral("2024")});
        Tree::expand(widget.get(), photos, {QStringLiteral("2024")});
        QTreeWidgetItem *secret = child(top, QStringLiteral("Secret"));
        secret->setExpanded(true);
        // Waits for an answered PROPFIND on Secret. Without it the check for no children would
        // pass simply because nothing had been listed yet.
        const auto secretListed = [&t] {
            const auto propfinds = t.f.requests("PROPFIND");
            return std::any_of(propfinds.cbegin(), propfinds.cend(),
                [](const DevServer::RecordedRequest &r) { return r.path.contains(QLatin1String("/Secret")) && r.status != 0; });
        };
        QVERIFY(QTest::qWaitFor(secretListed, 20000));
        // The server having answered does not mean the widget has seen it, so the event loop gets
        // a turn first.
        QTest::qWait(0);
        QCOMPARE(secret->childCount(), 0);

        // Unticking a folder unticks its children and half-ticks the top item.
        photos->setCheckState(0, Qt::Unchecked);
        QCOMPARE(photos->child(0)->checkState(0), Qt::Unchecked);
        QCOMPARE(top->checkState(0), Qt::PartiallyChecked);
        // An unticked folder stands for everything below it: Photos/ is named, Photos/2024/ is
        // not.
        QCOMPARE(widget->uncheckedFolderList(), QStringList{"Photos/"});
        // Ticking the sub folder half-ticks Photos; the list names no folder then.
        photos->child(0)->setCheckState(0, Qt::Checked);
        // 2024 is the only child of Photos, so ticking it leaves nothing unticked there and both
        // Photos and the top item become fully ticked.
        QCOMPARE(photos->checkState(0), Qt::Checked);
        QCOMPARE(top->checkState(0), Qt::Checked);
        photos->child(0)->setCheckState(0, Qt::Unchecked);
        QCOMPARE(photos->checkState(0), Qt::PartiallyChecked);
        // A half-ticked folder is not named itself, only the unticked one inside it.
        QCOMPARE(widget->uncheckedFolderList(), QStringList{"Photos/2024/"});

        // The top item cannot be unticked: everything below it can.
        top->setCheckState(0, Qt::Unchecked);
        QCOMPARE(top->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(widget->uncheckedFolderList(), (QStringList{"A/", "AB/", "Docs/", "Empty/", "Photos/", "Secret/"}));
        QCOMPARE(widget->checkedSizeEstimate(), qint64(100));
    }

    void previousBlockListAndEstimates_data()
    {
        QTest::addColumn<QStringList>("previous");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<qint64>("estimate");
        // A lone slash blocks the whole root, and the result spells it out as one entry per
        // top-level folder.
        QTest::newRow("every top-level folder") << QStringList{"/"}
                                                << QStringList{".hidden/", "A/", "AB/", "Docs/", "Empty/", "Photos/", "Secret/"} << qint64(100);
        // A/B/ survives although A was never expanded, while Gone/, which the server does not
        // have, is dropped. With A only partly chosen and not listed, the estimate is -1 instead
        // of a byte count.
        QTest::newRow("unexpanded A keeps A/B/ but not AB/") << QStringList{"A/B/", "Gone/"} << QStringList{"A/B/"} << qint64(-1);
        // Everything but Docs counts: 100 in the root, 921600 in Photos, 10 in A and 20 in AB,
        // together 921730.
        QTest::newRow("one folder") << QStringList{"Docs/"} << QStringList{"Docs/"}
                                    << qint64(100 + 900 * 1024 + 10 + 20);
    }
    void previousBlockListAndEstimates()
    {
        QFETCH(QStringList, previous);
        QFETCH(QStringList, expected);
        QFETCH(qint64, estimate);
        Tree t;
        auto widget = t.show(previous);
        QVERIFY(widget);
        QCOMPARE(widget->uncheckedFolderList(), expected);
        QCOMPARE(widget->checkedSizeEstimate(), estimate);
    }

    void statusTexts_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("no subfolders") << "Empty" << 0 << "No subfolders currently on the server.";
        QTest::newRow("missing folder") << "Nowhere" << 0 << "No subfolders currently on the server.";
        QTest::newRow("server error") << "Docs" << 500 << "An error occurred while loading the list of sub folders.";
    }
    void statusTexts()
    {
        QFETCH(QString, folder);
        QFETCH(int, status);
        QFETCH(QString, text);
        Tree t;
        if (status) {
            // The fault has to be in place before show() sends the listing request. Status 0 in a
            // row means no fault.
            t.f.server.addFault(GuiTest::fault("PROPFIND", QStringLiteral("*"), status));
        }
        auto widget = t.show({QStringLiteral("Keep/")}, folder);
        QVERIFY(widget);
        QCOMPARE(widget->statusLabel()->text(), text);
        QVERIFY(widget->statusLabel()->isVisible());
        QCOMPARE(widget->tree()->topLevelItemCount(), 0);
        QCOMPARE(widget->checkedSizeEstimate(), qint64(-1));
        // A folder with nothing to choose names nothing; after a failed
        // listing the caller's choice stands.
        const bool listed = folder == QLatin1String("Empty");
        // The missing folder shows the same text as the empty one, yet it keeps Keep/ like the
        // server error does. Only a listing that succeeded replaces the caller's list.
        QCOMPARE(widget->uncheckedFolderList(), listed ? QStringList() : QStringList{"Keep/"});
    }

    void dialogBeforeTheListingKeepsTheCallersChoice()
    {
        Tree t;
        // Set before the dialog exists, so its listing cannot arrive ahead of the click on OK.
        t.f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("*"), -1));
        SelectiveSyncDialog dialog(t.f.account(), QStringLiteral("/"), {QStringLiteral("Docs/"), QStringLiteral("Photos/")});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Choose What to Sync"));
        // OK before the listing has arrived: nothing is lost.
        dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.uncheckedFolderList(), (QStringList{"Docs/", "Photos/"}));
        QCOMPARE(dialog.checkedSizeEstimate(), qint64(-1));
        // The fault goes first, so that requests sent after the release do not meet it again.
        t.f.server.clearFaults();
        t.f.server.releaseAllHeld();
    }
};

// The moc include after this is needed because the Q_OBJECT class is defined in a source file, not
// a header.
HALVIK_TEST_MAIN(TestSelectiveSyncTree)
#include "test_selective_sync_tree.moc"
