/*
 * Keeps the signed-in accounts of the program in memory and mirrors them to the "Accounts" group
 * of the settings, one subgroup per account id. At start, restore() reads that group, or an older
 * client's file when there is nothing yet, builds each account with loadAccountHelper() and
 * registers it through addAccountState(). Saving runs the same keys the other way through
 * saveAccountHelper(), with proxy passwords going to the system keychain instead. Registration and
 * removal both recompute the subscription and update-channel settings from _accounts, and ids of
 * accounts that are too new to load stay reserved in _blockedAccountIds.
 */
#include "gui/account/accountmanager.h"

#include "gui/account/dialoge2eprompt.h"
#include "gui/account/legacyaccountselectiondialog.h"
#include "gui/account/proxyauthhandler.h"
#include "gui/account/sslerrordialog.h"
#include "gui/creds/credentialsfactory.h"
#include "libsync/account/clientproxy.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/config/configfile.h"
#include "libsync/account/cookiejar.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <qt6keychain/keychain.h>

namespace FRW {

// The default level is info, so the qCDebug lines of this category, such as those around saving
// one account, appear only when a logging rule turns them on.
Q_LOGGING_CATEGORY(lcAccountManager, "brimvale.gui.account.manager", QtInfoMsg)

namespace {
    // These names are the stored format: loading and saving look values up by exactly this text.
    // Renaming one makes existing settings read as missing, and the default then silently takes
    // the value's place.
    constexpr char accountsC[] = "Accounts";
    // Used at two levels: once directly in the accounts group for the layout as a whole, and once
    // in each account's subgroup. backwardMigrationSettingsKeys() checks both.
    constexpr char versionC[] = "version";
    constexpr char urlC[] = "url";
    constexpr char authTypeC[] = "authType";
    constexpr char userC[] = "user";
    constexpr char httpUserC[] = "http_user";
    constexpr char davUserC[] = "dav_user";
    constexpr char displayNameC[] = "displayName";
    constexpr char serverVersionC[] = "serverVersion";
    constexpr char serverColorC[] = "serverColor";
    constexpr char serverTextColorC[] = "serverTextColor";
    constexpr char serverHasValidSubscriptionC[] = "serverHasValidSubscription";
    constexpr char desktopEnterpriseChannelC[] = "desktopEnterpriseChannel";
    constexpr char skipE2eeMetadataChecksumValidationC[] = "skipE2eeMetadataChecksumValidation";
    constexpr char encryptionCertificateSha256FingerprintC[] = "encryptionCertificateSha256Fingerprint";
    // A subgroup inside each account's group, so the certificates of account 0 are stored under
    // Accounts/0/General/CaCertificates.
    constexpr char generalC[] = "General";
    constexpr char caCertsKeyC[] = "CaCertificates";
    constexpr char networkProxyTypeC[] = "networkProxyType";
    constexpr char networkProxyHostNameC[] = "networkProxyHostName";
    constexpr char networkProxyPortC[] = "networkProxyPort";
    constexpr char networkProxyNeedsAuthC[] = "networkProxyNeedsAuth";
    constexpr char networkProxyUserC[] = "networkProxyUser";
    constexpr char networkUploadLimitSettingC[] = "networkUploadLimitSetting";
    constexpr char networkDownloadLimitSettingC[] = "networkDownloadLimitSetting";
    constexpr char networkUploadLimitC[] = "networkUploadLimit";
    constexpr char networkDownloadLimitC[] = "networkDownloadLimit";
    // Part of the keychain key that reading, writing and deleting share. A changed suffix would
    // leave passwords stored under the old key unreachable.
    constexpr char proxyPasswordKeySuffixC[] = "_proxy_password";

    constexpr char legacyCfgFileNameC[] = "ferrow.cfg";
    constexpr char legacyRelativeConfigLocationC[] = "/Ferrow/ferrow.cfg";
    constexpr char unbrandedCfgFileNameC[] = "brimvale.cfg";
    constexpr char unbrandedRelativeConfigLocationC[] = "/Brimvale/brimvale.cfg";

    QString key(const char *name)
    {
        return QString::fromLatin1(name);
    }

    // Read, write and delete jobs must agree on this key, so it is built in one place. It follows
    // the account's user and host, not its id: the account must know both before a job is set up.
    QString proxyPasswordKeychainKey(const AccountPtr &account)
    {
        return account->userIdAtHostWithPort() + QLatin1String(proxyPasswordKeySuffixC);
    }

    // The folder part of a path, without the last separator.
    QString parentFolder(const QString &path)
    {
        // For example "/a/b/app.cfg" gives "/a/b". A path without any slash comes back whole,
        // since left() with -1 returns the entire string. Only forward slashes count, which is why
        // the caller converts native separators first.
        return path.left(path.lastIndexOf(QLatin1Char('/')));
    }

