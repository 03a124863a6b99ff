/*
 * Registers the folder manager's answers with the classes that ask about folders, and connects the
 * accounts' signals to it. The constructor does both; from then on calls arrive through the
 * registered objects or the signals. The lookup, the questions and the problem dialogs are
 * registered as plain pointers while the wiring owns them, so the destructor withdraws them before
 * they are deleted. The static functions for the activity rows and the shutdown fetch
 * FolderMan::instance() at the time of the call and cope with its being null.
 */
#include "gui/folderwiring.h"

#include "gui/accountsetupfromcommandlinejob.h"
#include "gui/account/accountmanager.h"
#include "gui/conflicts/problemdialogs.h"
#include "gui/filedetails/syncfolderlookup.h"
#include "gui/folders/folderman.h"
#include "gui/massdeletionquestions.h"
#include "gui/socketapi/socketapi.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtWidgets/QMessageBox>

namespace FRW {

namespace {
    class FolderManSyncFolderLookup : public SyncFolderLookup
    {
    public:
        // Builds a new snapshot on each call; without a folder manager the list is empty.
        QList<SyncFolderRef> folders() const override
        {
            QList<SyncFolderRef> refs;
            auto *folderMan = FolderMan::instance();
            if (!folderMan) {
                return refs;
            }
            for (Folder *folder : folderMan->map()) {
                SyncFolderRef ref;
                ref.cleanPath = folder->cleanPath();
                ref.remotePath = folder->remotePath();
                ref.journal = folder->journalDb();
                ref.accountState = folder->accountState();
                // A folder without an account state gets an empty account pointer.
                ref.account = ref.accountState ? ref.accountState->account() : AccountPtr();
                ref.vfs = &folder->vfs();
                // The callback may be kept longer than the folder lives. The QPointer turns null
                // when the folder is deleted, and the call then does nothing.
                QPointer<Folder> guarded(folder);
                ref.scheduleSoon = [guarded] {
                    if (guarded) {
                        guarded->scheduleThisFolderSoon();
                    }
                };
                refs.append(ref);
            }
            return refs;
        }
    };

    class FolderManSetupFolders : public AccountSetupFolders
    {
    public:
        QString checkPathValidityForNewFolder(const QString &path) const override
        {
            return FolderMan::instance()->checkPathValidityForNewFolder(path).second;
        }

        bool addFolder(AccountState *accountState, const NewSyncFolder &newFolder) override
        {
            auto *folderMan = FolderMan::instance();
            FolderDefinition definition;
            definition.localPath = FolderDefinition::prepareLocalPath(newFolder.localPath);
            definition.targetPath = FolderDefinition::prepareTargetPath(newFolder.targetPath);
            definition.virtualFilesMode = newFolder.virtualFilesMode;
            // The first folder ignores hidden files; a later one takes over the folder manager's
            // present setting.
            definition.ignoreHiddenFiles = folderMan->map().isEmpty() || folderMan->ignoreHiddenFiles();
            Folder *folder = folderMan->addFolder(accountState, definition);
            if (!folder) {
                return false;
            }
            // Everything is synced: the inclusion list holds the root.
            folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {QStringLiteral("/")});
            // Scheduled last, so that the inclusion list is already set when the folder's first
            // run comes.
            folderMan->scheduleFolder(folder);
            return true;
        }
    };

    // The folder manager's question when an old journal stays: the user frees
    // the file and tries again, or gives up adding the folder.
    void askRetryJournalRemoval(const QString &journalDbFile, bool *retry)
    {
        // Blocks until the user has answered. Any answer but Retry gives false through the
        // caller's pointer.
        const int answer = QMessageBox::warning(nullptr, QCoreApplication::translate("FRW::FolderMan", "Could not reset folder state"),
            QCoreApplication::translate("FRW::FolderMan",
                "An old sync journal \"%1\" was found, but could not be removed. Please make sure that no application is currently using it.")
                .arg(QDir::fromNativeSeparators(QDir::cleanPath(journalDbFile))),
            QMessageBox::Retry | QMessageBox::Abort, QMessageBox::Retry);
        *retry = answer == QMessageBox::Retry;
    }
}

