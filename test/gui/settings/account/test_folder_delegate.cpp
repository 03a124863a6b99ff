// How the account page paints a folder row: a header of the fixed formula,
// error boxes in their colour below it, a 7-pixel progress bar while a run
// reports progress, and everything mirrored in a right-to-left layout.
#include "accountpagefixture.h"

#include "gui/settings/account/accountsettings.h"
#include "gui/settings/account/folderstatusdelegate.h"
#include "gui/settings/account/folderstatusmodel.h"
#include "gui/settings/account/folderstatusview.h"
#include "testutils/testmain.h"

using namespace FRW;
using Model = FolderStatusModel;
using Delegate = FolderStatusDelegate;

// The expected positions are worked out from the same font metrics that the delegate uses, not
// from fixed pixels, so the tests hold for whatever font the platform supplies. The margin m is a
// quarter of the normal line height throughout.
class TestFolderDelegate : public QObject
{
    Q_OBJECT

    std::unique_ptr<AccountPageTest::LoopbackFolder> _f;
    std::unique_ptr<AccountSettings> _page;

    FolderStatusView *view() const { return _page->folderList(); }
    // Looked up anew on each call, so no index is kept while the model changes.
    QModelIndex folderRow() const { return _page->model()->index(0, 0); }
    // Rebuilds the option that a view passes to its delegate, so that sizeHint() can be called
    // directly. initFrom() fills in the widget's own rectangle, which is then replaced by that of
    // the row.
    QStyleOptionViewItem option() const
    {
        QStyleOptionViewItem opt;
        opt.initFrom(view());
        opt.font = view()->font();
        opt.widget = view();
        opt.rect = view()->visualRect(folderRow());
        return opt;
    }
    // The image covers just the row, so y = 0 is the top of the header and the offsets in the
    // tests apply without shifting. One fixed format lets pixels be compared directly.
    QImage grabRow() const
    {
        const QRect r = view()->visualRect(folderRow());
        return view()->viewport()->grab(r).toImage().convertToFormat(QImage::Format_RGB32);
    }
    void openPage()
    {
        _page = std::make_unique<AccountSettings>(_f->state.data());
        // A fixed size, because the width decides how the error messages wrap and with that how
        // high the row gets.
        _page->resize(760, 600);
        _page->show();
        QVERIFY(QTest::qWaitForWindowExposed(_page.get()));
    }
    // A failed run leaves its error below the folder's header.
    void failOneRun()
    {
        _f->server.addFault("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"), 500);
        QVERIFY(!_f->sync() || true);
        // Polls the model, so the page has to be open before this helper is called. The fault
        // stays in place until the message has reached the row.
        QTRY_VERIFY_WITH_TIMEOUT(!folderRow().data(Model::ErrorMessagesRole).toStringList().isEmpty(), 30000);
        _f->server.server.clearFaults();
    }

