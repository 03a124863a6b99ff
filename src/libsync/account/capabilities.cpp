/*
 * Answers questions about what the server offers by reading the nested map the server announced.
 * Lookups walk the map afresh at call time and cache nothing from it; a missing section turns into
 * an empty map, so a getter ends in its own default rather than an error. That default differs:
 * sharing counts as allowed when unmentioned, while optional apps count as absent. A few upload
 * settings can be overridden by environment variables, which then win over the server. Direct
 * editors are the one part not read from the map: they are added after construction, and the
 * lookups by file type return null until a suitable one has arrived.
 */
#include "libsync/account/capabilities.h"

#include "libsync/config/configfile.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QVersionNumber>

namespace FRW {

// The threshold is info, so the debug output of fileActionsByMimeType appears only when logging
// rules switch it on, while the warnings about an unreadable encryption version show by default.
Q_LOGGING_CATEGORY(lcServerCapabilities, "brimvale.sync.server.capabilities", QtInfoMsg)

namespace {

    // A value compared as raw bytes with "1.0": the capability is on when it is not smaller.
    bool atLeastOnePointZero(const QVariant &value)
    {
        // The comparison goes byte by byte, not by number. "0.9" is smaller and gives false; "2.0"
        // and "10.0" give true, the latter because '0' sorts after '.'. A missing value becomes an
        // empty array, which sorts before everything, so an unannounced capability is off. A bare
        // "1" is shorter than "1.0" and is off too.
        return value.toByteArray() >= QByteArrayLiteral("1.0");
    }

}

Capabilities::Capabilities(const QVariantMap &capabilities)
    : _capabilities(capabilities)
{
}

bool Capabilities::isValid() const
{
    // An empty map means no capabilities are known. Callers need this test because the other
    // getters still give answers then, for example true from shareAPI().
    return !_capabilities.isEmpty();
}

// ---- sharing ----

bool Capabilities::shareAPI() const
{
    const auto sharing = _capabilities.value(QStringLiteral("files_sharing")).toMap();
    // Presence is tested first so that a server that does not mention the switch counts as sharing
    // enabled; reading the value directly would turn the missing key into false.
    if (sharing.contains(QStringLiteral("api_enabled"))) {
        return sharing.value(QStringLiteral("api_enabled")).toBool();
    }
    return true;
}

// The result is 0 both when the server sends no default and when it sends 0, so a caller cannot
// tell the two apart.
int Capabilities::shareDefaultPermissions() const
{
    const auto sharing = _capabilities.value(QStringLiteral("files_sharing")).toMap();
    if (sharing.contains(QStringLiteral("default_permissions"))) {
        return sharing.value(QStringLiteral("default_permissions")).toInt();
    }
    return 0;
}

bool Capabilities::sharePublicLink() const
{
    const auto sharing = _capabilities.value(QStringLiteral("files_sharing")).toMap();
    // A server that sends no "public" section is taken to allow links, and shareAPI() is not
    // asked. Once the section exists, both the sharing API and its "enabled" flag must be on, and
    // a missing flag then reads as false.
    if (!sharing.contains(QStringLiteral("public"))) {
        return true;
    }
    return shareAPI() && sharing.value(QStringLiteral("public")).toMap().value(QStringLiteral("enabled")).toBool();
}

namespace {
    // Shared first steps of the link and expiry getters. If either level is missing the result is
    // an empty map, so their further lookups end in false or 0 without checks of their own.
    QVariantMap publicSharing(const QVariantMap &caps)
    {
        return caps.value(QStringLiteral("files_sharing")).toMap().value(QStringLiteral("public")).toMap();
    }
}

bool Capabilities::sharePublicLinkAskOptionalPassword() const
{
    return publicSharing(_capabilities).value(QStringLiteral("password")).toMap().value(QStringLiteral("askForOptionalPassword")).toBool();
}

bool Capabilities::sharePublicLinkEnforcePassword() const
{
    return publicSharing(_capabilities).value(QStringLiteral("password")).toMap().value(QStringLiteral("enforced")).toBool();
}

bool Capabilities::sharePublicLinkEnforceExpireDate() const
{
    return publicSharing(_capabilities).value(QStringLiteral("expire_date")).toMap().value(QStringLiteral("enforced")).toBool();
}

// The number is returned whether or not expiry is enforced; sharePublicLinkEnforceExpireDate()
// answers that separately. 0 means that no usable number was sent.
int Capabilities::sharePublicLinkExpireDateDays() const
{
    return publicSharing(_capabilities).value(QStringLiteral("expire_date")).toMap().value(QStringLiteral("days")).toInt();
}

// The limits for internal shares, and for remote ones below, are stored beside those for links,
// inside the "public" section. That is why these getters also go through publicSharing().
bool Capabilities::shareInternalEnforceExpireDate() const
{
    return publicSharing(_capabilities).value(QStringLiteral("expire_date_internal")).toMap().value(QStringLiteral("enforced")).toBool();
}

int Capabilities::shareInternalExpireDateDays() const
{
    return publicSharing(_capabilities).value(QStringLiteral("expire_date_internal")).toMap().value(QStringLiteral("days")).toInt();
}

bool Capabilities::shareRemoteEnforceExpireDate() const
{
    return publicSharing(_capabilities).value(QStringLiteral("expire_date_remote")).toMap().value(QStringLiteral("enforced")).toBool();
}

int Capabilities::shareRemoteExpireDateDays() const
{
    return publicSharing(_capabilities).value(QStringLiteral("expire_date_remote")).toMap().value(QStringLiteral("days")).toInt();
}

bool Capabilities::shareEmailPasswordEnforced() const
{
    // Mail shares have a section of their own next to "public", not inside it, so publicSharing()
    // cannot be used here.
    return _capabilities.value(QStringLiteral("files_sharing"))
        .toMap()
        .value(QStringLiteral("sharebymail"))
        .toMap()
        .value(QStringLiteral("password"))
        .toMap()
        .value(QStringLiteral("enforced"))
        .toBool();
}

bool Capabilities::shareResharing() const
{
    // Unlike shareAPI(), a missing key means no here.
    return _capabilities.value(QStringLiteral("files_sharing")).toMap().value(QStringLiteral("resharing")).toBool();
}

// ---- files and WebDAV ----

bool Capabilities::chunkingNg() const
{
    // Read once, at the first call, and kept for the life of the process; later changes of the
    // variable have no effect. "0" forces the feature off and "1" forces it on. Any other value,
    // or none, leaves the decision to the server's version.
    static const auto chunkng = qgetenv("FERROW_CHUNKING_NG");
    if (chunkng == "0") {
        return false;
    }
    if (chunkng == "1") {
        return true;
    }
    return atLeastOnePointZero(_capabilities.value(QStringLiteral("dav")).toMap().value(QStringLiteral("chunking")));
}

bool Capabilities::bulkUpload() const
{
    return atLeastOnePointZero(_capabilities.value(QStringLiteral("dav")).toMap().value(QStringLiteral("bulkupload")));
}

bool Capabilities::chunkingParallelUploadDisabled() const
{
    return _capabilities.value(QStringLiteral("dav")).toMap().value(QStringLiteral("chunkingParallelUploadDisabled")).toBool();
}

bool Capabilities::filesLockAvailable() const
{
    return atLeastOnePointZero(_capabilities.value(QStringLiteral("files")).toMap().value(QStringLiteral("locking")));
}

bool Capabilities::filesLockTypeAvailable() const
{
    // The server sends a bool here; a bool false must not read as a version.
    const auto value = _capabilities.value(QStringLiteral("files")).toMap().value(QStringLiteral("api-feature-lock-type"));
    // As bytes, the bool false would become "false", and 'f' sorts after '1', so
    // atLeastOnePointZero() would report the feature as present. Values of other types still go
    // through the version comparison.
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    return atLeastOnePointZero(value);
}

bool Capabilities::privateLinkPropertyAvailable() const
{
    return _capabilities.value(QStringLiteral("files")).toMap().value(QStringLiteral("privateLinks")).toBool();
}

bool Capabilities::uploadConflictFiles() const
{
    // The variable overrides the server only when it is not empty. Text that is no integer reads
    // as 0, so a value such as "yes" switches the upload of conflict files off, while "1" switches
    // it on. Both statics are fixed at the first call.
    static const bool envIsSet = !qEnvironmentVariableIsEmpty("FERROW_UPLOAD_CONFLICT_FILES");
    static const int envValue = qEnvironmentVariableIntValue("FERROW_UPLOAD_CONFLICT_FILES");
    if (envIsSet) {
        return envValue != 0;
    }
    return _capabilities.value(QStringLiteral("uploadConflictFiles")).toBool();
}

// A missing or unreadable limit comes back as 0, which a caller must treat as "no limit announced"
// and not as a usable chunk size.
qint64 Capabilities::maxChunkSize() const
{
    return _capabilities.value(QStringLiteral("files"))
        .toMap()
        .value(QStringLiteral("chunked_upload"))
        .toMap()
        .value(QStringLiteral("max_size"))
        .toLongLong();
}

// As with the chunk size, 0 stands for no announced value.
int Capabilities::maxConcurrentChunkUploads() const
{
    return _capabilities.value(QStringLiteral("files"))
        .toMap()
        .value(QStringLiteral("chunked_upload"))
        .toMap()
        .value(QStringLiteral("max_parallel_count"))
        .toInt();
}

QList<int> Capabilities::httpErrorCodesThatResetFailingChunkedUploads() const
{
    QList<int> list;
    const auto codes = _capabilities.value(QStringLiteral("dav")).toMap().value(QStringLiteral("httpErrorCodesThatResetFailingChunkedUploads")).toList();
    for (const auto &t : codes) {
        // An entry that is not a number is kept as 0, so the list has as many entries as the
        // server sent.
        list.push_back(t.toInt());
    }
    return list;
}

// This pattern comes from the "dav" section, while the lists of forbidden names below come from
// "files". It is empty when the server names none.
QString Capabilities::invalidFilenameRegex() const
{
    return _capabilities.value(QStringLiteral("dav")).toMap().value(QStringLiteral("invalidFilenameRegex")).toString();
}

QStringList Capabilities::blacklistedFiles() const
{
    return _capabilities.value(QStringLiteral("files")).toMap().value(QStringLiteral("blacklisted_files")).toStringList();
}

// This and the three lists after it are independent of each other, and each is empty when its key
// is missing. The entries are handed on as sent, with no change of case, so comparing names is up
// to the caller.
QStringList Capabilities::forbiddenFilenames() const
{
    return _capabilities.value(QStringLiteral("files")).toMap().value(QStringLiteral("forbidden_filenames")).toStringList();
}

QStringList Capabilities::forbiddenFilenameBasenames() const
{
    return _capabilities.value(QStringLiteral("files")).toMap().value(QStringLiteral("forbidden_filename_basenames")).toStringList();
}

QStringList Capabilities::forbiddenFilenameCharacters() const
{
    return _capabilities.value(QStringLiteral("files")).toMap().value(QStringLiteral("forbidden_filename_characters")).toStringList();
}

QStringList Capabilities::forbiddenFilenameExtensions() const
{
    return _capabilities.value(QStringLiteral("files")).toMap().value(QStringLiteral("forbidden_filename_extensions")).toStringList();
}

// ---- push notifications ----

PushNotificationTypes Capabilities::availablePushNotifications() const
{
    if (!_capabilities.contains(QStringLiteral("notify_push"))) {
        return PushNotificationType::None;
    }
    const auto types = _capabilities.value(QStringLiteral("notify_push")).toMap().value(QStringLiteral("type")).toStringList();
    PushNotificationTypes pushNotificationTypes;
    // The flags are independent, so ["files", "activities"] sets two of them. Types not known here
    // are ignored, and a section without known types gives no flags, the same as having no
    // section.
    if (types.contains(QStringLiteral("files"))) {
        pushNotificationTypes.setFlag(PushNotificationType::Files);
    }
    if (types.contains(QStringLiteral("activities"))) {
        pushNotificationTypes.setFlag(PushNotificationType::Activities);
    }
    if (types.contains(QStringLiteral("notifications"))) {
        pushNotificationTypes.setFlag(PushNotificationType::Notifications);
    }
    return pushNotificationTypes;
}

// The address is returned as the server sent it, without a look at its scheme or host; Account
// declares isAcceptablePushUrl() for that rule. Without an announced endpoint the URL is empty.
QUrl Capabilities::pushNotificationsWebSocketUrl() const
{
    const auto websocket = _capabilities.value(QStringLiteral("notify_push")).toMap().value(QStringLiteral("endpoints")).toMap().value(QStringLiteral("websocket"));
    return QUrl(websocket.toString());
}

// ---- end-to-end encryption ----

bool Capabilities::clientSideEncryptionAvailable() const
{
    const auto it = _capabilities.constFind(QStringLiteral("end-to-end-encryption"));
    if (it == _capabilities.constEnd()) {
        return false;
    }
    const auto properties = it->toMap();
    if (!properties.value(QStringLiteral("enabled"), false).toBool()) {
        return false;
    }

    // An enabled section without a version counts as "1.0" and so passes the checks below.
    const auto version = properties.value(QStringLiteral("api-version"), QStringLiteral("1.0")).toByteArray();
    const auto splittedVersion = version.split('.');

    bool ok = false;
    const auto major = !splittedVersion.isEmpty() ? splittedVersion.at(0).toInt(&ok) : 0;
    if (!ok) {
        qCWarning(lcServerCapabilities) << "Didn't understand version scheme (major), E2EE disabled" << version;
        return false;
    }

    // The flag must be cleared again, since it is still true from the major part. A version
    // without a minor part, such as "2", leaves it false and is refused, just like one whose minor
    // part is not a number.
    ok = false;
    const auto minor = splittedVersion.size() > 1 ? splittedVersion.at(1).toInt(&ok) : 0;
    if (!ok) {
        qCWarning(lcServerCapabilities) << "Didn't understand version scheme (minor), E2EE disabled" << version;
        return false;
    }

    if (major <= 0 || minor < 0) {
        qCInfo(lcServerCapabilities) << "Incompatible E2EE API version:" << version;
        return false;
    }
    return true;
}

// Gives 1.0 when the section is missing but 0.0 when it is there and not enabled. The number
// therefore does not show whether encryption can be used; clientSideEncryptionAvailable() does.
// Text that is not one plain decimal number, such as "2.0.1", reads as 0.0.
double Capabilities::clientSideEncryptionVersion() const
{
    const auto it = _capabilities.constFind(QStringLiteral("end-to-end-encryption"));
    if (it == _capabilities.constEnd()) {
        return 1.0;
    }
    const auto properties = it->toMap();
    if (!properties.value(QStringLiteral("enabled"), false).toBool()) {
        return 0.0;
    }
    return properties.value(QStringLiteral("api-version"), QStringLiteral("1.0")).toDouble();
}

// ---- checksums ----

QList<QByteArray> Capabilities::supportedChecksumTypes() const
{
    QList<QByteArray> list;
    const auto types = _capabilities.value(QStringLiteral("checksums")).toMap().value(QStringLiteral("supportedTypes")).toList();
    for (const auto &t : types) {
        // The order of the server is kept, because uploadChecksumType() falls back to the first
        // entry.
        list.push_back(t.toByteArray());
    }
    return list;
}

QByteArray Capabilities::preferredUploadChecksumType() const
{
    const QString fromCapabilities =
        _capabilities.value(QStringLiteral("checksums")).toMap().value(QStringLiteral("preferredUploadType"), QStringLiteral("SHA1")).toString();
    // The variable replaces the server's choice whenever it is set, even to an empty text; the
    // default is used only when it is not set at all. With neither a variable nor a server value
    // the result is "SHA1".
    return qEnvironmentVariable("FERROW_CONTENT_CHECKSUM_TYPE", fromCapabilities).toUtf8();
}

QByteArray Capabilities::uploadChecksumType() const
{
    QByteArray preferred = preferredUploadChecksumType();
    // Because a missing preference already became "SHA1", the fallback below is reached only when
    // the variable or the server's value is explicitly empty. Then the first supported type is
    // taken, and an empty result means there is no type to use.
    if (!preferred.isEmpty()) {
        return preferred;
    }
    const QList<QByteArray> supported = supportedChecksumTypes();
    if (!supported.isEmpty()) {
        return supported.first();
    }
    return QByteArray();
}

// ---- theming ----

QVariantMap Capabilities::serverThemingMap() const
{
    if (!_capabilities.contains(QStringLiteral("theming"))) {
        return QVariantMap();
    }
    return _capabilities.value(QStringLiteral("theming")).toMap();
}

RgbColor Capabilities::serverColor() const
{
    return RgbColor::fromName(serverThemingMap().value(QStringLiteral("color")).toString());
}

RgbColor Capabilities::serverTextColor() const
{
    return RgbColor::fromName(serverThemingMap().value(QStringLiteral("color-text")).toString());
}

// ---- user status and other apps ----

bool Capabilities::userStatus() const
{
    if (!_capabilities.contains(QStringLiteral("user_status"))) {
        return false;
    }
    return _capabilities.value(QStringLiteral("user_status")).toMap().value(QStringLiteral("enabled"), false).toBool();
}

bool Capabilities::userStatusSupportsBusy() const
{
    // The detail flags count only while the user status itself is enabled, so "supports_busy" from
    // a disabled app gives false.
    if (!userStatus()) {
        return false;
    }
    return _capabilities.value(QStringLiteral("user_status")).toMap().value(QStringLiteral("supports_busy"), false).toBool();
}

bool Capabilities::userStatusSupportsEmoji() const
{
    if (!userStatus()) {
        return false;
    }
    return _capabilities.value(QStringLiteral("user_status")).toMap().value(QStringLiteral("supports_emoji"), false).toBool();
}

bool Capabilities::serverHasValidSubscription() const
{
    return _capabilities.value(QStringLiteral("support")).toMap().value(QStringLiteral("hasValidSubscription"), false).toBool();
}

QString Capabilities::desktopEnterpriseChannel() const
{
    return _capabilities.value(QStringLiteral("support"))
        .toMap()
        .value(QStringLiteral("desktopEnterpriseChannel"), ConfigFile().defaultUpdateChannel())
        .toString();
}

bool Capabilities::bvAssistantEnabled() const
{
    const auto it = _capabilities.constFind(QStringLiteral("assistant"));
    if (it == _capabilities.constEnd()) {
        return false;
    }
    const auto assistant = it->toMap();
    if (!assistant.value(QStringLiteral("enabled"), false).toBool()) {
        return false;
    }
    const auto version = QVersionNumber::fromString(assistant.value(QStringLiteral("version")).toString());
    // Versions are compared number by number, so 1.0.10 is accepted although it would sort before
    // 1.0.9 as text. A missing version gives an empty version number, which is smaller and is
    // refused.
    if (version >= QVersionNumber(1, 0, 9)) {
        return true;
    }
    qCInfo(lcServerCapabilities) << "The BV Assistant app only provides a direct link starting at 1.0.9.";
    return false;
}

bool Capabilities::isClientStatusReportingEnabled() const
{
    if (!_capabilities.contains(QStringLiteral("security_guard"))) {
        return false;
    }
    const auto securityGuard = _capabilities.value(QStringLiteral("security_guard")).toMap();
    if (!securityGuard.contains(QStringLiteral("diagnostics"))) {
        return false;
    }
    return securityGuard.value(QStringLiteral("diagnostics")).toBool();
}

bool Capabilities::governanceAvailable() const
{
    // Only the presence of the key counts; its content is not looked at.
    return _capabilities.contains(QStringLiteral("governance"));
}

bool Capabilities::hasActivities() const
{
    return _capabilities.contains(QStringLiteral("activity"));
}

bool Capabilities::notificationsAvailable() const
{
    // The section alone is not enough: it must also name its "ocs-endpoints".
    return _capabilities.contains(QStringLiteral("notifications"))
        && _capabilities.value(QStringLiteral("notifications")).toMap().contains(QStringLiteral("ocs-endpoints"));
}

bool Capabilities::groupFoldersAvailable() const
{
    return _capabilities.value(QStringLiteral("groupfolders")).toMap().value(QStringLiteral("hasGroupFolders"), false).toBool();
}

bool Capabilities::serverHasClientIntegration() const
{
    // An empty section is treated like a missing one.
    return !_capabilities.value(QStringLiteral("client_integration")).toMap().isEmpty();
}

// Works in two steps: it gathers the context menu entries of all apps into one list, then keeps
// those whose filters accept the file type. An empty result can mean that no app offers a menu or
// that nothing matched.
QList<QVariantMap> Capabilities::fileActionsByMimeType(const QMimeType &fileMimeType) const
{
    QVariantList contextMenu;
    const auto apps = _capabilities.value(QStringLiteral("client_integration")).toMap();
    // The map is sorted by key, so entries come in the order of the app keys, and within one app
    // in the server's order. An app without a "context-menu" is skipped.
    for (auto it = apps.cbegin(); it != apps.cend(); ++it) {
        const auto app = it.value().toMap();
        if (app.contains(QStringLiteral("context-menu"))) {
            contextMenu.append(app.value(QStringLiteral("context-menu")).toList());
        }
    }

    if (contextMenu.isEmpty()) {
        qCDebug(lcServerCapabilities) << "There is no context menu available in the capabilities.";
        return {};
    }

    qCDebug(lcServerCapabilities) << "Filtering file actions by mimeType:" << fileMimeType.name();
    QList<QVariantMap> actions;
    for (const auto &element : std::as_const(contextMenu)) {
        const auto entry = element.toMap();
        const auto filters = entry.value(QStringLiteral("mimetype_filters")).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
        // No filter means the action is meant for all file types. The continue keeps such an entry
        // from going on to the matching below.
        if (filters.isEmpty()) {
            qCDebug(lcServerCapabilities) << "Found file action for all mimetypes:" << entry;
            actions.append(entry);
            continue;
        }
        for (const auto &rawFilter : filters) {
            // Spaces around commas are allowed: "image/png, text/plain" gives two filters. A part
            // of spaces alone survives the split, becomes empty here and then matches every type.
            const QString filter = rawFilter.trimmed();
            // The part after the last slash, "png" for "image/png"; a filter without a slash stays
            // whole.
            const QString group = filter.split(QLatin1Char('/')).last();
            const bool inheritsFilter = fileMimeType.inherits(filter);
            qCDebug(lcServerCapabilities) << "Context menu for mimeType:" << group << filter;
            qCDebug(lcServerCapabilities) << fileMimeType.name() << "inherits" << filter << "?" << inheritsFilter;
            const QString name = fileMimeType.name();
            // One hit is enough, and the tests are loose on purpose of the operators used: the
            // filter or its last part may start the name, occur anywhere in it, or name a parent
            // type. "text" accepts "text/plain" by its start, and "text/plain" accepts
            // "text/markdown" because that type inherits from it.
            const bool matches = filter.isEmpty() || name.startsWith(filter) || name.contains(filter) || inheritsFilter
                || name.startsWith(group) || name.contains(group) || fileMimeType.inherits(group);
            if (matches) {
                qCDebug(lcServerCapabilities) << "Found file action:" << entry;
                actions.append(entry);
            }
        }
    }
    return actions;
}

// ---- direct editors ----

void Capabilities::addDirectEditor(DirectEditor *directEditor)
{
    // A null editor is dropped here, so the lookups below can use each pointer without a test.
    // Nothing in this class deletes an editor, so it must outlive its use here.
    if (directEditor) {
        _directEditors.append(directEditor);
    }
}

DirectEditor *Capabilities::getDirectEditorForMimetype(const QMimeType &mimeType)
{
    // The editors are tried in the order they were added, and the first match wins. as_const keeps
    // the loop from detaching a list that is shared with a copy.
    for (DirectEditor *editor : std::as_const(_directEditors)) {
        if (editor->hasMimetype(mimeType)) {
            return editor;
        }
    }
    return nullptr;
}

// A separate question from the lookup above: it searches only the optional types, so a caller who
// accepts both kinds has to ask twice.
DirectEditor *Capabilities::getDirectEditorForOptionalMimetype(const QMimeType &mimeType)
{
    for (DirectEditor *editor : std::as_const(_directEditors)) {
        if (editor->hasOptionalMimetype(mimeType)) {
            return editor;
        }
    }
    return nullptr;
}

DirectEditor::DirectEditor(const QString &id, const QString &name, QObject *parent)
    : QObject(parent)
    , _id(id)
    , _name(name)
{
}

void DirectEditor::addMimetype(const QByteArray &mimeType)
{
    _mimeTypes.append(mimeType);
}

void DirectEditor::addOptionalMimetype(const QByteArray &mimeType)
{
    _optionalMimeTypes.append(mimeType);
}

bool DirectEditor::hasMimetype(const QMimeType &mimeType)
{
    // Only the exact name matches, with no regard to parent types: an editor for "text/plain" is
    // not found for "text/markdown", unlike the filters of file actions. name() gives the
    // canonical name, so an alias stored by addMimetype() would not match. The conversion is
    // needed because the list holds bytes.
    return _mimeTypes.contains(mimeType.name().toLatin1());
}

bool DirectEditor::hasOptionalMimetype(const QMimeType &mimeType)
{
    return _optionalMimeTypes.contains(mimeType.name().toLatin1());
}

}