    // Where a legacy client may have left its settings file, in the order to try.
    QStringList legacyConfigCandidates()
    {
        const QString configFile = QDir::fromNativeSeparators(ConfigFile().configFile());
        const QString configFolder = parentFolder(configFile);
        const QString appDataParent = parentFolder(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
        // The order matters, as restoreFromLegacySettings() stops at the first usable file. With
        // the settings in "/c/App/app.cfg", the last two entries here are "/c/App/ferrow.cfg" and
        // "/c/Ferrow/ferrow.cfg".
        QStringList candidates{
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1String(legacyRelativeConfigLocationC),
            appDataParent + QLatin1String(legacyRelativeConfigLocationC),
            configFolder + QLatin1Char('/') + QLatin1String(legacyCfgFileNameC),
            parentFolder(configFolder) + QLatin1String(legacyRelativeConfigLocationC),
        };
        // A branded client may also follow an unbranded one, whose files are tried after the
        // others. The unbranded client itself must not list them, because the first could be its
        // own current settings file.
        if (Theme::instance()->isBranded()) {
            candidates << configFolder + QLatin1Char('/') + QLatin1String(unbrandedCfgFileNameC)
                       << parentFolder(configFolder) + QLatin1String(unbrandedRelativeConfigLocationC);
        }
        return candidates;
    }

    // The authentication type of a stored account whose type is missing or a placeholder.
    QString authTypeFromCredentialKeys(const QSettings &settings, const QString &authType)
    {
        // A real stored type wins; the credential keys are consulted just for an empty type or
        // "dummy". They are tested in a fixed order, so an account that has both http_user and
        // webflow_user counts as "http", which loadAccountHelper() then turns into "webflow".
        // Without any known key the type is returned as it came.
        if (!authType.isEmpty() && authType != QLatin1String("dummy")) {
            return authType;
        }
        if (settings.contains(key(httpUserC))) {
            return QStringLiteral("http");
        }
        if (settings.contains(QStringLiteral("shibboleth_shib_user"))) {
            return QStringLiteral("shibboleth");
        }
        if (settings.contains(QStringLiteral("webflow_user"))) {
            return QStringLiteral("webflow");
        }
        return authType;
    }

    // Reads a limit mode from the current group; a missing key means no limit. The settings are
    // not const because the retired automatic mode is replaced in the store as well as in the
    // result.
    AccountNetworkTransferLimitSetting readLimitSetting(QSettings &settings, const char *name, const char *autoLimitMessage)
    {
        auto setting = static_cast<AccountNetworkTransferLimitSetting>(
            settings.value(key(name), int(AccountNetworkTransferLimitSetting::NoLimit)).toInt());
        if (setting == AccountNetworkTransferLimitSetting::AutoLimit) {
            qCInfo(lcAccountManager) << autoLimitMessage;
            // Written back at once because migrateNetworkSettings() later reads the same key from
            // the same settings; it would otherwise bring the retired mode back onto the account.
            settings.setValue(key(name), int(AccountNetworkTransferLimitSetting::NoLimit));
            setting = AccountNetworkTransferLimitSetting::NoLimit;
        }
        return setting;
    }

    // Meant for a job's finished handler: the error is meaningful only once the job is done. The
    // system's error text is added to the failure message alone.
    void logKeychainResult(QKeychain::Job *job, const char *success, const char *failure)
    {
        if (job->error() == QKeychain::NoError) {
            qCInfo(lcAccountManager) << success;
        } else {
            qCWarning(lcAccountManager) << failure << job->errorString();
        }
    }
}

// The single manager is built on first use and lives until the program exits. Account signals and
// keychain jobs use it as their receiver or parent.
AccountManager *AccountManager::instance()
{
    static AccountManager instance;
    return &instance;
}

AccountManager::~AccountManager() = default;

// ---- creating and registering ----

AccountPtr AccountManager::createAccount()
{
    // The handlers are attached before anyone else sees the account, so a restored account and a
    // newly added one react alike to certificate, proxy and lock-file trouble. The account has no
    // place in the list yet; addAccount() or addAccountState() gives it one.
    AccountPtr account = Account::create();
    account->setSslErrorHandler(new SslDialogErrorHandler);
    connect(account.data(), &Account::proxyAuthenticationRequired, ProxyAuthHandler::instance(),
        &ProxyAuthHandler::handleProxyAuthenticationRequired);
    // Passed on through the manager, so that accounts restored before the
    // tray exists still get their errors shown there.
    connect(account.data(), &Account::lockFileError, instance(), &AccountManager::lockFileError);
    return account;
}

// Registers an account that did not come from this client's own settings. It keeps its id if that
// is set and free, otherwise it gets the lowest free number. The returned state is held by the
// list, so the caller must not delete it.
AccountState *AccountManager::addAccount(const AccountPtr &newAccount)
{
    QString id = newAccount->id();
    if (id.isEmpty() || !isAccountIdAvailable(id)) {
        id = generateFreeAccountId();
    }
    // The id must be final before registration: it names the settings group, and from
    // addAccountState() on the account can ask to be saved.
    newAccount->setId(id);

    auto *newAccountState = new AccountState(newAccount);
    addAccountState(newAccountState);
    // The list has just gone from empty to one entry, so listeners waiting for a usable account
    // list are told now.
    if (_accounts.size() == 1) {
        emit accountListInitialized();
    }
    return newAccountState;
}

// The common last step for restored and added accounts. The account must already have its id,
// since saveAccount() is connected here and writes to the group of that name.
void AccountManager::addAccountState(AccountState *accountState)
{
    Account *account = accountState->account().data();
    // Keys made on another device open with the user's mnemonic: the
    // encryption asks for it through the program's dialogs.
    if (account->e2e())
        account->e2e()->setPrompt(std::make_shared<DialogE2ePrompt>());
    connect(account, &Account::wantsAccountSaved, this, &AccountManager::saveAccount);
    connect(account, &Account::capabilitiesChanged, this, &AccountManager::capabilitiesChanged);

    // The list takes hold of the raw pointer here, before sign-in starts and before any signal
    // goes out, so that code reacting to either finds the account in the list.
    _accounts.append(AccountStatePtr(accountState));
    accountState->trySignIn();
    // Both settings are derived from the whole list, so they are recomputed after the append and
    // before accountAdded, whose listeners then read up-to-date values.
    updateSubscriptionSetting();
    updateEnterpriseChannelSetting();
    emit accountAdded(accountState);
}

// An id is taken if a loaded account has it or if restore() blocked it. Blocked ids have no entry
// in _accounts but do have a settings group, written by a newer client; handing one out again
// would overwrite that group at the next save.
bool AccountManager::isAccountIdAvailable(const QString &id) const
{
    if (_blockedAccountIds.contains(id)) {
        return false;
    }
    return std::none_of(_accounts.cbegin(), _accounts.cend(), [&id](const AccountStatePtr &state) { return state->account()->id() == id; });
}

QString AccountManager::generateFreeAccountId() const
{
    // Counts up from 0 and takes the first gap: with accounts "0" and "2" loaded and "1" blocked,
    // the result is "3". The loop needs no upper end because the taken ids are finite in number.
    for (int i = 0;; ++i) {
        const QString id = QString::number(i);
        if (isAccountIdAvailable(id)) {
            return id;
        }
    }
}

// While this is set, restoreFromLegacySettings() imports without asking the user first. The signal
// goes out only on a real change.
void AccountManager::setForceLegacyImport(bool forceLegacyImport)
{
    if (_forceLegacyImport == forceLegacyImport) {
        return;
    }
    _forceLegacyImport = forceLegacyImport;
    emit forceLegacyImportChanged();
}

// One valid subscription among the accounts is enough. The value is written only when it differs
// from the stored one; with no accounts left it becomes false.
void AccountManager::updateSubscriptionSetting()
{
    const bool anyValid = std::any_of(_accounts.cbegin(), _accounts.cend(),
        [](const AccountStatePtr &state) { return state->account()->serverHasValidSubscription(); });
    ConfigFile config;
    if (config.serverHasValidSubscription() != anyValid) {
        config.setServerHasValidSubscription(anyValid);
    }
}

void AccountManager::updateEnterpriseChannelSetting()
{
    // Starts from Invalid and keeps the highest channel found, looking only at accounts with a
    // valid subscription. If none qualifies, the text for Invalid is stored, which clears a
    // channel left by an account that has since gone.
    UpdateChannel channel = UpdateChannel::Invalid;
    for (const AccountStatePtr &state : std::as_const(_accounts)) {
        const AccountPtr account = state->account();
        if (account->serverHasValidSubscription() && account->enterpriseUpdateChannel() > channel) {
            channel = account->enterpriseUpdateChannel();
        }
    }
    ConfigFile().setDesktopEnterpriseChannel(channel.toString());
}

// ---- look-ups ----

AccountStatePtr AccountManager::account(const QString &name)
{
    // Display names need not be unique: the first match in list order is returned. No match gives
    // a null pointer, which callers have to check.
    for (const AccountStatePtr &state : std::as_const(_accounts)) {
        if (state->account()->displayName() == name) {
            return state;
        }
    }
    return AccountStatePtr();
}

// Brings the host part of a "user@host:port" id into its Unicode form, the form QUrl::host() gives
// by default, so that accountFromUserId() can compare plain text. User and port pass through
// unchanged.
QString AccountManager::normalizeUserId(const QString &id)
{
    // Splits at the last "@", as a user name may contain one itself: "a@b@host:8080" gives user
    // "a@b", host "host" and port part ":8080". The port part keeps its colon, so it can be
    // appended again as it is.
    const qsizetype at = id.lastIndexOf(QLatin1Char('@'));
    if (at < 0) {
        return id;
    }
    const QString user = id.left(at);
    const QString hostAndPort = id.mid(at + 1);
    const qsizetype colon = hostAndPort.lastIndexOf(QLatin1Char(':'));
    const QString host = colon < 0 ? hostAndPort : hostAndPort.left(colon);
    const QString portPart = colon < 0 ? QString() : hostAndPort.mid(colon);
    const QString unicodeHost = QUrl::fromAce(host.toLatin1());
    // An empty result means the host could not be converted. The id is then returned untouched, so
    // it can still match literally, rather than as an id without a host.
    if (unicodeHost.isEmpty()) {
        return id;
    }
    return user + QLatin1Char('@') + unicodeHost + portPart;
}

// Finds an account by building the same kind of id from each account's user and host and comparing
// it with the normalized query. The first match in list order wins; without one the result is
// null.
AccountStatePtr AccountManager::accountFromUserId(const QString &id) const
{
    const QString normalized = normalizeUserId(id);
    const bool queryHasPort = id.split(QLatin1Char(':')).size() >= 2;
    for (const AccountStatePtr &state : std::as_const(_accounts)) {
        const AccountPtr account = state->account();
        // The port takes part only if the query names one. A query "u@host" therefore also finds
        // an account on port 8443, while "u@host:8443" needs that port; -1 is what QUrl itself
        // reports for a URL without a port.
        const int port = queryHasPort ? account->url().port() : -1;
        const QString portText = (port < 1 || port == 80 || port == 443) ? QString() : QStringLiteral(":%1").arg(port);
        const QString candidate = QStringLiteral("%1@%2").arg(account->davUser(), account->url().host()) + portText;
        if (candidate == normalized) {
            return state;
        }
    }
    return AccountStatePtr();
}

// ---- restoring ----

AccountManager::AccountsRestoreResult AccountManager::restore(bool alsoRestoreLegacySettings)
{
    // Both result lists are the same one here, because a group that is too new is skipped whether
    // the whole layout or a single account is affected. The entries are full group paths, to be
    // compared with settings->group() below.
    QStringList skipSettingsKeys;
    backwardMigrationSettingsKeys(&skipSettingsKeys, &skipSettingsKeys);

    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    // Settings that can be read but not written also count as failure. Nothing has been changed at
    // this point, and no account is registered.
    if (settings->status() != QSettings::NoError || !settings->isWritable()) {
        qCWarning(lcAccountManager) << "Could not read settings from" << settings->fileName() << settings->status();
        return AccountsRestoreFailure;
    }

    // The layout as a whole is newer than this client knows. No account is loaded, yet the list is
    // reported as initialized, so that listeners do not wait for it.
    if (skipSettingsKeys.contains(settings->group())) {
        qCWarning(lcAccountManager) << "Accounts structure is too new, ignoring";
        emit accountListInitialized();
        return AccountsRestoreSuccessWithSkipped;
    }

    const QStringList accountIds = settings->childGroups();
    // An import is considered only if this client has stored nothing so far. The version key tells
    // a fresh installation from one whose last account was removed: save() writes it and removing
    // an account leaves it, so such a user is not offered the old accounts again.
    if (accountIds.isEmpty() && !settings->contains(key(versionC)) && alsoRestoreLegacySettings) {
        if (restoreFromLegacySettings()) {
            emit accountListInitialized();
            return AccountsRestoreSuccessFromLegacyVersion;
        }
        return AccountsNotFound;
    }
    if (accountIds.isEmpty()) {
        emit accountListInitialized();
        return AccountsNotFound;
    }

    auto result = AccountsRestoreSuccess;
    for (const QString &accountId : accountIds) {
        // Everything below reads keys relative to this group, so the endGroup() at the end of the
        // loop body must be reached on every path, also for a skipped or unusable account.
        settings->beginGroup(accountId);
        if (skipSettingsKeys.contains(settings->group())) {
            qCInfo(lcAccountManager) << "Account" << accountId << "is too new, ignoring";
            // Reserves the id for this run, so that a new account cannot be given it and write
            // over the group of the newer client.
            _blockedAccountIds.insert(accountId);
            result = AccountsRestoreSuccessWithSkipped;
        } else if (const AccountPtr account = loadAccountHelper(*settings)) {
            // A restored account keeps the id of its group; a different one would make the next
            // save create a second copy. It goes straight to addAccountState(), since addAccount()
            // could choose another id.
            account->setId(accountId);
            auto *accountState = new AccountState(account);
            // Cookies are loaded before registration, because addAccountState() starts signing in
            // at once.
            if (auto *jar = qobject_cast<CookieJar *>(account->networkAccessManager()->cookieJar())) {
                jar->restore(account->cookieJarPath());
            }
            addAccountState(accountState);
            migrateNetworkSettings(account, *settings);
        }
        settings->endGroup();
    }

    emit accountListInitialized();
    // From now on proxy and bandwidth settings live with each account.
    ConfigFile().cleanupGlobalNetworkConfiguration();
    ClientProxy().cleanupGlobalNetworkConfiguration();
    return result;
}

// Collects the settings groups a newer client wrote. If the layout version is above the maximum,
// the whole accounts group goes to deleteKeys and single accounts are not looked at. Otherwise
// each account that is too new goes to ignoreKeys by its path, such as "Accounts/3". A version
// equal to the maximum is still accepted, and nothing is deleted here.
void AccountManager::backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys)
{
    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    const int accountsVersion = settings->value(key(versionC)).toInt();
    qCInfo(lcAccountManager) << "Checking for accounts versions.";
    qCInfo(lcAccountManager) << "Config accounts version:" << accountsVersion;
    qCInfo(lcAccountManager) << "Max accounts Version is set to:" << maxAccountsVersion;

    if (accountsVersion > maxAccountsVersion) {
        deleteKeys->append(settings->group());
        return;
    }
    const auto accountIds = settings->childGroups();
    for (const QString &accountId : accountIds) {
        settings->beginGroup(accountId);
        // An account without a version of its own counts as defaultAccountVersion, whereas a
        // missing layout version above reads as 0.
        const int accountVersion = settings->value(key(versionC), defaultAccountVersion).toInt();
        if (accountVersion > maxAccountsVersion) {
            ignoreKeys->append(settings->group());
            qCInfo(lcAccountManager) << "Ignoring account" << accountId << "because of version" << accountVersion;
        }
        settings->endGroup();
    }
}

// Builds an account from the group the settings currently stand in, either this client's or a
// legacy file's. The caller must have entered that group and finds the settings in it again
// afterwards. The result has neither id nor state yet, and it is null if the group holds no URL.
AccountPtr AccountManager::loadAccountHelper(QSettings &settings)
{
    const QVariant urlConfig = settings.value(key(urlC));
    if (!urlConfig.isValid()) {
        qCWarning(lcAccountManager) << "No URL for account " << settings.group();
        return AccountPtr();
    }

    AccountPtr account = createAccount();
    QString authType = authTypeFromCredentialKeys(settings, settings.value(key(authTypeC)).toString());

    const Theme *theme = Theme::instance();
    // A build that prescribes both one server and a login type overrides what is stored. If
    // several servers are offered there is no single URL to force, so the stored URL and type stay
    // in use.
    if (!theme->forceConfigAuthType().isEmpty() && !theme->overrideServerUrl().isEmpty() && !theme->multipleOverrideServers()) {
        account->setUrl(QUrl::fromUserInput(theme->overrideServerUrl()));
        authType = theme->forceConfigAuthType();
    } else {
        account->setUrl(urlConfig.toUrl());
    }

    // Gathers what belongs to the credentials from several sources; a later insert replaces an
    // earlier one under the same key.
    QVariantMap credentialSettings = account->settingsMap();
    if (authType == QLatin1String("http")) {
        // Accounts of the password login now use app passwords from the browser login.
        authType = QStringLiteral("webflow");
        credentialSettings.insert(key(authTypeC), authType);
        const auto childKeys = settings.childKeys();
        for (const QString &childKey : childKeys) {
            if (childKey.startsWith(QLatin1String("http_"))) {
                // mid(5) cuts off "http_", so "http_user" is passed on as "webflow_user". A
                // webflow_ key that is already stored still wins, as the prefix loop further down
                // inserts it later.
                credentialSettings.insert(QLatin1String("webflow_") + childKey.mid(5), settings.value(childKey));
            }
        }
    }
    qCInfo(lcAccountManager) << "Account for" << account->url() << "using auth type" << authType;

    account->setServerVersion(settings.value(key(serverVersionC)).toString());
    account->setServerColors(toRgbColor(settings.value(key(serverColorC)).value<QColor>()), toRgbColor(settings.value(key(serverTextColorC)).value<QColor>()));
    account->setServerHasValidSubscription(settings.value(key(serverHasValidSubscriptionC), false).toBool());
    account->setEnterpriseUpdateChannel(UpdateChannel::fromString(settings.value(key(desktopEnterpriseChannelC), QStringLiteral("invalid")).toString()));
    account->setSkipE2eeMetadataChecksumValidation(settings.value(key(skipE2eeMetadataChecksumValidationC), false).toBool());
    account->setDavUser(settings.value(key(davUserC)).toString());
    credentialSettings.insert(key(userC), settings.value(key(userC)));
    account->setDavDisplayName(settings.value(key(displayNameC)).toString());

    // Copies just the keys of the type in use, for example "webflow_user" for "webflow". After the
    // switch away from "http" the prefix is the new one, so the old http_ keys do not reach the
    // account's map.
    const QString credentialPrefix = authType + QLatin1Char('_');
    const auto childKeys = settings.childKeys();
    for (const QString &childKey : childKeys) {
        if (childKey.startsWith(credentialPrefix)) {
            credentialSettings.insert(childKey, settings.value(childKey));
        }
    }
    // The map is complete before the credentials are attached, so that whatever they look up on
    // the account is already there.
    account->setSettingsMap(credentialSettings);
    account->setCredentials(CredentialsFactory::create(authType));

    account->setUploadLimitSetting(readLimitSetting(settings, networkUploadLimitSettingC,
        "Upload limit setting was set to deprecated auto limit, falling back to unlimited"));
    account->setDownloadLimitSetting(readLimitSetting(settings, networkDownloadLimitSettingC,
        "Download limit setting was set to deprecated auto limit, falling back to unlimited"));
    account->setUploadLimit(settings.value(key(networkUploadLimitC)).toInt());
    account->setDownloadLimit(settings.value(key(networkDownloadLimitC)).toInt());

    // The proxy password lives only in the keychain; it arrives after the account is returned.
    const QString readService = ConfigFile().isUnbrandedToBrandedMigrationInProgress() ? QString::fromLatin1(ConfigFile::unbrandedAppName)
                                                                                        : theme->appName();
    auto *job = new QKeychain::ReadPasswordJob(readService, this);
    // Without this fallback QtKeychain reports an error when no secure store is available, instead
    // of using plain-text storage. The jobs that write and delete have it switched off too.
    job->setInsecureFallback(false);
    // The key comes from the account's user and host, so this has to stay below setUrl() and
    // setDavUser().
    job->setKey(proxyPasswordKeychainKey(account));
    // The handler holds a shared pointer, so the account outlives the job even if it is removed in
    // the meantime. After a failed read the account simply has no proxy password set, and the load
    // itself still counts as successful.
    connect(job, &QKeychain::Job::finished, this, [account](QKeychain::Job *incoming) {
        auto *readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
        if (readJob->error() == QKeychain::NoError) {
            qCInfo(lcAccountManager) << "Read proxy password to keychain for" << account->userIdAtHostWithPort();
            account->setProxyPassword(QString::fromUtf8(readJob->binaryData()));
        } else {
            qCWarning(lcAccountManager) << "Failed to read proxy password to keychain" << readJob->errorString();
        }
    });
    job->start();

    account->setEncryptionCertificateFingerprint(settings.value(key(encryptionCertificateSha256FingerprintC)).toByteArray());

    // Certificates the user has accepted are kept as one block of PEM text, which fromData()
    // splits into a list again. A missing value gives an empty list.
    settings.beginGroup(key(generalC));
    const auto certs = QSslCertificate::fromData(settings.value(key(caCertsKeyC)).toByteArray());
    qCInfo(lcAccountManager) << "Restored: " << certs.count() << " unknown certs.";
    account->setApprovedCerts(certs);
    settings.endGroup();

    return account;
}

// ---- saving ----

void AccountManager::save(bool saveCredentials)
{
    // Writes every loaded account to its own group. Groups of blocked accounts are not touched,
    // since those accounts are not in _accounts. Only with saveCredentials set are the credentials
    // asked to store their secrets as well.
    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    settings->setValue(key(versionC), maxAccountsVersion);
    for (const AccountStatePtr &state : std::as_const(_accounts)) {
        settings->beginGroup(state->account()->id());
        saveAccountHelper(state->account(), *settings, saveCredentials);
        settings->endGroup();
    }
    // QSettings writes lazily; the sync forces the data out now, so that the status logged next
    // reflects the actual write.
    settings->sync();
    qCInfo(lcAccountManager) << "Saved all account settings, status:" << settings->status();
}

// Runs whenever an account emits wantsAccountSaved. It writes that account alone and does not have
// its credentials persisted, so their secrets stay as last stored. The id must be set, as it names
// the group.
void AccountManager::saveAccount(const AccountPtr &newAccountData)
{
    qCDebug(lcAccountManager) << "Saving account" << newAccountData->url().toString();
    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    settings->beginGroup(newAccountData->id());
    saveAccountHelper(newAccountData, *settings, false);
    settings->endGroup();
    settings->sync();
    qCDebug(lcAccountManager) << "Saved account settings, status:" << settings->status();
}

void AccountManager::saveAccountState(AccountState *account)
{
    qCDebug(lcAccountManager) << "Saving account state" << account->account()->url().toString();
    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    settings->beginGroup(account->account()->id());
    settings->endGroup();
    settings->sync();
    qCDebug(lcAccountManager) << "Saved account state settings, status:" << settings->status();
}

// The counterpart of loadAccountHelper(): writes to the group the settings stand in, which the
// caller has entered and leaves again. Keychain jobs started here finish later, so their outcome
// is logged but not known to the caller.
void AccountManager::saveAccountHelper(const AccountPtr &account, QSettings &settings, bool saveCredentials)
{
    qCDebug(lcAccountManager) << "Saving settings to" << settings.fileName();
    settings.setValue(key(versionC), maxAccountsVersion);
    // For a public share link the link itself is stored, not the server URL, because loading has
    // this one key to rebuild the account from.
    settings.setValue(key(urlC), account->isPublicShareLink() ? account->publicShareLinkUrl().toString() : account->url().toString());
    settings.setValue(key(davUserC), account->davUser());
    settings.setValue(key(displayNameC), account->davDisplayName());
    settings.setValue(key(serverVersionC), account->serverVersion());
    settings.setValue(key(serverColorC), toQColor(account->headerColor()));
    settings.setValue(key(serverTextColorC), toQColor(account->headerTextColor()));
    settings.setValue(key(serverHasValidSubscriptionC), account->serverHasValidSubscription());
    settings.setValue(key(desktopEnterpriseChannelC), account->enterpriseUpdateChannel().toString());
    settings.setValue(key(encryptionCertificateSha256FingerprintC), account->encryptionCertificateFingerprint());
    // The key exists only while the check is switched off; a missing key reads as false, which is
    // the normal case.
    if (account->skipE2eeMetadataChecksumValidation()) {
        settings.setValue(key(skipE2eeMetadataChecksumValidationC), true);
    } else {
        settings.remove(key(skipE2eeMetadataChecksumValidationC));
    }

    settings.setValue(key(networkProxyTypeC), int(account->proxyType()));
    settings.setValue(key(networkProxyHostNameC), account->proxyHostName());
    settings.setValue(key(networkProxyPortC), account->proxyPort());
    settings.setValue(key(networkProxyNeedsAuthC), account->proxyNeedsAuth());
    settings.setValue(key(networkProxyUserC), account->proxyUser());
    settings.setValue(key(networkUploadLimitSettingC), int(account->uploadLimitSetting()));
    settings.setValue(key(networkDownloadLimitSettingC), int(account->downloadLimitSetting()));
    settings.setValue(key(networkUploadLimitC), account->uploadLimit());
    settings.setValue(key(networkDownloadLimitC), account->downloadLimit());

    // The proxy password goes to the keychain only.
    const QString passwordKey = proxyPasswordKeychainKey(account);
    // An empty password means the keychain entry must go; otherwise a password the user has
    // cleared would come back at the next start.
    if (account->proxyPassword().isEmpty()) {
        auto *job = new QKeychain::DeletePasswordJob(Theme::instance()->appName(), this);
        job->setInsecureFallback(false);
        job->setKey(passwordKey);
        connect(job, &QKeychain::Job::finished, this, [](QKeychain::Job *incoming) {
            // The usual case for an account that never had a proxy password, so it is logged as a
            // debug message and not as a failure.
            if (incoming->error() == QKeychain::EntryNotFound) {
                qCDebug(lcAccountManager) << "Proxy password not found in keychain, can't delete";
                return;
            }
            logKeychainResult(incoming, "Deleted proxy password from keychain", "Failed to delete proxy password to keychain");
        });
        job->start();
    } else {
        auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName(), this);
        job->setInsecureFallback(false);
        job->setKey(passwordKey);
        job->setBinaryData(account->proxyPassword().toUtf8());
        connect(job, &QKeychain::Job::finished, this, [](QKeychain::Job *incoming) {
            logKeychainResult(incoming, "Saved proxy password to keychain", "Failed to save proxy password to keychain");
        });
        job->start();
    }

