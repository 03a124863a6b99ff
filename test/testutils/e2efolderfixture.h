#pragma once
// Shared set-up of the encrypted-folder tests: the development server on
// loopback HTTP with its end-to-end encryption API, an account of alice with a
// fixed identity (certificate, key, mnemonic) and a journal in a temporary folder.

#include "testutils/e2efixtures.h"
#include "testutils/networkjobfixture.h"

#include "common/syncjournaldb.h"
#include "devserver/e2ehandlers.h"
#include "libsync/account/account.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/e2e/foldermetadata.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>

namespace E2eFolderTest {

inline const QString mnemonic = QStringLiteral("abandon ability able about above absent absorb abstract absurd abuse access accident");

// Gives an identity a software certificate and its key.
inline void useIdentity(FRW::ClientSideEncryption *identity, const QString &name)
{
    identity->setPrivateKey(E2eFixtures::read(name + QStringLiteral(".key")));
    identity->setCertificate(E2eFixtures::certificate(name));
    identity->setMnemonic(mnemonic);
}

inline void setApiVersion(const FRW::AccountPtr &account, const QString &version)
{
    account->setCapabilities(QVariantMap{{QStringLiteral("end-to-end-encryption"),
        QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), version}}}});
}

// The reply of a metadata fetch: the document inside the server's OCS envelope.
inline QByteArray envelope(const QByteArray &document)
{
    const QJsonObject data{{QStringLiteral("meta-data"), QString::fromUtf8(document)}};
    const QJsonObject ocs{{QStringLiteral("data"), data}};
    return QJsonDocument(QJsonObject{{QStringLiteral("ocs"), ocs}}).toJson(QJsonDocument::Compact);
}

// Waits for the set-up of a metadata object; false when it never ended.
inline bool waitForSetup(FRW::FolderMetadata &metadata)
{
    QSignalSpy spy(&metadata, &FRW::FolderMetadata::setupComplete);
    return NetworkJobTest::waitFor(spy);
}

struct Fixture : NetworkJobTest::Fixture
{
    DevServer::EndToEndEncryptionApi api{&server};
    QTemporaryDir dir;
    FRW::SyncJournalDb journal{dir.filePath(QStringLiteral("journal.db"))};

    explicit Fixture(const QString &apiVersion = QStringLiteral("2.0"))
    {
        account->setId(QStringLiteral("1"));
        setApiVersion(account, apiVersion);
        useIdentity(account->e2e(), QStringLiteral("alice"));
    }

    // A folder of alice on the server; its file id as the API addresses it.
    QByteArray makeFolder(const QString &path)
    {
        DevServer::Node *node = nullptr;
        model.mkdir(QStringLiteral("alice"), path, &node);
        return node ? QByteArray::number(node->fileId) : QByteArray();
    }

    // The end-to-end API requests sent, as "VERB resource" with the part after "/api/vN/".
    QStringList apiCalls() const
    {
        QStringList calls;
        for (const auto &r : server.requests()) {
            if (r.method == "PROPFIND") {
                calls.append(QStringLiteral("PROPFIND"));
                continue;
            }
            const int at = r.path.indexOf(QStringLiteral("/end_to_end_encryption/api/"));
            if (at < 0)
                continue;
            const QString rest = r.path.mid(at + int(qstrlen("/end_to_end_encryption/api/")) + 3);
            calls.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + rest.section(QLatin1Char('/'), 0, 0));
        }
        return calls;
    }

    DevServer::RecordedRequest lastRequest(const QByteArray &method, const QString &resource) const
    {
        const auto all = server.requests(method);
        for (auto it = all.crbegin(); it != all.crend(); ++it) {
            if (it->path.contains(QStringLiteral("/api/v")) && it->path.contains(QLatin1Char('/') + resource + QLatin1Char('/')))
                return *it;
        }
        return {};
    }
};

}
