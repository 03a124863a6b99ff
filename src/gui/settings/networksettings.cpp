/*
 * Edits the proxy and the bandwidth limits of one account in a form built by hand. The constructor
 * builds the widgets, loads the account's values into them and only then connects the saving
 * slots, so loading does not write anything back. After that an edit runs saveProxySettings or
 * saveBWLimitSettings, which copy the whole half of the form into the account, store it through
 * AccountManager and have the connection or the folders pick up the change. Without an account the
 * form still works, but nothing is loaded or saved.
 */
#include "gui/settings/networksettings.h"

#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/folders/folderman.h"
#include "gui/settings/settingsform_p.h"
#include "gui/settings/settingsswitch.h"
#include "libsync/config/theme.h"

#include <QtGui/QShowEvent>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QSpinBox>

namespace FRW {

using SettingsForm::named;

namespace {

    // Sets the range before the value, because QSpinBox clamps a value to the range in force: with
    // its default of 0 to 99, a port of 8080 would end up as 99.
    QSpinBox *spinBox(QWidget *parent, const char *name, int minimum, int maximum, int value)
    {
        auto *box = named(new QSpinBox(parent), name);
        box->setRange(minimum, maximum);
        box->setValue(value);
        return box;
    }

    // One bandwidth group: "No limit", "Limit to" and the value in KBytes/s.
    QGroupBox *limitBox(QWidget *page, const QString &title, const char *names[6], int minimum, int value, QRadioButton **noLimit,
        QRadioButton **limit, QSpinBox **spin, QLabel **unit)
    {
        // The names are read by position: group box, grid, "No limit" button, "Limit to" button,
        // row layout, spin box. The four widgets the page needs later are handed back through the
        // pointer arguments. The unit label has no entry in the array, so buildForm names it
        // afterwards.
        auto *box = named(new QGroupBox(title, page), names[0]);
        auto *grid = named(new QGridLayout(box), names[1]);
        *noLimit = named(new QRadioButton(NetworkSettings::tr("No limit"), box), names[2]);
        (*noLimit)->setChecked(true);
        *limit = named(new QRadioButton(NetworkSettings::tr("Limit to"), box), names[3]);
        auto *row = named(new QHBoxLayout, names[4]);
        *spin = spinBox(box, names[5], minimum, 999999, value);
        *unit = new QLabel(NetworkSettings::tr("KBytes/s"), box);
        row->addWidget(*spin);
        row->addWidget(*unit);
        grid->addWidget(*noLimit, 0, 0);
        grid->addWidget(*limit, 1, 0);
        grid->addLayout(row, 2, 0);
        // Shows the value and its unit while "Limit to" is chosen. The toggled signal comes only
        // on a change, so the first state has to be set by the constructor.
        QObject::connect(*limit, &QRadioButton::toggled, *spin, &QWidget::setVisible);
        QObject::connect(*limit, &QRadioButton::toggled, *unit, &QWidget::setVisible);
        return box;
    }
}

// The order matters: build the form, fill the type list, load the proxy, connect its saving slots,
// then do the same for the bandwidth. A saving slot connected before its load would run in the
// middle of loading and write half-filled fields into the account.
NetworkSettings::NetworkSettings(const AccountPtr &account, QWidget *parent)
    : QWidget(parent)
    , _account(account)
{
    buildForm();
    setAutoFillBackground(false);
    _manualSettings->setVisible(_manualProxy->isChecked());
    _proxyGroupBox->setVisible(true);
    _hostLineEdit->setPlaceholderText(tr("Hostname of proxy server"));
    _userLineEdit->setPlaceholderText(tr("Username for proxy server"));
    _passwordLineEdit->setPlaceholderText(tr("Password for proxy server"));
    // Wide enough that the hints are read whole, not cut off.
    for (QLineEdit *edit : {_userLineEdit, _passwordLineEdit})
        edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(edit->placeholderText()) + 16);
    // The proxy type is kept as item data. loadProxySettings looks an entry up by it and
    // saveProxySettings reads it back, so both entries must exist before the first load.
    _typeComboBox->addItem(tr("HTTP(S) proxy"), QNetworkProxy::HttpProxy);
    _typeComboBox->addItem(tr("SOCKS5 proxy"), QNetworkProxy::Socks5Proxy);

