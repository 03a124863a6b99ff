/*
 * Builds the settings window: a column of navigation buttons on the left and a stack of pages on
 * the right. A button belongs to an action, and _actionGroupWidgets maps the action to its page;
 * triggering the action, by click or from code, runs slotSwitchPage, which looks the page up and
 * shows it. Accounts get their action and page in accountAdded and lose them in accountRemoved,
 * while the other pages are added once by the constructor. Palette and style changes arrive in
 * changeEvent, which rebuilds the style sheet in customizeStyle and passes the news on to the
 * pages through styleChanged.
 */
#include "gui/settings/settingsdialog.h"

#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/account/userinfo.h"
#include "gui/ferrowgui.h"
#include "gui/folders/folderman.h"
#include "gui/folders/navigationpanehelper.h"
#include "gui/settings/account/accountsettings.h"
#include "gui/settings/advancedsettings.h"
#include "gui/settings/changelogsettings.h"
#include "gui/settings/generalsettings.h"
#include "gui/settings/infosettings.h"
#include "gui/settings/transfercenter.h"
#include "libsync/config/configfile.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "libsync/network/avatarjob.h"
#include "gui/account/avatarimage.h"

#include <QtCore/QTimer>
#include <QtGui/QAction>
#include <QtGui/QActionGroup>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStyleOptionToolButton>
#include <QtWidgets/QStylePainter>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QToolButton>

namespace FRW {

namespace {
    // The dynamic property in which an action keeps the resource path of its icon. customizeStyle
    // reads it to make the icon again in the colours of the current palette.
    constexpr char iconPathProperty[] = "iconPath";
    // Padding, indent and icon spacing of a navigation button, in pixels.
    constexpr int textMargins = 48;

    // Colours are given as palette roles, so this text stays the same for light and dark windows
    // and customizeStyle can compare it as it is.
    const QString toolBarStyleSheet = QStringLiteral(
        "QToolBar { background: transparent; margin: 0; padding: 0; border: none; spacing: 0; }"
        " QToolBar QToolButton { background: transparent; border: none; margin: 0; padding: 8px 12px; font-size: 14px; border-radius: 8px; }"
        " QToolBar QToolBarExtension { padding: 0; }"
        " QToolBar QToolButton:checked { background: palette(highlight); color: palette(highlighted-text); }");

    // A template: styleSheetFor puts colours in place of %1 to %7. The rules find widgets by
    // object name, so renaming a widget on one of the pages silently drops its styling. The window
    // itself is matched as #Settings, the name set in the constructor.
    const QString dialogStyleSheet = QStringLiteral(
        "#Settings { background: palette(window); border-radius: 0; }"
        "#settings_navigation_scroll { background: palette(alternate-base); border-radius: 12px; padding: 4px; }"
        "#settings_navigation { background: transparent; border: none; padding: 0px; }"
        "#settings_content, #settings_content_scroll { background: palette(window); border-radius: 12px; }"
        "#generalGroupBox, #fileProviderGroupBox, #notificationsGroupBox, #advancedGroupBox, #syncBehaviorGroupBox,#advancedActionsGroupBox, "
        "#aboutAndUpdatesGroupBox, #updatesGroupBox { background: palette(alternate-base); border: none; border-radius: 12px; margin: 0px; padding: 0px; }"
        "#accountStatusPanel, #encryptionPanel, #syncFoldersPanel, #accountActionsPanel { background: palette(alternate-base); border: none; "
        "border-radius: 12px; margin: 0px; padding: 6px; }"
        "#generalGroupBox QLabel, #fileProviderGroupBox QLabel, #notificationsGroupBox QLabel, #advancedGroupBox QLabel,#syncBehaviorGroupBox QLabel, "
        "#advancedActionsGroupBox QLabel,#aboutAndUpdatesGroupBox QLabel, #updatesGroupBox QLabel { margin: 0px; padding: 0px; }"
        "#advancedGroupBox QSpinBox, #updatesGroupBox QComboBox { min-height: 18px; max-height: 20px; }"
        "#halvikReleaseCard { background: palette(alternate-base); border: 1px solid %3; border-radius: 14px; }"
        "#halvikPageTitle { color: %2; font-size: 23px; font-weight: 700; }"
        "#halvikPageIntro, #halvikReleaseDate { color: %5; }"
        "#halvikReleaseVersion { color: %2; font-size: 16px; font-weight: 700; }"
        "#halvikReleaseItem { color: palette(text); }"
        "#halvikBetaBadge { background: #0E1E7D; color: white; border-radius: 12px; padding: 5px 10px; font-weight: 600; }"
        "#halvikNetworkCard, #halvikPrivacyCard { background: %4; border: 1px solid %6; border-radius: 14px; }"
        "#halvikCardTitle { color: %2; font-size: 15px; font-weight: 700; }"
        "#halvikPrivacyBoundary { color: %5; }"
        "#halvikTransferTable { border: 1px solid %3; border-radius: 10px; gridline-color: %7; }"
        "#startupSeparator, #serverNotificationsSeparator, #chatNotificationsSeparator,#callNotificationsSeparator, #existingFolderLimitSeparator,"
        "#stopExistingFolderNowBigSyncSeparator, #remotePollIntervalSeparator,#moveFilesToTrashSeparator, #showInExplorerNavigationPaneSeparator,"
        "#updateControlsSeparator { color: %1; background: %1; border: none; min-height: 1px; max-height: 1px; }");