    // Without credentials the stored login type and user are left as they are, so saving such an
    // account does not wipe them.
    if (AbstractCredentials *creds = account->credentials()) {
        if (saveCredentials) {
            creds->persist();
        }
        const QVariantMap credentialSettings = account->settingsMap();
        for (auto it = credentialSettings.cbegin(); it != credentialSettings.cend(); ++it) {
            // An invalid value stands for "not known" and is skipped, which keeps the value stored
            // earlier.
            if (it.value().isValid()) {
                settings.setValue(it.key(), it.value());
            }
        }
        settings.setValue(key(authTypeC), creds->authType());
        // Comes after the loop on purpose: the map may hold a "user" entry of its own, put there
        // on loading, and a valid http_user is to replace it in the settings.
        if (const QVariant httpUser = credentialSettings.value(key(httpUserC)); httpUser.isValid()) {
            settings.setValue(key(userC), httpUser);
        }
    }

    settings.beginGroup(key(generalC));
    const auto approvedCerts = account->approvedCerts();
    qCInfo(lcAccountManager) << "Saving " << approvedCerts.count() << " unknown certs.";
    QByteArray certs;
    for (const QSslCertificate &cert : approvedCerts) {
        // Appends the certificates as PEM text one after another, the form in which
        // loadAccountHelper() reads several of them from a single value.
        certs += cert.toPem() + '\n';
    }
    if (!certs.isEmpty()) {
        settings.setValue(key(caCertsKeyC), certs);
    }
    settings.endGroup();

