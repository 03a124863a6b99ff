/*
 * Photographs the pages and windows of the program's settings, one scene per call, chosen by name
 * in captureSettingsScene. A scene first builds the state it needs (an account, a folder, a
 * made-up updater, faults on the development server), then creates the real widget, lets the event
 * loop run and grabs it into the file. Standalone widgets go through save, pages inside the
 * settings window through savePageInWindow. Accounts, the updater instance and server faults are
 * shared by the whole process, so the scenes that set them undo this after their window is
 * destroyed. The waits have time limits, and their outcome does not stop the picture.
 */
#include "settingsscenes.h"
#include "sceneitems.h"

#include "devserver/httpserver.h"
#include "devserver/server.h"
#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/creds/httpcredentialsgui.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/settings/advancedsettings.h"
#include "gui/settings/changelogsettings.h"
#include "gui/settings/generalsettings.h"
#include "gui/settings/ignorelisteditor.h"
#include "gui/settings/infosettings.h"
#include "gui/settings/legalnotice.h"
#include "gui/settings/transfercenter.h"
#include "gui/settings/logbrowser.h"
#include "gui/settings/networksettings.h"
#include "gui/settings/settingsdialog.h"
#include "gui/settings/account/folderstatusmodel.h"
#include "gui/settings/account/accountsettings.h"
#include "devserver/servermodel.h"
#include "gui/updater/frupdater.h"
#include "libsync/config/configfile.h"
#include "platform/versionhelpers.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

#include <functional>

#include <iostream>

using namespace FRW;