    // The navigation button: every line of its text indented by two spaces.
    class SettingsNavigationButton : public QToolButton
    {
    public:
        using QToolButton::QToolButton;

    protected:
        // Changes only the text that is drawn, not the button's own text. A label of a name and a
        // host on two lines gets two spaces before each, since the line break is replaced by a
        // break plus two spaces.
        void initStyleOption(QStyleOptionToolButton *option) const override
        {
            QToolButton::initStyleOption(option);
            if (!option->text.isEmpty())
                option->text = QStringLiteral("  ") + option->text.replace(QLatin1Char('\n'), QStringLiteral("\n  "));
        }
        // Draws from this class's initStyleOption, so the indented text is what reaches the
        // screen.
        void paintEvent(QPaintEvent *) override
        {
            QStylePainter painter(this);
            QStyleOptionToolButton option;
            initStyleOption(&option);
            painter.drawComplexControl(QStyle::CC_ToolButton, option);
        }
    };

    // The child widget is resized with the area and there is no horizontal scroll bar, so content
    // has to fit the width and only its height can scroll. The viewport does not fill its
    // background, which leaves that to the style sheet.
    QScrollArea *scrollArea(QWidget *parent, const char *name)
    {
        auto *area = new QScrollArea(parent);
        area->setObjectName(QLatin1String(name));
        area->setWidgetResizable(true);
        area->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        area->setFrameShape(QFrame::NoFrame);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        area->viewport()->setAutoFillBackground(false);
        return area;
    }
}

CurrentPageSizeStackedWidget::~CurrentPageSizeStackedWidget() = default;

// QStackedWidget by itself takes the size of its largest page. Asking the current page instead
// keeps a short page from scrolling through empty space left for a tall one. slotSwitchPage has to
// announce the new size after a change.
QSize CurrentPageSizeStackedWidget::sizeHint() const
{
    return currentWidget() ? currentWidget()->sizeHint() : QFrame::sizeHint();
}

QSize CurrentPageSizeStackedWidget::minimumSizeHint() const
{
    return currentWidget() ? currentWidget()->minimumSizeHint() : QWidget::minimumSizeHint();
}

bool CurrentPageSizeStackedWidget::hasHeightForWidth() const
{
    return currentWidget() ? currentWidget()->hasHeightForWidth() : QWidget::hasHeightForWidth();
}

// A page whose height does not depend on its width answers with the height of its size hint: a
// page with a hint of 400 gives 400 for any width.
int CurrentPageSizeStackedWidget::heightForWidth(int width) const
{
    if (QWidget *page = currentWidget())
        return page->hasHeightForWidth() ? page->heightForWidth(width) : page->sizeHint().height();
    return QWidget::heightForWidth(width);
}

ToolButtonAction::ToolButtonAction(const QIcon &icon, const QString &text, QObject *parent)
    : QWidgetAction(parent)
{
    setText(text);
    setIcon(icon);
}

ToolButtonAction::~ToolButtonAction() = default;

// Called by the tool bar when the action is added to it. Any other kind of parent gets no button.
QWidget *ToolButtonAction::createWidget(QWidget *parent)
{
    auto *toolBar = qobject_cast<QToolBar *>(parent);
    if (!toolBar)
        return nullptr;
    auto *button = new SettingsNavigationButton(parent);
    button->setObjectName(QStringLiteral("settingsdialog_toolbutton_") + text());
    // Ties the button to the action both ways: a click triggers the action, and the button takes
    // its icon, tool tip, checked state and text from it. The text shown is the action's icon
    // text, which is where accountAdded puts the two-line label.
    button->setDefaultAction(this);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
    return button;
}

// The order of steps matters. The layout comes first because the accounts need the tool bar and
// the stack; the action group and its connection follow, because accountAdded triggers the new
// action and expects the page to switch. gui may be null, and the connections to it are then left
// out.
SettingsDialog::SettingsDialog(FerrowGui *gui, QWidget *parent)
    : QDialog(parent)
    , _gui(gui)
{
    buildLayout();

    auto *closeAction = new QAction(this);
    closeAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+W")));
    connect(closeAction, &QAction::triggered, this, &QWidget::close);
    addAction(closeAction);

    setObjectName(QStringLiteral("Settings"));
    setWindowTitle(tr("%1 Settings").arg(Theme::instance()->appNameGUI()));

    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &SettingsDialog::accountAdded);
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, &SettingsDialog::accountRemoved);

    _actionGroup = new QActionGroup(this);
    // Exclusive, so checking one action unchecks the previous one and the highlighted button is
    // the page on show.
    _actionGroup->setExclusive(true);
    connect(_actionGroup, &QActionGroup::triggered, this, &SettingsDialog::slotSwitchPage);
    _stack->setStyleSheet(QStringLiteral("QStackedWidget { background: transparent; }"));

    for (const AccountStatePtr &state : AccountManager::instance()->accounts())
        accountAdded(state.data());

    // Separates the accounts from the other pages. Accounts added by the loop above were appended
    // to the tool bar; later ones are inserted before this action, so they stay above the gap too.
    auto *spacer = new QWidget(this);
    spacer->setFixedHeight(spacerHeight);
    _spacerAction = _toolBar->addWidget(spacer);

    addSettingsPage(QStringLiteral(":/client/theme/settings.svg"), tr("General"), new GeneralSettings(this), false);
    addSettingsPage(QStringLiteral(":/client/theme/colored/sync.svg"), tr("Halvik Zizir"), new HalvikVudavSettings(this), false);
    addSettingsPage(QStringLiteral(":/client/theme/info.svg"), tr("Updates"), new HalvikVudavChangelogSettings(this), false);
    auto *advanced = new AdvancedSettings(this);
    addSettingsPage(QStringLiteral(":/client/theme/advanced.svg"), tr("Advanced"), advanced, false);
    addSettingsPage(QStringLiteral(":/client/theme/info.svg"), tr("Info"), new InfoSettings(this), true);
    // The advanced page only reports the change of this option; the navigation pane helper of
    // FolderMan applies it.
    if (FolderMan *folderMan = FolderMan::instance()) {
        connect(advanced, &AdvancedSettings::showInExplorerNavigationPaneChanged, folderMan,
            [folderMan](bool show) { folderMan->navigationPaneHelper().setShowInExplorerNavigationPane(show); });
    }

    // Delayed until the event loop runs, which gives the caller of the constructor time to name a
    // page with setInitialAccount.
    QTimer::singleShot(1, this, &SettingsDialog::showFirstPage);

    // Two shortcuts for the same log window. LogBrowser closes itself on F12, so that key works
    // from both windows.
    for (const QKeySequence &key : {QKeySequence(Qt::Key_F12), QKeySequence(Qt::CTRL | Qt::Key_L)}) {
        auto *toggleLog = new QAction(this);
        toggleLog->setShortcut(key);
        if (_gui)
            connect(toggleLog, &QAction::triggered, _gui, &FerrowGui::slotToggleLogBrowser);
        addAction(toggleLog);
    }
    if (_gui)
        connect(this, &SettingsDialog::onActivate, _gui, &FerrowGui::isShowingSettingsDialog);

    customizeStyle();
    // With CustomizeWindowHint the title bar gets just the listed parts, here without a maximise
    // button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
        | Qt::WindowCloseButtonHint);
    // The size has to be final before the window is centred. availableGeometry leaves out task
    // bars and docks.
    adjustSize();
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = geometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // Comes last, so a position saved by accept or reject wins over the centring above.
    ConfigFile().restoreGeometry(this);
}

