// The file details window of a synced file with five server tags and two
// activities, rendered with the tool tip of its hidden tags shown.
#include "filedetailsscene.h"
#include "sceneitems.h"

#include "common/syncjournaldb.h"
#include "devserver/shareroutes.h"
#include "gui/ferrowgui.h"
#include "gui/filedetails/filedetailsqml.h"
#include "gui/filedetails/syncfolderlookup.h"
#include "gui/tray/trayqml.h"

#include <QtCore/QFile>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>


using namespace FRW;

bool captureFileDetails(DevServer::Server &server, const QUrl &url, const QString &file)
{
    // The QML types have to be known before the window's file is loaded further down.
    FerrowGui::registerQmlTypes();
    // The server's file and the local one written below have the same size and the same bytes, so
    // the two sides agree.
    server.model()->putFile(QStringLiteral("alice"), QStringLiteral("Quarterly report.odt"), QByteArray(48 * 1024, 'r'), 0);
    // Two lists of tags, two and three names long, together make the five that are too many to
    // show at once.
    server.shares()->setTags(QStringLiteral("alice"), QStringLiteral("Quarterly report.odt"), {QStringLiteral("budget"), QStringLiteral("q3")},
        {QStringLiteral("finance"), QStringLiteral("draft"), QStringLiteral("internal")});

    // Set before the account is made, so that the capabilities it receives already announce the
    // activity interface.
    server.setCapabilitiesOverride(
        {{QStringLiteral("activity"), QVariantMap{{QStringLiteral("apiv2"), QVariantList{QStringLiteral("filters")}}}}});
    ConnectedAccount connected(url);
    const AccountPtr account = connected.state->account();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QList<std::pair<int, QString>> activities{{1, QStringLiteral("You created Quarterly report.odt")},
        {2, QStringLiteral("Bob B. changed Quarterly report.odt")}};
    for (const auto &[id, subject] : activities) {
        // Activities are filed under the number 17, the same number as in the journal record's
        // "00000017" below. Their times follow from the id: activity 1 lies 3600 * 2 seconds back,
        // which is two hours, and activity 2 one hour.
        server.shares()->addFileActivity(QStringLiteral("alice"), 17,
            QJsonObject{{QStringLiteral("activity_id"), id}, {QStringLiteral("subject"), subject}, {QStringLiteral("object_type"), QStringLiteral("files")},
                {QStringLiteral("datetime"), now.addSecs(-3600 * (3 - id)).toString(Qt::ISODate)}});
    }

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
    // The file is shown as locked by someone else. The lock starts now and runs for 1800 seconds,
    // so it is still in force when the picture is taken.
    record._lockstate._locked = true;
    record._lockstate._lockOwnerDisplayName = QStringLiteral("Bob B.");
    record._lockstate._lockTime = QDateTime::currentSecsSinceEpoch();
    record._lockstate._lockTimeout = 1800;
    if (!journal.setFileRecord(record)) {
        return false;
    }
    // Stands in for the program's sync folders: it answers with one folder, made of the temporary
    // directory, the journal and the account.
    OneFolder folder;
    folder.ref.cleanPath = dir.path();
    folder.ref.remotePath = QStringLiteral("/");
    folder.ref.journal = &journal;
    folder.ref.accountState = connected.state.data();
    folder.ref.account = account;
    // The lookup keeps a plain pointer to a local object, so each way out of the function from
    // here on has to set it back to null.
    SyncFolderLookup::setInstance(&folder);

    QQmlApplicationEngine engine;
    // As the tray's engine: the file's type icon comes from "tray-image-provider".
    prepareTrayQmlEngine(&engine);
    // Initial properties take effect only when they are set before load().
    engine.setInitialProperties({{QStringLiteral("localPath"), path}, {QStringLiteral("accountState"), QVariant::fromValue(connected.state.data())}, {QStringLiteral("programTitle"), QStringLiteral("Halvik Zizir")}});
    engine.load(QUrl(QStringLiteral("qrc:/qml/src/gui/filedetails/FileDetailsWindow.qml")));
    // The list of root objects is empty when the QML could not be loaded, so it is checked before
    // its first entry is read.
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window) {
        SyncFolderLookup::setInstance(nullptr);
        return false;
    }
    window->show();
    QQuickItem *overflow = nullptr;
    // The item comes into being after the tags have arrived, and the condition keeps the pointer
    // it finds. If it does not come in time, the picture is taken without the tool tip.
    if (waitUntil([&] { return (overflow = findItem(window->contentItem(), QStringLiteral("overflowTag"), true)) != nullptr; })) {
        if (QObject *toolTip = overflow->findChild<QObject *>(QStringLiteral("overflowToolTip"))) {
            toolTip->setProperty("visible", true);
        }
    }
    waitUntil([&] {
        QQuickItem *list = findItem(window->contentItem(), QStringLiteral("fileActivityView"), true);
        // Two is the number of activities added above, so the list is complete at this point.
        return list && list->property("count").toInt() == 2;
    });
    settle([] { return true; });
    const bool saved = save(window, file);
    window->close();
    SyncFolderLookup::setInstance(nullptr);
    return saved;
}
