/*
 * Shows the server's folders as a tree of check boxes and turns the boxes into a list of folders
 * to leave out. The root listing fills the first level, and expanding an item lists the next one;
 * both answers go through slotUpdateDirectories(), which uses the previous block list to set the
 * boxes of new items. Later clicks are spread to parents and children by slotItemChanged(). Since
 * deeper levels load on demand, a partly checked item may have no children yet, and the code that
 * reads the tree has to allow for that. The dialog at the end wraps the widget with its buttons.
 */
#include "gui/conflicts/selectivesyncdialog.h"

#include "common/utility.h"
#include "gui/folders/folderman.h"
#include "libsync/config/configfile.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/lscoljob.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QScopedValueRollback>
#include <QtNetwork/QNetworkReply>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

namespace FRW {

Q_LOGGING_CATEGORY(lcSelectiveSync, "brimvale.gui.selectivesync", QtInfoMsg)

namespace {
QByteArray ferrowProperty(const char *name)
{
    return QByteArray(DavNamespaces::ferrow) + ':' + name;
}

// The hidden-files setting of the first sync folder.
bool ignoreHiddenFiles()
{
    const FolderMan *folderMan = FolderMan::instance();
    // The check for an empty map is needed before first(), which must not be called on one.
    if (!folderMan || folderMan->map().isEmpty()) {
        return false;
    }
    return folderMan->map().first()->ignoreHiddenFiles();
}
}

bool SelectiveSyncTreeViewItem::operator<(const QTreeWidgetItem &other) const
{
    // Sizes are compared as byte counts, since their texts would sort wrongly: "10 MB" comes
    // before "9 MB" as text. An item outside a tree is compared by the first column.
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    if (column == 1) {
        return data(1, Qt::UserRole).toLongLong() < other.data(1, Qt::UserRole).toLongLong();
    }
    return QTreeWidgetItem::operator<(other);
}

SelectiveSyncWidget::SelectiveSyncWidget(AccountPtr account, QWidget *parent)
    : QWidget(parent)
    , _account(std::move(account))
    , _tree(new QTreeWidget(this))
{
    // The label is a child of the tree and in no layout, so it lies over the rows and has to be
    // moved and resized by hand.
    _loadingLabel = new QLabel(tr("Loading …"), _tree);
    _loadingLabel->setObjectName(QStringLiteral("statusLabel"));
    _tree->setObjectName(QStringLiteral("folderTree"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *header = new QLabel(tr("Deselect remote folders you do not wish to synchronize."), this);
    header->setWordWrap(true);
    layout->addWidget(header);
    layout->addWidget(_tree);

    connect(_tree, &QTreeWidget::itemExpanded, this, &SelectiveSyncWidget::slotItemExpanded);
    connect(_tree, &QTreeWidget::itemChanged, this, &SelectiveSyncWidget::slotItemChanged);
    _tree->setSortingEnabled(true);
    _tree->sortByColumn(0, Qt::AscendingOrder);
    _tree->setColumnCount(2);
    _tree->setHeaderLabels({tr("Name"), tr("Size")});
    _tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    _tree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    _tree->header()->setStretchLastSection(true);

    // The paths have to be set before the reload reads them; slotUpdateDirectories() then filters
    // listings with these patterns.
    ConfigFile::setupDefaultExcludeFilePaths(_excludes);
    _excludes.reloadExcludeFiles();
}

QSize SelectiveSyncWidget::sizeHint() const
{
    return QWidget::sizeHint().expandedTo(QSize(600, 600));
}

void SelectiveSyncWidget::showRemoteFolder(const QString &remoteFolder, const QString &topItemLabel, const QStringList &previousBlockList)
{
    // Stored without the leading slash, because listingPrefix() puts its own in front: "/Docs"
    // becomes "Docs", and "/" becomes empty, which stands for the whole account.
    _remoteFolder = remoteFolder.startsWith(QLatin1Char('/')) ? remoteFolder.mid(1) : remoteFolder;
    _topItemLabel = topItemLabel;
    _previousBlockList = previousBlockList;
    startRootListing();
}

// Resets what belongs to the former listing and asks for the new one. Only this listing feeds the
// encrypted folders, the size of the root's files and the error text; those of expanded items just
// add rows.
void SelectiveSyncWidget::startRootListing()
{
    _encryptedFolders.clear();
    _rootListingArrived = false;
    auto *job = new LsColJob(_account, _remoteFolder);
    job->setProperties({"resourcetype", ferrowProperty("size"), QByteArray(DavNamespaces::brimvale) + ":is-encrypted"});
    connect(job, &LsColJob::directoryListingSubfolders, this, &SelectiveSyncWidget::slotUpdateDirectories);
    connect(job, &LsColJob::directoryListingSubfolders, this, &SelectiveSyncWidget::slotUpdateRootFolderFilesSize);
    connect(job, &LsColJob::finishedWithError, this, &SelectiveSyncWidget::slotLscolFinishedWithError);
    connect(job, &LsColJob::directoryListingIterated, this, &SelectiveSyncWidget::slotGatherEncryptedPaths);
    // Remembered so that slotUpdateDirectories() can tell the root listing from that of an
    // expanded item.
    _rootJob = job;
    job->start();
    _tree->clear();
    _loadingLabel->show();
    _loadingLabel->move(10, _tree->header()->height() + 10);
}

// The part that listed paths have in common, with a slash at the end: "/dav/u" and "Docs" give
// "/dav/u/Docs/". Cutting off its length leaves a path relative to the chosen folder, so
// "/dav/u/Docs/A/" becomes "A/".
QString SelectiveSyncWidget::listingPrefix() const
{
    QString prefix = _account->davUrl().path(QUrl::FullyDecoded);
    if (!prefix.endsWith(QLatin1Char('/'))) {
        prefix += QLatin1Char('/');
    }
    if (!_remoteFolder.isEmpty()) {
        prefix += _remoteFolder + QLatin1Char('/');
    }
    return prefix;
}

void SelectiveSyncWidget::showStatus(const QString &text)
{
    _loadingLabel->setText(text);
    _loadingLabel->resize(_loadingLabel->sizeHint());
    _loadingLabel->show();
}

QTreeWidgetItem *SelectiveSyncWidget::findChildByName(QTreeWidgetItem *parent, const QString &name)
{
    for (int i = 0; i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == name) {
            return parent->child(i);
        }
    }
    return nullptr;
}

// Walks down one name per call and creates the items that are missing, until the trail is empty
// and the item for path is reached. For "A/B/" the trail is A, B. An existing item is reused, so
// listing a folder again adds no duplicates and keeps the boxes the user has set.
void SelectiveSyncWidget::insertPath(QTreeWidgetItem *parent, QStringList pathTrail, const QString &path, qint64 size)
{
    if (pathTrail.isEmpty()) {
        // Stored without the slash at the end; slotItemExpanded() and uncheckedFolderList() rely
        // on that form and add slashes themselves.
        const QString bare = path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path;
        parent->setToolTip(0, bare);
        parent->setData(0, Qt::UserRole, bare);
        return;
    }
    QTreeWidgetItem *item = findChildByName(parent, pathTrail.first());
    if (!item) {
        item = new SelectiveSyncTreeViewItem(parent);
        // A new item follows its parent: below an unchecked one it is unchecked, else it is
        // checked unless the block list says otherwise. With "Photos/2020/" blocked, "Photos/"
        // becomes partly checked, and "Photos/2020/" becomes unchecked once it is listed. An exact
        // match ends the search, so it wins over a partial one found before.
        if (parent->checkState(0) == Qt::Checked || parent->checkState(0) == Qt::PartiallyChecked) {
            item->setCheckState(0, Qt::Checked);
            for (const QString &entry : std::as_const(_previousBlockList)) {
                if (entry == path || entry == QLatin1String("/")) {
                    item->setCheckState(0, Qt::Unchecked);
                    break;
                }
                if (entry.startsWith(path)) {
                    item->setCheckState(0, Qt::PartiallyChecked);
                }
            }
        } else {
            item->setCheckState(0, Qt::Unchecked);
        }
        item->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
        item->setText(0, pathTrail.first());
        // A negative size means unknown and leaves the column empty.
        if (size >= 0) {
            item->setText(1, Utility::octetsToString(size));
            item->setData(1, Qt::UserRole, size);
        }
        // The arrow is shown although no children are loaded, because expanding the item is what
        // requests them.
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
    pathTrail.removeFirst();
    insertPath(item, pathTrail, path, size);
}

void SelectiveSyncWidget::slotUpdateDirectories(QStringList list)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    // Setting boxes emits itemChanged; the flag keeps slotItemChanged() from spreading these
    // states as if the user had clicked. It is restored on the early return as well.
    const QScopedValueRollback<bool> inserting(_insertingItems, true);
    if (job && job == _rootJob) {
        _rootListingArrived = true;
    }

    QTreeWidgetItem *root = _tree->topLevelItem(0);
    const QString prefix = listingPrefix();
    const bool excludeHidden = ignoreHiddenFiles();
    list.erase(std::remove_if(list.begin(), list.end(),
                   [this, &prefix, excludeHidden](const QString &path) { return _excludes.isExcluded(path, prefix, excludeHidden); }),
        list.end());

    // A lone "/" blocks everything. It is replaced by the folders really listed, so that they can
    // be chosen one by one: with the prefix "/dav/u/", the entries "/dav/u/", "/dav/u/A/" and
    // "/dav/u/B/" give "A/" and "B/". The folder itself leaves an empty path and is skipped.
    if (_previousBlockList == QStringList{QStringLiteral("/")}) {
        _previousBlockList.clear();
        for (const QString &path : std::as_const(list)) {
            const QString relative = path.mid(prefix.size());
            if (!relative.isEmpty()) {
                _previousBlockList.append(relative);
            }
        }
    }

    // The listing contains the listed folder itself, so a single entry means that there are no
    // subfolders.
    if (!root && list.size() <= 1) {
        showStatus(tr("No subfolders currently on the server."));
        return;
    }
    _loadingLabel->hide();

    if (!root) {
        root = new SelectiveSyncTreeViewItem(_tree);
        root->setText(0, _topItemLabel);
        root->setIcon(0, GuiTheme::instance()->applicationIcon());
        root->setData(0, Qt::UserRole, QString());
        root->setCheckState(0, Qt::Checked);
        const qint64 size = job ? job->_extraFolderInfos.value(prefix).size : -1;
        if (size >= 0) {
            root->setText(1, Utility::octetsToString(size));
            root->setData(1, Qt::UserRole, size);
        }
    }

    Utility::sortFilenames(list);
    for (const QString &listed : std::as_const(list)) {
        const qint64 size = job ? job->_extraFolderInfos.value(listed, ExtraFolderInfo()).size : -1;
        QString path = listed.mid(prefix.size());
        // The length test keeps the encrypted folder itself in the tree and drops only what lies
        // below it: for "Safe/", the path "Safe/" stays and "Safe/x/" is skipped.
        const bool belowEncrypted = std::any_of(_encryptedFolders.cbegin(), _encryptedFolders.cend(),
            [&path](const QString &encrypted) { return encrypted.size() < path.size() && path.startsWith(encrypted); });
        if (belowEncrypted) {
            continue;
        }
        QStringList paths = path.split(QLatin1Char('/'));
        // The slash at the end leaves an empty last part, "A/B/" giving A, B and "". The listed
        // root gives a lone empty part and is skipped once that is removed.
        if (!paths.isEmpty() && paths.last().isEmpty()) {
            paths.removeLast();
        }
        if (paths.isEmpty()) {
            continue;
        }
        if (!path.endsWith(QLatin1Char('/'))) {
            path += QLatin1Char('/');
        }
        insertPath(root, paths, path, size);
    }

    // Done by hand, since slotItemChanged() is held off while items are inserted.
    for (int i = 0; i < root->childCount(); ++i) {
        if (root->child(i)->checkState(0) != Qt::Checked) {
            root->setCheckState(0, Qt::PartiallyChecked);
            break;
        }
    }
    root->setExpanded(true);
}

void SelectiveSyncWidget::slotUpdateRootFolderFilesSize(const QStringList &subfolders)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    if (!job) {
        qCWarning(lcSelectiveSync) << "slotUpdateRootFolderFilesSize must have a valid sender";
        return;
    }
    // Sums the entries that are not subfolders, which are the files directly in the root. They
    // have no row in the tree, so checkedSizeEstimate() adds them separately. With A/ at 100 and
    // two files of 5 and 7 the sum is 12.
    _rootFolderFilesSize = 0;
    for (auto it = job->_extraFolderInfos.cbegin(); it != job->_extraFolderInfos.cend(); ++it) {
        if (it.value().size >= 0 && !subfolders.contains(it.key())) {
            _rootFolderFilesSize += it.value().size;
        }
    }
}

void SelectiveSyncWidget::slotItemExpanded(QTreeWidgetItem *item)
{
    const QString dir = item->data(0, Qt::UserRole).toString();
    // The top item has an empty path. Its first level is already there, so expanding it, as
    // slotUpdateDirectories() does, sends no request.
    if (dir.isEmpty()) {
        return;
    }
    const QString path = _remoteFolder.isEmpty() ? dir : _remoteFolder + QLatin1Char('/') + dir;
    auto *job = new LsColJob(_account, path);
    job->setProperties({"resourcetype", ferrowProperty("size")});
    connect(job, &LsColJob::directoryListingSubfolders, this, &SelectiveSyncWidget::slotUpdateDirectories);
    job->start();
}

// Each setCheckState() here emits itemChanged again, so a change travels one level per call,
// upwards and downwards. The comparisons before each call end the recursion: an item that already
// has the state is left alone.
void SelectiveSyncWidget::slotItemChanged(QTreeWidgetItem *item, int column)
{
    if (column != 0 || _insertingItems) {
        return;
    }
    if (item->checkState(0) == Qt::Checked) {
        if (QTreeWidgetItem *parent = item->parent(); parent && parent->checkState(0) != Qt::Checked) {
            // A parent becomes checked only with its last unchecked or partly checked child;
            // before that, an unchecked parent becomes partly checked.
            bool allChecked = true;
            for (int i = 0; i < parent->childCount(); ++i) {
                if (parent->child(i)->checkState(0) != Qt::Checked) {
                    allChecked = false;
                    break;
                }
            }
            if (allChecked) {
                parent->setCheckState(0, Qt::Checked);
            } else if (parent->checkState(0) == Qt::Unchecked) {
                parent->setCheckState(0, Qt::PartiallyChecked);
            }
        }
        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->checkState(0) != Qt::Checked) {
                item->child(i)->setCheckState(0, Qt::Checked);
            }
        }
    }
    if (item->checkState(0) == Qt::Unchecked) {
        QTreeWidgetItem *parent = item->parent();
        // A partly checked parent stays so even when its last child is turned off, and
        // uncheckedFolderList() then names the children one by one.
        if (parent && parent->checkState(0) == Qt::Checked) {
            parent->setCheckState(0, Qt::PartiallyChecked);
        }
        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->checkState(0) != Qt::Unchecked) {
                item->child(i)->setCheckState(0, Qt::Unchecked);
            }
        }
        // The top item stands for the whole remote folder: never wholly off.
        if (!parent) {
            item->setCheckState(0, Qt::PartiallyChecked);
        }
    }
    if (item->checkState(0) == Qt::PartiallyChecked) {
        QTreeWidgetItem *parent = item->parent();
        if (parent && parent->checkState(0) != Qt::PartiallyChecked) {
            parent->setCheckState(0, Qt::PartiallyChecked);
        }
    }
}

