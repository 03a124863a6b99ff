/*
 * Builds an account's settings page in code and ties its widgets to a FolderStatusModel, an
 * AccountState and the FolderMan singleton. buildForm creates the widgets and must run first; the
 * constructor then arranges the panels and makes the connections. State and quota changes meet in
 * slotAccountStateChanged, which redraws the status label, the buttons and the folder tree. Folder
 * commands act on the tree's current row, which the context menus set before they open. Commands
 * that need a running sync out of the way stop it and go on from Folder::syncFinished.
 */
#include "gui/settings/account/accountsettings.h"

#include "common/utility.h"
#include "gui/account/accountstate.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/settings/account/folderstatusdelegate.h"
#include "gui/settings/account/folderstatusmodel.h"
#include "gui/settings/account/folderstatusview.h"
#include "gui/settings/account/foldercreationdialog.h"
#include "gui/folderwizard/folderwizard.h"
#include "gui/guiutility.h"
#include "gui/folders/navigationpanehelper.h"
#include "gui/settings/ignorelisttablewidget.h"
#include "common/filesystembase.h"
#include "common/plugin.h"
#include "common/vfs.h"
#include "gui/settings/networksettings.h"
#include "gui/settings/settingsform_p.h"
#include "gui/settings/settingsswitch.h"
#include "gui/settings/sslbutton.h"
#include "gui/tray/systray.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/config/configfile.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"

#include <QtCore/QEvent>
#include <QtCore/QLoggingCategory>
#include <QtCore/QPropertyAnimation>
#include <QtGui/QAction>
#include <QtGui/QCursor>
#include <QtGui/QDesktopServices>
#include <QtCore/QDir>
#include <QtCore/QUuid>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QWizard>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolTip>
#include <QtWidgets/QVBoxLayout>

namespace FRW {

Q_LOGGING_CATEGORY(lcAccountSettings, "brimvale.gui.account.settings", QtInfoMsg)

const QString AccountSettings::errorStyleSheet = QStringLiteral(
    "color:#ffffff; background-color:#bb4d4d;padding:5px;border-width: 1px; border-style: solid; border-color: #aaaaaa;border-radius:5px;");

using SettingsForm::named;

namespace {

    // This helper and the two below pass an object name on to named. The names matter: the
    // constructor finds some widgets by them, and customizeStyle's style rule selects a button by
    // its name.
    QFrame *panel(QWidget *page, const char *name)
    {
        auto *frame = named(new QFrame(page), name);
        frame->setFrameShape(QFrame::NoFrame);
        return frame;
    }

    QLabel *boldTitle(QWidget *parent, const char *name, const QString &text)
    {
        auto *label = named(new QLabel(text, parent), name);
        QFont font = label->font();
        font.setWeight(QFont::Bold);
        label->setFont(font);
        return label;
    }

    QPushButton *button(QWidget *parent, const char *name, const QString &text, QSizePolicy::Policy h, QSizePolicy::Policy v)
    {
        auto *b = named(new QPushButton(text, parent), name);
        b->setSizePolicy(h, v);
        return b;
    }
}

// Shows the pointing hand over the two clickable parts of a folder row, its message area and its
// more button, and the arrow everywhere else. slotFolderListClicked tests the same two rectangles,
// so the cursor and the click agree. The event is not consumed: the base class's answer is passed
// on and the list still gets it.
bool MouseCursorChanger::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::HoverMove && folderList && model) {
        auto *view = qobject_cast<FolderStatusView *>(folderList);
        const QPoint pos = folderList->mapFromGlobal(QCursor::pos());
        const QModelIndex index = view ? view->indexAt(pos) : QModelIndex();
        Qt::CursorShape shape = Qt::ArrowCursor;
        if (view && model->rowKind(index) == FolderStatusModel::FolderRow) {
            const QRect rect = view->visualRect(index);
            if (FolderStatusDelegate::messageAreaRect(rect).contains(pos)
                || FolderStatusDelegate::moreButtonRect(rect, view->layoutDirection()).contains(pos)) {
                shape = Qt::PointingHandCursor;
            }
        }
        folderList->setCursor(shape);
    }
    return QObject::eventFilter(watched, event);
}

AccountSettings::AccountSettings(AccountState *accountState, QWidget *parent)
    : QWidget(parent)
    , _model(new FolderStatusModel)
    , _accountState(accountState)
    , _userInfo(accountState, false, true)
{
    // The rest of the constructor uses widgets made here, such as the status grid, the encryption
    // message and the panels, so nothing that touches them may move above this call.
    buildForm();

    // The encryption panel holds the encryption message; its behaviour lives elsewhere.
    _encryptionPanel = named(new QFrame(this), "encryptionPanel");
    _encryptionPanel->setFrameShape(QFrame::NoFrame);
    _encryptionPanel->setAttribute(Qt::WA_StyledBackground);
    auto *encryptionLayout = new QVBoxLayout(_encryptionPanel);
    encryptionLayout->setContentsMargins(0, 0, 0, 0);
    encryptionLayout->setSpacing(0);
    // Adding the message to this layout takes it out of accountStatusPanel, where buildForm put
    // it, because a widget has only one parent. From here on it can only be seen while the
    // encryption panel is shown.
    encryptionLayout->addWidget(_encryptionMessage);

    auto *connectionSettings = named(new QPushButton(tr("Connection settings"), _accountStatus), "connectionSettingsButton");
    connectionSettings->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // The cast holds only as long as buildForm gives _accountStatus a QGridLayout. Row 0 already
    // has the SSL button in column 0 and the status label in column 1, so this button takes column
    // 2. The button that confirms a server move goes under the label, in row 1, column 1.
    static_cast<QGridLayout *>(_accountStatus->layout())->addWidget(connectionSettings, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
    connect(connectionSettings, &QPushButton::clicked, this, &AccountSettings::showConnectionSettingsDialog);

    // The server moved for good to another address: the account goes there
    // only when the user says so here.
    _confirmServerMoveButton = named(new QPushButton(tr("Use the new address"), _accountStatus), "confirmServerMoveButton");
    _confirmServerMoveButton->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    _confirmServerMoveButton->hide();
    static_cast<QGridLayout *>(_accountStatus->layout())->addWidget(_confirmServerMoveButton, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);
    connect(_confirmServerMoveButton, &QPushButton::clicked, this, [this] {
        // The button stays visible when confirmServerMove returns false, so the user can try
        // again.
        if (_accountState->confirmServerMove()) {
            _confirmServerMoveButton->hide();
        }
    });

    // buildForm left only an expanding spacer in the page layout. Inserting at 0 to 3 puts the
    // four panels above it in this order and moves the spacer to index 4, where it takes up the
    // spare height.
    auto *pageLayout = static_cast<QVBoxLayout *>(layout());
    // This panel is hidden and not given a place in the layout, because the connection settings
    // open in a dialog of their own.
    _connectionSettingsPanel->hide();
    pageLayout->insertWidget(0, _syncFoldersPanel);
    pageLayout->insertWidget(1, _encryptionPanel);
    pageLayout->insertWidget(2, _accountStatusPanel);
    pageLayout->insertWidget(3, _accountActionsPanel);

    _model->setAccountState(_accountState);
    // The model was created without a parent in the initialiser list, and so is the delegate just
    // below. Making the page their parent is what frees them with it.
    _model->setParent(this);
    _delegate = new FolderStatusDelegate;
    _delegate->setParent(this);

    // The contents widgets are found by the object names given in buildForm, and a name that is
    // not found is passed over without notice. Renaming one there without changing it here would
    // leave that widget with its own background and margins.
    for (const char *name : {"syncFoldersPanelContents", "connectionSettingsPanelContents", "accountActionsPanelContents"}) {
        if (auto *contents = findChild<QWidget *>(QLatin1String(name))) {
            contents->setAutoFillBackground(false);
            contents->setAttribute(Qt::WA_StyledBackground, false);
            contents->setContentsMargins(0, 0, 0, 0);
        }
    }
    connect(_toggleSignInOutButton, &QPushButton::clicked, this, &AccountSettings::slotToggleSignInState);
    connect(_removeAccountButton, &QPushButton::clicked, this, &AccountSettings::slotRemoveAccount);
    connect(this, &AccountSettings::styleChanged, _delegate, &FolderStatusDelegate::slotStyleChanged);

    // The list and its viewport are separate widgets that paint their own backgrounds, so both
    // have to be switched off before the panel behind shows through.
    _folderList->header()->hide();
    for (QWidget *w : {static_cast<QWidget *>(_folderList), _folderList->viewport()}) {
        w->setAutoFillBackground(false);
        w->setAttribute(Qt::WA_StyledBackground, false);
    }
    _folderList->setItemDelegate(_delegate);
    _folderList->setModel(_model);
    _folderList->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    _folderList->setMinimumWidth(300);
    new ToolTipUpdater(_folderList);

    updateSyncFoldersPanelVisibility();

    auto *cursorChanger = new MouseCursorChanger(this);
    cursorChanger->folderList = _folderList;
    cursorChanger->model = _model;
    _folderList->setAttribute(Qt::WA_MouseTracking);
    // Without WA_Hover the list would get no HoverMove events, and the event filter installed
    // below would never change the cursor.
    _folderList->setAttribute(Qt::WA_Hover);
    _folderList->installEventFilter(cursorChanger);

    connect(_folderList, &QTreeView::clicked, this, &AccountSettings::slotFolderListClicked);
    // Both signals have the same type, so one loop can connect them. The list adjusts its size to
    // its contents, so updateGeometry has to follow whatever changes its height: opening and
    // closing a row here, and rows inserted, removed or reset further down.
    for (auto signal : {&QTreeView::expanded, &QTreeView::collapsed}) {
        connect(_folderList, signal, this, &AccountSettings::refreshSelectiveSyncStatus);
        connect(_folderList, signal, _folderList, &QWidget::updateGeometry);
    }
    connect(_selectiveSyncNotification, &QLabel::linkActivated, this, &AccountSettings::slotLinkActivated);
    connect(_model, &FolderStatusModel::suggestExpand, _folderList, &QTreeView::expand);
    connect(_model, &FolderStatusModel::dirtyChanged, this, &AccountSettings::refreshSelectiveSyncStatus);
    refreshSelectiveSyncStatus();
    connect(_model, &QAbstractItemModel::rowsInserted, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_model, &QAbstractItemModel::rowsInserted, _folderList, &QWidget::updateGeometry);
    connect(_model, &QAbstractItemModel::rowsRemoved, _folderList, &QWidget::updateGeometry);
    connect(_model, &QAbstractItemModel::modelReset, _folderList, &QWidget::updateGeometry);

    connect(_folderList, &QWidget::customContextMenuRequested, this, &AccountSettings::slotCustomContextMenuRequested);
    // The two actions appear in no menu and exist for their shortcuts: F6 schedules the current
    // folder, Ctrl+F6 also forces a new remote discovery. Qt serves an action's shortcut only once
    // the action is added to a widget, hence addAction.
    auto *syncAction = new QAction(this);
    syncAction->setShortcut(QKeySequence(Qt::Key_F6));
    connect(syncAction, &QAction::triggered, this, &AccountSettings::slotScheduleCurrentFolder);
    addAction(syncAction);
    auto *forceRemoteAction = new QAction(this);
    forceRemoteAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F6));
    connect(forceRemoteAction, &QAction::triggered, this, &AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery);
    addAction(forceRemoteAction);

    // Both selective sync areas start out hidden. Apply is also disabled here until
    // slotSelectiveSyncChanged sees a changed check mark and enables it.
    slotHideSelectiveSyncWidget();
    _bigFolderUi->hide();
    connect(_model, &QAbstractItemModel::dataChanged, this, &AccountSettings::slotSelectiveSyncChanged);
    // Qt calls the slots of a signal in the order they were connected. On Apply and Cancel the
    // panel is therefore hidden first, and then the model applies the changed check marks or drops
    // them by rebuilding its folders.
    connect(_selectiveSyncApply, &QPushButton::clicked, this, &AccountSettings::slotHideSelectiveSyncWidget);
    connect(_selectiveSyncCancel, &QPushButton::clicked, this, &AccountSettings::slotHideSelectiveSyncWidget);
    connect(_selectiveSyncApply, &QPushButton::clicked, _model, &FolderStatusModel::slotApplySelectiveSync);
    connect(_selectiveSyncCancel, &QPushButton::clicked, _model, &FolderStatusModel::resetFolders);
    connect(_bigFolderApply, &QPushButton::clicked, _model, &FolderStatusModel::slotApplySelectiveSync);
    connect(_bigFolderSyncAll, &QPushButton::clicked, _model, &FolderStatusModel::slotSyncAllPendingBigFolders);
    connect(_bigFolderSyncNone, &QPushButton::clicked, _model, &FolderStatusModel::slotSyncNoPendingBigFolders);
    // The model is rebuilt when FolderMan reports a changed folder list, and also when this page
    // emits folderChanged itself after it has added or removed a folder.
    connect(FolderMan::instance(), &FolderMan::folderListChanged, _model, &FolderStatusModel::resetFolders);
    connect(this, &AccountSettings::folderChanged, _model, &FolderStatusModel::resetFolders);

    // No icon until a state brings its own: cleared first, so that the state
    // set up just below keeps its icon.
    setEncryptionMessageIcon(QIcon());
    // Encryption is set up once per page: here when the account is already connected, otherwise at
    // the first Connected that slotAccountStateChanged sees. _encryptionSetupDone keeps the second
    // place from repeating the work of the first.
    if (_accountState->isConnected()) {
        setupE2eEncryption();
        _encryptionSetupDone = true;
    } else {
        _encryptionMessageLabel->setText(tr("End-to-end encryption has not been initialized on this account."));
    }
    _encryptionMessageLabel->setTextFormat(Qt::RichText);
    _encryptionMessageLabel->setTextInteractionFlags(Qt::TextInteractionFlags(13));
    _encryptionMessageLabel->setOpenExternalLinks(true);
    setEncryptionPanelVisible(_encryptionMessage->isVisible());

    _connectLabel->setText(tr("No account configured."));
    // Connected first and then called once by hand: stateChanged only reports changes, so the
    // state the account already has must be shown by the direct call. That call also replaces the
    // text set just above.
    connect(_accountState, &AccountState::stateChanged, this, &AccountSettings::slotAccountStateChanged);
    slotAccountStateChanged();
    connect(&_userInfo, &UserInfo::quotaUpdated, this, &AccountSettings::slotUpdateQuota);
    customizeStyle();
    connectTokenDiscoveryWindow();
}

