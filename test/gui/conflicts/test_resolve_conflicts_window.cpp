// The resolve-conflicts window over real conflict pairs of a sync folder:
// ticking rows and the two "all" boxes, and resolving keeps, deletes or
// numbers exactly the files chosen.
#include "gui/conflicts/conflictsqml.h"
#include "gui/conflicts/syncconflictsmodel.h"

#include "quickitems.h"
#include "syncfolderfixture.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtCore/QDirIterator>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QMessageBox>

using namespace FRW;

namespace {

// Hidden items too: what the window shows is checked where it matters.
QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    return GuiTest::findItem(root, name, /*visibleOnly=*/false);
}

// Clicks the middle of an item, converted to the scene coordinates that the window's mouse events
// use. The item must lie inside the window at that moment. A null item fails the test, but QVERIFY
// leaves just this helper, so the caller goes on.
void click(QQuickWindow *window, QQuickItem *item)
{
    QVERIFY(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
}

// The tick box of one side ("localVersion" or "serverVersion") of a row.
QQuickItem *rowBox(QQuickWindow *window, int row, const QString &side)
{
    // Searches in steps, row, then side, then box, because the name "selection" occurs on both
    // sides of every row. A missing step gives null.
    QQuickItem *rowItem = findItem(window->contentItem(), QStringLiteral("conflictRow%1").arg(row));
    QQuickItem *sideItem = rowItem ? findItem(rowItem, side) : nullptr;
    return sideItem ? findItem(sideItem, QStringLiteral("selection")) : nullptr;
}

// Lists files relative to root, sorted because the iterator promises no order. Root must end with
// a slash: cutting its length then turns the full path into "a.txt" and not "/a.txt". Hidden files
// are left out.
QStringList filesUnder(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        out.append(it.next().mid(root.size()));
    }
    out.sort();
    return out;
}

// Keeps the sync folder, the activities and the QML engine together for one test. Members are
// destroyed in reverse order, so the engine goes before the folder it may show. A window must be
// closed before this object goes, because it runs on the engine.
struct Conflicts
{
    SyncFolderTest::FolderFixture f;
    ActivityList activities;
    QQmlEngine engine;

    // Base file "<name>.txt" and its conflict copy, one activity per pair.
    explicit Conflicts(const QStringList &names)
    {
        for (const QString &name : names) {
            const QString copy = name + QStringLiteral(" (conflicted copy 2024-05-01 101500).txt");
            // The contents name their side and their pair, such as "server a" and "local a", so a
            // test can tell afterwards which version ended up under which name.
            f.writeLocal(name + QStringLiteral(".txt"), "server " + name.toUtf8());
            f.writeLocal(copy, "local " + name.toUtf8());
            Activity activity;
            activity._type = Activity::SyncFileItemType;
            // The size is read before the append, so the ids run 1, 2, 3 and stay distinct.
            activity._id = activities.size() + 1;
            activity._folder = f.folder->alias();
            // The activity names the conflict copy, relative to its folder. The name of the base
            // file is not stored; the model works it out from the copy's name.
            activity._file = copy;
            activity._accName = QStringLiteral("alice");
            activity._syncFileItemStatus = SyncFileItem::Conflict;
            activities.append(activity);
        }
    }

    // Creates, shows and sizes a window over the current activities, or returns null if it never
    // gets exposed or never settles. It can be called again after the earlier window has closed,
    // as the cancel test does.
    QQuickWindow *open()
    {
        QQuickWindow *window = createResolveConflictsDialog(&engine, activities);
        if (window) {
            // Every row in view, so that clicks reach them.
            window->resize(700, 700);
        }
        if (window && !QTest::qWaitForWindowExposed(window)) {
            return nullptr;
        }
        // The window was shown before the resize; wait until the content has the size, so that
        // a late answer of the window system cannot undo a test's own resize.
        const QSize wanted(700, 700);
        // Polls and asks for the size again whenever the window has lost it. The result depends on
        // the content item, which shows that the resize has really been carried out and not just
        // requested.
        const bool settled = window && QTest::qWaitFor([&] {
            if (window->size() != wanted) {
                window->resize(wanted);
            }
            return window->contentItem()->size().toSize() == wanted;
        }, 20000);
        return settled ? window : nullptr;
    }
};

}

