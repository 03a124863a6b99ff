// The account page's end-to-end encryption panel and its encrypt-folder flow:
// the page asks the account's encryption object and shows what it answers.
#include "gui/settings/account/accountsettings.h"

#include "common/utility.h"
#include "gui/account/accountstate.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/tray/systray.h"
#include "libsync/account/capabilities.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/propagation/encrypted/encryptfolderjob.h"

#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>
#include <QtGui/QAction>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

namespace FRW {

// Drives the end-to-end encryption part of an account's page: it starts a look for keys, shows the
// outcome as text, icon and buttons, and turns a folder row into an encryption job. The actions
// held by _encryptionMessage, told apart by their "id" property, record what is on offer, and the
// push buttons are rebuilt from them. Results come back through signals of the account's
// encryption object, so handlers are connected before the call that may emit them. Forgetting, or
// a failed set-up that finds its button gone, leads back to the set-up message.
Q_DECLARE_LOGGING_CATEGORY(lcAccountSettings)

namespace {
    constexpr char idProperty[] = "id";

    // The encrypt question; callback runs only when the user accepts.
    void confirmEncryption(const QString &text, Qt::TextFormat format, const QString &informative, std::function<void()> callback)
    {
        // On the heap because open() returns at once, before the user has answered;
        // WA_DeleteOnClose then frees the box when it closes. Callers must not expect an answer
        // when this function returns.
        auto *box = new QMessageBox;
        box->setObjectName(QStringLiteral("encryptFolderBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setText(text);
        box->setTextFormat(format);
        box->setInformativeText(informative);
        box->setIcon(QMessageBox::Warning);
        box->addButton(QMessageBox::Cancel)->setText(AccountSettings::tr("Do not encrypt folder"));
        box->addButton(QMessageBox::Ok)->setText(AccountSettings::tr("Encrypt folder"));
        // The Ok button has the accept role, so it leads to accepted, while Cancel or closing the
        // box does not. The box is also the connection's context, so the callback goes away with
        // it.
        QObject::connect(box, &QMessageBox::accepted, box, std::move(callback), Qt::DirectConnection);
        box->open();
    }

    void confirmFolderEncryption(std::function<void()> callback)
    {
        confirmEncryption(AccountSettings::tr("End-to-end Encryption"), Qt::RichText,
            AccountSettings::tr("This will encrypt your folder and all files within it. These files will no longer be accessible without your encryption "
                                "mnemonic key. \n<b>This process is not reversible. Are you sure you want to proceed?</b>"),
            std::move(callback));
    }

    void confirmVirtualFilesFolderEncryption(std::function<void()> callback)
    {
        confirmEncryption(AccountSettings::tr("End-to-end Encryption with Virtual Files"), Qt::AutoText,
            AccountSettings::tr("You seem to have the Virtual Files feature enabled on this folder. At the moment, it is not possible to implicitly "
                                "download virtual files that are end-to-end encrypted. To get the best experience with virtual files and end-to-end "
                                "encryption, make sure the encrypted folder is marked with \"Make always available locally\"."),
            std::move(callback));
    }

    // A refusal the user reads before anything else goes on.
    int refuse(const QString &text, QMessageBox::StandardButtons buttons = QMessageBox::Ok)
    {
        // On the stack, unlike the encrypt question, because exec() blocks until the user answers.
        // The return value is the button pressed, which matters to a caller that passes Ok and
        // Cancel.
        QMessageBox box;
        box.setObjectName(QStringLiteral("encryptRefusalBox"));
        box.setText(text);
        box.setStandardButtons(buttons);
        box.setDefaultButton(QMessageBox::Ok);
        return box.exec();
    }
}

void AccountSettings::connectTokenDiscoveryWindow()
{
    // The tray is asked for when a search starts: a page made before it still reaches it.
    ClientSideEncryption *e2e = _accountState->account()->e2e();
    // The page is the context object of both connections, so neither lambda can run after the page
    // has been destroyed.
    connect(e2e, &ClientSideEncryption::startingDiscoveryEncryptionUsbToken, this, [this] {
        _tokenDiscoveryShown = true;
        Systray::instance()->createEncryptionTokenDiscoveryDialog();
    });
    // Without a tray there is no window to close, so a null instance is passed over. The flag is
    // cleared first, whether or not a tray exists.
    connect(e2e, &ClientSideEncryption::finishedDiscoveryEncryptionUsbToken, this, [this] {
        _tokenDiscoveryShown = false;
        if (Systray *tray = Systray::existingInstance())
            tray->destroyEncryptionTokenDiscoveryDialog();
    });
}

void AccountSettings::setupE2eEncryption()
{
    ClientSideEncryption *e2e = _accountState->account()->e2e();
    // Connected before the isInitialized() test, so the slot also waits for a later finish when
    // keys are present already. Qt::UniqueConnection keeps a repeated set-up of the page from
    // adding a second call.
    connect(e2e, &ClientSideEncryption::initializationFinished, this, &AccountSettings::slotPossiblyUnblacklistE2EeFoldersAndRestartSync,
        Qt::UniqueConnection);
    // With keys in place the page goes straight to its ready state and no new look is started.
    if (e2e->isInitialized()) {
        slotE2eEncryptionMnemonicReady();
        return;
    }
    showEncryptionSetupMessage();
    // Until this first look at the keys has ended, a set-up would run beside it
    // and both would make and upload keys.
    setEncryptionActionEnabled(QStringLiteral("setup_encryption"), false);
    // Connected before initialize() below, so that a finish during that call is not missed. The
    // button is enabled again whatever the outcome, since the user may need it to enter a mnemonic
    // or to retry.
    connect(e2e, &ClientSideEncryption::initializationFinished, this, [this] {
        setEncryptionActionEnabled(QStringLiteral("setup_encryption"), true);
        // Only while this device has no keys: a later check of a set-up device keeps "ready".
        ClientSideEncryption *current = _accountState->account()->e2e();
        // A public key without an initialized state is the case where the account has been set up
        // but this device has not, so the text asks for the existing mnemonic. With no public key
        // the general set-up text stays.
        if (!current->isInitialized() && !current->getPublicKey().isNull())
            _encryptionMessageLabel->setText(tr("End-to-end encryption has been initialized on this account with another device.<br>"
                                                "Enter the unique mnemonic to have the encrypted folders synchronize on this device as well."));
    });
    // This first look may only find keys, not make them. Generation is allowed later, in
    // slotE2eEncryptionGenerateKeys(), once the user has asked for a set-up.
    _accountState->account()->setE2eEncryptionKeysGenerationAllowed(false);
    e2e->initialize(this);
}

void AccountSettings::checkClientSideEncryptionState()
{
    const AccountPtr account = _accountState->account();
    const bool available = account->capabilities().clientSideEncryptionAvailable();
    qCInfo(lcAccountSettings) << "Account" << account->displayName() << "Client Side Encryption" << available;
    // This only ever shows the panel. Hiding it is left to showEncryptionSetupMessage(), so a
    // caller that wants the set-up message seen must call this afterwards.
    if (available)
        setEncryptionPanelVisible(true);
}

void AccountSettings::setEncryptionPanelVisible(bool visible)
{
    _encryptionMessage->setVisible(visible);
    // The outer panel pointer starts as null and is optional here, while the message widget must
    // exist by the time this is called.
    if (_encryptionPanel)
        _encryptionPanel->setVisible(visible);
}

bool AccountSettings::hasEncryptionMessageAction(const QString &actionId) const
{
    // The widget's own action list is the single record of what is offered; no separate flags are
    // kept that could drift from it.
    const QList<QAction *> actions = _encryptionMessage->actions();
    return std::any_of(actions.cbegin(), actions.cend(), [&](QAction *action) { return action->property(idProperty) == QVariant(actionId); });
}

void AccountSettings::setEncryptionActionEnabled(const QString &actionId, bool enabled)
{
    for (QAction *action : _encryptionMessage->actions()) {
        // Changing the action is enough: it emits changed(), and the button made for it in
        // rebuildEncryptionMessageButtons() copies the new state.
        if (action->property(idProperty) == QVariant(actionId))
            action->setEnabled(enabled);
    }
}

QAction *AccountSettings::addEncryptionMessageAction(const QString &title, const QString &actionId)
{
    // An id is added once. When it exists already, the old action comes back with its old title,
    // and a caller that then connects a lambda to it would make one click run twice. Callers
    // therefore test hasEncryptionMessageAction() first.
    for (QAction *action : _encryptionMessage->actions()) {
        if (action->property(idProperty) == QVariant(actionId))
            return action;
    }
    auto *action = new QAction(title, this);
    if (!actionId.isEmpty())
        action->setProperty(idProperty, actionId);
    // The id has to be set before this point, because the rebuild that follows names each button
    // after it, for example "encryptionButton_setup_encryption".
    _encryptionMessage->addAction(action);
    rebuildEncryptionMessageButtons();
    return action;
}

void AccountSettings::removeActionFromEncryptionMessage(const QString &actionId)
{
    for (QAction *action : _encryptionMessage->actions()) {
        if (action->property(idProperty).toString() == actionId) {
            _encryptionMessage->removeAction(action);
            // Deletion is deferred because this can be reached from a handler of the action
            // itself. Removing it from the widget first keeps the rebuild from making a button for
            // it.
            action->deleteLater();
            rebuildEncryptionMessageButtons();
            return;
        }
    }
}

// Empties the panel of its actions in one go, with a single rebuild at the end. actions() returns
// a list by value, so removing entries inside the loop does not disturb the iteration.
void AccountSettings::takeEncryptionMessageActions()
{
    // Taken out, not deleted: they stay children of the page.
    for (QAction *action : _encryptionMessage->actions())
        _encryptionMessage->removeAction(action);
    rebuildEncryptionMessageButtons();
}

// Throws away the old buttons and makes one for each current action, in the order of the action
// list. It must run after each change to that list, or the row would show stale buttons.
void AccountSettings::rebuildEncryptionMessageButtons()
{
    for (QPushButton *button : std::as_const(_encryptionMessageButtons)) {
        _encryptionMessageButtonsLayout->removeWidget(button);
        // Out of sight at once: it stays a child until it is deleted.
        button->hide();
        // Not deleted directly: a click on "Migrate certificate to a new one" reaches this code
        // while that very button is still emitting clicked().
        button->deleteLater();
    }
    _encryptionMessageButtons.clear();

    // Finds the stretch that the buttons are to stand in front of. On the first run there is none,
    // so one is appended and its position taken; later runs reuse it instead of piling up
    // stretches.
    int index = -1;
    for (int i = 0; i < _encryptionMessageButtonsLayout->count(); ++i) {
        if (_encryptionMessageButtonsLayout->itemAt(i)->spacerItem()) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        _encryptionMessageButtonsLayout->addStretch(0);
        index = _encryptionMessageButtonsLayout->count() - 1;
    }
    for (QAction *action : _encryptionMessage->actions()) {
        auto *button = new QPushButton(_encryptionMessage);
        button->setObjectName(QStringLiteral("encryptionButton_") + action->property(idProperty).toString());
        // Mirrors the action into its button, once now and again on each change. The button is the
        // context of the second connection, so the copying ends when the button is deleted and the
        // captured pointer is not used after that.
        const auto copy = [button, action] {
            button->setText(action->text());
            button->setIcon(action->icon());
            button->setEnabled(action->isEnabled());
            button->setVisible(action->isVisible());
        };
        copy();
        connect(button, &QPushButton::clicked, action, &QAction::trigger);
        connect(action, &QAction::changed, button, copy);
        // Each insert pushes the stretch one place on. With the stretch at 0, the first button
        // goes to 0 and the stretch to 1, then the second button goes to 1 and the stretch to 2,
        // so action order is kept.
        _encryptionMessageButtonsLayout->insertWidget(index++, button);
        _encryptionMessageButtons.insert(action, button);
    }
}

void AccountSettings::setEncryptionMessageIcon(const QIcon &icon)
{
    // A null icon hides the label as well as clearing it, so that it takes no room in the layout.
    if (icon.isNull()) {
        _encryptionMessageIcon->clear();
        _encryptionMessageIcon->hide();
        return;
    }
    const int extent = style()->pixelMetric(QStyle::PixelMetric(62), nullptr, this);
    _encryptionMessageIcon->setPixmap(icon.pixmap(extent, extent));
    _encryptionMessageIcon->show();
}

void AccountSettings::showEncryptionSetupMessage()
{
    setEncryptionMessageIcon(GuiTheme::createColorAwareIcon(QStringLiteral(":/client/theme/info.svg"), palette()));
    // Leaves the panel hidden, because whether the server offers encryption is not tested here.
    // checkClientSideEncryptionState() has to follow for the message to be seen.
    setEncryptionPanelVisible(false);
    _encryptionMessageLabel->setText(tr("This account supports end-to-end encryption, but it needs to be set up first."));
    // Found again when it exists already: its handler stays connected once.
    if (!hasEncryptionMessageAction(QStringLiteral("setup_encryption"))) {
        QAction *action = addEncryptionMessageAction(tr("Set up encryption"), QStringLiteral("setup_encryption"));
        connect(action, &QAction::triggered, this, &AccountSettings::slotE2eEncryptionGenerateKeys, Qt::UniqueConnection);
    }
}

// Puts the page into its ready state. It can run more than once, after the first look and after
// each successful set-up, so each action is added only if it is absent.
void AccountSettings::slotE2eEncryptionMnemonicReady()
{
    ClientSideEncryption *e2e = _accountState->account()->e2e();
    // Each action is connected when it is made, so that one click runs its handler once.
    if (!hasEncryptionMessageAction(QStringLiteral("forget_encryption"))) {
        // Qt::UniqueConnection does not work with lambdas, so the test for an existing action is
        // what prevents a double connection here.
        connect(addEncryptionMessageAction(tr("Forget encryption setup"), QStringLiteral("forget_encryption")), &QAction::triggered, this,
            [this] { forgetEncryptionOnDeviceForAccount(_accountState->account()); });
    }
    if (e2e->userCertificateNeedsMigration())
        slotE2eEncryptionCertificateNeedMigration();
    // An account can be initialized with no mnemonic to show, and then the button is left out. The
    // lambda reads the mnemonic again at the click instead of keeping a copy in the connection.
    if (!e2e->getMnemonic().isEmpty() && !hasEncryptionMessageAction(QStringLiteral("display_mnemonic"))) {
        connect(addEncryptionMessageAction(tr("Display mnemonic"), QStringLiteral("display_mnemonic")), &QAction::triggered, this,
            [this] { displayMnemonic(_accountState->account()->e2e()->getMnemonic()); });
    }
    _encryptionMessageLabel->setText(tr("Encryption is set-up. Remember to <b>Encrypt</b> a folder to end-to-end encrypt any new files added to it."));
    setEncryptionMessageIcon(GuiTheme::createColorAwareIcon(QStringLiteral(":/client/theme/lock.svg"), palette()));
    setEncryptionPanelVisible(true);
}

void AccountSettings::slotE2eEncryptionCertificateNeedMigration()
{
    // The connection below uses a lambda, which Qt cannot recognise as a duplicate, so an existing
    // action ends the call.
    if (hasEncryptionMessageAction(QStringLiteral("migrate_certificate")))
        return;
    connect(addEncryptionMessageAction(tr("Migrate certificate to a new one"), QStringLiteral("migrate_certificate")), &QAction::triggered, this,
        [this] { migrateCertificateForAccount(_accountState->account()); });
}

// Starts the set-up the user asked for, and also the second half of a certificate migration.
// Unlike the first look in setupE2eEncryption(), it lets keys be made and the mnemonic be asked
// for; both settings must be in place before initialize().
void AccountSettings::slotE2eEncryptionGenerateKeys()
{
    const AccountPtr account = _accountState->account();
    connect(account->e2e(), &ClientSideEncryption::initializationFinished, this, &AccountSettings::slotE2eEncryptionInitializationFinished,
        Qt::UniqueConnection);
    account->setE2eEncryptionKeysGenerationAllowed(true);
    account->setAskUserForMnemonic(true);
    account->e2e()->initialize(this);
}

void AccountSettings::slotE2eEncryptionInitializationFinished(bool isNewMnemonicGenerated)
{
    const AccountPtr account = _accountState->account();
    ClientSideEncryption *e2e = account->e2e();
    // The connection lasts for one set-up. If it stayed, a later finish of some other check would
    // run this slot again and could show the mnemonic dialog unasked.
    disconnect(e2e, &ClientSideEncryption::initializationFinished, this, &AccountSettings::slotE2eEncryptionInitializationFinished);
    if (e2e->isInitialized()) {
        removeActionFromEncryptionMessage(QStringLiteral("setup_encryption"));
        slotE2eEncryptionMnemonicReady();
        // The mnemonic is shown unasked only when it is new. displayMnemonic() blocks until its
        // dialog is closed, so the request to sync the folders below goes out after that.
        if (isNewMnemonicGenerated)
            displayMnemonic(e2e->getMnemonic());
        emit account->wantsFoldersSynced();
    } else if (!hasEncryptionMessageAction(QStringLiteral("setup_encryption"))) {
        // A failed migration has dropped the keys: the page must not go on saying
        // "set up" without a way to set up again.
        takeEncryptionMessageActions();
        // If the set-up button is still there, a failed set-up leaves the page as it is and the
        // user can try again. This branch is for a page whose actions were taken away before the
        // attempt.
        showEncryptionSetupMessage();
        checkClientSideEncryptionState();
    }
    // Reached on success and on failure alike, so that permission to ask for the mnemonic does not
    // outlast the set-up the user started.
    account->setAskUserForMnemonic(false);
}

void AccountSettings::displayMnemonic(const QString &mnemonic)
{
    QDialog dialog;
    dialog.setObjectName(QStringLiteral("mnemonicDialog"));
    dialog.resize(588, 131);
    dialog.setWindowTitle(tr("End-to-end encryption mnemonic"));
    auto *layout = new QVBoxLayout(&dialog);
    auto *label = new QLabel(tr("To protect your Cryptographic Identity, we encrypt it with a mnemonic of 12 dictionary words. Please note it down and "
                                "keep it safe. You will need it to set-up the synchronization of encrypted folders on your other devices."),
        &dialog);
    label->setWordWrap(true);
    auto *edit = new QLineEdit(mnemonic, &dialog);
    edit->setObjectName(QStringLiteral("mnemonicEdit"));
    QFont font(QStringLiteral("Monospace"));
    font.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
    edit->setFont(font);
    edit->setReadOnly(true);
    edit->setStyleSheet(QStringLiteral("QLineEdit{ color: black; background: lightgrey; border-style: inset;}"));
    edit->selectAll();
    edit->setAlignment(Qt::AlignCenter);
    // Wide enough for the words in the monospace font, with room for the frame.
    edit->setMinimumWidth(QFontMetrics(edit->font()).horizontalAdvance(mnemonic) + 24);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(label);
    layout->addWidget(edit);
    layout->addWidget(buttons);
    // Measured after all widgets are in the layout, so that the hint takes in the field's minimum
    // width. A mnemonic 600 pixels wide, for instance, needs a field of at least 624, and the
    // dialog grows around it.
    dialog.resize(dialog.sizeHint());
    dialog.exec();
}

void AccountSettings::forgetEncryptionOnDeviceForAccount(const AccountPtr &account)
{
    QMessageBox box;
    box.setObjectName(QStringLiteral("forgetEncryptionBox"));
    box.setWindowTitle(tr("Forget the end-to-end encryption on this device"));
    box.setText(tr("Do you want to forget the end-to-end encryption settings for %1 on this device?").arg(account->davUser()));
    box.setInformativeText(tr("Forgetting end-to-end encryption will remove the sensitive data and all the encrypted files from this device.<br>"
                              "However, the encrypted files will remain on the server and all your other devices, if configured."));
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Ok);
    box.adjustSize();
    if (box.exec() != QMessageBox::Ok)
        return;
    // Connected once however often the user asks, so that the reaction runs once.
    connect(account->e2e(), &ClientSideEncryption::sensitiveDataForgotten, this, &AccountSettings::forgetE2eEncryption, Qt::UniqueConnection);
    // The page is not changed here but in forgetE2eEncryption(), when sensitiveDataForgotten
    // arrives. The connection therefore has to exist before this call.
    account->e2e()->forgetSensitiveData();
}

// Brings the page back to the state before a set-up, after the user forgot the keys or a migration
// lost them.
void AccountSettings::forgetE2eEncryption()
{
    // Clears all actions, a disabled set-up action included, so that showEncryptionSetupMessage()
    // makes a new one, which starts out enabled.
    takeEncryptionMessageActions();
    _encryptionMessageLabel->clear();
    setEncryptionMessageIcon(QIcon());
    showEncryptionSetupMessage();
    checkClientSideEncryptionState();
    const AccountPtr account = _accountState->account();
    // The local encrypted files are removed only when the keys are really gone. If encryption is
    // initialized again by now, they are kept.
    if (!account->e2e()->isInitialized())
        FolderMan::instance()->removeE2eFiles(account);
}

void AccountSettings::migrateCertificateForAccount(const AccountPtr &account)
{
    // The old buttons go first, so that forgetting or a second migration cannot be started while
    // this one runs. slotE2eEncryptionInitializationFinished() puts the fitting ones back.
    takeEncryptionMessageActions();
    // A migration that fails drops the keys: the page then offers a new set-up,
    // as after forgetting them.
    connect(account->e2e(), &ClientSideEncryption::sensitiveDataForgotten, this, &AccountSettings::forgetE2eEncryption, Qt::UniqueConnection);
    account->e2e()->migrateCertificate();
    slotE2eEncryptionGenerateKeys();
}

// Tells the user the first reason that stands in the way and returns false, or returns true
// without a word. The tests run in the order sync state, key set-up, folder contents.
bool AccountSettings::checkCanEncryptFolder(FolderStatusModel::SubFolderInfo *folderInfo)
{
    Folder *folder = folderInfo->_folder;
    const SyncResult::Status status = folder->syncResult().status();
    // An empty file id means there is nothing yet to name the folder by in the encryption job. The
    // last sync result only decides which explanation the user reads.
    if (folderInfo->_fileId.isEmpty()) {
        if (status == SyncResult::Problem)
            refuse(tr("The folder has a minor sync problem. Encryption of this folder will be possible once it has synced successfully"));
        else if (status == SyncResult::Error)
            refuse(tr("The folder has a sync error. Encryption of this folder will be possible once it has synced successfully"));
        else
            refuse(tr("Please wait for the folder to sync before trying to encrypt it."));
        return false;
    }
    ClientSideEncryption *e2e = _accountState->account()->e2e();
    if (!e2e || !e2e->isInitialized()) {
        if (refuse(tr("You cannot encrypt this folder because the end-to-end encryption is not set-up yet on this device.\n"
                      "Would you like to do this now?"),
                QMessageBox::Ok | QMessageBox::Cancel)
            == QMessageBox::Ok) {
            // Only starts the set-up, which finishes later through signals. The answer is false
            // all the same, so the user has to choose to encrypt the folder again afterwards.
            slotE2eEncryptionGenerateKeys();
        }
        return false;
    }
    // Looks at the local directory, made from the sync folder's root and the row's path inside it.
    // "." and ".." are left out, since otherwise even an empty folder would count two entries.
    const QDir dir(folder->path() + folderInfo->_path);
    if (dir.entryList(QDir::Dirs | QDir::Files | QDir::Drives | QDir::NoDotAndDotDot).count() != 0) {
        refuse(tr("You cannot encrypt a folder with contents, please remove the files.\nWait for the new sync, then encrypt it."));
        return false;
    }
    return true;
}

void AccountSettings::slotMarkSubfolderEncrypted(FolderStatusModel::SubFolderInfo *folderInfo)
{
    if (!checkCanEncryptFolder(folderInfo))
        return;
    // The question does not block, so the page may be closed and the row's data replaced before
    // the answer. The callback therefore holds a guarded page pointer and copies of the values,
    // not folderInfo.
    const QPointer<AccountSettings> page = this;
    const QByteArray fileId = folderInfo->_fileId;
    const QString path = folderInfo->_path;
    const QString alias = folderInfo->_folder->alias();
    auto callback = [page, fileId, path, alias] {
        if (page)
            page->encryptFolder(fileId, path, alias);
    };
    Folder *folder = folderInfo->_folder;
    // The mode is looked at only when virtual files are switched on. The other virtual file modes
    // get the general, irreversible-process question.
    if (folder->virtualFilesEnabled() && folder->vfs().mode() == Vfs::WindowsCfApi)
        confirmVirtualFilesFolderEncryption(callback);
    else
        confirmFolderEncryption(callback);
}

void AccountSettings::encryptFolder(const QByteArray &fileId, const QString &path, const QString &alias)
{
    // Looked up again by alias because the sync folder may have been removed while the question
    // was open.
    Folder *folder = FolderMan::instance()->folder(alias);
    if (!folder) {
        qCWarning(lcAccountSettings) << "Could not encrypt folder because folder" << alias << "does not exist anymore";
        QMessageBox::warning(nullptr, tr("Encryption failed"), tr("Could not encrypt folder because the folder does not exist anymore"));
        return;
    }
    // The job takes the path without its last character, so "Docs/" becomes "Docs". The path must
    // not be empty, as chopped(1) needs at least one character.
    const QString jobPath = path.chopped(1);
    auto *job = new EncryptFolderJob(_accountState->account(), folder->journalDb(), jobPath, jobPath, folder->remotePath(), fileId);
    job->setParent(this);
    // The finished signal hands over only a status, so the folder and the unshortened path travel
    // on the job itself for slotEncryptFolderFinished() to find the row again.
    job->setProperty("folder", QVariant::fromValue(folder));
    job->setProperty("path", path);
    connect(job, &EncryptFolderJob::finished, this, &AccountSettings::slotEncryptFolderFinished);
    job->start();
}

void AccountSettings::slotEncryptFolderFinished(int status)
{
    qCInfo(lcAccountSettings) << "Current folder encryption status code:" << status;
    // The job is known only through sender(), so this slot works when run by the job's signal. A
    // direct call gets null and returns.
    auto *job = qobject_cast<EncryptFolderJob *>(sender());
    if (!job)
        return;
    // Failure is judged by the job's error text; the status number is only logged.
    if (!job->errorString().isEmpty())
        QMessageBox::warning(nullptr, tr("Warning"), job->errorString());
    auto *folder = job->property("folder").value<Folder *>();
    // The row may have left the model in the meantime, hence the validity test. The parent is the
    // one reset, so that the encrypted folder's own row is fetched anew as well.
    const QModelIndex index = _model->indexForPath(folder, job->property("path").toString());
    if (index.isValid())
        _model->resetAndFetch(index.parent());
    job->deleteLater();
}

void AccountSettings::slotPossiblyUnblacklistE2EeFoldersAndRestartSync()
{
    ClientSideEncryption *e2e = _accountState->account()->e2e();
    // Keeps the connection when initialization ended without keys, so that a later successful
    // set-up still gets here. Once keys exist, the disconnect below makes this a one-time step.
    if (!e2e->isInitialized())
        return;
    disconnect(e2e, &ClientSideEncryption::initializationFinished, this, &AccountSettings::slotPossiblyUnblacklistE2EeFoldersAndRestartSync);
    for (Folder *folder : FolderMan::instance()->map()) {
        if (folder->accountState() != _accountState)
            continue;
        bool ok = false;
        const QStringList unblock = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, &ok);
        if (unblock.isEmpty())
            continue;
        QStringList blackList = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        if (blackList.isEmpty())
            continue;
        const qsizetype before = blackList.size();
        for (const QString &path : unblock)
            blackList.removeAll(path);
        // An unchanged size means none of the paths was blocked, so no sync is started. With a
        // black list of "a/" and "b/", unblocking "b/" leaves one of two entries and goes on,
        // while unblocking "c/" leaves two and skips the folder.
        if (blackList.size() == before)
            continue;
        if (folder->isSyncRunning()) {
            folderTerminateSyncAndUpdateBlackList(blackList, folder, unblock);
            return;
        }
        updateBlackListAndScheduleFolderSync(blackList, folder, unblock);
    }
}

}