AccountSettings::~AccountSettings()
{
    // A search this page started must not leave its window behind.
    if (_tokenDiscoveryShown) {
        // existingInstance can give null, in which case there is no tray left whose dialog would
        // need closing.
        if (Systray *tray = Systray::existingInstance())
            tray->destroyEncryptionTokenDiscoveryDialog();
    }
}

// Creates the widgets with their names, texts and size policies, but connects no signals and does
// not place the four panels in the page layout; both are left to the constructor. Each widget gets
// a parent here or through its layout, so Qt frees them all with the page.
void AccountSettings::buildForm()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("FRW__AccountSettings"));
    resize(1028, 871);
    setWindowTitle(QStringLiteral("Form"));
    auto *pageLayout = named(new QVBoxLayout(this), "verticalLayout_2");
    pageLayout->setContentsMargins(0, 0, 0, 0);

    _accountStatusPanel = panel(this, "accountStatusPanel");
    auto *statusLayout = named(new QVBoxLayout(_accountStatusPanel), "accountStatusLayout");
    statusLayout->setContentsMargins(0, 0, 0, 0);
    _accountStatus = named(new QWidget(_accountStatusPanel), "accountStatus");
    auto *statusGrid = named(new QGridLayout(_accountStatus), "gridLayout_2");
    _sslButton = named(new SslButton(_accountStatus), "sslButton");
    _sslButton->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    _connectLabel = named(new QLabel(tr("Connected with <server> as <user>"), _accountStatus), "connectLabel");
    _connectLabel->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    // The label shows HTML because the server appears in it as a link. Text from outside therefore
    // has to be escaped before it gets here, which slotAccountStateChanged and showConnectionLabel
    // do for the names and error lines they put in.
    _connectLabel->setTextFormat(Qt::RichText);
    _connectLabel->setWordWrap(true);
    _connectLabel->setOpenExternalLinks(true);
    statusGrid->addWidget(_sslButton, 0, 0);
    statusGrid->addWidget(_connectLabel, 0, 1);
    statusLayout->addWidget(_accountStatus);
    _encryptionMessage = named(new QWidget(_accountStatusPanel), "encryptionMessage");
    auto *encryptionLayout = named(new QVBoxLayout(_encryptionMessage), "encryptionMessageLayout");
    auto *encryptionHeader = named(new QHBoxLayout, "encryptionMessageHeaderLayout");
    auto *encryptionIcon = named(new QLabel(_encryptionMessage), "encryptionMessageIcon");
    _encryptionMessageIcon = encryptionIcon;
    encryptionIcon->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    encryptionIcon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    _encryptionMessageLabel = named(new QLabel(_encryptionMessage), "encryptionMessageLabel");
    _encryptionMessageLabel->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    _encryptionMessageLabel->setWordWrap(true);
    encryptionHeader->addWidget(encryptionIcon);
    encryptionHeader->addWidget(_encryptionMessageLabel);
    encryptionLayout->addLayout(encryptionHeader);
    auto *encryptionButtons = named(new QHBoxLayout, "encryptionMessageButtonsLayout");
    _encryptionMessageButtonsLayout = encryptionButtons;
    // The stretch goes in first, so that buttons added to this layout later are pushed to its far
    // end.
    encryptionButtons->addStretch();
    encryptionLayout->addLayout(encryptionButtons);
    statusLayout->addWidget(_encryptionMessage);

    _syncFoldersPanel = panel(this, "syncFoldersPanel");
    _syncFoldersPanel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto *foldersLayout = named(new QVBoxLayout(_syncFoldersPanel), "syncFoldersPanelLayout");
    _syncFoldersPanelTitle = boldTitle(_syncFoldersPanel, "syncFoldersPanelTitle", tr("Folder sync connections"));
    foldersLayout->addWidget(_syncFoldersPanelTitle);
    _fileProviderConflictBanner = named(new QWidget(_syncFoldersPanel), "fileProviderConflictBanner");
    _fileProviderConflictBanner->hide();
    {
        // Another platform's banner: built as there, never shown here.
        auto *bannerLayout = named(new QHBoxLayout(_fileProviderConflictBanner), "fileProviderConflictBannerLayout");
        auto *icon = named(new QLabel(_fileProviderConflictBanner), "fileProviderConflictBannerIcon");
        icon->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
        auto *text = named(new QLabel(tr("File Provider is enabled, but this account still has classic sync folders. "
                                         "The Finder integration stays unavailable until this is resolved."),
                               _fileProviderConflictBanner),
            "fileProviderConflictBannerLabel");
        text->setWordWrap(true);
        bannerLayout->addWidget(icon);
        bannerLayout->addWidget(text);
        bannerLayout->addWidget(button(_fileProviderConflictBanner, "fileProviderConflictResolveButton", tr("Resolve…"), QSizePolicy::Maximum, QSizePolicy::Fixed));
    }
    foldersLayout->addWidget(_fileProviderConflictBanner);
    auto *contents = named(new QWidget(_syncFoldersPanel), "syncFoldersPanelContents");
    auto *contentsLayout = named(new QVBoxLayout(contents), "syncFoldersLayout");
    contentsLayout->setContentsMargins(0, 0, 0, 0);
    _folderList = named(new FolderStatusView(contents), "_folderList");
    // With this policy the list emits customContextMenuRequested instead of handling the request
    // itself. The constructor connects that signal, and the menus of the folder rows depend on it.
    _folderList->setContextMenuPolicy(Qt::CustomContextMenu);
    _folderList->setAutoFillBackground(false);
    _folderList->setFrameShape(QFrame::NoFrame);
    _folderList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _folderList->setAnimated(true);
    contentsLayout->addWidget(_folderList);

    _selectiveSyncStatus = named(new QWidget(contents), "selectiveSyncStatus");
    auto *statusRow = named(new QHBoxLayout(_selectiveSyncStatus), "horizontalLayout_3");
    auto *statusColumn = named(new QVBoxLayout, "verticalLayout_3");
    _selectiveSyncLabel = named(new QLabel(tr("Unchecked folders will be <b>removed</b> from your local file system and will not be synchronized to this computer anymore"),
                                    _selectiveSyncStatus),
        "selectiveSyncLabel");
    _selectiveSyncLabel->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Maximum);
    _selectiveSyncLabel->setTextFormat(Qt::RichText);
    _selectiveSyncLabel->setWordWrap(true);
    _selectiveSyncLabel->setOpenExternalLinks(true);
    statusColumn->addWidget(_selectiveSyncLabel);
    statusRow->addLayout(statusColumn);
    _selectiveSyncButtons = named(new QWidget(_selectiveSyncStatus), "selectiveSyncButtons");
    auto *buttonsRow = named(new QHBoxLayout(_selectiveSyncButtons), "horizontalLayout");
    buttonsRow->setContentsMargins(0, 0, 0, 0);
    _selectiveSyncCancel = button(_selectiveSyncButtons, "selectiveSyncCancel", tr("Cancel"), QSizePolicy::Minimum, QSizePolicy::Maximum);
    _selectiveSyncApply = button(_selectiveSyncButtons, "selectiveSyncApply", tr("Apply"), QSizePolicy::Minimum, QSizePolicy::Maximum);
    buttonsRow->addWidget(_selectiveSyncCancel);
    buttonsRow->addWidget(_selectiveSyncApply);
    statusRow->addWidget(_selectiveSyncButtons);
    contentsLayout->addWidget(_selectiveSyncStatus);

    _bigFolderUi = named(new QWidget(contents), "bigFolderUi");
    auto *bigLayout = named(new QVBoxLayout(_bigFolderUi), "verticalLayout");
    bigLayout->setContentsMargins(0, 0, 0, 0);
    _selectiveSyncNotification = named(new QLabel(_bigFolderUi), "selectiveSyncNotification");
    _selectiveSyncNotification->setStyleSheet(QStringLiteral("color: red"));
    _selectiveSyncNotification->setWordWrap(true);
    bigLayout->addWidget(_selectiveSyncNotification);
    // As with the encryption buttons, the leading stretch keeps the three buttons together at the
    // far end of the row.
    auto *bigButtons = named(new QHBoxLayout, "horizontalLayout_2");
    bigButtons->addStretch();
    _bigFolderSyncAll = button(_bigFolderUi, "bigFolderSyncAll", tr("Synchronize all"), QSizePolicy::Minimum, QSizePolicy::Fixed);
    _bigFolderSyncNone = button(_bigFolderUi, "bigFolderSyncNone", tr("Synchronize none"), QSizePolicy::Minimum, QSizePolicy::Fixed);
    _bigFolderApply = button(_bigFolderUi, "bigFolderApply", tr("Apply manual changes"), QSizePolicy::Minimum, QSizePolicy::Fixed);
    bigButtons->addWidget(_bigFolderSyncAll);
    bigButtons->addWidget(_bigFolderSyncNone);
    bigButtons->addWidget(_bigFolderApply);
    bigLayout->addLayout(bigButtons);
    contentsLayout->addWidget(_bigFolderUi);
    foldersLayout->addWidget(contents);

    _connectionSettingsPanel = panel(this, "connectionSettingsPanel");
    auto *connectionLayout = named(new QVBoxLayout(_connectionSettingsPanel), "connectionSettingsPanelLayout");
    connectionLayout->addWidget(boldTitle(_connectionSettingsPanel, "connectionSettingsPanelTitle", tr("Connection settings")));
    connectionLayout->addWidget(named(new QWidget(_connectionSettingsPanel), "connectionSettingsPanelContents"));

    _accountActionsPanel = panel(this, "accountActionsPanel");
    _accountActionsPanel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto *actionsLayout = named(new QVBoxLayout(_accountActionsPanel), "accountActionsPanelLayout");
    _fileProviderMaintenancePanel = named(new QWidget(_accountActionsPanel), "fileProviderMaintenancePanel");
    _fileProviderMaintenancePanel->hide();
    {
        // Another platform's panel: built as there, never shown here.
        auto *maintenanceLayout = named(new QHBoxLayout(_fileProviderMaintenancePanel), "fileProviderMaintenanceLayout");
        maintenanceLayout->setContentsMargins(0, 0, 0, 0);
        auto *description = named(new QLabel(tr("If this account's files appear stuck, missing, or out of sync in Finder, reset its File Provider "
                                                "storage. Unsynced local changes are preserved."),
                                      _fileProviderMaintenancePanel),
            "fileProviderMaintenanceDescription");
        description->setWordWrap(true);
        maintenanceLayout->addWidget(description);
        maintenanceLayout->addWidget(
            button(_fileProviderMaintenancePanel, "fileProviderResetButton", tr("Reset File Provider Domain"), QSizePolicy::Maximum, QSizePolicy::Fixed));
    }
    actionsLayout->addWidget(_fileProviderMaintenancePanel);
    auto *actionsContents = named(new QWidget(_accountActionsPanel), "accountActionsPanelContents");
    auto *actionsRow = named(new QHBoxLayout(actionsContents), "accountActionsLayout");
    actionsRow->setContentsMargins(0, 0, 0, 0);
    _accountActionsDescription = named(new QLabel(tr("Log out, log back in, or remove this account from the client."), actionsContents), "accountActionsDescription");
    _accountActionsDescription->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    _accountActionsDescription->setWordWrap(true);
    _toggleSignInOutButton = button(actionsContents, "_toggleSignInOutButton", tr("Log out"), QSizePolicy::Minimum, QSizePolicy::Maximum);
    // The style rule in customizeStyle selects the button by this object name. Renaming it only
    // here would cost the button its warning colour.
    _removeAccountButton = button(actionsContents, "_removeAccountButton", tr("Remove account"), QSizePolicy::Minimum, QSizePolicy::Maximum);
    actionsRow->addWidget(_accountActionsDescription);
    actionsRow->addWidget(_toggleSignInOutButton);
    actionsRow->addWidget(_removeAccountButton);
    actionsLayout->addWidget(actionsContents);

    pageLayout->addItem(new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::MinimumExpanding));
}

