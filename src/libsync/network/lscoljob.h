#pragma once
// Listing one remote folder: a depth-1 PROPFIND for a chosen property list,
// its streaming multistatus parser, and the reading of one entry's properties
// into a RemoteInfo.

#include "libsync/network/abstractnetworkjob.h"
#include "common/remoteinfo.h"
#include "common/remotepermissions.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QStringList>

namespace FRW {

// File id and size of one listed entry, keyed by its decoded href.
struct ExtraFolderInfo
{
    QByteArray fileId;
    qint64 size = -1;
};

class REZIVIROR_EXPORT LsColXMLParser : public QObject
{
    Q_OBJECT
public:
    explicit LsColXMLParser();

    // True when the answer was a complete multistatus whose entries all lie
    // inside expectedPath. fileInfo may be null.
    bool parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *fileInfo, const QString &expectedPath);

signals:
    void directoryListingSubfolders(const QStringList &items);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();
};

class REZIVIROR_EXPORT LsColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    enum FolderType {
        ChildFolder = 0,
        RootFolder = 1,
    };
    Q_ENUM(FolderType)

    // The path is relative to the account's WebDAV root.
    explicit LsColJob(AccountPtr account, const QString &path);
    // Lists an absolute URL instead.
    explicit LsColJob(AccountPtr account, const QUrl &url);

    void start() override;

    // Property names: namespace URI, ':', local name; a bare name is "DAV:".
    void setProperties(QList<QByteArray> properties) { _properties = properties; }
    QList<QByteArray> properties() const { return _properties; }

    // The properties the sync asks for.
    static QList<QByteArray> defaultProperties(FolderType folderType, AccountPtr account);

    // Writes the fields of the properties present in map into result.
    static void propertyMapToRemoteInfo(const QMap<QString, QString> &map,
        RemotePermissions::MountedPermissionAlgorithm algorithm, RemoteInfo &result);

    // The depth-1 PROPFIND body for a property list.
    static QByteArray propfindBody(const QList<QByteArray> &properties);

    // Decompressed size up to which a listing is taken without checking its
    // compression ratio (the network layer's guard against compression bombs
    // applies above it).
    static constexpr qint64 decompressedSafetyThreshold = 512LL * 1024 * 1024;

    QHash<QString, ExtraFolderInfo> _extraFolderInfos;

signals:
    void directoryListingSubfolders(const QStringList &items);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

private:
    bool finished() override;

    QList<QByteArray> _properties;
    QUrl _url;
};

}

Q_DECLARE_METATYPE(FRW::ExtraFolderInfo)
