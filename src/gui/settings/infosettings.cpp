/*
 * Runs the settings page with the about text, the legal notice and the controls for application
 * updates. The constructor builds the widgets, fills the channel list and then calls
 * slotStyleChanged(), which does the first slotUpdateInfo(). From then on each state change of an
 * FRUpdater runs slotUpdateInfo() again, so that method must bear being repeated. Settings are not
 * cached in the page: slots create a short-lived ConfigFile whenever they read or write one.
 */
#include "gui/settings/infosettings.h"

#include "gui/guiutility.h"
#include "gui/settings/legalnotice.h"
#include "gui/settings/settingsform_p.h"
#include "gui/settings/settingspagecompaction.h"
#include "gui/updater/frupdater.h"
#include "libsync/config/configfile.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"

#include <QtWidgets/QComboBox>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

namespace FRW {

using namespace SettingsForm;

// Holds plain pointers to the widgets. Their Qt parents own them, so destroying this struct frees
// no widget.
struct InfoSettings::Ui
{
    QLabel *infoAndUpdatesLabel;
    QPushButton *usageDocumentationButton, *legalNoticeButton;
    QGroupBox *updatesGroupBox;
    QWidget *updatesContainer;
    QHBoxLayout *updateInfoRow, *updateControlsRow;
    QLabel *updateStateLabel, *updateChannelLabel, *autoCheckForUpdatesLabel;
    QComboBox *updateChannel;
    QPushButton *restoreUpdateChannelButton, *restartButton, *updateButton;
    SettingsSwitch *autoCheckForUpdatesCheckBox;

    static QPushButton *button(QWidget *parent, const char *name, const QString &text)
    {
        auto *b = new QPushButton(text, parent);
        b->setObjectName(QLatin1String(name));
        return b;
    }

