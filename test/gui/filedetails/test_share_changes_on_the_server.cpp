// Share objects change themselves on the server: every setter is exactly one
// request with the field it changes, the object changes only once the server
// accepted it, a refusal leaves it as it was and says so, and the folders that
// hold a shared path are looked at again after a share goes.
#include "filedetailsfixture.h"

#include "gui/filedetails/share.h"
#include "testutils/testmain.h"

using namespace FRW;
using namespace FileDetailsTest;

namespace {
// Builds the body the server sends with a refusal: the code and the message sit under ocs/meta,
// and data is an empty list. The message is pasted in unescaped, so a quote or a backslash in it
// would break the JSON.
QByteArray ocsRefusal(int statusCode, const char *message)
{
    // For 404 and "Wrong share ID" the meta object ends as "statuscode":404,"message":"Wrong share
    // ID". The callers give addFault the same code as the HTTP status, so both places agree.
    return "{\"ocs\":{\"meta\":{\"status\":\"failure\",\"statuscode\":" + QByteArray::number(statusCode) + ",\"message\":\"" + message
        + "\"},\"data\":[]}}";
}
}

// Every case starts with two fresh records on the server for /hello.txt, a link and a user share.
// The client objects are built by hand around the ids of those records, so a setter reaches a real
// record without a fetch before it that would count as a request.
class TestShareChangesOnTheServer : public QObject
{
    Q_OBJECT

    std::unique_ptr<Fixture> f;
    // The server hands out both ids in init(); they form the request paths and find the record
    // again when its state on the server is checked.
    qint64 _linkId = 0;
    qint64 _userId = 0;

    // The note, the label and the expiry exist only in this object, since init() gives the record
    // on the server none of them. That makes "old note" and "old label" sure signs that the object
    // has not changed yet.
    QSharedPointer<LinkShare> linkShare()
    {
        return QSharedPointer<LinkShare>::create(f->account, QString::number(_linkId), QStringLiteral("alice"), QStringLiteral("alice"),
            QStringLiteral("alice"), QStringLiteral("/hello.txt"), QStringLiteral("tok"), Share::SharePermissionRead, false,
            QUrl(QStringLiteral("https://cloud.example/index.php/s/tok")), QDate(2030, 1, 31), QStringLiteral("old note"),
            QStringLiteral("old label"), false);
    }

    // The expiry of 31 January 2030 matters: expiryDates() sets the same day again to reach the
    // case of an unchanged date.
    QSharedPointer<UserGroupShare> userShare()
    {
        return QSharedPointer<UserGroupShare>::create(f->account, QString::number(_userId), QStringLiteral("alice"), QStringLiteral("alice"),
            QStringLiteral("alice"), QStringLiteral("/hello.txt"), Share::TypeUser, true, Share::SharePermissionRead,
            ShareePtr::create(QStringLiteral("bob"), QStringLiteral("Bob"), Sharee::User), QDate(2030, 1, 31), QStringLiteral("old note"));
    }

    // Counts from the last clearRequests(), so a case that checks several changes has to clear
    // between them, or the second call would find two requests.
    DevServer::RecordedRequest onlyRequest()
    {
        // The check macros leave the enclosing function with a plain return, which does not
        // compile where a value is returned. Inside a void lambda they do, but a failure then
        // leaves only the lambda and is recorded while this function goes on.
        [&] { QVERIFY(f->waitForRequests(1)); }();
        const auto requests = f->shareRequests();
        [&] { QCOMPARE(requests.size(), 1); }();
        // After a failed wait the list may be empty; value(0) then gives a default request where
        // at(0) would assert.
        return requests.value(0);
    }

private slots:
    // QtTest calls this before each case and each data row, so no request, fault or share is
    // carried over from the one before.
    void init()
    {
        f = std::make_unique<Fixture>();
        DevServer::ShareRecord link;
        link.owner = QStringLiteral("alice");
        link.path = QStringLiteral("/hello.txt");
        link.shareType = 3;
        link.password = QStringLiteral("secret");
        _linkId = f->shares().addShare(link);
        // The copy keeps owner, path and password, and only the type and the recipient differ.
        // Type 3 is the link and type 0 the user.
        DevServer::ShareRecord user = link;
        user.shareType = 0;
        user.shareWith = QStringLiteral("bob");
        _userId = f->shares().addShare(user);
    }

    void cleanup() { f.reset(); }

