// The activities window on the test session's X display with alice's feed
// from the development server: size, the empty list, rows with masked
// thumbnails, at most four action buttons, the chat reply field, the sync
// status header, a scroll bar only while there is something to scroll, and
// the "New activities" button that fades after the pointer leaves it.
#include "activitieswindowfixture.h"
#include "guifixture.h"
#include "quickitems.h"

#include "gui/activity/activitylistmodel.h"
#include "testutils/testmain.h"

#include <QtCore/QBuffer>
#include <QtGui/QPainter>
#include <QtQuick/QQuickItem>

using namespace FRW;
using namespace GuiTest;

namespace {
// Encodes a square of one colour as PNG in memory. The buffer writes straight into bytes, so no
// file is needed for the pictures the server hands out.
QByteArray pngOf(const QColor &colour)
{
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}
}

// The activity list's vertical scroll bar.
static QQuickItem *verticalScrollBar(QQuickWindow *window)
{
    // Searches breadth first: children go to the end of the queue, so the bar nearest the root is
    // found first. The class is matched by name because it has no public C++ header, and the
    // orientation is checked because a horizontal bar has the same class. Returns null when there
    // is no such bar.
    QList<QQuickItem *> pending{window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeFirst();
        if (item->inherits("QQuickScrollBar") && item->property("orientation").toInt() == Qt::Vertical) {
            return item;
        }
        pending += item->childItems();
    }
    return nullptr;
}

// The tests share one server, account, user and engine, and Qt Test runs them in the order
// declared. That order matters: emptyWindow needs a user without activities, and
// newActivitiesButtonFades fetches nothing itself but uses the rows that feedFromTheServer left in
// the user's model. Each test opens a window of its own and deletes it at its end.
class TestActivitiesWindow : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    std::unique_ptr<Server> _server;
    AccountStatePtr _state;
    std::unique_ptr<User> _user;
    QQmlEngine _engine;
    // Parent of the sync summaries, one for each window opened. They stay until the test object
    // goes, so no window loses its summary while it is still open.
    QObject _owner;

    // Returns null when the QML did not load; otherwise the caller owns the window. Whether it was
    // exposed in time is not checked here, and the tests wait for the items they need instead.
    QQuickWindow *open()
    {
        QQuickWindow *window = ActivitiesWindowFixture::openWindow(_engine, _user.get(), &_owner);
        if (window) {
            window->show();
            (void)QTest::qWaitForWindowExposed(window);
        }
        return window;
    }