SettingsDialog::~SettingsDialog() = default;

QWidget *SettingsDialog::currentPage() const
{
    return _stack->currentWidget();
}

// Creates the two columns and sets _toolBar and _stack, which the rest of the class uses without
// checking for null.
void SettingsDialog::buildLayout()
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);

    // The navigation scrolls on its own, so a long list of accounts does not stretch the window or
    // move the page beside it.
    auto *navigationScroll = scrollArea(this, "settings_navigation_scroll");
    auto *navigation = new QWidget(this);
    navigation->setObjectName(QStringLiteral("settings_navigation"));
    navigation->setAttribute(Qt::WA_StyledBackground);
    auto *navigationLayout = new QVBoxLayout(navigation);
    navigationLayout->setContentsMargins(0, 0, 0, 0);
    navigationLayout->setSpacing(0);
    auto *logo = new QLabel(navigation);
    logo->setObjectName(QStringLiteral("halvikSettingsLogo"));
    logo->setPixmap(QPixmap(QStringLiteral(":/client/theme/halvik/halvik-logo-horizontal.png"))
                        .scaled(QSize(178, 40), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    logo->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    logo->setContentsMargins(12, 12, 12, 14);
    logo->setAccessibleName(tr("Halvik Zizir"));
    navigationLayout->addWidget(logo);
    _toolBar = new QToolBar(navigation);
    _toolBar->setIconSize(QSize(32, 32));
    _toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _toolBar->setOrientation(Qt::Vertical);
    _toolBar->setMovable(false);
    _toolBar->setMinimumWidth(220);
    _toolBar->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    navigationLayout->addWidget(_toolBar);
    navigationLayout->addStretch(1);
    navigationScroll->setWidget(navigation);

    auto *contentScroll = scrollArea(this, "settings_content_scroll");
    _stack = new CurrentPageSizeStackedWidget(this);
    _stack->setObjectName(QStringLiteral("settings_content"));
    _stack->setStyleSheet(QStringLiteral("QStackedWidget { background: transparent; }"));
    // Inside this area the height reported by the stack, which is that of the current page,
    // decides how far the content scrolls.
    contentScroll->setWidget(_stack);

    // Stretch 0 against 1: extra width goes to the page, and the navigation keeps the width it
    // asks for.
    layout->addWidget(navigationScroll, 0);
    layout->addWidget(contentScroll, 1);

    setWindowTitle(tr("Settings"));
    setGeometry(0, 0, minimumWidth, minimumHeight);
    setMinimumSize(minimumWidth, minimumHeight);
}

// Fills the style sheet template from the separator colour and the palette alone and changes
// nothing in the window, so customizeStyle can compare the result with the sheet in force.
QString SettingsDialog::styleSheetFor(const QColor &separator, const QPalette &palette)
{
    // Writes a colour with its alpha from 0 to 255: the brand colour at alpha 36 becomes rgba(14,
    // 30, 125, 36).
    const auto css = [](const QColor &c) { return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha()); };
    // Takes the colour by value, so edge keeps its own alpha and can be used for several shades
    // below.
    const auto withAlpha = [](QColor c, int alpha) {
        c.setAlpha(alpha);
        return c;
    };
    // The brand's dark blue titles and edges on a light window; on a dark
    // one they were navy on dark grey, so there titles take the window's
    // text colour and edges the highlight. Secondary lines are the text
    // colour faded by a third: the palette's "mid" is a frame shade, grey
    // on a light grey window and as dark as a dark window itself.
    const bool dark = palette.color(QPalette::Window).lightness() < 128;
    const QColor brand(0x0E, 0x1E, 0x7D);
    const QColor title = dark ? palette.color(QPalette::WindowText) : brand;
    const QColor edge = dark ? palette.color(QPalette::Highlight) : brand;
    // 170 of 255 is two thirds of full opacity.
    const QColor secondary = withAlpha(palette.color(QPalette::WindowText), 170);
    QString sheet(dialogStyleSheet);
    // The inserted colours contain no percent sign, so a later replacement cannot hit text put in
    // by an earlier one. The markers must stay single digits: %10 would be caught by the
    // replacement of %1.
    sheet.replace(QStringLiteral("%1"), css(separator));
    sheet.replace(QStringLiteral("%2"), css(title));
    // Edges and fills are mostly transparent and need more strength on a dark window: the card
    // border has alpha 110 of 255, about 43 percent, there and 36, about 14 percent, on a light
    // one.
    sheet.replace(QStringLiteral("%3"), css(withAlpha(edge, dark ? 110 : 36)));
    sheet.replace(QStringLiteral("%4"), css(withAlpha(edge, dark ? 40 : 18)));
    sheet.replace(QStringLiteral("%5"), css(secondary));
    sheet.replace(QStringLiteral("%6"), css(withAlpha(edge, dark ? 130 : 48)));
    sheet.replace(QStringLiteral("%7"), css(withAlpha(edge, dark ? 70 : 24)));
    return sheet;
}