    // buildForm creates these three disabled. A widget disabled on its own account stays so when
    // its parent is enabled, so they are enabled here once and _authWidgets alone decides whether
    // the user name and password can be edited.
    _authRequired->setEnabled(true);
    _userLineEdit->setEnabled(true);
    _passwordLineEdit->setEnabled(true);
    _authWidgets->setEnabled(_authRequired->isChecked());
    // These connections come before loadProxySettings, so the states it sets also show or enable
    // the dependent fields.
    connect(_authRequired, &QAbstractButton::toggled, _authWidgets, &QWidget::setEnabled);
    connect(_manualProxy, &QAbstractButton::toggled, _manualSettings, &QWidget::setVisible);
    connect(_manualProxy, &QAbstractButton::toggled, this, &NetworkSettings::checkAccountLocalhost);

    loadProxySettings();

    connect(_typeComboBox, &QComboBox::currentIndexChanged, this, &NetworkSettings::saveProxySettings);
    // buttonClicked reports clicks by the user and not setChecked calls, so code that selects a
    // proxy button has to save by itself, as showEvent does.
    connect(_proxyButtonGroup, &QButtonGroup::buttonClicked, this, &NetworkSettings::saveProxySettings);
    connect(_hostLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_userLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_passwordLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_portSpinBox, &QAbstractSpinBox::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_authRequired, &QAbstractButton::toggled, this, &NetworkSettings::saveProxySettings);
    // The red mark follows each keystroke, while saving waits until editing of the host is
    // finished, so half-typed host names do not reach the account.
    connect(_hostLineEdit, &QLineEdit::textChanged, this, &NetworkSettings::checkEmptyProxyHost);
    checkEmptyProxyHost();
    checkAccountLocalhost();

    loadBWLimitSettings();
    // Needed for an unlimited account: "Limit to" was unchecked from the start, no toggled signal
    // came, and the value would stay visible.
    _downloadSpinBox->setVisible(_downloadLimit->isChecked());
    _downloadSpinBoxLabel->setVisible(_downloadLimit->isChecked());
    _uploadSpinBox->setVisible(_uploadLimit->isChecked());
    _uploadSpinBoxLabel->setVisible(_uploadLimit->isChecked());
    for (QRadioButton *button : {_noDownloadLimit, _downloadLimit, _noUploadLimit, _uploadLimit})
        connect(button, &QAbstractButton::clicked, this, &NetworkSettings::saveBWLimitSettings);
    connect(_downloadSpinBox, &QSpinBox::valueChanged, this, &NetworkSettings::saveBWLimitSettings);
    connect(_uploadSpinBox, &QSpinBox::valueChanged, this, &NetworkSettings::saveBWLimitSettings);
}

NetworkSettings::~NetworkSettings() = default;

