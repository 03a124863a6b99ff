/*
 * Lets the user pick or create the remote folder. Listings run asynchronously and feed
 * slotUpdateDirectories(), which grows a tree whose items hold their remote path in Qt::UserRole:
 * "/" for the root, "Docs/Work" without outer slashes below it. The tree's current item is the
 * choice, and isComplete() passes it to the wizard with a leading slash. Tree and line edit follow
 * each other: selecting an item writes its path into the edit, and a typed path selects its item,
 * at once if the tree has it, otherwise after a delayed listing.
 */
#include "gui/folderwizard/folderwizardremotepath.h"

#include "common/utility.h"
#include "gui/account/accountstate.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/lscoljob.h"
#include "libsync/network/networkjobs.h"

#include <QtCore/QCollator>
#include <QtCore/QDir>
#include <QtCore/QEvent>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QNetworkReply>
#include <QtWidgets/QFileIconProvider>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>

namespace FRW {

Q_LOGGING_CATEGORY(lcFolderWizard, "brimvale.gui.folderwizard", QtInfoMsg)

namespace {
    // The sorted tree keeps the natural order of the listing: "Folder 2" before "Folder 10".
    class FolderItem : public QTreeWidgetItem
    {
    public:
        using QTreeWidgetItem::QTreeWidgetItem;
        bool operator<(const QTreeWidgetItem &other) const override
        {
            // Built once, on the first comparison. Case is ignored, so "alpha" comes before
            // "Beta".
            static const QCollator collator = [] {
                QCollator c;
                c.setNumericMode(true);
                c.setCaseSensitivity(Qt::CaseInsensitive);
                return c;
            }();
            return collator.compare(text(0), other.text(0)) < 0;
        }
    };
}

FolderWizardRemotePath::FolderWizardRemotePath(const AccountPtr &account)
    : _account(account)
{
    setObjectName(QStringLiteral("FolderWizardTargetPage"));
    auto *grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("gridLayout_6"));
    auto *group = new QGroupBox(tr("Select a remote destination folder"), this);
    group->setObjectName(QStringLiteral("groupBox"));
    group->setFlat(true);
    auto *groupGrid = new QGridLayout(group);
    groupGrid->setObjectName(QStringLiteral("gridLayout"));
    _folderTreeWidget = new QTreeWidget(group);
    _folderTreeWidget->setObjectName(QStringLiteral("folderTreeWidget"));
    _folderTreeWidget->setHeaderLabel(tr("Folders"));
    _folderTreeWidget->setHeaderHidden(true);
    _addFolderButton = new QPushButton(tr("Create folder"), group);
    _addFolderButton->setObjectName(QStringLiteral("addFolderButton"));
    _refreshButton = new QPushButton(tr("Refresh"), group);
    _refreshButton->setObjectName(QStringLiteral("refreshButton"));
    groupGrid->addWidget(_folderTreeWidget, 0, 0, 4, 1);
    groupGrid->addWidget(_addFolderButton, 1, 1);
    groupGrid->addWidget(_refreshButton, 2, 1);
    groupGrid->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 3, 1);
    grid->addWidget(group, 0, 0);
    _folderEntry = new QLineEdit(this);
    _folderEntry->setObjectName(QStringLiteral("folderEntry"));
    grid->addWidget(_folderEntry, 1, 0);
    _warnFrame = new QFrame(this);
    _warnFrame->setObjectName(QStringLiteral("warnFrame"));
    _warnFrame->setAutoFillBackground(true);
    _warnFrame->setFrameShape(QFrame::NoFrame);
    _warnFrame->setFrameShadow(QFrame::Raised);
    auto *frameGrid = new QGridLayout(_warnFrame);
    frameGrid->setObjectName(QStringLiteral("gridLayout_5"));
    auto *frameRow = new QHBoxLayout;
    frameRow->setObjectName(QStringLiteral("horizontalLayout_4"));
    // The placeholder texts of both labels stay unseen: the frame starts hidden, and whoever shows
    // it sets the text of one label and hides the other.
    _infoLabel = new QLabel(QStringLiteral("TextLabel"), _warnFrame);
    _infoLabel->setObjectName(QStringLiteral("infoLabel"));
    _infoLabel->setWordWrap(true);
    _infoLabel->setTextFormat(Qt::RichText);
    _warnLabel = new QLabel(QStringLiteral("TextLabel"), _warnFrame);
    _warnLabel->setObjectName(QStringLiteral("warnLabel"));
    _warnLabel->setAutoFillBackground(true);
    _warnLabel->setFrameShape(QFrame::NoFrame);
    _warnLabel->setTextFormat(Qt::RichText);
    _warnLabel->setWordWrap(true);
    _warnLabel->setMargin(3);
    frameRow->addWidget(_infoLabel);
    frameRow->addWidget(_warnLabel);
    frameGrid->addLayout(frameRow, 0, 0);
    grid->addWidget(_warnFrame, 2, 0);

    _warnFrame->hide();
    _folderTreeWidget->setSortingEnabled(true);
    _folderTreeWidget->sortByColumn(0, Qt::AscendingOrder);
    connect(_addFolderButton, &QPushButton::clicked, this, &FolderWizardRemotePath::slotAddRemoteFolder);
    connect(_refreshButton, &QPushButton::clicked, this, &FolderWizardRemotePath::slotRefreshFolders);
    connect(_folderTreeWidget, &QTreeWidget::itemExpanded, this, &FolderWizardRemotePath::slotItemExpanded);
    connect(_folderTreeWidget, &QTreeWidget::currentItemChanged, this, &FolderWizardRemotePath::slotCurrentItemChanged);
    // textEdited comes from typing and not from setText(), so slotCurrentItemChanged() can fill
    // the edit without starting a search.
    connect(_folderEntry, &QLineEdit::textEdited, this, &FolderWizardRemotePath::slotFolderEntryEdited);
    // Each start() begins the interval anew, so quick typing leads to one listing after the last
    // keystroke, not one per letter.
    _typedPathTimer.setSingleShot(true);
    _typedPathTimer.setInterval(typedPathDelayMs);
    connect(&_typedPathTimer, &QTimer::timeout, this, &FolderWizardRemotePath::slotLsColFolderEntry);
    _folderTreeWidget->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    _folderTreeWidget->header()->setStretchLastSection(false);
    changeStyle();
}

