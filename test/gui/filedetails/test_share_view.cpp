// The Sharing tab of the file details window on the test session's display,
// driven by clicks and keys: the busy cover while the shares load, the rows,
// the error box (a second error below the first, closing empties it), the
// password dialog of an enforced link password (filled with a generated
// password; Cancel makes nothing, Enter makes the link), and the "Edit share"
// page of a file, a folder and an item of an encrypted folder, which Escape
// leaves.
#include "filedetailsfixture.h"
#include "quickitems.h"

#include "gui/ferrowgui.h"
#include "gui/filedetails/filedetailsqml.h"
#include "gui/tray/trayqml.h"
#include "gui/filedetails/share.h"
#include "testutils/testmain.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <cstdlib>

using namespace FRW;
using namespace FileDetailsTest;

class TestShareView : public QObject
{
    Q_OBJECT

    std::unique_ptr<Fixture> f;
    std::unique_ptr<Folders> folders;
    Folders::Entry *docs = nullptr;
    std::unique_ptr<QQmlApplicationEngine> engine;

    QQuickWindow *window() const
    {
        return engine && !engine->rootObjects().isEmpty() ? qobject_cast<QQuickWindow *>(engine->rootObjects().first()) : nullptr;
    }

    // An item by object name, a visible one first (delegates and pushed pages included).
    QQuickItem *find(const QString &name) const { return GuiTest::findAnyItem(window()->contentItem(), name); }

    QObject *findObject(const QString &name) const
    {
        if (QQuickItem *item = find(name)) {
            return item;
        }
        QObject *found = window()->findChild<QObject *>(name);
        if (!found) {
            // Popups live in the window's overlay, outside the page's tree.
            for (QObject *o : window()->findChildren<QObject *>()) {
                if (o->objectName() == name) {
                    return o;
                }
            }
        }
        return found;
    }

    void click(QQuickItem *item) const { GuiTest::click(window(), item); }
    void shot(const QString &name) const { GuiTest::shot(window(), name); }

    qint64 addShare(const QString &path, int type, const QString &with, int permissions = 31)
    {
        DevServer::ShareRecord share;
        share.owner = QStringLiteral("alice");
        share.path = path;
        share.shareType = type;
        share.shareWith = with;
        share.shareWithDisplayName = with.isEmpty() ? QString() : with.at(0).toUpper() + with.mid(1);
        share.permissions = permissions;
        return f->shares().addShare(share);
    }

    // The window on the Sharing tab of a local item.
    void open(const QString &name)
    {
        engine = std::make_unique<QQmlApplicationEngine>();
        prepareTrayQmlEngine(engine.get());
        engine->setInitialProperties(QVariantMap{{QStringLiteral("localPath"), QString(docs->ref.cleanPath + QLatin1Char('/') + name)},
            {QStringLiteral("accountState"), QVariant::fromValue(static_cast<QObject *>(f->state.data()))}});
        engine->load(QUrl(QStringLiteral("qrc:/qml/src/gui/filedetails/FileDetailsWindow.qml")));
        QVERIFY(window());
        window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("sharingTab")) && find(QStringLiteral("sharingTab"))->isVisible(), 20000);
        click(find(QStringLiteral("sharingTab")));
        QTRY_COMPARE(find(QStringLiteral("swipeView"))->property("currentIndex").toInt(), 1);
        QTRY_VERIFY(find(QStringLiteral("shareView")));
    }

    bool loading() const { return find(QStringLiteral("shareView"))->property("loading").toBool(); }

    void waitUntilLoaded() const { QTRY_VERIFY_WITH_TIMEOUT(!loading(), 20000); }

