// Sharing from an end-to-end encrypted top-level folder through the share
// list: a secure file drop placeholder instead of the link placeholder, a
// secure file drop link (permissions 4), a user share whose recipient joins
// the folder's metadata first, and a deletion that takes the recipient out
// of the metadata before the share goes; an item inside the folder gets no
// link at all.
#include "testutils/e2epropagationfixture.h"
#include "testutils/testmain.h"

#include "gui/account/accountstate.h"
#include "gui/filedetails/sharemodel.h"
#include "folderlist.h"
#include "gui/filedetails/syncfolderlookup.h"

#include <QtCore/QVariantMap>
#include <QtTest/QTest>

using namespace FRW;
using namespace E2ePropagationTest;

namespace {
using Lookup = FileDetailsTest::FolderList;

// "VERB resource" of the sharing and end-to-end requests, in order.
QStringList calls(const DevServer::Server &server)
{
    QStringList out;
    for (const auto &r : server.requests()) {
        if (r.path.contains(QLatin1String("/end_to_end_encryption/")) || r.path.contains(QLatin1String("/files_sharing/"))) {
            out.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path.section(QLatin1Char('/'), 7, 7));
        }
    }
    return out;
}
}

class TestEncryptedItemShares : public QObject
{
    Q_OBJECT

    std::unique_ptr<Fixture> f;
    std::unique_ptr<Lookup> lookup;
    QTemporaryDir local;
    AccountStatePtr state;
    std::unique_ptr<ShareModel> model;

    int rowOf(int type) const
    {
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->index(row).data(ShareModel::ShareTypeRole).toInt() == type) {
                return row;
            }
        }
        return -1;
    }

    void load(const QString &name)
    {
        model = std::make_unique<ShareModel>();
        model->setAccountState(state.data());
        model->setLocalPath(local.path() + QLatin1Char('/') + name);
        QVERIFY(Fixture::waitUntil([&] { return !model->fetchOngoing() && model->hasInitialShareFetchCompleted(); }));
    }

