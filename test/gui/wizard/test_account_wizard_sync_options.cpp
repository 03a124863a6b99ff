// The wizard's last page and "Done": the local folder check, the remote
// folder, the selective-sync choice that lands in the folder's journal, the
// Cloud Files mode with its drive letter, and public links.
#include "wizardfixture.h"

#include "common/plugin.h"
#include "common/syncjournaldb.h"
#include "devserver/publiclinkroutes.h"
#include "gui/conflicts/selectivesyncdialog.h"
#include "platform/fileapi.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QLibraryInfo>
#include <QtWidgets/QTreeWidget>

using namespace FRW;
using namespace WizardTest;

namespace {

QTreeWidgetItem *childNamed(QTreeWidgetItem *parent, const QString &name)
{
    for (int i = 0; i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == name) {
            return parent->child(i);
        }
    }
    return nullptr;
}

}

class TestAccountWizardSyncOptions : public QObject
{
    Q_OBJECT

private slots:
    void chosenFolderMustBeEmpty()
    {
        Fixture f;
        AccountWizardController wizard;
        QVERIFY(f.logInThroughBrowser(wizard));
        QVERIFY(wizard.canFinish());

        const QString used = f.home.path() + QStringLiteral("/Used");
        QDir().mkpath(used);
        QFile file(used + QStringLiteral("/notes.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QString chosen = used;
        AccountWizardController::setFolderChooser([&chosen](const QString &) { return chosen; });
        QSignalSpy canFinish(&wizard, &AccountWizardController::canFinishChanged);
        wizard.chooseLocalSyncFolder();
        QCOMPARE(wizard.localSyncFolderError(), QStringLiteral("Please choose an empty local sync folder."));
        QVERIFY(!wizard.canFinish());
        QCOMPARE(canFinish.size(), 1);
        wizard.finish(); // refused while the folder is not valid
        QVERIFY(!wizard.busy());
        QVERIFY(AccountManager::instance()->accounts().isEmpty());

        chosen = f.home.path() + QStringLiteral("/Empty");
        QDir().mkpath(chosen);
        wizard.chooseLocalSyncFolder();
        QVERIFY(wizard.localSyncFolderError().isEmpty());
        QVERIFY(wizard.canFinish());
        QCOMPARE(wizard.localSyncFolder(), chosen);
    }

    void remoteFolderCreationErrorIsShown()
    {
        Fixture f;
        AccountWizardController wizard;
        QVERIFY(f.logInThroughBrowser(wizard));
        // The remote folder is missing and cannot be made.
        f.server.server.addFault(GuiTest::fault("HEAD", QStringLiteral("/remote.php/dav/files/alice/"), 404));
        f.server.server.addFault(GuiTest::fault("MKCOL", QStringLiteral("/remote.php/dav/files/alice/"), 507));
        QSignalSpy finished(&wizard, &AccountWizardController::finished);
        wizard.finish();
        QTRY_VERIFY_WITH_TIMEOUT(!wizard.busy(), 20000);
        QCOMPARE(wizard.errorText(), QStringLiteral("The folder creation resulted in HTTP error code 507"));
        QCOMPARE(wizard.currentStep(), AccountWizardController::SyncOptionsStep);
        QVERIFY(finished.isEmpty());
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        QCOMPARE(f.server.requests("MKCOL", QStringLiteral("/remote.php/dav/files/alice/")).size(), 1);
    }

    void uncheckedServerFolderIsNeverDownloaded()
    {
        Fixture f;
        for (const QString &folder : {QStringLiteral("Photos"), QStringLiteral("Docs")}) {
            f.server.model.mkdir(QLatin1String(GuiTest::alice), folder);
        }
        for (const QString &path : {QStringLiteral("Photos/beach.jpg"), QStringLiteral("Docs/plan.txt")}) {
            f.server.model.putFile(QLatin1String(GuiTest::alice), path, "content", QDateTime::currentSecsSinceEpoch());
        }
        AccountWizardController wizard;
        QVERIFY(f.logInThroughBrowser(wizard));
        QCOMPARE(wizard.syncMode(), AccountWizardController::SyncEverything);

        // Cancel gives back the mode the page had.
        wizard.openSelectiveSync();
        QPointer<SelectiveSyncDialog> dialog = wizard.selectiveSyncDialog();
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 10000);
        QCOMPARE(wizard.syncMode(), AccountWizardController::SelectiveSync);
        dialog->reject();
        QCOMPARE(wizard.syncMode(), AccountWizardController::SyncEverything);
        QVERIFY(wizard.selectiveSyncBlacklist().isEmpty());
        QTRY_VERIFY(!dialog);

        // Photos unchecked and accepted.
        wizard.openSelectiveSync();
        dialog = wizard.selectiveSyncDialog();
        QVERIFY(dialog);
        QTreeWidget *tree = dialog->selectiveSyncWidget()->tree();
        QTRY_VERIFY_WITH_TIMEOUT(tree->topLevelItemCount() == 1 && childNamed(tree->topLevelItem(0), QStringLiteral("Photos")), 20000);
        childNamed(tree->topLevelItem(0), QStringLiteral("Photos"))->setCheckState(0, Qt::Unchecked);
        dialog->accept();
        QCOMPARE(wizard.selectiveSyncBlacklist(), QStringList {QStringLiteral("Photos/")});
        QCOMPARE(wizard.syncMode(), AccountWizardController::SelectiveSync);

        QSignalSpy finished(&wizard, &AccountWizardController::finished);
        wizard.finish();
        QVERIFY2(GuiTest::waitFor(finished, 30000), qPrintable(wizard.errorText()));
        QCOMPARE(finished.first().first().toInt(), 1);
        Folder *folder = f.folderMan->map().first();
        bool ok = false;
        QCOMPARE(folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList {QStringLiteral("Photos/")});
        QVERIFY(ok);
        const auto state = [folder] {
            return (folder->syncResult().statusString() + QLatin1Char(' ') + folder->syncResult().errorStrings().join(QLatin1Char('|'))).toLocal8Bit();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(folder->path() + QStringLiteral("Docs/plan.txt")), state().constData(), 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(!f.folderMan->isAnySyncRunning(), state().constData(), 30000);
        QVERIFY(!QFileInfo::exists(folder->path() + QStringLiteral("Photos")));
        QVERIFY(f.server.requests("GET", QStringLiteral("/remote.php/dav/files/alice/Photos/beach.jpg")).isEmpty());
    }

    // With the Cloud Files plug-in on an NTFS volume the wizard offers virtual
    // files only.
    void cloudFilesOffersVirtualFilesOnly()
    {
        qputenv("HALVIK_CLOUD_FILES_SERVE_READS", "1");
        const TestUtils::PluginFolder cfapiOnly({pluginFileName(QStringLiteral("vfs"), QStringLiteral("cfapi")) + QStringLiteral(".so")});
        QVERIFY(cfapiOnly.isValid());
        // Qt's own plug-ins (the TLS back end) stay reachable.
        QCoreApplication::addLibraryPath(QLibraryInfo::path(QLibraryInfo::PluginsPath));
        QCOMPARE(bestAvailableVfsMode(), Vfs::WindowsCfApi);
        Fixture f;
        const std::string volume = QFile::encodeName(QFileInfo(f.home.path()).canonicalFilePath()).toStdString();
        platform::setFileSystemNameOverride(volume, u"NTFS");

        AccountWizardController wizard;
        QVERIFY(wizard.canUseVirtualFiles());
        QVERIFY(!wizard.canUseClassicSync());
        QCOMPARE(wizard.syncMode(), AccountWizardController::VirtualFiles);
        QVERIFY(f.logInThroughBrowser(wizard));
        wizard.setSyncMode(AccountWizardController::SyncEverything);
        wizard.openSelectiveSync();
        QCOMPARE(wizard.syncMode(), AccountWizardController::VirtualFiles);
        QVERIFY(!wizard.selectiveSyncDialog());
        QVERIFY2(wizard.canFinish(), qPrintable(wizard.localSyncFolderError()));

        // Every letter from D: to Z: is taken: the folder keeps no letter,
        // which is only a warning; "Done" still ends the wizard with 1.
        for (char16_t letter = u'D'; letter <= u'Z'; ++letter) {
            platform::mapDrive(letter, "/", u"ext4");
        }
        const auto freeLetters = qScopeGuard([] {
            for (char16_t letter = u'D'; letter <= u'Z'; ++letter) {
                const char16_t drive[] = {letter, u':', 0};
                DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive, nullptr);
            }
        });
        LogCapture log;
        QSignalSpy finished(&wizard, &AccountWizardController::finished);
        wizard.finish();
        QVERIFY2(GuiTest::waitFor(finished, 30000), qPrintable(wizard.errorText()));
        QCOMPARE(finished.first().first().toInt(), 1);
        QVERIFY(log.contains(QStringLiteral("No safe drive letter from D: through Z: is available")));
        QCOMPARE(f.folderMan->map().size(), 1);
        Folder *folder = f.folderMan->map().first();
        QCOMPARE(folder->vfs().mode(), Vfs::WindowsCfApi);
        // The new folder syncs as placeholders; its teardown (the fixture's)
        // unmounts the folder while the journal is open through it.
        QTRY_VERIFY_WITH_TIMEOUT(!f.folderMan->isAnySyncRunning() && folder->syncResult().status() == SyncResult::Success, 60000);

        platform::setFileSystemNameOverride(volume, std::u16string());
        qunsetenv("HALVIK_CLOUD_FILES_SERVE_READS");
    }

    void publicLinkConnects_data()
    {
        QTest::addColumn<QString>("password");
        QTest::newRow("without password") << QString();
        QTest::newRow("with password") << QStringLiteral("share-secret");
    }

    void publicLinkConnects()
    {
        QFETCH(QString, password);
        Fixture f;
        DevServer::addPublicLink(&f.server.server, &f.server.model, QStringLiteral("Zq3token"), password);
        f.server.model.putFile(QStringLiteral("Zq3token"), QStringLiteral("shared.txt"), "shared", QDateTime::currentSecsSinceEpoch());

        AccountWizardController wizard;
        wizard.setServerUrl(f.server.url().toString() + QStringLiteral("/index.php/s/Zq3token"));
        wizard.submitServerUrl();
        QTRY_VERIFY_WITH_TIMEOUT(wizard.publicShareSetup(), 20000);
        QCOMPARE(wizard.basicAuthUser(), QStringLiteral("Zq3token"));
        if (!password.isEmpty()) {
            // The page stays open with the error until the password is typed.
            QTRY_VERIFY_WITH_TIMEOUT(!wizard.errorText().isEmpty(), 20000);
            QCOMPARE(wizard.currentStep(), AccountWizardController::BasicAuthStep);
            wizard.setBasicAuthPassword(password);
            wizard.submitBasicAuth();
        }
        QTRY_COMPARE_WITH_TIMEOUT(wizard.currentStep(), AccountWizardController::SyncOptionsStep, 20000);
        QVERIFY(f.opened.isEmpty()); // no browser login for a link
        QVERIFY(!f.server.requests("PROPFIND", QStringLiteral("/public.php/webdav/")).isEmpty());
    }
};

HALVIK_TEST_MAIN(TestAccountWizardSyncOptions)
#include "test_account_wizard_sync_options.moc"