// The width is fixed at 720 and only the height comes from the layout, so a long status text or
// folder name does not decide how wide the page asks to be.
QSize AccountSettings::sizeHint() const
{
    return {720, QWidget::sizeHint().height()};
}

// Turns the two numbers into the text statusText puts in brackets. A total of 2000 with 500 used
// names both amounts; a total of 0 or -1 gives an empty text whatever is used; another negative
// total such as -2 names the used amount alone. An empty text makes statusText leave the brackets
// out.
QString AccountSettings::quotaText(qint64 total, qint64 used)
{
    if (total > 0)
        return tr("%1 of %2 in use").arg(Utility::octetsToString(used), Utility::octetsToString(total));
    if (total == 0 || total == -1)
        return {};
    return tr("%1 in use").arg(Utility::octetsToString(used));
}

// The text is kept in _quotaInfoText because statusText builds the sentence anew each time.
// Without the stored copy the quota would vanish from the label at the next state change. Calling
// the state slot is how the new text gets on the screen.
void AccountSettings::slotUpdateQuota(qint64 total, qint64 used)
{
    _quotaInfoText = quotaText(total, used);
    slotAccountStateChanged();
}

// Gives the main sentence for the account's present state and, through errors, the lines to show
// below it. server and serverWithUser come in as finished HTML, while the application name and a
// new server address are escaped here. errors must not be null: the Connected, NetworkError and
// ConfigurationError cases write to it.
QString AccountSettings::statusText(const QString &server, const QString &serverWithUser, QStringList *errors) const
{
    const QString appName = Utility::escape(Theme::instance()->appNameGUI());
    const AccountPtr account = _accountState->account();
    switch (_accountState->state()) {
    case AccountState::Disconnected:
        return tr("No %1 connection configured.").arg(appName);
    case AccountState::SignedOut:
        return tr("Signed out from %1.").arg(serverWithUser);
    case AccountState::Connected:
        // An unsupported server version does not change the state, so the usual connected sentence
        // is still returned. The added line makes showConnectionLabel switch to its error style.
        if (account->serverVersionUnsupported())
            *errors << tr("The server version %1 is unsupported! Proceed at your own risk.").arg(account->serverVersion());
        return _quotaInfoText.isEmpty() ? tr("Connected to %1.").arg(serverWithUser) : tr("Connected to %1 (%2).").arg(serverWithUser, _quotaInfoText);
    case AccountState::ServiceUnavailable:
        return tr("Server %1 is temporarily unavailable.").arg(server);
    // There are three cases. Without a known new address the redirect may be temporary or come
    // from a captive portal. An address canMoveServer accepts can be confirmed, and
    // slotAccountStateChanged shows the confirm button under the same test. For any other address
    // the only way on is to remove the account and add it again.
    case AccountState::RedirectDetected: {
        const QUrl moved = _accountState->movedServerUrl();
        if (moved.isEmpty())
            return tr("Server %1 is currently being redirected, or your connection is behind a captive portal.").arg(server);
        const QString movedText = Utility::escape(moved.toDisplayString());
        if (AccountState::canMoveServer(account->url(), moved))
            return tr("Server %1 has moved for good to %2. Confirm the new address to keep using this account there.").arg(server, movedText);
        return tr("Server %1 has moved for good to %2, an address this account cannot move to. "
                  "Remove the account and add it again with the new address if you trust it.")
            .arg(server, movedText);
    }
    case AccountState::MaintenanceMode:
        return tr("Server %1 is currently in maintenance mode.").arg(server);
    case AccountState::NetworkError:
        *errors = _accountState->connectionErrors();
        return tr("Unable to connect to %1.").arg(appName);
    case AccountState::ConfigurationError:
        *errors = _accountState->connectionErrors();
        return tr("Server configuration error: %1 at %2.").arg(appName, server);
    case AccountState::AskingCredentials:
        return tr("Connecting to %1 …").arg(serverWithUser);
    case AccountState::NeedToSignTermsOfService:
        return tr("You need to accept the terms of service at %1.").arg(server);
    }
    // Reached only for a state the switch does not name. The empty text makes showConnectionLabel
    // hide the whole status row.
    return {};
}

