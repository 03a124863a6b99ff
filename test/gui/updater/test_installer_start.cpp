// Starting a downloaded installer: the commands for ".exe" and ".msi", the
// check of the file right before it starts, the start-up hook's decision
// table, the installation prompt and the two update dialogs, driven as a
// user would and rendered into HALVIK_SCREENSHOT_DIR when it is set (the pictures in
// docs/screenshots were made under Xvfb with QT_QPA_PLATFORM=xcb and QT_SCALE_FACTOR=2).

#include "updaterfixture.h"

#include "gui/folders/folderman.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtGui/QDesktopServices>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

using namespace FRW;
using namespace UpdaterTest;

namespace {
using Action = NSISUpdater::StartupAction;

const QByteArray startedInstallerBytes = QByteArray("MZ installer of Halvik Zizir 35\n").repeated(32);

// Does nothing unless the environment variable is set. A failing QVERIFY marks the test as failed
// but returns only from this function, so the calling test goes on.
void saveScreenshot(QWidget *window, const QString &name)
{
    const QString folder = qEnvironmentVariable("HALVIK_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QVERIFY(window->grab().save(QDir(folder).filePath(name)));
}

// Gives null for a null window as well as for an unknown name. The search covers all descendants,
// so it finds buttons that sit inside a button box.
QAbstractButton *button(QWidget *window, const QString &name)
{
    return window ? window->findChild<QAbstractButton *>(name) : nullptr;
}
}

// The tests put the files and keys of a finished download in place by hand, then enter the updater
// by handleStartup(), as at program start, or by slotStartInstaller(), as from a button. No
// installer is really run: platform::processStarts() tells what would have been started, and
// quitsApplication() whether the action asked the program to quit.
class TestInstallerStart : public QObject
{
    Q_OBJECT

    Fixture _f;

    // A signed installer in the settings folder, recorded as downloaded.
    QString recordInstaller(const QString &name, const QString &targetVersion = QStringLiteral("35.0.0.0"))
    {
        const QString path = _f.configPath() + name;
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(startedInstallerBytes);
        file.close();
        QFile signature(path + QStringLiteral(".sig"));
        if (signature.open(QIODevice::WriteOnly))
            signature.write(DevServer::UpdateServer::sign(startedInstallerBytes, _f.signingKey));
        const auto s = _f.settings();
        s->setValue(QStringLiteral("Updater/updateAvailable"), path);
        s->setValue(QStringLiteral("Updater/updateTargetVersion"), targetVersion);
        s->setValue(QStringLiteral("Updater/updateTargetVersionString"), QStringLiteral("Halvik Zizir 35"));
        return path;
    }

private Q_SLOTS:
    void initTestCase() { _f.setUp(); }
    void init() { _f.reset(); }
    void cleanup() { closeAllWindows(); }

    // An empty program means that there is no command for this file.
    void installerCommands_data()
    {
        QTest::addColumn<QString>("installer");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        // An ".exe" is run directly, with the silent switch of NSIS installers first.
        QTest::newRow("exe") << "/c/setup.exe" << "/c/setup.exe" << QStringList{"/S", "/launch"};
        // An ".msi" goes through PowerShell so that the client can be started again afterwards.
        // The pipe to Out-Null makes PowerShell wait for msiexec, which it would not do for a
        // windowed program otherwise. "/L*V" asks for a verbose log in the given file.
        QTest::newRow("msi") << "/c/z.msi" << "powershell.exe"
                             << QStringList{"-Command", "&{msiexec /i '/c/z.msi' /L*V '/c/msi.log'| Out-Null ; &'/p/halvik-drive'}"};
        // PowerShell ends a single-quoted string at typographic single quotes as well as at the
        // plain one, and reads a doubled quote as the character itself. So "it's" becomes "it''s"
        // and each quote around "here" is doubled too. Undoubled, the rest of the path would be
        // read as script.
        QTest::newRow("quotes doubled") << "/c/it's ‘here’.msi" << "powershell.exe"
                                        << QStringList{"-Command", "&{msiexec /i '/c/it''s ‘‘here’’.msi' /L*V '/c/msi.log'| Out-Null ; &'/p/halvik-drive'}"};
        QTest::newRow("all four typographic quotes") << "/c/‘’‚‛.msi" << "powershell.exe"
                                                     << QStringList{"-Command", "&{msiexec /i '/c/‘‘’’‚‚‛‛.msi' /L*V '/c/msi.log'| Out-Null ; &'/p/halvik-drive'}"};
        // Filling in the three paths one after another would replace the "%2" inside the first
        // path with the log's path. The row holds the command to a single pass.
        QTest::newRow("placeholders in a path stay") << "/c/%2%3.msi" << "powershell.exe"
                                                     << QStringList{"-Command", "&{msiexec /i '/c/%2%3.msi' /L*V '/c/msi.log'| Out-Null ; &'/p/halvik-drive'}"};
        // The ending is compared with case, so this gets no command at all.
        QTest::newRow("EXE in capitals") << "/c/setup.EXE" << "" << QStringList{};
        QTest::newRow("other ending") << "/c/setup.zip" << "" << QStringList{};
    }

