#pragma once
// Whole sync runs against the development server with end-to-end encryption on: the
// account's identity, encrypted folders made on the server, and further devices.

#include "testutils/e2efolderfixture.h"
#include "testutils/syncfixture.h"

#include "devserver/e2ehandlers.h"

#include <QtCore/QVariantMap>
#include <QtTest/QTest>

namespace SyncTest {

struct EncryptedSyncFixture : SyncFixture
{
    DevServer::EndToEndEncryptionApi api{&server};
    QByteArray folderId; // of the folder makeEncryptedFolder made last

    explicit EncryptedSyncFixture(Transport transport = Transport::InProcess, const QString &apiVersion = QStringLiteral("2.0"))
        : SyncFixture(transport)
    {
        auto caps = server.capabilities().value(QStringLiteral("capabilities")).toObject().toVariantMap();
        caps.insert(QStringLiteral("end-to-end-encryption"),
            QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), apiVersion}});
        account->setCapabilities(caps);
        E2eFolderTest::useIdentity(account->e2e(), QStringLiteral("alice"));
    }

    // An encrypted folder on the server, still without metadata.
    void makeEncryptedFolder(const QString &path)
    {
        DevServer::Node *node = nullptr;
        QVERIFY(model.mkdir(user, path, &node).ok());
        QVERIFY(node);
        node->isEncrypted = true;
        folderId = QByteArray::number(node->fileId);
    }

    // Starts over with a new local folder and journal: a second device of the same user.
    void newDevice(const QString &name)
    {
        engine.reset();
        journal = std::make_unique<FRW::SyncJournalDb>(tempDir.path() + QStringLiteral("/.sync_") + name + QStringLiteral(".db"));
        localPath = tempDir.path() + QLatin1Char('/') + name + QLatin1Char('/');
        QDir().mkpath(localPath);
        makeEngine();
    }
};

}