FolderWizardRemotePath::~FolderWizardRemotePath() = default;

// Resolves the path part by part without asking the server. "/a/./b//../c/" becomes "a/c": empty
// parts and "." are dropped, and ".." removes the "b" before it. "a/../../b" gives nullopt,
// because its second ".." has nothing left to remove. An empty text or "/" gives an empty string,
// which stands for the root and is not a failure.
std::optional<QString> FolderWizardRemotePath::cleanTypedPath(const QString &path)
{
    QStringList parts;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (parts.isEmpty())
                return std::nullopt;
            parts.removeLast();
            continue;
        }
        parts.append(part);
    }
    return parts.join(QLatin1Char('/'));
}

// Both kinds of slash are refused, so the name stays a single level of the path. Only the exact
// names "." and ".." are refused besides; ".config" passes.
bool FolderWizardRemotePath::isValidFolderName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && name != QLatin1String(".")
        && name != QLatin1String("..");
}

void FolderWizardRemotePath::initializePage()
{
    showWarn();
    slotRefreshFolders();
}

void FolderWizardRemotePath::cleanupPage()
{
    showWarn();
}

void FolderWizardRemotePath::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        changeStyle();
        break;
    default:
        break;
    }
    FormatWarningsWizardPage::changeEvent(event);
}

void FolderWizardRemotePath::changeStyle()
{
    _warnLabel->setPalette(warningLabelPalette(_warnLabel->palette()));
}

// The label shows rich text, so callers must escape any names or server text in the message. An
// empty message hides the whole frame. The method is const because isComplete() calls it.
void FolderWizardRemotePath::showWarn(const QString &message) const
{
    if (message.isEmpty()) {
        _warnFrame->hide();
        return;
    }
    _warnFrame->show();
    _infoLabel->hide();
    _warnLabel->show();
    _warnLabel->setText(message);
}

// Fully decoded, so a space in the path is a space here and not "%20". The listing slots cut this
// root off the listed paths as plain text, which needs both in the same form.
QString FolderWizardRemotePath::webdavRoot() const
{
    return _account->davUrl().path(QUrl::FullyDecoded);
}

// The signals are connected before the job starts. The job is returned so that
// slotLsColFolderEntry() can replace these connections with its own. The encryption property is
// requested for slotGatherEncryptedPaths(), whose findings slotUpdateDirectories() uses to filter
// the tree.
LsColJob *FolderWizardRemotePath::startListing(const QString &path)
{
    auto *job = new LsColJob(_account, path);
    job->setProperties({"resourcetype", QByteArray(DavNamespaces::brimvale) + ":is-encrypted"});
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderWizardRemotePath::slotUpdateDirectories);
    connect(job, &LsColJob::finishedWithError, this, &FolderWizardRemotePath::slotHandleLsColNetworkError);
    connect(job, &LsColJob::directoryListingIterated, this, &FolderWizardRemotePath::slotGatherEncryptedPaths);
    job->start();
    return job;
}

