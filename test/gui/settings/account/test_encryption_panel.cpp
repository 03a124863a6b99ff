// The account page's end-to-end encryption panel against the development
// server's end-to-end API over loopback: setting up (new mnemonic, buttons,
// folders synced, encrypted folders unblocked), showing and forgetting the
// keys, migrating the certificate, the tray's token discovery window, and
// encrypting an empty sub-folder with each refusal before it and the question
// by virtual-files mode.
#include "accountpagefixture.h"
#include "../../quickitems.h"
#include "testutils/reusedkeypair.h"
#include "testutils/testutils.h"

#include "common/syncjournalfilerecord.h"
#include "devserver/e2ehandlers.h"
#include "gui/ferrowgui.h"
#include "gui/settings/account/accountsettings.h"
#include "gui/settings/account/folderstatusview.h"
#include "gui/tray/systray.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/e2e/clientsideencryption.h"
#include "platform/fileapi.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <QtGui/QContextMenuEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

using namespace FRW;
using namespace GuiTest;

namespace {
using AccountPageTest::shownWindow;

// Answers the window of that name once it shows (also a modal one whose exec() blocks the caller).
// The poller belongs to the test object: cleanup() stops one left by a failed test function, so
// that it never answers a later function's window into variables that are gone.
void whenShown(QObject *owner, const QString &name, std::function<void(QWidget *)> answer)
{
    auto *timer = new QTimer(owner);
    timer->setObjectName(QStringLiteral("whenShownPoller"));
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, name, answer] {
        if (QWidget *w = shownWindow(name)) {
            timer->stop();
            timer->deleteLater();
            answer(w);
        }
    });
    timer->start();
}

const QString setupText = QStringLiteral("This account supports end-to-end encryption, but it needs to be set up first.");
const QString readyText = QStringLiteral("Encryption is set-up. Remember to <b>Encrypt</b> a folder to end-to-end encrypt any new files added to it.");
}

class TestEncryptionPanel : public QObject
{
    Q_OBJECT

    std::unique_ptr<AccountPageTest::LoopbackFolder> _f;
    std::unique_ptr<DevServer::EndToEndEncryptionApi> _api;
    std::unique_ptr<AccountSettings> _page;
    std::unique_ptr<TestUtils::PluginFolder> _plugins;
    std::string _ntfsVolume;

    // The account with its folder (virtual files of the mode), synced once.
    void connectFolder(Vfs::Mode mode = Vfs::Off)
    {
        if (mode == Vfs::WindowsCfApi) {
            qputenv("HALVIK_CLOUD_FILES_SERVE_READS", "1");
            _plugins = std::make_unique<TestUtils::PluginFolder>(QStringList{pluginFileName("vfs", "cfapi") + QStringLiteral(".so")});
            QDir().mkpath(_f->local);
            _ntfsVolume = QFile::encodeName(QFileInfo(_f->local).canonicalFilePath()).toStdString();
            platform::setFileSystemNameOverride(_ntfsVolume, u"NTFS");
        } else if (mode == Vfs::WithSuffix) {
            _plugins = std::make_unique<TestUtils::PluginFolder>(QStringList{pluginFileName("vfs", "suffix") + QStringLiteral(".so")});
        }
        _f->connect(mode);
        QVERIFY(_f->folder);
        QVERIFY(_f->state->account()->capabilities().clientSideEncryptionAvailable());
        if (mode != Vfs::WindowsCfApi)
            QVERIFY(_f->sync());
    }

    int requestsTo(const QString &pathEnd) const
    {
        int n = 0;
        for (const auto &r : _f->server.server.requests()) {
            if (r.path.endsWith(pathEnd))
                ++n;
        }
        return n;
    }

