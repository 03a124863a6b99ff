/*
 * Builds, in one constructor, a development server with four declared file actions, an account
 * connected to it, and a sync folder with three files on disk. Two of the files get a journal
 * record with a file id, the third gets none. A test sets the replies it wants on the server,
 * takes a model for one file from open(), runs a row, and reads back what reached the server with
 * actionRequests(). The order in the constructor matters: the actions first, then the connection,
 * then the folder, which needs the account state.
 */
#pragma once
// Alice's account over loopback HTTP with file actions declared by the
// server, and one sync folder of the real folder manager whose journal knows
// a text file and an image.

#include "devserveraccount.h"

#include "common/syncjournaldb.h"
#include "devserver/governanceroutes.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/integration/fileactionsmodel.h"

#include <QtTest/QTest>

namespace FileActionsTest {

inline const QString convertPath = QStringLiteral("/ocs/v2.php/apps/assistant/convert/{fileId}/{fileId}");
inline const QString summarisePath = QStringLiteral("/ocs/v2.php/apps/assistant/summarise");
inline const QString oldApiPath = QStringLiteral("/ocs/v1.php/apps/legacy/touch");

// Members are built in the order they stand and destroyed in reverse: server takes the address of
// model, and local is made from dir.path(), so neither may move above what it uses.
struct Fixture
{
    GuiTest::ProgramFolders program;
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    std::unique_ptr<DevServer::HttpServer> http;
    FRW::AccountStatePtr state;
    FRW::FolderMan folderMan;
    QTemporaryDir dir;
    QString local = dir.path() + QStringLiteral("/Sync");
    FRW::Folder *folder = nullptr;

    Fixture()
    {
        auto *routes = server.governance();
        // The path holds {fileId} twice, so both places must be filled, and "other" is a parameter
        // the client does not fill. The model tests expect fileId and then filePath, not the order
        // declared here.
        routes->addFileAction({QStringLiteral("assistant"), QStringLiteral("Convert to PDF"), convertPath, QStringLiteral("POST"),
            QStringLiteral("/apps/assistant/img/convert.svg"), QStringLiteral("text/plain"),
            {QStringLiteral("filePath"), QStringLiteral("other"), QStringLiteral("fileId")}});
        routes->addFileAction({QStringLiteral("assistant"), QStringLiteral("Summarise"), summarisePath, QStringLiteral("post"), QString(),
            QStringLiteral("text/plain"), {QStringLiteral("fileId")}});
        routes->addFileAction({QStringLiteral("legacy"), QStringLiteral("Touch"), oldApiPath, QString(), QStringLiteral("@other.host/x.svg"),
            QStringLiteral("text/plain"), {}});
        routes->addFileAction({QStringLiteral("photos"), QStringLiteral("Rotate"), QStringLiteral("/ocs/v2.php/apps/photos/rotate"),
            QStringLiteral("PUT"), QString(), QStringLiteral("image/png"), {}});
        GuiTest::connectAlice(model, server, http, SyncTest::Transport::Http, state);

        QDir().mkpath(local);
        FRW::FolderDefinition d;
        d.alias = QStringLiteral("1");
        d.localPath = local;
        d.targetPath = QStringLiteral("/Documents");
        d.journalPath = d.defaultJournalPath(state->account());
        folder = folderMan.addFolderInternal(d, state.data(), std::make_unique<FRW::VfsOff>());
        addFile(QStringLiteral("notes.txt"), "00000042hz", "plain words\n");
        addFile(QStringLiteral("sub/photo.png"), "00000043hz", QByteArray("\x89PNG\r\n\x1a\n", 8));
        addFile(QStringLiteral("unknown.txt"), QByteArray(), "no id yet\n");
    }
    ~Fixture()
    {
        // The folders go while the account state and the temporary directory still exist; the
        // members are destroyed after this body.
        folderMan.unloadAndDeleteAllFolders();
        FRW::AccountManager::instance()->removeAccountState(state.data());
    }

    void addFile(const QString &relative, const QByteArray &fileId, const QByteArray &content)
    {
        const QString path = local + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        // The file stays on disk without a journal record, so a model opened on it finds no id.
        if (fileId.isEmpty()) {
            return;
        }
        FRW::SyncJournalFileRecord record;
        record._path = relative.toUtf8();
        record._type = ItemTypeFile;
        record._fileId = fileId;
        record._etag = "e";
        record._modtime = 1;
        QVERIFY(folder->journalDb()->setFileRecord(record));
    }

    QString accountUrl() const { return state->account()->url().toString(); }

    // The model as the window sets it up: account state, path, empty id and item path.
    std::unique_ptr<FRW::FileActionsModel> open(const QString &relative) const
    {
        auto model = std::make_unique<FRW::FileActionsModel>();
        model->setAccountState(state.data());
        model->setLocalPath(local + QLatin1Char('/') + relative);
        // An empty id set after the path does not wipe the one found in the journal: notes.txt
        // still reports 00000042hz.
        model->setFileId(QByteArray());
        model->setRemoteItemPath(QString());
        return model;
    }

    QList<DevServer::RecordedRequest> actionRequests() const
    {
        QList<DevServer::RecordedRequest> out;
        // Requests to other paths, such as those of the connection, are left out; the order is
        // kept, so the first entry is the first action run.
        for (const auto &r : server.requests()) {
            if (r.path.contains(QLatin1String("/apps/assistant/")) || r.path.contains(QLatin1String("/apps/legacy/"))
                || r.path.contains(QLatin1String("/apps/photos/"))) {
                out.append(r);
            }
        }
        return out;
    }
};

}
