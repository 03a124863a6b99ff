// The installer updater's download over TLS from the development server: a
// newer version's installer is written as it arrives, must carry a good
// detached signature, and is copied into the settings folder with its keys;
// failures, refused addresses and names, installers already on disk, and
// wiping the update data.

#include "updaterfixture.h"

#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QCryptographicHash>

using namespace FRW;
using namespace UpdaterTest;

namespace {
// The using declaration makes updateInfo() public whatever access the base gives it, so a test can
// look at the parsed reply itself and not only at the state and the status text.
class Installer : public NSISUpdater
{
public:
    using NSISUpdater::NSISUpdater;
    using FRUpdater::updateInfo;
};

// The line is 32 bytes long, so the body is 2048 bytes. Tests that change a byte by index rely on
// it being longer than that index.
const QByteArray installerBytes = QByteArray("MZ installer of Halvik Zizir 35\n").repeated(64);
}

// Each test offers a version on the fixture's server, runs the updater against it and then
// compares what can be seen from outside: the final state, the requests the server got, the files
// in the settings folder and the keys in the settings. _f is shared by all tests, so each one
// counts on init() having reset it.
class TestInstallerDownload : public QObject
{
    Q_OBJECT

    Fixture _f;

    // Adds no separator, so it relies on configPath() ending in one.
    QString installerPath(const QString &name) const { return _f.configPath() + name; }
    // The files an update left in the settings folder, sorted by name as QDir does by default, so
    // that tests can compare the whole list. The pattern at the end uses a negative lookahead:
    // "update-1.download" is dropped, while "update-1.exe" or "z.msi" stays.
    QStringList configFiles() const
    {
        // Hidden files are listed too, so a leftover whose name begins with a dot would also make
        // the comparisons fail.
        QStringList names = QDir(_f.configDir).entryList(QDir::Files | QDir::Hidden);
        names.removeAll(QStringLiteral("halvik-vudav.cfg"));
        names.removeAll(QStringLiteral("halvik-vudav.cfg.lock"));
        // The running download's temporary file stays while the updater lives.
        return names.filter(QRegularExpression(QStringLiteral("^(?!update-.*\\.download$)")));
    }

private Q_SLOTS:
    void initTestCase() { _f.setUp(); }
    // Qt Test calls this before each test function and again before each data row, so rows do not
    // see the files and keys of the row before.
    void init() { _f.reset(); }
    // Runs even when a QVERIFY has ended the test early. A dialog left open would otherwise be
    // found by openWindow() in a later test.
    void cleanup() { closeAllWindows(); }