    void installerCommands()
    {
        QFETCH(QString, installer);
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        const auto command = FRUpdater::installerCommand(installer, QStringLiteral("/c/msi.log"), QStringLiteral("/p/halvik-drive"));
        QCOMPARE(command.program, program);
        QCOMPARE(command.arguments, arguments);
    }

    // Each row names the facts that hold; those not named are false. The number is the
    // StartupAction expected, and the rows carry extra facts to show which one wins when several
    // apply.
    void startupDecisions_data()
    {
        QTest::addColumn<QStringList>("facts");
        QTest::addColumn<int>("row");
        const QStringList ready{"installerPresent"};
        // Switched-off checks win over an installer that is present and was already attempted.
        QTest::newRow("1 checks off") << QStringList{"checksDisabled", "installerPresent", "attempted"} << 1;
        QTest::newRow("2 no installer") << QStringList{"attempted", "targetVersionReached"} << 2;
        // With an attempt on record, reaching the target version separates success (4) from
        // failure (5). Without an attempt, the same fact means that the update came by another way
        // (6).
        QTest::newRow("4 attempt succeeded") << QStringList{"installerPresent", "attempted", "targetVersionReached", "managedInstaller"} << 4;
        QTest::newRow("5 attempt failed") << QStringList{"installerPresent", "attempted", "managedSilentInstallerVerified"} << 5;
        QTest::newRow("6 updated elsewhere") << QStringList{"installerPresent", "targetVersionReached", "managedInstaller"} << 6;
        // The stored flag for a silent install is not enough: without managedRolloutVerified a
        // managed installer is deferred.
        QTest::newRow("7 managed, not revalidated") << QStringList{"installerPresent", "managedInstaller", "managedSilentInstallerVerified"} << 7;
        QTest::newRow("8 prompt") << ready << 8;
        // A managed installer that is not silent is prompted for like an ordinary one, and a
        // running sync makes no difference to that.
        QTest::newRow("8 managed, verified, not silent") << QStringList{"installerPresent", "managedInstaller", "managedRolloutVerified", "syncRunning"} << 8;
        // This row and the next differ only in syncRunning: a silent start waits for the sync to
        // end, as no user is asked.
        QTest::newRow("9 silent while syncing")
            << QStringList{"installerPresent", "managedInstaller", "managedRolloutVerified", "managedSilentInstallerVerified", "syncRunning"} << 9;
        QTest::newRow("10 silent start")
            << QStringList{"installerPresent", "managedInstaller", "managedRolloutVerified", "managedSilentInstallerVerified"} << 10;
    }

    void startupDecisions()
    {
        QFETCH(QStringList, facts);
        QFETCH(int, row);
        NSISUpdater::StartupFacts f;
        f.checksDisabled = facts.contains(QLatin1String("checksDisabled"));
        f.installerPresent = facts.contains(QLatin1String("installerPresent"));
        f.attempted = facts.contains(QLatin1String("attempted"));
        f.targetVersionReached = facts.contains(QLatin1String("targetVersionReached"));
        f.managedInstaller = facts.contains(QLatin1String("managedInstaller"));
        f.managedRolloutVerified = facts.contains(QLatin1String("managedRolloutVerified"));
        f.managedSilentInstallerVerified = facts.contains(QLatin1String("managedSilentInstallerVerified"));
        f.syncRunning = facts.contains(QLatin1String("syncRunning"));
        // Compares the numeric value, so renumbering StartupAction breaks this table even if the
        // decisions stay the same.
        QCOMPARE(int(NSISUpdater::decideStartup(f)), row);
    }

