#include "gui/socketapi/socketapi.h"

#include "gui/folders/folderman.h"

#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

Q_LOGGING_CATEGORY(lcSocketApi, "brimvale.gui.socketapi", QtInfoMsg)

namespace FRW {

namespace {
    // The folder's path as the shell extensions know it: without the trailing "/".
    QString shellPath(const Folder *folder)
    {
        QString path = folder->path();
        if (path.size() > 1 && path.endsWith(QLatin1Char('/'))) {
            path.chop(1);
        }
        return QDir::toNativeSeparators(path);
    }
}

SocketApi::SocketApi(QObject *parent)
    : QObject(parent)
{
}

SocketApi::~SocketApi() = default;

void SocketApi::broadcast(const QString &line)
{
    _announcements.append(line);
    if (_announcements.size() > maxKeptAnnouncements) {
        _announcements.removeFirst();
    }
    emit announce(line);
}

void SocketApi::slotRegisterPath(const QString &alias)
{
    if (_registeredAliases.contains(alias)) {
        return;
    }
    auto *folderMan = FolderMan::instance();
    Folder *folder = folderMan ? folderMan->folder(alias) : nullptr;
    if (!folder) {
        return;
    }
    broadcast(QStringLiteral("REGISTER_PATH:") + shellPath(folder));
    _registeredAliases.insert(alias);
}

void SocketApi::slotUnregisterPath(const QString &alias)
{
    if (!_registeredAliases.contains(alias)) {
        return;
    }
    auto *folderMan = FolderMan::instance();
    if (Folder *folder = folderMan ? folderMan->folder(alias) : nullptr) {
        broadcast(QStringLiteral("UNREGISTER_PATH") + QLatin1Char(':') + shellPath(folder));
    }
    _registeredAliases.remove(alias);
}

void SocketApi::broadcastStatusPushMessage(const QString &systemPath, SyncFileStatus fileStatus)
{
    broadcast(QStringLiteral("STATUS:") + fileStatus.toSocketAPIString() + QLatin1Char(':') + QDir::toNativeSeparators(systemPath));
}

void SocketApi::slotUpdateFolderView(Folder *folder)
{
    if (folder) {
        qCDebug(lcSocketApi) << "Folder view update for" << folder->alias();
        broadcast(QStringLiteral("UPDATE_VIEW:") + shellPath(folder));
    }
}

}
