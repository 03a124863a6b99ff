// Scenes of the governance labels dialog and the file actions window, each
// against alice's account on the development server.
#include "integrationscenes.h"
#include "sceneitems.h"

#include "common/syncjournaldb.h"
#include "devserver/governanceroutes.h"
#include "devserver/servermodel.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/governance/governanceqml.h"
#include "gui/integration/integrationqml.h"
#include "gui/tray/trayqml.h"

#include <QtCore/QAbstractItemModel>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>

#include <utility>

using namespace FRW;

namespace {

// The reply in captureFileActions is registered under this path with {fileId} replaced by
// 00000042hz, so a change here has to be made there too.
const QString convertPath = QStringLiteral("/ocs/v2.php/apps/pdfconverter/convert/{fileId}");

// Returns null when the QML gives no root object or the root is not a QQuickWindow. The window
// belongs to the engine, so callers keep the engine alive for as long as they use the pointer.
QQuickWindow *load(QQmlApplicationEngine &engine, const QString &qml, const QVariantMap &properties)
{
    prepareTrayQmlEngine(&engine);
    // Initial properties reach the root object while it is created, so they have to be set before
    // load().
    engine.setInitialProperties(properties);
    engine.load(QUrl(qml));
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (window) {
        window->show();
    }
    return window;
}

// Fills the server's label lists first, then connects alice and opens the dialog, so the labels
// are there when the dialog asks for them. With refused, the legal hold is applied and turned
// down; without it, a sensitivity label is only picked.
bool captureGovernance(DevServer::Server &server, const QUrl &url, bool refused, const QString &file)
{
    registerGovernanceQmlTypes();
    auto *routes = server.governance();
    routes->setLabels(QStringLiteral("sensitivity"),
        {{QStringLiteral("12"), QStringLiteral("Confidential"), 2, QString(), QStringLiteral("#c0392b")},
            {QStringLiteral("13"), QStringLiteral("Public"), 1, QString(), QStringLiteral("#27ae60")}});
    routes->setLabels(QStringLiteral("retention"),
        {{QStringLiteral("r1"), QStringLiteral("Keep 5 years"), 0, QString(), QString()},
            {QStringLiteral("r2"), QStringLiteral("Keep 10 years"), 0, QString(), QString()}});
    routes->setLabels(QStringLiteral("hold"), {{QStringLiteral("h1"), QStringLiteral("Litigation 2026"), 0, QString(), QString()}});
    // 4711 is the number inside 00004711hz, the file id handed to the dialog below. Keep the two
    // in step, or the assigned retention label belongs to another file.
    routes->assign(QStringLiteral("alice"), 4711, QStringLiteral("retention"), QStringLiteral("r1"));
    if (refused) {
        routes->setRefusal(QStringLiteral("h1"), QStringLiteral("Only the legal team may place a legal hold on this file."));
    }
    // Declared before the engine, so the account goes away after the window that uses it. The
    // state below is only a reference into this object.
    ConnectedAccount connected(url);
    const AccountStatePtr &state = connected.state;
    QQmlApplicationEngine engine;
    QQuickWindow *window = load(engine, QStringLiteral("qrc:/qml/src/gui/governance/GovernanceLabelsDialog.qml"),
        {{QStringLiteral("fileName"), QStringLiteral("Contract.pdf")}, {QStringLiteral("fileId"), QStringLiteral("00004711hz")},
            {QStringLiteral("account"), QVariant::fromValue(state->account())}});
    if (!window) {
        return false;
    }
    QObject *sensitivity = window->findChild<QObject *>(QStringLiteral("sensitivityModel"));
    QObject *hold = window->findChild<QObject *>(QStringLiteral("legalHoldModel"));
    // Row 0 is toggled next, so both models must have reported rows by then.
    settle([&] { return !hold->property("isEmpty").toBool() && !sensitivity->property("isEmpty").toBool(); });
    if (refused) {
        // Row 0 is h1, the only hold label, and h1 is the label the refusal was set for.
        QMetaObject::invokeMethod(hold, "toggleLabel", Q_ARG(int, 0));
        QMetaObject::invokeMethod(hold, "apply");
        // Waits for the message and for the end of the work, so the picture shows the refusal and
        // not a dialog that is still busy.
        settle([&] { return !window->property("lastError").toString().isEmpty() && !window->property("anyBusy").toBool(); });
    } else {
        // The label is picked but not applied: no request follows, so there is no answer to wait
        // for.
        QMetaObject::invokeMethod(sensitivity, "toggleLabel", Q_ARG(int, 0));
        settle([] { return true; });
    }
    const bool saved = save(window, file);
    window->close();
    return saved;
}

// The conversion action carries the file id in its path as well as in its parameter list; the
// approval action names filePath where the other two name fileId.
void declareFileActions(DevServer::GovernanceRoutes *routes)
{
    routes->addFileAction({QStringLiteral("pdfconverter"), QStringLiteral("Convert to PDF"), convertPath, QStringLiteral("POST"), QString(),
        QStringLiteral("text/plain"), {QStringLiteral("fileId")}});
    routes->addFileAction({QStringLiteral("assistant"), QStringLiteral("Summarise with the assistant"), QStringLiteral("/ocs/v2.php/apps/assistant/summary"),
        QStringLiteral("POST"), QString(), QStringLiteral("text/plain"), {QStringLiteral("fileId")}});
    routes->addFileAction({QStringLiteral("approval"), QStringLiteral("Request approval"), QStringLiteral("/ocs/v2.php/apps/approval/request"),
        QStringLiteral("POST"), QString(), QStringLiteral("text/plain"), {QStringLiteral("filePath")}});
}

// Builds a small synced folder on disk and in the journal, opens the window on its one file and,
// when answered is set, runs the conversion so that its reply is shown.
bool captureFileActions(DevServer::Server &server, const QUrl &url, bool answered, const QString &file)
{
    registerIntegrationQmlTypes();
    auto *routes = server.governance();
    // The server is shared by the scenes: the actions are declared once.
    static bool declared = false;
    // std::exchange hands back the old value and stores true: the first call reads false and
    // declares the actions, a second call reads true and skips them.
    if (!std::exchange(declared, true)) {
        declareFileActions(routes);
    }
    routes->setFileActionReply(QStringLiteral("POST"), QStringLiteral("/ocs/v2.php/apps/pdfconverter/convert/00000042hz"),
        {200, QString(), QStringLiteral("Quarterly notes.txt was converted to Quarterly notes.pdf"), {}});
    ConnectedAccount connected(url);
    const AccountStatePtr &state = connected.state;

    // Outlives the folder manager declared below, so the synced files are removed only after the
    // manager is gone.
    QTemporaryDir dir;
    const QString local = dir.path() + QStringLiteral("/Sync");
    QDir().mkpath(local);
    QFile text(local + QStringLiteral("/Quarterly notes.txt"));
    if (!text.open(QIODevice::WriteOnly)) {
        return false;
    }
    text.write("Revenue went up.\n");
    text.close();
    FolderMan folderMan;
    FolderDefinition d;
    d.alias = QStringLiteral("1");
    d.localPath = local;
    d.targetPath = QStringLiteral("/Documents");
    // Worked out from the definition itself, so it stays after the lines that fill in the local
    // and target paths.
    d.journalPath = d.defaultJournalPath(state->account());
    Folder *folder = folderMan.addFolderInternal(d, state.data(), std::make_unique<VfsOff>());
    // No sync runs here. The window is given only a local path, and this record is what ties that
    // file to the id 00000042hz used in the reply's path.
    SyncJournalFileRecord record;
    record._path = "Quarterly notes.txt";
    record._type = ItemTypeFile;
    record._fileId = "00000042hz";
    record._etag = "e";
    record._modtime = 1;
    if (!folder || !folder->journalDb()->setFileRecord(record)) {
        return false;
    }

    // The inner block ends the engine, and the window with it, before the folders are unloaded
    // below.
    bool saved = false;
    {
        QQmlApplicationEngine engine;
        QQuickWindow *window = load(engine, QStringLiteral("qrc:/qml/src/gui/integration/FileActionsWindow.qml"),
            {{QStringLiteral("accountState"), QVariant::fromValue(static_cast<QObject *>(state.data()))},
                {QStringLiteral("localPath"), QString(local + QStringLiteral("/Quarterly notes.txt"))},
                {QStringLiteral("shortLocalPath"), QStringLiteral("Quarterly notes.txt")}});
        if (window) {
            // findChild gives null when the window has no such object, hence the checks in the
            // wait and before the request.
            auto *model = window->findChild<QAbstractItemModel *>(QStringLiteral("fileActionModel"));
            settle([&] { return model && model->rowCount() > 0; });
            if (answered && model) {
                // The action whose reply the server was given.
                const QModelIndexList rows = model->match(model->index(0, 0), model->roleNames().key("name"), QStringLiteral("Convert to PDF"));
                // The row is looked up by the action's name, so the order of the list does not
                // matter; row 0 is used if the name is not found.
                QMetaObject::invokeMethod(model, "createRequest", Q_ARG(int, rows.isEmpty() ? 0 : rows.first().row()));
                settle([&] { return !model->property("responseLabel").toString().isEmpty(); });
            }
            saved = save(window, file);
            window->close();
        }
    }
    folderMan.unloadAndDeleteAllFolders();
    return saved;
}

}

// captureIntegrationScene reads the scene from the start and end of these names, so a new name has
// to fit its tests.
QStringList integrationSceneNames()
{
    return {QStringLiteral("governance-labels-dialog"), QStringLiteral("governance-labels-refused"), QStringLiteral("file-actions-window"),
        QStringLiteral("file-actions-answer")};
}

// A name that does not start with "governance" goes to the file actions window. For example,
// "governance-labels-refused" sets refused, while "file-actions-window" leaves answered false.
bool captureIntegrationScene(DevServer::Server &server, const QUrl &url, const QString &scene, const QString &file)
{
    if (scene.startsWith(QLatin1String("governance"))) {
        return captureGovernance(server, url, scene.endsWith(QLatin1String("refused")), file);
    }
    return captureFileActions(server, url, scene.endsWith(QLatin1String("answer")), file);
}
