#pragma once
// Shared set-up of the file details and sharing tests: the development server
// with alice and her account, sync folders as the folder manager would hand
// them over (each with a real journal), and the sharing requests on the wire.

#include "guifixture.h"

#include "common/syncjournaldb.h"
#include "devserver/shareroutes.h"
#include "gui/account/accountstate.h"
#include "gui/filedetails/syncfolderlookup.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QUrlQuery>

#include <memory>

namespace FileDetailsTest {

inline const QString sharesPath = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares");
inline const QString shareesPath = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/sharees");

// Sync folders with their own journals in a temporary directory; each notes
// how often it was asked to sync soon.
struct Folders : FRW::SyncFolderLookup
{
    struct Entry
    {
        FRW::SyncFolderRef ref;
        std::unique_ptr<FRW::SyncJournalDb> journal;
        int scheduled = 0;
    };

    QTemporaryDir dir;
    std::vector<std::unique_ptr<Entry>> entries;

    Folders() { setInstance(this); }
    ~Folders() override { setInstance(nullptr); }

    Entry &add(const QString &localName, const QString &remotePath, FRW::AccountState *state, FRW::Vfs *vfs = nullptr)
    {
        auto entry = std::make_unique<Entry>();
        const QString local = dir.path() + QLatin1Char('/') + localName;
        QDir().mkpath(local);
        entry->journal = std::make_unique<FRW::SyncJournalDb>(dir.path() + QStringLiteral("/.sync_") + localName + QStringLiteral(".db"));
        entry->ref.cleanPath = local;
        entry->ref.remotePath = remotePath;
        entry->ref.journal = entry->journal.get();
        entry->ref.accountState = state;
        entry->ref.account = state ? state->account() : FRW::AccountPtr();
        entry->ref.vfs = vfs;
        Entry *raw = entry.get();
        entry->ref.scheduleSoon = [raw] { ++raw->scheduled; };
        entries.push_back(std::move(entry));
        return *raw;
    }

    QList<FRW::SyncFolderRef> folders() const override
    {
        QList<FRW::SyncFolderRef> out;
        for (const auto &e : entries) {
            out.append(e->ref);
        }
        return out;
    }
};

// A journal row for a path of a folder.
inline void addRecord(Folders::Entry &folder, const QString &path, const QByteArray &fileId, ItemType type = ItemTypeFile)
{
    FRW::SyncJournalFileRecord record;
    record._path = path.toUtf8();
    record._fileId = fileId;
    record._type = type;
    record._etag = "etag";
    record._modtime = 1;
    QVERIFY(folder.journal->setFileRecord(record));
}

// The sharing switches of the capabilities; "public" and "sharebymail" parts as given.
inline QVariantMap sharingCapabilities(const QVariantMap &publicPart = {}, const QVariantMap &extra = {})
{
    QVariantMap publicSharing = publicPart;
    publicSharing.insert(QStringLiteral("enabled"), true);
    QVariantMap sharing{{QStringLiteral("api_enabled"), true}, {QStringLiteral("resharing"), true}, {QStringLiteral("public"), publicSharing}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
        sharing.insert(it.key(), it.value());
    }
    return QVariantMap{{QStringLiteral("files_sharing"), sharing}};
}

struct Fixture
{
    GuiTest::ProgramFolders programFolders;
    GuiTest::Server server;
    FRW::AccountPtr account = GuiTest::webflowAccount(server.url());
    // As the program has it: registered and connected, credentials fetched.
    FRW::AccountStatePtr state{FRW::AccountManager::instance()->addAccount(account)};

    Fixture()
    {
        if (!QTest::qWaitFor([&] { return state->isConnected(); }, 20000)) {
            qWarning() << "the account did not connect";
        }
        server.server.clearRequests();
    }

    ~Fixture() { FRW::AccountManager::instance()->shutdown(); }

    DevServer::ShareRoutes &shares() { return *server.server.shares(); }

    QList<DevServer::RecordedRequest> shareRequests() const
    {
        QList<DevServer::RecordedRequest> out;
        for (const auto &r : server.server.requests()) {
            if (r.path.startsWith(sharesPath) || r.path.startsWith(shareesPath)) {
                out.append(r);
            }
        }
        return out;
    }

    // "VERB path" of every sharing request, path relative to the shares endpoint.
    QStringList shareCalls() const
    {
        QStringList out;
        for (const auto &r : shareRequests()) {
            out.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + QString(r.path).remove(sharesPath).remove(shareesPath));
        }
        return out;
    }

    // The fields of a request: its query for GET, its form body otherwise.
    static QMap<QString, QString> fields(const DevServer::RecordedRequest &request)
    {
        QMap<QString, QString> out;
        const QByteArray text = request.method == "GET" ? request.query : request.body;
        for (const QByteArray &pair : text.split('&')) {
            if (pair.isEmpty()) {
                continue;
            }
            const qsizetype eq = pair.indexOf('=');
            QByteArray key = pair.left(eq);
            QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
            key.replace('+', ' ');
            value.replace('+', ' ');
            out.insert(QUrl::fromPercentEncoding(key), QUrl::fromPercentEncoding(value));
        }
        out.remove(QStringLiteral("format"));
        return out;
    }

    bool waitForRequests(int count, int timeoutMs = 20000) const
    {
        return QTest::qWaitFor([&] { return shareRequests().size() >= count; }, timeoutMs);
    }
};

}
