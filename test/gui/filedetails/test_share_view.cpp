// The Sharing tab of the file details window on the test session's display,
// driven by clicks and keys: the busy cover while the shares load, the rows,
// the error box (a second error below the first, closing empties it), the
// password dialog of an enforced link password (filled with a generated
// password; Cancel makes nothing, Enter makes the link), and the "Edit share"
// page of a file, a folder and an item of an encrypted folder.
#include "filedetailsfixture.h"
#include "quickitems.h"

#include "gui/filedetails/filedetailsqml.h"
#include "gui/filedetails/share.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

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
        registerFileDetailsQmlTypes();
    }

    void init()
    {
        f = std::make_unique<Fixture>();
        f->account->setCapabilities(sharingCapabilities());
        folders = std::make_unique<Folders>();
        docs = &folders->add(QStringLiteral("docs"), QStringLiteral("/"), f->state.data());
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
        shot(QStringLiteral("share-view"));
    }

    // Two errors stack up in the box; its close button empties and hides it.
    void errorsStackUpInTheBox()
    {
        DevServer::Fault listFails = GuiTest::fault("GET", sharesPath, 500,
            R"({"ocs":{"meta":{"status":"failure","statuscode":500,"message":"The share list is not available"},"data":[]}})");
        listFails.times = 1;
        f->server.server.addFault(listFails);
        open(QStringLiteral("report.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("shareErrorBox"))->isVisible(), 20000);
        waitUntilLoaded();
        f->server.server.clearFaults();
        f->server.server.addFault(GuiTest::fault("POST", sharesPath, 400,
            R"({"ocs":{"meta":{"status":"failure","statuscode":400,"message":"Public upload is not allowed"},"data":[]}})"));
        QObject *model = findObject(QStringLiteral("shareModel"));
        QVERIFY(model);
        QMetaObject::invokeMethod(model, "createNewLinkShare");
        auto *box = find(QStringLiteral("shareErrorBox"));
        QTRY_VERIFY_WITH_TIMEOUT(box->property("text").toString().contains(QLatin1String("Public upload")), 20000);
        QVERIFY(box->property("text").toString().contains(QLatin1String("The share list is not available\n\nPublic upload is not allowed")));
        QVERIFY(!loading());
        shot(QStringLiteral("share-view-error"));
        click(find(QStringLiteral("errorBoxCloseButton")));
        QTRY_VERIFY(!box->isVisible());
        QCOMPARE(box->property("text").toString(), QString());
    }

    // An enforced link password: the dialog opens with a generated password;
    // Cancel makes nothing, Enter makes the link with the password shown.
    void passwordDialogForAnEnforcedLinkPassword()
    {
        f->shares().setLinkPasswordEnforced(true);
        open(QStringLiteral("report.txt"));
        waitUntilLoaded();
        QTRY_VERIFY(find(QStringLiteral("shareDelegate___placeholderLinkShareId__")));
        const auto createButton = [&] {
            return find(QStringLiteral("shareDelegate___placeholderLinkShareId__"))->findChild<QQuickItem *>(QStringLiteral("createLinkButton"));
        };
        QObject *dialog = findObject(QStringLiteral("sharePasswordDialog"));
        QVERIFY(dialog);

        click(createButton());
        QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), 20000);
        auto *field = qobject_cast<QQuickItem *>(findObject(QStringLiteral("sharePasswordField")));
        QVERIFY(field);
        QVERIFY(field->property("text").toString().size() >= 24);
        QMetaObject::invokeMethod(dialog, "reject");
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QTRY_VERIFY(!loading());
        QCOMPARE(f->server.server.requests("POST").size(), 1); // the refused one

        click(createButton());
        QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), 20000);
        const QString generated = field->property("text").toString();
        QVERIFY(generated.size() >= 24);
        // The whole title shows, wrapped where the dialog is narrow.
        auto *title = dialog->property("header").value<QQuickItem *>();
        QVERIFY(title);
        QVERIFY(title->property("text").toString().startsWith(QLatin1String("Password required")));
        QVERIFY(!title->property("truncated").toBool());
        shot(QStringLiteral("share-password-dialog"));
        field->forceActiveFocus();
        QVERIFY(GuiTest::pressKey(window(), Qt::Key_Return, Qt::NoModifier, field));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(f->server.server.requests("POST").size(), 3, 20000);
        QCOMPARE(Fixture::fields(f->server.server.requests("POST").last()).value(QStringLiteral("password")), generated);
        QTRY_VERIFY_WITH_TIMEOUT(!find(QStringLiteral("shareDelegate___placeholderLinkShareId__")), 20000);
    }

    // "Edit share": a file shows one editing switch, a folder the three modes
    // and resharing, an item of an encrypted folder neither.
    void editShare_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("fileSwitch");
        QTest::addColumn<bool>("folderModes");
        QTest::newRow("file") << "report.txt" << true << false;
        QTest::newRow("folder") << "Projects" << false << true;
        QTest::newRow("encrypted") << "Vault" << false << false;
    }
    void editShare()
    {
        QFETCH(QString, item);
        QFETCH(bool, fileSwitch);
        QFETCH(bool, folderModes);
        const qint64 id = addShare(item, Share::TypeUser, QStringLiteral("bob"), 17);
        open(item);
        waitUntilLoaded();
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("shareDelegate_%1").arg(id)), 20000);
        click(find(QStringLiteral("shareDelegate_%1").arg(id))->findChild<QQuickItem *>(QStringLiteral("moreButton")));
        QTRY_VERIFY(find(QStringLiteral("shareDetailsPage")) && find(QStringLiteral("shareDetailsPage"))->isVisible());
        QCOMPARE(find(QStringLiteral("shareDetailsTitle"))->property("text").toString(), QStringLiteral("Edit share"));
        QCOMPARE(find(QStringLiteral("editingAllowedCheckBox"))->isVisible(), fileSwitch);
        QCOMPARE(find(QStringLiteral("permissionModes"))->isVisible(), folderModes);
        QCOMPARE(find(QStringLiteral("resharingCheckBox"))->isVisible(), folderModes);
        QVERIFY(!find(QStringLiteral("passwordProtectCheckBox"))->isVisible());
        QVERIFY(find(QStringLiteral("unshareButton"))->isVisible());
        QTRY_VERIFY(!find(QStringLiteral("fileDetailsView"))->property("busy").toBool());
        shot(QStringLiteral("share-details-") + QString::fromLatin1(QTest::currentDataTag()));

        f->server.server.clearRequests();
        if (fileSwitch) {
            click(find(QStringLiteral("editingAllowedCheckBox")));
            QVERIFY(f->waitForRequests(1));
            QCOMPARE(Fixture::fields(f->shareRequests().last()).value(QStringLiteral("permissions")), QStringLiteral("19"));
            QTRY_VERIFY(find(QStringLiteral("editingAllowedCheckBox"))->property("checked").toBool());
        } else if (folderModes) {
            click(find(QStringLiteral("fileDropRadioButton")));
            QVERIFY(f->waitForRequests(1));
            QCOMPARE(Fixture::fields(f->shareRequests().last()).value(QStringLiteral("permissions")), QStringLiteral("4"));
            QTRY_VERIFY(find(QStringLiteral("fileDropRadioButton"))->property("checked").toBool());
        }
        if (!fileSwitch && !folderModes) {
            return; // an encrypted item's share leaves through the folder's metadata first
        }
        // Unshare closes the page and removes the row.
        click(find(QStringLiteral("unshareButton")));
        QTRY_VERIFY_WITH_TIMEOUT(!find(QStringLiteral("shareDelegate_%1").arg(id)), 20000);
        QTRY_VERIFY(!find(QStringLiteral("shareDetailsPage")) || !find(QStringLiteral("shareDetailsPage"))->isVisible());
    }
};

QTEST_MAIN(TestShareView)
#include "test_share_view.moc"
