// The search window as the tray opens it, on the test session's display:
// typing into the field searches, the results area follows the model's
// state, rows open their result or the next page, the clear button and
// Escape, and one window per account.
#include "searchfixture.h"

#include "gui/search/unifiedsearchresultslistmodel.h"
#include "gui/search/unifiedsearchwindows.h"
#include "gui/tray/trayqml.h"
#include "testutils/testmain.h"

#include <QtCore/QScopeGuard>
#include <QtCore/QUrlQuery>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <cstdlib>

using namespace FRW;
using namespace SearchTest;
using State = UnifiedSearchResultsListModel::SearchState;

namespace {

QList<QQuickItem *> findAll(QQuickWindow *window, const QString &name)
{
    QList<QQuickItem *> out;
    QList<QQuickItem *> queue{window->contentItem()};
    while (!queue.isEmpty()) {
        QQuickItem *item = queue.takeFirst();
        if (item->objectName() == name) {
            out.append(item);
        }
        queue.append(item->childItems());
    }
    return out;
}

QQuickItem *find(QQuickWindow *window, const QString &name)
{
    const auto all = findAll(window, name);
    return all.isEmpty() ? nullptr : all.first();
}

bool shown(QQuickItem *item)
{
    return item && item->isVisible() && item->width() > 0 && item->height() > 0;
}

void clickAt(QQuickWindow *window, QQuickItem *item)
{
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// The display is shared with the other tests that run meanwhile: their
// windows take the focus from this one at any time, and a key that comes
// while this window is not active is lost. This waits until the window is
// active again with the search field focused; a key sent right after is
// delivered at once, without an event in between that could take the focus.
[[nodiscard]] bool searchFieldFocused(QQuickWindow *window)
{
    QQuickItem *input = find(window, QStringLiteral("searchInput"));
    return input && QTest::qWaitFor([window, input] {
        if (!window->isActive()) {
            window->requestActivate();
            return false;
        }
        return input->hasActiveFocus();
    }, 20000);
}

// Types into the search field, key by key.
[[nodiscard]] bool type(QQuickWindow *window, const QString &text)
{
    for (const QChar c : text) {
        if (!searchFieldFocused(window)) {
            qWarning() << "The search field has no keyboard focus; typed so far:" << text.left(&c - text.constData());
            return false;
        }
        QTest::keyClick(window, c.toLatin1());
    }
    return true;
}

// The search requests for the term. A pause in the typing (a key waiting for
// the focus) searches for the letters typed so far as well.
qsizetype searchesFor(const Fixture &f, const QString &term)
{
    const auto requests = f.searchRequests();
    return std::count_if(requests.cbegin(), requests.cend(), [&term](const DevServer::RecordedRequest &r) {
        return QUrlQuery(QString::fromLatin1(r.query)).queryItemValue(QStringLiteral("term"), QUrl::FullyDecoded) == term;
    });
}

UnifiedSearchResultsListModel *modelOf(QQuickWindow *window)
{
    return qobject_cast<UnifiedSearchResultsListModel *>(window->property("searchModel").value<QObject *>());
}

}

class TestSearchWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<Fixture> f;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<UnifiedSearchWindows> windows;

    QQuickWindow *open()
    {
        QQuickWindow *window = windows->showSearchWindow(f->state.data(),
            QVariantMap{{QStringLiteral("avatar"), QVariant(QString())}, {QStringLiteral("name"), QVariant(QStringLiteral("Alice A."))},
                {QStringLiteral("server"), QVariant(QStringLiteral("devserver.test"))}});
        if (window) {
            QTest::qWaitForWindowExposed(window);
        }
        return window;
    }

private slots:
    void init()
    {
        f = std::make_unique<Fixture>();
        f->search()->setProviders({{QStringLiteral("files"), QStringLiteral("Files"), 1}, {QStringLiteral("mail"), QStringLiteral("Mail"), 2}});
        QList<DevServer::SearchEntry> files;
        for (int i = 1; i <= 6; ++i) {
            files.append(entry(QStringLiteral("Budget %1.ods").arg(i), QStringLiteral("in Finance"),
                QStringLiteral("/apps/files/?dir=/Finance&scrollto=Budget%20%1.ods").arg(i)));
        }
        f->search()->setEntries(QStringLiteral("files"), files);
        f->search()->setEntries(QStringLiteral("mail"), {entry(QStringLiteral("Budget meeting"), QStringLiteral("from Bob"), QStringLiteral("/apps/mail/1"))});
        engine = std::make_unique<QQmlEngine>();
        prepareTrayQmlEngine(engine.get());
        windows = std::make_unique<UnifiedSearchWindows>(engine.get());
    }