FolderManWiring::FolderManWiring(FolderMan *folderMan, QObject *parent)
    : QObject(parent)
    , _folderMan(folderMan)
    , _syncFolderLookup(std::make_unique<FolderManSyncFolderLookup>())
    , _questions(std::make_unique<MassDeletionQuestions>())
    , _problemDialogs(std::make_unique<ProblemDialogs>())
{
    SyncFolderLookup::setInstance(_syncFolderLookup.get());
    FolderQuestions::setInstance(_questions.get());
    FileProblemDialogs::setInstance(_problemDialogs.get());
    _folderMan->setShellEndpoint(std::make_unique<SocketApi>());
    AccountSetupFromCommandLineJob::setFolders(std::make_shared<FolderManSetupFolders>());
    // The slot answers through a pointer in the signal's arguments, so it must have run before the
    // emit returns; a queued call would come too late.
    connect(_folderMan, &FolderMan::journalRemovalFailed, this, &askRetryJournalRemoval, Qt::DirectConnection);

    // accountAdded only brings the accounts that come later, so those already present are
    // connected here.
    const auto accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &accountState : accounts) {
        connectAccount(accountState.data());
    }
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &FolderManWiring::connectAccount);
}

FolderManWiring::~FolderManWiring()
{
    // Each instance is withdrawn only while it is still this object's own; one that was installed
    // in its place since then stays.
    if (SyncFolderLookup::instance() == _syncFolderLookup.get()) {
        SyncFolderLookup::setInstance(nullptr);
    }
    if (FolderQuestions::instance() == _questions.get()) {
        FolderQuestions::setInstance(nullptr);
    }
    if (FileProblemDialogs::instance() == _problemDialogs.get()) {
        FileProblemDialogs::setInstance(nullptr);
    }
    AccountSetupFromCommandLineJob::setFolders(nullptr);
}

// Call this once per account. Qt::UniqueConnection refuses a repeated connection to a member
// function, but it does not work for a lambda, so a second call would connect the version handler
// twice.
void FolderManWiring::connectAccount(AccountState *accountState)
{
    connect(accountState, &AccountState::stateChanged, _folderMan, &FolderMan::slotAccountStateChanged, Qt::UniqueConnection);
    connect(accountState->account().data(), &Account::serverVersionChanged, _folderMan,
        [folderMan = QPointer<FolderMan>(_folderMan)](const AccountPtr &account) {
            if (folderMan) {
                folderMan->slotServerVersionChanged(account);
            }
        });
}

// The lambdas capture nothing and look the folder manager up on each call, so the result does not
// depend on a wiring object. An unknown alias or an absent folder manager gives nullopt, and a
// file search without a folder manager gives an empty list.
ActivityFolderLookup FolderManWiring::activityFolderLookup()
{
    ActivityFolderLookup lookup;
    lookup.folder = [](const QString &alias) -> std::optional<ActivityFolderLookup::Folder> {
        auto *folderMan = FolderMan::instance();
        Folder *folder = folderMan ? folderMan->folder(alias) : nullptr;
        if (!folder) {
            return std::nullopt;
        }
        return ActivityFolderLookup::Folder{folder->remotePathTrailingSlash(), folder->journalDb()};
    };
    lookup.findFileInLocalFolders = [](const QString &serverPath, const AccountPtr &account) {
        auto *folderMan = FolderMan::instance();
        return folderMan ? folderMan->findFileInLocalFolders(serverPath, account) : QStringList();
    };
    return lookup;
}

void FolderManWiring::shutdown()
{
    AccountManager::instance()->save(false);
    // Without a folder manager only this step is skipped; the accounts are saved and shut down all
    // the same.
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->unloadAndDeleteAllFolders();
    }
    AccountManager::instance()->shutdown();
}

}