// Brings the parts of the page that depend on the account into line with its state. It runs from
// the constructor, on stateChanged and after each quota update, so it is often called with the
// state unchanged and must be able to repeat itself without side effects.
void AccountSettings::slotAccountStateChanged()
{
    const AccountState::State state = _accountState->state();
    const AccountPtr account = _accountState->account();
    if (state == AccountState::Disconnected) {
        showConnectionLabel(tr("No %1 connection configured.").arg(Utility::escape(Theme::instance()->appNameGUI())));
        _confirmServerMoveButton->hide();
    } else {
        _sslButton->showForAccount(_accountState);
        QUrl safeUrl = account->url();
        safeUrl.setPassword(QString());
        for (Folder *folder : FolderMan::instance()->map())
            _model->slotUpdateFolderState(folder);
        const QString server = QStringLiteral("<a href=\"%1\">%2</a>").arg(Utility::escape(account->url().toString()), Utility::escape(safeUrl.toString()));
        QString serverWithUser = server;
        if (AbstractCredentials *creds = account->credentials()) {
            // The display name is preferred, and the user name from the credentials fills in while
            // it is empty. Without credentials the sentence names the server alone.
            QString user = account->davDisplayName();
            if (user.isEmpty())
                user = creds->user();
            serverWithUser = tr("%1 as %2").arg(server, Utility::escape(user));
        }
        QStringList errors;
        const QString text = statusText(server, serverWithUser, &errors);
        showConnectionLabel(text, errors);
        // Outside RedirectDetected moved is left empty, so the confirm button goes away by itself
        // once the redirect is over. The canMoveServer test is the one statusText uses, which
        // keeps the button and the sentence asking for it together.
        const QUrl moved = state == AccountState::RedirectDetected ? _accountState->movedServerUrl() : QUrl();
        _confirmServerMoveButton->setVisible(!moved.isEmpty() && AccountState::canMoveServer(account->url(), moved));
    }

    // For a public share link the sign-in button is hidden and removing reads as leaving the
    // share. slotToggleSignInState makes the same check again, so a change to this rule has to be
    // made in both places.
    const bool isPublicShare = account->isPublicShareLink();
    _toggleSignInOutButton->setVisible(!isPublicShare);
    _toggleSignInOutButton->setText(_accountState->isSignedOut() ? tr("Log in") : tr("Log out"));
    _removeAccountButton->setText(isPublicShare ? tr("Leave share") : tr("Remove account"));
    _accountActionsDescription->setText(isPublicShare ? tr("Remove this public share connection from the client.")
                                                      : tr("Log out, log back in, or remove this account from the client."));
    // This only stops the user from opening and closing rows. Calls to setExpanded still work, and
    // both doExpand and the closing loop at the end rely on that.
    _folderList->setItemsExpandable(state == AccountState::Connected);
    if (state == AccountState::Connected) {
        // The model still holds check marks that were not applied, so the rows are opened again to
        // let the user see them before choosing Apply or Cancel.
        if (_model->isDirty())
            doExpand();
        refreshSelectiveSyncStatus();
        if (!_encryptionSetupDone) {
            setupE2eEncryption();
            _encryptionSetupDone = true;
        }
        checkClientSideEncryptionState();
        return;
    }
    // Reached in every state except Connected, which has returned above. The top-level rows are
    // closed, and since they are not expandable now, the user cannot open them until the account
    // is connected again.
    for (int i = 0; i < _model->rowCount(); ++i) {
        const QModelIndex index = _model->index(i, 0);
        if (_folderList->isExpanded(index))
            _folderList->setExpanded(index, false);
    }
    refreshSelectiveSyncStatus();
}

// message is taken as finished HTML, errors as plain lines. With one error the label reads the
// message, a line break and the escaped error, all in the error style. errors is passed by value,
// so escaping and prepending change only this copy and not the caller's list.
void AccountSettings::showConnectionLabel(const QString &message, QStringList errors)
{
    if (!errors.isEmpty()) {
        // The error lines come from the server or the network: shown as text, never as markup.
        for (QString &error : errors)
            error = Utility::escape(error);
        errors.prepend(message);
        QString text = errors.join(QStringLiteral("<br>"));
        qCDebug(lcAccountSettings) << text;
        // The error style brings its own background, so links get one fixed colour that goes with
        // it. The branch below has no such background and lets GuiTheme choose a link colour that
        // suits the current one.
        GuiTheme::replaceLinkColorString(text, QColor(0xc1c8e6));
        _connectLabel->setText(text);
        _connectLabel->setToolTip(QString());
        _connectLabel->setStyleSheet(errorStyleSheet);
    } else {
        QString text = message;
        GuiTheme::replaceLinkColorStringBackgroundAware(text);
        _connectLabel->setText(text);
        _connectLabel->setToolTip(QString());
        _connectLabel->setStyleSheet(QString());
    }
    _accountStatus->setVisible(!message.isEmpty());
}

// Runs at the end of the constructor and again on each style change. The label's text is read
// back, its link colours are replaced and it is set again, so the colours follow a new theme
// without the account state being worked out anew.
void AccountSettings::customizeStyle()
{
    QString text = _connectLabel->text();
    GuiTheme::replaceLinkColorStringBackgroundAware(text);
    _connectLabel->setText(text);
    _removeAccountButton->setStyleSheet(
        QStringLiteral("QPushButton#_removeAccountButton:enabled { color: %1; }").arg(GuiTheme::instance()->destructiveActionTextColor().name()));
}

// The page's own colours are renewed first. The signal then carries the change to the folder
// delegate, which the constructor connected to it.
void AccountSettings::slotStyleChanged()
{
    customizeStyle();
    emit styleChanged();
}

// Signs in or out depending on the present state. Public share links return at once; their button
// is hidden as well, so this is a second guard. The new button text is not set here but comes with
// the state change, through slotAccountStateChanged.
void AccountSettings::slotToggleSignInState()
{
    const AccountPtr account = _accountState->account();
    if (account->isPublicShareLink())
        return;
    if (_accountState->isSignedOut()) {
        // The earlier rejections are reset before signIn, so that the new attempt does not start
        // with them.
        account->resetRejectedCertificates();
        _accountState->signIn();
    } else {
        _accountState->signOutByUi();
    }
}

// Only passes the wish on: the account is not touched here, and what happens next is up to the
// receiver of the signal.
void AccountSettings::slotRemoveAccount()
{
    emit removeAccountRequested(_accountState);
}

// Builds a new dialog for each call, which deletes itself when it closes. open makes it modal to
// this window and returns at once, so code placed after it could not count on the user having
// finished.
void AccountSettings::showConnectionSettingsDialog()
{
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("connectionSettingsDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("Connection settings"));
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);
    auto *network = new NetworkSettings(_accountState->account(), dialog);
    if (network->layout())
        network->layout()->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(network);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    // Close is a button with the reject role, so the button box reports it through rejected and
    // not through accepted.
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog->resize(network->sizeHint());
    dialog->open();
}

// Follows a link from the notice that refreshSelectiveSyncStatus writes, in the form
// path?folder=alias. "Photos/Big?folder=2" splits into "Photos/Big" and the alias "2". A link
// without the separator gives a single part and is ignored.
void AccountSettings::slotLinkActivated(const QString &link)
{
    const QStringList parts = link.split(QStringLiteral("?folder="));
    if (parts.size() < 2)
        return;
    QString myFolder = parts.at(0);
    if (myFolder.endsWith(QLatin1Char('/')))
        myFolder.chop(1);
    Folder *folder = FolderMan::instance()->folder(parts.at(1));
    // An empty path stands for the sync folder's own row. That row is opened before the path
    // inside it is looked up.
    const QModelIndex folderIndex = _model->indexForPath(folder, QString());
    if (folderIndex.isValid() && !_folderList->isExpanded(folderIndex))
        _folderList->setExpanded(folderIndex, true);
    const QModelIndex index = _model->indexForPath(folder, myFolder);
    if (!index.isValid()) {
        qCWarning(lcAccountSettings) << "Unable to find a valid index for " << myFolder;
        return;
    }
    // Opens every ancestor from the row's parent up to the top level, so that the row can be seen
    // once it becomes the current one.
    for (QModelIndex p = index.parent(); p.isValid(); p = p.parent()) {
        if (!_folderList->isExpanded(p))
            _folderList->setExpanded(p, true);
    }
    _folderList->setSelectionMode(QAbstractItemView::SingleSelection);
    _folderList->setCurrentIndex(index);
    _folderList->scrollTo(index, QAbstractItemView::EnsureVisible);
}