void NetworkSettings::buildForm()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("FRW__NetworkSettings"));
    resize(524, 527);
    setWindowTitle(QStringLiteral("Form"));
    auto *grid = named(new QGridLayout(this), "gridLayout_3");

    _proxyGroupBox = named(new QGroupBox(tr("Proxy Settings"), this), "proxyGroupBox");
    auto *proxyGrid = named(new QGridLayout(_proxyGroupBox), "gridLayout");
    _noProxy = named(new QRadioButton(tr("No proxy"), _proxyGroupBox), "noProxyRadioButton");
    _noProxy->setChecked(true);
    _systemProxy = named(new QRadioButton(tr("Use system proxy"), _proxyGroupBox), "systemProxyRadioButton");
    _manualProxy = named(new QRadioButton(tr("Manually specify proxy"), _proxyGroupBox), "manualProxyRadioButton");
    // The group covers the three proxy buttons with one buttonClicked signal, which the
    // constructor uses for saving.
    _proxyButtonGroup = new QButtonGroup(this);
    _proxyButtonGroup->setObjectName(QStringLiteral("proxyButtonGroup"));
    for (QRadioButton *button : {_noProxy, _systemProxy, _manualProxy})
        _proxyButtonGroup->addButton(button);
    proxyGrid->addWidget(_noProxy, 0, 0);
    proxyGrid->addWidget(_systemProxy, 1, 0);
    proxyGrid->addWidget(_manualProxy, 2, 0);

    auto *manualRow = named(new QHBoxLayout, "horizontalLayout_7");
    _manualSettings = named(new QWidget(_proxyGroupBox), "manualSettings");
    auto *manualColumn = named(new QVBoxLayout(_manualSettings), "verticalLayout");
    auto *typeRow = named(new QHBoxLayout, "horizontalLayout_8");
    _typeComboBox = named(new QComboBox(_manualSettings), "typeComboBox");
    typeRow->addWidget(_typeComboBox);
    typeRow->addStretch();
    manualColumn->addLayout(typeRow);
    auto *hostRow = named(new QHBoxLayout, "horizontalLayout");
    hostRow->addWidget(named(new QLabel(tr("Host"), _manualSettings), "hostLabel"));
    _hostLineEdit = named(new QLineEdit(_manualSettings), "hostLineEdit");
    hostRow->addWidget(_hostLineEdit);
    hostRow->addWidget(named(new QLabel(QStringLiteral(":"), _manualSettings), "label"));
    // Port 0 is outside the range; loadProxySettings replaces it before setting the value.
    _portSpinBox = spinBox(_manualSettings, "portSpinBox", 1, 65535, 8080);
    hostRow->addWidget(_portSpinBox);
    manualColumn->addLayout(hostRow);
    auto *authRow = named(new QHBoxLayout, "authRequiredLayout");
    auto *authLabel = named(new QLabel(tr("Proxy server requires authentication"), _manualSettings), "authRequiredLabel");
    _authRequired = named(new SettingsSwitch(_manualSettings), "authRequiredcheckBox");
    _authRequired->setCheckable(true);
    _authRequired->setEnabled(false);
    authLabel->setBuddy(_authRequired);
    authRow->addWidget(authLabel);
    authRow->addStretch();
    authRow->addWidget(_authRequired);
    manualColumn->addLayout(authRow);
    _authWidgets = named(new QWidget(_manualSettings), "authWidgets");
    auto *authFields = named(new QHBoxLayout(_authWidgets), "horizontalLayout_2");
    _userLineEdit = named(new QLineEdit(_authWidgets), "userLineEdit");
    _userLineEdit->setEnabled(false);
    _passwordLineEdit = named(new QLineEdit(_authWidgets), "passwordLineEdit");
    _passwordLineEdit->setEchoMode(QLineEdit::Password);
    _passwordLineEdit->setEnabled(false);
    authFields->addWidget(_userLineEdit);
    authFields->addWidget(_passwordLineEdit);
    manualColumn->addWidget(_authWidgets);
    // A child of _manualSettings, so it is hidden together with the manual fields whatever
    // checkAccountLocalhost decides.
    _labelLocalhost = named(new QLabel(tr("Note: proxy settings have no effects for accounts on localhost"), _manualSettings), "labelLocalhost");
    manualColumn->addWidget(_labelLocalhost);
    manualRow->addWidget(_manualSettings);
    manualRow->addStretch();
    proxyGrid->addLayout(manualRow, 3, 0);
    grid->addWidget(_proxyGroupBox, 0, 0);

    auto *limits = named(new QHBoxLayout, "horizontalLayout_5");
    const char *downloadNames[6] = {"downloadBox", "gridLayout_2", "noDownloadLimitRadioButton", "downloadLimitRadioButton", "horizontalLayout_3", "downloadSpinBox"};
    const char *uploadNames[6] = {"uploadBox", "gridLayout_4", "noUploadLimitRadioButton", "uploadLimitRadioButton", "horizontalLayout_4", "uploadSpinBox"};
    // A download value may be 0, while an upload value starts at 1. The start values 80 and 10
    // remain when there is no account to load from.
    limits->addWidget(limitBox(this, tr("Download Bandwidth"), downloadNames, 0, 80, &_noDownloadLimit, &_downloadLimit, &_downloadSpinBox, &_downloadSpinBoxLabel));
    limits->addWidget(limitBox(this, tr("Upload Bandwidth"), uploadNames, 1, 10, &_noUploadLimit, &_uploadLimit, &_uploadSpinBox, &_uploadSpinBoxLabel));
    _downloadSpinBoxLabel->setObjectName(QStringLiteral("downloadSpinBoxLabel"));
    _uploadSpinBoxLabel->setObjectName(QStringLiteral("uploadSpinBoxLabel"));
    grid->addLayout(limits, 1, 0);
}