    // Each change: one PUT to the share with its field; nothing changes
    // before the answer; afterwards the object holds what was sent.
    void oneRequestPerChangeAppliedAfterSuccess()
    {
        auto share = linkShare();
        QSignalSpy noteSet(share.get(), &LinkShare::noteSet);
        share->setNote(QStringLiteral("new note"));
        // Checked before the event loop runs again, so no answer can have arrived: the old value
        // shows that the setter itself does not touch the object.
        QCOMPARE(share->note(), QStringLiteral("old note"));
        QVERIFY(GuiTest::waitFor(noteSet));
        QCOMPARE(share->note(), QStringLiteral("new note"));
        auto put = onlyRequest();
        QCOMPARE(put.method, QByteArray("PUT"));
        QCOMPARE(put.path, sharesPath + QLatin1Char('/') + QString::number(_linkId));
        QCOMPARE(Fixture::fields(put), (QMap<QString, QString>{{QStringLiteral("note"), QStringLiteral("new note")}}));
        QCOMPARE(f->shares().share(_linkId)->note, QStringLiteral("new note"));

        // Without this the next onlyRequest() would still count the PUT for the note.
        f->server.server.clearRequests();
        QSignalSpy permissionsSet(share.get(), &Share::permissionsSet);
        // Read is 1 and create is 4, so the request carries 5 and the object holds 5 once the
        // answer is in.
        share->setPermissions(Share::SharePermissionRead | Share::SharePermissionCreate);
        QCOMPARE(share->permissions(), Share::SharePermissions(Share::SharePermissionRead));
        QVERIFY(GuiTest::waitFor(permissionsSet));
        QCOMPARE(int(share->permissions()), 5);
        QCOMPARE(Fixture::fields(onlyRequest()).value(QStringLiteral("permissions")), QStringLiteral("5"));

        f->server.server.clearRequests();
        QSignalSpy hideDownloadSet(share.get(), &Share::hideDownloadSet);
        share->setHideDownload(true);
        QVERIFY(GuiTest::waitFor(hideDownloadSet));
        QVERIFY(share->hideDownload());
        QCOMPARE(Fixture::fields(onlyRequest()).value(QStringLiteral("hideDownload")), QStringLiteral("true"));
    }

    // The label is sent even when unchanged; only a new label is signalled.
    void sameLabelIsSentButNotSignalled()
    {
        auto share = linkShare();
        QSignalSpy labelSet(share.get(), &LinkShare::labelSet);
        share->setLabel(QStringLiteral("old label"));
        // Called for its checks alone: it waits for the PUT and proves that it was the only one.
        onlyRequest();
        // The record has no label from init(), so finding "old label" there proves that the server
        // took the request.
        QTRY_COMPARE(f->shares().share(_linkId)->label, QStringLiteral("old label"));
        // The server's record may already show the label before the client has handled the answer,
        // so pending events run before the signals are counted.
        QCoreApplication::processEvents();
        QCOMPARE(labelSet.size(), 0);
    }

    // A user share's unchanged expiry sends nothing and confirms at once; a
    // link share sends it anyway; a null date sends an empty value and ends
    // as the server's answer says (no expiry).
    void expiryDates()
    {
        auto user = userShare();
        QSignalSpy userExpirySet(user.get(), &UserGroupShare::expireDateSet);
        user->setExpireDate(QDate(2030, 1, 31));
        // No wait comes before this check: the confirmation has to be emitted inside the setter,
        // as no answer will follow that could trigger it.
        QCOMPARE(userExpirySet.size(), 1);
        QCoreApplication::processEvents();
        // Events have run by now, so a request that was merely queued would have shown up.
        QVERIFY(f->shareRequests().isEmpty());

        auto link = linkShare();
        QSignalSpy linkExpirySet(link.get(), &LinkShare::expireDateSet);
        link->setExpireDate(QDate(2030, 1, 31));
        QVERIFY(GuiTest::waitFor(linkExpirySet));
        QCOMPARE(Fixture::fields(onlyRequest()).value(QStringLiteral("expireDate")), QStringLiteral("2030-01-31"));

        f->server.server.clearRequests();
        user->setExpireDate(QDate());
        // The spy already holds the signal of the unchanged date, so wait() is needed here, which
        // returns only for a further one.
        QVERIFY(userExpirySet.wait());
        const auto fields = Fixture::fields(onlyRequest());
        // The key is checked on its own because value() also gives an empty string for a missing
        // key, and a request without the field would pass the next line.
        QVERIFY(fields.contains(QStringLiteral("expireDate")));
        QCOMPARE(fields.value(QStringLiteral("expireDate")), QString());
        QVERIFY(user->expireDate().isNull());
        QVERIFY(f->shares().share(_userId)->expiration.isEmpty());
    }