// Brings the style sheets and the navigation icons in line with the current palette. Runs at the
// end of the constructor, from changeEvent, and once more from the timer that changeEvent starts.
void SettingsDialog::customizeStyle()
{
    // Setting a style sheet below sends a style change, which leads through changeEvent back into
    // this method while it is still running. The flag ends that inner call at once.
    if (_updatingStyle)
        return;
    _updatingStyle = true;
    if (_toolBar->styleSheet() != toolBarStyleSheet)
        _toolBar->setStyleSheet(toolBarStyleSheet);
    // The frame shade at alpha 48, about a fifth of full strength, so separator lines stay faint
    // in both light and dark windows.
    QColor separator = palette().color(QPalette::Mid);
    separator.setAlpha(48);
    // Set only when it changes: setting it sends the change events that
    // bring the window here again.
    const QString sheet = styleSheetFor(separator, palette());
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
    // Change events can arrive before the constructor has created the group; the empty list then
    // leaves nothing to recolour.
    for (QAction *action : _actionGroup ? _actionGroup->actions() : QList<QAction *>()) {
        const QIcon icon = GuiTheme::createColorAwareIcon(action->property(iconPathProperty).toString(), palette());
        action->setIcon(icon);
        if (auto *button = qobject_cast<QToolButton *>(_toolBar->widgetForAction(action)))
            button->setIcon(icon);
    }
    _updatingStyle = false;
}

