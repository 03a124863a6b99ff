#pragma once
// A sync folder in Cloud Files mode against the development server: the
// fixture's engine runs with a Cloud Files plug-in object (loaded from the
// plug-in, or made directly), started the way a folder starts it, and the
// checks that compare placeholders, server files and journal rows.

#include "cfapitestutils.h"
#include "testutils/syncfixture.h"

#include "common/vfs.h"
#include <QtCore/QDirIterator>

#include <sys/xattr.h>

namespace CfApiTest {

using FRW::PinState;
using FRW::SyncJournalDb;
using FRW::SyncJournalFileRecord;
using FRW::Vfs;
using FRW::VfsSetupParams;

struct PlaceholderInfo
{
    bool exists = false;
    CF_PIN_STATE pin = CF_PIN_STATE_UNSPECIFIED;
    bool inSync = false;
    QByteArray identity;
};

inline PlaceholderInfo placeholderInfo(const QString &path)
{
    PlaceholderInfo out;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (CfOpenFileWithOplock(path.toStdU16String().c_str(), CF_OPEN_FILE_FLAG_NONE, &handle) != S_OK)
        return out;
    alignas(8) char buffer[512] = {};
    DWORD length = 0;
    if (CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_BASIC, buffer, sizeof(buffer), &length) == S_OK) {
        const auto *info = reinterpret_cast<const CF_PLACEHOLDER_BASIC_INFO *>(buffer);
        out.exists = true;
        out.pin = info->PinState;
        out.inSync = info->InSyncState == CF_IN_SYNC_STATE_IN_SYNC;
        out.identity = QByteArray(reinterpret_cast<const char *>(info->FileIdentity), int(info->FileIdentityLength));
    }
    CfCloseHandle(handle);
    return out;
}

// A sync folder in Cloud Files mode: the fixture's engine runs with the
// plug-in object that makeVfs gives, started the way a folder starts it.
struct CfApiFolder : SyncTest::SyncFixture
{
    using MakeVfs = std::function<Vfs *()>;
    PrivateRegistry registry;
    MakeVfs makeVfs;
    QSharedPointer<Vfs> vfs;

    explicit CfApiFolder(MakeVfs make, SyncTest::Transport transport = SyncTest::Transport::InProcess)
        : SyncFixture(transport)
        , makeVfs(std::move(make))
    {
        startVfs();
    }

    ~CfApiFolder()
    {
        engine.reset();
        if (vfs)
            vfs->stop();
    }

    // A new plug-in object and engine, as when the program starts again.
    void startVfs()
    {
        engine.reset();
        if (vfs)
            vfs->stop();
        vfs.reset(makeVfs());
        QVERIFY(vfs);
        VfsSetupParams params;
        params.localPath = localPath;
        params.displayName = QStringLiteral("Halvik Zizir");
        params.alias = QStringLiteral("1");
        params.navigationPaneClsid = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
        params.remotePath = QStringLiteral("/");
        params.account = account;
        params.journal = journal.get();
        params.providerName = providerName;
        params.providerVersion = QStringLiteral("1.0");
        vfs->start(params);
        FRW::SyncOptions options;
        options._vfs = vfs;
        makeEngine(options);
    }

    // In this mode a run that finds a local removal stops after discovery and
    // asks for another run, which the folder starts at once.
    bool sync()
    {
        const bool ok = SyncFixture::sync();
        if (!ok && syncErrors.isEmpty() && engine->isAnotherSyncNeeded() == FRW::FollowUpLater)
            return SyncFixture::sync();
        return ok;
    }

    bool pin(const QString &path, PinState state) { return vfs->setPinState(path, state); }
    bool dehydrated(const QString &path) const { return vfs->isDehydratedPlaceholder(local(path)); }
    PlaceholderInfo info(const QString &path) const { return placeholderInfo(local(path)); }

    const DevServer::Node *serverNode(const QString &path) const { return model.node(SyncTest::user, path); }

    static QByteArray cloudState(const QString &path)
    {
        char buffer[128] = {};
        const ssize_t n = lgetxattr(QFile::encodeName(path).constData(), "user.halvik.cf.state", buffer, sizeof(buffer));
        return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
    }

    // Every local entry with its size, time, cloud state and (for hydrated
    // files) data, and every journal row: a run with nothing to do keeps it.
    QStringList snapshot() const
    {
        QStringList lines;
        QDirIterator it(localPath, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QString relative = it.filePath().mid(localPath.size());
            if (relative.startsWith(QLatin1String(".sync_")))
                continue; // the journal, when it lives in the folder
            const bool isFile = it.fileInfo().isFile();
            lines << QStringLiteral("local %1 %2 %3 %4 %5")
                         .arg(relative)
                         .arg(isFile ? it.fileInfo().size() : -1)
                         .arg(isFile ? localMtime(relative) : 0)
                         .arg(QString::fromLatin1(cloudState(it.filePath())))
                         .arg(isFile && !dehydrated(relative) ? QString::fromLatin1(localData(relative).toHex()) : QString());
        }
        lines << journalRows();
        lines.sort();
        return lines;
    }

    // Empty when the local tree, the server tree and the journal agree, a
    // dehydrated placeholder standing for its server file and a folder not
    // yet listed for its whole subtree; else what differs.
    QString differences() const
    {
        QStringList problems;
        QSet<QString> localPaths;
        QDirIterator it(localPath, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QString relative = it.filePath().mid(localPath.size());
            if (relative.startsWith(QLatin1String(".sync_")))
                continue;
            localPaths.insert(relative);
            const auto *n = serverNode(relative);
            const auto rec = record(relative);
            if (!n) {
                problems << QStringLiteral("only local: %1").arg(relative);
                continue;
            }
            if (!rec.isValid()) {
                problems << QStringLiteral("no journal record: %1").arg(relative);
                continue;
            }
            if (!info(relative).exists) {
                problems << QStringLiteral("no placeholder: %1").arg(relative);
            }
            if (n->isDir) {
                if (!it.fileInfo().isDir() || !rec.isDirectory())
                    problems << QStringLiteral("type differs: %1").arg(relative);
                continue;
            }
            if (rec._etag != n->etag)
                problems << QStringLiteral("journal ETag differs: %1").arg(relative);
            if (it.fileInfo().size() != n->size || rec._fileSize != n->size)
                problems << QStringLiteral("size differs: %1").arg(relative);
            if (localMtime(relative) != n->mtime || rec._modtime != n->mtime)
                problems << QStringLiteral("time differs: %1").arg(relative);
            if (dehydrated(relative)) {
                if (!rec.isVirtualFile())
                    problems << QStringLiteral("journal type %1 of a dehydrated file: %2").arg(int(rec._type)).arg(relative);
            } else if (rec._type != ItemTypeFile || localData(relative) != model.readFile(SyncTest::user, n)) {
                problems << QStringLiteral("content or journal type differs: %1").arg(relative);
            }
        }
        std::function<void(const DevServer::Node *)> walk = [&](const DevServer::Node *n) {
            for (const auto *child : n->children) {
                if (!localPaths.contains(child->path)) {
                    problems << QStringLiteral("only on the server: %1").arg(child->path);
                } else if (child->isDir && record(child->path)._type != ItemTypeVirtualDirectory) {
                    walk(child);
                }
            }
        };
        walk(serverNode(QString()));
        const_cast<SyncJournalDb *>(journal.get())->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
            if (!localPaths.contains(rec.path()))
                problems << QStringLiteral("stale journal record: %1").arg(rec.path());
        });
        return problems.join(QLatin1Char('\n'));
    }
};

}
