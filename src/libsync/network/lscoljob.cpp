#include "libsync/network/lscoljob.h"

#include "libsync/account/account.h"
#include "libsync/network/davnamespaces.h"
#include "common/checksums.h"
#include "common/utility.h"

#include <QtCore/QBuffer>
#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>
#include <QtCore/QXmlStreamReader>

#include <algorithm>
#include <cmath>

namespace FRW {

Q_LOGGING_CATEGORY(lcLsColJob, "brimvale.sync.networkjob.lscol", QtInfoMsg)

namespace {

    // The content of a property element as text: child elements become bare
    // tags, text stays as it is; attributes and prefixes are dropped. Leaves
    // the reader on the property's own end element.
    QString readElementContent(QXmlStreamReader &reader)
    {
        QString result;
        int level = 0;
        while (!reader.atEnd()) {
            const QXmlStreamReader::TokenType type = reader.readNext();
            if (type == QXmlStreamReader::StartElement) {
                ++level;
                result += QLatin1Char('<') + reader.name().toString() + QLatin1Char('>');
            } else if (type == QXmlStreamReader::Characters) {
                result += reader.text();
            } else if (type == QXmlStreamReader::EndElement) {
                --level;
                if (level < 0) {
                    break;
                }
                result += QStringLiteral("</") + reader.name().toString() + QLatin1Char('>');
            }
        }
        return result;
    }

    // An entry lies inside the listed folder: the folder itself or below it.
    // A plain prefix test would let a sibling such as "/Photos2" pass as part
    // of "/Photos".
    bool isInside(const QString &entryPath, const QString &expectedPath)
    {
        if (expectedPath.isEmpty()) {
            return true;
        }
        const QString base = expectedPath.endsWith(QLatin1Char('/')) ? expectedPath : expectedPath + QLatin1Char('/');
        return entryPath == expectedPath || entryPath.startsWith(base) || entryPath + QLatin1Char('/') == base;
    }

    const QLatin1String davNs("DAV:");
}

LsColXMLParser::LsColXMLParser() = default;

bool LsColXMLParser::parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *fileInfo, const QString &expectedPath)
{
    QStringList folders;
    QString currentHref;
    QMap<QString, QString> currentTmpProperties;
    QMap<QString, QString> currentHttp200Properties;
    bool currentPropsHaveHttp200 = false;
    bool insidePropstat = false;
    bool insideProp = false;
    bool insideMultiStatus = false;

    QXmlStreamReader reader(xml);
    reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), davNs));

    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType type = reader.readNext();
        if (type == QXmlStreamReader::StartElement) {
            const bool isDav = reader.namespaceUri() == davNs;
            const QStringView name = reader.name();
            if (isDav && name == QLatin1String("href")) {
                const QString text = reader.readElementText();
                if (reader.hasError()) {
                    break;
                }
                // As a local file path, '#', '?' and ':' stay part of the path.
                const QString decoded = QUrl::fromPercentEncoding(text.toUtf8());
                const QString entryPath =
                    QUrl::fromLocalFile(decoded).adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyDecoded);
                if (!isInside(entryPath, expectedPath)) {
                    qCWarning(lcLsColJob) << "Invalid href" << entryPath << "expected starting with" << expectedPath;
                    return false;
                }
                currentHref = entryPath;
                continue;
            }
            if (isDav && name == QLatin1String("response")) {
                continue;
            }
            if (isDav && name == QLatin1String("propstat")) {
                insidePropstat = true;
                continue;
            }
            if (isDav && name == QLatin1String("status") && insidePropstat) {
                const QString status = reader.readElementText();
                currentPropsHaveHttp200 = status.startsWith(QLatin1String("HTTP/1.1 200"));
                continue;
            }
            if (isDav && name == QLatin1String("prop")) {
                insideProp = true;
                continue;
            }
            if (isDav && name == QLatin1String("multistatus")) {
                insideMultiStatus = true;
                continue;
            }
            if (insidePropstat && insideProp) {
                const QString propertyName = name.toString();
                const QString content = readElementContent(reader);
                if (propertyName == QLatin1String("resourcetype") && content.contains(QLatin1String("collection"))) {
                    folders.append(currentHref);
                } else if (propertyName == QLatin1String("size")) {
                    bool ok = false;
                    const qint64 size = content.toLongLong(&ok);
                    if (ok && fileInfo) {
                        (*fileInfo)[currentHref].size = size;
                    }
                } else if (propertyName == QLatin1String("fileid")) {
                    if (fileInfo) {
                        (*fileInfo)[currentHref].fileId = content.toUtf8();
                    }
                }
                currentTmpProperties.insert(propertyName, content);
            }
        } else if (type == QXmlStreamReader::EndElement && reader.namespaceUri() == davNs) {
            const QStringView name = reader.name();
            if (name == QLatin1String("response")) {
                if (currentHref.endsWith(QLatin1Char('/'))) {
                    currentHref.chop(1);
                }
                emit directoryListingIterated(currentHref, currentHttp200Properties);
                currentHref.clear();
                currentHttp200Properties.clear();
            } else if (name == QLatin1String("propstat")) {
                insidePropstat = false;
                if (currentPropsHaveHttp200) {
                    currentHttp200Properties = currentTmpProperties;
                }
                currentTmpProperties.clear();
                currentPropsHaveHttp200 = false;
            } else if (name == QLatin1String("prop")) {
                insideProp = false;
            }
        }
    }

    if (reader.hasError()) {
        qCWarning(lcLsColJob) << "ERROR" << reader.errorString() << xml;
        return false;
    }
    if (!insideMultiStatus) {
        qCWarning(lcLsColJob) << "ERROR no WebDAV response?" << xml;
        return false;
    }
    emit directoryListingSubfolders(folders);
    emit finishedWithoutError();
    return true;
}