    void startingAnExeRecordsTheAttemptAndQuits()
    {
        const QString installer = recordInstaller(QStringLiteral("setup.exe"));
        NSISUpdater updater(Updater::updateUrl());
        // The attempt has to be on record by the time the program quits, since the next start can
        // tell a failed or finished installation from a waiting one only by that key.
        QVERIFY(quitsApplication([&] { updater.slotStartInstaller(); }));
        const auto starts = platform::processStarts();
        QCOMPARE(starts.size(), 1);
        QCOMPARE(starts.at(0).program, installer);
        QCOMPARE(starts.at(0).arguments, (QStringList{QStringLiteral("/S"), QStringLiteral("/launch")}));
        QCOMPARE(_f.setting(QStringLiteral("Updater/autoUpdateAttempted")).toBool(), true);
    }

    void startingAnMsiRunsTheInstallerThroughPowerShell()
    {
        // The apostrophe sends a real path through the quoting, on top of the table above.
        const QString installer = recordInstaller(QStringLiteral("Zizir's.msi"));
        NSISUpdater updater(Updater::updateUrl());
        QVERIFY(quitsApplication([&] { updater.slotStartInstaller(); }));
        const auto starts = platform::processStarts();
        QCOMPARE(starts.size(), 1);
        QCOMPARE(starts.at(0).program, QStringLiteral("powershell.exe"));
        // The three-argument arg() replaces in one pass, so a percent sign in a path does no harm.
        // Quotes are doubled for the installer's path only, so the expected text is right as long
        // as the settings folder and the test program's path contain none.
        QCOMPARE(starts.at(0).arguments,
            (QStringList{QStringLiteral("-Command"),
                QStringLiteral("&{msiexec /i '%1' /L*V '%2'| Out-Null ; &'%3'}")
                    .arg(QString(installer).replace(QStringLiteral("'"), QStringLiteral("''")), _f.configPath() + QStringLiteral("msi.log"),
                        QCoreApplication::applicationFilePath())}));
    }

    void capitalExeStartsNothingButStillQuits()
    {
        // The file is signed and passes its check. It is the missing command that keeps anything
        // from starting, yet the attempt is recorded and the program quits as usual.
        recordInstaller(QStringLiteral("setup.EXE"));
        NSISUpdater updater(Updater::updateUrl());
        QVERIFY(quitsApplication([&] { updater.slotStartInstaller(); }));
        QCOMPARE(platform::processStarts().size(), 0);
        QCOMPARE(_f.setting(QStringLiteral("Updater/autoUpdateAttempted")).toBool(), true);
    }

    void installerIsCheckedAgainRightBeforeItStarts_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("replaced after the download") << "replaced";
        QTest::newRow("signature removed") << "unsigned";
        QTest::newRow("file gone") << "gone";
    }

    // The change is made after the installer was recorded as downloaded, so the result of the
    // earlier check must not be reused. All three changes lead to the same refusal and to a wipe.
    void installerIsCheckedAgainRightBeforeItStarts()
    {
        QFETCH(QString, change);
        const QString installer = recordInstaller(QStringLiteral("setup.exe"));
        if (change == QLatin1String("replaced")) {
            QFile file(installer);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Byte 10 is the second "e" sound's place in the line, the "e" of "installer", and
            // becomes "X". Opening for reading and writing does not truncate, so the file stays
            // 1024 bytes long and only the signature shows the change.
            file.seek(10);
            file.write("X");
        } else if (change == QLatin1String("unsigned")) {
            QVERIFY(QFile::remove(installer + QStringLiteral(".sig")));
        } else {
            QVERIFY(QFile::remove(installer));
        }
        NSISUpdater updater(Updater::updateUrl());
        TestUtils::MessageCollector log;
        updater.slotStartInstaller();
        QCOMPARE(platform::processStarts().size(), 0);
        QCOMPARE(updater.downloadState(), int(FRUpdater::DownloadError));
        QVERIFY(log.contains(QStringLiteral("Refusing to start an installer that failed its verification:")));
        // The untrusted file is gone with all update data; nothing was marked as attempted.
        QVERIFY(!QFile::exists(installer));
        QCOMPARE(_f.presentUpdaterKeys(), QStringList());
    }

    void startupWithChecksOffDoesNothing()
    {
        const QString installer = recordInstaller(QStringLiteral("setup.exe"));
        ConfigFile().setSkipUpdateCheck(true);
        NSISUpdater updater(Updater::updateUrl());
        TestUtils::MessageCollector log;
        // The result is kept so that the setting can be switched back before a failing QVERIFY
        // leaves the function; later tests need the checks on. False means that the program goes
        // on starting.
        const bool exits = updater.handleStartup();
        ConfigFile().setSkipUpdateCheck(false);
        QVERIFY(!exits);
        QVERIFY(log.contains(QStringLiteral("Skipping installation of update due to config settings")));
        QVERIFY(QFile::exists(installer));
        QVERIFY(!openWindow(QStringLiteral("updatePrompt")));
    }

