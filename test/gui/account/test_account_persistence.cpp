// Accounts saved to the real settings file and keychain and restored at the
// next start; the restore outcomes for old, new and broken settings; the
// import of a legacy client's accounts; removal and deletion; and that no
// secret ever reaches the settings file or a log line.
#include "guifixture.h"

#include "gui/account/legacyaccountselectiondialog.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/account/creds/dummycredentials.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QSettings>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

using namespace FRW;
using namespace GuiTest;

namespace {
// The ampersand turns into %26 when percent-encoded, so the plain and the encoded form looked for
// in the settings text are two different strings.
constexpr char proxyPassword[] = "proxy-pass&word";

// Builds the lines of one webflow account for the text of an INI file. The caller must have opened
// the [Accounts] section before them. The extra text is appended as it stands, so it has to bring
// its own id prefix and its own line ends.
QByteArray accountGroup(const QString &id, const QUrl &url, const QByteArray &extra = QByteArray())
{
    const QByteArray prefix = id.toLatin1() + "\\";
    return prefix + "url=" + url.toString().toLatin1() + "\n" + prefix + "dav_user=alice\n" + prefix + "authType=webflow\n" + prefix
        + "webflow_user=alice\n" + extra;
}

// Keeps the order in which the manager lists its accounts, so a comparison with the result checks
// the order as well as the ids.
QStringList registeredIds()
{
    QStringList ids;
    for (const auto &state : AccountManager::instance()->accounts()) {
        ids << state->account()->id();
    }
    return ids;
}

// Clicks the first button whose text matches once the mnemonic ampersands are taken out, so
// "&Skip" is found as "Skip". When no button matches, QFAIL records the failure but returns from
// this helper alone; the calling code goes on.
void clickButton(QWidget *dialog, const QString &text)
{
    for (auto *button : dialog->findChildren<QAbstractButton *>()) {
        if (button->text().remove(QLatin1Char('&')) == text) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
    }
    QFAIL(qPrintable(QStringLiteral("no button ") + text));
}
}