LsColJob::LsColJob(AccountPtr account, const QString &path)
    : AbstractNetworkJob(account, path)
{
}

LsColJob::LsColJob(AccountPtr account, const QUrl &url)
    : AbstractNetworkJob(account, QString())
    , _url(url)
{
}

QList<QByteArray> LsColJob::defaultProperties(FolderType folderType, AccountPtr account)
{
    const QByteArray fr = QByteArray(DavNamespaces::ferrow) + ':';
    const QByteArray bv = QByteArray(DavNamespaces::brimvale) + ':';
    QList<QByteArray> props{
        "resourcetype",
        "getlastmodified",
        "getcontentlength",
        "getetag",
        "quota-available-bytes",
        "quota-used-bytes",
        fr + "size",
        fr + "id",
        fr + "fileid",
        fr + "downloadURL",
        fr + "dDC",
        fr + "permissions",
        fr + "checksums",
        bv + "is-encrypted",
        bv + "metadata-files-live-photo",
        bv + "share-attributes",
    };
    if (folderType == RootFolder) {
        props << fr + "data-fingerprint";
    }
    if (account && account->serverVersionInt() >= 0x0A0000) {
        props << fr + "share-types";
    }
    if (account && account->capabilities().filesLockAvailable()) {
        for (const char *name : {"lock", "lock-owner-displayname", "lock-owner", "lock-owner-type", "lock-owner-editor",
                 "lock-time", "lock-timeout", "lock-token"}) {
            props << bv + name;
        }
    }
    props << bv + "is-mount-root";
    return props;
}

QByteArray LsColJob::propfindBody(const QList<QByteArray> &properties)
{
    const QByteArray ferrow = DavNamespaces::ferrow;
    QByteArray propStr;
    for (const QByteArray &prop : properties) {
        const qsizetype colon = prop.lastIndexOf(':');
        if (colon < 0) {
            propStr += "    <d:" + prop + " />\n";
            continue;
        }
        const QByteArray ns = prop.left(colon);
        const QByteArray local = prop.mid(colon + 1);
        if (ns == ferrow) {
            propStr += "    <fr:" + local + " />\n";
        } else {
            propStr += "    <" + local + " xmlns=\"" + ns + "\" />\n";
        }
    }
    return "<?xml version=\"1.0\" ?>\n"
           "<d:propfind xmlns:d=\"DAV:\" xmlns:fr=\"" + ferrow + "\">\n"
           "  <d:prop>\n"
        + propStr
        + "  </d:prop>\n"
          "</d:propfind>\n";
}

void LsColJob::start()
{
    if (_properties.isEmpty()) {
        qCWarning(lcLsColJob) << "Propfind with no properties!";
    }

    QNetworkRequest req;
    req.setRawHeader("Depth", "1");
    // A large folder's listing compresses very well, so the ratio check only
    // starts at a generous size; it stays on as a guard against bombs.
    req.setDecompressedSafetyCheckThreshold(decompressedSafetyThreshold);

    auto *buf = new QBuffer(this);
    buf->setData(propfindBody(_properties));
    buf->open(QIODevice::ReadOnly);
    sendRequest("PROPFIND", _url.isValid() ? _url : makeDavUrl(path()), req, buf);
    AbstractNetworkJob::start();
}

bool LsColJob::finished()
{
    qCInfo(lcLsColJob) << "LSCOL of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();

    const QString contentType = reply()->header(QNetworkRequest::ContentTypeHeader).toString();
    const int httpCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool acceptable = contentType.contains(QLatin1String("application/xml; charset=utf-8"))
        || contentType.contains(QLatin1String("application/xml; charset=\"utf-8\""))
        || contentType.contains(QLatin1String("text/xml; charset=utf-8"))
        || contentType.contains(QLatin1String("text/xml; charset=\"utf-8\""));

    if (httpCode == 207 && acceptable) {
        LsColXMLParser parser;
        connect(&parser, &LsColXMLParser::directoryListingSubfolders, this, &LsColJob::directoryListingSubfolders);
        connect(&parser, &LsColXMLParser::directoryListingIterated, this, &LsColJob::directoryListingIterated);
        connect(&parser, &LsColXMLParser::finishedWithError, this, &LsColJob::finishedWithError);
        connect(&parser, &LsColXMLParser::finishedWithoutError, this, &LsColJob::finishedWithoutError);

        const QString expectedPath = reply()->request().url().path(QUrl::FullyDecoded);
        if (!parser.parse(reply()->readAll(), &_extraFolderInfos, expectedPath)) {
            emit finishedWithError(reply());
        }
    } else {
        emit finishedWithError(reply());
    }

    deleteLater();
    return false;
}