    void succeededAttemptReportsOnceAndWipes()
    {
        // The target equals the installed version, and with the attempt set below this is decision
        // 4.
        recordInstaller(QStringLiteral("z.msi"), QStringLiteral("34.0.0.0"));
        {
            const auto s = _f.settings();
            s->setValue(QStringLiteral("Updater/autoUpdateAttempted"), true);
            s->setValue(QStringLiteral("Updater/managedInstaller"), true);
            s->setValue(QStringLiteral("Updater/managedReleaseId"), QStringLiteral("r-34"));
        }
        NSISUpdater updater(Updater::updateUrl());
        QSignalSpy events(&updater, &NSISUpdater::managedUpdateEvent);
        QVERIFY(!updater.handleStartup());
        QCOMPARE(events.size(), 1);
        // The event carries the release id although the keys are gone afterwards, so the id has to
        // be read before the wipe. The last argument is 0 for success.
        QCOMPARE(events.at(0), (QVariantList{QStringLiteral("client.updateApplied"), QStringLiteral("r-34"), 0}));
        QCOMPARE(_f.presentUpdaterKeys(), QStringList());
        // The pattern covers the installer and its ".sig".
        QVERIFY(QDir(_f.configDir).entryList({QStringLiteral("z.msi*")}).isEmpty());
    }

    void externallyInstalledUpdateIsCleanedUp()
    {
        // The target is older than the installed version and no attempt is on record, which is
        // decision 6: the data is wiped without an event.
        recordInstaller(QStringLiteral("z.msi"), QStringLiteral("33.0.0.0"));
        NSISUpdater updater(Updater::updateUrl());
        QSignalSpy events(&updater, &NSISUpdater::managedUpdateEvent);
        QVERIFY(!updater.handleStartup());
        QCOMPARE(events.size(), 0);
        QCOMPARE(_f.presentUpdaterKeys(), QStringList());
    }

    void failedAttemptShowsTheDialog()
    {
        const QString installer = recordInstaller(QStringLiteral("setup.exe"));
        _f.settings()->setValue(QStringLiteral("Updater/autoUpdateAttempted"), true);
        NSISUpdater updater(Updater::updateUrl());
        QSignalSpy events(&updater, &NSISUpdater::managedUpdateEvent);
        QVERIFY(!updater.handleStartup());
        // The event is for managed updates only, so a failed ordinary one shows just the dialog.
        QCOMPARE(events.size(), 0);
        QWidget *dialog = openWindow(QStringLiteral("updateFailedDialog"));
        QVERIFY(dialog);
        // Clicks and the picture need a window that is really on screen, so the test waits for
        // that first.
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Update Failed"));
        QVERIFY(!(dialog->windowFlags() & Qt::WindowContextHelpButtonHint));
        auto *text = dialog->findChild<QLabel *>(QStringLiteral("text"));
        QCOMPARE(text->textFormat(), Qt::RichText);
        QCOMPARE(text->text(),
            QStringLiteral("<p>A new version of the Halvik Zizir Client is available but the updating process failed.</p><p><b>Halvik Zizir 35</b> "
                           "has been downloaded. The installed version is 34.0.0.0. If you confirm restart and update, your computer may "
                           "reboot to complete the installation.</p>"));
        auto *box = dialog->findChild<QDialogButtonBox *>();
        // The roles decide how the button box arranges the buttons and which of its signals a
        // click sends. Two buttons share the accept role, so the role alone cannot tell a restart
        // from a manual update.
        QCOMPARE(box->buttonRole(button(dialog, QStringLiteral("askLaterButton"))), QDialogButtonBox::ResetRole);
        QCOMPARE(box->buttonRole(button(dialog, QStringLiteral("restartButton"))), QDialogButtonBox::AcceptRole);
        QCOMPARE(box->buttonRole(button(dialog, QStringLiteral("updateManuallyButton"))), QDialogButtonBox::AcceptRole);
        saveScreenshot(dialog, QStringLiteral("updater-update-failed.png"));

        // "Ask again later" changes nothing.
        QTest::mouseClick(button(dialog, QStringLiteral("askLaterButton")), Qt::LeftButton);
        // The window goes away while events are processed, not necessarily within the click, hence
        // the repeated check.
        QTRY_VERIFY(!openWindow(QStringLiteral("updateFailedDialog")));
        QCOMPARE(platform::processStarts().size(), 0);
        QVERIFY(QFile::exists(installer));
        // The attempt stays on record, which is what brings the next start to decision 5 again.
        QCOMPARE(_f.setting(QStringLiteral("Updater/autoUpdateAttempted")).toBool(), true);

        // Shown again at the next start; "Restart and update" runs the installer again and quits.
        QVERIFY(!updater.handleStartup());
        // The second call of handleStartup() on the same updater plays the next program start.
        QVERIFY((dialog = openWindow(QStringLiteral("updateFailedDialog"))));
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QVERIFY(quitsApplication([&] { QTest::mouseClick(button(dialog, QStringLiteral("restartButton")), Qt::LeftButton); }));
        QCOMPARE(platform::processStarts().size(), 1);
        QCOMPARE(platform::processStarts().at(0).program, installer);
    }

