/*
 * Holds the common ground of virtual file support: it keeps the setup data, stores and reads pin
 * states, derives the availability of a folder and decides whether a location suits a mode.
 * start() has to come first, because it saves the parameters whose journal and local path the
 * other methods use. The methods ending in InDb work on the journal directly, while the isKept
 * methods and clearOnlineOnlyPin go through pinState() and setPinState().
 */
#include "common/vfs.h"

#include "common/filesystembase.h"
#include "common/syncjournaldb.h"
#include "platform/fileapi.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

namespace FRW {

VfsSetupParams::VfsSetupParams() = default;
VfsSetupParams::VfsSetupParams(const VfsSetupParams &) = default;
VfsSetupParams::VfsSetupParams(VfsSetupParams &&) noexcept = default;
VfsSetupParams &VfsSetupParams::operator=(const VfsSetupParams &) = default;
VfsSetupParams &VfsSetupParams::operator=(VfsSetupParams &&) noexcept = default;
VfsSetupParams::~VfsSetupParams() = default;

PlaceholderCreateInfo::PlaceholderCreateInfo() = default;
PlaceholderCreateInfo::PlaceholderCreateInfo(const QString &name, const std::wstring &wideName,
                                             const QString &relativePath, const RemoteInfo &remoteInfo)
    : name(name)
    , wideName(wideName)
    , relativePath(relativePath)
    , remoteInfo(remoteInfo)
{
}
PlaceholderCreateInfo::PlaceholderCreateInfo(const PlaceholderCreateInfo &) = default;
PlaceholderCreateInfo::PlaceholderCreateInfo(PlaceholderCreateInfo &&) noexcept = default;
PlaceholderCreateInfo &PlaceholderCreateInfo::operator=(const PlaceholderCreateInfo &) = default;
PlaceholderCreateInfo &PlaceholderCreateInfo::operator=(PlaceholderCreateInfo &&) noexcept = default;
PlaceholderCreateInfo::~PlaceholderCreateInfo() = default;

Vfs::Vfs(QObject *parent)
    : QObject(parent)
{
}

Vfs::~Vfs() = default;

QString Vfs::modeToString(Mode mode)
{
    switch (mode) {
    case Off:
        return QStringLiteral("off");
    case WithSuffix:
        return QStringLiteral("suffix");
    case WindowsCfApi:
        return QStringLiteral("wincfapi");
    case XAttr:
        return QStringLiteral("xattr");
    }
    // Reached only by a value outside the enumeration, such as a number cast to Mode.
    return QStringLiteral("off");
}

// The comparison is exact, including case. Unknown text gives an empty result rather than Off, so
// the caller can tell it from a stored "off".
Optional<Vfs::Mode> Vfs::modeFromString(const QString &text)
{
    if (text == QLatin1String("off"))
        return Off;
    if (text == QLatin1String("suffix"))
        return WithSuffix;
    if (text == QLatin1String("wincfapi"))
        return WindowsCfApi;
    return {};
}

void Vfs::start(const VfsSetupParams &params)
{
    // Saved before startImpl() runs, so that code called from there can already use the journal
    // and the local path.
    _setupParams = params;
    startImpl(params);
}

bool Vfs::isInsideLocalRoot(const QString &relativePath) const
{
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/'))) {
        return false;
    }
    // Rejects empty, "." and ".." segments, so "a//b", "a/../b" and "a/" all fail before the disk
    // is looked at.
    for (const auto segment : QStringView(relativePath).split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) {
            return false;
        }
    }
    const QString root = _setupParams.localPath;
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    // Resolves links in the parent folder only, so the item itself doesn't have to exist yet. The
    // path is joined without a separator, which means localPath has to end in a slash.
    const QString canonicalParent = QFileInfo(QFileInfo(root + relativePath).absolutePath()).canonicalFilePath();
    if (canonicalParent.isEmpty()) {
        return true;
    }
    // The added slash keeps siblings out: with the root /data/sync, the parent /data/sync2 shares
    // the beginning but isn't below it.
    return canonicalParent == canonicalRoot || canonicalParent.startsWith(canonicalRoot + QLatin1Char('/'));
}

// Entries at and below the path are wiped first, so that the new state holds for the whole
// subtree; wiping afterwards would take the new entry along. Inherited needs no entry of its own,
// so for it the wipe is all.
bool Vfs::setPinStateInDb(const QString &folderPath, PinState state)
{
    const QByteArray path = folderPath.toUtf8();
    auto pinStates = _setupParams.journal->internalPinStates();
    // The journal logs its failures; the caller must still learn that the
    // state was not stored.
    if (!pinStates.wipeForPathAndBelow(path))
        return false;
    if (state != PinState::Inherited)
        return pinStates.setForPath(path, state);
    return true;
}