// Each test builds its own folder and conflicts, because resolving changes the files on disk.
class TestResolveConflictsWindow : public QObject
{
    Q_OBJECT

private slots:
    // Ticks the server side for three rows at once and answers the question about deleting with
    // Yes to All. The three local copies must go after a single question.
    void allServerVersionsWithYesToAll()
    {
        Conflicts c({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        // A QPointer turns null when the window is deleted, so waiting for !window below waits for
        // the window's end and not just for it to be hidden.
        QPointer<QQuickWindow> window = c.open();
        QVERIFY(window);
        QCOMPARE(window->title(), QStringLiteral("Solve sync conflicts"));
        QCOMPARE(findItem(window->contentItem(), QStringLiteral("conflictsHeading"))->property("text").toString(),
            QStringLiteral("3 files in conflict"));
        auto *model = window->findChild<SyncConflictsModel *>(QStringLiteral("syncConflictsModel"));
        QVERIFY(model);
        QCOMPARE(model->rowCount(), 3);
        // The base name comes from "a (conflicted copy 2024-05-01 101500).txt" with the part in
        // brackets removed.
        QCOMPARE(model->data(model->index(0), SyncConflictsModel::ExistingFileName).toString(), QStringLiteral("a.txt"));

        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        click(window, findItem(window->contentItem(), QStringLiteral("allServerVersions")));
        QTRY_VERIFY(model->allExistingsSelected());
        // Selecting all must announce the rows as one range and not one by one: a single signal
        // whose bottom right index, its second argument, is row 2, the last of three.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(1).toModelIndex().row(), 2);
        for (int row = 0; row < 3; ++row) {
            // The boxes follow the model through QML bindings, so their state is waited for.
            QTRY_VERIFY(rowBox(window, row, QStringLiteral("serverVersion"))->property("checked").toBool());
            QVERIFY(!rowBox(window, row, QStringLiteral("localVersion"))->property("checked").toBool());
        }

        int questions = 0;
        QMessageBox::StandardButtons offered;
        // Registered before the click, so that it is there when the question comes up. The lambda
        // writes to locals by reference, which works because the test waits for the window to go
        // before it reads them.
        GuiTest::whenWindowShows<QMessageBox>([&](QMessageBox *box) {
            ++questions;
            offered = box->standardButtons();
            box->button(QMessageBox::YesToAll)->click();
        });
        click(window, findItem(window->contentItem(), QStringLiteral("resolveButton")));
        QTRY_VERIFY(!window);
        // Yes to All must cover the remaining rows; a question per row would give 3.
        QCOMPARE(questions, 1);
        QCOMPARE(offered, QMessageBox::Yes | QMessageBox::No | QMessageBox::YesToAll);
        QCOMPARE(filesUnder(c.f.local), (QStringList{"a.txt", "b.txt", "c.txt"}));
        QCOMPARE(TestUtils::fileContents(c.f.local + QStringLiteral("b.txt")), QByteArray("server b"));
    }

    // One row per outcome. With local alone, the local content takes over the base name. With both
    // ticked, the server's file keeps the name and the local one gets a number. With nothing
    // ticked, both files stay as they are.
    void rowsChooseTheirOwnSolution()
    {
        Conflicts c({QStringLiteral("keep local"), QStringLiteral("keep both"), QStringLiteral("untouched")});
        QPointer<QQuickWindow> window = c.open();
        QVERIFY(window);
        auto *model = window->findChild<SyncConflictsModel *>(QStringLiteral("syncConflictsModel"));

        // Every local box ticked one by one ticks "All local versions"; one
        // unticked unticks it again.
        for (int row = 0; row < 3; ++row) {
            click(window, rowBox(window, row, QStringLiteral("localVersion")));
        }
        QTRY_VERIFY(model->allConflictingSelected());
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("allLocalVersions"))->property("checked").toBool());
        click(window, rowBox(window, 2, QStringLiteral("localVersion")));
        QTRY_VERIFY(!model->allConflictingSelected());
        QTRY_VERIFY(!findItem(window->contentItem(), QStringLiteral("allLocalVersions"))->property("checked").toBool());
        // Row 1 still has its local box ticked from the loop, so this makes it the row that keeps
        // both versions.
        click(window, rowBox(window, 1, QStringLiteral("serverVersion")));
        // Waits until the model has the tick, since resolving works from the model's selections.
        QTRY_VERIFY(model->data(model->index(1), SyncConflictsModel::ExistingSelected).toBool());

        click(window, findItem(window->contentItem(), QStringLiteral("resolveButton")));
        QTRY_VERIFY(!window);
        QCOMPARE(TestUtils::fileContents(c.f.local + QStringLiteral("keep local.txt")), QByteArray("local keep local"));
        QCOMPARE(TestUtils::fileContents(c.f.local + QStringLiteral("keep both.txt")), QByteArray("server keep both"));
        QCOMPARE(TestUtils::fileContents(c.f.local + QStringLiteral("keep both_1.txt")), QByteArray("local keep both"));
        QCOMPARE(TestUtils::fileContents(c.f.local + QStringLiteral("untouched.txt")), QByteArray("server untouched"));
        QCOMPARE(TestUtils::fileContents(c.f.local + QStringLiteral("untouched (conflicted copy 2024-05-01 101500).txt")), QByteArray("local untouched"));
        // One file for the first row and two for each of the others, 1 + 2 + 2, so nothing extra
        // was left behind.
        QCOMPARE(filesUnder(c.f.local).size(), 5);
    }