QAction *SettingsDialog::createColorAwareAction(const QString &iconPath, const QString &text)
{
    return createActionWithIcon(GuiTheme::createColorAwareIcon(iconPath, palette()), text, iconPath);
}

// The action is checkable so that the group can mark the current page. Without an icon path the
// property is not set.
QAction *SettingsDialog::createActionWithIcon(const QIcon &icon, const QString &text, const QString &iconPath)
{
    auto *action = new ToolButtonAction(icon, text, this);
    action->setCheckable(true);
    if (!iconPath.isEmpty())
        action->setProperty(iconPathProperty, iconPath);
    return action;
}

// Makes the button and the page and ties them together in _actionGroupWidgets; without that entry
// slotSwitchPage would ignore the click. followsAccounts has an effect for the InfoSettings page
// alone.
void SettingsDialog::addSettingsPage(const QString &iconPath, const QString &title, QWidget *page, bool followsAccounts)
{
    QAction *action = createColorAwareAction(iconPath, title);
    _actionGroup->addAction(action);
    _toolBar->addAction(action);
    // The title is translated, so this object name differs from language to language.
    page->setObjectName(QStringLiteral("settingsPage_") + title);
    _stack->addWidget(page);
    // The slots belong to the separate page classes, so the page is cast to find out which one to
    // connect. A page of another class is added without a styleChanged connection.
    if (auto *general = qobject_cast<GeneralSettings *>(page)) {
        connect(this, &SettingsDialog::styleChanged, general, &GeneralSettings::slotStyleChanged);
    } else if (auto *advanced = qobject_cast<AdvancedSettings *>(page)) {
        connect(this, &SettingsDialog::styleChanged, advanced, &AdvancedSettings::slotStyleChanged);
    } else if (auto *info = qobject_cast<InfoSettings *>(page)) {
        connect(this, &SettingsDialog::styleChanged, info, &InfoSettings::slotStyleChanged);
        if (followsAccounts) {
            // Reloads the channel list whenever an account comes or goes or its capabilities
            // change.
            connect(AccountManager::instance(), &AccountManager::accountAdded, info, &InfoSettings::loadUpdateChannelsList);
            connect(AccountManager::instance(), &AccountManager::accountRemoved, info, &InfoSettings::loadUpdateChannelsList);
            connect(AccountManager::instance(), &AccountManager::capabilitiesChanged, info, &InfoSettings::loadUpdateChannelsList);
        }
    }
    _actionGroupWidgets.insert(action, page);
}

