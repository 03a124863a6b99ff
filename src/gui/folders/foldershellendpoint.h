#pragma once
// What the folder manager tells the file manager's extensions: which sync
// folders they may ask about, when a folder's view must be refreshed, and
// each file's new status. The program's socket endpoint
// (`src/gui/socketapi`) is one; without one, nobody is told.

#include "common/syncfilestatus.h"

#include <QtCore/QObject>
#include <QtCore/QString>

namespace FRW {

class Folder;

class FolderShellEndpoint : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

public slots:
    virtual void slotUpdateFolderView(FRW::Folder *folder) = 0;
    virtual void slotUnregisterPath(const QString &alias) = 0;
    virtual void slotRegisterPath(const QString &alias) = 0;
    virtual void broadcastStatusPushMessage(const QString &systemPath, FRW::SyncFileStatus fileStatus) = 0;
};

}