    // Two ways to leave without a change: resolving with no box ticked, and cancelling after boxes
    // were ticked. Both must close the window, and the list of files taken beforehand must still
    // match.
    void cancelAndNothingTickedChangeNoFile()
    {
        Conflicts c({QStringLiteral("a"), QStringLiteral("b")});
        const QStringList before = filesUnder(c.f.local);
        QPointer<QQuickWindow> window = c.open();
        QVERIFY(window);
        click(window, findItem(window->contentItem(), QStringLiteral("resolveButton")));
        QTRY_VERIFY(!window);
        // The files are untouched, so the same activities can fill a second window.
        window = c.open();
        QVERIFY(window);
        click(window, findItem(window->contentItem(), QStringLiteral("allServerVersions")));
        click(window, findItem(window->contentItem(), QStringLiteral("cancelButton")));
        QTRY_VERIFY(!window);
        QCOMPARE(filesUnder(c.f.local), before);
    }

    // At its smallest the window still shows every text whole (no elision,
    // no line cut off, nothing outside the window) and one whole row.
    void nothingIsClippedAtTheMinimumSize()
    {
        // The long name puts pressure on the layout, while the second row gives the list something
        // that may be scrolled out of view.
        Conflicts c({QStringLiteral("Quarterly report of the regional office"), QStringLiteral("b")});
        QPointer<QQuickWindow> window = c.open();
        QVERIFY(window);
        QVERIFY(window->minimumWidth() >= 600 && window->minimumHeight() >= 300);
        // The window system may still deliver the opening size after this request, and that
        // late answer wins; ask again until the content itself has the minimum size.
        const auto atMinimum = [&] {
            if (window->size() != window->minimumSize()) {
                window->resize(window->minimumSize());
            }
            // Compares the size of the window and that of its content, as the content can lag
            // behind. Content sizes are floating point, hence the rounding.
            return window->size() == window->minimumSize()
                && qRound(window->contentItem()->width()) == window->minimumWidth()
                && qRound(window->contentItem()->height()) == window->minimumHeight();
        };
        QTRY_VERIFY_WITH_TIMEOUT(atMinimum(), 20000);

        QQuickItem *scroller = findItem(window->contentItem(), QStringLiteral("conflictScroller"));
        QQuickItem *row = findItem(window->contentItem(), QStringLiteral("conflictRow0"));
        QVERIFY(scroller && row);
        // Both rectangles are converted to scene coordinates, as the row and the scroller have
        // different parents. The margin of one pixel allows for fractional positions in the
        // layout.
        const QRectF view = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
        const QRectF rowRect = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
        QVERIFY2(view.adjusted(-1, -1, 1, 1).contains(rowRect), "the first row does not show whole");

        const QRectF windowRect(QPointF(0, 0), QSizeF(window->size()));
        // Walks the item tree breadth first. A hidden item is dropped with all its children, since
        // they cannot be seen either.
        QList<QQuickItem *> queue{window->contentItem()};
        int texts = 0;
        while (!queue.isEmpty()) {
            QQuickItem *item = queue.takeFirst();
            if (!item->isVisible()) {
                continue;
            }
            queue.append(item->childItems());
            const QString text = item->property("text").toString();
            // The class is matched by name because QQuickText is not part of Qt's public C++
            // headers. Controls such as buttons have a text property too, but what they draw is a
            // text item of their own further down the tree.
            if (!item->inherits("QQuickText") || text.isEmpty()) {
                continue;
            }
            ++texts;
            const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            // Texts that touch the first row or lie wholly inside the window go on to the checks.
            // A text of the first row is thus still held to the window's edges.
            if (!rowRect.intersects(rect) && !windowRect.adjusted(-1, -1, 1, 1).contains(rect) ) {
                continue; // a later row, scrolled out of view
            }
            QVERIFY2(!item->property("truncated").toBool(), qPrintable(QStringLiteral("cut short: ") + text));
            // The content size is what the laid out text needs, the item's size what it was given.
            // Truncated covers elided text; these two checks catch text that spills over its item.
            QVERIFY2(item->property("contentWidth").toReal() <= item->width() + 1, qPrintable(QStringLiteral("too wide: ") + text));
            QVERIFY2(item->property("contentHeight").toReal() <= item->height() + 1, qPrintable(QStringLiteral("too high: ") + text));
            QVERIFY2(windowRect.adjusted(-1, -1, 1, 1).contains(rect), qPrintable(QStringLiteral("outside the window: ") + text));
        }
        // Without a lower bound the test would also pass if the walk found no texts. Texts
        // scrolled out of view are counted too, since the count goes up before they are skipped.
        QVERIFY(texts >= 10);
    }

