#pragma once
// How the program joins the folder manager to the other areas: it answers
// their questions about folders, hears of every account's state and server
// version, and at shutdown lets go of the folders before the accounts.

#include "gui/activity/activitylistmodel.h"

#include <QtCore/QObject>

#include <memory>

namespace FRW {

class FileProblemDialogs;
class FolderMan;
class FolderQuestions;
class SyncFolderLookup;

class FolderManWiring : public QObject
{
    Q_OBJECT
public:
    // Installs the folder manager's answers (file details, command-line
    // set-up, mass-deletion question, an old journal that stays), the windows that settle a file's
    // problem and the file manager's socket endpoint, and connects every account, also the
    // ones added later.
    explicit FolderManWiring(FolderMan *folderMan, QObject *parent = nullptr);
    ~FolderManWiring() override;

    // What the activity rows need of the folders.
    static ActivityFolderLookup activityFolderLookup();

    // The application's end: the accounts are saved, then every folder is
    // unloaded and deleted (settings and journals stay) before the account
    // manager shuts down, whose shutdown would otherwise remove the folders.
    static void shutdown();

private:
    void connectAccount(AccountState *accountState);

    FolderMan *_folderMan;
    std::unique_ptr<SyncFolderLookup> _syncFolderLookup;
    std::unique_ptr<FolderQuestions> _questions;
    std::unique_ptr<FileProblemDialogs> _problemDialogs;
};

}
