// The file details window of a synced file with five server tags, rendered
// with the tool tip of its hidden tags shown.
#include "filedetailsscene.h"
#include "sceneitems.h"

#include "common/syncjournaldb.h"
#include "devserver/shareroutes.h"
#include "gui/filedetails/filedetailsqml.h"
#include "gui/filedetails/syncfolderlookup.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>


using namespace FRW;

bool captureFileDetails(DevServer::Server &server, const QUrl &url, const QString &file)
{
    registerFileDetailsQmlTypes();
    server.model()->putFile(QStringLiteral("alice"), QStringLiteral("Quarterly report.odt"), QByteArray(48 * 1024, 'r'), 0);
    server.shares()->setTags(QStringLiteral("alice"), QStringLiteral("Quarterly report.odt"), {QStringLiteral("budget"), QStringLiteral("q3")},
        {QStringLiteral("finance"), QStringLiteral("draft"), QStringLiteral("internal")});

    ConnectedAccount connected(url);
    const AccountPtr account = connected.state->account();

    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/Quarterly report.odt");
    QFile local(path);
    if (!local.open(QIODevice::WriteOnly)) {
        return false;
    }
    local.write(QByteArray(48 * 1024, 'r'));
    local.close();
    SyncJournalDb journal(dir.path() + QStringLiteral("/.sync_scene.db"));
    SyncJournalFileRecord record;
    record._path = "Quarterly report.odt";
    record._type = ItemTypeFile;
    record._fileId = "00000017";
    record._etag = "e";
    record._lockstate._locked = true;
    record._lockstate._lockOwnerDisplayName = QStringLiteral("Bob B.");
    record._lockstate._lockTime = QDateTime::currentSecsSinceEpoch();
    record._lockstate._lockTimeout = 1800;
    if (!journal.setFileRecord(record)) {
        return false;
    }
    OneFolder folder;
    folder.ref.cleanPath = dir.path();
    folder.ref.remotePath = QStringLiteral("/");
    folder.ref.journal = &journal;
    folder.ref.account = account;
    SyncFolderLookup::setInstance(&folder);

    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("localPath"), path}, {QStringLiteral("programTitle"), QStringLiteral("Halvik Zizir")}});
    engine.load(QUrl(QStringLiteral("qrc:/qml/src/gui/filedetails/FileDetailsWindow.qml")));
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window) {
        SyncFolderLookup::setInstance(nullptr);
        return false;
    }
    window->show();
    QQuickItem *overflow = nullptr;
    if (waitUntil([&] { return (overflow = findItem(window->contentItem(), QStringLiteral("overflowTag"), true)) != nullptr; })) {
        if (QObject *toolTip = overflow->findChild<QObject *>(QStringLiteral("overflowToolTip"))) {
            toolTip->setProperty("visible", true);
        }
    }
    settle([] { return true; });
    const bool saved = save(window, file);
    window->close();
    SyncFolderLookup::setInstance(nullptr);
    return saved;
}