    void cleanup()
    {
        windows.reset();
        engine.reset();
        f.reset();
    }

    void typingSearchesAndRowsOpen()
    {
        OpenedLinks opened;
        QQuickWindow *window = open();
        QVERIFY(window);
        auto *model = modelOf(window);
        QVERIFY(model);
        QTRY_VERIFY(shown(find(window, QStringLiteral("placeholderView"))));
        QQuickItem *input = find(window, QStringLiteral("searchInput"));
        QTRY_VERIFY(input->hasActiveFocus());
        QVERIFY(!find(window, QStringLiteral("clearTextButton"))->isVisible());

        QList<QString> terms;
        const auto recording = connect(model, &UnifiedSearchResultsListModel::searchTermChanged, this, [&] { terms.append(model->searchTerm()); });
        // The model may outlive this function (a failure ends it early): the recording must not.
        const auto stopRecording = qScopeGuard([recording] { QObject::disconnect(recording); });
        QVERIFY(type(window, QStringLiteral("bud")));
        QCOMPARE(terms, QStringList({QStringLiteral("b"), QStringLiteral("bu"), QStringLiteral("bud")}));
        QVERIFY(find(window, QStringLiteral("clearTextButton"))->isVisible());
        QTRY_VERIFY(find(window, QStringLiteral("skeletonLoader"))->property("active").toBool());
        // Return starts nothing of its own.
        QTest::keyClick(window, Qt::Key_Return);

        QTRY_VERIFY_WITH_TIMEOUT(shown(find(window, QStringLiteral("searchResultsListView"))), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!model->isSearchInProgress(), 20000);
        QCOMPARE(searchesFor(*f, QStringLiteral("bud")), 2);
        QVERIFY(!find(window, QStringLiteral("skeletonLoader"))->property("active").toBool());
        QVERIFY(!find(window, QStringLiteral("placeholderView"))->isVisible());

        // Five files, the fetch-more row, then the mail.
        QTRY_COMPARE(findAll(window, QStringLiteral("fetchMoreTriggerLoader")).size() >= 7, true);
        const auto fetchMoreTrigger = [&]() -> QQuickItem * {
            QQuickItem *trigger = nullptr;
            for (QQuickItem *loader : findAll(window, QStringLiteral("fetchMoreTriggerLoader"))) {
                if (loader->property("active").toBool() && loader->isVisible()) {
                    trigger = loader;
                }
            }
            return trigger;
        };
        QVERIFY(fetchMoreTrigger());
        // The click lands where the row is at that moment: on a busy machine
        // the list may still be laid out, so click again until a fetch starts
        // (the model takes no second fetch while one runs).
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            if (model->isFetchMoreInProgress() || searchesFor(*f, QStringLiteral("bud")) > 2) {
                return true;
            }
            if (QQuickItem *trigger = fetchMoreTrigger()) {
                clickAt(window, trigger);
            }
            return model->isFetchMoreInProgress();
        }(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!model->isFetchMoreInProgress() && searchesFor(*f, QStringLiteral("bud")) == 3, 20000);
        QTRY_COMPARE(model->rowCount(), 7);

