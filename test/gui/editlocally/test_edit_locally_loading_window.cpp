// The "Opening file for local editing" window on the test session's display:
// with and without a file name, one at a time, and closed on request.
#include "gui/editlocally/editlocallyloadingwindow.h"
#include "gui/tray/trayqml.h"

#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

using namespace FRW;

namespace {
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

private slots:
    void showsTheFileNameOnce()
    {
        QQmlEngine engine;
        prepareTrayQmlEngine(&engine);
        EditLocallyLoadingWindow loading(&engine);
        loading.open(QStringLiteral("A very long name of a quarterly report that does not fit.odt"));
        QPointer<QQuickWindow> window = loading.window();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(window->flags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(window->flags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(window->width(), 320);
        QQuickItem *name = find(window, QStringLiteral("fileNameLabel"));
        QVERIFY(name && name->isVisible());
        QCOMPARE(name->property("elide").toInt(), int(Qt::ElideMiddle));
        QVERIFY(name->property("truncated").toBool());
        QCOMPARE(find(window, QStringLiteral("openingMessage"))->property("text").toString(), QStringLiteral("Opening file for local editing"));
        QVERIFY(find(window, QStringLiteral("loadingIndicator"))->property("running").toBool());

        // A second request leaves the first window as it is.
        loading.open(QStringLiteral("other.txt"));
        QCOMPARE(loading.window(), window.data());
        QVERIFY(name->property("text").toString().startsWith(QStringLiteral("A very long")));

        loading.close();
        QTRY_VERIFY(!window);
        loading.close();
    }

    void withoutAFileName()
    {
        QQmlEngine engine;
        prepareTrayQmlEngine(&engine);
        EditLocallyLoadingWindow loading(&engine);
        loading.open(QString());
        QVERIFY(loading.window());
        QVERIFY(QTest::qWaitForWindowExposed(loading.window()));
        QVERIFY(!find(loading.window(), QStringLiteral("fileNameLabel"))->isVisible());
        QVERIFY(find(loading.window(), QStringLiteral("openingMessage"))->isVisible());
        // As high as its content.
        QVERIFY(loading.window()->height() < 200);
    }
};

QTEST_MAIN(TestEditLocallyLoadingWindow)
#include "test_edit_locally_loading_window.moc"