    QLabel *messageLabel() const { return _page->findChild<QLabel *>(QStringLiteral("encryptionMessageLabel")); }
    QPushButton *messageButton(const char *id) const { return _page->findChild<QPushButton *>(QLatin1String("encryptionButton_") + QLatin1String(id)); }
    QStringList buttonTexts() const
    {
        QStringList texts;
        auto *layout = _page->findChild<QHBoxLayout *>(QStringLiteral("encryptionMessageButtonsLayout"));
        for (int i = 0; i < layout->count(); ++i) {
            if (auto *b = qobject_cast<QPushButton *>(layout->itemAt(i)->widget()))
                texts << b->text();
        }
        return texts;
    }
    QString keychainKey(const QString &entry) const
    {
        const AccountPtr account = _f->state->account();
        return AbstractCredentials::keychainKey(account->url().toString(), _f->user() + entry, account->id());
    }

    void openPage()
    {
        _page = std::make_unique<AccountSettings>(_f->state.data());
        _page->resize(900, 700);
        _page->show();
        QVERIFY(QTest::qWaitForWindowExposed(_page.get()));
        QTRY_COMPARE(messageLabel()->text(), setupText);
        QVERIFY(_page->findChild<QWidget *>(QStringLiteral("encryptionPanel"))->isVisible());
    }

    // "Set up encryption": the new mnemonic is shown before anything else, then the ready state.
    // The caller stops when it fails (QTest::currentTestFailed()).
    QString setUp()
    {
        QString mnemonic;
        whenShown(this, QStringLiteral("mnemonicDialog"), [&mnemonic](QWidget *dialog) {
            mnemonic = dialog->findChild<QLineEdit *>(QStringLiteral("mnemonicEdit"))->text();
            static_cast<QDialog *>(dialog)->accept();
        });
        // The page's first look at the keys (keychain, then server) has to end before a set-up may start.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(messageButton("setup_encryption") && messageButton("setup_encryption")->isEnabled(), 30000); }();
        if (QTest::currentTestFailed())
            return {};
        QTest::mouseClick(messageButton("setup_encryption"), Qt::LeftButton);
        [&] { QTRY_VERIFY_WITH_TIMEOUT(!mnemonic.isEmpty(), 60000); }();
        if (QTest::currentTestFailed())
            return {};
        [&] { QTRY_COMPARE_WITH_TIMEOUT(messageLabel()->text(), readyText, 20000); }();
        return mnemonic;
    }

    FolderStatusModel::SubFolderInfo *subFolder(const QString &name)
    {
        FolderStatusModel *model = _page->model();
        const QModelIndex root = model->index(0, 0);
        _page->folderList()->setExpanded(root, true);
        QModelIndex found;
        QTest::qWaitFor([&] {
            for (int i = 0; i < model->rowCount(root); ++i) {
                const QModelIndex child = model->index(i, 0, root);
                if (model->infoForIndex(child) && model->infoForIndex(child)->_name == name)
                    found = child;
            }
            return found.isValid();
        }, 20000);
        return found.isValid() ? model->infoForIndex(found) : nullptr;
    }

    // The refusal box's text; the answer is OK (or Cancel where asked).
    QString refusalFor(FolderStatusModel::SubFolderInfo *info, QMessageBox::StandardButton answer = QMessageBox::Ok)
    {
        QString text;
        whenShown(this, QStringLiteral("encryptRefusalBox"), [&text, answer](QWidget *w) {
            auto *box = static_cast<QMessageBox *>(w);
            text = box->text();
            QTest::mouseClick(box->button(answer), Qt::LeftButton);
        });
        _page->slotMarkSubfolderEncrypted(info);
        return text;
    }

private slots:
    // Each set-up here needs a key pair; none is about how it is made.
    void initTestCase() { TestUtils::reuseOneGeneratedKeyPair(); }

