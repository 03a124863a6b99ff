#pragma once
// The local API the file manager's shell extensions talk to: which sync
// folders exist and the sync status of their files.

#include "common/syncfilestatus.h"

#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QStringList>

namespace FRW {

class Folder;

class SocketApi : public QObject
{
    Q_OBJECT
public:
    explicit SocketApi(QObject *parent = nullptr);
    ~SocketApi() override;

    bool isRegistered(const QString &alias) const { return _registeredAliases.contains(alias); }
    static constexpr int maxKeptAnnouncements = 200;
    // The last lines announced to the shell extensions, oldest first.
    QStringList announcements() const { return _announcements; }

signals:
    // A line for every connected shell extension.
    void announce(const QString &line);

public slots:
    void slotRegisterPath(const QString &alias);
    void slotUnregisterPath(const QString &alias);
    void broadcastStatusPushMessage(const QString &systemPath, FRW::SyncFileStatus fileStatus);
    // The shell refreshes the badges of the folder.
    void slotUpdateFolderView(FRW::Folder *folder);

private:
    void broadcast(const QString &line);

    QSet<QString> _registeredAliases;
    QStringList _announcements;
};

}
