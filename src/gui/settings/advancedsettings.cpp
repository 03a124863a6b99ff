/*
 * Builds a settings page, fills it from the configuration file and writes each change back at
 * once, without an apply step. Ui creates the widgets, the constructor connects their signals to
 * the saving slots, and loadMiscSettings then shows the stored values. Because showing a value
 * fires the same signals as a click, _currentlyLoading makes the saving slots return early during
 * a load. Account changes come in through AccountManager and decide whether the poll interval row
 * is shown.
 */
#include "gui/settings/advancedsettings.h"

#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/settings/debugarchive.h"
#include "gui/settings/ignorelisteditor.h"
#include "gui/settings/settingsform_p.h"
#include "gui/settings/settingspagecompaction.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/config/configfile.h"
#include "platform/versionhelpers.h"

#include <QtCore/QScopedValueRollback>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>

namespace FRW {

using namespace SettingsForm;
using namespace std::chrono_literals;

namespace {
    // The public project page of the server's push-notification service.
    constexpr char clientPushUrl[] = "https://brimvale.org/client-push";
}

// Holds plain pointers to the widgets the page needs after construction. The widgets belong to
// their Qt parents, so Ui deletes none of them, and the pointers are usable only once setupUi has
// run.
struct AdvancedSettings::Ui
{
    SettingsSwitch *newFolderLimitCheckBox, *existingFolderLimitCheckBox, *stopExistingFolderNowBigSyncCheckBox;
    QSpinBox *newFolderLimitSpinBox, *remotePollIntervalSpinBox;
    QLabel *newFolderLimitLabel, *existingFolderLimitLabel, *stopExistingFolderNowBigSyncLabel, *labelInterval;
    QWidget *horizontalLayoutWidget_remotePollInterval;
    QFrame *remotePollIntervalSeparator;
    SettingsSwitch *newExternalStorage, *moveFilesToTrashCheckBox, *showInExplorerNavigationPaneCheckBox;
    QLabel *newExternalStorageLabel, *moveFilesToTrashLabel, *showInExplorerNavigationPaneLabel;
    QWidget *showInExplorerNavigationPaneRowWidget;
    QFrame *showInExplorerNavigationPaneSeparator;
    QHBoxLayout *advancedActionsLayout;
    QPushButton *ignoredFilesButton, *debugArchiveButton;

    // Sends the strings of setupUi through the translation context of AdvancedSettings, since Ui
    // is not a QObject and has no tr of its own.
    static QString tr(const char *text) { return AdvancedSettings::tr(text); }