    void init()
    {
        _f = std::make_unique<AccountPageTest::LoopbackFolder>();
        _api = std::make_unique<DevServer::EndToEndEncryptionApi>(&_f->server.server);
        _f->server.server.setCapabilitiesOverride({{QStringLiteral("end-to-end-encryption"),
            QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}}}});
        for (const char *folder : {"Empty", "Full", "Hidden", "Full/inner"})
            _f->mkdir(QLatin1String(folder));
        _f->put(QStringLiteral("Full/x.txt"), "x");
        _f->put(QStringLiteral("Hidden/.hidden"), "h");
    }
    void cleanup()
    {
        qDeleteAll(findChildren<QTimer *>(QStringLiteral("whenShownPoller"), Qt::FindDirectChildrenOnly));
        _page.reset();
        _f.reset();
        _api.reset();
        _plugins.reset();
        if (!_ntfsVolume.empty())
            platform::setFileSystemNameOverride(_ntfsVolume, std::u16string());
        _ntfsVolume.clear();
        qunsetenv("HALVIK_CLOUD_FILES_SERVE_READS");
    }

    void setUpShowAndForget()
    {
        connectFolder();
        if (QTest::currentTestFailed())
            return;
        // Folders excluded for want of keys come back once keys are there.
        QVERIFY(_f->folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("Other/"), QStringLiteral("Secret/")}));
        QVERIFY(_f->folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, {QStringLiteral("Secret/")}));
        openPage();
        QCOMPARE(buttonTexts(), QStringList{QStringLiteral("Set up encryption")});
        QSignalSpy synced(_f->state->account().data(), &Account::wantsFoldersSynced);

        const QString mnemonic = setUp();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(mnemonic.split(QLatin1Char(' ')).size(), 12);
        QCOMPARE(synced.size(), 1);
        QCOMPARE(buttonTexts(), (QStringList{QStringLiteral("Forget encryption setup"), QStringLiteral("Display mnemonic")}));
        // The excluded encrypted folders are put back once the set-up has reported.
        QTRY_COMPARE_WITH_TIMEOUT(_f->list(SyncJournalDb::SelectiveSyncBlackList), QStringList{QStringLiteral("Other/")}, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(_f->list(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist), QStringList(), 20000);
        QCOMPARE(readKeychain(keychainKey(QStringLiteral("_e2e-private"))), QKeychain::NoError);
        // The connection check looks at the keys again later: the page stays ready.
        ClientSideEncryption *e2e = _f->state->account()->e2e();
        QSignalSpy again(e2e, &ClientSideEncryption::initializationFinished);
        e2e->initialize(nullptr);
        QVERIFY(waitFor(again));
        QCOMPARE(messageLabel()->text(), readyText);

        // One click, one dialog, with the stored words.
        int dialogs = 0;
        QString shownWords;
        const auto answer = [&](QWidget *dialog) {
            ++dialogs;
            shownWords = dialog->findChild<QLineEdit *>(QStringLiteral("mnemonicEdit"))->text();
            static_cast<QDialog *>(dialog)->accept();
        };
        whenShown(this, QStringLiteral("mnemonicDialog"), answer);
        QTest::mouseClick(messageButton("display_mnemonic"), Qt::LeftButton);
        QCOMPARE(dialogs, 1);
        QCOMPARE(shownWords, mnemonic);

        // "Full" stands for a folder that an earlier sync brought down encrypted.
        // The server lists it plain: a sync run from here to the forgetting would
        // write it back as plain. The runs that the set-up asked for end first.
        QTRY_VERIFY_WITH_TIMEOUT(_f->idle(), 30000);
        SyncJournalFileRecord full;
        QVERIFY(_f->folder->journalDb()->getFileRecord(QStringLiteral("Full"), &full) && full.isValid());
        full._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        QVERIFY(_f->folder->journalDb()->setFileRecord(full));

        int questions = 0;
        whenShown(this, QStringLiteral("forgetEncryptionBox"), [&questions](QWidget *w) {
            ++questions;
            auto *box = static_cast<QMessageBox *>(w);
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        });
        QTest::mouseClick(messageButton("forget_encryption"), Qt::LeftButton);
        QCOMPARE(questions, 1);
        QTRY_COMPARE(messageLabel()->text(), setupText);
        QCOMPARE(buttonTexts(), QStringList{QStringLiteral("Set up encryption")});
        QVERIFY(!_f->state->account()->e2e()->isInitialized());
        QTRY_COMPARE(readKeychain(keychainKey(QStringLiteral("_e2e-private"))), QKeychain::EntryNotFound);
        QCOMPARE(readKeychain(keychainKey(QStringLiteral("_e2e-mnemonic"))), QKeychain::EntryNotFound);
        // The encrypted folder leaves this device and waits to come back with the next set-up.
        QVERIFY(_f->list(SyncJournalDb::SelectiveSyncBlackList).contains(QStringLiteral("Full/")));
        QCOMPARE(_f->list(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist), QStringList{QStringLiteral("Full/")});
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(_f->local + QStringLiteral("Full/x.txt")), 30000);
        QVERIFY(QFileInfo::exists(_f->local + QStringLiteral("Empty")));
    }

    // The connection check looks at the keys every minute or so; one that comes
    // while the set-up runs must neither make keys of its own nor drop the new
    // ones, and the user still sees the new mnemonic.
    void connectionCheckDuringTheSetUp()
    {
        connectFolder();
        if (QTest::currentTestFailed())
            return;
        openPage();
        QString mnemonic;
        whenShown(this, QStringLiteral("mnemonicDialog"), [&mnemonic](QWidget *dialog) {
            mnemonic = dialog->findChild<QLineEdit *>(QStringLiteral("mnemonicEdit"))->text();
            static_cast<QDialog *>(dialog)->accept();
        });
        QTRY_VERIFY_WITH_TIMEOUT(messageButton("setup_encryption") && messageButton("setup_encryption")->isEnabled(), 30000);
        QTest::mouseClick(messageButton("setup_encryption"), Qt::LeftButton);
        _f->state->account()->e2e()->initialize(nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(!mnemonic.isEmpty(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(messageLabel()->text(), readyText, 20000);
        QVERIFY(_f->state->account()->e2e()->isInitialized());
        QCOMPARE(_f->state->account()->e2e()->getMnemonic(), mnemonic);
        int keyUploads = 0;
        for (const auto &r : _f->server.server.requests("POST"))
            keyUploads += r.path.endsWith(QStringLiteral("/public-key")) ? 1 : 0;
        QCOMPARE(keyUploads, 1);
        QTRY_COMPARE(readKeychain(keychainKey(QStringLiteral("_e2e-private"))), QKeychain::NoError);
        QCOMPARE(readKeychain(keychainKey(QStringLiteral("_e2e-mnemonic"))), QKeychain::NoError);
    }

    // Keys already on the server (made before, here forgotten on this device)
    // open with the mnemonic the user types; a wrong one is asked again.
    void keysFromTheServerOpenWithTheTypedMnemonic()
    {
        connectFolder();
        if (QTest::currentTestFailed())
            return;
        openPage();
        const QString mnemonic = setUp();
        if (QTest::currentTestFailed())
            return;
        whenShown(this, QStringLiteral("forgetEncryptionBox"), [](QWidget *w) {
            auto *box = static_cast<QMessageBox *>(w);
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        });
        QTest::mouseClick(messageButton("forget_encryption"), Qt::LeftButton);
        QTRY_COMPARE(messageLabel()->text(), setupText);

        QStringList typed{QStringLiteral("wrong words"), mnemonic};
        int asked = 0;
        std::function<void(QWidget *)> answer = [&](QWidget *w) {
            auto *dialog = static_cast<QInputDialog *>(w);
            QCOMPARE(dialog->textEchoMode(), QLineEdit::Password);
            ++asked;
            dialog->setTextValue(typed.takeFirst());
            dialog->accept();
            if (!typed.isEmpty())
                whenShown(this, QStringLiteral("passphraseDialog"), answer);
        };
        whenShown(this, QStringLiteral("passphraseDialog"), answer);
        QTRY_VERIFY(messageButton("setup_encryption") && messageButton("setup_encryption")->isEnabled());
        QTest::mouseClick(messageButton("setup_encryption"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(messageLabel()->text(), readyText, 60000);
        QCOMPARE(asked, 2);
        QVERIFY(_f->state->account()->e2e()->isInitialized());
        QCOMPARE(_f->state->account()->e2e()->getMnemonic(), mnemonic);
    }

    // Also when the tree is being listed again as the user chooses the entry (a
    // sync's end or a connection check does that at any time).
    void encryptingAnEmptySubFolder_data()
    {
        QTest::addColumn<bool>("listedAgain");
        QTest::newRow("row as listed") << false;
        QTest::newRow("listed again while the menu is open") << true;
    }
    void encryptingAnEmptySubFolder()
    {
        QFETCH(bool, listedAgain);
        connectFolder();
        if (QTest::currentTestFailed())
            return;
        openPage();
        setUp();
        if (QTest::currentTestFailed())
            return;
        // The set-up syncs the account's folders; the tree is listed again after that run.
        QTRY_VERIFY_WITH_TIMEOUT(!_f->folder->isSyncRunning(), 30000);
        QVERIFY(subFolder(QStringLiteral("Empty")));
        FolderStatusModel *model = _page->model();
        QModelIndex empty;
        for (int i = 0; i < model->rowCount(model->index(0, 0)); ++i) {
            if (model->index(i, 0, model->index(0, 0)).data().toString().startsWith(QStringLiteral("Empty")))
                empty = model->index(i, 0, model->index(0, 0));
        }
        QVERIFY(empty.isValid());

        whenShown(this, QStringLiteral("subFolderContextMenu"), [model, listedAgain](QWidget *w) {
            if (listedAgain)
                model->resetAndFetch(model->index(0, 0));
            auto *menu = static_cast<QMenu *>(w);
            const QList<QAction *> actions = menu->actions();
            const auto encrypt = std::find_if(actions.cbegin(), actions.cend(), [](QAction *a) { return a->text() == QLatin1String("Encrypt"); });
            QVERIFY(encrypt != actions.cend());
            menu->setActiveAction(*encrypt);
            QTest::keyClick(menu, Qt::Key_Return);
        });
        QWidget *viewport = _page->folderList()->viewport();
        const QPoint at = _page->folderList()->visualRect(empty).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &event);

        QMessageBox *box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = qobject_cast<QMessageBox *>(shownWindow(QStringLiteral("encryptFolderBox")))), 20000);
        QCOMPARE(box->text(), QStringLiteral("End-to-end Encryption"));
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(_f->server.model.node(_f->user(), QStringLiteral("Empty"))->isEncrypted, 30000);
        // The row is listed again and carries the lock.
        QTRY_VERIFY_WITH_TIMEOUT(subFolder(QStringLiteral("Empty")) && subFolder(QStringLiteral("Empty"))->_isEncrypted, 30000);
    }

    void refusalsBeforeEncrypting_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("keys");
        QTest::addColumn<bool>("withoutFileId");
        QTest::addColumn<QString>("text");
        QTest::newRow("not synced yet") << "Empty" << false << true << "Please wait for the folder to sync before trying to encrypt it.";
        QTest::newRow("no keys on this device") << "Empty" << false << false
                                                << "You cannot encrypt this folder because the end-to-end encryption is not set-up yet on this device.\n"
                                                   "Would you like to do this now?";
        QTest::newRow("content") << "Full" << true << false << "You cannot encrypt a folder with contents, please remove the files.\nWait for the new sync, then encrypt it.";
        QTest::newRow("hidden entries only") << "Hidden" << true << false << "";
    }
    void refusalsBeforeEncrypting()
    {
        QFETCH(QString, folder);
        QFETCH(bool, keys);
        QFETCH(bool, withoutFileId);
        QFETCH(QString, text);
        connectFolder();
        if (QTest::currentTestFailed())
            return;
        openPage();
        if (keys)
            setUp();
        if (QTest::currentTestFailed())
            return;
        FolderStatusModel::SubFolderInfo *info = subFolder(folder);
        QVERIFY(info);
        if (withoutFileId)
            info->_fileId.clear();
        QVERIFY(QFileInfo(_f->local + folder).isDir());
        if (text.isEmpty()) {
            _page->slotMarkSubfolderEncrypted(info);
            QTRY_VERIFY(shownWindow(QStringLiteral("encryptFolderBox")));
            static_cast<QMessageBox *>(shownWindow(QStringLiteral("encryptFolderBox")))->reject();
        } else {
            QCOMPARE(refusalFor(info, keys || withoutFileId ? QMessageBox::Ok : QMessageBox::Cancel), text);
            QVERIFY(!shownWindow(QStringLiteral("encryptFolderBox")));
        }
        QVERIFY(!_f->server.model.node(_f->user(), folder)->isEncrypted);
    }
    // Migration takes every button away, has the keys loaded again (checked
    // with the server) and comes back ready without a new mnemonic; a server
    // that refuses the check leaves the page asking for a new set-up.
    void migratingTheCertificate_data()
    {
        QTest::addColumn<bool>("serverRefuses");
        QTest::newRow("keys confirmed") << false;
        QTest::newRow("server refuses the key check") << true;
    }
    void migratingTheCertificate()
    {
        QFETCH(bool, serverRefuses);
        connectFolder();
        if (QTest::currentTestFailed())
            return;
        openPage();
        setUp();
        if (QTest::currentTestFailed())
            return;
        const QByteArray certificate = _api->certificate(_f->user());
        QVERIFY(!certificate.isEmpty());
        ClientSideEncryption *e2e = _f->state->account()->e2e();
        // What the ready state offers for a token certificate that needs replacing.
        _page->slotE2eEncryptionCertificateNeedMigration();
        _page->slotE2eEncryptionCertificateNeedMigration();
        QCOMPARE(buttonTexts().count(QStringLiteral("Migrate certificate to a new one")), 1);
        e2e->usbTokenInformation()->setSha256Fingerprint(QByteArrayLiteral("old token certificate"));
        const int keyChecks = requestsTo(QStringLiteral("/public-key"));
        if (serverRefuses) {
            DevServer::Fault fault;
            fault.method = "GET";
            fault.path = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/public-key*");
            fault.status = 500;
            _f->server.server.addFault(fault);
        }
        QSignalSpy synced(_f->state->account().data(), &Account::wantsFoldersSynced);
        QSignalSpy finished(e2e, &ClientSideEncryption::initializationFinished);
        bool mnemonicShown = false;
        whenShown(this, QStringLiteral("mnemonicDialog"), [&mnemonicShown](QWidget *dialog) {
            mnemonicShown = true;
            static_cast<QDialog *>(dialog)->accept();
        });

        QTest::mouseClick(messageButton("migrate_certificate"), Qt::LeftButton);
        QCOMPARE(buttonTexts(), QStringList());
        QVERIFY(e2e->usbTokenInformation()->sha256Fingerprint().isEmpty());
        QVERIFY(waitFor(finished, 30000));
        QVERIFY(requestsTo(QStringLiteral("/public-key")) > keyChecks);
        if (serverRefuses) {
            // The keys are gone: the page offers a new set-up instead of saying "set up".
            QTRY_VERIFY_WITH_TIMEOUT(!e2e->isInitialized(), 20000);
            QTRY_COMPARE(messageLabel()->text(), setupText);
            QCOMPARE(buttonTexts(), QStringList{QStringLiteral("Set up encryption")});
            QVERIFY(_page->findChild<QWidget *>(QStringLiteral("encryptionPanel"))->isVisible());
            QTRY_COMPARE(readKeychain(keychainKey(QStringLiteral("_e2e-private"))), QKeychain::EntryNotFound);
        } else {
            QTRY_COMPARE(buttonTexts(), (QStringList{QStringLiteral("Forget encryption setup"), QStringLiteral("Display mnemonic")}));
            QCOMPARE(messageLabel()->text(), readyText);
            QCOMPARE(synced.size(), 1);
            QCOMPARE(_api->certificate(_f->user()), certificate);
        }
        QVERIFY(!mnemonicShown);
    }

    // The question before encrypting follows the folder's virtual files:
    // Cloud Files asks with its own text, suffix files get the plain one.
    void encryptionQuestionByVirtualFilesMode_data()
    {
        QTest::addColumn<Vfs::Mode>("mode");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("informativeStart");
        QTest::newRow("suffix") << Vfs::WithSuffix << "End-to-end Encryption" << "This will encrypt your folder";
        QTest::newRow("cloud files") << Vfs::WindowsCfApi << "End-to-end Encryption with Virtual Files"
                                     << "You seem to have the Virtual Files feature enabled on this folder.";
    }
    void encryptionQuestionByVirtualFilesMode()
    {
        QFETCH(Vfs::Mode, mode);
        QFETCH(QString, text);
        QFETCH(QString, informativeStart);
        connectFolder(mode);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(_f->folder->virtualFilesEnabled());
        QCOMPARE(_f->folder->vfs().mode(), mode);
        openPage();
        setUp();
        if (QTest::currentTestFailed())
            return;
        FolderStatusModel::SubFolderInfo *info = subFolder(QStringLiteral("Empty"));
        QVERIFY(info);
        _page->slotMarkSubfolderEncrypted(info);
        QMessageBox *box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = qobject_cast<QMessageBox *>(shownWindow(QStringLiteral("encryptFolderBox")))), 20000);
        QCOMPARE(box->text(), text);
        QVERIFY2(box->informativeText().startsWith(informativeStart), qPrintable(box->informativeText()));
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(_f->server.model.node(_f->user(), QStringLiteral("Empty"))->isEncrypted, 30000);
    }

    // While the encryption object searches a USB token for certificates the
    // tray shows its discovery window; the end of the search, or the page
    // going away during it, closes the window. Last: the tray it makes leaves
    // the program's user list behind, which answers later accounts.
    void tokenSearchShowsTheDiscoveryWindow()
    {
        connectFolder();
        if (QTest::currentTestFailed())
            return;
        FerrowGui::registerQmlTypes();
        QQmlApplicationEngine engine;
        Systray tray;
        QCOMPARE(Systray::instance(), &tray);
        tray.setTrayEngine(&engine);
        openPage();
        ClientSideEncryption *e2e = _f->state->account()->e2e();

        // The encryption object brackets a token search with these two signals.
        emit e2e->startingDiscoveryEncryptionUsbToken();
        QPointer<QObject> shown = tray.tokenDiscoveryDialog();
        auto *window = qobject_cast<QQuickWindow *>(shown.data());
        QVERIFY(window);
        QTRY_VERIFY(window->isVisible());
        QQuickItem *text = GuiTest::findItem(window->contentItem(), QStringLiteral("tokenDiscoveryText"));
        QVERIFY(text);
        QCOMPARE(text->property("text").toString(), QStringLiteral("Discovering the certificates stored on your USB token"));
        emit e2e->finishedDiscoveryEncryptionUsbToken();
        QTRY_VERIFY(shown.isNull());

        emit e2e->startingDiscoveryEncryptionUsbToken();
        shown = tray.tokenDiscoveryDialog();
        QVERIFY(shown);
        _page.reset();
        QTRY_VERIFY(shown.isNull());
        // The search ending later finds nothing left to close.
        emit e2e->finishedDiscoveryEncryptionUsbToken();
        QVERIFY(!tray.tokenDiscoveryDialog());
    }
};

QTEST_MAIN(TestEncryptionPanel)
#include "test_encryption_panel.moc"
