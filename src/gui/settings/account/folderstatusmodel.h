#pragma once
// The folder tree of an account page: each sync folder with its server
// sub-folders (listed on demand, with selective-sync check boxes), a label row
// while a listing is slow or failed, live progress, and the add-folder row.

#include "common/syncjournaldb.h"

#include <QtCore/QAbstractItemModel>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMap>
#include <QtCore/QPersistentModelIndex>
#include <QtCore/QPointer>
#include <QtWidgets/QFileIconProvider>

class QNetworkReply;

namespace FRW {

class AccountState;
class Folder;
class LsColJob;
class ProgressInfo;

class FolderStatusModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    // A listing running longer than this shows the "fetching" label.
    static constexpr qint64 fetchLabelDelayMs = 800;
    // When the label check runs after a listing started.
    static constexpr int fetchLabelCheckMs = 1000;
    static constexpr int listingTimeoutMs = 60000;

    enum DataRole {
        FileIdRole = Qt::UserRole + 1,
        AliasRole = Qt::UserRole + 100,
        TitleRole,
        LocalPathRole,
        RemotePathRole,
        ConflictMessagesRole,
        ErrorMessagesRole,
        InfoMessagesRole,
        SyncPausedRole,
        StatusIconRole,
        AccountConnectedRole,
        OverallPercentRole,
        OverallProgressTextRole,
        ItemProgressTextRole,
        IsAddButtonRole,
        SyncDescriptionRole,
        NeedsAccessGrantRole,
    };
    Q_ENUM(DataRole)

    enum RowKind { FolderRow = 0, SubFolderRow = 1, AddButtonRow = 2, LabelRow = 3 };
    Q_ENUM(RowKind)

    struct SubFolderInfo
    {
        struct Progress
        {
            QString _itemText;
            QString _overallText;
            int _warningCount = 0;
            int _overallPercent = 0;
            bool isNull() const { return _itemText.isEmpty() && _overallText.isEmpty() && _warningCount == 0; }
        };

        Folder *_folder = nullptr;
        QString _name;
        QString _path;
        QString _e2eMangledName;
        QList<int> _pathIdx;
        QList<SubFolderInfo> _subs;
        qint64 _size = 0;
        bool _isMounted = false;
        bool _isEncrypted = false;
        bool _fetched = false;
        QPointer<LsColJob> _fetchingJob;
        bool _hasError = false;
        QString _lastError;
        bool _fetchingLabel = false;
        bool _isUndecided = false;
        QByteArray _fileId;
        Qt::CheckState _checkState = Qt::Checked;
        bool _cannotDecrypt = false;
        Progress _progress;

        bool hasLabel() const { return _hasError || _fetchingLabel; }
        // Forgets the listing of the row at index.
        void resetSubs(FolderStatusModel *model, const QModelIndex &index);
    };

    explicit FolderStatusModel(QObject *parent = nullptr);
    ~FolderStatusModel() override;

    void setAccountState(AccountState *accountState);
    bool isDirty() const { return _dirty; }
    RowKind rowKind(const QModelIndex &index) const;
    SubFolderInfo *infoForIndex(const QModelIndex &index) const;
    QModelIndex indexForPath(Folder *folder, const QString &path) const;
    bool isAnyAncestorEncrypted(const QModelIndex &index) const;
    void resetAndFetch(const QModelIndex &index);

    QModelIndex index(int row, int column = 0, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    void fetchMore(const QModelIndex &parent) override;
    bool canFetchMore(const QModelIndex &parent) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // The selective-sync lists one top-level row stands for, given the stored exclusion list.
    static QStringList createBlackList(const SubFolderInfo &root, const QStringList &oldBlackList);

signals:
    void dirtyChanged();
    void suggestExpand(const QModelIndex &index);

public slots:
    void resetFolders();
    void e2eInitializationFinished(bool isNewMnemonicGenerated);
    void slotUpdateFolderState(FRW::Folder *folder);
    void slotApplySelectiveSync();
    void slotSyncAllPendingBigFolders();
    void slotSyncNoPendingBigFolders();
    void slotSetProgress(const FRW::ProgressInfo &progress);
    void slotFolderSyncStateChange(FRW::Folder *folder);
    void slotFolderScheduleQueueChanged();

private slots:
    void slotUpdateDirectories(const QStringList &list);
    void slotGatherPermissions(const QString &href, const QMap<QString, QString> &properties);
    void slotGatherEncryptionStatus(const QString &href, const QMap<QString, QString> &properties);
    void slotLscolFinishedWithError(QNetworkReply *reply);
    void slotNewBigFolder();
    void slotShowFetchProgress();

private:
    QVariant folderRowData(const SubFolderInfo &info, int role) const;
    QVariant subFolderRowData(const QModelIndex &index, const SubFolderInfo &info, int role) const;
    int topLevelRowOf(const Folder *folder) const;
    void gatherProperty(const QString &href, const QMap<QString, QString> &properties, const QString &key, const char *jobProperty);
    void computeProgress(SubFolderInfo::Progress &progress, const ProgressInfo &info);
    // How reading the first list of a folder row's apply step went.
    enum class ListRead { Read, NotListed, Failed };
    // Reads one selective-sync list, logging when the journal cannot give it.
    static bool readSelectiveSyncList(SyncJournalDb *journal, SyncJournalDb::SelectiveSyncListType type, QStringList *list);
    // The shared start of the apply steps: a folder whose tree was never listed
    // only loses its undecided list; otherwise one list is read.
    static ListRead readListOfListedFolder(const SubFolderInfo &info, SyncJournalDb::SelectiveSyncListType type, QStringList *list);
    // Ends a running sync of the folder and has the next one look at the paths again on both sides.
    static void rediscover(Folder *folder, const QStringList &paths);

    QList<SubFolderInfo> _folders;
    AccountState *_accountState = nullptr;
    bool _dirty = false;
    bool _showEta = false;
    QMap<QPersistentModelIndex, QElapsedTimer> _pendingFetches;
    QFileIconProvider _iconProvider;
};

}
