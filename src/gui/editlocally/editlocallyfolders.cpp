#include "gui/editlocally/editlocallyfolders.h"

#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"

namespace FRW {

namespace {
    // The folder manager as it is: it has no "sync this one next", so the
    // folder is made ready and queued after the running syncs were stopped.
    class FolderManagerFolders : public EditLocallyFolders
    {
    public:
        QList<Folder *> folders() const override
        {
            FolderMan *manager = FolderMan::instance();
            return manager ? manager->map().values() : QList<Folder *>();
        }

        void forceSyncForFolder(Folder *folder) override
        {
            FolderMan *manager = FolderMan::instance();
            if (!manager || !folder) {
                return;
            }
            for (Folder *other : manager->map()) {
                if (other->isSyncRunning()) {
                    other->slotTerminateSync();
                }
            }
            folder->slotWipeErrorBlacklist();
            folder->setSyncPaused(false);
            manager->scheduleFolder(folder);
        }
    };

    EditLocallyFolders *&current()
    {
        static EditLocallyFolders *folders = nullptr;
        return folders;
    }
}

EditLocallyFolders::~EditLocallyFolders() = default;

EditLocallyFolders *EditLocallyFolders::instance()
{
    static FolderManagerFolders folderManager;
    return current() ? current() : &folderManager;
}

void EditLocallyFolders::setInstance(EditLocallyFolders *folders)
{
    current() = folders;
}

}