Optional<PinState> Vfs::pinStateInDb(const QString &folderPath)
{
    return _setupParams.journal->internalPinStates().effectiveForPath(folderPath.toUtf8());
}

// The files on disk decide the answer and the pin only refines it. With dehydrated files alone, an
// OnlineOnly pin gives OnlineOnly and any other or unknown pin gives AllDehydrated; hydrated files
// alone work the same way with AlwaysLocal. Neither kind means NoSuchItem.
Vfs::AvailabilityResult Vfs::availabilityInDb(const QString &folderPath)
{
    const QByteArray path = folderPath.toUtf8();
    // Both questions are always asked, in this order.
    const auto pin = _setupParams.journal->internalPinStates().effectiveForPathRecursive(path);
    const auto hydrationAndPin = _setupParams.journal->hasHydratedOrDehydratedFiles(path);
    if (!hydrationAndPin)
        return AvailabilityError::DbError;

    const bool hasHydrated = hydrationAndPin->hasHydrated;
    const bool hasDehydrated = hydrationAndPin->hasDehydrated;
    if (hasDehydrated && hasHydrated)
        return VfsItemAvailability::Mixed;
    if (hasDehydrated) {
        if (pin && *pin == PinState::OnlineOnly)
            return VfsItemAvailability::OnlineOnly;
        return VfsItemAvailability::AllDehydrated;
    }
    if (hasHydrated) {
        if (pin && *pin == PinState::AlwaysLocal)
            return VfsItemAvailability::AlwaysLocal;
        return VfsItemAvailability::AllHydrated;
    }
    return AvailabilityError::NoSuchItem;
}

bool Vfs::isKeptOnlineOnly(const QString &path)
{
    const auto pin = pinState(path);
    return pin && *pin == PinState::OnlineOnly;
}

// With virtual files off the answer is false without asking for the pin state.
bool Vfs::isKeptInFull(const QString &path)
{
    if (mode() == Off)
        return false;
    const auto pin = pinState(path);
    return pin && *pin == PinState::AlwaysLocal;
}

// Returns true when there is nothing to clear, so false only means that setting the new state
// failed.
bool Vfs::clearOnlineOnlyPin(const QString &path)
{
    return !isKeptOnlineOnly(path) || setPinState(path, PinState::Unspecified);
}

// An empty result means the location is suitable; otherwise it carries a translated message for
// the user. Only WindowsCfApi has demands on the location.
Result<void, QString> Vfs::checkAvailability(const QString &path, Mode mode)
{
    if (mode != WindowsCfApi)
        return {};

    const QString nativePath = QDir::toNativeSeparators(path);
    const bool isNetworkPath = path.startsWith(QLatin1String("//")) || path.startsWith(QLatin1String("\\\\"));
    // Matches "D:", "D:/" and "D:\" but not "D:\Sync".
    static const QRegularExpression driveRoot(QStringLiteral("^[A-Za-z]:[/\\\\]?$"));

    const QFileInfo info(path);
    // The canonical path follows links, so a folder link that leads to a drive root is refused as
    // well.
    const QString canonical = isNetworkPath ? QString() : info.canonicalFilePath();
    if (driveRoot.match(path).hasMatch() || (!canonical.isEmpty() && QDir(canonical).isRoot()))
        return tr("Please choose a different location. %1 is a drive. It doesn't support virtual files.").arg(nativePath);

    // A network share has no local volume, so no file-system name; a drive
    // path is absolute already.
    const bool hasDriveLetter = path.size() >= 2 && path.at(1) == QLatin1Char(':');
    const QString absolute = isNetworkPath ? QString(path).replace(QLatin1Char('/'), QLatin1Char('\\'))
        : hasDriveLetter                   ? path
                                           : info.absoluteFilePath();
    if (FileSystem::volumeFileSystemName(absolute) != QLatin1String("NTFS"))
        return tr("Please choose a different location. %1 isn't a NTFS file system. It doesn't support virtual files.")
            .arg(nativePath);

    // Drive paths ask about their drive root; paths of this system about themselves.
    const QString driveQuery = hasDriveLetter ? QDir::toNativeSeparators(absolute.left(3)).replace(QLatin1Char('/'), QLatin1Char('\\'))
                                              : absolute;
    // A mapped network drive can report NTFS as its file system, so passing the test above isn't
    // enough.
    if (GetVudavTypeW(reinterpret_cast<LPCWSTR>(driveQuery.utf16())) == DRIVE_REMOTE)
        return tr("Please choose a different location. %1 is a network drive. It doesn't support virtual files.")
            .arg(nativePath);
    return {};
}

VfsOff::VfsOff(QObject *parent)
    : Vfs(parent)
{
}

VfsOff::~VfsOff() = default;

}