    if (account->networkAccessManager()) {
        // The cast is null for a cookie jar of another type, and such a jar is not saved. A failed
        // save is only logged, as the account settings are already set by then.
        if (auto *jar = qobject_cast<CookieJar *>(account->networkAccessManager()->cookieJar())) {
            qCInfo(lcAccountManager) << "Saving cookies." << account->cookieJarPath();
            if (!jar->save(account->cookieJarPath())) {
                qCWarning(lcAccountManager) << "Failed to save cookies to" << account->cookieJarPath();
            }
        }
    }
}

// ---- removing ----

void AccountManager::deleteAccount(AccountState *account)
{
    // For good: besides the settings, the app token, cookies and secrets go as well.
    removeAccount(account, true);
}

// Takes the account out of the list and the settings, but leaves its app token, cookie file and
// keychain entries alone.
void AccountManager::removeAccountState(AccountState *account)
{
    removeAccount(account, false);
}

void AccountManager::removeAccount(AccountState *accountState, bool deleting)
{
    // The pointer is only compared, not followed, until it is found in the list. A state that is
    // not registered, or no longer, makes the call do nothing, and no signal goes out.
    const auto it = std::find_if(_accounts.begin(), _accounts.end(), [accountState](const AccountStatePtr &state) { return state.data() == accountState; });
    if (it == _accounts.end()) {
        return;
    }
    // Keeps the state alive after the list lets go of it. The raw pointer is still passed to the
    // signals at the end, so this copy must last until the function returns.
    const AccountStatePtr hold = *it;
    const AccountPtr account = hold->account();
    account->stopManagedClientAgent();
    _accounts.erase(it);

    if (deleting) {
        account->deleteAppToken();
        if (AbstractCredentials *creds = account->credentials()) {
            creds->forgetSensitiveData();
        }
        QFile::remove(account->cookieJarPath());
        // A deleted account leaves no secret behind, its proxy password included.
        auto *job = new QKeychain::DeletePasswordJob(Theme::instance()->appName(), this);
        job->setInsecureFallback(false);
        job->setKey(proxyPasswordKeychainKey(account));
        job->start();
    }

    auto settings = ConfigFile::settingsWithGroup(key(accountsC));
    // Removes the account's whole group, its General subgroup included. The id must not be empty
    // here: QSettings::remove() with an empty key clears the entire current group, and with it
    // every account.
    settings->remove(account->id());

    if (deleting) {
        account->e2e()->forgetSensitiveData();
    }

    // Recomputed after the account has left the list, so its subscription and channel no longer
    // count when listeners hear of the removal.
    updateSubscriptionSetting();
    updateEnterpriseChannelSetting();

    emit accountSyncConnectionRemoved(accountState);
    emit accountRemoved(accountState);
}