int SettingsDialog::accountLabelWidth() const
{
    // The first account comes while the tool bar is still empty and its height
    // tiny; the button's text then still gets the room the bar always has.
    const int fromHeight = static_cast<int>(static_cast<float>(_toolBar->sizeHint().height()) * 1.618f);
    // The lower bound is 220 - 32 - 48 = 140 pixels with the sizes from buildLayout. A bar 60
    // pixels high gives 97 by its height, so 140 is used; one 300 pixels high gives 485.
    return std::max(fromHeight, _toolBar->minimumWidth() - _toolBar->iconSize().width() - textMargins);
}

// Returns the name and the host on two lines. A width of zero or less means that nothing is
// shortened.
QString SettingsDialog::shortDisplayNameForSettings(const Account *account, int width)
{
    QString user = account->prettyName();
    QString host = account->url().host(QUrl::FullyDecoded);
    const int port = account->url().port();
    // QUrl::port returns -1 when the URL names no port. The usual web ports 80 and 443 are left
    // out as well, while 8443 would be appended to the host as ":8443".
    if (port > 0 && port != 80 && port != 443)
        host += QLatin1Char(':') + QString::number(port);
    if (width > 0) {
        const QFontMetrics metrics{QFont()};
        // The host is cut in the middle, which keeps its beginning and the port at its end
        // readable; the user name is cut at the end.
        host = metrics.elidedText(host, Qt::ElideMiddle, width);
        user = metrics.elidedText(user, Qt::ElideRight, width);
    }
    // Both values go in with one arg call, so a name that itself contains "%2" is not taken for a
    // placeholder.
    return QStringLiteral("%1\n%2").arg(user, host);
}

