// The folder the stand-ins keep their records in.
#include "platform/programdata.h"

#include <QtCore/QDir>
#include <QtCore/QStandardPaths>

#include <mutex>

namespace {
std::mutex folderMutex;
// Empty as long as no folder was named; the default is then worked out at each call.
QString chosenFolder;
}

namespace platform {

QString programDataFolder()
{
    std::lock_guard lock(folderMutex);
    if (!chosenFolder.isEmpty())
        return chosenFolder;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Halvik Zizir");
}

void setProgramDataFolder(const QString &folder)
{
    std::lock_guard lock(folderMutex);
    // Empty is handled apart, since QDir would take an empty path as the current directory.
    chosenFolder = folder.isEmpty() ? QString() : QDir::cleanPath(QDir(folder).absolutePath());
}

}