void AccountManager::shutdown()
{
    // The copy keeps the states alive while the signals run, and the list is emptied first, so a
    // listener that asks the manager already sees no accounts. Unlike a removal this leaves the
    // settings untouched, and the next restore() can load the accounts again.
    const auto accountsCopy = _accounts;
    _accounts.clear();
    // The run ends here: ids blocked for it are free again.
    _blockedAccountIds.clear();
    for (const AccountStatePtr &state : accountsCopy) {
        emit accountRemoved(state.data());
        emit removeAccountFolders(state.data());
    }
}

// ---- legacy and older settings ----

bool AccountManager::askForLegacyImport(QSettings &legacy, QStringList *selected)
{
    // Lists the legacy accounts and asks which to import. The settings are expected at their top
    // level and are left there again. False means that nothing should be imported.
    legacy.beginGroup(key(accountsC));
    const QStringList ids = legacy.childGroups();
    QList<QPair<QString, QString>> accounts;
    for (const QString &id : ids) {
        legacy.beginGroup(id);
        accounts.append({id, QStringLiteral("%1 - %2").arg(legacy.value(key(displayNameC)).toString(), legacy.value(key(urlC)).toString())});
        legacy.endGroup();
    }
    legacy.endGroup();

    // With a single account a plain yes-or-no question is enough. *selected stays empty in this
    // branch, which restoreFromLegacySettings() takes to mean every account found.
    if (accounts.size() == 1) {
        QMessageBox box(QMessageBox::Question, tr("Legacy import"),
            tr("An account was detected from a legacy desktop client.\nShould the account be imported?"));
        QPushButton *importButton = box.addButton(tr("Import"), QMessageBox::AcceptRole);
        QPushButton *skipButton = box.addButton(tr("Skip"), QMessageBox::DestructiveRole);
        box.setDefaultButton(importButton);
        box.exec();
        return box.clickedButton() != skipButton;
    }

    LegacyAccountSelectionDialog dialog(accounts);
    if (dialog.exec() != QDialog::Accepted) {
        return false;
    }
    *selected = dialog.selectedAccountIds();
    // Accepting the dialog with nothing chosen counts as declining; an empty list passed on as
    // accepted would import all accounts.
    return !selected->isEmpty();
}