// Adds the button and page of one account and switches to that page. Runs for the existing
// accounts from the constructor and later on the accountAdded signal of AccountManager.
void SettingsDialog::accountAdded(AccountState *state)
{
    const int width = accountLabelWidth();
    const AccountPtr account = state->account();
    const bool multiAccount = Theme::instance()->multiAccount();
    const QString label = multiAccount ? account->displayName() : tr("Account");
    QAction *action = createColorAwareAction(QStringLiteral(":/client/theme/account.svg"), label);
    if (multiAccount) {
        action->setToolTip(account->displayName());
        // The button shows the icon text, name above host, while the action's text and tool tip
        // keep the full display name.
        action->setIconText(shortDisplayNameForSettings(account.data(), width));
    }
    // Null while the constructor adds the first accounts, because the spacer is created after
    // them.
    if (_spacerAction)
        _toolBar->insertAction(_spacerAction, action);
    else
        _toolBar->addAction(action);

    auto *page = new AccountSettings(state, this);
    page->setObjectName(QStringLiteral("accountSettings_") + account->displayName());
    _stack->insertWidget(0, page);
    _actionGroup->addAction(action);
    // Both maps must be filled before the next steps: updateAccountAvatar finds the action through
    // _actionForAccount, and trigger reaches the page through _actionGroupWidgets.
    _actionGroupWidgets.insert(action, page);
    _actionForAccount.insert(account.data(), action);
    updateAccountAvatar(account.data());
    action->trigger();

    if (_gui)
        connect(page, &AccountSettings::folderChanged, _gui, &FerrowGui::slotComputeOverallSyncStatus);
    connect(page, &AccountSettings::openFolderAlias, this, &SettingsDialog::folderOpenRequested);
    connect(page, &AccountSettings::showIssuesList, this, &SettingsDialog::showIssuesList);
    connect(page, &AccountSettings::removeAccountRequested, this, &SettingsDialog::removeAccountRequested);
    connect(account.data(), &Account::accountChangedAvatar, this, &SettingsDialog::slotAccountAvatarChanged);
    connect(account.data(), &Account::accountChangedDisplayName, this, &SettingsDialog::slotAccountDisplayNameChanged);
    connect(this, &SettingsDialog::styleChanged, page, &AccountSettings::slotStyleChanged);

    // Used for one fetch: the object deletes itself after its first result. If none ever comes, it
    // goes with the dialog, its parent. The signal is connected before the fetch starts so that
    // the result cannot be missed.
    auto *userInfo = new UserInfo(state, false, true, this);
    connect(userInfo, &UserInfo::fetchedLastInfo, userInfo, &QObject::deleteLater);
    userInfo->setActive(true);
    userInfo->slotFetchInfo();
}

void SettingsDialog::accountRemoved(AccountState *state)
{
    for (auto it = _actionGroupWidgets.begin(); it != _actionGroupWidgets.end(); ++it) {
        auto *page = qobject_cast<AccountSettings *>(it.value());
        // The page tells which account it shows through its accountState property; other kinds of
        // page fail the cast and are passed over.
        if (!page || page->property("accountState").value<AccountState *>() != state)
            continue;
        _toolBar->removeAction(it.key());
        // The action has already left the tool bar here, so showFirstPage cannot choose the page
        // that is about to go.
        if (_stack->currentWidget() == page)
            showFirstPage();
        // Deleted later rather than now, because the removal may have been started from this very
        // page, with its code still running.
        it.key()->deleteLater();
        page->deleteLater();
        // erase makes the iterator invalid, so the loop has to end right after it.
        _actionGroupWidgets.erase(it);
        break;
    }
    // Keyed by a raw pointer, so the entry must go with the account; a later lookup could
    // otherwise return a deleted action.
    _actionForAccount.remove(state->account().data());
    if (AccountManager::instance()->accounts().isEmpty())
        hide();
}

// Does nothing for a null account or one without a button. The const_cast is there because the map
// has non-const keys; the account is not changed.
void SettingsDialog::updateAccountAvatar(const Account *account)
{
    QAction *action = account ? _actionForAccount.value(const_cast<Account *>(account)) : nullptr;
    if (!action)
        return;
    const QImage avatar = AvatarImage::circularFromData(account->avatarData());
    // No avatar data, or data that cannot be decoded, leaves the present icon in place.
    if (!avatar.isNull())
        action->setIcon(QPixmap::fromImage(avatar));
}

// Relies on sender() and so works only as a slot of an Account signal; in a direct call the cast
// gives null and nothing happens.
void SettingsDialog::slotAccountAvatarChanged()
{
    updateAccountAvatar(qobject_cast<Account *>(sender()));
}