private slots:
    void initTestCase()
    {
        _server = std::make_unique<Server>();
        // The icon and preview addresses in the fixture lie under this path, so each picture the
        // window asks for there is the same plain square.
        _server->server.addRoute(
            "GET", QStringLiteral("/apps/files/img/*"),
            [](const DevServer::Request &, DevServer::Response &rs, const QString &) {
                rs.setHeader("Content-Type", "image/png");
                rs.body = pngOf(QColor(0x2e, 0x8b, 0x57));
            },
            false);
        _state = AccountStatePtr(AccountManager::instance()->addAccount(webflowAccount(_server->url())));
        QTRY_VERIFY_WITH_TIMEOUT(_state->isConnected(), 20000);
        // The hooks are installed before the user is made, and they report a visible window
        // whatever the tests have open at that moment.
        TrayUserHooks hooks;
        hooks.isAnyWindowVisible = [] { return true; };
        User::setTrayHooks(hooks);
        _user = std::make_unique<User>(_state);
    }

    void cleanupTestCase()
    {
        // The user goes first because it was made from the account state. The server goes last, so
        // it is still there while the account is taken down.
        _user.reset();
        User::setTrayHooks(TrayUserHooks());
        AccountManager::instance()->removeAccountState(_state.data());
        _server.reset();
    }

    // Before the feed arrives: the window's size and the empty list.
    void emptyWindow()
    {
        std::unique_ptr<QQuickWindow> window(open());
        QVERIFY(window);
        QCOMPARE(window->size(), QSize(680, 700));
        QCOMPARE(window->title(), QStringLiteral("Halvik Zizir"));
        QCOMPARE(window->minimumSize(), QSize(520, 420));
        QQuickItem *view = findItem(window->contentItem(), QStringLiteral("activityListView"));
        QVERIFY(view);
        QTRY_COMPARE(view->property("count").toInt(), 0);
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("noActivitiesPlaceholder")));
        QVERIFY(findItem(window->contentItem(), QStringLiteral("syncStatus")));
        QCOMPARE(findItem(window->contentItem(), QStringLiteral("syncStatusText"))->property("text").toString(),
            QStringLiteral("No synchronisation configured"));
        shot(window.get(), QStringLiteral("activities-window-empty"));
    }

    // The feed: thumbnails through an opacity mask, a notification with four
    // buttons at most, the reply field of a chat message.
    void feedFromTheServer()
    {
        // The data has to be on the server before the two refresh calls below ask for it. The
        // window is opened in between, so the rows arrive in a view that is already showing.
        _server->server.setActivities(QLatin1String(alice), ActivitiesWindowFixture::activities(_server->url()));
        _server->server.setNotifications(QLatin1String(alice), ActivitiesWindowFixture::notifications(_server->url()));
        std::unique_ptr<QQuickWindow> window(open());
        _user->slotRefreshActivitiesInitial();
        _user->slotRefreshNotifications();
        // Three activities and two notifications make the five rows.
        QTRY_VERIFY_WITH_TIMEOUT(findItems(window->contentItem(), QStringLiteral("activityItem")).size() >= 5, 20000);
        QVERIFY(!findItem(window->contentItem(), QStringLiteral("noActivitiesPlaceholder")));

        QTRY_VERIFY(!findItems(window->contentItem(), QStringLiteral("activityThumbnail")).isEmpty());
        const QStringList buttons = [&] {
            QStringList texts;
            for (QQuickItem *b : findItems(window->contentItem(), QStringLiteral("activityActionButton"))) {
                texts.append(b->property("text").toString());
            }
            return texts;
        }();
        QVERIFY2(buttons.contains(QStringLiteral("Accept")), qPrintable(buttons.join(QLatin1Char('|'))));
        // Four of the five share actions plus the Reply of the chat message make five. Without the
        // limit of four there would be six.
        QVERIFY2(buttons.size() <= 4 + 1, qPrintable(buttons.join(QLatin1Char('|'))));

        // Five rows fit: no scroll bar shows.
        QQuickItem *bar = verticalScrollBar(window.get());
        QVERIFY(bar);
        QQuickItem *listView = findItem(window->contentItem(), QStringLiteral("activityListView"));
        QTRY_VERIFY(listView->property("contentHeight").toReal() <= listView->height());
        QTRY_VERIFY(!bar->isVisible());
        shot(window.get(), QStringLiteral("activities-window"));
        // The chat message: "Reply" opens the field.
        QVERIFY(!findItem(window->contentItem(), QStringLiteral("parloReplyField")));
        // The button is found by the verb of its link rather than by its text, which may be
        // translated.
        QQuickItem *reply = nullptr;
        for (QQuickItem *b : findItems(window->contentItem(), QStringLiteral("activityActionButton"))) {
            if (b->property("link").toMap().value(QStringLiteral("verb")).toString() == QLatin1String("REPLY")) {
                reply = b;
            }
        }
        QVERIFY(reply);
        click(window.get(), reply);
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("parloReplyField")));
        // The pointer is used again after the click, so the row has to hide the button and not
        // destroy it.
        QVERIFY(!reply->isVisible());
        shot(window.get(), QStringLiteral("activities-window-reply"));
    }

    // A new entry while scrolled down: "New activities", which fades 5000 ms
    // after the pointer leaves it.
    void newActivitiesButtonFades()
    {
        std::unique_ptr<QQuickWindow> window(open());
        // The smallest size the window allows, as emptyWindow checks, makes five rows taller than
        // the list.
        window->resize(520, 420);
        QTRY_VERIFY_WITH_TIMEOUT(findItems(window->contentItem(), QStringLiteral("activityItem")).size() >= 5, 20000);
        auto *view = qobject_cast<QQuickItem *>(findItem(window->contentItem(), QStringLiteral("activityListView")));
        QVERIFY(view);
        QTRY_VERIFY(view->property("contentHeight").toReal() > view->height());
        // Something to scroll: the bar shows.
        QQuickItem *bar = verticalScrollBar(window.get());
        QVERIFY(bar);
        QTRY_COMPARE(bar->property("policy").toInt(), 2 /* ScrollBar.AlwaysOn */);
        QVERIFY(bar->isVisible());
        // With a content height of 600 and a view height of 350 this sets contentY to 250, the end
        // of the list. The button is expected when the list is away from its beginning.
        view->setProperty("contentY", view->property("contentHeight").toReal() - view->height());
        QTRY_VERIFY(!view->property("atYBeginning").toBool());
        // The signal is emitted by hand, so the test needs no new entry from the server and no
        // fetch.
        emit _user->getActivityModel()->interactiveActivityReceived();
        QQuickItem *button = nullptr;
        // The assignment is part of the polled expression, so button holds the item found by the
        // try that succeeded.
        QTRY_VERIFY((button = findItem(window->contentItem(), QStringLiteral("newActivitiesButton"))));
        QCOMPARE(button->property("text").toString(), QStringLiteral("New activities"));
        shot(window.get(), QStringLiteral("activities-window-new-activities"));
        // Hovered it stays; left, it goes.
        const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        QTest::mouseMove(window.get(), centre);
        QTRY_VERIFY(button->property("hovered").toBool());
        // 5500 ms is longer than the 5000 ms after which the button would fade, so it is still
        // there because of the pointer.
        QTest::qWait(5500);
        QVERIFY(findItem(window->contentItem(), QStringLiteral("newActivitiesButton")));
        // A corner away from the button ends the hover, and the countdown starts from here. The
        // 8000 ms below leave room for the 5000 ms and the fade itself.
        QTest::mouseMove(window.get(), QPoint(5, 5));
        QTRY_VERIFY_WITH_TIMEOUT(!findItem(window->contentItem(), QStringLiteral("newActivitiesButton")), 8000);
    }

    // Scrolled to the end, the last row (and its time) is above the
    // scroll-to-top button, not under it.
    void scrollToTopButtonCoversNoRow()
    {
        // The feed is set and fetched again, so this test does not depend on what the earlier ones
        // left on the server.
        _server->server.setActivities(QLatin1String(alice), ActivitiesWindowFixture::activities(_server->url()));
        _server->server.setNotifications(QLatin1String(alice), ActivitiesWindowFixture::notifications(_server->url()));
        std::unique_ptr<QQuickWindow> window(open());
        window->resize(520, 420);
        _user->slotRefreshActivitiesInitial();
        _user->slotRefreshNotifications();
        QTRY_VERIFY_WITH_TIMEOUT(findItems(window->contentItem(), QStringLiteral("activityItem")).size() >= 5, 20000);
        auto *view = qobject_cast<QQuickItem *>(findItem(window->contentItem(), QStringLiteral("activityListView")));
        QVERIFY(view);
        QTRY_VERIFY(view->property("contentHeight").toReal() > view->height());
        // Sets the position anew on each try and reports whether the end was reached. A ListView
        // estimates its content height from the rows it has created, so the end can move while
        // more rows come into view.
        const auto scrollToEnd = [view] {
            // The origin of a ListView need not be 0, and the bottom margin lies below the
            // content. With origin 0, content 600, height 350 and margin 60, contentY becomes 310;
            // without the margin the list would stop at 250, short of its end.
            view->setProperty("contentY", view->property("originY").toReal() + view->property("contentHeight").toReal() - view->height()
                    + view->property("bottomMargin").toReal());
            return view->property("atYEnd").toBool();
        };
        QTRY_VERIFY(scrollToEnd());
        QQuickItem *button = findItem(window->contentItem(), QStringLiteral("scrollToTopButton"));
        QTRY_VERIFY(button && button->isVisible());
        // The button, the row and the date have different parents, so their rectangles are brought
        // into scene coordinates before they are compared.
        const QRectF buttonRect = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
        QQuickItem *last = nullptr;
        // The last row is the visible one with the greatest scene y. The order in which the items
        // are found need not be their order on screen.
        for (QQuickItem *row : findItems(window->contentItem(), QStringLiteral("activityItem"))) {
            if (row->isVisible() && (!last || row->mapToScene(QPointF(0, 0)).y() > last->mapToScene(QPointF(0, 0)).y())) {
                last = row;
            }
        }
        QVERIFY(last);
        QQuickItem *date = findItem(last, QStringLiteral("activityDate"));
        QVERIFY(date && date->isVisible());
        const QRectF dateRect = date->mapRectToScene(QRectF(0, 0, date->width(), date->height()));
        const QRectF rowRect = last->mapRectToScene(QRectF(0, 0, last->width(), last->height()));
        // With the button's top at 350, a row that ends at 340 passes and one that ends at 360
        // fails. The date is checked as well, because it is the text the button would hide.
        QVERIFY2(rowRect.bottom() <= buttonRect.top() && !dateRect.intersects(buttonRect),
            qPrintable(QStringLiteral("row bottom %1, date %2, button top %3").arg(rowRect.bottom()).arg(dateRect.top()).arg(buttonRect.top())));
        shot(window.get(), QStringLiteral("activities-window-scrolled-to-the-end"));
    }
};

HALVIK_TEST_MAIN(TestActivitiesWindow)
#include "test_activities_window.moc"
