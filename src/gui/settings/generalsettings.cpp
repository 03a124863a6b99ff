/*
 * Shows switches for autostart, tray icons and notifications, and stores a change to one of them
 * through ConfigFile at once. Ui builds the widgets; the constructor connects them and has
 * loadMiscSettings fill them, which happens again whenever an account is added. Filling a switch
 * emits the same signal as a click, so _currentlyLoading is true meanwhile and the saving slots
 * then write nothing. Autostart stands apart: its state is read through Utility, not from
 * ConfigFile, and its slot compares against that state instead of using the flag.
 */
#include "gui/settings/generalsettings.h"

#include "gui/account/accountmanager.h"
#include "gui/settings/settingsform_p.h"
#include "gui/settings/settingspagecompaction.h"
#include "libsync/config/configfile.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "common/utility.h"

#include <QtCore/QScopedValueRollback>

namespace FRW {

using namespace SettingsForm;

// Holds plain pointers, so setupUi must run before any of them is used, and destroying this struct
// deletes no widget.
struct GeneralSettings::Ui
{
    SettingsSwitch *autostartCheckBox;
    QFrame *startupSeparator;
    QWidget *monoIconsRowWidget;
    QLabel *monoIconsLabel;
    SettingsSwitch *monoIconsCheckBox;
    QGroupBox *fileProviderGroupBox;
    QHBoxLayout *fileProviderRow;
    QHBoxLayout *fileProviderDescriptionRow;
    SettingsSwitch *fileProviderCheckBox;
    SettingsSwitch *serverNotificationsCheckBox;
    QLabel *chatNotificationsLabel, *callNotificationsLabel, *quotaWarningNotificationsLabel;
    SettingsSwitch *chatNotificationsCheckBox, *callNotificationsCheckBox, *quotaWarningNotificationsCheckBox;

    void setupUi(QWidget *page)
    {
        page->resize(667, 300);
        if (page->objectName().isEmpty())
            page->setObjectName(QStringLiteral("FRW__GeneralSettings"));
        auto *pageL = pageLayout(page);

        QBoxLayout *general = nullptr;
        groupBox(page, pageL, "generalGroupBox", "generalSettingsLayout", &general);
        autostartCheckBox = switchRow(page, general, "autostartRow", "autostartLabel", tr("&Launch on System Startup"), "autostartCheckBox");
        startupSeparator = separator(page, general, "startupSeparator");
        // The row sits in a widget of its own so that the constructor can hide it as a whole,
        // spacing included. The column's zero margins keep it in line with the rows that have no
        // such wrapper.
        monoIconsRowWidget = new QWidget(page);
        monoIconsRowWidget->setObjectName(QStringLiteral("monoIconsRowWidget"));
        auto *monoColumn = new QVBoxLayout(monoIconsRowWidget);
        monoColumn->setContentsMargins(0, 0, 0, 0);
        monoIconsCheckBox = switchRow(monoIconsRowWidget, monoColumn, "monoIconsRow", "monoIconsLabel", tr("Use &Monochrome Icons"),
            "monoIconsCheckBox", &monoIconsLabel);
        monoIconsCheckBox->setToolTip(tr("For System Tray"));
        general->addWidget(monoIconsRowWidget);

        QBoxLayout *fileProvider = nullptr;
        fileProviderGroupBox = groupBox(page, pageL, "fileProviderGroupBox", "fileProviderSettingsLayout", &fileProvider);
        fileProviderCheckBox = switchRow(page, fileProvider, "fileProviderRow", "fileProviderLabel", tr("Enable &File Provider"),
            "fileProviderCheckBox");
        // switchRow returns the switch, so the row's layout is looked up by name. The name must
        // equal the one passed above; otherwise findChild returns null and slotStyleChanged would
        // dereference it.
        fileProviderRow = fileProviderGroupBox->findChild<QHBoxLayout *>(QStringLiteral("fileProviderRow"));
        fileProviderDescriptionRow = row(fileProvider, "fileProviderDescriptionRow");
        auto *description = label(page, "fileProviderDescriptionLabel",
            tr("Files are offered through the operating system's file provider instead of a sync folder."));
        description->setWordWrap(true);
        fileProviderDescriptionRow->addWidget(description);

        QBoxLayout *notifications = nullptr;
        groupBox(page, pageL, "notificationsGroupBox", "notificationsSettingsLayout", &notifications);
        serverNotificationsCheckBox = switchRow(page, notifications, "serverNotificationsRow", "serverNotificationsLabel",
            tr("Show Server &Notifications"), "serverNotificationsCheckBox");
        separator(page, notifications, "serverNotificationsSeparator");
        chatNotificationsCheckBox = switchRow(page, notifications, "chatNotificationsRow", "chatNotificationsLabel",
            tr("Show Chat Notifications"), "chatNotificationsCheckBox", &chatNotificationsLabel);
        separator(page, notifications, "chatNotificationsSeparator");
        callNotificationsCheckBox = switchRow(page, notifications, "callNotificationsRow", "callNotificationsLabel",
            tr("Show Call Notifications"), "callNotificationsCheckBox", &callNotificationsLabel);
        separator(page, notifications, "callNotificationsSeparator");
        quotaWarningNotificationsCheckBox = switchRow(page, notifications, "quotaWarningNotificationsRow",
            "quotaWarningNotificationsLabel", tr("Show &Quota Warning Notifications"), "quotaWarningNotificationsCheckBox",
            &quotaWarningNotificationsLabel);
        bottomSpacer(pageL);

        // Each call places its second widget right after its first, so the pairs must form one
        // chain in the order shown on the page. A new switch has to be linked in at its place.
        QWidget::setTabOrder(autostartCheckBox, monoIconsCheckBox);
        QWidget::setTabOrder(monoIconsCheckBox, fileProviderCheckBox);
        QWidget::setTabOrder(fileProviderCheckBox, serverNotificationsCheckBox);
        QWidget::setTabOrder(serverNotificationsCheckBox, chatNotificationsCheckBox);
        QWidget::setTabOrder(chatNotificationsCheckBox, callNotificationsCheckBox);
        QWidget::setTabOrder(callNotificationsCheckBox, quotaWarningNotificationsCheckBox);
    }