// Empties the tree right away; the root item comes back with the first listing that arrives. Since
// listings only add items, this is also what removes folders that no longer exist on the server.
void FolderWizardRemotePath::slotRefreshFolders()
{
    _encryptedFolderPaths.clear();
    startListing(QStringLiteral("/"));
    _folderTreeWidget->clear();
    _folderEntry->clear();
}

void FolderWizardRemotePath::slotGatherEncryptedPaths(const QString &path, const QMap<QString, QString> &properties)
{
    const auto it = properties.constFind(QStringLiteral("is-encrypted"));
    if (it == properties.cend() || *it != QLatin1String("1"))
        return;
    // With its slash the root is cut off completely: with the root "/dav/u/", "/dav/u/Secret" is
    // stored as "Secret". That is the form the tree items hold, which slotCurrentItemChanged()
    // relies on when it compares the two.
    QString root = webdavRoot();
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    _encryptedFolderPaths.append(path.mid(root.size()));
}

// Merges a listing into the tree and creates the root item if there is none yet. With the root
// "/dav/u/", the entry "/dav/u/Docs/Work/" is cut to "Docs/Work/" and inserted as Docs and Work.
// The entry for the root itself leaves no parts and inserts nothing.
void FolderWizardRemotePath::slotUpdateDirectories(const QStringList &list)
{
    const QString root = webdavRoot();
    QTreeWidgetItem *rootItem = _folderTreeWidget->topLevelItem(0);
    if (!rootItem) {
        rootItem = new FolderItem(_folderTreeWidget);
        rootItem->setText(0, Theme::instance()->appNameGUI());
        rootItem->setIcon(0, GuiTheme::instance()->applicationIcon());
        rootItem->setToolTip(0, tr("Choose this to sync the entire account"));
        rootItem->setData(0, Qt::UserRole, QStringLiteral("/"));
    }
    QStringList sorted = list;
    Utility::sortFilenames(sorted);
    for (QString path : std::as_const(sorted)) {
        path.remove(root);
        QString bare = path;
        if (bare.endsWith(QLatin1Char('/')))
            bare.chop(1);
        // The size test keeps an encrypted folder itself in the tree: with "Secret" noted,
        // "Secret" is shown and "Secret/a" is left out.
        const bool insideEncrypted = std::any_of(_encryptedFolderPaths.cbegin(), _encryptedFolderPaths.cend(),
            [&](const QString &encrypted) { return encrypted.size() < bare.size() && bare.startsWith(encrypted); });
        if (insideEncrypted)
            continue;
        QStringList parts = path.split(QLatin1Char('/'));
        if (!parts.isEmpty() && parts.last().isEmpty())
            parts.removeLast();
        insertPathTrail(rootItem, parts);
    }
    // Expanding a collapsed root runs slotItemExpanded() and lists "/" once more. On an open root
    // the call does nothing, so the listings do not chain.
    rootItem->setExpanded(true);
}

// Walks down from the parent, reuses the items that exist and creates the others, so a repeated
// listing adds no duplicates. The root's "/" is not put in front of a child's path: below it
// "Docs" stays "Docs", and Work below that becomes "Docs/Work".
void FolderWizardRemotePath::insertPathTrail(QTreeWidgetItem *parent, QStringList parts)
{
    while (!parts.isEmpty()) {
        const QString name = parts.takeFirst();
        const QString parentPath = parent->data(0, Qt::UserRole).toString();
        const QString folderPath = parentPath == QLatin1String("/") ? name : parentPath + QLatin1Char('/') + name;
        QTreeWidgetItem *item = childWithText(parent, name);
        if (!item) {
            item = new FolderItem(parent);
            static const QFileIconProvider provider;
            item->setIcon(0, provider.icon(QFileIconProvider::Folder));
            item->setText(0, name);
            item->setData(0, Qt::UserRole, folderPath);
            item->setToolTip(0, Utility::escape(folderPath));
            // The expand arrow is shown before any children are known, because only expanding the
            // item lists them.
            item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        }
        parent = item;
    }
}