private slots:
    void init()
    {
        _f = std::make_unique<AccountPageTest::LoopbackFolder>();
        _f->connect();
        // A first good run, so that the folder has no errors when a test starts.
        QVERIFY(_f->sync());
    }
    void cleanup()
    {
        _page.reset();
        _f.reset();
    }

    // With line heights of 16 for the normal font and 20 for the title, m is 4 and the header is
    // 10 + 20 + 12 + 32 = 74 pixels. Messages then add their wrapped height and another 3 * m =
    // 12.
    void rowHeightIsTheHeaderPlusItsMessages()
    {
        openPage();
        Delegate *delegate = qobject_cast<Delegate *>(view()->itemDelegate());
        const QStyleOptionViewItem opt = option();
        const QFontMetrics fm(opt.font);
        const QFontMetrics fmT(Delegate::titleFont(opt.font));
        const int m = fm.height() / 4;
        const int header = fmT.height() / 2 + fmT.height() + 3 * m + 2 * fm.height();
        QCOMPARE(Delegate::folderHeaderHeight(fm, fmT), header);
        QCOMPARE(delegate->sizeHint(opt, folderRow()).height(), header);

        failOneRun();
        const QStringList errors = folderRow().data(Model::ErrorMessagesRole).toStringList();
        // The width left for the text once the margins are taken off: with the same heights, 12 +
        // 10 = 22 pixels less than the view. It must equal the delegate's own, or the messages
        // wrap into a different number of lines.
        const int width = std::max(1, view()->rect().width() - (3 * m + fmT.height() / 2));
        QCOMPARE(delegate->sizeHint(opt, folderRow()).height(), header + Delegate::messagesHeight(fm, errors, width) + 3 * m);
    }

    void errorBoxInItsColourMirroredRightToLeft_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::newRow("left to right") << Qt::LeftToRight;
        QTest::newRow("right to left") << Qt::RightToLeft;
    }
    void errorBoxInItsColourMirroredRightToLeft()
    {
        QFETCH(Qt::LayoutDirection, direction);
        openPage();
        failOneRun();
        view()->setLayoutDirection(direction);
        // The row grows only once the view has laid itself out again, and grabbing it earlier
        // would give an image without the box.
        QTRY_VERIFY(view()->visualRect(folderRow()).height() > Delegate::folderHeaderHeight(QFontMetrics(view()->font()), QFontMetrics(Delegate::titleFont(view()->font()))));
        const QImage row = grabRow();
        const QFontMetrics fm(view()->font());
        const QFontMetrics fmT(Delegate::titleFont(view()->font()));
        const int m = fm.height() / 4;
        // The row is the header, the messages and 3 * m. Taking off one margin leaves the box, so
        // a message 16 high with m = 4 gives 24, and y = 74 + 12 = 86 runs through its middle.
        const int boxHeight = row.height() - Delegate::folderHeaderHeight(fm, fmT) - m;
        const int y = Delegate::folderHeaderHeight(fm, fmT) + boxHeight / 2;
        // The box starts under the icon (the title margin in) and ends a small margin before the
        // row's end; right to left the other way round. Its fill lies beside the text.
        const int nearEdge = m + 2;
        const int farEdge = row.width() - 1 - nearEdge;
        const auto isErrorFill = [&](int x) {
            const QColor c(row.pixel(x, y));
            const QColor e = Delegate::errorColor;
            return std::abs(c.red() - e.red()) <= 8 && std::abs(c.green() - e.green()) <= 8 && std::abs(c.blue() - e.blue()) <= 8;
        };
        // Guards the probe itself. With a very small font the title margin could shrink to the
        // probed column, and the two directions could no longer be told apart.
        QVERIFY(fmT.height() / 2 > nearEdge + 1);
        QCOMPARE(isErrorFill(nearEdge), direction == Qt::RightToLeft);
        QCOMPARE(isErrorFill(farEdge), direction == Qt::LeftToRight);
    }

    void progressBarIsSevenPixelsHigh()
    {
        openPage();
        // Feeds the row made-up progress through the folder's signal, so no real transfer is
        // needed. The single item has 100 bytes, which makes the byte count passed in a percentage
        // as well.
        const auto render = [this](int percentDone) {
            ProgressInfo progress;
            progress._status = ProgressInfo::Propagation;
            SyncFileItem item;
            item._file = QStringLiteral("big.bin");
            item._size = 100;
            item._direction = SyncFileItem::Down;
            item._instruction = LODIX_INSTRUCTION_NEW;
            progress.adjustTotalsForFile(item);
            progress.setProgressItem(item, percentDone);
            emit _f->folder->progressInfo(progress);
            // repaint() paints at once where update() would wait for the event loop, so the grab
            // shows the progress just sent.
            view()->viewport()->repaint();
            return grabRow();
        };
        const QImage low = render(1);
        const QImage high = render(99);
        QCOMPARE(folderRow().data(Model::OverallPercentRole).toInt(), 98);
        const QFontMetrics fm(view()->font());
        const QFontMetrics fmT(Delegate::titleFont(view()->font()));
        // With heights of 16 and 20 the bar starts at 10 + 20 + 4 = 34.
        const int barTop = fmT.height() / 2 + fmT.height() + fm.height() / 4;
        QList<int> changedRows;
        // Finds which pixel rows differ between 1 and 99 percent. One differing pixel is enough,
        // and the break enters each row once.
        for (int y = 0; y < low.height(); ++y) {
            for (int x = 0; x < low.width(); ++x) {
                if (low.pixel(x, y) != high.pixel(x, y)) {
                    changedRows << y;
                    break;
                }
            }
        }
        // The bar's rows change with the percentage; above it and in the gap below it nothing does
        // (the item text further down names the bytes and changes too).
        const int gapEnd = barTop + Delegate::progressBarHeight + fm.height() / 4;
        // The upper bound is excluded, so the row right after the bar belongs to the gap and not
        // to the bar.
        const auto changedIn = [&](int from, int to) {
            return std::any_of(changedRows.cbegin(), changedRows.cend(), [&](int y) { return y >= from && y < to; });
        };
        QVERIFY2(changedIn(barTop, barTop + Delegate::progressBarHeight), qPrintable(QStringLiteral("bar at %1").arg(barTop)));
        QVERIFY(!changedIn(0, barTop));
        // This is what catches a bar painted higher than progressBarHeight: its extra rows would
        // change inside the gap.
        QVERIFY(!changedIn(barTop + Delegate::progressBarHeight, gapEnd));
    }
};

HALVIK_TEST_MAIN(TestFolderDelegate)
#include "test_folder_delegate.moc"