// Showing and hiding the page switches _userInfo on and off, so that it is active only while
// someone can see the result. The event then goes to the base class as usual and is not swallowed.
bool AccountSettings::event(QEvent *e)
{
    if (e->type() == QEvent::Show || e->type() == QEvent::Hide) {
        _userInfo.setActive(isVisible());
        // With at most two top-level rows, the first is opened whenever the page appears. From
        // three rows on they stay as the user left them.
        if (e->type() == QEvent::Show && _model->rowCount() <= 2)
            _folderList->setExpanded(_model->index(0, 0), true);
    }
    return QWidget::event(e);
}

// Opens the top-level rows only; rows further down keep their state. "Choose what to sync" uses it
// too, and there it opens the rows of all folders in the list, not just the one whose menu was
// used.
void AccountSettings::doExpand()
{
    for (int i = 0; i < _model->rowCount(); ++i) {
        const QModelIndex index = _model->index(i, 0);
        if (!_folderList->isExpanded(index))
            _folderList->setExpanded(index, true);
    }
}

void AccountSettings::updateSyncFoldersPanelVisibility()
{
    _syncFoldersPanel->setVisible(true);
    _fileProviderConflictBanner->setVisible(false);
    _fileProviderMaintenancePanel->setVisible(false);
}

void AccountSettings::slotResetFileProviderDomain()
{
}

// Decides by the kind of row and by the place inside it what a click means. The signal carries
// only the index, so the place is worked out from the global cursor position.
void AccountSettings::slotFolderListClicked(const QModelIndex &index)
{
    const QPoint pos = _folderList->mapFromGlobal(QCursor::pos());
    if (index.data(FolderStatusModel::IsAddButtonRole).toBool()) {
        // The button covers only a part of its row. Its rectangle starts at the row's top left
        // corner with the size the delegate gives, and is then mirrored for right-to-left layouts.
        // A click next to it does nothing.
        QStyleOptionViewItem option;
        option.initFrom(_folderList);
        QRect button(_folderList->visualRect(index).topLeft(), _delegate->sizeHint(option, index));
        button = QStyle::visualRect(option.direction, _folderList->rect(), button);
        if (!button.contains(pos))
            return;
        // When the row is disabled, the click shows its tooltip at the mouse instead of opening
        // the wizard.
        if (_model->flags(index) & Qt::ItemIsEnabled)
            slotAddFolder();
        else
            QToolTip::showText(QCursor::pos(), index.data(Qt::ToolTipRole).toString());
        return;
    }
    if (_model->rowKind(index) != FolderStatusModel::FolderRow)
        return;
    const QRect rect = _folderList->visualRect(index);
    // The more button is tested before the message area, and each of the two ends the handling.
    // Otherwise the same click would also open or close the row.
    if (FolderStatusDelegate::moreButtonRect(rect, layoutDirection()).contains(pos)) {
        slotCustomContextMenuRequested(pos);
        return;
    }
    if (FolderStatusDelegate::messageAreaRect(rect).contains(pos)) {
        emit showIssuesList(_accountState);
        return;
    }
    // Only a connected account lets a click open a row, which matches the setItemsExpandable call
    // in slotAccountStateChanged.
    if (_accountState && _accountState->state() == AccountState::Connected)
        _folderList->setExpanded(index, !_folderList->isExpanded(index));
}

