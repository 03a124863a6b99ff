#pragma once
// Encrypted folders on the development server for propagation tests: alice's
// identity, the end-to-end encryption API, and helpers that build an encrypted
// top-level folder with files and nested folders on the server (metadata and
// objects under random names) and the journal rows an earlier run left.

#include "testutils/e2efolderfixture.h"
#include "testutils/propagationfixture.h"

#include "libsync/e2e/encryptedfoldermetadatahandler.h"
#include "libsync/e2e/encryptionhelper.h"

namespace E2ePropagationTest {

using Handler = FRW::EncryptedFolderMetadataHandler;

struct Fixture : PropagationTest::Run
{
    DevServer::EndToEndEncryptionApi api{&server};
    // The journal status of encrypted folders made by the helpers.
    FRW::EncryptionStatusEnums::JournalDbEncryptionStatus folderStatus =
        FRW::EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;

    explicit Fixture(const QString &apiVersion = QStringLiteral("2.0"))
    {
        account->setId(QStringLiteral("1"));
        E2eFolderTest::setApiVersion(account, apiVersion);
        E2eFolderTest::useIdentity(account->e2e(), QStringLiteral("alice"));
    }

    // Runs one metadata exchange: fetch, let change() alter the metadata, upload.
    // topLevel empty: path is itself a top-level folder. False on any failure.
    bool changeMetadata(const QString &path, const QString &topLevel,
        const std::function<void(FRW::FolderMetadata &)> &change = {})
    {
        Handler handler(account, path, QStringLiteral("/"), journal.get(), topLevel.isEmpty() ? path : topLevel);
        int fetched = 0;
        int uploaded = 0;
        QObject::connect(&handler, &Handler::fetchFinished, [&](int code) { fetched = code; });
        QObject::connect(&handler, &Handler::uploadFinished, [&](int code) { uploaded = code; });
        handler.fetchMetadata(Handler::FetchMode::AllowEmptyMetadata);
        if (!waitUntil([&] { return fetched != 0; }) || fetched != 200)
            return false;
        if (change)
            change(*handler.folderMetadata());
        handler.uploadMetadata(Handler::UploadMode::DoNotKeepLock);
        return waitUntil([&] { return uploaded != 0; }) && uploaded == 200;
    }