// Takes over general settings and accounts in three steps: find a source, copy the general
// settings, then load each account. Returns true if at least one account was added.
bool AccountManager::restoreFromLegacySettings()
{
    const QString appName = Theme::instance()->appName();
    qCInfo(lcAccountManager) << "Migrate: restoreFromLegacySettings, checking settings group" << appName;

    std::unique_ptr<QSettings> source = ConfigFile::settingsWithGroup(appName);
    bool dialogShown = false;
    QStringList selected;

    // The client's own settings may hold the old data in a group named after the app. Only if that
    // group has no direct keys are other files searched.
    if (source->childKeys().isEmpty()) {
        for (const QString &candidate : legacyConfigCandidates()) {
            auto legacy = std::make_unique<QSettings>(candidate, QSettings::IniFormat);
            // Only a read error shows up here and ends the search. A missing file is no error to
            // QSettings, hence the separate check below, which just moves on to the next
            // candidate.
            if (legacy->status() != QSettings::NoError) {
                qCInfo(lcAccountManager) << "Error reading legacy configuration file" << legacy->status();
                break;
            }
            const QFileInfo info(candidate);
            if (!info.exists() || !info.isReadable()) {
                qCInfo(lcAccountManager) << "Migrate: could not read old config " << candidate;
                continue;
            }

            qCInfo(lcAccountManager) << "Migrate: checking old config " << candidate;
            legacy->beginGroup(key(accountsC));
            const qsizetype accountCount = legacy->childGroups().size();
            legacy->endGroup();
            // The user is asked only if there is something to import, the build wants the dialog
            // and no import is being forced. Declining returns before any setting has been copied.
            if (!_forceLegacyImport && accountCount >= 1 && Theme::instance()->displayLegacyImportDialog()) {
                dialogShown = true;
                if (!askForLegacyImport(*legacy, &selected)) {
                    return false;
                }
            }

            const QString previousVersion = legacy->value(key(ConfigFile::clientVersionC)).toString();
            ConfigFile().setClientPreviousVersionString(previousVersion);
            qCInfo(lcAccountManager) << "Migrating from" << previousVersion;
            qCInfo(lcAccountManager) << "Copy settings" << legacy->allKeys().join(QLatin1String(", "));
            ConfigFile::setDiscoveredLegacyConfigPath(info.canonicalPath());
            // From here on the source is the legacy file at its top level, so the keys below are
            // looked up there. The settings object that was opened first is released.
            source = std::move(legacy);
            break;
        }
    }

    // The general settings: from the legacy file when there is one, else the current values again.
    ConfigFile config;
    // In each of these lines the current value serves as the default, so a key the source lacks
    // leaves the setting unchanged.
    config.setVfsEnabled(source->value(key(ConfigFile::isVfsEnabledC), config.isVfsEnabled()).toBool());
    config.setLaunchOnSystemStartup(source->value(key(ConfigFile::launchOnSystemStartupC), config.launchOnSystemStartup()).toBool());
    const bool monoIcons = source->value(key(ConfigFile::monoIconsC), config.monoIcons()).toBool();
    Theme::instance()->setSystrayUseMonoIcons(monoIcons);
    config.setMonoIcons(monoIcons);
    config.setOptionalServerNotifications(
        source->value(key(ConfigFile::optionalServerNotificationsC), config.optionalServerNotifications()).toBool());
    config.setPromptDeleteFiles(source->value(key(ConfigFile::promptDeleteC), config.promptDeleteFiles()).toBool());
    config.setShowCallNotifications(source->value(key(ConfigFile::showCallNotificationsC), config.showCallNotifications()).toBool());
    config.setShowChatNotifications(source->value(key(ConfigFile::showChatNotificationsC), config.showChatNotifications()).toBool());
    config.setShowInExplorerNavigationPane(
        source->value(key(ConfigFile::showInExplorerNavigationPaneC), config.showInExplorerNavigationPane()).toBool());
    // The limit is a pair of an on/off flag and a size. It is read before the setter runs, because
    // the size is needed as the default for the second argument.
    const auto bigFolderLimit = config.newBigFolderSizeLimit();
    config.setNewBigFolderSizeLimit(source->value(key(ConfigFile::useNewBigFolderSizeLimitC), config.useNewBigFolderSizeLimit()).toBool(),
        source->value(key(ConfigFile::newBigFolderSizeLimitC), bigFolderLimit.second).toLongLong());
    config.setNotifyExistingFoldersOverLimit(
        source->value(key(ConfigFile::notifyExistingFoldersOverLimitC), config.notifyExistingFoldersOverLimit()).toBool());
    config.setStopSyncingExistingFoldersOverLimit(
        source->value(key(ConfigFile::stopSyncingExistingFoldersOverLimitC), config.stopSyncingExistingFoldersOverLimit()).toBool());
    config.setConfirmExternalStorage(source->value(key(ConfigFile::confirmExternalStorageC), config.confirmExternalStorage()).toBool());
    config.setMoveToTrash(source->value(key(ConfigFile::moveToTrashC), config.moveToTrash()).toBool());
    config.setUpdateChannel(source->value(key(ConfigFile::updateChannelC), config.currentUpdateChannel()).toString());
    // The update check is stored in a subgroup named after the older app. The legacy name is used
    // if the source knows it, otherwise the unbranded one.
    const QString updateGroup = source->childGroups().contains(QLatin1String(ConfigFile::legacyAppName)) || source->contains(QLatin1String(ConfigFile::legacyAppName))
        ? QString::fromLatin1(ConfigFile::legacyAppName)
        : QString::fromLatin1(ConfigFile::unbrandedAppName);
    config.setAutoUpdateCheck(source->value(updateGroup + QLatin1Char('/') + key(ConfigFile::autoUpdateCheckC), config.autoUpdateCheck()).toBool());
    // Global proxy and bandwidth values have to be in place before the accounts are loaded:
    // migrateNetworkSettings() reads them back from the configuration for accounts that still
    // refer to them.
    ClientProxy().saveProxyConfigurationFromSettings(*source);
    config.setUseUploadLimit(source->value(key(ConfigFile::useUploadLimitC), config.useUploadLimit()).toInt());
    config.setUploadLimit(source->value(key(ConfigFile::uploadLimitC), config.uploadLimit()).toInt());
    config.setUseDownloadLimit(source->value(key(ConfigFile::useDownloadLimitC), config.useDownloadLimit()).toInt());
    config.setDownloadLimit(source->value(key(ConfigFile::downloadLimitC), config.downloadLimit()).toInt());
    ConfigFile::setMigrationPhase(ConfigFile::MigrationAccounts);

    // Nothing to import from. The message is shown only to a user who has just agreed to an import
    // in the dialog; otherwise this is the silent, normal case of a first start.
    if (source->childKeys().isEmpty()) {
        if (dialogShown) {
            QMessageBox box(QMessageBox::Information, tr("Legacy import"), tr("Could not import accounts from legacy client configuration."),
                QMessageBox::Ok);
            box.exec();
        }
        return false;
    }

    bool imported = false;
    source->beginGroup(key(accountsC));
    // An empty selection means that no choice among accounts was made, because no dialog was shown
    // or there was just one account, so all are taken.
    const QStringList ids = selected.isEmpty() ? source->childGroups() : selected;
    for (const QString &id : ids) {
        source->beginGroup(id);
        if (const AccountPtr account = loadAccountHelper(*source)) {
            // The account gets a free id of this client; the legacy one is not kept.
            addAccount(account);
            migrateNetworkSettings(account, *source);
            imported = true;
        }
        source->endGroup();
    }
    source->endGroup();

    // Only after the loop, as each account may still have needed the global values; from now on
    // they live with the accounts.
    ConfigFile().cleanupGlobalNetworkConfiguration();
    ClientProxy().cleanupGlobalNetworkConfiguration();
    return imported;
}