void SettingsDialog::slotAccountDisplayNameChanged()
{
    auto *account = qobject_cast<Account *>(sender());
    QAction *action = account ? _actionForAccount.value(account) : nullptr;
    if (!action)
        return;
    action->setText(account->displayName());
    // The width is worked out again, because the tool bar may have grown since the label was made.
    action->setIconText(shortDisplayNameForSettings(account, accountLabelWidth()));
}

// Called by the start timer and when the page on show is removed. An account set by
// setInitialAccount goes first; otherwise it is the topmost button with a page, which is an
// account if there is one and "General" if not.
void SettingsDialog::showFirstPage()
{
    if (_initialAccount) {
        AccountState *initial = _initialAccount;
        // Cleared before use, so the wish counts once and later calls go to the first page.
        _initialAccount.clear();
        showAccount(initial);
        return;
    }
    for (QAction *action : _toolBar->actions()) {
        // The spacer is also an action of the tool bar but has no page, so it is skipped.
        if (_actionGroupWidgets.contains(action)) {
            action->trigger();
            return;
        }
    }
}

// Goes through the action instead of setting the stack directly, so the highlighted button and the
// page stay together. A null or unknown account changes nothing.
void SettingsDialog::showAccount(AccountState *account)
{
    if (!account)
        return;
    if (QAction *action = _actionForAccount.value(account->account().data()))
        action->trigger();
}

void SettingsDialog::showHalvikVudavPage()
{
    for (QAction *action : _toolBar->actions()) {
        // Finds the page by its class, so neither its translated title nor its place in the tool
        // bar matters. The spacer yields a null page, which the cast passes over.
        if (qobject_cast<HalvikVudavSettings *>(_actionGroupWidgets.value(action))) {
            action->trigger();
            return;
        }
    }
}

// Meant to be called right after construction, before the start timer fires. Set later, it takes
// effect at the next showFirstPage.
void SettingsDialog::setInitialAccount(AccountState *account)
{
    _initialAccount = account;
}

void SettingsDialog::showIssuesList(AccountState *account)
{
    emit issuesListRequested(account);
}

void SettingsDialog::slotSwitchPage(QAction *action)
{
    QWidget *page = _actionGroupWidgets.value(action);
    if (!page)
        return;
    _stack->setCurrentWidget(page);
    // The size of the stack depends on the current page, so the layouts must be told to ask again.
    // Without this the scroll area would keep the range of the previous page.
    _stack->updateGeometry();
    if (QWidget *parent = _stack->parentWidget())
        parent->updateGeometry();
    emit currentPageChanged();
}

void SettingsDialog::accept()
{
    ConfigFile().saveGeometry(this);
    QDialog::accept();
}

// Closing a visible QDialog through its title bar or close() ends up here as well, so the geometry
// is saved for Ctrl+W too.
void SettingsDialog::reject()
{
    ConfigFile().saveGeometry(this);
    QDialog::reject();
}

void SettingsDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
}

void SettingsDialog::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        customizeStyle();
        // Lets the pages restyle themselves after the window has its new sheet.
        emit styleChanged();
        // A new desktop palette reaches this window through its style sheet
        // only after this event: once more when it has settled, or the
        // titles kept the light window's navy on a window gone dark.
        if (!_updatingStyle && !_styleUpdateQueued) {
            // Several events in a row share one delayed pass. Style changes caused by
            // customizeStyle itself do not queue another, because _updatingStyle is set while it
            // runs; otherwise the passes could keep starting each other.
            _styleUpdateQueued = true;
            QTimer::singleShot(0, this, [this] {
                // Reset before the call, so a real change that arrives afterwards can queue a new
                // pass.
                _styleUpdateQueued = false;
                customizeStyle();
            });
        }
        break;
    case QEvent::ActivationChange:
        // The event also comes when the window loses activation, hence the check.
        if (isActiveWindow())
            emit onActivate();
        break;
    default:
        break;
    }
    // The event goes on to QDialog in every case, so its own handling is kept.
    QDialog::changeEvent(event);
}

}