    template<typename Predicate>
    static bool waitUntil(Predicate done, int timeoutMs = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    QByteArray idOf(const QString &path) const
    {
        const auto *node = model.node(QStringLiteral("alice"), path);
        return node ? QByteArray::number(node->fileId) : QByteArray();
    }

    // A journal row of an encrypted item.
    void putEncryptedRecord(const QString &path, ItemType type, const QString &mangledName, bool encryptedFolder)
    {
        FRW::SyncJournalFileRecord rec;
        rec._path = path.toUtf8();
        rec._type = type;
        rec._etag = "e1";
        const auto *node = model.node(QStringLiteral("alice"), mangledName.isEmpty() ? path : mangledName);
        rec._fileId = node ? model.formatFileId(node->fileId).toLatin1() : QByteArray("id");
        rec._modtime = 1700000000;
        rec._remotePerm = FRW::RemotePermissions::fromDbValue("WDNVCKR");
        rec._e2eMangledName = mangledName.toUtf8();
        if (encryptedFolder)
            rec._e2eEncryptionStatus = folderStatus;
        QVERIFY(journal->setFileRecord(rec));
    }

    // An encrypted top-level folder with its (empty) metadata and journal row.
    void makeTopLevel(const QString &name)
    {
        DevServer::Node *node = nullptr;
        model.mkdir(QStringLiteral("alice"), name, &node);
        QVERIFY(node);
        node->isEncrypted = true;
        putEncryptedRecord(name, ItemTypeDirectory, QString(), true);
        QVERIFY(changeMetadata(name, QString()));
    }

    // A file or folder inside the encrypted folder whose server path is
    // serverParent (plain name for a top-level folder, then object names),
    // and whose plain path is plainPath. Returns the server path.
    QString addItem(const QString &serverParent, const QString &plainPath, const QString &topLevel, bool isDirectory)
    {
        const QString objectName = QString::fromLatin1(FRW::EncryptionHelper::generateRandomFilename());
        const QString serverPath = serverParent + QLatin1Char('/') + objectName;
        if (isDirectory) {
            DevServer::Node *node = nullptr;
            model.mkdir(QStringLiteral("alice"), serverPath, &node);
            node->isEncrypted = true;
        } else {
            model.putFile(QStringLiteral("alice"), serverPath, "ciphertext of " + plainPath.toUtf8(), 1700000000);
        }
        FRW::FolderMetadata::EncryptedFile entry;
        entry.originalFilename = plainPath.section(QLatin1Char('/'), -1);
        entry.encryptedFilename = objectName;
        entry.mimetype = isDirectory ? QByteArray("httpd/unix-directory") : QByteArray("text/plain");
        entry.encryptionKey = FRW::EncryptionHelper::generateRandom(16);
        entry.initializationVector = FRW::EncryptionHelper::generateRandom(16);
        entry.authenticationTag = FRW::EncryptionHelper::generateRandom(16);
        const bool parentIsTopLevel = serverParent == topLevel;
        [&] {
            QVERIFY(changeMetadata(serverParent, parentIsTopLevel ? QString() : topLevel,
                [&](FRW::FolderMetadata &m) { QVERIFY(m.addEncryptedFile(entry)); }));
        }();
        putEncryptedRecord(plainPath, isDirectory ? ItemTypeDirectory : ItemTypeFile, serverPath, isDirectory);
        if (isDirectory) {
            [&] { QVERIFY(changeMetadata(serverPath, topLevel)); }();
        }
        return serverPath;
    }

    // The metadata of a folder as a fresh read sees it; null when unreadable.
    QSharedPointer<FRW::FolderMetadata> readMetadata(const QString &serverPath, const QString &topLevel = QString())
    {
        auto *handler = new Handler(account, serverPath, QStringLiteral("/"), journal.get(), topLevel.isEmpty() ? serverPath : topLevel);
        int fetched = 0;
        QObject::connect(handler, &Handler::fetchFinished, [&](int code) { fetched = code; });
        handler->fetchMetadata(Handler::FetchMode::NonEmptyMetadata);
        waitUntil([&] { return fetched != 0; });
        auto metadata = fetched == 200 ? handler->folderMetadata() : QSharedPointer<FRW::FolderMetadata>();
        handler->deleteLater();
        return metadata;
    }

    QStringList fileNames(const QSharedPointer<FRW::FolderMetadata> &metadata) const
    {
        QStringList names;
        if (metadata) {
            for (const auto &f : metadata->files())
                names.append(f.originalFilename);
        }
        names.sort();
        return names;
    }

    // The end-to-end API and WebDAV requests, as "VERB resource" (API) or
    // "VERB path" (WebDAV, relative to alice's root).
    QStringList calls() const
    {
        QStringList out;
        const QString davPrefix = QStringLiteral("/remote.php/dav/files/alice");
        for (const auto &r : server.requests()) {
            const int at = r.path.indexOf(QStringLiteral("/end_to_end_encryption/api/"));
            if (at >= 0) {
                const QString rest = r.path.mid(at + int(qstrlen("/end_to_end_encryption/api/")) + 3);
                out.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + rest.section(QLatin1Char('/'), 0, 0));
            } else if (r.path.startsWith(davPrefix)) {
                out.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path.mid(davPrefix.size()));
            }
        }
        return out;
    }

    DevServer::Fault fault(const QByteArray &method, const QString &path, int status, int times = -1) const
    {
        DevServer::Fault f;
        f.method = method;
        f.path = path;
        f.status = status;
        f.times = times;
        return f;
    }

    static QString apiPath(const QString &resource, const QByteArray &id)
    {
        return QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/") + resource + QLatin1Char('/') + QString::fromLatin1(id);
    }
};

}