    void setupUi(QWidget *page)
    {
        page->resize(667, 280);
        if (page->objectName().isEmpty())
            page->setObjectName(QStringLiteral("FRW__InfoSettings"));
        auto *pageL = pageLayout(page);

        auto *about = new QGroupBox(page);
        about->setObjectName(QStringLiteral("aboutAndUpdatesGroupBox"));
        auto *aboutLayout = new QHBoxLayout(about);
        aboutLayout->setObjectName(QStringLiteral("aboutLayout"));
        // Only a placeholder; the constructor replaces it with aboutText().
        infoAndUpdatesLabel = label(about, "infoAndUpdatesLabel", QStringLiteral("Desktop client x.x.x"));
        infoAndUpdatesLabel->setWordWrap(true);
        QSizePolicy infoPolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
        infoPolicy.setHorizontalStretch(1);
        infoAndUpdatesLabel->setSizePolicy(infoPolicy);
        aboutLayout->addWidget(infoAndUpdatesLabel);
        aboutLayout->addItem(new QSpacerItem(24, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        usageDocumentationButton = button(about, "usageDocumentationButton", tr("Usage Documentation"));
        legalNoticeButton = button(about, "legalNoticeButton", tr("Legal Notice"));
        aboutLayout->addWidget(usageDocumentationButton);
        aboutLayout->addWidget(legalNoticeButton);
        pageL->addWidget(about);

        QBoxLayout *updatesBoxLayout = nullptr;
        updatesGroupBox = groupBox(page, pageL, "updatesGroupBox", "updatesGroupBoxLayout", &updatesBoxLayout);
        updatesContainer = new QWidget(updatesGroupBox);
        updatesContainer->setObjectName(QStringLiteral("updatesContainer"));
        auto *updates = new QVBoxLayout(updatesContainer);
        updates->setObjectName(QStringLiteral("updatesLayout"));
        updates->setSpacing(0);
        updates->setContentsMargins(0, 0, 0, 0);
        updatesBoxLayout->addWidget(updatesContainer);

        updateInfoRow = row(updates, "updateInfoRow");
        updateStateLabel = label(updatesContainer, "updateStateLabel", QString());
        updateStateLabel->setWordWrap(true);
        updateInfoRow->addWidget(updateStateLabel);
        spacer(updateInfoRow);
        updateChannelLabel = label(updatesContainer, "updateChannelLabel", tr("Update channel"));
        updateChannelLabel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        updateInfoRow->addWidget(updateChannelLabel);
        updateChannel = new QComboBox(updatesContainer);
        updateChannel->setObjectName(QStringLiteral("updateChannel"));
        updateChannel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        updateInfoRow->addWidget(updateChannel);
        restoreUpdateChannelButton = button(updatesContainer, "restoreUpdateChannelButton", tr("Restore &Default"));
        restoreUpdateChannelButton->setEnabled(false);
        updateInfoRow->addWidget(restoreUpdateChannelButton);

        separator(updatesContainer, updates, "updateControlsSeparator");

        updateControlsRow = row(updates, "updateControlsRow");
        autoCheckForUpdatesLabel = label(updatesContainer, "autoCheckForUpdatesLabel", tr("&Automatically check for updates"));
        updateControlsRow->addWidget(autoCheckForUpdatesLabel);
        spacer(updateControlsRow);
        restartButton = button(updatesContainer, "restartButton", tr("&Restart && Update"));
        updateButton = button(updatesContainer, "updateButton", tr("Check Now"));
        for (auto *b : {restartButton, updateButton}) {
            b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
            updateControlsRow->addWidget(b);
        }
        autoCheckForUpdatesCheckBox = new SettingsSwitch(updatesContainer);
        autoCheckForUpdatesCheckBox->setObjectName(QStringLiteral("autoCheckForUpdatesCheckBox"));
        // Set before toggled is connected, so this initial value isn't written to the settings;
        // slotUpdateInfo() later loads the stored one.
        autoCheckForUpdatesCheckBox->setChecked(true);
        autoCheckForUpdatesLabel->setBuddy(autoCheckForUpdatesCheckBox);
        updateControlsRow->addWidget(autoCheckForUpdatesCheckBox);
        bottomSpacer(pageL);

        QWidget *order[] = {usageDocumentationButton, legalNoticeButton, updateChannel, restoreUpdateChannelButton, restartButton,
            updateButton, autoCheckForUpdatesCheckBox};
        // Links neighbours pairwise, so tab order follows the array: i = 1 joins the documentation
        // button to the legal notice button, and so on.
        for (size_t i = 1; i < std::size(order); ++i)
            QWidget::setTabOrder(order[i - 1], order[i]);
    }

    // Ui is no QObject and has no tr() of its own; forwarding keeps its strings in the translation
    // context of InfoSettings.
    static QString tr(const char *text) { return InfoSettings::tr(text); }
};

InfoSettings::InfoSettings(QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui>())
{
    _ui->setupUi(this);

    _ui->infoAndUpdatesLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    _ui->infoAndUpdatesLabel->setText(aboutText());
    _ui->infoAndUpdatesLabel->setOpenExternalLinks(true);

    // With an Ignored width the label no longer asks for room for its whole text, so a long status
    // wraps instead of widening the page. The stretch on item 0 then gives it the free width.
    _ui->updateStateLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _ui->updateInfoRow->setStretch(0, 1);
    _ui->autoCheckForUpdatesLabel->setWordWrap(true);
    _ui->autoCheckForUpdatesLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _ui->updateControlsRow->setStretch(0, 1);

    connect(_ui->legalNoticeButton, &QPushButton::clicked, this, &InfoSettings::slotShowLegalNotice);
    connect(_ui->usageDocumentationButton, &QPushButton::clicked, this,
        [this] { Utility::openBrowser(QUrl(Theme::instance()->helpUrl()), this); });
    // Whatever text the label shows, one handler opens its links.
    _ui->updateStateLabel->setOpenExternalLinks(false);
    // QLabel emits linkActivated only while it does not open external links itself.
    connect(_ui->updateStateLabel, &QLabel::linkActivated, this, [this](const QString &link) { Utility::openBrowser(QUrl(link), this); });

    loadUpdateChannelsList();
    slotStyleChanged();
}

// Defined here because destroying the owned Ui needs its complete type.
InfoSettings::~InfoSettings() = default;

QSize InfoSettings::sizeHint() const
{
    return QSize(720, QWidget::sizeHint().height());
}

// The link colour is written into the returned HTML itself, so the text has to be built anew
// whenever the palette changes, as slotStyleChanged() does.
QString InfoSettings::aboutText() const
{
    QString about = Theme::instance()->about();
    GuiTheme::replaceLinkColorStringBackgroundAware(about);
    return about;
}

void InfoSettings::slotStyleChanged()
{
    compactSettingsPage(this);
    _ui->infoAndUpdatesLabel->setText(aboutText());
    slotUpdateInfo();
}

// With a valid subscription the channel can't be chosen, so its three controls are hidden and
// nothing is loaded. Otherwise the combo box is refilled only when the offered list differs from
// the last one, which leaves the selection alone on a repeated call.
void InfoSettings::loadUpdateChannelsList()
{
    ConfigFile cfg;
    if (cfg.serverHasValidSubscription()) {
        _ui->updateChannel->hide();
        _ui->updateChannelLabel->hide();
        _ui->restoreUpdateChannelButton->hide();
        return;
    }
    const QStringList channels = cfg.validUpdateChannels();
    const QString current = cfg.currentUpdateChannel();
    if (_offeredUpdateChannels.isEmpty() || _offeredUpdateChannels != channels) {
        _offeredUpdateChannels = channels;
        // Clearing and filling would emit currentTextChanged; the blocker keeps that from being
        // taken for a choice by the user.
        QSignalBlocker blocker(_ui->updateChannel);
        _ui->updateChannel->clear();
        _ui->updateChannel->addItems(channels);
        const int index = channels.indexOf(current);
        // A stored channel that isn't offered gives index -1, and the first entry is shown
        // instead.
        _ui->updateChannel->setCurrentIndex(index < 0 ? 0 : index);
        connect(_ui->updateChannel, &QComboBox::currentTextChanged, this, &InfoSettings::slotUpdateChannelChanged, Qt::UniqueConnection);
    }
    const QString defaultChannel = cfg.defaultUpdateChannel();
    _ui->restoreUpdateChannelButton->setText(tr("Restore to &%1").arg(updateChannelToLocalized(defaultChannel)));
    _ui->restoreUpdateChannelButton->setEnabled(defaultChannel != current);
    connect(_ui->restoreUpdateChannelButton, &QPushButton::clicked, this, &InfoSettings::slotRestoreUpdateChannel, Qt::UniqueConnection);
}

// Returns an empty string for a channel outside these four, so a caller that shows the name needs
// a fallback, as in slotUpdateInfo().
QString InfoSettings::updateChannelToLocalized(const QString &channel) const
{
    if (channel == QLatin1String("stable"))
        return tr("stable");
    if (channel == QLatin1String("beta"))
        return tr("beta");
    if (channel == QLatin1String("daily"))
        return tr("daily");
    if (channel == QLatin1String("enterprise"))
        return tr("enterprise");
    return QString();
}

void InfoSettings::slotUpdateChannelChanged()
{
    static const QStringList byPosition = {QStringLiteral("stable"), QStringLiteral("beta"), QStringLiteral("daily"), QStringLiteral("enterprise")};
    const int index = _ui->updateChannel->currentIndex();
    const QString channel = index >= 1 && index <= 3 ? byPosition.at(index) : byPosition.first();
    ConfigFile cfg;
    const QString current = cfg.currentUpdateChannel();
    // Setting the combo box from code emits the signal as well; when the channel equals the stored
    // one, no question is asked.
    if (channel == current)
        return;
    // Going back to the default needs no confirmation.
    if (channel == cfg.defaultUpdateChannel()) {
        restoreUpdateChannel();
        return;
    }
    _ui->restoreUpdateChannelButton->setEnabled(true);

    QString text = tr("The channel determines which upgrades will be offered to install:\n"
                      "- stable: contains tested versions considered reliable\n");
    // The explanation covers either enterprise or beta and daily, depending on whether enterprise
    // is among the valid channels.
    if (cfg.validUpdateChannels().contains(QLatin1String("enterprise"))) {
        text += tr("- enterprise: contains stable versions for customers.\n\n"
                   "Downgrading versions is not possible immediately: changing from stable to enterprise means waiting for the new enterprise version.");
    } else {
        text += tr("- beta: contains versions with new features that may not be tested thoroughly\n"
                   "- daily: contains versions created daily only for testing and development\n\n"
                   "Downgrading versions is not possible immediately: changing from beta to stable means waiting for the new stable version.");
    }
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Changing update channel?"), text, QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("updateChannelConfirmation"));
    auto *acceptButton = box->addButton(tr("Change update channel"), QMessageBox::AcceptRole);
    box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    // open() returns at once, so the answer is handled here, with channel and current captured by
    // value. Any way of closing the box other than the accept button counts as Cancel.
    // deleteLater() leaves the box alive until the handler is done, so clickedButton() can still
    // be read.
    connect(box, &QMessageBox::finished, this, [this, box, acceptButton, channel, current] {
        box->deleteLater();
        if (box->clickedButton() == acceptButton) {
            setAndCheckNewUpdateChannel(channel);
        } else {
            _ui->updateChannel->setCurrentText(updateChannelToLocalized(current));
        }
    });
    box->open();
}

void InfoSettings::restoreUpdateChannel()
{
    const QString defaultChannel = ConfigFile().defaultUpdateChannel();
    _ui->restoreUpdateChannelButton->setEnabled(false);
    _ui->updateChannel->setCurrentText(updateChannelToLocalized(defaultChannel));
    setAndCheckNewUpdateChannel(defaultChannel);
}

void InfoSettings::slotRestoreUpdateChannel()
{
    restoreUpdateChannel();
}

// The channel is stored before the URL is requested, since updateUrl() isn't passed the new one.
// The cast yields null for a missing updater or one of another kind; then just the setting
// changes.
void InfoSettings::setAndCheckNewUpdateChannel(const QString &newChannel)
{
    ConfigFile().setUpdateChannel(newChannel);
    if (auto *updater = qobject_cast<FRUpdater *>(Updater::instance())) {
        updater->setUpdateUrl(Updater::updateUrl());
        updater->checkForUpdate();
    }
}

// Brings the update section in line with the settings and the updater. If checks are to be skipped
// or there is no updater, the whole section is hidden; a later call shows it again once neither
// holds.
void InfoSettings::slotUpdateInfo()
{
    ConfigFile cfg;
    Updater *updater = Updater::instance();
    if (cfg.skipUpdateCheck(QString()) || !updater) {
        _ui->updatesContainer->hide();
        _ui->updatesGroupBox->hide();
        return;
    }
    _ui->updatesContainer->show();
    _ui->updatesGroupBox->show();

    // Qt::UniqueConnection matters because this method runs many times: after three plain
    // connects, one click would call the slot three times. It needs member function pointers and
    // does not work with lambdas.
    connect(_ui->updateButton, &QPushButton::clicked, this, &InfoSettings::slotUpdateCheckNow, Qt::UniqueConnection);
    connect(_ui->autoCheckForUpdatesCheckBox, &QAbstractButton::toggled, this, &InfoSettings::slotToggleAutoUpdateCheck, Qt::UniqueConnection);
    // If the stored value is false, the first pass flips the switch from its initial true, and
    // slotToggleAutoUpdateCheck() writes the same false back.
    _ui->autoCheckForUpdatesCheckBox->setChecked(cfg.autoUpdateCheck(QString()));

    auto *frUpdater = qobject_cast<FRUpdater *>(updater);
    if (!frUpdater)
        return;
    connect(frUpdater, &FRUpdater::downloadStateChanged, this, &InfoSettings::slotUpdateInfo, Qt::UniqueConnection);
    connect(_ui->restartButton, &QPushButton::clicked, frUpdater, &FRUpdater::slotStartInstaller, Qt::UniqueConnection);

    QString status = frUpdater->statusString(FRUpdater::Html);
    if (cfg.serverHasValidSubscription()) {
        // A channel without a translated name is shown under its raw name.
        QString name = updateChannelToLocalized(cfg.currentUpdateChannel());
        if (name.isEmpty())
            name = cfg.currentUpdateChannel();
        status += QStringLiteral("<br/>%1").arg(tr("Connected to an enterprise system. Update channel (%1) cannot be changed.").arg(name));
    }
    // Comes after the subscription line is appended, so links anywhere in the status get the
    // readable colour.
    GuiTheme::replaceLinkColorStringBackgroundAware(status);
    _ui->updateStateLabel->setText(status);

    const int state = frUpdater->downloadState();
    // In ReadyToInstall the restart button appears and checking is disabled; in Checking and
    // DownloadRunning both are unavailable; in other states a check can be started.
    _ui->restartButton->setVisible(state == FRUpdater::ReadyToInstall);
    _ui->updateButton->setEnabled(state != FRUpdater::Checking && state != FRUpdater::DownloadRunning && state != FRUpdater::ReadyToInstall);
}

// Tests the skip setting again, as it may have changed since the section was last updated.
void InfoSettings::slotUpdateCheckNow()
{
    if (ConfigFile().skipUpdateCheck(QString()))
        return;
    if (auto *updater = qobject_cast<FRUpdater *>(Updater::instance())) {
        // Disabled before the check starts, so a state change signalled during checkForUpdate()
        // has the last word through slotUpdateInfo().
        _ui->updateButton->setEnabled(false);
        updater->checkForUpdate();
    }
}

// Passes the same empty QString as the read in slotUpdateInfo(), so both address the same entry.
void InfoSettings::slotToggleAutoUpdateCheck()
{
    ConfigFile().setAutoUpdateCheck(_ui->autoCheckForUpdatesCheckBox->isChecked(), QString());
}

void InfoSettings::slotShowLegalNotice()
{
    auto *notice = new LegalNotice(this);
    // Each click creates a new dialog and open() doesn't wait for it; without this attribute
    // closed ones would pile up as children of the page.
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->open();
}

}