    void newerVersionIsDownloadedVerifiedAndRecorded()
    {
        const QUrl download = _f.publishInstaller(QStringLiteral("HalvikZizir-35.0.0.0.exe"), installerBytes);
        _f.offer(QStringLiteral("35.0.0.0"), QStringLiteral("Halvik Zizir 35"), QStringLiteral("https://h.example/get"), download);
        Installer updater(FRW::Updater::updateUrl());
        QSignalSpy announced(&updater, &FRUpdater::newUpdateAvailable);
        // The state is read inside the slot, at the moment of each signal, so the list shows the
        // path taken and not just the end. A skipped or repeated state would change the list.
        QList<int> states;
        connect(&updater, &FRUpdater::downloadStateChanged, this, [&] { states << updater.downloadState(); });

        updater.checkForUpdate();
        QVERIFY(settles(updater));
        QCOMPARE(states, (QList<int>{FRUpdater::Checking, FRUpdater::DownloadRunning, FRUpdater::ReadyToInstall}));
        // One announcement for one download, although the state changed three times. Argument 1 of
        // the signal is the text shown to the user.
        QCOMPARE(announced.size(), 1);
        QCOMPARE(announced.at(0).at(1).toString(), QStringLiteral("Halvik Zizir 35 available. Restart application to start the update."));

        // The installer and its signature, then the signature check before anything is recorded.
        QCOMPARE(_f.getPaths(), (QStringList{QStringLiteral("/update/"), QStringLiteral("/update/files/HalvikZizir-35.0.0.0.exe"),
                                    QStringLiteral("/update/files/HalvikZizir-35.0.0.0.exe.sig")}));
        const QString installer = installerPath(QStringLiteral("HalvikZizir-35.0.0.0.exe"));
        QFile file(installer);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), installerBytes);
        QVERIFY(QFile::exists(installer + QStringLiteral(".sig")));
        QCOMPARE(configFiles(), (QStringList{QStringLiteral("HalvikZizir-35.0.0.0.exe"), QStringLiteral("HalvikZizir-35.0.0.0.exe.sig")}));
        QCOMPARE(_f.setting(QStringLiteral("Updater/updateAvailable")).toString(), installer);
        QCOMPARE(_f.setting(QStringLiteral("Updater/updateTargetVersion")).toString(), QStringLiteral("35.0.0.0"));
        QCOMPARE(_f.setting(QStringLiteral("Updater/updateTargetVersionString")).toString(), QStringLiteral("Halvik Zizir 35"));
        // These are the three keys read above. A fourth would mean that an ordinary download had
        // also written an attempt or a managed key.
        QCOMPARE(_f.presentUpdaterKeys().size(), 3);

        // The verification is the system's trust check: one verify and one close call.
        const auto calls = platform::trustCalls();
        // A verify call of the Windows trust API allocates state that a later close call has to
        // free, hence the pair in this order. The first call must show no system dialog, check
        // revocation for the whole chain except the root, and return 0, which is success.
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls.at(0).stateAction, DWORD(WTD_STATEACTION_VERIFY));
        QCOMPARE(calls.at(0).uiChoice, DWORD(WTD_UI_NONE));
        QCOMPARE(calls.at(0).revocationChecks, DWORD(WTD_REVOKE_WHOLECHAIN));
        QCOMPARE(calls.at(0).provFlags, DWORD(WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT));
        QCOMPARE(calls.at(0).result, LONG(0));
        QCOMPARE(calls.at(1).stateAction, DWORD(WTD_STATEACTION_CLOSE));
    }

    // All four rows end in the same error. They differ in where they fail: "unsigned" when the
    // signature is fetched, the other three when the fetched signature is checked against the
    // file.
    void installersThatAreNotTrustedAreNotRecorded_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("unsigned") << "unsigned";
        QTest::newRow("signed with another key") << "otherKey";
        QTest::newRow("one byte altered") << "altered";
        QTest::newRow("signature of something else") << "otherSignature";
    }

    void installersThatAreNotTrustedAreNotRecorded()
    {
        QFETCH(QString, change);
        const QString path = QStringLiteral("/update/files/setup.exe");
        QByteArray served = installerBytes;
        // Signed before any change is made to the served bytes, so in the "altered" row the
        // signature is a genuine one for slightly different content.
        QByteArray signature = DevServer::UpdateServer::sign(installerBytes, _f.signingKey);
        if (change == QLatin1String("otherKey"))
            signature = DevServer::UpdateServer::sign(installerBytes, DevServer::UpdateServer::generateSigningKey().first);
        // Index 100 is the fifth byte of the fourth 32-byte line, the "n" of "installer". Flipping
        // its lowest bit makes it an "o" and keeps the length, so a check of the size alone would
        // not notice.
        if (change == QLatin1String("altered"))
            served[100] = char(served.at(100) ^ 1);
        if (change == QLatin1String("otherSignature"))
            signature = DevServer::UpdateServer::sign("something else", _f.signingKey);
        // The rows share one path. Taking the signature away first makes sure that the "unsigned"
        // row finds none, whatever was published there before.
        _f.updates.unpublish(path + QStringLiteral(".sig"));
        _f.updates.publish(path, served);
        if (change != QLatin1String("unsigned"))
            _f.updates.publish(path + QStringLiteral(".sig"), signature);
        _f.offer(QStringLiteral("35.0.0.0"), QStringLiteral("Zizir 35"), QStringLiteral("https://h.example/get"), _f.url(path));

        Installer updater(FRW::Updater::updateUrl());
        QSignalSpy announced(&updater, &FRUpdater::newUpdateAvailable);
        TestUtils::MessageCollector log;
        updater.checkForUpdate();
        QVERIFY(settles(updater));
        QCOMPARE(updater.downloadState(), int(FRUpdater::DownloadError));
        QCOMPARE(announced.size(), 0);
        // Neither the installer nor its signature may reach the settings folder, and no key may
        // point to them: the check comes before the copy and before the settings are written.
        QCOMPARE(configFiles(), QStringList());
        QCOMPARE(_f.presentUpdaterKeys(), QStringList());
        // The log message tells the two kinds of failure apart, which the state alone cannot do,
        // as it is DownloadError for both.
        QVERIFY(log.contains(change == QLatin1String("unsigned") ? QStringLiteral("Could not fetch the installer's signature:")
                                                                  : QStringLiteral("The downloaded installer is not signed by a trusted key")));
        QCOMPARE(updater.statusString(), QStringLiteral("Could not download update. Please open https://h.example/get to download the update manually."));
    }

    void builtInReleaseKeyDoesNotTrustOtherKeys()
    {
        platform::setTrustedReleaseKey(std::string());
        const QUrl download = _f.publishInstaller(QStringLiteral("setup.exe"), installerBytes);
        _f.offer(QStringLiteral("35.0.0.0"), QStringLiteral("Zizir 35"), QString(), download);
        Installer updater(FRW::Updater::updateUrl());
        updater.checkForUpdate();
        // The result is kept in a variable because a failing QVERIFY returns from the function at
        // once. The fixture's key has to be put back before that can happen.
        const bool settled = settles(updater);
        platform::setTrustedReleaseKey(_f.publicKey.toStdString());
        QVERIFY(settled);
        QCOMPARE(updater.downloadState(), int(FRUpdater::DownloadError));
        QCOMPARE(configFiles(), QStringList());
    }

    // Each address is offered as the download of a newer version, so only the address can be the
    // reason for the refusal. "%5C" decodes to a backslash and "%0A" to a line feed, which shows
    // that the decoded name is what counts. The row in capitals shows that the ending is compared
    // with case.
    void refusedAddressesAndNamesFetchNothing_data()
    {
        QTest::addColumn<QString>("address"); // BASE: the server's base URL
        QTest::newRow("http") << "http://127.0.0.1:1/update/files/setup.exe";
        QTest::newRow("backslash") << "BASE/update/files/..%5Csetup.exe";
        QTest::newRow("two dots") << "BASE/update/files/setup..exe";
        QTest::newRow("no installer ending") << "BASE/update/files/setup.sh";
        QTest::newRow("ending in capitals") << "BASE/update/files/setup.EXE";
        QTest::newRow("no file name") << "BASE/update/files/";
        QTest::newRow("control character") << "BASE/update/files/set%0Aup.msi";
    }

    void refusedAddressesAndNamesFetchNothing()
    {
        QFETCH(QString, address);
        // Strict mode parses the address without repairing it, and the check for validity proves
        // that the updater turns it down, not QUrl.
        const QUrl download(QString(address).replace(QStringLiteral("BASE"), QString::fromLatin1(_f.https.baseUrl())), QUrl::StrictMode);
        QVERIFY(download.isValid());
        _f.offer(QStringLiteral("35.0.0.0"), QStringLiteral("Zizir 35"), QStringLiteral("https://h.example/get"), download);
        Installer updater(FRW::Updater::updateUrl());
        updater.checkForUpdate();
        QVERIFY(settles(updater));
        QCOMPARE(updater.downloadState(), int(FRUpdater::DownloadError));
        // Only the update check itself reached the server: the refusal comes before any request
        // for the installer or its signature.
        QCOMPARE(_f.getPaths(), QStringList{QStringLiteral("/update/")});
        QCOMPARE(configFiles(), QStringList());
        // configFiles() sees the settings folder only. This looks in the fixture's own directory
        // as well, where a name with dots and a backslash might have put the file.
        QVERIFY(QDir(_f.dir.path()).entryList(QDir::Files).filter(QStringLiteral("setup")).isEmpty());
    }

    void downloadIsWrittenAsItArrives()
    {
        // The connection breaks after part of the body: what came is already on disk.
        const QByteArray big = QByteArray(4 << 20, 'x');
        const QUrl download = _f.publishInstaller(QStringLiteral("setup.exe"), big);
        _f.offer(QStringLiteral("35.0.0.0"), QStringLiteral("Zizir 35"), QString(), download);
        DevServer::Fault drop{"GET", QStringLiteral("/update/files/setup.exe")};
        // The body is 4194304 bytes and the connection drops after 1048576 of them, so the
        // download can neither complete nor fail before data has come.
        drop.dropAfterBytes = 1 << 20;
        _f.server.addFault(drop);
        Installer updater(FRW::Updater::updateUrl());
        updater.checkForUpdate();
        QVERIFY(settles(updater));
        QCOMPARE(updater.downloadState(), int(FRUpdater::DownloadError));
        // The temporary file is still open (unnamed until it is complete): find it among this process's descriptors.
        qint64 written = -1;
        // Linux lists the open descriptors of a process here as symbolic links. An unnamed file
        // has a link target that does not exist as a path, and QDir lists such links only with
        // QDir::System.
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QString &fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
            const QFileInfo link(fds.filePath(fd));
            // The added slash keeps a folder whose name merely begins like the settings folder
            // from matching. The size is asked through the descriptor's link, which leads to the
            // open file even though it has no name.
            if (link.symLinkTarget().startsWith(_f.configDir + QLatin1Char('/')))
                written = QFileInfo(fds.filePath(fd)).size();
        }
        // A size of -1 means that no open file was found in the settings folder, and 0 that
        // nothing had been written yet. The exact amount is left open, as some of the last bytes
        // may be lost with the connection.
        QVERIFY2(written > 0 && written < big.size(), qPrintable(QString::number(written)));
        QVERIFY(!QFile::exists(installerPath(QStringLiteral("setup.exe"))));
    }

    void failedDownloadNamesTheWebPageOfTheReply()
    {
        // This test publishes nothing under "gone.msi", so the request for it fails. The reply's
        // web page, not the failed download address, must be what the user is sent to, and as a
        // link when the text is asked for as HTML.
        _f.offer(QStringLiteral("35.0.0.0"), QStringLiteral("Zizir 35"), QStringLiteral("https://h.example/manual"), _f.url(QStringLiteral("/update/files/gone.msi")));
        Installer updater(FRW::Updater::updateUrl());
        updater.checkForUpdate();
        QVERIFY(settles(updater));
        QCOMPARE(updater.downloadState(), int(FRUpdater::DownloadError));
        QCOMPARE(updater.updateInfo().downloadUrl(), _f.url(QStringLiteral("/update/files/gone.msi")).toString());
        QCOMPARE(updater.statusString(FRUpdater::Html),
            QStringLiteral("Could not download update. Please open <a href='https://h.example/manual'>https://h.example/manual</a> to download the update manually."));
    }

    void repliesWithoutADownload_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("state");
        QTest::newRow("no version") << "" << int(FRUpdater::NoUpdate);
        QTest::newRow("equal version") << "34.0.0.0" << int(FRUpdater::NoUpdate);
        QTest::newRow("older version") << "33.0.0.9" << int(FRUpdater::NoUpdate);
    }

    void repliesWithoutADownload()
    {
        QFETCH(QString, version);
        QFETCH(int, state);
        // A signed installer is on offer in every row, so the version alone accounts for the
        // missing download.
        _f.offer(version, QStringLiteral("Zizir"), QString(), _f.publishInstaller(QStringLiteral("setup.exe"), installerBytes));
        Installer updater(FRW::Updater::updateUrl());
        updater.checkForUpdate();
        QVERIFY(settles(updater));
        QCOMPARE(updater.downloadState(), state);
        QCOMPARE(_f.getPaths(), QStringList{QStringLiteral("/update/")});
        QVERIFY(!openWindow(QStringLiteral("newVersionDialog")));
    }

    void newerVersionWithoutDownloadShowsTheDialog()
    {
        _f.offer(QStringLiteral("35.0.0.0"), QStringLiteral("Zizir 35"), QStringLiteral("https://h.example/get"), QUrl());
        Installer updater(FRW::Updater::updateUrl());
        updater.checkForUpdate();
        QWidget *dialog = nullptr;
        // The test waits for the dialog and not for a final state, because the state stays at
        // Checking when there is nothing to download. The macro repeats the assignment while
        // events run, so dialog holds the window once it is there.
        QTRY_VERIFY((dialog = openWindow(QStringLiteral("newVersionDialog"))));
        QCOMPARE(updater.downloadState(), int(FRUpdater::Checking));
        QCOMPARE(_f.getPaths(), QStringList{QStringLiteral("/update/")});
    }

    void installerOnDiskIsUsedOnlyWhenTrusted()
    {
        const QUrl download = _f.publishInstaller(QStringLiteral("setup.exe"), installerBytes);
        _f.offer(QStringLiteral("35.0.0.0"), QStringLiteral("Zizir 35"), QString(), download);

        // A signed installer already there: ready at once, nothing fetched, nothing written.
        QFile installer(installerPath(QStringLiteral("setup.exe")));
        QVERIFY(installer.open(QIODevice::WriteOnly));
        installer.write(installerBytes);
        installer.close();
        QFile signature(installerPath(QStringLiteral("setup.exe.sig")));
        QVERIFY(signature.open(QIODevice::WriteOnly));
        signature.write(DevServer::UpdateServer::sign(installerBytes, _f.signingKey));
        signature.close();
        {
            Installer updater(FRW::Updater::updateUrl());
            updater.checkForUpdate();
            QVERIFY(settles(updater));
            QCOMPARE(updater.downloadState(), int(FRUpdater::ReadyToInstall));
            // The only request is the update check. The state is ReadyToInstall although no key
            // was written, so here the state follows from the file and its signature on disk.
            QCOMPARE(_f.getPaths(), QStringList{QStringLiteral("/update/")});
            QCOMPARE(_f.presentUpdaterKeys(), QStringList());
        }

        // One that someone put there without a good signature is replaced by a download.
        QVERIFY(installer.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The signature file of the first half is still there but belongs to other bytes, so it no
        // longer matches and the installer has to be fetched again.
        installer.write("planted");
        installer.close();
        // Without this the list would still hold the check of the first half, and the count below
        // would be 4 and not 3 (check, installer, signature).
        _f.server.clearRequests();
        Installer updater(FRW::Updater::updateUrl());
        updater.checkForUpdate();
        QVERIFY(settles(updater));
        QCOMPARE(updater.downloadState(), int(FRUpdater::ReadyToInstall));
        QCOMPARE(_f.getPaths().size(), 3);
        QVERIFY(installer.open(QIODevice::ReadOnly));
        QCOMPARE(installer.readAll(), installerBytes);
    }

    void newerDownloadReplacesTheOlderInstaller()
    {
        // One updater runs both checks, so a finished download must not keep it from taking up a
        // newer one. The endings differ on purpose: the old files have to go even though the new
        // ones do not overwrite them.
        Installer updater(FRW::Updater::updateUrl());
        _f.offer(QStringLiteral("35.0.0.0"), QStringLiteral("Zizir 35"), QString(), _f.publishInstaller(QStringLiteral("z-35.exe"), installerBytes));
        updater.checkForUpdate();
        QVERIFY(settles(updater));
        _f.offer(QStringLiteral("36.0.0.0"), QStringLiteral("Zizir 36"), QString(), _f.publishInstaller(QStringLiteral("z-36.msi"), "msi 36"));
        updater.checkForUpdate();
        QVERIFY(settles(updater));
        QCOMPARE(updater.downloadState(), int(FRUpdater::ReadyToInstall));
        QCOMPARE(configFiles(), (QStringList{QStringLiteral("z-36.msi"), QStringLiteral("z-36.msi.sig")}));
        QCOMPARE(_f.setting(QStringLiteral("Updater/updateAvailable")).toString(), installerPath(QStringLiteral("z-36.msi")));
        QCOMPARE(_f.setting(QStringLiteral("Updater/updateTargetVersion")).toString(), QStringLiteral("36.0.0.0"));
    }

    void replacedDownloadIsIgnored()
    {
        // The first download is held back, a second one replaces it; the first reply changes nothing.
        const QUrl first = _f.publishInstaller(QStringLiteral("first.exe"), "first");
        const QUrl second = _f.publishInstaller(QStringLiteral("second.exe"), installerBytes);
        _f.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/update/files/first.exe"), -1));
        Installer updater(FRW::Updater::updateUrl());
        updater.startDownload(first, QStringLiteral("35.0.0.0"), QStringLiteral("first"), QByteArray());
        // Waits until the first request has really reached the server. Otherwise the second call
        // could replace a download that had not yet begun.
        QTRY_COMPARE(_f.server.heldReplyCount(), 1);
        updater.startDownload(second, QStringLiteral("35.0.0.1"), QStringLiteral("second"), QByteArray());
        QVERIFY(settles(updater));
        QCOMPARE(updater.downloadState(), int(FRUpdater::ReadyToInstall));
        _f.server.releaseAllHeld();
        QCOMPARE(_f.setting(QStringLiteral("Updater/updateAvailable")).toString(), installerPath(QStringLiteral("second.exe")));
        QCOMPARE(configFiles(), (QStringList{QStringLiteral("second.exe"), QStringLiteral("second.exe.sig")}));
    }

    void ordinaryDownloadDropsManagedKeysFirst()
    {
        {
            const auto s = _f.settings();
            s->setValue(QStringLiteral("Updater/managedInstaller"), true);
            s->setValue(QStringLiteral("Updater/managedSilentInstallerVerified"), true);
            s->setValue(QStringLiteral("Updater/managedReleaseId"), QStringLiteral("r-1"));
        }
        // The reply is held back so that the keys can be looked at while the download runs. After
        // it has finished, the new installer's own keys would be there and the list would not be
        // empty.
        _f.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/update/files/setup.exe"), -1));
        Installer updater(FRW::Updater::updateUrl());
        updater.startDownload(_f.publishInstaller(QStringLiteral("setup.exe"), installerBytes), QStringLiteral("35.0.0.0"), QStringLiteral("Zizir 35"), {});
        QTRY_COMPARE(_f.server.heldReplyCount(), 1);
        QCOMPARE(_f.presentUpdaterKeys(), QStringList());
        _f.server.releaseAllHeld();
        QVERIFY(settles(updater));
    }

    void wipingRemovesFilesAndKeys()
    {
        Installer updater(FRW::Updater::updateUrl());
        _f.offer(QStringLiteral("35.0.0.0"), QStringLiteral("Zizir 35"), QString(), _f.publishInstaller(QStringLiteral("z.msi"), installerBytes));
        updater.checkForUpdate();
        QVERIFY(settles(updater));
        QFile log(_f.configPath() + QStringLiteral("msi.log"));
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.close();
        {
            const auto s = _f.settings();
            // Only missing keys are filled in. Setting all of them would overwrite the installer's
            // path in updateAvailable, which the download has just recorded.
            for (const QString &key : updaterKeys) {
                if (!s->contains(key))
                    s->setValue(key, true);
            }
        }
        QCOMPARE(_f.presentUpdaterKeys(), updaterKeys);
        // The installer, its signature and msi.log.
        QCOMPARE(configFiles().size(), 3);

        // Collected from here on, so that both messages are known to come from the wipe and not
        // from the download.
        TestUtils::MessageCollector messages;
        updater.wipeUpdateData();
        QCOMPARE(configFiles(), QStringList());
        QCOMPARE(_f.presentUpdaterKeys(), QStringList());
        QVERIFY(messages.contains(QStringLiteral("Removed updater file:")));
        QVERIFY(messages.contains(QStringLiteral("Removed msi log file:")));
    }
};

HALVIK_TEST_MAIN(TestInstallerDownload)
#include "test_installer_download.moc"