    // This struct is no QObject. Forwarding to GeneralSettings::tr looks its texts up in the same
    // translation context as those of the page.
    static QString tr(const char *text) { return GeneralSettings::tr(text); }
};

GeneralSettings::GeneralSettings(QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui>())
{
    _ui->setupUi(this);

    // These slots are connected before the first load, so that load already calls them;
    // _currentlyLoading keeps them from writing the values straight back.
    connect(_ui->serverNotificationsCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleOptionalServerNotifications);
    _ui->serverNotificationsCheckBox->setToolTip(tr("Server notifications that require attention."));
    connect(_ui->chatNotificationsCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleChatNotifications);
    _ui->chatNotificationsCheckBox->setToolTip(tr("Show chat notification dialogs."));
    connect(_ui->callNotificationsCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleCallNotifications);
    _ui->callNotificationsCheckBox->setToolTip(tr("Show call notification dialogs."));
    connect(_ui->quotaWarningNotificationsCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleQuotaWarningNotifications);
    _ui->quotaWarningNotificationsCheckBox->setToolTip(tr("Show notification when quota usage exceeds 80%."));

    const QString appName = Theme::instance()->appName();
    // With a system-wide entry the switch is fixed at on and its slot stays unconnected, so this
    // page does not touch the user's own autostart entry.
    if (Utility::hasSystemLaunchOnStartup(appName)) {
        _ui->autostartCheckBox->setChecked(true);
        _ui->autostartCheckBox->setDisabled(true);
        _ui->autostartCheckBox->setToolTip(tr("You cannot disable autostart because system-wide autostart is enabled."));
    } else {
        connect(_ui->autostartCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleLaunchOnStartup);
        // Checking the switch may call the slot just connected, which returns at once because the
        // requested state equals the actual one.
        _ui->autostartCheckBox->setChecked(Utility::hasLaunchOnStartup(appName));
    }

    loadMiscSettings();

    // Connected after the first load, but loads started by accountAdded can still reach
    // saveMiscSettings, so its loading check is needed.
    connect(_ui->monoIconsCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &GeneralSettings::loadMiscSettings);

    // The separator goes with the icon row; without the row it would divide nothing.
    const bool mono = GuiTheme::instance()->monoIconsAvailable();
    _ui->monoIconsCheckBox->setVisible(mono);
    _ui->monoIconsLabel->setVisible(mono);
    _ui->monoIconsRowWidget->setVisible(mono);
    _ui->startupSeparator->setVisible(mono);

    // The group is hidden but still built, because slotStyleChanged reads the margins of its row.
    _ui->fileProviderGroupBox->hide();
    slotStyleChanged();
}

GeneralSettings::~GeneralSettings() = default;

QSize GeneralSettings::sizeHint() const
{
    // Asks for a fixed width of 720 and leaves the height to the layout.
    return QSize(720, QWidget::sizeHint().height());
}

void GeneralSettings::slotStyleChanged()
{
    compactSettingsPage(this);
    // Read after compaction, so the description is indented by the left margin the row has then
    // and lines up with it.
    _ui->fileProviderDescriptionRow->setContentsMargins(_ui->fileProviderRow->contentsMargins().left(), 0, 0, 0);
}

void GeneralSettings::loadMiscSettings()
{
    // The rollback restores the previous value on leaving the function, so the flag cannot stay
    // set by mistake.
    QScopedValueRollback<bool> loading(_currentlyLoading, true);
    ConfigFile cfg;
    _ui->monoIconsCheckBox->setChecked(cfg.monoIcons());
    _ui->serverNotificationsCheckBox->setChecked(cfg.optionalServerNotifications());
    // Called directly because setChecked emits toggled only on a change. If the switch is already
    // off and the stored value is off too, the slot does not run, and the dependent switches would
    // stay enabled.
    setDependentNotificationsEnabled(cfg.optionalServerNotifications());
    _ui->chatNotificationsCheckBox->setChecked(cfg.showChatNotifications());
    _ui->callNotificationsCheckBox->setChecked(cfg.showCallNotifications());
    _ui->quotaWarningNotificationsCheckBox->setChecked(cfg.showQuotaWarningNotifications());
}

void GeneralSettings::saveMiscSettings()
{
    if (_currentlyLoading)
        return;
    const bool mono = _ui->monoIconsCheckBox->isChecked();
    // The theme is told first, for the running program; ConfigFile keeps the choice for later
    // loads.
    Theme::instance()->setSystrayUseMonoIcons(mono);
    ConfigFile().setMonoIcons(mono);
}

void GeneralSettings::slotToggleLaunchOnStartup(bool enable)
{
    const auto theme = Theme::instance();
    // Nothing is written when the state already matches. This also absorbs the call caused by the
    // constructor's first setChecked.
    if (enable == Utility::hasLaunchOnStartup(theme->appName()))
        return;
    Utility::setLaunchOnStartup(theme->appName(), theme->appNameGUI(), enable);
    // The state is read back because the change may not have taken effect. If turning it on fails,
    // actual is false: false is stored and the switch goes back to off.
    const bool actual = Utility::hasLaunchOnStartup(theme->appName());
    ConfigFile().setLaunchOnSystemStartup(actual);
    if (actual != enable) {
        // Without the blocker, putting the switch back would emit toggled and enter this slot
        // again.
        QSignalBlocker blocker(_ui->autostartCheckBox);
        _ui->autostartCheckBox->setChecked(actual);
    }
}

// Enables or greys out the three notification switches together with their labels. Their checked
// states and stored values stay as they are, so they reappear unchanged when server notifications
// are turned on again.
void GeneralSettings::setDependentNotificationsEnabled(bool enabled)
{
    // The casts give the braced list a single element type, which the loop needs to deduce it from
    // labels and switches.
    for (QWidget *w : {static_cast<QWidget *>(_ui->chatNotificationsLabel), static_cast<QWidget *>(_ui->chatNotificationsCheckBox),
             static_cast<QWidget *>(_ui->callNotificationsLabel), static_cast<QWidget *>(_ui->callNotificationsCheckBox),
             static_cast<QWidget *>(_ui->quotaWarningNotificationsLabel),
             static_cast<QWidget *>(_ui->quotaWarningNotificationsCheckBox)}) {
        w->setEnabled(enabled);
    }
}

void GeneralSettings::slotToggleOptionalServerNotifications(bool enable)
{
    // Runs during loading too, since the dependent switches must follow the main one in either
    // case; just the write is held back.
    setDependentNotificationsEnabled(enable);
    if (!_currentlyLoading)
        ConfigFile().setOptionalServerNotifications(enable);
}

void GeneralSettings::slotToggleChatNotifications(bool enable)
{
    // During a load the value has just come from ConfigFile, so writing it again is skipped. The
    // call and quota slots below follow the same rule.
    if (!_currentlyLoading)
        ConfigFile().setShowChatNotifications(enable);
}

void GeneralSettings::slotToggleCallNotifications(bool enable)
{
    if (!_currentlyLoading)
        ConfigFile().setShowCallNotifications(enable);
}

void GeneralSettings::slotToggleQuotaWarningNotifications(bool enable)
{
    if (!_currentlyLoading)
        ConfigFile().setShowQuotaWarningNotifications(enable);
}

void GeneralSettings::slotFileProviderSwitchClicked(bool)
{
    // The file-provider mode belongs to another operating system.
}

}
