#pragma once
// The registry of the user's accounts: makes accounts ready for the program
// (certificate dialog, proxy logins, lock errors), gives each a free id and
// an AccountState, restores them from the settings file and the keychain,
// saves, removes and deletes them, and imports a legacy client's accounts.

#include "gui/account/accountstate.h"
#include "libsync/account/account.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QStringList>

class QSettings;

namespace FRW {

class AccountManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool forceLegacyImport READ forceLegacyImport WRITE setForceLegacyImport NOTIFY forceLegacyImportChanged)

public:
    enum AccountsRestoreResult {
        AccountsRestoreFailure = 0,
        AccountsNotFound = 1,
        AccountsRestoreSuccess = 2,
        AccountsRestoreSuccessFromLegacyVersion = 3,
        AccountsRestoreSuccessWithSkipped = 4,
    };
    Q_ENUM(AccountsRestoreResult)

    // The layout version of the "Accounts" group this client writes.
    static constexpr int maxAccountsVersion = 13;
    // The version of an account group without a "version" key.
    static constexpr int defaultAccountVersion = 1;

    static AccountManager *instance();
    ~AccountManager() override;

    // Reads every account of the settings file (and, when it holds none, a
    // legacy client's). Run once at start-up.
    AccountsRestoreResult restore(bool alsoRestoreLegacySettings);

    QList<AccountStatePtr> accounts() const { return _accounts; }
    // The first account whose display name is exactly this one.
    AccountStatePtr account(const QString &name);
    // The first account for a user id "user@host[:port]" (a host in its IDNA
    // form matches the Unicode one).
    AccountStatePtr accountFromUserId(const QString &id) const;

    // A new account prepared for the program.
    static AccountPtr createAccount();
    // Gives the account a usable id, wraps it in a state and registers it.
    AccountState *addAccount(const AccountPtr &newAccount);

    bool isAccountIdAvailable(const QString &id) const;
    QString generateFreeAccountId() const;

    // Account settings a newer client wrote: the whole "Accounts" group
    // (deleteKeys) or single account groups (ignoreKeys).
    static void backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys);
    // "user@host:port" with the host in Unicode; an id without "@" stays as it is.
    static QString normalizeUserId(const QString &id);

    bool forceLegacyImport() const { return _forceLegacyImport; }

public slots:
    // Saves one account without its secrets (accounts ask for it themselves).
    void saveAccount(const FRW::AccountPtr &newAccountData);
    void saveAccountState(FRW::AccountState *account);
    void save(bool saveCredentials = true);
    // Removes the account with its secrets, cookies and settings.
    void deleteAccount(FRW::AccountState *account);
    // Removes the account from the list and the settings only.
    void removeAccountState(FRW::AccountState *account);
    // At quit: empties the list; nothing is written.
    void shutdown();
    void setForceLegacyImport(bool forceLegacyImport);

signals:
    void accountAdded(FRW::AccountState *account);
    void accountRemoved(FRW::AccountState *account);
    void accountSyncConnectionRemoved(FRW::AccountState *account);
    void removeAccountFolders(FRW::AccountState *account);
    void forceLegacyImportChanged();
    void capabilitiesChanged();
    void accountListInitialized();
    // An account could not lock or unlock a file (the error text); the
    // program shows it in the tray.
    void lockFileError(const QString &error);

private:
    AccountManager() = default;

    // One account from a settings object positioned in its group; null without a URL.
    AccountPtr loadAccountHelper(QSettings &settings);
    void saveAccountHelper(const AccountPtr &account, QSettings &settings, bool saveCredentials = true);
    bool restoreFromLegacySettings();
    // Asks whether (and which) legacy accounts to import; false when the user declines.
    bool askForLegacyImport(QSettings &legacy, QStringList *selected);
    void migrateNetworkSettings(const AccountPtr &account, const QSettings &settings);

    void addAccountState(AccountState *accountState);
    void removeAccount(AccountState *accountState, bool deleting);
    void updateSubscriptionSetting();
    void updateEnterpriseChannelSetting();

    QList<AccountStatePtr> _accounts;
    QSet<QString> _blockedAccountIds;
    bool _forceLegacyImport = false;
};

}
