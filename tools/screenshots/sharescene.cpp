// The Sharing tab of the file details window against the development server:
// alice's report shared with Bob and by link, her Projects folder and an
// encrypted Vault, each scene brought to its state by clicks.
#include "sharescene.h"
#include "sceneitems.h"

#include "common/syncjournaldb.h"
#include "devserver/shareroutes.h"
#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/creds/httpcredentialsgui.h"
#include "gui/ferrowgui.h"
#include "gui/filedetails/filedetailsqml.h"
#include "gui/tray/trayqml.h"
#include "gui/filedetails/syncfolderlookup.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <iostream>

using namespace FRW;

namespace {
// Null when no item has the name, which the waits below use as "not there yet". No visibility flag
// is passed, so the default of GuiTest::findItem decides whether hidden items count.
QQuickItem *findVisible(QQuickItem *root, const QString &name)
{
    return GuiTest::findItem(root, name);
}

// A button does what a click does.
void click(QQuickItem *button)
{
    // A missing button is passed over; the wait that follows the click then runs out instead of
    // the tool crashing.
    if (button) {
        QMetaObject::invokeMethod(button, "clicked");
    }
}

// A share record owned by alice. In the calls below type 0 goes to a person, 1 to a group, and 3
// is a link, which has no recipient.
DevServer::ShareRecord share(const QString &path, int type, const QString &with, const QString &name, int permissions)
{
    DevServer::ShareRecord record;
    record.owner = QStringLiteral("alice");
    record.path = path;
    record.shareType = type;
    record.shareWith = with;
    record.shareWithDisplayName = name;
    record.permissions = permissions;
    return record;
}

// Enters an item in the journal as if it had been synced; false if the journal refuses it.
bool addRecord(SyncJournalDb &journal, const QByteArray &path, ItemType type, bool encrypted = false)
{
    SyncJournalFileRecord record;
    record._path = path;
    record._type = type;
    // The id takes the first two letters of the path, 000000Te for the report and 000000Pr for
    // Projects. It is unique only while the paths differ in those letters.
    record._fileId = "000000" + path.left(2);
    record._etag = "e";
    record._modtime = 1700000000;
    if (encrypted) {
        // The mangled name is simply the path, so the encrypted folder has the same name locally
        // and on the server.
        record._e2eMangledName = path;
        record._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
    }
    return bool(journal.setFileRecord(record));
}
}

// The plain share-view has no branch of its own in captureShareScene: it is what remains when no
// other name matches. An unknown name would therefore give that picture too, not an error.
QStringList shareSceneNames()
{
    return {QStringLiteral("share-view"), QStringLiteral("share-view-busy"), QStringLiteral("share-view-error"),
        QStringLiteral("share-password-dialog"), QStringLiteral("share-details-file"), QStringLiteral("share-details-folder"),
        QStringLiteral("share-details-encrypted"), QStringLiteral("sharee-search")};
}

