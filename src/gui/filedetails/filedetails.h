#pragma once
// The facts of one local file or folder of a sync folder for the file details
// window: name, size, age, icon, the text of a server lock (refreshed while
// locked), whether the server offers sharing, and the model of its tags.

#include "common/syncjournalfilerecord.h"
#include "gui/filedetails/filetagmodel.h"
#include "gui/filedetails/syncfolderlookup.h"

#include <QtCore/QFileInfo>
#include <QtCore/QFileSystemWatcher>
#include <QtCore/QLocale>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <memory>

namespace FRW {

class FileDetails : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)
    Q_PROPERTY(QString name READ name NOTIFY fileChanged)
    Q_PROPERTY(QString sizeString READ sizeString NOTIFY fileChanged)
    Q_PROPERTY(QString lastChangedString READ lastChangedString NOTIFY fileChanged)
    Q_PROPERTY(QString iconUrl READ iconUrl NOTIFY fileChanged)
    Q_PROPERTY(QString lockExpireString READ lockExpireString NOTIFY lockExpireStringChanged)
    Q_PROPERTY(bool isFolder READ isFolder NOTIFY isFolderChanged)
    Q_PROPERTY(FRW::FileTagModel *fileTagModel READ fileTagModel NOTIFY fileTagModelChanged)
    Q_PROPERTY(bool sharingAvailable READ sharingAvailable NOTIFY fileChanged)

public:
    // How often the lock text is recomputed while the file is locked.
    static constexpr int lockRefreshIntervalMs = 6000;

    explicit FileDetails(QObject *parent = nullptr);
    ~FileDetails() override;

    QString localPath() const { return _localPath; }
    QString name() const { return _fileInfo.fileName(); }
    QString sizeString() const;
    QString lastChangedString() const;
    QString iconUrl() const { return QStringLiteral("image://tray-image-provider/:/fileicon") + _localPath; }
    QString lockExpireString() const { return _lockExpireString; }
    bool isFolder() const { return _fileInfo.isDir(); }
    FileTagModel *fileTagModel() const { return _fileTagModel.get(); }
    bool sharingAvailable() const { return _sharingAvailable; }
    bool isLockRefreshRunning() const { return _lockRefreshTimer.isActive(); }

    // The age text for seconds since the last change; a time in the future counts as now.
    static QString ageText(qint64 secs);
    // The lock text for the seconds the lock has left.
    static QString lockText(const QString &ownerDisplayName, qint64 remainingSecs);
    // The server path the tags are asked for: the folder's remote path and the
    // record's path, without the suffix of a suffix virtual file.
    static QString tagPath(const SyncFolderRef &folder, const SyncJournalFileRecord &record);

public slots:
    void setLocalPath(const QString &localPath);

signals:
    void localPathChanged();
    void fileChanged();
    void lockExpireStringChanged();
    void isFolderChanged();
    void fileTagModelChanged();

private slots:
    void refreshFileDetails();
    void updateLockExpireString();
    void updateFileTagModel(const FRW::SyncFolderRef &folder, const FRW::AccountPtr &account);

private:
    QString _localPath;
    QFileInfo _fileInfo;
    QFileSystemWatcher _fileWatcher;
    SyncJournalFileRecord _fileRecord;
    SyncJournalFileLockInfo _lockState;
    QString _lockExpireString;
    QTimer _lockRefreshTimer;
    QLocale _locale;
    std::unique_ptr<FileTagModel> _fileTagModel;
    bool _sharingAvailable = true;
};

}