private slots:
    void init()
    {
        f = std::make_unique<Fixture>();
        // The account connects first (its check reads the server's capabilities
        // and would set up the encryption identity anew); then the identity and
        // the capabilities of this test are put in place.
        const QVariantMap sharing{{QStringLiteral("api_enabled"), true}, {QStringLiteral("default_permissions"), 31},
            {QStringLiteral("public"), QVariantMap{{QStringLiteral("enabled"), true}}}};
        f->server.setCapabilitiesOverride({{QStringLiteral("files_sharing"), sharing}});
        state = AccountStatePtr(new AccountState(f->account));
        QVERIFY(Fixture::waitUntil([&] { return state->isConnected(); }));
        f->account->setCapabilities(QVariantMap{
            {QStringLiteral("end-to-end-encryption"), QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}}},
            {QStringLiteral("files_sharing"), sharing}});
        E2eFolderTest::useIdentity(f->account->e2e(), QStringLiteral("alice"));
        f->makeTopLevel(QStringLiteral("enc"));
        f->api.setCertificate(QStringLiteral("bob"), E2eFixtures::read(QStringLiteral("bob.crt")));
        lookup = std::make_unique<Lookup>();
        SyncFolderRef folder;
        folder.cleanPath = local.path();
        folder.remotePath = QStringLiteral("/");
        folder.journal = f->journal.get();
        folder.account = f->account;
        lookup->list = {folder};
    }

    void cleanup()
    {
        model.reset();
        lookup.reset();
        state.reset();
        f.reset();
    }

    void secureFileDropLinkUserShareAndDeletion()
    {
        load(QStringLiteral("enc"));
        QVERIFY(model->isSecureFileDropSupportedFolder());
        QVERIFY(!model->isShareDisabledEncryptedFolder());
        QVERIFY(rowOf(Share::TypeSecureFileDropPlaceholderLink) >= 0);
        QCOMPARE(rowOf(Share::TypePlaceholderLink), -1);
        QCOMPARE(rowOf(Share::TypeInternalLink), -1);

        // The secure file drop link.
        f->server.clearRequests();
        model->createNewLinkShare();
        QVERIFY(Fixture::waitUntil([&] { return rowOf(Share::TypeLink) >= 0; }));
        const auto post = f->server.requests("POST").last();
        QVERIFY(post.body.contains("permissions=4"));
        QVERIFY(post.body.contains("shareType=3"));
        QCOMPARE(model->index(rowOf(Share::TypeLink)).data().toString(), QStringLiteral("Secure file drop link"));
        QCOMPARE(rowOf(Share::TypeSecureFileDropPlaceholderLink), -1);

        // A user share: the metadata first, then the share and a fresh list.
        f->server.clearRequests();
        model->createNewUserGroupShare(ShareePtr::create(QStringLiteral("bob"), QStringLiteral("Bob"), Sharee::User));
        QVERIFY(Fixture::waitUntil([&] { return rowOf(Share::TypeUser) >= 0; }));
        QStringList made = calls(f->server);
        QVERIFY2(made.indexOf(QStringLiteral("PUT meta-data")) >= 0, qPrintable(made.join(QStringLiteral(", "))));
        QVERIFY(made.indexOf(QStringLiteral("POST shares")) > made.indexOf(QStringLiteral("DELETE lock")));
        QCOMPARE(made.last(), QStringLiteral("GET shares"));
        QVERIFY(f->readMetadata(QStringLiteral("enc"))->folderUsers().contains(QStringLiteral("bob")));

        // Deleting it: bob leaves the metadata before the share goes.
        f->server.clearRequests();
        model->deleteShare(model->index(rowOf(Share::TypeUser)).data(ShareModel::ShareRole).value<SharePtr>());
        QVERIFY(Fixture::waitUntil([&] { return rowOf(Share::TypeUser) < 0; }));
        made = calls(f->server);
        QVERIFY2(made.indexOf(QStringLiteral("PUT meta-data")) >= 0, qPrintable(made.join(QStringLiteral(", "))));
        QVERIFY(made.indexOf(QStringLiteral("DELETE shares")) > made.indexOf(QStringLiteral("PUT meta-data")));
        QVERIFY(!f->readMetadata(QStringLiteral("enc"))->folderUsers().contains(QStringLiteral("bob")));

        // The link is deleted directly.
        f->server.clearRequests();
        model->deleteShare(model->index(rowOf(Share::TypeLink)).data(ShareModel::ShareRole).value<SharePtr>());
        QVERIFY(Fixture::waitUntil([&] { return rowOf(Share::TypeLink) < 0; }));
        QCOMPARE(calls(f->server), QStringList{QStringLiteral("DELETE shares")});
        QVERIFY(rowOf(Share::TypeSecureFileDropPlaceholderLink) >= 0);
    }

    // A folder inside the encrypted folder: no link row, and asking for a link sends nothing.
    void noLinkForAnItemInside()
    {
        const QString object = f->addItem(QStringLiteral("enc"), QStringLiteral("enc/sub"), QStringLiteral("enc"), true);
        QDir().mkpath(local.path() + QStringLiteral("/enc/sub"));
        load(QStringLiteral("enc/sub"));
        QVERIFY(model->isEncryptedItem());
        QVERIFY(model->isShareDisabledEncryptedFolder());
        QCOMPARE(rowOf(Share::TypePlaceholderLink), -1);
        QCOMPARE(rowOf(Share::TypeSecureFileDropPlaceholderLink), -1);
        QCOMPARE(rowOf(Share::TypeInternalLink), -1);
        f->server.clearRequests();
        model->createNewLinkShare();
        QCoreApplication::processEvents();
        QCOMPARE(f->server.requests("POST").size(), 0);
        Q_UNUSED(object)
    }
};

HALVIK_TEST_MAIN(TestEncryptedItemShares)
#include "test_encrypted_item_shares.moc"