QSize NetworkSettings::sizeHint() const
{
    // The width is a constant, so the page asks for the same width whichever fields are showing;
    // the height still follows the layout.
    return {720, QWidget::sizeHint().height()};
}

void NetworkSettings::loadProxySettings()
{
    // When the theme prescribes the system proxy, the whole group is disabled and the account's
    // own proxy values are not loaded into the fields.
    if (Theme::instance()->forceSystemNetworkProxy()) {
        _systemProxy->setChecked(true);
        _proxyGroupBox->setEnabled(false);
        return;
    }
    if (!_account)
        return;
    switch (_account->proxyType()) {
    case QNetworkProxy::DefaultProxy:
        _systemProxy->setChecked(true);
        break;
    case QNetworkProxy::Socks5Proxy:
    case QNetworkProxy::HttpProxy:
        // Selects the list entry whose item data equals the account's type, so the order of the
        // entries does not matter.
        _typeComboBox->setCurrentIndex(_typeComboBox->findData(_account->proxyType()));
        _manualProxy->setChecked(true);
        break;
    case QNetworkProxy::NoProxy:
        _noProxy->setChecked(true);
        break;
    default:
        break;
    }
    _hostLineEdit->setText(_account->proxyHostName());
    // A stored port of 0 becomes 8080; the spin box would otherwise clamp it to 1.
    _portSpinBox->setValue(_account->proxyPort() == 0 ? 8080 : _account->proxyPort());
    _authRequired->setChecked(_account->proxyNeedsAuth());
    _userLineEdit->setText(_account->proxyUser());
    _passwordLineEdit->setText(_account->proxyPassword());
}

void NetworkSettings::loadBWLimitSettings()
{
    if (!_account)
        return;
    // A setting above zero selects "Limit to"; zero and negative settings both show as "No limit".
    const bool downloadLimited = int(_account->downloadLimitSetting()) > 0;
    (downloadLimited ? _downloadLimit : _noDownloadLimit)->setChecked(true);
    // Capped while still unsigned, because the limit may not fit an int: 4000000000 would turn
    // negative in the cast, but here becomes 999999, the top of the spin box.
    _downloadSpinBox->setValue(int(std::min<unsigned int>(_account->downloadLimit(), 999999)));
    const bool uploadLimited = int(_account->uploadLimitSetting()) > 0;
    (uploadLimited ? _uploadLimit : _noUploadLimit)->setChecked(true);
    _uploadSpinBox->setValue(int(std::min<unsigned int>(_account->uploadLimit(), 999999)));
}

