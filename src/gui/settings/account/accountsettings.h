#pragma once
// The settings window's page of one account: its sync folders as a tree with
// selective sync, its connection state with quota, TLS details and connection
// settings, and logging in or out and removing the account.

#include "common/pinstate.h"
#include "gui/account/userinfo.h"
#include "gui/settings/account/folderstatusmodel.h"
#include "libsync/account/account.h"

#include <QtCore/QHash>
#include <QtCore/QMetaObject>
#include <QtWidgets/QWidget>

#include <functional>

class QAction;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QFrame;

namespace FRW {

class AccountState;
class Folder;
class FolderStatusDelegate;
class FolderStatusModel;
class FolderStatusView;
class SslButton;

// Points the cursor at what is clickable in a folder row: its messages and its "..." button.
class MouseCursorChanger : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override;

    QWidget *folderList = nullptr;
    FolderStatusModel *model = nullptr;
};

class AccountSettings : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(FRW::AccountState *accountState MEMBER _accountState)
public:
    // The status line's look while it shows error lines.
    static const QString errorStyleSheet;

    AccountSettings(AccountState *accountState, QWidget *parent = nullptr);
    ~AccountSettings() override;

    QSize sizeHint() const override;
    AccountState *accountsState() const { return _accountState; }
    FolderStatusModel *model() const { return _model; }
    FolderStatusView *folderList() const { return _folderList; }

    // The connected line's quota part, empty when the server gives no limit.
    static QString quotaText(qint64 total, qint64 used);
    // The heading over the account's folders, after how they sync.

signals:
    void folderChanged();
    void openFolderAlias(const QString &alias);
    void showIssuesList(FRW::AccountState *account);
    void styleChanged();
    // The user asked to remove the account; the one who keeps the list of users asks and removes it.
    void removeAccountRequested(FRW::AccountState *account);

public slots:
    // Folder actions: the current folder is the folder list's current row.
    void slotCustomContextMenuRequested(const QPoint &point);
    void slotSubfolderContextMenuRequested(const QModelIndex &index, const QPoint &point);
    void slotEnableCurrentFolder(bool terminate = false);
    void slotForceSyncCurrentFolder();
    void slotScheduleCurrentFolder();
    void slotScheduleCurrentFolderForceRemoteDiscovery();
    void slotRemoveCurrentFolder();
    void slotOpenCurrentFolder();
    void slotOpenCurrentLocalSubFolder();
    void slotEditCurrentIgnoredFiles();
    void slotEditCurrentLocalIgnoredFiles();
    void openIgnoredFilesDialog(const QString &absFolderPath);
    void slotOpenMakeFolderDialog();
    void slotEnableVfsCurrentFolder();
    void slotDisableVfsCurrentFolder();
    void slotSetCurrentFolderAvailability(FRW::PinState state);
    void slotSetSubFolderAvailability(FRW::Folder *folder, const QString &path, FRW::PinState state);
    void slotAddFolder();
    void slotFolderWizardAccepted();
    void slotFolderWizardRejected();
    void folderTerminateSyncAndUpdateBlackList(const QStringList &blackList, FRW::Folder *folder, const QStringList &foldersToRemoveFromBlacklist);
    void updateBlackListAndScheduleFolderSync(const QStringList &blackList, FRW::Folder *folder, const QStringList &foldersToRemoveFromBlacklist);

    // The end-to-end encryption panel.
    void setupE2eEncryption();
    void checkClientSideEncryptionState();
    void setEncryptionPanelVisible(bool visible);
    void removeActionFromEncryptionMessage(const QString &actionId);
    void slotE2eEncryptionMnemonicReady();
    void slotE2eEncryptionGenerateKeys();
    void slotE2eEncryptionInitializationFinished(bool isNewMnemonicGenerated);
    void slotE2eEncryptionCertificateNeedMigration();
    void displayMnemonic(const QString &mnemonic);
    void forgetEncryptionOnDeviceForAccount(const FRW::AccountPtr &account);
    void forgetE2eEncryption();
    void migrateCertificateForAccount(const FRW::AccountPtr &account);
    void slotMarkSubfolderEncrypted(FRW::FolderStatusModel::SubFolderInfo *folderInfo);
    void slotEncryptFolderFinished(int status);
    void slotPossiblyUnblacklistE2EeFoldersAndRestartSync();

    void slotAccountStateChanged();
    void slotUpdateQuota(qint64 total, qint64 used);
    void showConnectionLabel(const QString &message, QStringList errors = {});
    void showConnectionSettingsDialog();
    void customizeStyle();
    void slotStyleChanged();
    void slotToggleSignInState();
    void slotRemoveAccount();
    void slotLinkActivated(const QString &link);
    void doExpand();
    void updateSyncFoldersPanelVisibility();
    void slotResetFileProviderDomain();
    void slotFolderListClicked(const QModelIndex &index);
    void slotSelectiveSyncChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles);
    void slotHideSelectiveSyncWidget();
    void refreshSelectiveSyncStatus();

