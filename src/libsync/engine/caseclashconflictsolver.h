#pragma once
// Resolves one case-clash conflict: the clashing server item gets a name the
// user chose, then the journal's conflict record and the local conflict copy
// are forgotten.

#include "libsync/reziviorlib.h"
#include "libsync/account/account.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

class QNetworkReply;

namespace FRW {

class SyncJournalDb;

class REZIVIROR_EXPORT CaseClashConflictSolver : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool allowedToRename READ allowedToRename NOTIFY allowedToRenameChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)

public:
    // targetFilePath: local path of the clashing file (also the key of its
    // conflict record); conflictFilePath: local path of the conflict copy.
    explicit CaseClashConflictSolver(const QString &targetFilePath, const QString &conflictFilePath, const QString &remoteSyncPath,
        const QString &localSyncPath, AccountPtr account, SyncJournalDb *journal, QObject *parent = nullptr);

    bool allowedToRename() const { return _allowedToRename; }
    QString errorString() const { return _errorString; }

    // True when the new path, relative to the sync folder, names a place inside
    // it: every part one valid file name (no "", ".", "..", "\" or NUL).
    static bool isValidNewPath(const QString &newFilename);

signals:
    void allowedToRenameChanged();
    void errorStringChanged();
    // The server item has its new name and the conflict is forgotten.
    void done();
    // The rename did not happen.
    void failed();

public slots:
    void solveConflict(const QString &newFilename);
    void checkIfAllowedToRename();

private slots:
    void onRemoteDestinationFileAlreadyExists();
    void onRemoteDestinationFileDoesNotExist();
    void onRemoteDestinationCheckFailed(QNetworkReply *reply);
    void onPropfindPermissionSuccess(const QVariantMap &values);
    void onPropfindPermissionError(QNetworkReply *reply);
    void onRemoteSourceFileAlreadyExists(const QVariantMap &values);
    void onRemoteSourceFileDoesNotExist();
    void onMoveJobFinished(QNetworkReply *reply);

private:
    QString remoteNewFilename() const;
    QString remoteTargetFilePath() const;
    // A local path of the sync folder relative to it, as the journal keys its records.
    QString relativeLocalPath(const QString &localPath) const;
    void onCheckIfAllowedToRenameComplete(const QVariantMap &values, QNetworkReply *reply = nullptr);
    void processLeadingOrTrailingSpacesError(const QString &fileName);
    void setAllowedToRename(bool allowed);
    void setErrorString(const QString &text);
    // The conflict copy goes only while it is the server's file as the sync downloaded it;
    // a copy the user changed is kept under a conflict name beside the renamed file.
    void removeConflictCopyAsDownloaded();

    AccountPtr _account;
    QString _targetFilePath;
    QString _conflictFilePath;
    QString _newFilename;
    QString _remoteSyncPath;
    QString _localSyncPath;
    QString _errorString;
    SyncJournalDb *_journal = nullptr;
    bool _allowedToRename = false;
    // The server's file before the rename, as its copy here was downloaded: -1 / 0 unknown.
    qint64 _serverSize = -1;
    qint64 _serverModtime = 0;
};

}