void SelectiveSyncWidget::slotLscolFinishedWithError(QNetworkReply *reply)
{
    // A remote folder that does not exist counts as one without subfolders. After an error
    // _rootListingArrived is still false, so uncheckedFolderList() keeps returning the previous
    // choice.
    if (reply && reply->error() == QNetworkReply::ContentNotFoundError) {
        showStatus(tr("No subfolders currently on the server."));
    } else {
        showStatus(tr("An error occurred while loading the list of sub folders."));
    }
}

void SelectiveSyncWidget::slotGatherEncryptedPaths(const QString &path, const QMap<QString, QString> &properties)
{
    if (properties.value(QStringLiteral("is-encrypted")) == QLatin1String("1")) {
        // The slash is added to match the form of the paths in slotUpdateDirectories(), and it
        // keeps "Safe" from also matching "Safety/".
        _encryptedFolders.append(path.mid(listingPrefix().size()) + QLatin1Char('/'));
    }
}

// Returns the topmost unchecked folders, each with a slash at the end; what lies below them is not
// listed again. Called without an item, it starts at the top.
QStringList SelectiveSyncWidget::uncheckedFolderList(QTreeWidgetItem *item) const
{
    if (!item) {
        item = _tree->topLevelItem(0);
        if (!item) {
            // Nothing listed yet (or the listing failed): the caller's choice
            // stands, so that accepting an empty tree never drops exclusions.
            return _rootListingArrived ? QStringList() : _previousBlockList;
        }
    }
    switch (item->checkState(0)) {
    case Qt::Unchecked:
        return {item->data(0, Qt::UserRole).toString() + QLatin1Char('/')};
    case Qt::Checked:
        return {};
    case Qt::PartiallyChecked:
        break;
    }
    QStringList result;
    // Partly checked without children means that the folder was never expanded. Its earlier
    // exclusions are carried over, or accepting the dialog would silently select them: for
    // "Photos", the entry "Photos/2020/" is kept.
    if (item->childCount() == 0) {
        const QString path = item->data(0, Qt::UserRole).toString() + QLatin1Char('/');
        for (const QString &entry : _previousBlockList) {
            if (entry.startsWith(path)) {
                result.append(entry);
            }
        }
        return result;
    }
    for (int i = 0; i < item->childCount(); ++i) {
        result += uncheckedFolderList(item->child(i));
    }
    return result;
}