void LsColJob::propertyMapToRemoteInfo(const QMap<QString, QString> &map,
    RemotePermissions::MountedPermissionAlgorithm algorithm, RemoteInfo &result)
{
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString &property = it.key();
        const QString &value = it.value();
        if (property == QLatin1String("resourcetype")) {
            result.isDirectory = value.contains(QLatin1String("collection"));
        } else if (property == QLatin1String("getlastmodified")) {
            QString text = value;
            text.replace(QLatin1String("GMT"), QLatin1String("+0000"));
            const QDateTime date = QDateTime::fromString(text, Qt::RFC2822Date);
            result.modtime = 0;
            if (date.isValid() && date.toSecsSinceEpoch() > 0) {
                result.modtime = date.toSecsSinceEpoch();
            }
        } else if (property == QLatin1String("getcontentlength")) {
            bool ok = false;
            const qint64 size = value.toLongLong(&ok);
            result.size = ok && size >= 0 ? size : 0;
        } else if (property == QLatin1String("getetag")) {
            result.etag = Utility::normalizeEtag(value.toUtf8());
        } else if (property == QLatin1String("id")) {
            result.fileId = value.toUtf8();
        } else if (property == QLatin1String("downloadURL")) {
            result.directDownloadUrl = value;
        } else if (property == QLatin1String("dDC")) {
            result.directDownloadCookies = value;
        } else if (property == QLatin1String("permissions")) {
            result.remotePerm = RemotePermissions::fromServerString(value, algorithm, map);
        } else if (property == QLatin1String("checksums")) {
            result.checksumHeader = findBestChecksum(value.toUtf8());
        } else if (property == QLatin1String("share-types") && !value.isEmpty()) {
            if (result.remotePerm.isNull()) {
                qCWarning(lcLsColJob) << "Server returned a share type, but no permissions?";
            } else {
                result.remotePerm.setPermission(RemotePermissions::Shared);
                result.isShared = true;
            }
        } else if (property == QLatin1String("is-encrypted") && value == QLatin1String("1")) {
            result.isEncrypted = true;
        } else if (property == QLatin1String("lock")) {
            result.lockStatus = value == QLatin1String("1") ? SyncFileItemEnums::LockStatus::LockedItem
                                                            : SyncFileItemEnums::LockStatus::UnlockedItem;
        } else if (property == QLatin1String("lock-owner-displayname")) {
            result.lockOwnerDisplayName = value;
        } else if (property == QLatin1String("lock-owner")) {
            result.lockOwnerId = value;
        } else if (property == QLatin1String("lock-owner-type")) {
            bool ok = false;
            const uint type = value.toUInt(&ok);
            result.lockOwnerType = ok ? static_cast<SyncFileItemEnums::LockOwnerType>(type) : SyncFileItemEnums::LockOwnerType::UserLock;
        } else if (property == QLatin1String("lock-owner-editor")) {
            result.lockEditorApp = value;
        } else if (property == QLatin1String("lock-time")) {
            bool ok = false;
            const qulonglong time = value.toULongLong(&ok);
            result.lockTime = ok ? qint64(time) : 0;
        } else if (property == QLatin1String("lock-timeout")) {
            bool ok = false;
            const qulonglong timeout = value.toULongLong(&ok);
            result.lockTimeout = ok ? qint64(timeout) : 0;
        } else if (property == QLatin1String("lock-token")) {
            result.lockToken = value;
        } else if (property == QLatin1String("metadata-files-live-photo")) {
            result.livePhotoFile = value;
            result.isLivePhoto = true;
        }
    }

    if (result.isDirectory && map.contains(QStringLiteral("size"))) {
        // Folder sizes beyond 2 GiB are common: the whole 64-bit range is kept.
        bool ok = false;
        const qint64 size = map.value(QStringLiteral("size")).toLongLong(&ok);
        result.folderSize = ok ? size : 0;
    }

    if (result.isDirectory && map.contains(QStringLiteral("quota-used-bytes")) && map.contains(QStringLiteral("quota-available-bytes"))) {
        const auto parseQuota = [](const QString &text) -> qint64 {
            bool ok = false;
            const double value = text.toDouble(&ok);
            if (!ok || !std::isfinite(value)) {
                return -1;
            }
            // Truncated toward zero, kept inside the 64-bit range.
            constexpr double limit = 9.2e18;
            return static_cast<qint64>(std::clamp(value, -limit, limit));
        };
        result.folderQuota.bytesUsed = parseQuota(map.value(QStringLiteral("quota-used-bytes")));
        result.folderQuota.bytesAvailable = parseQuota(map.value(QStringLiteral("quota-available-bytes")));
    }
}

}
