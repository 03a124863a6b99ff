#pragma once
// Settles one sync conflict on disk: keeps the local version (the conflict
// copy replaces the base file), the server version (the conflict copy is
// deleted after a question) or both (the conflict copy gets a numbered name).

#include "libsync/config/filesystem.h"

#include <QtCore/QList>
#include <QtCore/QLoggingCategory>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <ctime>

class QWidget;

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcConflictSolver)

class ConflictSolver : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString localVersionFilename READ localVersionFilename WRITE setLocalVersionFilename NOTIFY localVersionFilenameChanged)
    Q_PROPERTY(QString remoteVersionFilename READ remoteVersionFilename WRITE setRemoteVersionFilename NOTIFY remoteVersionFilenameChanged)
    Q_PROPERTY(bool isBulkSolution READ isBulkSolution WRITE setIsBulkSolution NOTIFY isBulkSolutionChanged)
    Q_PROPERTY(bool yesToAllRequested READ yesToAllRequested WRITE setYesToAllRequested NOTIFY yesToAllRequestedChanged)
public:
    enum Solution {
        KeepLocalVersion = 0,
        KeepRemoteVersion = 1,
        KeepBothVersions = 2,
    };
    Q_ENUM(Solution)

    // Every box the solver shows is modal on parent (none without one).
    explicit ConflictSolver(QWidget *parent = nullptr);

    QString localVersionFilename() const { return _localVersionFilename; }
    QString remoteVersionFilename() const { return _remoteVersionFilename; }
    bool isBulkSolution() const { return _isBulkSolution; }
    bool yesToAllRequested() const { return _yesToAllRequested; }

    // True when the solution was carried out; false when it was refused,
    // impossible or failed, and then nothing was moved.
    bool solve(Solution solution);

    // The free numbered name beside the base file that keeping both versions
    // moves the conflict copy to; empty when localPath carries no conflict
    // marker.
    static QString numberedVersionPath(const QString &localPath);

public slots:
    void setLocalVersionFilename(const QString &localVersionFilename);
    void setRemoteVersionFilename(const QString &remoteVersionFilename);
    void setIsBulkSolution(bool isBulkSolution);
    void setYesToAllRequested(bool yesToAllRequested);

signals:
    void localVersionFilenameChanged();
    void remoteVersionFilenameChanged();
    void isBulkSolutionChanged();
    void yesToAllRequestedChanged();
    // Told just before a file is put at path, or the file there is taken away, after every
    // look at it: what is saved there from now on must not be lost.
    void aboutToChange(const QString &path);

private:
    // One entry of a conflict folder as the user was asked about it.
    struct SeenEntry
    {
        enum Kind { File, Folder, Link };
        QString path;
        Kind kind;
        qint64 size;
        time_t time;
    };

    bool askDeletionConfirmation();
    bool overwriteRemoteVersion();
    bool removeLocalVersion();
    bool renameLocalVersion();
    bool removeFileAsSeen(qint64 seenSize, time_t seenTime);
    // Every entry below folder, and folder itself last.
    static QList<SeenEntry> seeFolder(const QString &folder);
    // Removes what was seen of the conflict folder: a file changed or added since stays, with
    // the folders that hold it, and the user is told.
    bool removeFolderAsSeen(const QList<SeenEntry> &seen);
    static FileSystem::SeenFileRemoval removeSeenEntry(const SeenEntry &entry);
    // Whether anything below folder was not there when it was seen.
    static bool hasUnseenEntry(const QString &folder, const QList<SeenEntry> &seen);
    void settleReplacedBase(const QString &keptAt, qint64 replacedSize, time_t replacedTime);
    void showMoveError(const QString &error);

    QWidget *_parentWidget;
    QString _localVersionFilename;
    QString _remoteVersionFilename;
    bool _isBulkSolution = false;
    bool _yesToAllRequested = false;
};

}