// Adds up the sizes of what is checked, or returns -1 when that is unknown: before a tree exists,
// or when a partly checked folder has not been expanded.
qint64 SelectiveSyncWidget::checkedSizeEstimate(QTreeWidgetItem *item) const
{
    const bool isTop = !item;
    if (!item) {
        item = _tree->topLevelItem(0);
        if (!item) {
            return -1;
        }
    }
    switch (item->checkState(0)) {
    case Qt::Unchecked:
        return 0;
    case Qt::Checked:
        return item->data(1, Qt::UserRole).toLongLong();
    case Qt::PartiallyChecked:
        break;
    }
    if (item->childCount() == 0) {
        return -1;
    }
    // Only the top starts with the files directly in it. With 12 bytes of files, A checked at 100
    // and B unchecked, the result is 112.
    qint64 result = isTop || !item->parent() ? _rootFolderFilesSize : 0;
    for (int i = 0; i < item->childCount(); ++i) {
        const qint64 child = checkedSizeEstimate(item->child(i));
        // One unknown part makes the whole sum unknown, so the negative value is passed up.
        if (child < 0) {
            return child;
        }
        result += child;
    }
    return result;
}

SelectiveSyncDialog::SelectiveSyncDialog(AccountPtr account, const QString &folder, const QStringList &blacklist, QWidget *parent,
    Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
    setWindowTitle(tr("Choose What to Sync"));
    auto *layout = new QVBoxLayout(this);
    _selectiveSyncWidget = new SelectiveSyncWidget(std::move(account), this);
    layout->addWidget(_selectiveSyncWidget);
    auto *buttonBox = new QDialogButtonBox(Qt::Horizontal, this);
    _okButton = buttonBox->addButton(QDialogButtonBox::Ok);
    connect(_okButton, &QPushButton::clicked, this, &QDialog::accept);
    QPushButton *cancel = buttonBox->addButton(QDialogButtonBox::Cancel);
    connect(cancel, &QAbstractButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttonBox);
    // The tree's room, also where the label's height-for-width would shrink
    // the first size.
    resize(sizeHint());
    // The listing starts with the construction of the dialog, and the folder's path also serves as
    // the label of the top item.
    _selectiveSyncWidget->showRemoteFolder(folder, folder, blacklist);
}

QStringList SelectiveSyncDialog::uncheckedFolderList() const
{
    return _selectiveSyncWidget->uncheckedFolderList();
}

qint64 SelectiveSyncDialog::checkedSizeEstimate() const
{
    return _selectiveSyncWidget->checkedSizeEstimate();
}

}
