#pragma once
// A fixed list of sync folders as the folder manager would hand them to the
// file details, installed for the life of the object.

#include "gui/filedetails/syncfolderlookup.h"

namespace FileDetailsTest {

struct FolderList : FRW::SyncFolderLookup
{
    QList<FRW::SyncFolderRef> list;
    FolderList() { setInstance(this); }
    ~FolderList() override { setInstance(nullptr); }
    QList<FRW::SyncFolderRef> folders() const override { return list; }
};

}