private slots:
    void initTestCase()
    {
        // The program's own controls style, whose paddings and header fonts
        // are wider than the basic one's.
        qputenv("QT_QUICK_CONTROLS_STYLE", "Universal");
        FerrowGui::registerQmlTypes();
    }

    void init()
    {
        f = std::make_unique<Fixture>();
        f->account->setCapabilities(sharingCapabilities());
        folders = std::make_unique<Folders>();
        docs = &folders->add(QStringLiteral("docs"), QStringLiteral("/"), f->state.data());
        // Bob has an account, and so an avatar in his rows.
        f->server.model.addUser(QStringLiteral("bob"), QStringLiteral("bob-secret"));
        f->server.model.putFile(QStringLiteral("alice"), QStringLiteral("report.txt"), "report", 0);
        f->server.model.mkdir(QStringLiteral("alice"), QStringLiteral("Projects"));
        f->server.model.mkdir(QStringLiteral("alice"), QStringLiteral("Vault"));
        QFile file(docs->ref.cleanPath + QStringLiteral("/report.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QDir().mkpath(docs->ref.cleanPath + QStringLiteral("/Projects"));
        QDir().mkpath(docs->ref.cleanPath + QStringLiteral("/Vault"));
        addRecord(*docs, QStringLiteral("report.txt"), "00000017");
        addRecord(*docs, QStringLiteral("Projects"), "00000018", ItemTypeDirectory);
        SyncJournalFileRecord vault;
        vault._path = "Vault";
        vault._fileId = "00000019";
        vault._type = ItemTypeDirectory;
        vault._etag = "etag";
        vault._modtime = 1;
        vault._e2eMangledName = "Vault";
        vault._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        QVERIFY(docs->journal->setFileRecord(vault));
    }

    void cleanup()
    {
        engine.reset();
        folders.reset();
        f.reset();
    }

    // The list is covered while the shares load, then shows the rows.
    void busyWhileLoadingThenTheRows()
    {
        addShare(QStringLiteral("report.txt"), Share::TypeUser, QStringLiteral("bob"));
        f->server.server.addFault(DevServer::Fault::heldBack("GET", sharesPath));
        open(QStringLiteral("report.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(f->server.server.heldReplyCount() == 1, 20000);
        QVERIFY(loading());
        QVERIFY(find(QStringLiteral("shareBusyOverlay"))->isVisible());
        QVERIFY(!find(QStringLiteral("shareList"))->isEnabled());
        auto *spinner = find(QStringLiteral("shareBusyIndicator"))->property("contentItem").value<QQuickItem *>();
        QTRY_COMPARE(spinner ? spinner->opacity() : 1.0, 1.0); // faded in
        shot(QStringLiteral("share-view-busy"));

        f->server.server.releaseAllHeld();
        waitUntilLoaded();
        QVERIFY(!find(QStringLiteral("shareBusyOverlay"))->isVisible());
        // The rows' delegates come as the list lays them out, not all at once.
        QTRY_VERIFY(find(QStringLiteral("shareDelegate___internalLinkShareId__")));
        QTRY_VERIFY(find(QStringLiteral("shareDelegate___placeholderLinkShareId__")));
        QTRY_VERIFY(find(QStringLiteral("shareDelegate_1")));
        QQuickItem *bob = find(QStringLiteral("shareDelegate_1"));
        QCOMPARE(bob->findChild<QQuickItem *>(QStringLiteral("shareText"))->property("text").toString(), QStringLiteral("Bob"));
        // The placeholder row offers a new link, the internal link a copy, the share its details.
        QVERIFY(find(QStringLiteral("shareDelegate___placeholderLinkShareId__"))->findChild<QQuickItem *>(QStringLiteral("createLinkButton"))->isVisible());
        QQuickItem *copy = find(QStringLiteral("shareDelegate___internalLinkShareId__"))->findChild<QQuickItem *>(QStringLiteral("copyLinkButton"));
        QVERIFY(copy->isVisible());
        // Its word is not cut short, whatever the style's padding.
        QVERIFY2(copy->width() >= copy->implicitWidth(), qPrintable(QString::number(copy->width()) + QLatin1Char('<') + QString::number(copy->implicitWidth())));
        QVERIFY(bob->findChild<QQuickItem *>(QStringLiteral("moreButton"))->isVisible());
        // Every button and link row draws its theme icon.
        const auto iconOf = [](QQuickItem *button) {
            // The button's "icon" is a value type: its source is read off the gadget.
            const QVariant icon = button->property("icon");
            const QMetaObject *meta = icon.metaType().metaObject();
            return meta ? meta->property(meta->indexOfProperty("source")).readOnGadget(icon.constData()).toString() : QString();
        };
        QVERIFY(iconOf(find(QStringLiteral("shareDelegate___placeholderLinkShareId__"))->findChild<QQuickItem *>(QStringLiteral("createLinkButton")))
                    .contains(QLatin1String("/add.svg/")));
        QVERIFY(iconOf(copy).contains(QLatin1String("/copy.svg/")));
        QVERIFY(iconOf(bob->findChild<QQuickItem *>(QStringLiteral("moreButton"))).contains(QLatin1String("/more.svg/")));
        for (const QString &row : {QStringLiteral("__placeholderLinkShareId__"), QStringLiteral("__internalLinkShareId__"), QStringLiteral("1")}) {
            auto *icon = find(QStringLiteral("shareDelegate_") + row)->findChild<QQuickItem *>(QStringLiteral("shareTypeIcon"));
            QTRY_VERIFY2(icon->property("status").toInt() == 1 /* Image.Ready */, qPrintable(row + QLatin1Char(' ') + icon->property("source").toString()));
        }
        // Bob's avatar is cut round: the corners of its square show what is
        // beside it in the row, not the picture.
        auto *avatar = bob->findChild<QQuickItem *>(QStringLiteral("shareAvatar"));
        QTRY_COMPARE_WITH_TIMEOUT(avatar->property("status").toInt(), 1 /* Image.Ready */, 20000);
        const QColor face(0x33, 0x66, 0x99); // the development server's avatars
        QImage picture;
        const auto at = [&](qreal x, qreal y) {
            return picture.pixelColor((avatar->mapToScene(QPointF(x, y)) * window()->effectiveDevicePixelRatio()).toPoint());
        };
        const auto distance = [](const QColor &a, const QColor &b) {
            return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
        };
        QTRY_VERIFY((picture = window()->grabWindow(), distance(at(avatar->width() / 2, avatar->height() / 2), face) <= 2));
        const QColor beside = at(avatar->width() + 3, 1);
        for (const QPointF &corner : {QPointF(1, 1), QPointF(avatar->width() - 2, 1), QPointF(1, avatar->height() - 2),
                 QPointF(avatar->width() - 2, avatar->height() - 2)}) {
            QVERIFY2(distance(at(corner.x(), corner.y()), beside) <= 4,
                qPrintable(at(corner.x(), corner.y()).name() + QStringLiteral(" beside ") + beside.name()));
        }
        shot(QStringLiteral("share-view"));
    }

    // A refused share list shows the server's message in the framed error
    // box above the rows; its close button clears and hides it.
    void serverMessageShowsUntilClosed()
    {
        DevServer::Fault refused;
        refused.method = "GET";
        refused.path = sharesPath;
        refused.status = 500;
        refused.times = 1;
        refused.body = R"({"ocs":{"meta":{"status":"failure","statuscode":500,"message":"The share list is not available right now."},"data":[]}})";
        f->server.server.addFault(refused);
        open(QStringLiteral("report.txt"));
        QQuickItem *box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = find(QStringLiteral("shareErrorBox"))) && box->isVisible(), 20000);
        QCOMPARE(GuiTest::findItem(box, QStringLiteral("errorMessage"))->property("text").toString(),
            QStringLiteral("The share list is not available right now."));
        click(GuiTest::findItem(box, QStringLiteral("errorBoxCloseButton")));
        QTRY_VERIFY(!box->isVisible());
        QCOMPARE(box->property("text").toString(), QString());
    }

    // The copy buttons put the link on the clipboard and say so for a while.
    void copyButtonsConfirmForAWhile()
    {
        const qint64 id = addShare(QStringLiteral("report.txt"), Share::TypeLink, QString(), 17);
        open(QStringLiteral("report.txt"));
        waitUntilLoaded();
        const QString row = QStringLiteral("shareDelegate_%1").arg(id);
        QTRY_VERIFY_WITH_TIMEOUT(find(row), 20000);
        const QString link = find(row)->property("linkText").toString();
        QVERIFY(link.startsWith(QLatin1String("http")));
        auto *copy = find(row)->findChild<QQuickItem *>(QStringLiteral("copyLinkButton"));
        QGuiApplication::clipboard()->clear();
        click(copy);
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), link);
        QCOMPARE(copy->property("text").toString(), QStringLiteral("Copied!"));
        QCOMPARE(copy->property("display").toInt(), 1 /* AbstractButton.TextOnly */);
        QTRY_VERIFY_WITH_TIMEOUT(copy->width() >= copy->implicitWidth(), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(copy->property("display").toInt(), 0 /* AbstractButton.IconOnly */, 10000);

        click(find(row)->findChild<QQuickItem *>(QStringLiteral("moreButton")));
        QTRY_VERIFY(find(QStringLiteral("copyShareLinkButton")) && find(QStringLiteral("copyShareLinkButton"))->isVisible());
        QTRY_VERIFY(!find(QStringLiteral("fileDetailsView"))->property("busy").toBool());
        QGuiApplication::clipboard()->clear();
        click(find(QStringLiteral("copyShareLinkButton")));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), link);
        QCOMPARE(find(QStringLiteral("copyShareLinkButton"))->property("text").toString(), QStringLiteral("Share link copied!"));
        QTRY_COMPARE_WITH_TIMEOUT(find(QStringLiteral("copyShareLinkButton"))->property("text").toString(), QStringLiteral("Copy share link"), 10000);
    }

    // Escape leaves "Edit share" as its close button does: pressed on the
    // page as it opens, and from one of its fields.
    void escapeLeavesEditShare()
    {
        const qint64 id = addShare(QStringLiteral("report.txt"), Share::TypeLink, QString(), 17);
        open(QStringLiteral("report.txt"));
        waitUntilLoaded();
        const QString row = QStringLiteral("shareDelegate_%1").arg(id);
        QTRY_VERIFY_WITH_TIMEOUT(find(row), 20000);
        const auto details = [this] {
            QQuickItem *page = find(QStringLiteral("shareDetailsPage"));
            return page && page->isVisible() ? page : nullptr;
        };
        for (const bool fromAField : {false, true}) {
            click(find(row)->findChild<QQuickItem *>(QStringLiteral("moreButton")));
            QTRY_VERIFY2(details(), fromAField ? "opened again" : "opened");
            QTRY_VERIFY(!find(QStringLiteral("fileDetailsView"))->property("busy").toBool());
            if (fromAField) {
                QQuickItem *field = find(QStringLiteral("linkShareLabelField"));
                QVERIFY(field);
                click(field);
                QTRY_VERIFY(field->hasActiveFocus());
            }
            QTest::keyClick(window(), Qt::Key_Escape);
            QTRY_VERIFY2(!details(), fromAField ? "from a field" : "on the page");
            QTRY_VERIFY(find(QStringLiteral("shareView")) && find(QStringLiteral("shareView"))->isVisible());
            QTRY_VERIFY(!find(QStringLiteral("fileDetailsView"))->property("busy").toBool());
        }
    }

    // The recipient field as the user meets it: its icons, the results under
    // it ending with the global search row, Escape and the clear icon, and a
    // pick by the keyboard that shares the file.
    void shareeFieldByTheKeyboard()
    {
        f->shares().addSharee(QStringLiteral("users"), QStringLiteral("Bob Baker"), QStringLiteral("bob"), 0);
        open(QStringLiteral("report.txt"));
        waitUntilLoaded();
        auto *field = find(QStringLiteral("shareeSearchField"));
        QTRY_VERIFY(field->isEnabled());
        QCOMPARE(field->property("placeholderText").toString(), QStringLiteral("Search for users or groups…"));
        QTRY_COMPARE(find(QStringLiteral("shareeSearchIcon"))->property("status").toInt(), 1);
        QVERIFY(!find(QStringLiteral("shareeClearIcon"))->isVisible());

        click(field);
        QTRY_VERIFY(GuiTest::hasKeyboardFocus(window(), field));
        QVERIFY(GuiTest::typeText(window(), QStringLiteral("bo")));
        // The results open under the field while the user is in it: another
        // test's window may hold the focus as they come.
        auto *popup = findObject(QStringLiteral("shareeResultsPopup"));
        QTRY_VERIFY_WITH_TIMEOUT(GuiTest::hasKeyboardFocus(window(), field) && popup->property("opened").toBool(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("shareeResult1")), 20000);
        QCOMPARE(find(QStringLiteral("shareeResult0"))->property("text").toString(), QStringLiteral("Bob Baker"));
        QVERIFY(!find(QStringLiteral("shareeResult0"))->findChild<QQuickItem *>(QStringLiteral("shareeIcon"))->isVisible());
        auto *searchGlobally = find(QStringLiteral("shareeResult1"));
        QCOMPARE(searchGlobally->property("text").toString(), QStringLiteral("Search globally"));
        auto *globeIcon = searchGlobally->findChild<QQuickItem *>(QStringLiteral("shareeIcon"));
        QVERIFY(globeIcon->isVisible());
        QTRY_COMPARE(globeIcon->property("status").toInt(), 1);
        QVERIFY(find(QStringLiteral("shareeClearIcon"))->isVisible());
        shot(QStringLiteral("sharee-search"));

        // Escape closes the list and keeps the text; Down opens it again.
        QVERIFY(GuiTest::pressKey(window(), Qt::Key_Escape, Qt::NoModifier, field));
        QTRY_VERIFY(!popup->property("visible").toBool());
        QCOMPARE(field->property("text").toString(), QStringLiteral("bo"));
        QVERIFY(GuiTest::pressKey(window(), Qt::Key_Down, Qt::NoModifier, field));
        QTRY_VERIFY(popup->property("opened").toBool());

        // Down picks the first row, Enter shares with it and empties the field.
        // A row under the pointer becomes current too, and other tests on the
        // display move the pointer and the windows under it: Up goes back to the
        // first row if it was passed.
        f->server.server.clearRequests();
        QVERIFY(GuiTest::pressKey(window(), Qt::Key_Down, Qt::NoModifier, field));
        QObject *list = findObject(QStringLiteral("shareeResultsList"));
        QVERIFY(list);
        if (list->property("currentIndex").toInt() != 0) {
            QVERIFY(GuiTest::pressKey(window(), Qt::Key_Up, Qt::NoModifier, field));
        }
        QCOMPARE(list->property("currentIndex").toInt(), 0);
        QVERIFY(GuiTest::pressKey(window(), Qt::Key_Return, Qt::NoModifier, field));
        QTRY_VERIFY_WITH_TIMEOUT(!f->server.server.requests("POST").isEmpty(), 20000);
        const auto fields = Fixture::fields(f->server.server.requests("POST").first());
        QCOMPARE(fields.value(QStringLiteral("shareWith")), QStringLiteral("bob"));
        QCOMPARE(fields.value(QStringLiteral("shareType")), QStringLiteral("0"));
        QCOMPARE(field->property("text").toString(), QString());
        QTRY_VERIFY(!popup->property("visible").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("shareDelegate_1")), 20000);

        // The clear icon empties the field. The field takes no click while the
        // new share loads, nor while its search runs: the search has ended once
        // its rows open.
        QTRY_VERIFY_WITH_TIMEOUT(field->isEnabled(), 20000);
        click(field);
        QVERIFY(GuiTest::typeText(window(), QStringLiteral("x")));
        QTRY_VERIFY(find(QStringLiteral("shareeClearIcon"))->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(GuiTest::hasKeyboardFocus(window(), field) && popup->property("opened").toBool(), 20000);
        QVERIFY(field->isEnabled());
        click(find(QStringLiteral("shareeClearButton")));
        QTRY_COMPARE(field->property("text").toString(), QString());
    }

    // While the field cannot be used (here: the shares are still loading), it
    // says that sharing is not available instead of inviting a search.
    void shareeFieldSaysWhenItCannotBeUsed()
    {
        f->server.server.addFault(DevServer::Fault::heldBack("GET", sharesPath));
        open(QStringLiteral("report.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(f->server.server.heldReplyCount() == 1, 20000);
        auto *field = find(QStringLiteral("shareeSearchField"));
        QTRY_VERIFY(field->isVisible());
        QVERIFY(!field->isEnabled());
        QCOMPARE(field->property("placeholderText").toString(), QStringLiteral("Sharing is not available for this folder"));
        f->server.server.releaseAllHeld();
        waitUntilLoaded();
        QTRY_VERIFY(field->isEnabled());
        QCOMPARE(field->property("placeholderText").toString(), QStringLiteral("Search for users or groups…"));
    }
};

HALVIK_TEST_MAIN(TestShareView)
#include "test_share_view.moc"
