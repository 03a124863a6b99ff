// The account's identity, names and URLs, its server version gates, its
// credential settings and its lifetime: an account ends with the last outside
// reference, taking its credentials along.
#include "libsync/account/account.h"
#include "libsync/account/creds/dummycredentials.h"
#include "libsync/e2e/clientsideencryption.h"
#include "testutils/accountfixture.h"
#include "testutils/testmain.h"

#include <QtCore/QVariantMap>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;

// Sets single properties on freshly created accounts and checks what follows from them: addresses,
// names, version gates, settings and signals. No server is started, since these values depend on
// the account's own state alone. Most checks are driven by tables, where a _data slot fills the
// rows and the slot of the same name runs once per row. The last two tests are about ownership and
// use QPointer guards, which turn null on deletion without keeping the object alive; there the
// order in which references are dropped is what is being tested.
class TestAccountIdentityAndUrls : public QObject
{
    Q_OBJECT

private slots:
    void publicShareLink_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("isShareLink");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("davUser");
        QTest::addColumn<QString>("davPathRoot");

        // The token moves from the path into the user part of the URL and also becomes the DAV
        // user; the rest of the path, index.php included, is dropped.
        QTest::newRow("share link") << "https://cloud.example.org/index.php/s/AbC123" << true
                                    << "https://AbC123@cloud.example.org" << "AbC123" << "/public.php/webdav";
        // Scheme and port survive the rewriting, and the link is recognised without index.php too.
        QTest::newRow("share link with port over http") << "http://host:8080/s/tok" << true << "http://tok@host:8080" << "tok"
                                                        << "/public.php/webdav";
        // The token has to be the last segment. With anything behind it the address counts as an
        // ordinary server and stays as it was entered.
        QTest::newRow("segment after the token") << "https://cloud.example.org/s/AbC123/more" << false
                                                 << "https://cloud.example.org/s/AbC123/more" << "" << "/remote.php/dav/files/";
        QTest::newRow("plain server") << "https://cloud.example.org/brimvale" << false << "https://cloud.example.org/brimvale" << ""
                                      << "/remote.php/dav/files/";
    }

    void publicShareLink()
    {
        QFETCH(QString, input);
        QFETCH(bool, isShareLink);
        QFETCH(QString, url);
        QFETCH(QString, davUser);
        QFETCH(QString, davPathRoot);

        auto account = Account::create();
        account->setUrl(QUrl(input));
        QCOMPARE(account->isPublicShareLink(), isShareLink);
        QCOMPARE(account->url().toString(), url);
        QCOMPARE(account->davUser(), davUser);
        // An ordinary server has the DAV user at the end of the root; it is empty here, as neither
        // user nor credentials are set. For a share link the token is the DAV user but not part of
        // the path.
        QCOMPARE(account->davPathRoot(), davPathRoot + (isShareLink ? QString() : davUser));
        if (isShareLink) {
            // The address as entered must remain available, because url() now returns the
            // rewritten form.
            QCOMPARE(account->publicShareLinkUrl(), QUrl(input));
            QCOMPARE(account->prettyName(), QStringLiteral("Public Share Link"));
            // The old private link is built on the URL as the user gave it.
            QVERIFY(account->deprecatedPrivateLinkUrl("42").toString().startsWith(input));
        }
    }

    void davUrlKeepsPathAndPort()
    {
        auto account = Account::create();
        // The closing slash is deliberate: joining it with a path that starts with a slash must
        // not give two in a row.
        account->setUrl(QUrl(QStringLiteral("https://cloud.example.org:8443/sub/dir/")));
        account->setDavUser(QStringLiteral("alice"));
        QCOMPARE(account->davUrl().toString(), QStringLiteral("https://cloud.example.org:8443/sub/dir/remote.php/dav/files/alice/"));
        // Relative to the account's URL, so /sub/dir is missing here while davUrl() above contains
        // it.
        QCOMPARE(account->davPath(), QStringLiteral("/remote.php/dav/files/alice/"));
        QCOMPARE(account->deprecatedPrivateLinkUrl("123").toString(), QStringLiteral("https://cloud.example.org:8443/sub/dir/index.php/f/123"));
    }

    // Ports 443 and 80 are left out of the names and 8443 is kept. The path of the URL does not
    // appear in them either.
    void namesAndPortSuffix_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("shortcutName");

        QTest::newRow("port 8443") << "https://h.example:8443" << "login@h.example:8443" << "h.example:8443 - Alice";
        QTest::newRow("port 443") << "https://h.example:443" << "login@h.example" << "h.example - Alice";
        QTest::newRow("port 80") << "http://h.example:80" << "login@h.example" << "h.example - Alice";
        QTest::newRow("no port") << "https://h.example/path" << "login@h.example" << "h.example - Alice";
    }

    void namesAndPortSuffix()
    {
        QFETCH(QString, url);
        QFETCH(QString, displayName);
        QFETCH(QString, shortcutName);

        auto account = Account::create();
        account->setUrl(QUrl(url));
        // User id, login name and display name are all different, so each check below shows which
        // of the three a name is made from.
        account->setDavUser(QStringLiteral("a.smith"));
        account->setCredentials(new AccountTest::PromptlessHttpCredentials(QStringLiteral("login"), QStringLiteral("pw")));
        account->setDavDisplayName(QStringLiteral("Alice"));
        QCOMPARE(account->displayName(), displayName);
        QCOMPARE(account->userIdAtHostWithPort(), displayName.replace(QStringLiteral("login@"), QStringLiteral("a.smith@")));
        QCOMPARE(account->shortcutName(), shortcutName);
        QCOMPARE(account->userFromCredentials(), QStringLiteral("login"));
    }

    // The login name stands in for the user id until one is set; with neither, the result is
    // empty. The pretty name falls back in the same way.
    void davUserFallsBackToCredentials()
    {
        auto account = Account::create();
        QCOMPARE(account->davUser(), QString());
        account->setCredentials(new AccountTest::PromptlessHttpCredentials(QStringLiteral("login"), QStringLiteral("pw")));
        QCOMPARE(account->davUser(), QStringLiteral("login"));
        QCOMPARE(account->prettyName(), QStringLiteral("login"));
        account->setDavUser(QStringLiteral("uid"));
        QCOMPARE(account->davUser(), QStringLiteral("uid"));
    }

    void nameSignals()
    {
        auto account = Account::create();
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        QSignalSpy pretty(account.data(), &Account::prettyNameChanged);
        QSignalSpy display(account.data(), &Account::accountChangedDisplayName);

        account->setDavUser(QStringLiteral("u"));
        QCOMPARE(saved.count(), 1);
        // The signal carries the shared pointer, so a receiver can tell which account wants to be
        // saved.
        QCOMPARE(saved.first().first().value<AccountPtr>(), account);
        QCOMPARE(pretty.count(), 1);
        account->setDavUser(QStringLiteral("u"));
        // Setting the same user id again must neither cause another save nor announce a new name.
        QCOMPARE(saved.count(), 1);
        QCOMPARE(pretty.count(), 1);

        // The display name announces itself even when unchanged.
        account->setDavDisplayName(QStringLiteral("D"));
        account->setDavDisplayName(QStringLiteral("D"));
        QCOMPARE(display.count(), 2);
        // One from the user id and two from the display name, set twice.
        QCOMPARE(pretty.count(), 3);
    }

    void serverVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("expected");

        QTest::newRow("four parts") << "28.0.3.1" << Account::makeServerVersion(28, 0, 3);
        QTest::newRow("major only") << "28" << Account::makeServerVersion(28, 0, 0);
        QTest::newRow("empty") << "" << 0;
        // A part that is not a number counts as zero and does not spoil the ones after it: x.2
        // becomes 0.2.0.
        QTest::newRow("non-numeric major") << "x.2" << Account::makeServerVersion(0, 2, 0);
        // The empty middle part keeps its place as zero. If it were skipped, the 4 would slip into
        // the minor position and give 30.4.0.
        QTest::newRow("empty parts kept") << "30..4" << Account::makeServerVersion(30, 0, 4);
    }

    void serverVersion()
    {
        QFETCH(QString, version);
        QFETCH(int, expected);
        auto account = Account::create();
        account->setServerVersion(version);
        QCOMPARE(account->serverVersionInt(), expected);
    }

    // Most rows sit at a point where a gate changes: unsupported ends at 20.0.0, the prefill gates
    // open at 24.0.0, the mount root at 28.0.3 and the older checksum header ends at 32.0.0.
    // Secure file drop is off at 24.0.0 and on at 26.0.0.
    void versionGates_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("unsupported");
        QTest::addColumn<bool>("prefill");
        QTest::addColumn<bool>("secureFileDrop");
        QTest::addColumn<bool>("mountRoot");
        QTest::addColumn<bool>("legacyChecksum");

        // An unknown version is no uniform case: it is not reported as unsupported and has secure
        // file drop, yet lacks prefill and the mount root property.
        QTest::newRow("unknown") << "" << false << false << true << false << true;
        QTest::newRow("19.9.9") << "19.9.9" << true << false << false << false << true;
        QTest::newRow("20.0.0") << "20.0.0" << false << false << false << false << true;
        QTest::newRow("24.0.0") << "24.0.0" << false << true << false << false << true;
        QTest::newRow("26.0.0") << "26.0.0" << false << true << true << false << true;
        // Together with the next row this shows that the patch number counts: 28.0.2 is still
        // without the property.
        QTest::newRow("28.0.2") << "28.0.2" << false << true << true << false << true;
        QTest::newRow("28.0.3") << "28.0.3" << false << true << true << true << true;
        QTest::newRow("31.9.9") << "31.9.9" << false << true << true << true << true;
        QTest::newRow("32.0.0") << "32.0.0" << false << true << true << true << false;
    }

    void versionGates()
    {
        QFETCH(QString, version);
        auto account = Account::create();
        account->setServerVersion(version);
        QTEST(account->serverVersionUnsupported(), "unsupported");
        QTEST(account->isUsernamePrefillSupported(), "prefill");
        // Shares the column with the line above because both gates open at the same version;
        // should one of them move, it needs a column of its own.
        QTEST(account->isChecksumRecalculateRequestSupported(), "prefill");
        QTEST(account->secureFileDropSupported(), "secureFileDrop");
        QTEST(account->serverHasMountRootProperty(), "mountRoot");
        QTEST(account->bulkUploadNeedsLegacyChecksumHeader(), "legacyChecksum");
        // A fixed number that holds for every row, whatever version the server has.
        QCOMPARE(account->checksumRecalculateServerVersionMinSupportedMajor(), 24);
    }

    // The gates of servers older than the supported ones, at their edges; an
    // unknown version counts as the oldest.
    void olderServerGates_data()
    {
        // This first column is negative, true for servers that are too old, whereas the other
        // three turn true once the feature exists.
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("noInvalidFilenamePattern");
        QTest::addColumn<bool>("usersAndGroups");
        QTest::addColumn<bool>("shareTypes");
        QTest::addColumn<bool>("loginFlowV2");

        QTest::newRow("unknown") << "" << true << false << false << false;
        QTest::newRow("8.0.9") << "8.0.9" << true << false << false << false;
        // Each gate is tested from both sides: 8.0.9 and 8.1.0 for the filename pattern, 9.9.9 and
        // 10.0.0 for share types, 15.9.9 and 16.0.0 for the login flow.
        QTest::newRow("8.1.0") << "8.1.0" << false << false << false << false;
        QTest::newRow("8.2.0") << "8.2.0" << false << true << false << false;
        QTest::newRow("9.9.9") << "9.9.9" << false << true << false << false;
        QTest::newRow("10.0.0") << "10.0.0" << false << true << true << false;
        QTest::newRow("15.9.9") << "15.9.9" << false << true << true << false;
        QTest::newRow("16.0.0") << "16.0.0" << false << true << true << true;
    }

    void olderServerGates()
    {
        QFETCH(QString, version);
        auto account = Account::create();
        account->setServerVersion(version);
        QTEST(account->serverPredatesInvalidFilenamePattern(), "noInvalidFilenamePattern");
        QTEST(account->serverSharesWithUsersAndGroups(), "usersAndGroups");
        QTEST(account->serverListsShareTypes(), "shareTypes");
        QTEST(account->serverOffersLoginFlowV2(), "loginFlowV2");
    }

    void serverVersionChangedOnce()
    {
        auto account = Account::create();
        QSignalSpy spy(account.data(), &Account::serverVersionChanged);
        account->setServerVersion(QStringLiteral("30.0.1"));
        account->setServerVersion(QStringLiteral("30.0.1"));
        QCOMPARE(spy.count(), 1);
        // Argument 1 is the previous version, empty because none was set before, and argument 2
        // the new one.
        QCOMPARE(spy.first().at(1).toString(), QString());
        QCOMPARE(spy.first().at(2).toString(), QStringLiteral("30.0.1"));
    }

    void credentialSettings()
    {
        auto account = Account::create();
        QVariantMap map;
        // Stored without the prefix of a credential type, so that the fallback can be seen further
        // down.
        map.insert(QStringLiteral("user"), QStringLiteral("bare"));
        account->setSettingsMap(map);
        // Without credentials nothing is read or written.
        QVERIFY(!account->credentialSetting(QStringLiteral("user")).isValid());
        account->setCredentialSetting(QStringLiteral("x"), 1);
        // The attempted write left no trace: without credentials there is no type to derive the
        // prefix from.
        QCOMPARE(account->settingsMap().size(), 1);

        account->setCredentials(new AccountTest::PromptlessHttpCredentials);
        // There is no http_user yet, so the entry without the prefix is used.
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), QStringLiteral("bare"));
        account->setCredentialSetting(QStringLiteral("user"), QStringLiteral("typed"));
        // Writing goes to the prefixed name only. The bare entry stays as it is, but from now on
        // the prefixed one wins when reading.
        QCOMPARE(account->settingsMap().value(QStringLiteral("http_user")).toString(), QStringLiteral("typed"));
        QCOMPARE(account->settingsMap().value(QStringLiteral("user")).toString(), QStringLiteral("bare"));
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), QStringLiteral("typed"));
    }

    void transferLimitSettings()
    {
        auto account = Account::create();
        QSignalSpy spy(account.data(), &Account::downloadLimitSettingChanged);
        account->setDownloadLimitSetting(AccountNetworkTransferLimitSetting::NoLimit);
        // A new account already has no limit, so setting the same value changes nothing and sends
        // no signal.
        QCOMPARE(spy.count(), 0);
        account->setDownloadLimitSetting(AccountNetworkTransferLimitSetting::LegacyGlobalLimit);
        // The legacy value is not kept but turned into NoLimit. The signal still comes, although
        // the stored value is the same before and after.
        QCOMPARE(account->downloadLimitSetting(), AccountNetworkTransferLimitSetting::NoLimit);
        QCOMPARE(spy.count(), 1);
        QSignalSpy up(account.data(), &Account::uploadLimitSettingChanged);
        account->setUploadLimitSetting(AccountNetworkTransferLimitSetting::ManualLimit);
        account->setUploadLimitSetting(AccountNetworkTransferLimitSetting::ManualLimit);
        QCOMPARE(up.count(), 1);
        // Pins the number behind the value, so that reordering the enumeration would be noticed.
        QCOMPARE(int(account->uploadLimitSetting()), 1);
    }

    // The account's own members hold it weakly: dropping the last outside
    // reference frees the account, its credentials and its access manager.
    void lastReferenceFreesAccount()
    {
        QPointer<Account> accountGuard;
        QPointer<AbstractCredentials> credGuard;
        QPointer<QNetworkAccessManager> namGuard;
        {
            auto account = Account::create();
            account->setUrl(QUrl(QStringLiteral("https://example.org")));
            auto *cred = new AccountTest::PromptlessHttpCredentials(QStringLiteral("u"), QStringLiteral("p"));
            account->setCredentials(cred);
            // Uses the encryption object once and gets the account back from it; the reference
            // returned here is temporary and must not be what keeps the account alive.
            QCOMPARE(account->e2e()->account(), account);
            accountGuard = account.data();
            credGuard = cred;
            namGuard = account->networkAccessManager();
        }
        // Checked directly after the block, without running the event loop: account and
        // credentials have to go with the last reference, unlike the access manager below.
        QVERIFY(accountGuard.isNull());
        QVERIFY(credGuard.isNull());
        QTRY_VERIFY(namGuard.isNull()); // through deleteLater
    }

    void replacedCredentialsAreDeleted()
    {
        auto account = Account::create();
        QPointer<AbstractCredentials> first = new DummyCredentials;
        account->setCredentials(first);
        QPointer<QNetworkAccessManager> firstNam = account->networkAccessManager();
        // A second owner of the access manager, standing in for a running job.
        auto keep = account->sharedNetworkAccessManager();
        account->setCredentials(new DummyCredentials);
        // The old credentials are deleted within setCredentials(), so pointers to them are invalid
        // once it returns.
        QVERIFY(first.isNull());
        // A job still holding the old manager keeps it alive.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The line above has carried out the deletions already scheduled, so a manager marked for
        // deletion too early would be gone by now.
        QVERIFY(!firstNam.isNull());
        // Drops the last owner; the manager is then deleted through the event loop, hence the wait
        // that follows.
        keep.reset();
        QTRY_VERIFY(firstNam.isNull());
    }
};

// The .moc file included below is generated from this source and needed because the Q_OBJECT class
// is not declared in a header.
HALVIK_TEST_GUILESS_MAIN(TestAccountIdentityAndUrls)
#include "test_account_identity_and_urls.moc"