namespace {

// An updater that stays in the state the scene gives it: the startup step, the check and the
// arrival of version information do nothing, so none of them can replace the version and download
// state set from outside.
class ReadyUpdater : public FRUpdater
{
public:
    // The top-level domain "invalid" is reserved and never resolves, so even a stray request could
    // not reach a server.
    ReadyUpdater()
        : FRUpdater(QUrl(QStringLiteral("https://updates.invalid/")))
    {
        UpdateInfo info;
        info.setVersion(QStringLiteral("34.1.0"));
        info.setVersionString(QStringLiteral("Halvik Zizir 34.1.0"));
        setUpdateInfo(info);
    }
    bool handleStartup() override { return false; }
    void checkForUpdate() override { }

protected:
    void versionInfoArrived(const UpdateInfo &) override { }
};

// Shows the widget on its own, grabs it and closes it. A height of 0 stands for the widget's own
// size hint, as the legal notice and the log window use it.
bool save(QWidget &window, const QString &file, int width = 760, int height = 0)
{
    window.resize(width, height > 0 ? height : window.sizeHint().height());
    window.show();
    // A fixed pause with the event loop running, for content that is filled in or laid out after
    // the window is shown.
    const QDeadlineTimer settle(300);
    while (!settle.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The minimum height may have grown during the pause, for instance through wrapped text. With
    // 609 asked for and a minimum of 640 the picture is 640 high; with a minimum of 500 it stays
    // 609.
    window.resize(width, std::max(height > 0 ? height : window.height(), window.minimumSizeHint().height()));
    // Lets the new size reach the layout before the widget is grabbed.
    QCoreApplication::processEvents();
    const bool saved = window.grab().save(file);
    std::cout << (saved ? "wrote " : "could not write ") << qPrintable(file) << std::endl;
    window.close();
    return saved;
}

// The settings window on one of its pages, as the user sees it: the window's
// style sheet colours the pages' titles and cards.
bool savePageInWindow(SettingsDialog &dialog, const QString &pageTitle, const QString &file, const QSize &size)
{
    dialog.resize(size);
    dialog.show();
    // The button is found by its object name, the prefix plus the title, such as
    // settingsdialog_toolbutton_General. The title must therefore match the dialog's naming letter
    // for letter; otherwise there is no picture and the result is false.
    auto *button = dialog.findChild<QToolButton *>(QStringLiteral("settingsdialog_toolbutton_") + pageTitle);
    if (!button) {
        std::cout << "no page " << qPrintable(pageTitle) << std::endl;
        return false;
    }
    // Once the window has settled on its first page.
    const auto settle = [] {
        const QDeadlineTimer until(400);
        while (!until.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    settle();
    button->click();
    settle();
    const bool saved = dialog.grab().save(file);
    std::cout << (saved ? "wrote " : "could not write ") << qPrintable(file) << std::endl;
    return saved;
}

// Alice's account with one sync folder, whose progress reports the scene makes up.
bool captureTransferCenter(DevServer::Server &server, const QUrl &url, const QString &file)
{
    Q_UNUSED(server);
    AccountWithFolder alice(url, QStringLiteral("Halvik"));
    Folder *folder = alice.folder;

    // Made before the progress reports are emitted, because a signal reaches just the receivers
    // connected at that moment. It is also destroyed before the account and folder it shows.
    SettingsDialog dialog(nullptr);
    // Without a folder the page is still photographed, but with no transfers on it.
    if (folder) {
        ProgressInfo progress;
        // Adds a running transfer to the report. The path is the key, so a second call with the
        // same path would replace the first entry.
        auto running = [&](const QString &path, SyncFileItem::Direction direction, qint64 done, qint64 total, int chunk, int chunks, qint64 rate) {
            ProgressInfo::ProgressItem item;
            item._syncItem._file = path;
            item._syncItem._direction = direction;
            item._bytes._completed = done;
            item._bytes._total = total;
            item._currentChunk = chunk;
            item._chunkCount = chunks;
            item._bytesPerSecond = rate;
            progress._itemsInProgress.insert(path, item);
        };
        // Shifting by 20 turns the numbers into MiB: 6 of 10 here, so 60 percent done, and 1 of 4
        // below, so 25 percent. The download has a chunk count of 0, the upload one of 7.
        running(QStringLiteral("Photos/2026/harbour.jpg"), SyncFileItem::Up, 6 << 20, 10 << 20, 4, 7, 2400000);
        running(QStringLiteral("Reports/quarterly.xlsx"), SyncFileItem::Down, 1 << 20, 4 << 20, 0, 0, 830000);
        Q_EMIT folder->progressInfo(progress);
        // The second report is to carry the failed upload alone, without repeating the two running
        // items.
        progress._itemsInProgress.clear();
        progress._lastFinishedItem._file = QStringLiteral("Notes/locked.docx");
        progress._lastFinishedItem._direction = SyncFileItem::Up;
        progress._lastFinishedItem._status = SyncFileItem::NormalError;
        progress._lastFinishedItem.editDetails()._errorString = QStringLiteral("Server replied \"403 Forbidden\" to \"PUT\"");
        Q_EMIT folder->progressInfo(progress);
    }
    // The page's button bears this title, so the lookup is for settingsdialog_toolbutton_Halvik
    // Zizir.
    return savePageInWindow(dialog, QStringLiteral("Halvik Zizir"), file, QSize(1150, 980));
}

// Runs the event loop until the condition holds or the time is up.
// The settings window on alice's account page: a folder with its listed
// sub-folders, one of them unchecked, and the quota in the status line.
bool captureSettingsWindow(DevServer::Server &server, const QUrl &url, const QString &file)
{
    DevServer::ServerModel *model = server.model();
    const QString alice = QStringLiteral("alice");
    // These four folders are the rows the wait below counts.
    for (const char *dir : {"Documents", "Photos", "Projects", "Shared with team"})
        model->mkdir(alice, QString::fromLatin1(dir));
    // The three files come to 2,293,760 bytes, about 0.04 percent of the 5 GiB quota set below.
    model->putFile(alice, QStringLiteral("Documents/report.pdf"), QByteArray(180 * 1024, 'r'), 1000);
    model->putFile(alice, QStringLiteral("Photos/harbour.jpg"), QByteArray(2 * 1024 * 1024, 'p'), 1000);
    model->putFile(alice, QStringLiteral("Projects/plan.md"), QByteArray(12 * 1024, 'm'), 1000);
    model->setQuota(alice, 5LL * 1024 * 1024 * 1024);

    AccountWithFolder withFolder(url, QStringLiteral("Halvik Zizir"));
    Folder *folder = withFolder.folder;
    // Written to the journal before the dialog exists, so the page finds the exclusion when it
    // lists the sub-folders.
    if (folder)
        folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("Shared with team/")});

    bool saved = false;
    {
        // At the size the window opens with.
        SettingsDialog dialog(nullptr);
        dialog.show();
        auto *page = dialog.findChild<AccountSettings *>();
        // The first row is the sync folder, and its four children are the folders made above. The
        // label says "in use" once the quota is known, so this depends on the English text. With
        // any other row count the wait lasts its full 30 seconds.
        waitUntil([&] {
            auto *label = page ? page->findChild<QLabel *>(QStringLiteral("connectLabel")) : nullptr;
            return page && page->model()->rowCount(page->model()->index(0, 0)) == 4 && label && label->text().contains(QStringLiteral("in use"));
        });
        // The condition never holds, which makes this a plain pause of 300 ms with the event loop
        // running.
        waitUntil([] { return false; }, 300);
        saved = dialog.grab().save(file);
        std::cout << (saved ? "wrote " : "could not write ") << qPrintable(file) << std::endl;
    }
    return saved;
}


// The account page of an account whose server moved for good to another
// address (another port of the same server): the move is offered for the
// user's confirmation.
bool captureServerMoved(DevServer::Server &server, const QUrl &url, const QString &file)
{
    // A second listener in front of the same server. Port 0 lets the system pick a free one, so
    // its address is known only after listen. A failure returns before any fault or account
    // exists, so nothing has to be undone.
    DevServer::HttpServer moved(&server);
    if (!moved.listen(QHostAddress::LocalHost, 0))
        return false;
    // 301 is HTTP's permanent redirect. Its target leaves out /old, so the same status request
    // reaches the ordinary route through the other port.
    DevServer::Fault redirect;
    redirect.method = "GET";
    redirect.path = QStringLiteral("/old/status.php");
    redirect.status = 301;
    redirect.headers = {{"Location", moved.baseUrl() + "/status.php"}};
    server.addFault(redirect);
    // Answers the request for index.php/204 below /old with an empty success, so that the redirect
    // of status.php is the one thing out of the ordinary.
    DevServer::Fault probe;
    probe.method = "GET";
    probe.path = QStringLiteral("/old/index.php/204");
    probe.status = 204;
    server.addFault(probe);

    AccountPtr account = AccountManager::createAccount();
    // The extra path ties the account to the two faults above, which match below /old and nowhere
    // else.
    account->setUrl(QUrl(url.toString() + QStringLiteral("/old")));
    account->setDavUser(QStringLiteral("alice"));
    account->setCredentials(new HttpCredentialsGui(QStringLiteral("alice"), QStringLiteral("alice-secret"), QByteArray(), QByteArray()));
    AccountStatePtr state(AccountManager::instance()->addAccount(account));
    bool saved = false;
    {
        FolderMan folderMan; // the page lists the account's folders (none here)
        // Destroyed before the folder manager, and both are gone before the account state they use
        // is removed below.
        AccountSettings page(state.data());
        waitUntil([&] { return state->state() == AccountState::RedirectDetected && !state->movedServerUrl().isEmpty(); }, 20000);
        saved = save(page, file, 720);
    }
    server.clearFaults();
    AccountManager::instance()->removeAccountState(state.data());
    return saved;
}

}

// Each name has its branch in captureSettingsScene; a new scene needs an entry in both places.
QStringList settingsSceneNames()
{
    return {QStringLiteral("settings-general"), QStringLiteral("settings-info"), QStringLiteral("settings-release-notes"),
        QStringLiteral("settings-advanced"), QStringLiteral("settings-ignore-editor"), QStringLiteral("settings-legal-notice"),
        QStringLiteral("settings-transfer-center"), QStringLiteral("settings-window-account"), QStringLiteral("settings-connection"), QStringLiteral("settings-log-window"),
        QStringLiteral("account-server-moved")};
}

// Runs the scene with exactly this name. An unknown name gives false, the same as a picture that
// could not be written.
bool captureSettingsScene(const QString &name, DevServer::Server &server, const QUrl &url, const QString &file)
{
    // Applies to every scene and is not reset, so the pages see this version whatever the machine
    // runs.
    platform::setWindowsVersionForTesting(10, 0, 19045);
    if (name == QLatin1String("settings-general")) {
        FolderMan folderMan; // the window's pages follow the folders, as in the program
        SettingsDialog dialog(nullptr);
        return savePageInWindow(dialog, QStringLiteral("General"), file, QSize(1000, 560));
    }
    if (name == QLatin1String("settings-info")) {
        ReadyUpdater updater;
        // The dialog lives in the inner block, so it is built and destroyed while this updater is
        // the instance. The pointer is cleared afterwards, before the local object goes.
        Updater::setInstanceForTesting(&updater);
        updater.setDownloadState(FRUpdater::ReadyToInstall);
        bool saved = false;
        {
            FolderMan folderMan;
            SettingsDialog dialog(nullptr);
            saved = savePageInWindow(dialog, QStringLiteral("Info"), file, QSize(1000, 760));
        }
        Updater::setInstanceForTesting(nullptr);
        return saved;
    }
    if (name == QLatin1String("settings-release-notes")) {
        FolderMan folderMan; // the window's pages follow the folders, as in the program
        SettingsDialog dialog(nullptr);
        auto *page = dialog.findChild<HalvikVudavChangelogSettings *>();
        // Unfolds the earlier releases before the window is shown. If the page or the button is
        // not found, the picture is taken without this.
        if (auto *button = page ? page->findChild<QToolButton *>(QStringLiteral("earlierUpdatesButton")) : nullptr)
            button->setChecked(true);
        return savePageInWindow(dialog, QStringLiteral("Updates"), file, QSize(1000, 760));
    }
    if (name == QLatin1String("settings-advanced")) {
        FolderMan folderMan;
        SettingsDialog dialog(nullptr);
        return savePageInWindow(dialog, QStringLiteral("Advanced"), file, QSize(1000, 560));
    }
    if (name == QLatin1String("settings-ignore-editor")) {
        // The file at the configured path is overwritten without a copy, so the tool must run on a
        // configuration of its own.
        QFile list(ConfigFile().excludeFile(ConfigFile::UserListScope));
        if (list.open(QIODevice::WriteOnly | QIODevice::Truncate))
            list.write("*.tmp\n]Thumbs.db\n\\#draft#\n~$*\n");
        // Closing flushes the patterns to disk before the editor is created and reads them.
        list.close();
        FolderMan folderMan;
        IgnoreListEditor editor;
        return save(editor, file, 555, 609);
    }
    if (name == QLatin1String("settings-legal-notice")) {
        LegalNotice notice;
        return save(notice, file, 591);
    }
    if (name == QLatin1String("settings-transfer-center"))
        return captureTransferCenter(server, url, file);
    if (name == QLatin1String("settings-window-account"))
        return captureSettingsWindow(server, url, file);
    if (name == QLatin1String("account-server-moved"))
        return captureServerMoved(server, url, file);
    // The account is not handed to the AccountManager, so nothing has to be removed afterwards.
    if (name == QLatin1String("settings-connection")) {
        // A manual proxy with authentication and a download limit, as the page shows them.
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(url);
        account->setDavUser(QStringLiteral("alice"));
        account->setProxySettings(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example.org"), 3128, true, QStringLiteral("alice"), QString());
        account->setDownloadLimitSetting(AccountNetworkTransferLimitSetting::ManualLimit);
        account->setDownloadLimit(800);
        NetworkSettings page(account);
        return save(page, file, 720);
    }
    if (name == QLatin1String("settings-log-window")) {
        LogBrowser window;
        return save(window, file, 640);
    }
    return false;
}