    void setupUi(QWidget *page)
    {
        page->resize(667, 360);
        if (page->objectName().isEmpty())
            page->setObjectName(QStringLiteral("FRW__AdvancedSettings"));
        auto *pageL = pageLayout(page);

        QBoxLayout *large = nullptr;
        groupBox(page, pageL, "advancedGroupBox", "largeFoldersLayout", &large);
        auto *limitRow = row(large, "newFolderLimitRow");
        newFolderLimitLabel = label(page, "newFolderLimitLabel", tr("Ask for confirmation before synchronizing new folders larger than"));
        limitRow->addWidget(newFolderLimitLabel);
        newFolderLimitSpinBox = new QSpinBox(page);
        newFolderLimitSpinBox->setObjectName(QStringLiteral("newFolderLimitSpinBox"));
        // A QSpinBox ends at 99 by default, so without the higher maximum a stored limit of 500
        // would be cut to 99 on loading. The value set next is a placeholder until
        // loadMiscSettings runs.
        newFolderLimitSpinBox->setMaximum(999999);
        newFolderLimitSpinBox->setValue(99);
        limitRow->addWidget(newFolderLimitSpinBox);
        limitRow->addWidget(label(page, "label", tr("MB")));
        spacer(limitRow);
        newFolderLimitCheckBox = new SettingsSwitch(page);
        newFolderLimitCheckBox->setObjectName(QStringLiteral("newFolderLimitCheckBox"));
        newFolderLimitCheckBox->setChecked(true);
        newFolderLimitLabel->setBuddy(newFolderLimitCheckBox);
        limitRow->addWidget(newFolderLimitCheckBox);
        separator(page, large, "existingFolderLimitSeparator");
        existingFolderLimitCheckBox = switchRow(page, large, "existingFolderLimitRow", "existingFolderLimitLabel",
            tr("Notify when synchronised folders grow larger than specified limit"), "existingFolderLimitCheckBox", &existingFolderLimitLabel);
        separator(page, large, "stopExistingFolderNowBigSyncSeparator");
        stopExistingFolderNowBigSyncCheckBox = switchRow(page, large, "stopExistingFolderNowBigSyncRow", "stopExistingFolderNowBigSyncLabel",
            tr("Automatically disable synchronisation of folders that overcome limit"), "stopExistingFolderNowBigSyncCheckBox",
            &stopExistingFolderNowBigSyncLabel);
        // Kept in a member because updatePollIntervalVisibility hides it together with the row
        // below; otherwise two separators or a dangling one would remain.
        remotePollIntervalSeparator = separator(page, large, "remotePollIntervalSeparator");
        // A layout cannot be hidden, so this row sits in a widget of its own that can be shown or
        // hidden as a whole.
        horizontalLayoutWidget_remotePollInterval = new QWidget(page);
        horizontalLayoutWidget_remotePollInterval->setObjectName(QStringLiteral("horizontalLayoutWidget_remotePollInterval"));
        auto *pollRow = new QHBoxLayout(horizontalLayoutWidget_remotePollInterval);
        pollRow->setObjectName(QStringLiteral("remotePollIntervalRow"));
        pollRow->setContentsMargins(0, 0, 0, 0);
        pollRow->addWidget(label(horizontalLayoutWidget_remotePollInterval, "remotePollIntervalLabel", tr("Server poll interval")));
        remotePollIntervalSpinBox = new QSpinBox(horizontalLayoutWidget_remotePollInterval);
        remotePollIntervalSpinBox->setObjectName(QStringLiteral("remotePollIntervalSpinBox"));
        // The range also applies to loaded values: a stored interval of 2 seconds is shown as 5.
        // The loading flag keeps that adjusted value from being written back.
        remotePollIntervalSpinBox->setRange(5, 999999);
        pollRow->addWidget(remotePollIntervalSpinBox);
        labelInterval = label(horizontalLayoutWidget_remotePollInterval, "labelInterval",
            tr("seconds (if <a href=\"%1\">Client Push</a> is unavailable)").arg(QLatin1String(clientPushUrl)));
        labelInterval->setTextFormat(Qt::RichText);
        labelInterval->setOpenExternalLinks(true);
        labelInterval->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        pollRow->addWidget(labelInterval);
        spacer(pollRow);
        large->addWidget(horizontalLayoutWidget_remotePollInterval);

        QBoxLayout *behavior = nullptr;
        groupBox(page, pageL, "syncBehaviorGroupBox", "syncBehaviorLayout", &behavior);
        newExternalStorage = switchRow(page, behavior, "newExternalStorageRow", "newExternalStorageLabel",
            tr("Ask for confirmation before synchronizing external storages"), "newExternalStorage", &newExternalStorageLabel);
        separator(page, behavior, "moveFilesToTrashSeparator");
        moveFilesToTrashCheckBox = switchRow(page, behavior, "moveFilesToTrashRow", "moveFilesToTrashLabel", tr("Move removed files to trash"),
            "moveFilesToTrashCheckBox", &moveFilesToTrashLabel);
        showInExplorerNavigationPaneSeparator = separator(page, behavior, "showInExplorerNavigationPaneSeparator");
        // Wrapped in its own widget for the same reason as the poll interval row: the constructor
        // may have to hide it.
        showInExplorerNavigationPaneRowWidget = new QWidget(page);
        showInExplorerNavigationPaneRowWidget->setObjectName(QStringLiteral("showInExplorerNavigationPaneRowWidget"));
        auto *paneColumn = new QVBoxLayout(showInExplorerNavigationPaneRowWidget);
        paneColumn->setContentsMargins(0, 0, 0, 0);
        showInExplorerNavigationPaneCheckBox = switchRow(showInExplorerNavigationPaneRowWidget, paneColumn, "showInExplorerNavigationPaneRow",
            "showInExplorerNavigationPaneLabel", tr("Show sync folders in &Explorer's navigation pane"),
            "showInExplorerNavigationPaneCheckBox", &showInExplorerNavigationPaneLabel);
        behavior->addWidget(showInExplorerNavigationPaneRowWidget);

        auto *actions = new QGroupBox(page);
        actions->setObjectName(QStringLiteral("advancedActionsGroupBox"));
        advancedActionsLayout = new QHBoxLayout(actions);
        advancedActionsLayout->setObjectName(QStringLiteral("advancedActionsLayout"));
        spacer(advancedActionsLayout);
        ignoredFilesButton = new QPushButton(tr("Edit &Ignored Files"), actions);
        ignoredFilesButton->setObjectName(QStringLiteral("ignoredFilesButton"));
        debugArchiveButton = new QPushButton(tr("Create Debug Archive"), actions);
        debugArchiveButton->setObjectName(QStringLiteral("debugArchiveButton"));
        advancedActionsLayout->addWidget(ignoredFilesButton);
        advancedActionsLayout->addWidget(debugArchiveButton);
        pageL->addWidget(actions);
        bottomSpacer(pageL);

        // Tab order is set pair by pair, so the array must list the widgets in the order the focus
        // should take. The limit's spin box is created before its switch, and creation order alone
        // would therefore reach it first.
        QWidget *order[] = {newFolderLimitCheckBox, newFolderLimitSpinBox, existingFolderLimitCheckBox, stopExistingFolderNowBigSyncCheckBox,
            remotePollIntervalSpinBox, newExternalStorage, moveFilesToTrashCheckBox, showInExplorerNavigationPaneCheckBox, ignoredFilesButton,
            debugArchiveButton};
        for (size_t i = 1; i < std::size(order); ++i)
            QWidget::setTabOrder(order[i - 1], order[i]);
        // The spin box follows its switch through this connection alone, which is why neither
        // loading nor saving sets its enabled state. It is enabled by default, matching the switch
        // that was checked above before the connection existed.
        QObject::connect(newFolderLimitCheckBox, &QAbstractButton::toggled, newFolderLimitSpinBox, &QWidget::setEnabled);
    }
};

AdvancedSettings::AdvancedSettings(QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui>())
{
    _ui->setupUi(this);
    // Lets the long texts wrap and gives them the spare width of their rows. The search goes
    // through all horizontal layouts below the label's parent, and indexOf returns -1 for those
    // that do not hold the label directly, so the stretch lands on its own row.
    for (QLabel *l : {_ui->newFolderLimitLabel, _ui->existingFolderLimitLabel, _ui->stopExistingFolderNowBigSyncLabel, _ui->labelInterval,
             _ui->newExternalStorageLabel, _ui->moveFilesToTrashLabel, _ui->showInExplorerNavigationPaneLabel}) {
        l->setWordWrap(true);
        for (auto *rowLayout : l->parentWidget()->findChildren<QHBoxLayout *>()) {
            if (rowLayout->indexOf(l) >= 0)
                rowLayout->setStretchFactor(l, 1);
        }
    }

    auto *advancedLabel = new QLabel(tr("Advanced"), this);
    advancedLabel->setObjectName(QStringLiteral("advancedActionsLabel"));
    // Position 0 is in front of the spacer added in setupUi, so the title stays at the leading
    // edge and the buttons are pushed to the other end.
    _ui->advancedActionsLayout->insertWidget(0, advancedLabel);

    // These switches share one slot that writes the whole group, so it does not matter which of
    // them changed. The navigation pane switch and the poll interval have slots of their own.
    for (auto *s : {_ui->newFolderLimitCheckBox, _ui->existingFolderLimitCheckBox, _ui->stopExistingFolderNowBigSyncCheckBox,
             _ui->newExternalStorage, _ui->moveFilesToTrashCheckBox})
        connect(s, &QAbstractButton::toggled, this, &AdvancedSettings::saveMiscSettings);
    connect(_ui->newFolderLimitSpinBox, &QSpinBox::valueChanged, this, &AdvancedSettings::saveMiscSettings);
    connect(_ui->showInExplorerNavigationPaneCheckBox, &QAbstractButton::toggled, this, &AdvancedSettings::slotShowInExplorerNavigationPane);
    connect(_ui->remotePollIntervalSpinBox, &QSpinBox::valueChanged, this, &AdvancedSettings::slotRemotePollIntervalChanged);
    connect(_ui->ignoredFilesButton, &QPushButton::clicked, this, &AdvancedSettings::slotIgnoreFilesEditor);
    connect(_ui->debugArchiveButton, &QPushButton::clicked, this, &AdvancedSettings::slotCreateDebugArchive);

    // The navigation pane option is offered from Windows 10 on. An explicit hide persists when the
    // page itself is shown later, and the separator goes too so that no line is left without a
    // row.
    if (!IsWindows10OrGreater()) {
        _ui->showInExplorerNavigationPaneCheckBox->hide();
        _ui->showInExplorerNavigationPaneLabel->hide();
        _ui->showInExplorerNavigationPaneRowWidget->hide();
        _ui->showInExplorerNavigationPaneSeparator->hide();
    }

    // Runs after the connections on purpose: a stored limit that is off must reach the spin box
    // through the toggled signal to disable it. The saving slots receive signals as well but
    // return because of the loading flag.
    loadMiscSettings();

    const auto manager = AccountManager::instance();
    // A new account reloads the stored values. Removing an account or a change of capabilities can
    // only affect the poll interval row, so those signals recheck its visibility and leave the
    // other widgets alone.
    connect(manager, &AccountManager::accountAdded, this, &AdvancedSettings::loadMiscSettings);
    connect(manager, &AccountManager::accountAdded, this, &AdvancedSettings::updatePollIntervalVisibility);
    connect(manager, &AccountManager::accountRemoved, this, &AdvancedSettings::updatePollIntervalVisibility);
    connect(manager, &AccountManager::capabilitiesChanged, this, &AdvancedSettings::updatePollIntervalVisibility);

    compactSettingsPage(this);
}

// Defaulted here, where Ui is a complete type, because destroying the owned Ui needs its
// definition.
AdvancedSettings::~AdvancedSettings() = default;

// Asks for a fixed width of 720 whatever the texts need, while the height still comes from the
// layout.
QSize AdvancedSettings::sizeHint() const
{
    return QSize(720, QWidget::sizeHint().height());
}

void AdvancedSettings::slotStyleChanged()
{
    compactSettingsPage(this);
}

void AdvancedSettings::loadMiscSettings()
{
    // Restores the previous flag on every way out. Without it, the first switch to change would
    // trigger a save that writes the widgets not yet loaded, replacing their stored settings with
    // the form's initial state.
    QScopedValueRollback<bool> loading(_currentlyLoading, true);
    ConfigFile cfg;
    _ui->newExternalStorage->setChecked(cfg.confirmExternalStorage());
    _ui->moveFilesToTrashCheckBox->setChecked(cfg.moveToTrash());
    _ui->showInExplorerNavigationPaneCheckBox->setChecked(cfg.showInExplorerNavigationPane());

    const auto [limitEnabled, limit] = cfg.newBigFolderSizeLimit();
    _ui->newFolderLimitCheckBox->setChecked(limitEnabled);
    _ui->newFolderLimitSpinBox->setValue(int(limit));

    // The three limit options form a chain: notifying needs the limit, and stopping needs
    // notifying. If the file holds limit off, notify on and stop on, both dependent switches are
    // shown unchecked and disabled.
    const bool notify = limitEnabled && cfg.notifyExistingFoldersOverLimit();
    _ui->existingFolderLimitCheckBox->setEnabled(limitEnabled);
    _ui->existingFolderLimitLabel->setEnabled(limitEnabled);
    _ui->existingFolderLimitCheckBox->setChecked(notify);

    _ui->stopExistingFolderNowBigSyncCheckBox->setEnabled(notify);
    _ui->stopExistingFolderNowBigSyncLabel->setEnabled(notify);
    _ui->stopExistingFolderNowBigSyncCheckBox->setChecked(notify && cfg.stopSyncingExistingFoldersOverLimit());

    // The interval is stored in milliseconds and shown in whole seconds: 30000 becomes 30, and
    // 30900 also becomes 30 because the division drops the remainder.
    _ui->remotePollIntervalSpinBox->setValue(int(cfg.remotePollInterval(QString()).count() / 1000));
    updatePollIntervalVisibility();
}

void AdvancedSettings::saveMiscSettings()
{
    if (_currentlyLoading)
        return;
    // Applies the same chain as loading, so a dependent option is stored as off whenever the one
    // it needs is off. With the limit off and both other switches still checked, false is written
    // for both.
    const bool enabled = _ui->newFolderLimitCheckBox->isChecked();
    const bool notify = enabled && _ui->existingFolderLimitCheckBox->isChecked();
    const bool stop = notify && _ui->stopExistingFolderNowBigSyncCheckBox->isChecked();

    ConfigFile cfg;
    cfg.setMoveToTrash(_ui->moveFilesToTrashCheckBox->isChecked());
    cfg.setNewBigFolderSizeLimit(enabled, _ui->newFolderLimitSpinBox->value());
    cfg.setConfirmExternalStorage(_ui->newExternalStorage->isChecked());
    cfg.setNotifyExistingFoldersOverLimit(notify);
    cfg.setStopSyncingExistingFoldersOverLimit(stop);

    // The dependent switches are disabled but keep their check marks. Turning the limit off and on
    // again therefore brings the earlier choices back, unless a reload in between has unchecked
    // them from the stored values.
    _ui->existingFolderLimitCheckBox->setEnabled(enabled);
    _ui->existingFolderLimitLabel->setEnabled(enabled);
    _ui->stopExistingFolderNowBigSyncCheckBox->setEnabled(notify);
    _ui->stopExistingFolderNowBigSyncLabel->setEnabled(notify);
}

void AdvancedSettings::slotRemotePollIntervalChanged(int seconds)
{
    if (_currentlyLoading)
        return;
    // Reverses the conversion made on loading: 30 seconds are stored as 30000 milliseconds.
    ConfigFile().setRemotePollInterval(std::chrono::milliseconds(qint64(seconds) * 1000), QString());
}

void AdvancedSettings::slotShowInExplorerNavigationPane(bool checked)
{
    // Loading shows the stored value: writing it back would pin a default.
    if (_currentlyLoading)
        return;
    // The choice is stored before the signal goes out, so receivers are told about a setting that
    // has already been handed to the configuration.
    ConfigFile().setShowInExplorerNavigationPane(checked);
    Q_EMIT showInExplorerNavigationPaneChanged(checked);
}

// Hides the poll interval as soon as one account's server offers push notifications for files,
// even if other accounts still poll. With no accounts the loop finds nothing and the row stays
// visible.
void AdvancedSettings::updatePollIntervalVisibility()
{
    bool pushForFiles = false;
    for (const AccountStatePtr &state : AccountManager::instance()->accounts()) {
        // The state and its account are tested for null first, since the capabilities are read
        // through both.
        if (state && state->account()
            && state->account()->capabilities().availablePushNotifications().testFlag(PushNotificationType::Files))
            pushForFiles = true;
    }
    _ui->horizontalLayoutWidget_remotePollInterval->setVisible(!pushForFiles);
    _ui->remotePollIntervalSeparator->setVisible(!pushForFiles);
}

void AdvancedSettings::slotIgnoreFilesEditor()
{
    // Keeps to one editor at a time: a second click brings the open one to the front instead of
    // creating another.
    if (_ignoreEditor) {
        _ignoreEditor->raise();
        _ignoreEditor->activateWindow();
        return;
    }
    _ignoreEditor = new IgnoreListEditor(this);
    // Closing the editor deletes it, so the check above relies on _ignoreEditor being null again
    // by the next click.
    _ignoreEditor->setAttribute(Qt::WA_DeleteOnClose);
    _ignoreEditor->open();
}

void AdvancedSettings::slotCreateDebugArchive()
{
    exportDebugArchive(this);
}

}
