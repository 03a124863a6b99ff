#pragma once
// The GUI controller: joins accounts, folders, progress and logging to the
// tray and the QML user interface. It registers the QML module
// "com.brimvale.desktopclient" 1.0, keeps the tray icon and tooltip on the
// overall state, shows tray messages and opens the program's windows on
// request of the application, the tray and the shell integration.

#include "gui/account/accountstate.h"
#include "libsync/propagation/progressdispatcher.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

class QWidget;

namespace FRW {

class Folder;
class Systray;
class UserModelTrayUsers;
class EditLocallyFeedback;

Q_DECLARE_LOGGING_CATEGORY(lcFerrowGui)

class FerrowGui : public QObject
{
    Q_OBJECT
public:
    explicit FerrowGui(QObject *parent);
    ~FerrowGui() override;

    void createTray();
    void hideAndShowTray();

    // Brings a top-level widget in front of the window that has the focus,
    // also when that window belongs to another program.
    static void raiseDialog(QWidget *raiseWidget);

    // The balloon icon of a managed-client notification's severity.
    static QSystemTrayIcon::MessageIcon managedNotificationIcon(const QString &severity);

    // Registers every type, meta-type name and singleton of the module
    // "com.brimvale.desktopclient" 1.0 (once per process; the constructor
    // calls it).
    static void registerQmlTypes();

    // The settings window is made through this until the settings dialog is
    // wired in; it gets the controller and no parent.
    using SettingsDialogFactory = std::function<QWidget *(FerrowGui *gui)>;
    void setSettingsDialogFactory(SettingsDialogFactory factory) { _settingsDialogFactory = std::move(factory); }
    QWidget *settingsDialog() const { return _settingsDialog.data(); }

signals:
    void isShowingSettingsDialog();

public slots:
    void slotComputeOverallSyncStatus();
    void slotShowTrayMessage(const QString &title, const QString &message);
    void slotShowTrayUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl);
    void slotFolderOpenAction(const QString &alias);
    void slotUpdateProgress(const QString &folder, const FRW::ProgressInfo &progress);
    void slotShowGuiMessage(const QString &title, const QString &message);
    // An error the tray was asked to show (a lock the server refused): a warning box.
    void slotShowErrorMessage(const QString &error);
    void slotShowSettings();
    void slotShowTransferCenter();
    void slotShowSyncProtocol();
    void slotShutdown();
    void slotSyncStateChange(FRW::Folder *folder);
    void slotTrayClicked(QSystemTrayIcon::ActivationReason reason);
    void slotToggleLogBrowser();
    void slotOpenFerrow();
    // The settings, or the account wizard when no account exists.
    void slotOpenSettingsDialog();
    void slotOpenMainDialog();
    void slotSettingsDialogActivated();
    void slotHelp();
    void slotOpenPath(const QString &path);
    void slotTrayMessageIfServerUnsupported(FRW::Account *account);
    void slotNeedToAcceptTermsOfService(const FRW::AccountPtr &account, FRW::AccountState::State state);
    void slotShowShareDialog(const QString &localPath);
    void slotShowGovernanceLabelsDialog(const FRW::AccountPtr &account, const QString &localPath, const QString &fileId);
    // The socket API's request as the application forwards it (no local path).
    void slotShowGovernanceLabelsDialog(const FRW::AccountPtr &account, const QByteArray &fileId);
    void slotShowFileActivityDialog(const QString &localPath);
    void slotShowFileActionsDialog(const QString &localPath);
    // Starts the account wizard, only when no account exists.
    void slotNewAccountWizard();

private slots:
    void slotLogin();
    void slotLogout();
    // A folder could not download an online-only file the user opened.
    void slotVirtualFileDownloadFailed(const QString &fileName, const QString &message);

private:
    void hookAccount(const AccountPtr &account);
    void followFolders(const QMap<QString, Folder *> &folders);
    void showReleaseNotesNotice();
    // The user model behind the tray windows, and the tray's answers to the users.
    void installTrayUsers();
    // The tray's status during a run: at once, then at most once per
    // trayStatusIntervalMs while reports keep coming, the last one never lost.
    void computeOverallSyncStatusSoon();

    QPointer<Systray> _tray;
    QPointer<QWidget> _settingsDialog;
    QPointer<QWidget> _logBrowser;
    SettingsDialogFactory _settingsDialogFactory;
    std::unique_ptr<UserModelTrayUsers> _trayUsers;
    std::unique_ptr<EditLocallyFeedback> _editLocallyFeedback;
    QTimer _trayStatusInterval;
    bool _trayStatusDue = false;
};

}