protected:
    bool event(QEvent *e) override;

private:
    void buildForm();
    QString currentFolderAlias() const;
    Folder *currentFolder() const;
    // Runs step on the folder now, or after its running sync has been ended.
    void afterRunningSync(Folder *folder, std::function<void(Folder *)> step);
    void switchVirtualFilesOff(Folder *folder);
    void switchVirtualFilesOn(Folder *folder);
    QAction *addEncryptionMessageAction(const QString &title, const QString &actionId);
    bool hasEncryptionMessageAction(const QString &actionId) const;
    void setEncryptionActionEnabled(const QString &actionId, bool enabled);
    void rebuildEncryptionMessageButtons();
    void takeEncryptionMessageActions();
    void setEncryptionMessageIcon(const QIcon &icon);
    void showEncryptionSetupMessage();
    // Shows the tray's token discovery window while the account's encryption searches a token.
    void connectTokenDiscoveryWindow();
    bool checkCanEncryptFolder(FolderStatusModel::SubFolderInfo *folderInfo);
    void encryptFolder(const QByteArray &fileId, const QString &path, const QString &alias);

    QString statusText(const QString &server, const QString &serverWithUser, QStringList *errors) const;

    FolderStatusModel *_model = nullptr;
    AccountState *_accountState = nullptr;
    QHash<QString, QMetaObject::Connection> _pendingTerminations;
    QHash<QAction *, QPushButton *> _encryptionMessageButtons;
    UserInfo _userInfo;
    QString _quotaInfoText;
    FolderStatusDelegate *_delegate = nullptr;
    bool _encryptionSetupDone = false;
    bool _tokenDiscoveryShown = false;

    // Form widgets.
    QFrame *_accountStatusPanel = nullptr;
    QWidget *_accountStatus = nullptr;
    SslButton *_sslButton = nullptr;
    QLabel *_connectLabel = nullptr;
    QWidget *_encryptionMessage = nullptr;
    QLabel *_encryptionMessageLabel = nullptr;
    QLabel *_encryptionMessageIcon = nullptr;
    QHBoxLayout *_encryptionMessageButtonsLayout = nullptr;
    QFrame *_encryptionPanel = nullptr;
    QFrame *_syncFoldersPanel = nullptr;
    QLabel *_syncFoldersPanelTitle = nullptr;
    QWidget *_fileProviderConflictBanner = nullptr;
    FolderStatusView *_folderList = nullptr;
    QWidget *_selectiveSyncStatus = nullptr;
    QLabel *_selectiveSyncLabel = nullptr;
    QWidget *_selectiveSyncButtons = nullptr;
    QPushButton *_selectiveSyncApply = nullptr;
    QPushButton *_selectiveSyncCancel = nullptr;
    QWidget *_bigFolderUi = nullptr;
    QLabel *_selectiveSyncNotification = nullptr;
    QPushButton *_bigFolderSyncAll = nullptr;
    QPushButton *_bigFolderSyncNone = nullptr;
    QPushButton *_bigFolderApply = nullptr;
    QFrame *_connectionSettingsPanel = nullptr;
    QFrame *_accountActionsPanel = nullptr;
    QWidget *_fileProviderMaintenancePanel = nullptr;
    QLabel *_accountActionsDescription = nullptr;
    QPushButton *_toggleSignInOutButton = nullptr;
    QPushButton *_confirmServerMoveButton = nullptr;
    QPushButton *_removeAccountButton = nullptr;
};

}