    // An empty password is sent as such and clears the flag; a refused one
    // reports passwordSetError (not serverError) and changes nothing.
    void passwords()
    {
        auto share = linkShare();
        QSignalSpy passwordSet(share.get(), &Share::passwordSet);
        QSignalSpy passwordError(share.get(), &Share::passwordSetError);
        QSignalSpy serverError(share.get(), &Share::serverError);

        share->setPassword(QStringLiteral("s3cret"));
        QVERIFY(GuiTest::waitFor(passwordSet));
        QVERIFY(share->isPasswordSet());

        f->server.server.clearRequests();
        share->setPassword(QString());
        // This is the second passwordSet of the case, so the check waits for a new emission rather
        // than for a filled spy.
        QVERIFY(passwordSet.wait());
        QVERIFY(!share->isPasswordSet());
        const auto fields = Fixture::fields(onlyRequest());
        QVERIFY(fields.contains(QStringLiteral("password")));
        QCOMPARE(fields.value(QStringLiteral("password")), QString());

        // Added only after the two accepted changes, as it answers PUTs to this very share.
        f->server.addFault("PUT", sharesPath + QLatin1Char('/') + QString::number(_linkId), 400, ocsRefusal(400, "Password is too short"));
        share->setPassword(QStringLiteral("x"));
        QVERIFY(GuiTest::waitFor(passwordError));
        // The signal carries the code first and the server's message second.
        QCOMPARE(passwordError.first().value(0).toInt(), 400);
        QCOMPARE(passwordError.first().value(1).toString(), QStringLiteral("Password is too short"));
        // The empty password before had cleared the flag, so a refused "x" must not set it again.
        QVERIFY(!share->isPasswordSet());
        QCOMPARE(serverError.size(), 0);
        // Two signals come from the accepted changes; the refused third one adds none.
        QCOMPARE(passwordSet.size(), 2);
    }

    // Refused changes: the object stays, a link reports serverError, a user
    // share's note reports only noteSetError.
    void refusalsLeaveTheShareAsItWas()
    {
        const QString linkPath = sharesPath + QLatin1Char('/') + QString::number(_linkId);
        const QString userPath = sharesPath + QLatin1Char('/') + QString::number(_userId);
        // A fault belongs to one path, so the link and the user share each need their own.
        f->server.addFault("PUT", linkPath, 404, ocsRefusal(404, "Wrong share ID"));
        f->server.addFault("PUT", userPath, 404, ocsRefusal(404, "Wrong share ID"));

        auto link = linkShare();
        QSignalSpy linkError(link.get(), &Share::serverError);
        link->setNote(QStringLiteral("lost"));
        QVERIFY(GuiTest::waitFor(linkError));
        // Comparing the whole argument list pins both the code and the message, and their order.
        QCOMPARE(linkError.first(), (QList<QVariant>{404, QStringLiteral("Wrong share ID")}));
        QCOMPARE(link->note(), QStringLiteral("old note"));

        auto user = userShare();
        QSignalSpy noteError(user.get(), &UserGroupShare::noteSetError);
        QSignalSpy userError(user.get(), &Share::serverError);
        user->setNote(QStringLiteral("lost"));
        QVERIFY(GuiTest::waitFor(noteError));
        // Counted after noteSetError has arrived, so the refusal has been handled by the time
        // serverError is found silent.
        QCOMPARE(userError.size(), 0);
        QCOMPARE(user->note(), QStringLiteral("old note"));
    }

    // Deleting: one DELETE, then every folder of the account that holds the
    // path rediscovers it and syncs soon.
    void deleteRefreshesTheFoldersHoldingThePath()
    {
        // The folders have to be there before the share is deleted, since they are looked up by
        // path when the share goes. "/" holds /hello.txt, "/Photos" does not.
        Folders folders;
        auto &root = folders.add(QStringLiteral("root"), QStringLiteral("/"), f->state.data());
        auto &other = folders.add(QStringLiteral("other"), QStringLiteral("/Photos"), f->state.data());
        auto share = linkShare();
        QSignalSpy deleted(share.get(), &Share::shareDeleted);
        share->deleteShare();
        QVERIFY(GuiTest::waitFor(deleted));
        QCOMPARE(f->shareCalls(), QStringList{QStringLiteral("DELETE /") + QString::number(_linkId)});
        // A null result means that the record is gone on the server, not only in the client.
        QVERIFY(!f->shares().share(_linkId));
        // Exactly 1: the folder is asked to sync once for one deleted share, and the folder
        // elsewhere stays at 0.
        QCOMPARE(root.scheduled, 1);
        QCOMPARE(other.scheduled, 0);
    }

