#pragma once
// What edit locally needs of the sync folders: all of them in the folder
// manager's order, and a sync of one folder started before any other. The
// folder manager answers by default; tests hand in their own folders.

#include <QtCore/QList>

namespace FRW {

class Folder;

class EditLocallyFolders
{
public:
    virtual ~EditLocallyFolders();
    // Every sync folder, in ascending alias order.
    virtual QList<Folder *> folders() const = 0;
    // Stops running syncs, wipes the folder's error blacklist, unpauses it and
    // syncs it next.
    virtual void forceSyncForFolder(Folder *folder) = 0;

    // The lookup in use: the one set, else the folder manager's.
    static EditLocallyFolders *instance();
    static void setInstance(EditLocallyFolders *folders);
};

}