    // A single conflict shows whole at the smallest size, without a scroll
    // bar; with more than fit, the bar is in sight.
    void scrollBarOnlyWhenRowsDoNotFit()
    {
        // One row must fit at the minimum height and four must not, which covers both states of
        // the bar.
        for (const int rows : {1, 4}) {
            QStringList names;
            for (int i = 0; i < rows; ++i) {
                names << QStringLiteral("Quarterly report %1").arg(i);
            }
            Conflicts c(names);
            QPointer<QQuickWindow> window = c.open();
            QVERIFY(window);
            const auto atMinimum = [&] {
                if (window->size() != window->minimumSize()) {
                    window->resize(window->minimumSize());
                }
                // The height is enough here, because the rows scroll vertically.
                return window->size() == window->minimumSize() && qRound(window->contentItem()->height()) == window->minimumHeight();
            };
            QTRY_VERIFY_WITH_TIMEOUT(atMinimum(), 20000);
            QQuickItem *bar = findItem(window->contentItem(), QStringLiteral("conflictScrollBar"));
            // The bar exists in both cases, and the search includes hidden items, so a null
            // pointer means a missing bar and not a hidden one.
            QVERIFY(bar);
            if (rows == 1) {
                QTRY_VERIFY(!bar->isVisible());
            } else {
                QTRY_VERIFY(bar->isVisible());
                QCOMPARE(bar->property("policy").toInt(), 2 /* ScrollBar.AlwaysOn */);
            }
            // Closed in every round, before the engine that the window runs on is destroyed with
            // c.
            window->close();
        }
    }

    // Tests the model without a window, including an activity whose folder is unknown.
    void modelRowsAndSelections()
    {
        Conflicts c({QStringLiteral("a"), QStringLiteral("b")});
        // A copy of the first activity with its own id and a folder alias that matches nothing. It
        // still gets a row, but the model finds no path for it and gives an empty file name.
        Activity orphan = c.activities.first();
        orphan._id = 99;
        orphan._folder = QStringLiteral("no such folder");
        ActivityList list = c.activities;
        list.append(orphan);

        SyncConflictsModel model;
        model.setConflictActivities(list);
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.data(model.index(2), SyncConflictsModel::ExistingFileName).toString(), QString());
        QCOMPARE(model.data(model.index(0), SyncConflictsModel::ConflictPreviewUrl).toUrl(),
            QUrl(QStringLiteral("image://tray-image-provider/:/fileicon") + c.f.local + c.activities.first()._file));
        // The return value does not report success here: the call gives false, yet the next line
        // reads the selection back as true. Code that sets a selection must read the role and not
        // rely on the result.
        QVERIFY(!model.setData(model.index(0), true, SyncConflictsModel::ConflictSelected));
        QVERIFY(model.data(model.index(0), SyncConflictsModel::ConflictSelected).toBool());
        // File names are read-only in the model, so the name must be unchanged afterwards.
        QVERIFY(!model.setData(model.index(0), QStringLiteral("x"), SyncConflictsModel::ExistingFileName));
        QCOMPARE(model.data(model.index(0), SyncConflictsModel::ExistingFileName).toString(), QStringLiteral("a.txt"));

        // The same list again keeps rows and selections.
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setConflictActivities(list);
        // A reset would discard the ticks of an open window, so an unchanged list must not cause
        // one.
        QCOMPARE(reset.size(), 0);
        QVERIFY(model.data(model.index(0), SyncConflictsModel::ConflictSelected).toBool());

        // The orphan row has no paths: ticking and applying it touches nothing.
        model.selectAllExisting(true);
        model.selectAllConflicting(true);
        model.applySolution();
        // Both sides are ticked for every row, so each real pair keeps two files: the base name
        // stays with the server's version and the copy becomes a_1.txt or b_1.txt.
        QCOMPARE(filesUnder(c.f.local), (QStringList{"a.txt", "a_1.txt", "b.txt", "b_1.txt"}));
    }
};

// As the class with Q_OBJECT is defined in this source file, its moc output is included below.
HALVIK_TEST_MAIN(TestResolveConflictsWindow)
#include "test_resolve_conflicts_window.moc"