// The model sends dataChanged for many reasons, and only a change that names CheckStateRole
// concerns this panel. Just the first row of the changed range is looked at, and a row without a
// record is ignored.
void AccountSettings::slotSelectiveSyncChanged(const QModelIndex &topLeft, const QModelIndex &, const QList<int> &roles)
{
    if (!roles.contains(Qt::CheckStateRole))
        return;
    const FolderStatusModel::SubFolderInfo *info = _model->infoForIndex(topLeft);
    if (!info)
        return;
    // The warning that unchecked folders are removed from the disk appears as soon as one folder
    // is unchecked. Checking it again does not hide the warning; slotHideSelectiveSyncWidget does.
    if (_model->isDirty() && _accountState->isConnected() && info->_checkState == Qt::Unchecked)
        _selectiveSyncLabel->show();
    const bool shouldBeVisible = _model->isDirty();
    const bool wasVisible = _selectiveSyncStatus->isVisible();
    if (shouldBeVisible)
        _selectiveSyncStatus->show();
    // slotHideSelectiveSyncWidget disabled and hid these after the last Apply or Cancel. They are
    // brought back before the early return below, because the panel itself may already be visible.
    _selectiveSyncApply->setEnabled(true);
    _selectiveSyncButtons->show();
    if (shouldBeVisible == wasVisible)
        return;

    // The panel slides open or shut instead of pushing the list at once.
    const int hintedHeight = _selectiveSyncStatus->sizeHint().height();
    // The animation is given no start value and so begins at the present maximum height. Setting
    // that to 0 first makes a panel with a hint of 60 grow from 0 to 60 instead of appearing at
    // full size.
    if (shouldBeVisible)
        _selectiveSyncStatus->setMaximumHeight(0);
    auto *animation = new QPropertyAnimation(_selectiveSyncStatus, "maximumHeight", _selectiveSyncStatus);
    animation->setEndValue(shouldBeVisible ? hintedHeight : 0);
    // The height limit is lifted at the end, or the panel could not grow later, for example when
    // its label wraps onto more lines. Hiding waits for the end as well, because a hidden widget
    // would show no movement.
    connect(animation, &QPropertyAnimation::finished, _selectiveSyncStatus, [status = _selectiveSyncStatus, shouldBeVisible] {
        status->setMaximumHeight(QWIDGETSIZE_MAX);
        if (!shouldBeVisible)
            status->hide();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Puts the selective sync panel back into its resting state. It does not touch the model: applying
// or dropping the changes is done by the model's slots connected to the same buttons.
void AccountSettings::slotHideSelectiveSyncWidget()
{
    _selectiveSyncApply->setEnabled(false);
    _selectiveSyncStatus->hide();
    _selectiveSyncButtons->hide();
    _selectiveSyncLabel->hide();
}

// Writes the notice about folders that still wait for a decision, from the journals of this
// account's sync folders. Undecided folders that are on the black list are reported as not
// synchronized, the others as grown beyond the size limit. With nothing undecided the message
// stays empty and the panel hidden.
void AccountSettings::refreshSelectiveSyncStatus()
{
    _bigFolderUi->hide();
    QString blocked;
    QString grown;
    const auto append = [](QString &text, const QString &item) {
        if (!text.isEmpty())
            text += QStringLiteral(", ");
        text += item;
    };
    for (Folder *folder : FolderMan::instance()->map()) {
        if (folder->accountState() != _accountState)
            continue;
        bool ok = false;
        const QStringList undecided = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
        QStringList blackList = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        std::sort(blackList.begin(), blackList.end());
        for (const QString &entry : undecided) {
            // An entry "Photos/" becomes "Photos" for the model and the text, and gets its slash
            // back for the look-up in the black list. It turns into a link only when the model has
            // a row for it, since slotLinkActivated needs a row to jump to.
            QString name = entry;
            if (name.endsWith(QLatin1Char('/')))
                name.chop(1);
            const QString item = _model->indexForPath(folder, name).isValid()
                ? QStringLiteral("<a href=\"%1?folder=%2\">%1</a>").arg(Utility::escape(name), Utility::escape(folder->alias()))
                : name;
            append(SyncJournalDb::findPathInSelectiveSyncList(blackList, name + QLatin1Char('/')) ? blocked : grown, item);
        }
    }
    const ConfigFile cfg;
    QString message;
    if (!blocked.isEmpty()) {
        // Two settings choose between three reasons. With confirmExternalStorage off, only the
        // size is named. With it on, both reasons are named while the size limit is active, and
        // only external storage when the limit is off.
        if (!cfg.confirmExternalStorage())
            message = tr("There are folders that were not synchronized because they are too big: ");
        else if (cfg.newBigFolderSizeLimit().first)
            message = tr("There are folders that were not synchronized because they are too big or external storages: ");
        else
            message = tr("There are folders that were not synchronized because they are external storages: ");
        message += blocked;
    }
    if (!grown.isEmpty()) {
        // When both kinds of folder are present, the sentence about grown folders follows the
        // first one after a separator; alone it starts the message.
        if (!message.isEmpty())
            message += QLatin1Char('\n');
        message += tr("There are folders that have grown in size beyond %1MB: %2").arg(cfg.newBigFolderSizeLimit().second).arg(grown);
    }
    _selectiveSyncNotification->setText(message);
    _bigFolderUi->setVisible(!message.isEmpty());
}

}

// ---- folder actions ----

namespace FRW {

// Gives the alias of the current row, or an empty string when no row is current. Slots such as
// slotForceSyncCurrentFolder look the folder up by this alias at the moment they run and do
// nothing when it is not found, so they do not depend on a pointer taken when the menu opened.
QString AccountSettings::currentFolderAlias() const
{
    const QModelIndex index = _folderList->selectionModel()->currentIndex();
    return index.isValid() ? _model->data(index, FolderStatusModel::AliasRole).toString() : QString();
}

Folder *AccountSettings::currentFolder() const
{
    if (!_folderList->selectionModel()->currentIndex().isValid())
        return nullptr;
    return FolderMan::instance()->folder(currentFolderAlias());
}

// Opens the menu that fits the row under the point. Sub folders have a menu of their own, and rows
// that are neither folder nor sub folder get none. slotFolderListClicked calls this too, so the
// more button and a right click lead to the same menu.
void AccountSettings::slotCustomContextMenuRequested(const QPoint &point)
{
    const QModelIndex index = _folderList->indexAt(point);
    if (!index.isValid())
        return;
    const FolderStatusModel::RowKind kind = _model->rowKind(index);
    if (kind == FolderStatusModel::SubFolderRow) {
        slotSubfolderContextMenuRequested(index, point);
        return;
    }
    if (kind != FolderStatusModel::FolderRow)
        return;

    // This has to happen before the menu opens: the slots behind its entries are not told which
    // row was meant and take it from the current index.
    _folderList->setCurrentIndex(index);
    const QString alias = _model->data(index, FolderStatusModel::AliasRole).toString();
    const bool paused = _model->data(index, FolderStatusModel::SyncPausedRole).toBool();
    const bool connected = _model->data(index, FolderStatusModel::AccountConnectedRole).toBool();
    Folder *folder = FolderMan::instance()->folder(alias);
    if (!folder)
        return;

    // popup returns at once, so the menu must live on after this method. It is created on the heap
    // and deletes itself when it closes.
    auto *menu = named(new QMenu(_folderList), "folderContextMenu");
    menu->setAttribute(Qt::WA_DeleteOnClose);

    connect(menu->addAction(tr("Open folder")), &QAction::triggered, this, &AccountSettings::slotOpenCurrentFolder);
    connect(menu->addAction(tr("Edit Ignored Files")), &QAction::triggered, this, &AccountSettings::slotEditCurrentIgnoredFiles);
    QAction *create = menu->addAction(tr("Create new folder"));
    create->setEnabled(QFile::exists(folder->path()));
    connect(create, &QAction::triggered, this, &AccountSettings::slotOpenMakeFolderDialog);

    // The entry does nothing but open rows, so it is left out when this row is already open.
    if (!_folderList->isExpanded(index) && folder->supportsSelectiveSync()) {
        QAction *choose = menu->addAction(tr("Choose what to sync"));
        choose->setEnabled(connected);
        connect(choose, &QAction::triggered, this, &AccountSettings::doExpand);
    }
    // A paused folder has no entry for syncing now. For the others only the wording depends on
    // whether a sync is running; both wordings lead to the same slot.
    if (!paused) {
        QAction *force = menu->addAction(folder->isSyncRunning() ? tr("Restart sync") : tr("Force sync now"));
        force->setEnabled(connected);
        connect(force, &QAction::triggered, this, &AccountSettings::slotForceSyncCurrentFolder);
    }
    // triggered hands its checked flag to the slot as terminate. The entry is not checkable, so
    // the value is false and a busy folder leads to a question before its sync is stopped.
    QAction *pause = menu->addAction(paused ? tr("Resume sync") : tr("Pause sync"));
    connect(pause, &QAction::triggered, this, &AccountSettings::slotEnableCurrentFolder);
    connect(menu->addAction(tr("Remove folder sync connection")), &QAction::triggered, this, &AccountSettings::slotRemoveCurrentFolder);

    // These entries set pin states, so they are offered only for a folder with virtual files. When
    // the theme enforces virtual files, keeping everything local and switching the support off are
    // greyed out, while freeing up space stays possible.
    if (folder->virtualFilesEnabled()) {
        QMenu *availability = menu->addMenu(tr("Availability"));
        QAction *local = availability->addAction(Utility::makeAvailableLocallyActionText());
        local->setEnabled(!Theme::instance()->enforceVirtualFilesSyncFolder());
        connect(local, &QAction::triggered, this, [this] { slotSetCurrentFolderAvailability(PinState::AlwaysLocal); });
        connect(availability->addAction(Utility::freeUpSpaceActionText()), &QAction::triggered, this,
            [this] { slotSetCurrentFolderAvailability(PinState::OnlineOnly); });
        QAction *disable = menu->addAction(tr("Disable virtual file support …"));
        disable->setEnabled(!Theme::instance()->enforceVirtualFilesSyncFolder());
        connect(disable, &QAction::triggered, this, &AccountSettings::slotDisableVfsCurrentFolder);
    }

    const Theme *theme = Theme::instance();
    const Vfs::Mode mode = bestAvailableVfsMode();
    // The offer needs a theme that allows it, a folder without virtual files, and a usable mode
    // whose availability check passes for the folder's path. WindowsCfApi is then offered at once.
    // Any other mode appears only when experimental options are shown, and its text says
    // "(experimental)".
    if (!theme->disableVirtualFilesSyncFolder() && theme->showVirtualFilesOption() && !folder->virtualFilesEnabled() && mode != Vfs::Off
        && Vfs::checkAvailability(folder->path(), mode) && (mode == Vfs::WindowsCfApi || ConfigFile().showExperimentalOptions())) {
        QAction *enable = menu->addAction(tr("Enable virtual file support %1 …").arg(mode == Vfs::WindowsCfApi ? QString() : tr("(experimental)")));
        enable->setEnabled(!Utility::isPathWindowsVudavPartitionRoot(folder->path()));
        connect(enable, &QAction::triggered, this, &AccountSettings::slotEnableVfsCurrentFolder);
    }

    menu->popup(_folderList->mapToGlobal(point));
}

// Runs the menu with exec, which returns only after the menu has closed, so the menu can live on
// the stack. Events are still handled in the meantime, and the model's rows may change while it is
// open.
void AccountSettings::slotSubfolderContextMenuRequested(const QModelIndex &index, const QPoint &)
{
    QMenu menu;
    menu.setObjectName(QStringLiteral("subFolderContextMenu"));
    const QString localPath = index.data(FolderStatusModel::LocalPathRole).toString();
    const bool exists = QFile::exists(localPath);
    // The slots for opening, ignored files and new folders read the current row, so it is set to
    // the clicked one before the menu runs.
    _folderList->setCurrentIndex(index);

    QAction *open = menu.addAction(tr("Open folder"));
    open->setEnabled(exists);
    connect(open, &QAction::triggered, this, &AccountSettings::slotOpenCurrentLocalSubFolder);

    FolderStatusModel::SubFolderInfo *info = _model->infoForIndex(index);
    const QModelIndex parent = index.parent();
    const AccountPtr account = _accountState->account();
    // Encrypting is offered only for a direct child of a sync folder's row. "Photos" has that row
    // as parent, and the row itself has none, so it qualifies; "Photos/2024" has one level more
    // and does not. The folder must also not be mounted, encrypted or inside an encrypted one, and
    // the server has to support it.
    if (info && account->capabilities().clientSideEncryptionAvailable() && !info->_isEncrypted && !_model->isAnyAncestorEncrypted(index)
        && !info->_isMounted && parent.isValid() && !parent.parent().isValid()) {
        // The row's record is looked up when the entry is chosen: listings that
        // arrive while the menu is open may have moved it. A listing that has taken
        // the row away meanwhile (it comes back when the answer is in) leaves the
        // record as it was when the menu opened: the user's choice is not dropped.
        const QPersistentModelIndex row = index;
        // The copy leaves out the list of sub folders. The lambda that holds it is mutable because
        // slotMarkSubfolderEncrypted is handed a pointer to the copy that is not const.
        FolderStatusModel::SubFolderInfo opened = *info;
        opened._subs.clear();
        const QPointer<Folder> openedFolder = info->_folder;
        connect(menu.addAction(tr("Encrypt")), &QAction::triggered, this, [this, row, opened, openedFolder]() mutable {
            if (FolderStatusModel::SubFolderInfo *current = row.isValid() ? _model->infoForIndex(row) : nullptr)
                slotMarkSubfolderEncrypted(current);
            else if (openedFolder) {
                qCInfo(lcAccountSettings) << "Listed again while the menu was open:" << opened._path << "as it was then";
                slotMarkSubfolderEncrypted(&opened);
            }
        });
    }
    connect(menu.addAction(tr("Edit Ignored Files")), &QAction::triggered, this, &AccountSettings::slotEditCurrentLocalIgnoredFiles);
    QAction *create = menu.addAction(tr("Create new folder"));
    create->setEnabled(exists);
    connect(create, &QAction::triggered, this, &AccountSettings::slotOpenMakeFolderDialog);

    if (info && info->_folder && info->_folder->virtualFilesEnabled()) {
        Folder *folder = info->_folder;
        QString path = info->_path;
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        // Pin states are set by local path, but the model's path may be the mangled name of an
        // encrypted folder. If the journal has a record under that name, the record's path is
        // used. Otherwise the model's path stays, without its trailing slash: "Photos/" becomes
        // "Photos".
        SyncJournalFileRecord record;
        if (!folder->journalDb()->getFileRecordByE2eMangledName(path, &record))
            qCWarning(lcAccountSettings) << "Could not get file record by E2E Mangled Name from local DB" << path;
        if (record.isValid())
            path = record.path();
        QMenu *availability = menu.addMenu(tr("Availability"));
        connect(availability->addAction(Utility::makeAvailableLocallyActionText()), &QAction::triggered, this,
            [this, folder, path] { slotSetSubFolderAvailability(folder, path, PinState::AlwaysLocal); });
        connect(availability->addAction(Utility::freeUpSpaceActionText()), &QAction::triggered, this,
            [this, folder, path] { slotSetSubFolderAvailability(folder, path, PinState::OnlineOnly); });
    }
    menu.exec(QCursor::pos());
}

// Switches the current folder between paused and not paused. A paused folder resumes and an idle
// one pauses right away. A busy one is left alone until the user has agreed, and then the method
// runs a second time with terminate set.
void AccountSettings::slotEnableCurrentFolder(bool terminate)
{
    const QString alias = currentFolderAlias();
    if (alias.isEmpty())
        return;
    qCInfo(lcAccountSettings) << "Application: enable folder with alias " << alias;
    Folder *folder = FolderMan::instance()->folder(alias);
    if (!folder)
        return;
    const bool paused = folder->syncPaused();
    if (paused || terminate || !folder->isBusy()) {
        // A running sync is told to stop before the pause is set. On the call that follows the
        // question paused is normally false, so the folder ends up paused.
        if (folder->isBusy() && terminate)
            folder->slotTerminateSync();
        folder->setSyncPaused(!paused);
        _model->slotUpdateFolderState(folder);
        return;
    }
    auto *box = new QMessageBox(QMessageBox::Question, tr("Sync Running"), tr("The syncing operation is running.<br/>Do you want to terminate it?"),
        QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("syncRunningBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setDefaultButton(QMessageBox::Yes);
    box->setWindowModality(Qt::WindowModal);
    // Yes counts as accepting a message box. No, or closing the box, does not come here and leaves
    // the sync running.
    connect(box, &QMessageBox::accepted, this, [this] { slotEnableCurrentFolder(true); });
    box->open();
}

void AccountSettings::slotForceSyncCurrentFolder()
{
    if (Folder *folder = FolderMan::instance()->folder(currentFolderAlias()))
        FolderMan::instance()->forceSyncForFolder(folder);
}

void AccountSettings::slotScheduleCurrentFolder()
{
    if (Folder *folder = FolderMan::instance()->folder(currentFolderAlias()))
        FolderMan::instance()->scheduleFolder(folder);
}

// Goes further than a plain schedule: it wipes the folder's error blacklist and makes the next
// sync discover the remote side anew. Both are done before scheduling, so that the run being
// scheduled already finds them in place.
void AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery()
{
    if (Folder *folder = FolderMan::instance()->folder(currentFolderAlias())) {
        folder->slotWipeErrorBlacklist();
        folder->journalDb()->forceRemoteDiscoveryNextSync();
        FolderMan::instance()->scheduleFolder(folder);
    }
}

void AccountSettings::slotRemoveCurrentFolder()
{
    Folder *folder = currentFolder();
    if (!folder)
        return;
    const QString alias = folder->alias();
    qCInfo(lcAccountSettings) << "Remove Folder alias " << alias;
    auto *box = new QMessageBox(QMessageBox::Question, tr("Confirm Folder Sync Connection Removal"),
        tr("<p>Do you really want to stop syncing the folder <i>%1</i>?</p><p><b>Note:</b> This will <b>not</b> delete any files.</p>")
            .arg(Utility::escape(folder->shortGuiLocalPath())),
        QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("removeFolderBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *yes = box->addButton(tr("Remove Folder Sync Connection"), QMessageBox::YesRole);
    yes->setObjectName(QStringLiteral("removeFolderButton"));
    box->addButton(tr("Cancel"), QMessageBox::NoRole)->setObjectName(QStringLiteral("cancelButton"));
    box->setWindowModality(Qt::WindowModal);
    // finished comes for every way of closing the box, so the clicked button is compared with the
    // remove button. Cancel and Escape end here without a change.
    connect(box, &QMessageBox::finished, this, [this, box, yes, alias] {
        if (box->clickedButton() != yes)
            return;
        // The folder may have gone while the question was open.
        if (Folder *f = FolderMan::instance()->folder(alias)) {
            FolderMan::instance()->removeFolder(f);
            // Resets the model, through the connection made in the constructor.
            emit folderChanged();
        }
    });
    box->open();
}

void AccountSettings::slotOpenCurrentFolder()
{
    const QString alias = currentFolderAlias();
    if (!alias.isEmpty())
        emit openFolderAlias(alias);
}

void AccountSettings::slotOpenCurrentLocalSubFolder()
{
    const QModelIndex index = _folderList->selectionModel()->currentIndex();
    // The kind is checked again because the slot takes the current row as it finds it, and the
    // path it opens is meant to be that of a sub folder row.
    if (!index.isValid() || _model->rowKind(index) != FolderStatusModel::SubFolderRow)
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(index.data(FolderStatusModel::LocalPathRole).toString()));
}

void AccountSettings::slotEditCurrentIgnoredFiles()
{
    if (Folder *folder = FolderMan::instance()->folder(currentFolderAlias()))
        openIgnoredFilesDialog(folder->path());
}

void AccountSettings::slotEditCurrentLocalIgnoredFiles()
{
    const QModelIndex index = _folderList->selectionModel()->currentIndex();
    if (!index.isValid() || _model->rowKind(index) != FolderStatusModel::SubFolderRow)
        return;
    openIgnoredFilesDialog(index.data(FolderStatusModel::LocalPathRole).toString());
}

// The path must end with a slash, because the file name is simply appended: "/home/me/Sync/" gives
// "/home/me/Sync/.sync-exclude.lst". The dialog has no parent, so WA_DeleteOnClose is what frees
// it.
void AccountSettings::openIgnoredFilesDialog(const QString &absFolderPath)
{
    const QString ignoreFile = absFolderPath + QStringLiteral(".sync-exclude.lst");
    auto *dialog = new QDialog;
    dialog->setObjectName(QStringLiteral("ignoredFilesDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The table belongs to the dialog so that it goes with it.
    auto *table = new IgnoreListTableWidget(dialog);
    table->readIgnoreFile(ignoreFile, false);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    // clicked comes for both buttons, and only the one with the accept role writes the list.
    // Cancel closes the dialog here and again through rejected; the second call does no harm,
    // because the deletion waits for the event loop.
    connect(buttons, &QDialogButtonBox::clicked, dialog, [buttons, table, ignoreFile, dialog](QAbstractButton *button) {
        if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole)
            table->slotWriteIgnoreFile(ignoreFile);
        dialog->close();
    });
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(table);
    layout->addWidget(buttons);
    dialog->open();
}

// Offers to create a folder inside the current row's directory. A sub folder row gives its local
// path, a folder row the path of the Folder in its record. Any other row opens no dialog.
void AccountSettings::slotOpenMakeFolderDialog()
{
    const QModelIndex index = _folderList->selectionModel()->currentIndex();
    if (!index.isValid()) {
        qCWarning(lcAccountSettings) << "Selection model current folder index is not valid.";
        return;
    }
    const FolderStatusModel::RowKind kind = _model->rowKind(index);
    if (kind != FolderStatusModel::FolderRow && kind != FolderStatusModel::SubFolderRow)
        return;
    QString directory;
    if (kind == FolderStatusModel::SubFolderRow) {
        directory = index.data(FolderStatusModel::LocalPathRole).toString();
    } else if (const FolderStatusModel::SubFolderInfo *info = _model->infoForIndex(index); info && info->_folder) {
        directory = info->_folder->path();
    }
    // "/home/me/Sync/" becomes "/home/me/Sync" for the dialog. The path is empty when a folder row
    // had no usable record, and then there is nowhere to create anything.
    if (directory.endsWith(QLatin1Char('/')))
        directory.chop(1);
    if (directory.isEmpty())
        return;
    auto *dialog = new FolderCreationDialog(directory, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
}

// Calls step once no sync is running: right away for an idle folder, otherwise after the next
// syncFinished. Callers therefore cannot assume that step has run when this returns. step also has
// to clear the pending mark set here, which both switch methods do before anything else.
void AccountSettings::afterRunningSync(Folder *folder, std::function<void(Folder *)> step)
{
    if (!folder->isSyncRunning()) {
        step(folder);
        return;
    }
    // The switch waits for the end of the run; the holder lets it run once.
    auto holder = std::make_shared<QMetaObject::Connection>();
    *holder = connect(folder, &Folder::syncFinished, this, [holder, folder, step] {
        QObject::disconnect(*holder);
        step(folder);
    });
    // The connection already exists at this point, so a syncFinished sent while slotTerminateSync
    // is still running is not missed. The folder is marked before the list is laid out again, so
    // the row can reflect the pending switch.
    folder->setVfsSwitchPending(true);
    folder->slotTerminateSync();
    _folderList->doItemsLayout();
}

// Turns virtual files off and has the folder's contents kept locally. It expects that no sync is
// running, which afterRunningSync sees to. The pending mark is cleared first, so it goes away on
// the failure path too.
void AccountSettings::switchVirtualFilesOff(Folder *folder)
{
    qCInfo(lcAccountSettings) << "Disabling vfs support for folder" << folder->path();
    folder->setVfsSwitchPending(false);
    // A switch that did not happen leaves the folder's lists as they were.
    if (!folder->setVirtualFilesEnabled(false)) {
        qCWarning(lcAccountSettings) << "Could not disable vfs support for folder" << folder->path();
        _folderList->doItemsLayout();
        return;
    }
    // Pinning the root as always local and emptying the black list together mean that the whole
    // folder is to be downloaded, as the question in slotDisableVfsCurrentFolder announces. This
    // and the full local discovery are set up before the sync is scheduled.
    folder->setRootPinState(PinState::AlwaysLocal);
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
    folder->slotNextSyncFullLocalDiscovery();
    FolderMan::instance()->scheduleFolder(folder);
    _folderList->doItemsLayout();
}

// Turns virtual files on and replaces the old exclusions by online-only folders. What selective
// sync kept away before then becomes visible without its contents being downloaded. Like its
// counterpart, it expects a folder with no sync running.
void AccountSettings::switchVirtualFilesOn(Folder *folder)
{
    qCInfo(lcAccountSettings) << "Enabling vfs support for folder" << folder->path();
    folder->setVfsSwitchPending(false);
    // Without virtual files an emptied exclusion list would download every excluded folder.
    if (!folder->setVirtualFilesEnabled(true)) {
        qCWarning(lcAccountSettings) << "Could not enable vfs support for folder" << folder->path();
        _folderList->doItemsLayout();
        return;
    }
    bool ok = false;
    // The old list has to be read before the next statement empties it, because the loop below
    // still needs its entries.
    const QStringList oldBlackList = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
    folder->setRootPinState(PinState::Unspecified);
    for (const QString &entry : oldBlackList) {
        // For an entry "Photos/" the server side is scheduled to be looked at again. If the folder
        // exists on the disk, "Photos" is also pinned as online only; if it does not, there is
        // nothing to pin yet and the loop moves on.
        folder->journalDb()->schedulePathForRemoteDiscovery(entry);
        // The entry is relative to the folder: look for it inside the folder's directory.
        if (!FileSystem::fileExists(folder->path() + entry))
            continue;
        QString path = entry;
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        if (!folder->vfs().setPinState(path, PinState::OnlineOnly))
            qCWarning(lcAccountSettings) << "Could not set pin state of" << entry << "to online only";
    }
    folder->slotNextSyncFullLocalDiscovery();
    FolderMan::instance()->scheduleFolder(folder);
    _folderList->doItemsLayout();
    // The exclusions have just been emptied, so a panel offering to apply changes to them has no
    // more use.
    _selectiveSyncStatus->hide();
}

void AccountSettings::slotDisableVfsCurrentFolder()
{
    // The question stays open while the program runs on, and the folder can be removed meanwhile.
    // The QPointer then turns null, and the handler tests it before doing anything.
    QPointer<Folder> folder = currentFolder();
    if (!folder)
        return;
    auto *box = new QMessageBox(QMessageBox::Question, tr("Disable virtual file support?"),
        tr("This action will disable virtual file support. As a consequence contents of folders that are currently marked as \"available online only\" will be downloaded.")
            + QStringLiteral("\n\n") + tr("The only advantage of disabling virtual file support is that the selective sync feature will become available again.")
            + QStringLiteral("\n\n") + tr("This action will abort any currently running synchronization."));
    box->setObjectName(QStringLiteral("disableVfsBox"));
    QPushButton *accept = box->addButton(tr("Disable support"), QMessageBox::AcceptRole);
    accept->setObjectName(QStringLiteral("disableSupportButton"));
    box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    // The box deletes itself later, after this handler, so its clicked button can still be read
    // here. Any answer other than the accept button leaves the folder as it is.
    connect(box, &QMessageBox::finished, this, [this, box, accept, folder] {
        box->deleteLater();
        if (box->clickedButton() != accept || !folder)
            return;
        FolderMan::instance()->navigationPaneHelper().scheduleRegistryUpdate();
        afterRunningSync(folder, [this](Folder *f) { switchVirtualFilesOff(f); });
    });
    box->open();
}

// Follows the same path as switching off, only the question is asked by Utility and the answer
// comes through a callback. The folder is held in a QPointer for that reason and tested again when
// the answer arrives.
void AccountSettings::slotEnableVfsCurrentFolder()
{
    QPointer<Folder> folder = currentFolder();
    if (!folder)
        return;
    Utility::showExperimentalVfsConfirmation(this, [this, folder](bool enable) {
        if (!enable || !folder)
            return;
        FolderMan::instance()->navigationPaneHelper().scheduleRegistryUpdate();
        afterRunningSync(folder, [this](Folder *f) { switchVirtualFilesOn(f); });
    });
}

// Sets the pin state at the root of the current folder, so it concerns the folder as a whole and
// not a single path. The sync requested right after it is what puts the new state into effect.
void AccountSettings::slotSetCurrentFolderAvailability(PinState state)
{
    if (state != PinState::OnlineOnly && state != PinState::AlwaysLocal)
        qCCritical(lcAccountSettings) << "state == PinState::OnlineOnly || state == PinState::AlwaysLocal";
    if (Folder *folder = currentFolder()) {
        folder->setRootPinState(state);
        folder->scheduleThisFolderSoon();
    }
}

// path is relative to the sync folder and has no trailing slash. A pin state that could not be set
// is logged, and the sync is asked for all the same. Scheduling the path for local discovery makes
// the next sync look at it.
void AccountSettings::slotSetSubFolderAvailability(Folder *folder, const QString &path, PinState state)
{
    if (!folder->vfs().setPinState(path, state))
        qCWarning(lcAccountSettings) << "Could not set pin state of" << path << "to" << state;
    folder->schedulePathForLocalDiscovery(path);
    folder->scheduleThisFolderSoon();
}

// Syncing is switched off in FolderMan, and so for all folders, while the wizard is open.
// slotFolderWizardRejected and slotFolderWizardAccepted switch it on again, which is why both
// signals have to stay connected.
void AccountSettings::slotAddFolder()
{
    FolderMan::instance()->setSyncEnabled(false);
    auto *wizard = new FolderWizard(_accountState->account(), this);
    wizard->setAttribute(Qt::WA_DeleteOnClose);
    connect(wizard, &QDialog::accepted, this, &AccountSettings::slotFolderWizardAccepted);
    connect(wizard, &QDialog::rejected, this, &AccountSettings::slotFolderWizardRejected);
    wizard->setWindowModality(Qt::WindowModal);
    wizard->open();
}

void AccountSettings::slotFolderWizardRejected()
{
    qCInfo(lcAccountSettings) << "Folder wizard cancelled";
    FolderMan::instance()->setSyncEnabled(true);
}

// Turns the wizard's answers into a folder definition, makes sure that the local directory exists
// and adds the folder. The wizard is found through sender, so this works only as a slot: a direct
// call has no sender and returns at once.
void AccountSettings::slotFolderWizardAccepted()
{
    auto *wizard = qobject_cast<QWizard *>(sender());
    if (!wizard)
        return;
    qCInfo(lcAccountSettings) << "Folder wizard completed";
    FolderMan *folderMan = FolderMan::instance();
    FolderDefinition definition;
    // The wizard hands its answers over in two ways: the local folder is a wizard field, while the
    // target path, the virtual files choice and the black list are properties of the wizard
    // object. The names must match those the wizard uses, since an unknown one only gives an empty
    // value.
    definition.localPath = FolderDefinition::prepareLocalPath(wizard->field(QStringLiteral("sourceFolder")).toString());
    definition.targetPath = FolderDefinition::prepareTargetPath(wizard->property("targetPath").toString());
    const bool useVirtualFiles = wizard->property("useVirtualFiles").toBool();
    if (useVirtualFiles)
        definition.virtualFilesMode = bestAvailableVfsMode();

    const QString nativePath = Utility::escape(QDir::toNativeSeparators(definition.localPath));
    QDir dir(definition.localPath);
    // A missing directory is created together with its parents. If that fails, syncing is switched
    // on again before returning, because slotAddFolder had switched it off.
    if (!dir.exists()) {
        qCInfo(lcAccountSettings) << "Creating folder" << definition.localPath;
        if (!dir.mkpath(QStringLiteral("."))) {
            QMessageBox::warning(this, tr("Folder creation failed"), tr("<p>Could not create local folder <i>%1</i>.</p>").arg(nativePath));
            folderMan->setSyncEnabled(true);
            return;
        }
    }
    FileSystem::setFolderMinimumPermissions(definition.localPath);
    Utility::setupFavLink(definition.localPath);
    definition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();
    if (folderMan->navigationPaneHelper().showInExplorerNavigationPane())
        definition.navigationPaneClsid = QUuid::createUuid();
    const QStringList selectiveSyncBlackList = wizard->property("selectiveSyncBlackList").toStringList();

    // Syncing is switched on before the folder is added, so that it is also on when addFolder
    // fails and the method returns early.
    folderMan->setSyncEnabled(true);
    Folder *folder = folderMan->addFolder(_accountState, definition);
    if (!folder) {
        QMessageBox::warning(this, tr("Folder creation failed"), tr("<p>Could not add the folder sync connection for <i>%1</i>.</p>").arg(nativePath));
        return;
    }
    // Both tests are needed: the user may have asked for virtual files while bestAvailableVfsMode
    // found none and left the mode at Off.
    if (definition.virtualFilesMode != Vfs::Off && useVirtualFiles)
        folder->setRootPinState(PinState::OnlineOnly);
    // The black list takes the wizard's exclusions and the white list gets the root "/". Both are
    // written before scheduleAllFolders, so that the sync scheduled there finds the user's choice
    // in the journal.
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, selectiveSyncBlackList);
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {QStringLiteral("/")});
    folderMan->scheduleAllFolders();
    emit folderChanged();
}

// Replaces the folder's black list as a whole; nothing is merged, so the caller must pass every
// entry that should remain. The list of encrypted folders waiting to leave the black list is
// emptied, and each folder passed for removal is scheduled for remote discovery. The sync is
// scheduled last, once the journal is complete.
void AccountSettings::updateBlackListAndScheduleFolderSync(const QStringList &blackList, Folder *folder, const QStringList &foldersToRemoveFromBlacklist)
{
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, {});
    for (const QString &path : foldersToRemoveFromBlacklist)
        folder->journalDb()->schedulePathForRemoteDiscovery(path);
    FolderMan::instance()->scheduleFolder(folder);
}

// Stops the folder's sync and applies the new black list when syncFinished arrives, so the list
// does not change under a running sync. _pendingTerminations keeps the waiting connection under
// the folder's alias until then.
void AccountSettings::folderTerminateSyncAndUpdateBlackList(const QStringList &blackList, Folder *folder, const QStringList &foldersToRemoveFromBlacklist)
{
    const QString alias = folder->alias();
    // Only one wait per folder is allowed. A second call before the sync has finished is dropped
    // together with its black list, and the values of the first call are the ones applied.
    if (_pendingTerminations.contains(alias)) {
        qCWarning(lcAccountSettings) << "Folder " << alias << "is already terminating the sync.";
        return;
    }
    _pendingTerminations.insert(alias, connect(folder, &Folder::syncFinished, this, [this, alias, blackList, folder, foldersToRemoveFromBlacklist] {
        // take removes the alias and returns the connection in one step. Disconnecting it keeps
        // later syncs from applying this old list again, and with the alias gone a new request for
        // the folder is accepted.
        QObject::disconnect(_pendingTerminations.take(alias));
        updateBlackListAndScheduleFolderSync(blackList, folder, foldersToRemoveFromBlacklist);
    }));
    // Comes last on purpose: syncFinished may be sent during this call, and by then the connection
    // and its entry must exist.
    folder->slotTerminateSync();
}

}