    void failedManagedAttemptReports1003()
    {
        recordInstaller(QStringLiteral("z.msi"));
        {
            const auto s = _f.settings();
            s->setValue(QStringLiteral("Updater/autoUpdateAttempted"), true);
            s->setValue(QStringLiteral("Updater/managedInstaller"), true);
            s->setValue(QStringLiteral("Updater/managedReleaseId"), QStringLiteral("r-35"));
        }
        NSISUpdater updater(Updater::updateUrl());
        QSignalSpy events(&updater, &NSISUpdater::managedUpdateEvent);
        QVERIFY(!updater.handleStartup());
        QCOMPARE(events.size(), 1);
        // The same three arguments as for success, with 1003 in place of 0.
        QCOMPARE(events.at(0), (QVariantList{QStringLiteral("client.updateFailed"), QStringLiteral("r-35"), 1003}));
        QVERIFY(openWindow(QStringLiteral("updateFailedDialog")));
        // Three keys from recordInstaller() and the three set above: a failed attempt wipes
        // nothing, so that the installer can be started again from the dialog.
        QCOMPARE(_f.presentUpdaterKeys().size(), 6);
    }

    void failedDialogEscapesItsValues()
    {
        NSISUpdater updater(Updater::updateUrl());
        // Called directly, as only the text matters here. The label shows rich text, so an
        // unescaped version name would be read as markup. The surrounding bold tags are the
        // dialog's own and must stay as they are.
        updater.showUpdateFailedDialog(QStringLiteral("<img src=x>35 & \"up\""));
        QWidget *dialog = openWindow(QStringLiteral("updateFailedDialog"));
        QVERIFY(dialog);
        QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("text"))->text().contains(QStringLiteral("<b>&lt;img src=x&gt;35 &amp; &quot;up&quot;</b>")));
    }

    void promptAtStartCancelOrInstall()
    {
        const QString installer = recordInstaller(QStringLiteral("setup.exe"));
        NSISUpdater updater(Updater::updateUrl());
        // Cancel: nothing written; the prompt comes again at the next start.
        for (int start = 0; start < 2; ++start) {
            // Runs twice to show that Cancel leaves no trace that would change the decision at the
            // next start.
            QVERIFY(!updater.handleStartup());
            auto *prompt = qobject_cast<QMessageBox *>(openWindow(QStringLiteral("updatePrompt")));
            QVERIFY(prompt);
            QVERIFY(QTest::qWaitForWindowExposed(prompt));
            QCOMPARE(prompt->windowTitle(), QStringLiteral("New Halvik Zizir update ready"));
            QCOMPARE(prompt->text(), QStringLiteral("A new update for Halvik Zizir is about to be installed. The updater may ask for additional "
                                                    "privileges during the process. Your computer may reboot to complete the installation."));
            QCOMPARE(prompt->icon(), QMessageBox::Information);
            if (start == 0)
                saveScreenshot(prompt, QStringLiteral("updater-install-prompt.png"));
            QTest::mouseClick(prompt->button(QMessageBox::Cancel), Qt::LeftButton);
            QTRY_VERIFY(!openWindow(QStringLiteral("updatePrompt")));
            // isValid() tells a missing key from one that is false: Cancel must not write the key
            // at all, not even as false.
            QCOMPARE(_f.setting(QStringLiteral("Updater/autoUpdateAttempted")).isValid(), false);
            QCOMPARE(platform::processStarts().size(), 0);
        }
        QVERIFY(!updater.handleStartup());
        auto *prompt = qobject_cast<QMessageBox *>(openWindow(QStringLiteral("updatePrompt")));
        QVERIFY(prompt);
        // The third start takes the other branch, where Ok goes on to start the installer and
        // quit.
        QVERIFY(quitsApplication([&] { QTest::mouseClick(prompt->button(QMessageBox::Ok), Qt::LeftButton); }));
        QCOMPARE(platform::processStarts().size(), 1);
        QCOMPARE(platform::processStarts().at(0).program, installer);
    }

    void newVersionDialogOffersTheWebPage()
    {
        // Has to exist before the dialog is used, as it records the addresses that would otherwise
        // go to the browser.
        BrowserRecorder browser;

        // An offer with a web page but an empty download address leads to the dialog and not to a
        // download.
        _f.offer(QStringLiteral("35.0.0.0"), QStringLiteral("Halvik Zizir 35.0.0"), QStringLiteral("https://h.example/download"), QUrl());
        NSISUpdater updater(Updater::updateUrl());
        updater.checkForUpdate();
        QWidget *dialog = nullptr;
        QTRY_VERIFY((dialog = openWindow(QStringLiteral("newVersionDialog"))));
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("New Version Available"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("text"))->text(),
            QStringLiteral("<p>A new version of the Halvik Zizir Client is available.</p><p><b>Halvik Zizir 35.0.0</b> is available for download. "
                           "The installed version is 34.0.0.0.</p>"));
        auto *box = dialog->findChild<QDialogButtonBox *>();
        // Skip has the accept role just like "Get update", so what tells them apart must be the
        // button itself: one opens the page, the other only closes the dialog.
        QCOMPARE(box->buttonRole(button(dialog, QStringLiteral("skipButton"))), QDialogButtonBox::AcceptRole);
        QCOMPARE(box->buttonRole(button(dialog, QStringLiteral("getUpdateButton"))), QDialogButtonBox::AcceptRole);
        saveScreenshot(dialog, QStringLiteral("updater-new-version.png"));

        QTest::mouseClick(button(dialog, QStringLiteral("skipButton")), Qt::LeftButton);
        QTRY_VERIFY(!openWindow(QStringLiteral("newVersionDialog")));
        QCOMPARE(browser.opened.size(), 0);
        // Skipping is not remembered in the updater's keys, so the same version is offered again
        // at the next check.
        QCOMPARE(_f.presentUpdaterKeys(), QStringList());

        // Offered again at the next check; "Get update" opens the page.
        updater.checkForUpdate();
        QTRY_VERIFY((dialog = openWindow(QStringLiteral("newVersionDialog"))));
        QTest::mouseClick(button(dialog, QStringLiteral("getUpdateButton")), Qt::LeftButton);
        QTRY_VERIFY(!openWindow(QStringLiteral("newVersionDialog")));
        QCOMPARE(browser.opened, QList<QUrl>{QUrl(QStringLiteral("https://h.example/download"))});
    }

    // Both managed flags are in the settings, yet this is decision 7, since what an earlier
    // process verified does not count for this one.
    void managedInstallerWaitsForRevalidationAndSyncs()
    {
        recordInstaller(QStringLiteral("z.msi"));
        {
            const auto s = _f.settings();
            s->setValue(QStringLiteral("Updater/managedInstaller"), true);
            s->setValue(QStringLiteral("Updater/managedSilentInstallerVerified"), true);
        }
        NSISUpdater updater(Updater::updateUrl());
        TestUtils::MessageCollector log;
        // A new process has verified nothing yet: neither the hook nor the button starts it.
        QVERIFY(!updater.handleStartup());
        QVERIFY(log.contains(QStringLiteral("Deferring a persisted managed update until the signed policy is revalidated")));
        updater.slotStartInstaller();
        // The two messages differ: the one above comes from the start-up hook, this one from the
        // start itself, so each way in is shown to have its own check.
        QVERIFY(log.contains(QStringLiteral("Deferring a managed update until its signed policy is revalidated")));
        QCOMPARE(platform::processStarts().size(), 0);
        // A deferred update must not be marked as attempted. The next start would otherwise take
        // it for a failed installation and show the dialog for that.
        QCOMPARE(_f.setting(QStringLiteral("Updater/autoUpdateAttempted")).isValid(), false);
    }
};

HALVIK_TEST_MAIN(TestInstallerStart)
#include "test_installer_start.moc"
