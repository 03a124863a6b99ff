/*
 * Gives edit locally its view of the sync folders through a replaceable lookup. Calls go to the
 * folder manager's adapter unless setInstance has stored another object.
 */
#include "gui/editlocally/editlocallyfolders.h"

#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"

namespace FRW {

namespace {
    // The folder manager's folders and its "sync this one next".
    class FolderManagerFolders : public EditLocallyFolders
    {
    public:
        QList<Folder *> folders() const override
        {
            FolderMan *manager = FolderMan::instance();
            // The manager is asked for on each call, so without one callers get an empty list.
            return manager ? manager->map().values() : QList<Folder *>();
        }

        void forceSyncForFolder(Folder *folder) override
        {
            if (FolderMan *manager = FolderMan::instance(); manager && folder) {
                manager->forceSyncForFolder(folder);
            }
        }
    };

    EditLocallyFolders *&currentFolders()
    {
        static EditLocallyFolders *folders = nullptr;
        return folders;
    }
}

EditLocallyFolders::~EditLocallyFolders() = default;

EditLocallyFolders *EditLocallyFolders::instance()
{
    static FolderManagerFolders folderManager;
    return currentFolders() ? currentFolders() : &folderManager;
}

void EditLocallyFolders::setInstance(EditLocallyFolders *folders)
{
    // The previous object is not deleted; null switches back to the folder manager.
    currentFolders() = folders;
}

}
