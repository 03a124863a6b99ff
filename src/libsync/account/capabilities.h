/*
 * Answers typed questions about what a server supports from one QVariantMap given at construction,
 * and keeps a list of direct editors beside it. The editors arrive in a separate step: a
 * DirectEditor is built, given its MIME types and optional MIME types, and its pointer is handed
 * to Capabilities, which offers one look-up for each of the two kinds. Capabilities is a plain
 * value, so a copy carries the same document and points to the same editors.
 */
#pragma once
// The typed, read-only view of a server's capabilities document. Every answer
// is computed from the document on each call; nothing is cached.

#include "libsync/reziviorlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QFlags>
#include <QtCore/QList>
#include <QtCore/QMimeType>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include "libsync/config/rgbcolor.h"

namespace FRW {

class DirectEditor;

// Bit values that combine by OR: Files and Notifications together are 1 | 4 = 5. A new kind needs
// the next free power of two, 8, or it would read as a mix of the existing ones.
enum class PushNotificationType {
    None = 0,
    Files = 1,
    Activities = 2,
    Notifications = 4,
};
Q_DECLARE_FLAGS(PushNotificationTypes, PushNotificationType)
Q_DECLARE_OPERATORS_FOR_FLAGS(PushNotificationTypes)

class REZIVIROR_EXPORT Capabilities
{
public:
    // Explicit, so that a bare map is not silently converted to a Capabilities.
    explicit Capabilities(const QVariantMap &capabilities);

    bool isValid() const;

    bool shareAPI() const;
    int shareDefaultPermissions() const;
    bool sharePublicLink() const;
    bool sharePublicLinkAskOptionalPassword() const;
    bool sharePublicLinkEnforcePassword() const;
    bool sharePublicLinkEnforceExpireDate() const;
    int sharePublicLinkExpireDateDays() const;
    bool shareInternalEnforceExpireDate() const;
    int shareInternalExpireDateDays() const;
    bool shareRemoteEnforceExpireDate() const;
    int shareRemoteExpireDateDays() const;
    bool shareEmailPasswordEnforced() const;
    bool shareResharing() const;

    bool chunkingNg() const;
    bool bulkUpload() const;
    bool chunkingParallelUploadDisabled() const;
    bool filesLockAvailable() const;
    bool filesLockTypeAvailable() const;
    bool privateLinkPropertyAvailable() const;
    bool uploadConflictFiles() const;
    // 64-bit: keep the result out of an int, which cannot hold 2147483648 or more.
    qint64 maxChunkSize() const;
    int maxConcurrentChunkUploads() const;
    QList<int> httpErrorCodesThatResetFailingChunkedUploads() const;
    QString invalidFilenameRegex() const;

    QStringList blacklistedFiles() const;
    QStringList forbiddenFilenames() const;
    QStringList forbiddenFilenameBasenames() const;
    QStringList forbiddenFilenameCharacters() const;
    QStringList forbiddenFilenameExtensions() const;

    PushNotificationTypes availablePushNotifications() const;
    QUrl pushNotificationsWebSocketUrl() const;

    bool clientSideEncryptionAvailable() const;
    // Being a number and not text, the result cannot tell 1.10 from 1.1.
    double clientSideEncryptionVersion() const;

    QList<QByteArray> supportedChecksumTypes() const;
    QByteArray preferredUploadChecksumType() const;
    QByteArray uploadChecksumType() const;

    // The server theming's colours; invalid when it names none (or none this client reads).
    RgbColor serverColor() const;
    RgbColor serverTextColor() const;

    bool userStatus() const;
    bool userStatusSupportsBusy() const;
    bool userStatusSupportsEmoji() const;

    bool serverHasValidSubscription() const;
    QString desktopEnterpriseChannel() const;
    bool bvAssistantEnabled() const;
    bool isClientStatusReportingEnabled() const;
    bool governanceAvailable() const;
    bool hasActivities() const;
    bool notificationsAvailable() const;
    bool groupFoldersAvailable() const;
    bool serverHasClientIntegration() const;

    // Context-menu entries of the server's apps offered for a file of this type.
    QList<QVariantMap> fileActionsByMimeType(const QMimeType &fileMimeType) const;

    // Direct editors added by the account; the list does not own them.
    void addDirectEditor(DirectEditor *directEditor);
    DirectEditor *getDirectEditorForMimetype(const QMimeType &mimeType);
    DirectEditor *getDirectEditorForOptionalMimetype(const QMimeType &mimeType);
    // Copies the list but not the editors: a caller may reorder or filter its copy freely, while a
    // change to an editor is seen by everyone who holds its pointer.
    QList<DirectEditor *> directEditors() const { return _directEditors; }

    // The document itself, for readers of keys without an accessor.
    const QVariantMap &raw() const { return _capabilities; }

private:
    QVariantMap serverThemingMap() const;

    // raw() hands out a reference to this member, so that reference lasts only as long as the
    // Capabilities it came from.
    QVariantMap _capabilities;
    QList<DirectEditor *> _directEditors;
};

// One direct-editing application the server offers.
class REZIVIROR_EXPORT DirectEditor : public QObject
{
    Q_OBJECT

public:
    // A QObject cannot be copied, which is why editors travel as pointers. A parent, when given,
    // deletes the editor along with itself, so it has to outlive the use of every list that names
    // the editor.
    DirectEditor(const QString &id, const QString &name, QObject *parent = nullptr);

    void addMimetype(const QByteArray &mimeType);
    void addOptionalMimetype(const QByteArray &mimeType);
    bool hasMimetype(const QMimeType &mimeType);
    bool hasOptionalMimetype(const QMimeType &mimeType);

    QString id() const { return _id; }
    QString name() const { return _name; }
    QList<QByteArray> mimeTypes() const { return _mimeTypes; }
    QList<QByteArray> optionalMimeTypes() const { return _optionalMimeTypes; }

private:
    QString _id;
    QString _name;
    QList<QByteArray> _mimeTypes;
    QList<QByteArray> _optionalMimeTypes;
};

}