QTreeWidgetItem *FolderWizardRemotePath::childWithText(QTreeWidgetItem *parent, const QString &text)
{
    for (int i = 0; i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == text)
            return parent->child(i);
    }
    return nullptr;
}

// Strips one slash at each end and follows the parts down the tree: "/Docs/Work/" leads to Work
// below Docs, and "/" or an empty text to the root. Returns false and leaves the selection as it
// is when a part is not in the tree or no root item exists yet.
bool FolderWizardRemotePath::selectTreePath(QString path)
{
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    QTreeWidgetItem *item = _folderTreeWidget->topLevelItem(0);
    if (!path.isEmpty()) {
        for (const QString &part : path.split(QLatin1Char('/'))) {
            if (!item)
                return false;
            item = childWithText(item, part);
        }
    }
    if (!item)
        return false;
    _folderTreeWidget->setCurrentItem(item);
    _folderTreeWidget->scrollToItem(item);
    return true;
}

void FolderWizardRemotePath::slotItemExpanded(QTreeWidgetItem *item)
{
    startListing(item->data(0, Qt::UserRole).toString());
}

void FolderWizardRemotePath::slotCurrentItemChanged(QTreeWidgetItem *item)
{
    // There is no item after the tree was cleared or while an unknown path is being typed. The
    // edit keeps its text then, so the user's typing is not overwritten.
    if (item) {
        QString dir = item->data(0, Qt::UserRole).toString();
        _addFolderButton->setEnabled(!_encryptedFolderPaths.contains(dir));
        if (!dir.startsWith(QLatin1Char('/')))
            dir.prepend(QLatin1Char('/'));
        _folderEntry->setText(dir);
    }
    emit completeChanged();
}

void FolderWizardRemotePath::slotFolderEntryEdited(const QString &text)
{
    if (selectTreePath(text)) {
        _typedPathTimer.stop();
        return;
    }
    // With no current item isComplete() is false, so the wizard cannot go on with the earlier
    // folder while the typed one is still unknown.
    _folderTreeWidget->setCurrentItem(nullptr);
    _typedPathTimer.start();
}

void FolderWizardRemotePath::slotLsColFolderEntry()
{
    // A typed path is listed only in its canonical form and never above the account's root.
    const std::optional<QString> path = cleanTypedPath(_folderEntry->text());
    if (!path) {
        showWarn(tr("The folder %1 lies outside the account.").arg(Utility::escape(_folderEntry->text())));
        return;
    }
    LsColJob *job = startListing(*path);
    // Drops the connections made by startListing(): slotTypedPathFound() calls
    // slotUpdateDirectories() itself and must select the item afterwards. The swap is in time
    // because the reply only arrives through the event loop.
    disconnect(job, nullptr, this, nullptr);
    connect(job, &LsColJob::finishedWithError, this, &FolderWizardRemotePath::slotHandleLsColNetworkError);
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderWizardRemotePath::slotTypedPathFound);
}

void FolderWizardRemotePath::slotTypedPathFound(const QStringList &subpaths)
{
    slotUpdateDirectories(subpaths);
    // Reads the edit again, because its text may have changed while the listing ran. If it now
    // leads above the root, the raw text is looked up instead; a path that is not found selects
    // nothing.
    selectTreePath(cleanTypedPath(_folderEntry->text()).value_or(_folderEntry->text()));
}

void FolderWizardRemotePath::slotHandleLsColNetworkError(QNetworkReply *reply)
{
    // A path that does not exist is normal while typing, so it clears the warning instead of
    // raising one.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 404) {
        showWarn();
        return;
    }
    auto *job = qobject_cast<LsColJob *>(sender());
    const QString error = job ? job->errorStringParsingBody() : reply->errorString();
    // The server's text is shown as text, never as markup.
    showWarn(tr("Failed to list a folder. Error: %1").arg(Utility::escape(error)));
}

void FolderWizardRemotePath::slotAddRemoteFolder()
{
    QTreeWidgetItem *current = _folderTreeWidget->currentItem();
    const QString parent = current ? current->data(0, Qt::UserRole).toString() : QStringLiteral("/");
    auto *dialog = new QInputDialog(this);
    dialog->setObjectName(QStringLiteral("createRemoteFolderDialog"));
    dialog->setWindowTitle(tr("Create Remote Folder"));
    dialog->setLabelText(tr("Enter the name of the new folder to be created below \"%1\":").arg(parent));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QInputDialog::textValueSelected, this, &FolderWizardRemotePath::slotCreateRemoteFolder);
    dialog->setWindowModality(Qt::WindowModal);
    // open() returns at once. The name arrives later in slotCreateRemoteFolder(), which therefore
    // reads the current item again, and the dialog deletes itself when closed.
    dialog->open();
}

