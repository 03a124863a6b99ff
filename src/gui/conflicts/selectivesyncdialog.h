#pragma once
// The server's folder tree below one remote folder with a check box on every
// folder, listed lazily, so that the user picks the folders not to sync; and
// the small dialog around it.

#include "libsync/account/account.h"
#include "lodix/lodix_exclude.h"

#include <QtCore/QPointer>
#include <QtWidgets/QDialog>
#include <QtWidgets/QTreeWidget>

class QLabel;
class QNetworkReply;
class QPushButton;

namespace FRW {

class LsColJob;

class SelectiveSyncTreeViewItem : public QTreeWidgetItem
{
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // By byte count in the size column, by text elsewhere.
    bool operator<(const QTreeWidgetItem &other) const override;
};

class SelectiveSyncWidget : public QWidget
{
    Q_OBJECT
public:
    explicit SelectiveSyncWidget(AccountPtr account, QWidget *parent = nullptr);

    // Lists the folders below remoteFolder; previousBlockList holds paths
    // relative to it, each ending in "/" ("/" alone: every top-level folder).
    void showRemoteFolder(const QString &remoteFolder, const QString &topItemLabel, const QStringList &previousBlockList);

    // The unchecked folders below item (the top item by default), relative to
    // the remote folder, each ending in "/". Before the first listing has
    // arrived, the previous block list as the caller gave it.
    QStringList uncheckedFolderList(QTreeWidgetItem *item = nullptr) const;
    // Bytes the checked selection downloads; -1 while unknown.
    qint64 checkedSizeEstimate(QTreeWidgetItem *item = nullptr) const;

    QSize sizeHint() const override;

    // The tree, for the windows and tests that drive it.
    QTreeWidget *tree() const { return _tree; }
    QLabel *statusLabel() const { return _loadingLabel; }

private slots:
    void slotUpdateDirectories(QStringList list);
    void slotUpdateRootFolderFilesSize(const QStringList &subfolders);
    void slotItemExpanded(QTreeWidgetItem *item);
    void slotItemChanged(QTreeWidgetItem *item, int column);
    void slotLscolFinishedWithError(QNetworkReply *reply);
    void slotGatherEncryptedPaths(const QString &path, const QMap<QString, QString> &properties);

private:
    void startRootListing();
    QString listingPrefix() const;
    void insertPath(QTreeWidgetItem *parent, QStringList pathTrail, const QString &path, qint64 size);
    void showStatus(const QString &text);
    static QTreeWidgetItem *findChildByName(QTreeWidgetItem *parent, const QString &name);

    AccountPtr _account;
    QString _remoteFolder;
    QString _topItemLabel;
    QStringList _previousBlockList;
    bool _insertingItems = false;
    QLabel *_loadingLabel;
    QTreeWidget *_tree;
    ExcludedFiles _excludes{QStringLiteral("/")};
    QStringList _encryptedFolders;
    qint64 _rootFolderFilesSize = 0;
    // The first-level listing in flight, and whether one has arrived since
    // the folder was chosen.
    QPointer<LsColJob> _rootJob;
    bool _rootListingArrived = false;
};

class SelectiveSyncDialog : public QDialog
{
    Q_OBJECT
public:
    SelectiveSyncDialog(AccountPtr account, const QString &folder, const QStringList &blacklist, QWidget *parent = nullptr,
        Qt::WindowFlags flags = {});

    QStringList uncheckedFolderList() const;
    qint64 checkedSizeEstimate() const;

    SelectiveSyncWidget *selectiveSyncWidget() const { return _selectiveSyncWidget; }

private:
    SelectiveSyncWidget *_selectiveSyncWidget;
    QPushButton *_okButton;
};

}