        // A mail result opens in the browser.
        QQuickItem *mailRow = nullptr;
        for (QQuickItem *line : findAll(window, QStringLiteral("line"))) {
            if (line->property("text").toString() == QLatin1String("Budget meeting")) {
                mailRow = line;
            }
        }
        QVERIFY(mailRow);
        clickAt(window, mailRow);
        QTRY_COMPARE(opened.all().size(), 1);
        QCOMPARE(opened.all().first().path(), QStringLiteral("/apps/mail/1"));

        // The clear button empties the field and the results.
        clickAt(window, find(window, QStringLiteral("clearTextButton")));
        QCOMPARE(model->searchTerm(), QString());
        QCOMPARE(input->property("text").toString(), QString());
        QTRY_VERIFY(shown(find(window, QStringLiteral("placeholderView"))));
    }

    void nothingFoundAndErrors()
    {
        QQuickWindow *window = open();
        QVERIFY(window);
        auto *model = modelOf(window);
        QVERIFY(type(window, QStringLiteral("<b>zzz</b>")));
        QTRY_VERIFY_WITH_TIMEOUT(shown(find(window, QStringLiteral("nothingFoundView"))), 20000);
        QCOMPARE(find(window, QStringLiteral("nothingFoundTerm"))->property("text").toString(), QStringLiteral("<b>zzz</b>"));
        QCOMPARE(find(window, QStringLiteral("nothingFoundTerm"))->property("textFormat").toInt(), int(Qt::PlainText));

        f->server.addFault(GuiTest::fault("GET", QStringLiteral("/ocs/v2.php/search/providers/*"), 500));
        model->setSearchTerm(QStringLiteral("budget"));
        QTRY_VERIFY_WITH_TIMEOUT(model->searchState() == State::SearchError, 20000);
        QTRY_VERIFY(shown(find(window, QStringLiteral("searchErrorBox"))));
        QVERIFY(find(window, QStringLiteral("errorMessage"))->property("text").toString().startsWith(QStringLiteral("Search has failed for 'budget'.")));
        QVERIFY(!find(window, QStringLiteral("searchResultsListView"))->isVisible());
    }

    // The skeleton's stripe sweeps only inside its rounded shapes: the
    // corners of a round thumbnail's square stay the window's background
    // for a whole sweep, while the shape itself is drawn.
    void skeletonStripeStaysInsideItsShapes()
    {
        f->server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/ocs/v2.php/search/providers/*"), -1));
        QQuickWindow *window = open();
        QVERIFY(window);
        modelOf(window)->setSearchTerm(QStringLiteral("budget"));
        QTRY_VERIFY_WITH_TIMEOUT(modelOf(window)->searchState() == State::Skeleton, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(findAll(window, QStringLiteral("skeletonShapeMask")).size() >= 4, 20000);
        // A row's thumbnail: the square one.
        QQuickItem *thumbnail = nullptr;
        QTRY_VERIFY([&] {
            for (QQuickItem *shape : findAll(window, QStringLiteral("skeletonShapeMask"))) {
                if (shape->width() > 8 && shape->width() == shape->height()) {
                    thumbnail = shape;
                }
            }
            return thumbnail != nullptr;
        }());
        const QPointF topLeft = thumbnail->mapToScene(QPointF(1, 1));
        const QPointF centre = thumbnail->mapToScene(QPointF(thumbnail->width() / 2, thumbnail->height() / 2));
        const qreal ratio = window->effectiveDevicePixelRatio();
        QImage image = window->grabWindow();
        const QColor background = image.pixelColor((thumbnail->mapToScene(QPointF(-2, -2)) * ratio).toPoint());
        const auto distance = [&background](const QColor &c) {
            return std::max({std::abs(c.red() - background.red()), std::abs(c.green() - background.green()),
                std::abs(c.blue() - background.blue())});
        };
        // Over two sweeps at least: the stripe's solid middle passes both
        // points. On a busy machine few frames are drawn in that time: the
        // look goes on until the centre has shown the stripe.
        int inCorner = 0;
        int inCentre = 0;
        QElapsedTimer sweep;
        sweep.start();
        while ((sweep.elapsed() < 2500 || inCentre < 12) && sweep.elapsed() < 20000) {
            image = window->grabWindow();
            inCorner = std::max(inCorner, distance(image.pixelColor((topLeft * ratio).toPoint())));
            inCentre = std::max(inCentre, distance(image.pixelColor((centre * ratio).toPoint())));
            QTest::qWait(20);
        }
        // Drawn inside; outside at most the faint edge of the mask's smoothing.
        QVERIFY2(inCentre >= 12, qPrintable(QString::number(inCentre)));
        QVERIFY2(inCorner <= 4, qPrintable(QString::number(inCorner)));
        f->server.releaseAllHeld();
    }

    // A row's tooltip while the mouse is over it: title, a blank line,
    // subline, shown as plain text; none while a search runs.
    void resultTooltip()
    {
        f->search()->setEntries(QStringLiteral("mail"), {entry(QStringLiteral("<b>Budget</b> meeting"), QString(), QStringLiteral("/apps/mail/1"))});
        QQuickWindow *window = open();
        QVERIFY(window);
        auto *model = modelOf(window);
        model->setSearchTerm(QStringLiteral("meeting"));
        QTRY_VERIFY_WITH_TIMEOUT(!model->isSearchInProgress() && model->searchState() == State::Results, 20000);
        QQuickItem *row = nullptr;
        QTRY_VERIFY([&] {
            for (QQuickItem *loader : findAll(window, QStringLiteral("resultItemLoader"))) {
                if (shown(loader) && loader->property("active").toBool()) {
                    row = loader;
                    return true;
                }
            }
            return false;
        }());
        auto *tooltip = row->parentItem()->findChild<QObject *>(QStringLiteral("resultToolTip"));
        QVERIFY(tooltip);
        // The hover is taken where the row is when the mouse moves: on a busy
        // machine the list may still be laid out then, so move again until
        // the row under the mouse shows its tooltip.
        int nudge = 0;
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            const QPoint inside = row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint();
            QTest::mouseMove(window, inside + QPoint(nudge++ % 2, 0));
            return tooltip->property("visible").toBool();
        }(), 20000);
        QCOMPARE(tooltip->property("text").toString(), QStringLiteral("<b>Budget</b> meeting\n\n"));
        auto *label = qvariant_cast<QQuickItem *>(tooltip->property("contentItem"));
        QVERIFY(label);
        QCOMPARE(label->property("textFormat").toInt(), int(Qt::PlainText));
        QTest::mouseMove(window, QPoint(2, 2));
        QTRY_VERIFY(!tooltip->property("visible").toBool());
    }

    void oneWindowPerAccountAndEscape()
    {
        QQuickWindow *window = open();
        QVERIFY(window);
        QVERIFY(type(window, QStringLiteral("mee")));
        QCOMPARE(open(), window);
        QCOMPARE(modelOf(window)->searchTerm(), QStringLiteral("mee"));

        QPointer<QQuickWindow> guard(window);
        QVERIFY(searchFieldFocused(window));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!guard);
        QTRY_VERIFY(!windows->window(f->state.data()));
        QQuickWindow *again = open();
        QVERIFY(again);
        QCOMPARE(modelOf(again)->searchTerm(), QString());
        QTRY_VERIFY(shown(find(again, QStringLiteral("placeholderView"))));
    }

    void disconnectedAccountCannotSearch()
    {
        QQuickWindow *window = open();
        QVERIFY(window);
        f->state->signOutByUi();
        QQuickItem *input = find(window, QStringLiteral("searchInput"));
        QTRY_COMPARE(input->property("placeholderText").toString(), QStringLiteral("Search is available when this account is connected"));
        QVERIFY(input->property("readOnly").toBool());
        QVERIFY(type(window, QStringLiteral("x")));
        QCOMPARE(modelOf(window)->searchTerm(), QString());
    }
};

HALVIK_TEST_MAIN(TestSearchWindow)
#include "test_search_window.moc"