    // The relative column is read only in rows that hold the path; in the others it is a filler.
    void folderHoldsServerPath_data()
    {
        QTest::addColumn<QString>("folderRemotePath");
        QTest::addColumn<QString>("serverPath");
        QTest::addColumn<bool>("holds");
        QTest::addColumn<QString>("relative");
        QTest::newRow("the folder itself") << "/Photos" << "/Photos" << true << "";
        QTest::newRow("inside") << "/Photos" << "/Photos/a.jpg" << true << "a.jpg";
        // A bare comparison of the start would match here, because "/Photos2/a.jpg" begins with
        // "/Photos". The match has to end at a slash or at the end of the path.
        QTest::newRow("a sibling with the same start") << "/Photos" << "/Photos2/a.jpg" << false << "";
        // For the root only the leading slash goes, which leaves "Photos2/a.jpg".
        QTest::newRow("the server root holds all") << "/" << "/Photos2/a.jpg" << true << "Photos2/a.jpg";
        QTest::newRow("case matters") << "/Photos" << "/photos/a.jpg" << false << "";
    }

    // Which folders are looked at again: "/Photos" holds "/Photos/a.jpg" but not "/Photos2/a.jpg".
    void folderHoldsServerPath()
    {
        QFETCH(QString, folderRemotePath);
        QFETCH(QString, serverPath);
        QFETCH(bool, holds);
        QFETCH(QString, relative);

        Folders folders;
        auto &folder = folders.add(QStringLiteral("f"), folderRemotePath, f->state.data());
        // A second account on the same server with the same remote path: its folder must stay
        // untouched in every row, so the account decides as well as the path.
        AccountState otherState(GuiTest::webflowAccount(f->server.url()));
        auto &otherAccount = folders.add(QStringLiteral("g"), folderRemotePath, &otherState);

        SyncFolders::updateFolder(f->account, serverPath);
        QCOMPARE(folder.scheduled, holds ? 1 : 0);
        QCOMPARE(otherAccount.scheduled, 0);
        if (holds) {
            // The journal now asks the next sync to list that path on the server.
            QCOMPARE(SyncFolders::relativeServerPath(folderRemotePath, serverPath), relative);
        }
    }

    void shareeTexts()
    {
        // A group is marked after its name, while a user shows the plain name.
        QCOMPARE(Sharee(QStringLiteral("admins"), QStringLiteral("Admins"), Sharee::Group).format(), QStringLiteral("Admins (group)"));
        QCOMPARE(Sharee(QStringLiteral("bob"), QStringLiteral("Bob"), Sharee::User).format(), QStringLiteral("Bob"));
        // With an empty id the display name alone makes up the text.
        QCOMPARE(Sharee(QString(), QStringLiteral("x"), Sharee::LookupServerSearchResults).format(), QStringLiteral("x"));

        Sharee withIcon(QStringLiteral("bob"), QStringLiteral("Bob"), Sharee::User, QStringLiteral("https://cloud.example/avatar/black"));
        // The plain address drops the last part, "/black"; the coloured one below keeps it behind
        // the prefix of the image provider.
        QCOMPARE(withIcon.iconUrl(), QStringLiteral("https://cloud.example/avatar"));
        // Until coloured icons are switched on, the coloured address is empty.
        QVERIFY(withIcon.iconUrlColoured().isEmpty());
        withIcon.setUseColouredIcon(true);
        QCOMPARE(withIcon.iconUrlColoured(), QStringLiteral("image://svgimage-custom-color/https://cloud.example/avatar/black"));

        // The account is null, which is enough here: these getters answer from the values handed
        // to the constructor.
        const auto link = [](int permissions) {
            return LinkShare(AccountPtr(), QStringLiteral("1"), {}, {}, {}, QStringLiteral("/a"), QStringLiteral("tok"),
                Share::Permissions(permissions), false, QUrl(QStringLiteral("https://cloud.example/index.php/s/tok")), {}, {}, {}, false);
        };
        // Upload hangs on the create permission, 4; a link with read alone, 1, has none.
        QVERIFY(link(4).publicCanUpload());
        QVERIFY(!link(1).publicCanUpload());
        QCOMPARE(link(1).directDownloadLink(), QUrl(QStringLiteral("https://cloud.example/index.php/s/tok/download")));
    }
};

HALVIK_TEST_MAIN(TestShareChangesOnTheServer)
#include "test_share_changes_on_the_server.moc"
