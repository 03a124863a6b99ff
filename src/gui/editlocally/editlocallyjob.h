#pragma once
// One accepted "edit locally" request: finds the sync folder of the file,
// syncs that one file, locks it on the server when the server offers locks,
// and hands it to the desktop's application. Ends with error() or finished().

#include "gui/account/accountstate.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <chrono>

class QNetworkReply;

namespace FRW {

class Folder;

class EditLocallyJob : public QObject
{
    Q_OBJECT
public:
    // How long the job waits for a stopped sync, the one-file sync or the
    // lock's outcome before it gives up (the loading window has no controls).
    static std::chrono::milliseconds waitLimit();
    static void setWaitLimit(std::chrono::milliseconds limit);

    EditLocallyJob(const AccountStatePtr &accountState, const QString &relPath, QObject *parent = nullptr);
    ~EditLocallyJob() override;

    // The first folder of the list whose remote path holds the path (at a
    // segment boundary) for the account, unless selective sync excludes it.
    static Folder *folderForRemotePath(const QList<Folder *> &folders, const QString &relPath, const QString &userId);
    static int minutesUntilLockExpiry(qint64 lockTime, qint64 lockTimeout, qint64 now);

signals:
    void error(const QString &message, const QString &informativeText);
    void finished();
    void callShowError(const QString &message, const QString &informativeText);

public slots:
    void startSetup();

private slots:
    void startEditLocally();
    void fetchRemoteFileParentInfo();
    void startSyncBeforeOpening();
    void proceedWithSetup();
    void findAfolderAndConstructPaths();
    void showError(const QString &message, const QString &informativeText);
    void slotItemDiscovered(const FRW::SyncFileItemPtr &item);
    void slotItemCompleted(const FRW::SyncFileItemPtr &item);
    void slotLsColJobFinishedWithError(QNetworkReply *reply);
    void slotDirectoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void processLocalItem();
    void openFile();
    void lockFile(const QString &etag);
    void fileAlreadyLocked();
    void fileLockSuccess(const FRW::SyncFileItemPtr &item);
    void fileLockError(const QString &errorMessage);
    void fileLockProcedureComplete(const QString &notificationTitle, const QString &notificationMessage, bool success);
    void disconnectFolderSignals();

private:
    bool eraseBlacklistRecordForItem();
    bool parentNeedsSync();
    bool isParentItemUsable() const;
    QString buildPathInFolder() const;
    QString buildParentPathInFolder() const;
    QString folderRemotePrefix() const;
    bool localFilePathIsInsideFolder() const;
    void forceSync();
    void fileOpened(bool opened);
    void startWaiting();
    void stopWaiting();

    bool _restartSyncAfterOpen = false;
    AccountStatePtr _accountState;
    QString _relPath;
    QString _relativePathToRemoteRoot;
    QString _parentPathInFolder;
    SyncFileItemPtr _fileParentItem;
    QString _fileName;
    QString _localFilePath;
    // The folder may go (its account removed) while the job waits.
    QPointer<Folder> _folderForFile;
    QMetaObject::Connection _syncFinishedConnection;
    QList<QMetaObject::Connection> _lockConnections;
    QList<QMetaObject::Connection> _syncConnections;
    QTimer _waitTimer;
    bool _ended = false;
};

}