void FolderWizardRemotePath::slotCreateRemoteFolder(const QString &folderName)
{
    if (folderName.isEmpty())
        return;
    // One name below the chosen folder, never a path that leads elsewhere.
    if (!isValidFolderName(folderName)) {
        showWarn(tr("\"%1\" is not a valid folder name.").arg(Utility::escape(folderName)));
        return;
    }
    QTreeWidgetItem *current = _folderTreeWidget->currentItem();
    QString path;
    // The root's stored "/" would give "//name", so the root and an empty selection are handled
    // apart from the other items.
    if (!current || current == _folderTreeWidget->topLevelItem(0))
        path = QLatin1Char('/') + folderName;
    else
        path = current->data(0, Qt::UserRole).toString() + QLatin1Char('/') + folderName;
    auto *job = new MkColJob(_account, path, this);
    connect(job, &MkColJob::finishedWithoutError, this, &FolderWizardRemotePath::slotCreateRemoteFolderFinished);
    connect(job, &AbstractNetworkJob::networkError, this, &FolderWizardRemotePath::slotHandleMkdirNetworkError);
    job->start();
}

void FolderWizardRemotePath::slotCreateRemoteFolderFinished()
{
    qCDebug(lcFolderWizard) << "webdav mkdir request finished";
    showWarn(tr("Folder was successfully created on %1.").arg(Utility::escape(Theme::instance()->appNameGUI())));
    // The refresh clears the edit, so the new folder's path is written afterwards. setText() does
    // not start the typing timer, so the listing that shows and selects the new folder is started
    // directly.
    slotRefreshFolders();
    if (auto *job = qobject_cast<AbstractNetworkJob *>(sender()))
        _folderEntry->setText(job->path());
    slotLsColFolderEntry();
}

void FolderWizardRemotePath::slotHandleMkdirNetworkError(QNetworkReply *reply)
{
    qCWarning(lcFolderWizard) << "webdav mkdir request failed:" << reply->error();
    const QString app = Utility::escape(Theme::instance()->appNameGUI());
    AbstractCredentials *creds = _account->credentials();
    // Without credentials, or when they are still valid after this reply, the cause is unknown and
    // the general message is shown.
    if (creds && !creds->stillValid(reply))
        showWarn(tr("Authentication failed accessing %1").arg(app));
    else
        showWarn(tr("Failed to create the folder on %1. Please check manually.").arg(app));
}

// Also stores the choice in the wizard and updates the messages. A clash with a folder already
// synced is only reported: the page is complete as soon as an item is selected.
bool FolderWizardRemotePath::isComplete() const
{
    QTreeWidgetItem *current = _folderTreeWidget->currentItem();
    if (!current)
        return false;
    QString dir = current->data(0, Qt::UserRole).toString();
    if (!dir.startsWith(QLatin1Char('/')))
        dir.prepend(QLatin1Char('/'));
    wizard()->setProperty("targetPath", dir);

    for (Folder *folder : FolderMan::instance()->map()) {
        if (!folder->accountState() || folder->accountState()->account() != _account)
            continue;
        const QString curDir = folder->remotePathTrailingSlash();
        const QString local = folder->cleanPath();
        // cleanPath() drops the trailing slash, so a synced "/Docs/" equals a chosen "/Docs".
        if (QDir::cleanPath(curDir) == QDir::cleanPath(dir)) {
            showWarn(tr("Please choose a different location. %1 is already being synced to %2.").arg(Utility::escape(curDir), Utility::escape(local)));
            break;
        }
        // The chosen folder lies below a synced one, such as "/Docs/Work" below "/Docs/". The
        // slash at the end keeps "/Docs2" from matching. This case gets the plain info label
        // instead of the coloured warning.
        if (dir.startsWith(curDir)) {
            _warnFrame->show();
            _warnLabel->hide();
            _infoLabel->show();
            _infoLabel->setText(tr("You are already syncing the subfolder %1 at %2.").arg(Utility::escape(dir), Utility::escape(local)));
            break;
        }
        if (curDir.startsWith(dir)) {
            showWarn(tr("Please choose a different location. %1 is already being synced to %2.").arg(Utility::escape(curDir), Utility::escape(local)));
            break;
        }
    }
    return true;
}

}
