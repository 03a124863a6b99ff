// The "Opening file for local editing" window on the test session's display,
// as the tray makes it in its engine: with and without a file name, one at a
// time, and closed on request.
#include "gui/tray/systray.h"
#include "testutils/testmain.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

using namespace FRW;

namespace {
// Searches the visual tree breadth first: the window's content item is queued, then the children
// of each item that does not match, so the shallowest item with that object name wins. Returns
// nullptr when the queue runs dry.
QQuickItem *find(QQuickWindow *window, const QString &name)
{
    QList<QQuickItem *> queue{window->contentItem()};
    while (!queue.isEmpty()) {
        QQuickItem *item = queue.takeFirst();
        if (item->objectName() == name) {
            return item;
        }
        queue.append(item->childItems());
    }
    return nullptr;
}
}

class TestEditLocallyLoadingWindow : public QObject
{
    Q_OBJECT

    QQmlApplicationEngine _engine;
    // Declared after the engine, so it is destroyed first and the engine outlives the tray that
    // holds a pointer to it.
    Systray _tray;

    // Asks the tray afresh on each call, so it follows the current dialog and gives null when
    // there is none.
    QQuickWindow *window() const { return qobject_cast<QQuickWindow *>(_tray.editLocallyLoadingDialog()); }

private slots:
    void initTestCase() { _tray.setTrayEngine(&_engine); }

    void showsTheFileNameOnce()
    {
        _tray.createEditFileLocallyLoadingDialog(QStringLiteral("A very long name of a quarterly report that does not fit.odt"));
        // QPointer turns null when the window is deleted, which is how the end of this test sees
        // that closing really destroyed it.
        QPointer<QQuickWindow> window = this->window();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(window->flags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(window->flags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(window->width(), 320);
        QQuickItem *name = find(window, QStringLiteral("fileNameLabel"));
        QVERIFY(name && name->isVisible());
        QCOMPARE(name->property("elide").toInt(), int(Qt::ElideMiddle));
        // The name has to be too long for the 320 pixel window, otherwise nothing is elided and
        // this fails.
        QVERIFY(name->property("truncated").toBool());
        QCOMPARE(find(window, QStringLiteral("openingMessage"))->property("text").toString(), QStringLiteral("Opening file for local editing"));
        QVERIFY(find(window, QStringLiteral("loadingIndicator"))->property("running").toBool());

        // A second request leaves the first window as it is.
        _tray.createEditFileLocallyLoadingDialog(QStringLiteral("other.txt"));
        QCOMPARE(this->window(), window.data());
        // Eliding changes only what is painted; the text property keeps the full string, so its
        // start can be compared.
        QVERIFY(name->property("text").toString().startsWith(QStringLiteral("A very long")));

        _tray.destroyEditFileLocallyLoadingDialog();
        // Retries while events are processed, so a deferred deletion passes too.
        QTRY_VERIFY(!window);
        QVERIFY(!_tray.editLocallyLoadingDialog());
        // Closing again with no window open must do no harm.
        _tray.destroyEditFileLocallyLoadingDialog();
    }

    void withoutAFileName()
    {
        _tray.createEditFileLocallyLoadingDialog(QString());
        QVERIFY(window());
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        QVERIFY(!find(window(), QStringLiteral("fileNameLabel"))->isVisible());
        QVERIFY(find(window(), QStringLiteral("openingMessage"))->isVisible());
        // As high as its content.
        QVERIFY(window()->height() < 200);
        // The tray is shared by the test functions, so each one closes its window before it ends.
        _tray.destroyEditFileLocallyLoadingDialog();
    }
};

HALVIK_TEST_MAIN(TestEditLocallyLoadingWindow)
#include "test_edit_locally_loading_window.moc"