// Prepares the server, connects the account, builds a local folder with its journal, and only then
// loads the window, which looks the item up through SyncFolderLookup. The result is false if the
// journal, the window or the picture fails; a wait that runs out does not change it.
bool captureShareScene(DevServer::Server &server, const QUrl &url, const QString &scene, const QString &file)
{
    FerrowGui::registerQmlTypes();
    const QString user = QStringLiteral("alice");
    const QString sharesPath = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares");
    server.clearFaults();
    server.model()->putFile(user, QStringLiteral("Team report.odt"), QByteArray(24 * 1024, 'r'), 0);
    server.model()->mkdir(user, QStringLiteral("Projects"));
    server.model()->mkdir(user, QStringLiteral("Vault"));
    // The people shared with have accounts, and so their avatars in the rows.
    for (const QString &name : {QStringLiteral("bob"), QStringLiteral("carol"), QStringLiteral("dave")}) {
        // The server keeps its users between scenes, so they are added just the first time.
        if (!server.model()->hasUser(name)) {
            server.model()->addUser(name, name + QStringLiteral("-secret"));
        }
    }
    auto *shares = server.shares();
    // Set in every scene, not just for the password dialog, so that it is switched off again for
    // the scenes after it.
    shares->setLinkPasswordEnforced(scene == QLatin1String("share-password-dialog"));
    // Both names begin with "b", the text typed into the search field further down.
    if (scene == QLatin1String("sharee-search")) {
        shares->addSharee(QStringLiteral("users"), QStringLiteral("Bea Brown"), QStringLiteral("bea"), 0, QStringLiteral("bea@example.org"));
        shares->addSharee(QStringLiteral("groups"), QStringLiteral("Backend team"), QStringLiteral("backend"), 1);
    }
    // The shares stay on the server from scene to scene; without this check each further scene
    // would add them again.
    if (shares->shares().isEmpty()) {
        shares->addShare(share(QStringLiteral("Team report.odt"), 0, QStringLiteral("bob"), QStringLiteral("Bob Baker"), 19));
        shares->addShare(share(QStringLiteral("Team report.odt"), 1, QStringLiteral("design"), QStringLiteral("Design team"), 17));
        auto link = share(QStringLiteral("Team report.odt"), 3, QString(), QString(), 17);
        link.label = QStringLiteral("Press kit");
        shares->addShare(link);
        shares->addShare(share(QStringLiteral("Projects"), 0, QStringLiteral("carol"), QStringLiteral("Carol Chen"), 31));
        shares->addShare(share(QStringLiteral("Vault"), 0, QStringLiteral("dave"), QStringLiteral("Dave Diaz"), 17));
    }

    AccountPtr account = AccountManager::createAccount();
    account->setUrl(url);
    account->setDavUser(user);
    account->setCredentials(new HttpCredentialsGui(user, QStringLiteral("alice-secret"), QByteArray(), QByteArray()));
    AccountStatePtr state(AccountManager::instance()->addAccount(account));
    waitUntil([&] { return state->isConnected(); });

    QTemporaryDir dir;
    // Opening for writing is enough to create the file. It stays empty, although the server's copy
    // has 24 KiB.
    QFile(dir.path() + QStringLiteral("/Team report.odt")).open(QIODevice::WriteOnly);
    QDir(dir.path()).mkpath(QStringLiteral("Projects"));
    QDir(dir.path()).mkpath(QStringLiteral("Vault"));
    SyncJournalDb journal(dir.path() + QStringLiteral("/.sync_shares.db"));
    if (!addRecord(journal, "Team report.odt", ItemTypeFile) || !addRecord(journal, "Projects", ItemTypeDirectory)
        || !addRecord(journal, "Vault", ItemTypeDirectory, true)) {
        return false;
    }
    OneFolder folder;
    // The lookup holds plain pointers to the journal and the account state, both locals here, so
    // it has to be unset before this function ends.
    folder.ref.cleanPath = dir.path();
    folder.ref.remotePath = QStringLiteral("/");
    folder.ref.journal = &journal;
    folder.ref.accountState = state.data();
    folder.ref.account = account;
    SyncFolderLookup::setInstance(&folder);

    // The folder has no link yet: its list offers to make one.
    const QString item = scene == QLatin1String("share-details-folder") || scene == QLatin1String("share-password-dialog")
        ? QStringLiteral("Projects")
        : scene == QLatin1String("share-details-encrypted")              ? QStringLiteral("Vault")
                                                                          : QStringLiteral("Team report.odt");
    if (scene == QLatin1String("share-view-busy")) {
        // Added after the account has connected and before the window loads, and good for one
        // request, so it catches the view's first request for the list.
        DevServer::Fault hold;
        hold.method = "GET";
        hold.path = sharesPath;
        hold.holdBack = true;
        hold.times = 1;
        server.addFault(hold);
    }
    if (scene == QLatin1String("share-view-error")) {
        // Refuses one request for the list, with a failure in OCS form whose message gives the
        // error box a text to show.
        DevServer::Fault refused;
        refused.method = "GET";
        refused.path = sharesPath;
        refused.status = 500;
        refused.times = 1;
        refused.body = R"({"ocs":{"meta":{"status":"failure","statuscode":500,"message":"The share list is not available right now."},"data":[]}})";
        server.addFault(refused);
    }

    bool saved = false;
    {
        // The inner block destroys the engine, and the window with it, before the lookup is unset
        // and the account deleted below.
        QQmlApplicationEngine engine;
        prepareTrayQmlEngine(&engine);
        // Initial properties have to be set before load, which creates the root object with them.
        engine.setInitialProperties(QVariantMap{{QStringLiteral("localPath"), QString(dir.path() + QLatin1Char('/') + item)},
            {QStringLiteral("accountState"), QVariant::fromValue(static_cast<QObject *>(state.data()))},
            {QStringLiteral("programTitle"), QStringLiteral("Halvik Zizir")}});
        engine.load(QUrl(QStringLiteral("qrc:/qml/src/gui/filedetails/FileDetailsWindow.qml")));
        // There is no root object if the QML fails to load. The scene then skips to the cleanup
        // and returns false.
        auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        if (window) {
            window->show();
            QQuickItem *content = window->contentItem();
            waitUntil([&] { return findVisible(content, QStringLiteral("sharingTab")) != nullptr; });
            // Opens the second page of the swipe view directly, without a click on its tab.
            if (QQuickItem *swipe = findVisible(content, QStringLiteral("swipeView"))) {
                swipe->setProperty("currentIndex", 1);
            }
            waitUntil([&] { return findVisible(content, QStringLiteral("shareView")) != nullptr; });
            QQuickItem *view = findVisible(content, QStringLiteral("shareView"));
            // False while there is no view, so the waits that use it run out instead of reading
            // from a null item.
            const auto loaded = [&] { return view && !view->property("loading").toBool(); };
            if (scene == QLatin1String("share-view-busy")) {
                // A held reply shows that the request has arrived and that the view is still
                // waiting for its list.
                waitUntil([&] { return server.heldReplyCount() > 0; });
                QQuickItem *spinner = findVisible(content, QStringLiteral("shareBusyIndicator"));
                auto *drawn = spinner ? spinner->property("contentItem").value<QQuickItem *>() : nullptr;
                // The indicator fades in, so the picture waits for full opacity. If there is no
                // indicator or it has no content item, this goes on at once.
                waitUntil([&] { return !drawn || drawn->opacity() == 1.0; });
            } else if (scene == QLatin1String("share-view-error")) {
                waitUntil([&] { return loaded() && findVisible(content, QStringLiteral("shareErrorBox")); });
            } else {
                waitUntil(loaded);
                // The list being loaded does not mean its rows exist yet; the internal link's row
                // or any "more" button shows that they do.
                waitUntil([&] { return findVisible(content, QStringLiteral("shareDelegate___internalLinkShareId__")) != nullptr
                                 || findVisible(content, QStringLiteral("moreButton")) != nullptr; });
            }
            if (scene == QLatin1String("sharee-search")) {
                QQuickItem *field = findVisible(content, QStringLiteral("shareeSearchField"));
                if (field) {
                    field->forceActiveFocus();
                    field->setProperty("text", QStringLiteral("b"));
                }
                waitUntil([&] { return findVisible(content, QStringLiteral("shareeResult2")) != nullptr; });
            } else if (scene == QLatin1String("share-password-dialog")) {
                // The button shows once the server said the item may be shared.
                waitUntil([&] { return findVisible(content, QStringLiteral("createLinkButton")) != nullptr; });
                // With link passwords enforced above, asking for a link brings up the password
                // field the next line waits for.
                click(findVisible(content, QStringLiteral("createLinkButton")));
                waitUntil([&] { return findVisible(content, QStringLiteral("sharePasswordField")) != nullptr; });
            } else if (scene.startsWith(QLatin1String("share-details"))) {
                // The rows come as the list lays them out: the first share's may come last.
                waitUntil([&] { return findVisible(content, QStringLiteral("moreButton")) != nullptr; });
                // Several rows may have such a button; this takes the first one found in the tree.
                click(findVisible(content, QStringLiteral("moreButton")));
                waitUntil([&] { return findVisible(content, QStringLiteral("shareDetailsPage")) != nullptr; });
                QQuickItem *stack = findVisible(content, QStringLiteral("fileDetailsView"));
                // Busy while the page slides in, so this keeps the picture from showing it half
                // way.
                waitUntil([&] { return stack && !stack->property("busy").toBool(); });
            }
            // The condition holds at once, so this is just the 400 ms pause of settle.
            settle([] { return true; });
            saved = save(window, file);
            window->close();
        }
        // Answers the request held in the busy scene while the engine still exists, so no reply
        // stays behind for the next scene.
        server.releaseAllHeld();
    }
    server.clearFaults();
    // Must come before the local folder, journal and account state go, since the lookup would
    // otherwise point at destroyed objects.
    SyncFolderLookup::setInstance(nullptr);
    AccountManager::instance()->deleteAccount(state.data());
    return saved;
}