// Gives an account its proxy and bandwidth settings, resolving references to the former global
// ones. The settings must stand in the account's group, and the global values must not have been
// cleaned up yet.
void AccountManager::migrateNetworkSettings(const AccountPtr &account, const QSettings &settings)
{
    auto proxyType = static_cast<QNetworkProxy::ProxyType>(settings.value(key(networkProxyTypeC), 0).toInt());
    QString proxyHost = settings.value(key(networkProxyHostNameC)).toString();
    int proxyPort = settings.value(key(networkProxyPortC)).toInt();
    bool proxyNeedsAuth = settings.value(key(networkProxyNeedsAuthC)).toBool();
    QString proxyUser = settings.value(key(networkProxyUserC)).toString();

    ConfigFile config;
    // Type 0 is QNetworkProxy::DefaultProxy and also what a missing key yields. During a migration
    // it means "use the global proxy", so all five values are replaced together; outside one the
    // account's own values stay.
    if (proxyType == QNetworkProxy::DefaultProxy && ConfigFile::isMigrationInProgress()) {
        proxyType = static_cast<QNetworkProxy::ProxyType>(config.proxyType());
        proxyHost = config.proxyHostName();
        proxyPort = config.proxyPort();
        proxyNeedsAuth = config.proxyNeedsAuth();
        proxyUser = config.proxyUser();
        qCInfo(lcAccountManager) << "Account is using global settings:" << proxyType;
    }
    account->setProxyType(proxyType);
    account->setProxyHostName(proxyHost);
    account->setProxyPort(proxyPort);
    account->setProxyNeedsAuth(proxyNeedsAuth);
    account->setProxyUser(proxyUser);

    const auto globalUploadMode = static_cast<AccountNetworkTransferLimitSetting>(config.useUploadLimit());
    const auto globalDownloadMode = static_cast<AccountNetworkTransferLimitSetting>(config.useDownloadLimit());
    // The defaults are what loadAccountHelper() has already put on the account, so a missing key
    // changes nothing.
    auto uploadMode = static_cast<AccountNetworkTransferLimitSetting>(
        settings.value(key(networkUploadLimitSettingC), int(account->uploadLimitSetting())).toInt());
    auto uploadLimit = settings.value(key(networkUploadLimitC), account->uploadLimit()).toUInt();
    auto downloadMode = static_cast<AccountNetworkTransferLimitSetting>(
        settings.value(key(networkDownloadLimitSettingC), int(account->downloadLimitSetting())).toInt());
    auto downloadLimit = settings.value(key(networkDownloadLimitC), account->downloadLimit()).toUInt();

    // This mode says that the number stored with the account does not count. If the account has
    // 100 and the configuration 500, uploadLimit becomes 500, and the mode is taken from the
    // configuration too.
    if (uploadMode == AccountNetworkTransferLimitSetting::LegacyGlobalLimit) {
        uploadLimit = config.uploadLimit();
        qCDebug(lcAccountManager) << "Overriding upload limit with global setting:" << int(globalUploadMode) << "- upload limit:" << uploadLimit;
        uploadMode = globalUploadMode;
    }
    // Resolved separately from the upload, since one direction may refer to the global limit while
    // the other has its own.
    if (downloadMode == AccountNetworkTransferLimitSetting::LegacyGlobalLimit) {
        downloadLimit = config.downloadLimit();
        qCDebug(lcAccountManager) << "Overriding download limit with global setting" << int(globalDownloadMode) << "- download limit:" << downloadLimit;
        downloadMode = globalDownloadMode;
    }
    if (uploadMode != AccountNetworkTransferLimitSetting::NoLimit) {
        account->setUploadLimitSetting(uploadMode);
        account->setUploadLimit(uploadLimit);
    }
    if (downloadMode != AccountNetworkTransferLimitSetting::NoLimit) {
        account->setDownloadLimitSetting(downloadMode);
        account->setDownloadLimit(downloadLimit);
    }
}

}