class TestAccountPersistence : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    // Created anew in init() and destroyed in cleanup(), so requests recorded by one test are not
    // seen by the next. Helpers that ask for its URL can be used only between those two.
    std::unique_ptr<Server> _server;
    // Made after the test framework installed its own message handler.
    std::unique_ptr<TestUtils::MessageCollector> _log;

    QString legacyFile() const { return _folders.confDir() + QStringLiteral("/ferrow.cfg"); }

    // Writes one account for each id, with display names such as "Alice 3", which the selection
    // dialog shows later. The version and the trash setting stand before the [Accounts] line and
    // so belong to no account; legacyImport() looks for both after an import.
    void writeLegacyFile(const QStringList &ids)
    {
        QByteArray text = "clientVersion=3.16.4\nmoveToTrash=true\n[Accounts]\n";
        for (const QString &id : ids) {
            text += accountGroup(id, _server->url(), id.toLatin1() + "\\displayName=Alice " + id.toLatin1() + "\n");
        }
        QFile file(legacyFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The text may still sit in the buffer of the QFile here. Its destructor closes the file
        // at the end of the method, so the content is on disk before a restore reads it.
        file.write(text);
    }

private slots:
    void initTestCase() { _log = std::make_unique<TestUtils::MessageCollector>(); }

    // The manager and the two files outlive a single test, so what an earlier test left is cleared
    // here. Without that, a restore could find accounts that the test did not write.
    void init()
    {
        _server = std::make_unique<Server>();
        QFile::remove(_folders.settingsFile());
        QFile::remove(legacyFile());
        // The flag stays set in the manager instance between tests, and the "two, forced" row
        // turns it on. Left on, it would keep the import question from being asked in later rows.
        AccountManager::instance()->setForceLegacyImport(false);
    }

    void cleanup()
    {
        // The accounts are shut down first, while the server they are connected to still exists.
        AccountManager::instance()->shutdown();
        _server.reset();
    }

    // Runs once after the last test. The collector was made in initTestCase(), so its messages
    // span the whole run and not just one test.
    void cleanupTestCase()
    {
        // Not one secret in any line logged by any test of this file.
        for (const QString &line : _log->messages()) {
            QVERIFY2(!line.contains(QLatin1String(aliceAppPassword)) && !line.contains(QLatin1String(proxyPassword)), qPrintable(line));
        }
    }

    // Follows one account through a save, a look at the file and the keychain, a shutdown and a
    // restore. The values set here differ from one another, so a setting stored under the wrong
    // key shows up in a comparison.
    void savedAccountComesBackAtTheNextStart()
    {
        AccountPtr account = webflowAccount(_server->url());
        account->setDavDisplayName(QStringLiteral("Alice A."));
        account->setProxySettings(QNetworkProxy::DefaultProxy, QStringLiteral("proxy.example"), 3128, true, QStringLiteral("pat"),
            QLatin1String(proxyPassword));
        account->setUploadLimitSetting(AccountNetworkTransferLimitSetting::ManualLimit);
        account->setUploadLimit(77);
        account->setSkipE2eeMetadataChecksumValidation(true);
        AccountManager::instance()->addAccount(account);
        // The manager gives the id when the account is added, and the first one in an empty list
        // gets 0. The settings group and the keychain key below both depend on that id.
        QCOMPARE(account->id(), QStringLiteral("0"));

        // The spy has to exist before save() is called, or the signal could be missed. Waiting for
        // it matters because the keychain is written asynchronously, and the keychain reads below
        // need the finished entry.
        QSignalSpy persisted(account->credentials(), &AbstractCredentials::credentialsPersisted);
        AccountManager::instance()->save();
        QVERIFY(waitFor(persisted));

        QSettings settings(_folders.settingsFile(), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Accounts"));
        QCOMPARE(settings.value(QStringLiteral("version")).toInt(), 13);
        settings.beginGroup(QStringLiteral("0"));
        // The version appears twice in the file: once for the whole Accounts group, checked above,
        // and once inside the account's own group, checked here. restoreOutcomes() shows that a
        // restore looks at both.
        const QVariantMap expected{
            {QStringLiteral("version"), 13},
            {QStringLiteral("url"), _server->url().toString()},
            {QStringLiteral("dav_user"), QStringLiteral("alice")},
            {QStringLiteral("displayName"), QStringLiteral("Alice A.")},
            {QStringLiteral("authType"), QStringLiteral("webflow")},
            {QStringLiteral("webflow_user"), QStringLiteral("alice")},
            {QStringLiteral("networkProxyHostName"), QStringLiteral("proxy.example")},
            {QStringLiteral("networkProxyPort"), 3128},
            {QStringLiteral("networkProxyNeedsAuth"), true},
            {QStringLiteral("networkProxyUser"), QStringLiteral("pat")},
            {QStringLiteral("networkUploadLimitSetting"), 1},
            {QStringLiteral("networkUploadLimit"), 77},
            {QStringLiteral("skipE2eeMetadataChecksumValidation"), true},
            {QStringLiteral("desktopEnterpriseChannel"), QStringLiteral("invalid")},
        };
        // Both sides are compared as strings because an INI file holds text: the port 3128 comes
        // back as "3128" and true as "true".
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            QCOMPARE(settings.value(it.key()).toString(), it.value().toString());
        }
        settings.endGroup();

        // The secrets are in the keychain only.
        const QByteArray text = _folders.settingsText();
        // Each secret is searched for in three forms, plain, base64 and percent-encoded, since a
        // value that was merely encoded would still be readable from the file.
        for (const QByteArray secret : {QByteArray(aliceAppPassword), QByteArray(proxyPassword)}) {
            QVERIFY(!text.contains(secret));
            QVERIFY(!text.contains(secret.toBase64()));
            QVERIFY(!text.contains(QUrl::toPercentEncoding(QString::fromLatin1(secret))));
        }
        QByteArray stored;
        // The two secrets have differently built keys. The proxy password hangs on user, host and
        // port with a suffix, while the app password below is found by server URL, user and
        // account id.
        QCOMPARE(readKeychain(account->userIdAtHostWithPort() + QStringLiteral("_proxy_password"), &stored), QKeychain::NoError);
        QCOMPARE(stored, QByteArray(proxyPassword));
        QCOMPARE(readKeychain(AbstractCredentials::keychainKey(_server->url().toString(), QStringLiteral("alice"), QStringLiteral("0")), &stored),
            QKeychain::NoError);
        QCOMPARE(stored, QByteArray(aliceAppPassword));

        // The next start.
        AccountManager::instance()->shutdown();
        // Drops the test's own reference too, so that the account examined after the restore is
        // built from the file and the keychain and is not this object living on.
        account.reset();
        QCOMPARE(AccountManager::instance()->restore(true), AccountManager::AccountsRestoreSuccess);
        QCOMPARE(registeredIds(), QStringList{QStringLiteral("0")});
        const AccountStatePtr restored = AccountManager::instance()->accounts().first();
        const AccountPtr again = restored->account();
        QCOMPARE(again->url(), _server->url());
        QCOMPARE(again->davDisplayName(), QStringLiteral("Alice A."));
        QCOMPARE(again->credentials()->authType(), QStringLiteral("webflow"));
        QCOMPARE(again->proxyHostName(), QStringLiteral("proxy.example"));
        QCOMPARE(again->uploadLimitSetting(), AccountNetworkTransferLimitSetting::ManualLimit);
        QCOMPARE(again->uploadLimit(), 77u);
        QVERIFY(again->skipE2eeMetadataChecksumValidation());
        // The keychain answers later than restore() returns, so the password is polled for and not
        // compared at once.
        QTRY_COMPARE_WITH_TIMEOUT(again->proxyPassword(), QLatin1String(proxyPassword), 20000);
        // The app password comes from the keychain, and the account connects with it.
        QTRY_COMPARE_WITH_TIMEOUT(restored->state(), AccountState::Connected, 20000);
        QCOMPARE(again->credentials()->password(), QLatin1String(aliceAppPassword));
    }

    // Each row gives the settings text, whether a legacy import may be tried, and what must come
    // of it: the result, whether the list was announced, the registered ids and the next free id.
    // The result travels as an int, so the enum needs no metatype.
    void restoreOutcomes_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("listInitialized");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QString>("freeId");

        const QUrl url(QStringLiteral("http://127.0.0.1:1"));
        // With no settings at all and the legacy import allowed, the list is not announced as
        // initialized. The same empty settings with the import switched off, two rows below, do
        // announce it.
        QTest::newRow("nothing, no legacy client") << QByteArray() << true << int(AccountManager::AccountsNotFound) << false << QStringList()
                                                   << QStringLiteral("0");
        QTest::newRow("empty group with version") << QByteArray("[Accounts]\nversion=13\n") << true << int(AccountManager::AccountsNotFound)
                                                  << true << QStringList() << QStringLiteral("0");
        QTest::newRow("nothing, legacy not wanted") << QByteArray() << false << int(AccountManager::AccountsNotFound) << true << QStringList()
                                                    << QStringLiteral("0");
        // The group version 14 is higher than the 13 that save() writes, so none of the accounts
        // in it is loaded, although account 0 itself is well formed. The result still counts as a
        // success with skipped accounts.
        QTest::newRow("whole group too new") << "[Accounts]\nversion=14\n" + accountGroup(QStringLiteral("0"), url) << true
                                             << int(AccountManager::AccountsRestoreSuccessWithSkipped) << true << QStringList()
                                             << QStringLiteral("0");
        // Account 0 carries version 14 and is skipped, account 1 has no URL and is not registered,
        // and account 2 loads. The next free id is 1: the skipped 0 stays taken, so a new account
        // cannot overwrite its settings, while the unusable 1 may be given out.
        QTest::newRow("too new, no url, valid")
            << "[Accounts]\nversion=13\n" + accountGroup(QStringLiteral("0"), url, "0\\version=14\n") + "1\\dav_user=bob\n"
                + accountGroup(QStringLiteral("2"), url)
            << true << int(AccountManager::AccountsRestoreSuccessWithSkipped) << true << QStringList{QStringLiteral("2")} << QStringLiteral("1");
        // Only id 5 is in use and the free id is still 0, so the search starts from the bottom and
        // does not count on from the highest id.
        QTest::newRow("valid") << "[Accounts]\nversion=13\n" + accountGroup(QStringLiteral("5"), url) << true
                               << int(AccountManager::AccountsRestoreSuccess) << true << QStringList{QStringLiteral("5")} << QStringLiteral("0");
    }

    void restoreOutcomes()
    {
        QFETCH(QByteArray, settings);
        QFETCH(bool, legacy);
        QFETCH(int, result);
        QFETCH(bool, listInitialized);
        QFETCH(QStringList, ids);
        QFETCH(QString, freeId);

        _folders.writeSettings(settings);
        // The announcement is made while restore() runs, so the spy must be in place before the
        // call. init() has already removed the legacy file, which leaves rows that allow an import
        // with no file there to import.
        QSignalSpy initialized(AccountManager::instance(), &AccountManager::accountListInitialized);
        QCOMPARE(int(AccountManager::instance()->restore(legacy)), result);
        QCOMPARE(!initialized.isEmpty(), listInitialized);
        QCOMPARE(registeredIds(), ids);
        QCOMPARE(AccountManager::instance()->generateFreeAccountId(), freeId);
    }

    // Older versions kept proxy and bandwidth settings globally and used "http" accounts.
    void olderSettingsAreCarriedOverIntoTheAccount()
    {
        // The upload setting -2 gives way to the global [BWLimit] values: useUploadLimit=1 turns
        // into ManualLimit and uploadLimit=42 into a limit of 42. The download setting -1 has no
        // global value beside it and ends as NoLimit, which is stored as 0.
        _folders.writeSettings("[Accounts]\nversion=13\n"
                               "0\\url=http://127.0.0.1:1\n0\\dav_user=alice\n0\\http_user=alice\n0\\http_extra=x\n"
                               "0\\networkUploadLimitSetting=-2\n0\\networkDownloadLimitSetting=-1\n"
                               "[BWLimit]\nuseUploadLimit=1\nuploadLimit=42\n"
                               "[Proxy]\ntype=3\nhost=old-proxy\nport=8080\n");
        QCOMPARE(AccountManager::instance()->restore(true), AccountManager::AccountsRestoreSuccess);
        const AccountPtr account = AccountManager::instance()->accounts().first()->account();
        // The "http" account becomes a webflow one, and its http_ keys move to the webflow_
        // prefix: http_extra=x is found again as webflow_extra.
        QCOMPARE(account->credentials()->authType(), QStringLiteral("webflow"));
        QCOMPARE(account->settingsMap().value(QStringLiteral("webflow_extra")).toString(), QStringLiteral("x"));
        QCOMPARE(account->credentials()->user(), QStringLiteral("alice"));
        QCOMPARE(account->uploadLimitSetting(), AccountNetworkTransferLimitSetting::ManualLimit);
        QCOMPARE(account->uploadLimit(), 42u);
        QCOMPARE(account->downloadLimitSetting(), AccountNetworkTransferLimitSetting::NoLimit);

        // Opened after the restore, because the restore itself writes back to the file: the
        // converted limit replaces the old number, and the global keys that were carried over are
        // gone.
        QSettings settings(_folders.settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/networkDownloadLimitSetting")).toInt(), 0);
        for (const char *key : {"BWLimit/useUploadLimit", "BWLimit/uploadLimit", "Proxy/type", "Proxy/host", "Proxy/port"}) {
            QVERIFY2(!settings.contains(QLatin1String(key)), key);
        }
    }

    // The answer is the text of the button to click, except for "untick 4", which stands for
    // clearing the second box and then pressing OK. The forced row leaves it empty because no
    // window is to appear.
    void legacyImport_data()
    {
        QTest::addColumn<QStringList>("legacyIds");
        QTest::addColumn<bool>("forced");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("imported");

        QTest::newRow("one, imported") << QStringList{QStringLiteral("3")} << false << QStringLiteral("Import")
                                       << int(AccountManager::AccountsRestoreSuccessFromLegacyVersion) << 1;
        QTest::newRow("one, skipped") << QStringList{QStringLiteral("3")} << false << QStringLiteral("Skip")
                                      << int(AccountManager::AccountsNotFound) << 0;
        QTest::newRow("two, one ticked") << QStringList{QStringLiteral("3"), QStringLiteral("4")} << false << QStringLiteral("untick 4")
                                         << int(AccountManager::AccountsRestoreSuccessFromLegacyVersion) << 1;
        QTest::newRow("two, cancelled") << QStringList{QStringLiteral("3"), QStringLiteral("4")} << false << QStringLiteral("Cancel")
                                        << int(AccountManager::AccountsNotFound) << 0;
        QTest::newRow("two, forced") << QStringList{QStringLiteral("3"), QStringLiteral("4")} << true << QString()
                                     << int(AccountManager::AccountsRestoreSuccessFromLegacyVersion) << 2;
    }

    // Prepares the answer to the import question, then runs the restore and checks what was
    // imported. One legacy account leads to a plain message box, several lead to a dialog with a
    // check box for each.
    void legacyImport()
    {
        QFETCH(QStringList, legacyIds);
        QFETCH(bool, forced);
        QFETCH(QString, answer);
        QFETCH(int, result);
        QFETCH(int, imported);

        writeLegacyFile(legacyIds);
        AccountManager::instance()->setForceLegacyImport(forced);

        // The window is shown and answered while restore() is still running, so the handler has to
        // be set up before that call. This flag, read afterwards, tells whether a window came up
        // at all.
        bool asked = false;
        if (legacyIds.size() == 1) {
            whenWindowShows<QMessageBox>([&](QMessageBox *box) {
                asked = true;
                QCOMPARE(box->windowTitle(), QStringLiteral("Legacy import"));
                QCOMPARE(box->text(), QStringLiteral("An account was detected from a legacy desktop client.\nShould the account be imported?"));
                clickButton(box, answer);
            });
        } else {
            whenWindowShows<LegacyAccountSelectionDialog>([&](LegacyAccountSelectionDialog *dialog) {
                asked = true;
                const auto boxes = dialog->findChildren<QCheckBox *>();
                QCOMPARE(boxes.size(), 2);
                // The label joins the display name written by writeLegacyFile() and the server
                // URL, so the boxes can be told apart even though the accounts share user and
                // server.
                QCOMPARE(boxes[0]->text(), QStringLiteral("Alice 3 - ") + _server->url().toString());
                QVERIFY(boxes[0]->isChecked() && boxes[1]->isChecked());
                if (answer == QLatin1String("untick 4")) {
                    // Without a position the click would land in the middle of the widget, which a
                    // layout may stretch well past the box and its label. Five pixels from the
                    // left edge, at half height, it hits the box itself.
                    QTest::mouseClick(boxes[1], Qt::LeftButton, {}, QPoint(5, boxes[1]->height() / 2));
                    QCOMPARE(dialog->selectedAccountIds(), QStringList{QStringLiteral("3")});
                    clickButton(dialog, QStringLiteral("OK"));
                } else {
                    clickButton(dialog, answer);
                }
            });
        }

        QCOMPARE(int(AccountManager::instance()->restore(true)), result);
        QCOMPARE(asked, !forced);
        QCOMPARE(AccountManager::instance()->accounts().size(), imported);
        if (imported > 0) {
            // The legacy ids are not kept, the legacy client's version is.
            QCOMPARE(AccountManager::instance()->accounts().first()->account()->id(), QStringLiteral("0"));
            QCOMPARE(ConfigFile().clientPreviousVersionString(), QStringLiteral("3.16.4"));
            QVERIFY(ConfigFile().moveToTrash());
        }
        // The migration counts as having passed the accounts phase in every row, including those
        // where the user skipped or cancelled the import.
        QCOMPARE(ConfigFile::migrationPhase() >= ConfigFile::MigrationAccounts, true);
    }

    void removingAndDeletingAnAccount_data()
    {
        QTest::addColumn<bool>("deleting");
        QTest::newRow("remove") << false;
        QTest::newRow("delete") << true;
    }

    // Both ways take the account out of the manager and the settings and send the same two signals
    // in the same order. Only deleting also removes the cookie file and the keychain entry and
    // asks the server to drop the app password.
    void removingAndDeletingAnAccount()
    {
        QFETCH(bool, deleting);
        // This reference keeps the account object alive after the manager has let go of it, so its
        // cookie path can still be asked for at the end.
        const AccountPtr account = webflowAccount(_server->url());
        AccountState *state = AccountManager::instance()->addAccount(account);
        QSignalSpy persisted(account->credentials(), &AbstractCredentials::credentialsPersisted);
        AccountManager::instance()->save();
        // The credentials must really be stored before the removal, or a missing keychain entry
        // afterwards would prove nothing.
        QVERIFY(waitFor(persisted));
        QVERIFY(QFileInfo::exists(account->cookieJarPath()));

        QStringList order;
        auto *manager = AccountManager::instance();
        QMetaObject::Connection a = connect(manager, &AccountManager::accountSyncConnectionRemoved, this, [&] { order << QStringLiteral("sync"); });
        QMetaObject::Connection b = connect(manager, &AccountManager::accountRemoved, this, [&] { order << QStringLiteral("removed"); });
        if (deleting) {
            manager->deleteAccount(state);
        } else {
            manager->removeAccountState(state);
        }
        // The lambdas capture the local list by reference, but their context object is the test
        // itself, which lives on. Left connected, they would write to a dead list when a later
        // test removes an account.
        disconnect(a);
        disconnect(b);

        QCOMPARE(order, (QStringList{QStringLiteral("sync"), QStringLiteral("removed")}));
        QVERIFY(manager->accounts().isEmpty());
        QSettings settings(_folders.settingsFile(), QSettings::IniFormat);
        QVERIFY(!settings.contains(QStringLiteral("Accounts/0/url")));
        QCOMPARE(QFileInfo::exists(account->cookieJarPath()), !deleting);
        const QString passwordKey = AbstractCredentials::keychainKey(_server->url().toString(), QStringLiteral("alice"), QStringLiteral("0"));
        // The keychain entry and the request to the server go after the call has returned, so the
        // delete row polls for both.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(passwordKey) == QKeychain::EntryNotFound, deleting, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(_server->requests("DELETE", QStringLiteral("/ocs/v2.php/core/apppassword")).isEmpty(), !deleting, 20000);
    }

    // Accounts are restored before the tray exists; their lock errors still
    // reach the manager, which the program joins to the tray.
    void lockErrorsReachTheManager()
    {
        _folders.writeSettings("[Accounts]\nversion=13\n" + accountGroup(QStringLiteral("0"), _server->url()));
        QCOMPARE(AccountManager::instance()->restore(false), AccountManager::AccountsRestoreSuccess);
        QSignalSpy shown(AccountManager::instance(), &AccountManager::lockFileError);
        // The signal is emitted by hand on the restored account, so no locked file is needed. The
        // count is read straight afterwards without an event loop, so the manager has to pass the
        // signal on synchronously.
        emit AccountManager::instance()->accounts().first()->account()->lockFileError(QStringLiteral("locked"));
        QCOMPARE(shown.count(), 1);
        QCOMPARE(shown.first().first().toString(), QStringLiteral("locked"));
    }

    // The second column is the user name of the account that must be found; an empty one means
    // that the query must match no account.
    void accountsAreFoundByUserId_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("found");
        QTest::newRow("no port in the query") << QStringLiteral("alice@127.0.0.1") << QStringLiteral("alice");
        QTest::newRow("with the port") << QStringLiteral("alice@127.0.0.1:8080") << QStringLiteral("alice");
        // Bob's URL names no port, and a query that spells out the https default 443 does not
        // match it. Alice's port 8080 is in her URL, and she is found with and without it in the
        // query.
        QTest::newRow("the default https port") << QStringLiteral("bob@example.invalid:443") << QString();
        // Carol's URL is set with the umlaut in its host name, while the query uses the ASCII form
        // of that name, so the lookup has to treat the two as one host.
        QTest::newRow("IDNA host") << QStringLiteral("carol@xn--bcher-kva.invalid") << QStringLiteral("carol");
        QTest::newRow("case matters") << QStringLiteral("Alice@127.0.0.1") << QString();
    }

    void accountsAreFoundByUserId()
    {
        QFETCH(QString, query);
        QFETCH(QString, found);
        // Writing std::pair without template arguments turns the literals into plain char
        // pointers. The three pairs thus have one type despite their different lengths, which the
        // list in braces requires.
        for (const auto &[user, url] : {std::pair{"alice", "http://127.0.0.1:8080"}, std::pair{"bob", "https://example.invalid"},
                 std::pair{"carol", "https://bücher.invalid"}}) {
            auto account = AccountManager::createAccount();
            account->setUrl(QUrl(QString::fromUtf8(url)));
            account->setDavUser(QLatin1String(user));
            account->setCredentials(new DummyCredentials);
            AccountManager::instance()->addAccount(account);
        }
        const AccountStatePtr state = AccountManager::instance()->accountFromUserId(query);
        // A null state is turned into an empty user name, so the rows without a match go through
        // the same comparison as the others.
        QCOMPARE(state ? state->account()->davUser() : QString(), found);
    }
};

HALVIK_TEST_MAIN(TestAccountPersistence)
#include "test_account_persistence.moc"
