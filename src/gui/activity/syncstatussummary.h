#pragma once
// One account's sync state in a few words for the sync status header: an
// icon, a status line, a detail line, the progress fraction and the number
// of files of the running sync, kept current from the folders' signals.

#include "gui/account/accountstate.h"
#include "libsync/propagation/progressdispatcher.h"
#include "libsync/syncitem/syncresult.h"

#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QUrl>

#include <functional>

namespace FRW {

class Folder;

class SyncStatusSummary : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double syncProgress READ syncProgress NOTIFY syncProgressChanged)
    Q_PROPERTY(QUrl syncIcon READ syncIcon NOTIFY syncIconChanged)
    Q_PROPERTY(bool syncing READ syncing NOTIFY syncingChanged)
    Q_PROPERTY(QString syncStatusString READ syncStatusString NOTIFY syncStatusStringChanged)
    Q_PROPERTY(QString syncStatusDetailString READ syncStatusDetailString NOTIFY syncStatusDetailStringChanged)
    Q_PROPERTY(qint64 totalFiles READ totalFiles NOTIFY totalFilesChanged)
    Q_PROPERTY(bool needsSandboxReapproval READ needsSandboxReapproval NOTIFY needsSandboxReapprovalChanged)

public:
    explicit SyncStatusSummary(QObject *parent = nullptr);

    double syncProgress() const { return _progress; }
    QUrl syncIcon() const { return _syncIcon; }
    bool syncing() const { return _syncing; }
    QString syncStatusString() const { return _syncStatusString; }
    QString syncStatusDetailString() const { return _syncStatusDetailString; }
    qint64 totalFiles() const { return _totalFiles; }
    bool needsSandboxReapproval() const { return _needsSandboxReapproval; }

    // A folder's state as the tray shows it: problems count only with
    // conflicts, a sync being prepared already runs.
    static SyncResult::Status displayedFolderStatus(const SyncResult &result);

    // Binds to an account and shows its folders' state now (also when it
    // is the account already bound: a full refresh).
    void setAccountState(AccountStatePtr state);

    // Where load() finds the tray's current account (the program sets it;
    // null or an empty answer: no current account).
    static void setCurrentAccountSource(std::function<AccountStatePtr()> source);

signals:
    void syncProgressChanged();
    void syncIconChanged();
    void syncingChanged();
    void syncStatusStringChanged();
    void syncStatusDetailStringChanged();
    void totalFilesChanged();
    void needsSandboxReapprovalChanged();

public slots:
    // Binds to the tray's current account, if there is one.
    void load();

private slots:
    void onFolderSyncStateChanged(FRW::Folder *folder);
    void onFolderProgressInfo(const FRW::ProgressInfo &progress);
    void setSyncStateToConnectedState();

private:
    void connectToFoldersProgress(const QMap<QString, Folder *> &folders);
    void setSyncStateForFolder(const Folder *folder);
    void setSyncState(SyncResult::Status state);
    void initSyncState();
    bool isOffline() const;
    void showStill(const QString &status, const QString &detail, const QUrl &icon);

    void setSyncProgress(double value);
    void setSyncing(bool value);
    void setTotalFiles(qint64 value);
    void setSyncIcon(const QUrl &value);
    void setSyncStatusString(const QString &value);
    void setSyncStatusDetailString(const QString &value);
    void setNeedsSandboxReapproval(bool value);

    AccountStatePtr _accountState;
    QSet<QString> _foldersWithErrors;
    QUrl _syncIcon;
    double _progress = 1.0;
    bool _syncing = false;
    qint64 _totalFiles = 0;
    QString _syncStatusString;
    QString _syncStatusDetailString;
    bool _needsSandboxReapproval = false;
};

}