// Works out the type from the buttons. "Manually specify proxy" with an empty host is stored as no
// proxy, so choosing it does not cut the connection before a host is typed. With a host, the type
// comes from the list entry.
void NetworkSettings::saveProxySettings()
{
    checkEmptyProxyHost();
    if (!_account)
        return;
    const QString host = _hostLineEdit->text();
    QNetworkProxy::ProxyType type = QNetworkProxy::NoProxy;
    if (_systemProxy->isChecked())
        type = QNetworkProxy::DefaultProxy;
    else if (_manualProxy->isChecked() && !host.isEmpty())
        type = static_cast<QNetworkProxy::ProxyType>(_typeComboBox->currentData().toInt());
    // Host, port and login are passed on for every type, so they are still there when the user
    // goes back to the manual proxy.
    _account->setProxySettings(type, host, _portSpinBox->value(), _authRequired->isChecked(), _userLineEdit->text(), _passwordLineEdit->text());
    // Starts a new connection attempt so that the change takes effect now. The lookup can come
    // back empty, and then the settings are just saved.
    if (const AccountStatePtr state = AccountManager::instance()->accountFromUserId(_account->userIdAtHostWithPort()))
        state->freshConnectionAttempt();
    AccountManager::instance()->saveAccount(_account);
}

void NetworkSettings::saveBWLimitSettings()
{
    if (!_account)
        return;
    if (_downloadLimit->isChecked())
        _account->setDownloadLimitSetting(AccountNetworkTransferLimitSetting::ManualLimit);
    else if (_noDownloadLimit->isChecked())
        _account->setDownloadLimitSetting(AccountNetworkTransferLimitSetting::NoLimit);
    // The value is stored even under "No limit", so the number is there again when the limit is
    // switched back on.
    _account->setDownloadLimit(unsigned(_downloadSpinBox->value()));
    if (_uploadLimit->isChecked())
        _account->setUploadLimitSetting(AccountNetworkTransferLimitSetting::ManualLimit);
    else if (_noUploadLimit->isChecked())
        _account->setUploadLimitSetting(AccountNetworkTransferLimitSetting::NoLimit);
    _account->setUploadLimit(unsigned(_uploadSpinBox->value()));
    AccountManager::instance()->saveAccount(_account);
    // Tells the folders of this account that the limits changed; skipped when no FolderMan exists.
    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->setDirtyNetworkLimits(_account);
}

void NetworkSettings::checkEmptyProxyHost()
{
    // isEnabled is false when a parent is disabled too, so a group locked to the system proxy
    // shows no red border around its empty host field.
    const bool mark = _hostLineEdit->isEnabled() && _hostLineEdit->text().isEmpty();
    _hostLineEdit->setStyleSheet(mark ? QStringLiteral("border: 1px solid red") : QString());
}

bool NetworkSettings::isLocalHost(const QString &host)
{
    // QUrl::host() gives an IPv6 address without its brackets.
    return host == QLatin1String("localhost") || host.startsWith(QLatin1String("127.")) || host == QLatin1String("::1");
}

void NetworkSettings::checkAccountLocalhost()
{
    bool visible = false;
    if (_manualProxy->isChecked()) {
        // Goes through the accounts of the manager, not just the one edited here, and stops at the
        // first local one. The note stays hidden unless the manual proxy is chosen.
        for (const AccountStatePtr &state : AccountManager::instance()->accounts()) {
            if (isLocalHost(state->account()->url().host())) {
                visible = true;
                break;
            }
        }
    }
    _labelLocalhost->setVisible(visible);
}

void NetworkSettings::showEvent(QShowEvent *event)
{
    // A manual proxy left without a host falls back to "No proxy" when the page is shown again.
    // Spontaneous events come from the window system, for example on restoring a minimised window,
    // and must not undo a choice the user is still filling in. setChecked triggers no saving,
    // hence the direct call.
    if (!event->spontaneous() && _manualProxy->isChecked() && _hostLineEdit->text().isEmpty()) {
        _noProxy->setChecked(true);
        checkEmptyProxyHost();
        saveProxySettings();
    }
    checkAccountLocalhost();
    QWidget::showEvent(event);
}

}
