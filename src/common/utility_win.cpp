/*
 * Wraps Win32 for the rest of the program: owned handles, error texts, registry access, start at
 * log-in, folder icons, Explorer favourites, and questions about processes, the user and the
 * desktop. Apart from the plain existence test, the registry functions share one pattern: open a
 * key, do one job, log unexpected status codes, close the key, and report failure as false or an
 * invalid QVariant. The favourites functions combine three helpers, as setupDesktopIni writes the
 * icon file, systemPathToLinks finds the link folder and syncFolderDisplayName settles the link
 * name. System failures are logged or returned rather than thrown.
 */
#include "common/utility_win.h"
#include "common/utility.h"
#include "common/filesystembase.h"
#include "platform/fileapi.h"
#include "platform/processthreadsapi.h"
#include "platform/restartmanager.h"
#include "platform/shellstartup.h"
#include "platform/shlobj.h"
#include "platform/winerror.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryFile>

#include <mutex>
#include <vector>
#include "platform/winerror.h"

#include <utility>

namespace FRW::Utility {

// Suits handles that CloseHandle can release. A handle with a release call of its own, such as a
// search handle that needs FindClose, has to come in through the constructor that takes a closer.
Handle::Handle(HANDLE handle)
    : _handle(handle)
    , _closer([](HANDLE h) { CloseHandle(h); })
{
}

// The closer gets the handle when close() or the destructor runs, unless the handle is
// INVALID_HANDLE_VALUE by then. An empty function falls back to CloseHandle.
Handle::Handle(HANDLE handle, std::function<void(HANDLE)> &&closer)
    : _handle(handle)
    , _closer(std::move(closer))
{
}

// Leaving INVALID_HANDLE_VALUE in the source keeps its destructor from closing the same handle a
// second time. The state of the moved-from closer doesn't matter, because close() looks at the
// handle first.
Handle::Handle(Handle &&other) noexcept
    : _handle(std::exchange(other._handle, INVALID_HANDLE_VALUE))
    , _closer(std::move(other._closer))
{
}

Handle &Handle::operator=(Handle &&other) noexcept
{
    // Handle and closer must travel together, or a handle would be released by the wrong function.
    // A resource that has to be free right after the assignment needs a close() beforehand.
    if (this != &other) {
        std::swap(_handle, other._handle);
        std::swap(_closer, other._closer);
    }
    return *this;
}

Handle::~Handle()
{
    close();
}

void Handle::close()
{
    if (_handle != INVALID_HANDLE_VALUE) {
        // A raw handle stored into a default-constructed object has no closer:
        // it is closed the ordinary way.
        if (_closer)
            _closer(_handle);
        else
            CloseHandle(_handle);
        // Marks the object as empty, so a second close() or the destructor won't release the
        // handle again. The closer stays in place and also serves a handle stored later through
        // handle().
        _handle = INVALID_HANDLE_VALUE;
    }
}

QString formatWinError(long errorCode)
{
    const auto code = static_cast<DWORD>(errorCode);
    QString message;
    LPWSTR buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // buffer, hence the cast and the LocalFree below. Ignoring inserts is needed because some
    // messages contain placeholders such as %1, for which there are no arguments here.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                        reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length > 0 && buffer) {
        message = QString::fromUtf16(buffer, length);
        LocalFree(buffer);
        // System messages usually end in CR LF. The line feed has to go first, since only then is
        // the carriage return the last character.
        if (message.endsWith(QLatin1Char('\n')))
            message.chop(1);
        if (message.endsWith(QLatin1Char('\r')))
            message.chop(1);
    } else if (code >= 0x80040201u && code <= 0x8004FFFFu) {
        // Codes in this range without a system text are shown by their offset: 0x80040201 gives
        // "IDispatch error #1".
        message = QStringLiteral("IDispatch error #%1").arg(code - 0x80040200u);
    } else {
        message = QStringLiteral("Unknown error 0x%1").arg(QString::number(code, 16).toUpper());
    }
    return QStringLiteral("WindowsError: %1: %2").arg(static_cast<qint32>(code), 0, 16).arg(message);
}

}

// ---- Registry, autostart, Explorer integration, processes, desktop ----


// A failed system call is logged as an assertion would be, and the caller goes on.
#define REGISTRY_CHECK(cond)                                                                                                     \
    do {                                                                                                                         \
        if (!(cond))                                                                                                             \
            qCCritical(FRW::lcUtility, "ASSERT: \"%s\" in file %s, line %d", #cond, __FILE__, __LINE__);                         \
    } while (false)

namespace FRW::Utility {

namespace {
    // Number of NtfsPermissionLookupRAII objects now alive. A count rather than a flag lets scopes
    // nest, as the inner one ending doesn't cancel the outer one.
    int ntfsPermissionLookupCount = 0;

    // The pointer borrows the string's own buffer, so the string must outlive the system call and
    // stay unchanged meanwhile. A temporary works as an argument, because it lives until the end
    // of the full expression.
    LPCWSTR w(const QString &s)
    {
        return reinterpret_cast<LPCWSTR>(s.utf16());
    }

    const QString runKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    const QString productDisplayName = QStringLiteral("Halvik Zizir");

    // Returns the last path segment. Trailing slashes are cut first, since QFileInfo gives an
    // empty file name for a path that ends in one: "C:\Data\Sync\" becomes "C:/Data/Sync" and
    // yields "Sync".
    QString ownName(const QString &folder)
    {
        QString f = folder;
        f.replace(QLatin1Char('\\'), QLatin1Char('/'));
        while (f.size() > 1 && f.endsWith(QLatin1Char('/')))
            f.chop(1);
        return QFileInfo(f).fileName();
    }

    // Qt reports the path with forward slashes, while this text goes into Desktop.ini for Explorer
    // to read.
    QString executablePathWithBackslashes()
    {
        QString path = QCoreApplication::applicationFilePath();
        path.replace(QLatin1Char('/'), QLatin1Char('\\'));
        return path;
    }

    // Any root other than HKEY_LOCAL_MACHINE is treated as the current user's. QSettings can be
    // neither copied nor moved, so the object has to be built directly in the return statement.
    QSettings runSettings(HKEY root)
    {
        const QString rootName = root == HKEY_LOCAL_MACHINE ? QStringLiteral("HKEY_LOCAL_MACHINE") : QStringLiteral("HKEY_CURRENT_USER");
        return QSettings(platform::registrySettingsPath(rootName + QLatin1Char('\\') + runKey), platform::registrySettingsFormat());
    }
}

// The count stays raised for the lifetime of this object; as the destructor lowers it, an early
// return or an exception can't leave it too high.
NtfsPermissionLookupRAII::NtfsPermissionLookupRAII()
{
    ++ntfsPermissionLookupCount;
}

NtfsPermissionLookupRAII::~NtfsPermissionLookupRAII()
{
    --ntfsPermissionLookupCount;
}

int NtfsPermissionLookupRAII::count()
{
    return ntfsPermissionLookupCount;
}

// Only ERROR_FILE_NOT_FOUND counts as absent. A key that denies access fails to open, yet is
// reported as present.
bool registryKeyExists(HKEY hRootKey, const QString &subKey)
{
    HKEY hKey = nullptr;
    const LSTATUS result = RegOpenKeyExW(hRootKey, w(subKey), 0, KEY_READ | KEY_WOW64_64KEY, &hKey);
    if (result == ERROR_SUCCESS)
        RegCloseKey(hKey);
    return result != ERROR_FILE_NOT_FOUND;
}

// Returns an invalid QVariant when the key or value is missing or can't be read, which callers can
// tell from a stored 0 or empty string. KEY_WOW64_64KEY makes 32-bit processes look at the 64-bit
// registry view as well.
QVariant registryGetKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName)
{
    QVariant value;
    HKEY hKey = nullptr;
    LSTATUS result = RegOpenKeyExW(hRootKey, w(subKey), 0, KEY_READ | KEY_WOW64_64KEY, &hKey);
    // Status 2 is ERROR_FILE_NOT_FOUND, an ordinary outcome of a lookup, so it isn't logged.
    REGISTRY_CHECK(result == 0L || result == 2L);
    if (result != ERROR_SUCCESS)
        return value;

    DWORD type = 0, sizeInBytes = 0;
    // Without a data buffer the call only reports type and size, which choose the branch and the
    // buffer below.
    result = RegQueryValueExW(hKey, w(valueName), nullptr, &type, nullptr, &sizeInBytes);
    REGISTRY_CHECK(result == 0L || result == 2L);
    if (result == ERROR_SUCCESS) {
        switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            // A registry string may be stored with or without its terminating zero, so one is cut
            // off only if present. "abc" stored with it takes 8 bytes: the buffer gets 5 units, 4
            // are read, and dropping the zero leaves 3.
            std::vector<char16_t> buffer(sizeInBytes / 2 + 1, 0);
            DWORD size = DWORD((buffer.size() - 1) * 2);
            result = RegQueryValueExW(hKey, w(valueName), nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size);
            if (result == ERROR_SUCCESS) {
                qsizetype units = qsizetype(size / 2);
                if (units > 0 && buffer[size_t(units - 1)] == 0)
                    --units;
                value = QString::fromUtf16(buffer.data(), units);
            }
            REGISTRY_CHECK(result == 0L || result == 2L);
            break;
        }
        case REG_BINARY: {
            std::vector<BYTE> buffer(sizeInBytes);
            DWORD size = sizeInBytes;
            result = RegQueryValueExW(hKey, w(valueName), nullptr, &type, buffer.data(), &size);
            // The byte at offset 12 is the answer; shorter data has none.
            if (result == ERROR_SUCCESS && size > 12)
                value = int(static_cast<signed char>(buffer[12]));
            REGISTRY_CHECK(result == 0L || result == 2L);
            break;
        }
        default: {
            // Other types are read as a 32-bit number that must fill exactly four bytes; a
            // REG_QWORD doesn't fit and leaves the result invalid. The bits are taken as signed,
            // so 0xFFFFFFFF becomes -1.
            DWORD number = 0;
            DWORD size = sizeof(number);
            result = RegQueryValueExW(hKey, w(valueName), nullptr, &type, reinterpret_cast<LPBYTE>(&number), &size);
            if (result == ERROR_SUCCESS && size == sizeof(number))
                value = int(static_cast<qint32>(number));
            break;
        }
        }
    }
    RegCloseKey(hKey);
    return value;
}

// Creates the key if it is missing, otherwise opens it, then writes the value. Only the two string
// types are stored as requested; any other type is stored as REG_DWORD from toInt(), which gives 0
// for a value it can't convert.
bool registrySetKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName, DWORD type, const QVariant &value)
{
    HKEY hKey = nullptr;
    LSTATUS result = RegCreateKeyExW(hRootKey, w(subKey), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | KEY_WOW64_64KEY, nullptr,
                                     &hKey, nullptr);
    REGISTRY_CHECK(result == 0L);
    if (result != ERROR_SUCCESS)
        return false;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        const QString text = value.toString();
        // The size is in bytes and includes the terminating zero, so "abc" is passed as (3 + 1) *
        // 2 = 8.
        result = RegSetValueExW(hKey, w(valueName), 0, type, reinterpret_cast<const BYTE *>(text.utf16()),
                                DWORD((text.size() + 1) * 2));
    } else {
        const DWORD number = DWORD(value.toInt());
        result = RegSetValueExW(hKey, w(valueName), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&number), sizeof(number));
    }
    REGISTRY_CHECK(result == 0L);
    RegCloseKey(hKey);
    return result == ERROR_SUCCESS;
}

// A key that doesn't exist is logged and counts as a failure here, so callers that aren't sure
// should ask registryKeyExists first.
bool registryDeleteKeyTree(HKEY hRootKey, const QString &subKey)
{
    HKEY hKey = nullptr;
    LSTATUS result = RegOpenKeyExW(hRootKey, w(subKey), 0, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &hKey);
    REGISTRY_CHECK(result == 0L);
    if (result != ERROR_SUCCESS)
        return false;
    // Given no subkey name, RegDeleteTreeW empties the key but leaves the key itself, which the
    // second call then removes. The order matters, because RegDeleteKeyExW refuses a key that
    // still has subkeys.
    const LSTATUS treeResult = RegDeleteTreeW(hKey, nullptr);
    RegCloseKey(hKey);
    REGISTRY_CHECK(treeResult == 0L);
    const LSTATUS keyResult = RegDeleteKeyExW(hRootKey, w(subKey), KEY_WOW64_64KEY, 0);
    REGISTRY_CHECK(keyResult == 0L);
    return treeResult == ERROR_SUCCESS && keyResult == ERROR_SUCCESS;
}

// Deleting a value that isn't there returns false and is logged.
bool registryDeleteKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName)
{
    HKEY hKey = nullptr;
    LSTATUS result = RegOpenKeyExW(hRootKey, w(subKey), 0, KEY_WRITE | KEY_WOW64_64KEY, &hKey);
    REGISTRY_CHECK(result == 0L);
    if (result != ERROR_SUCCESS)
        return false;
    result = RegDeleteValueW(hKey, w(valueName));
    REGISTRY_CHECK(result == 0L);
    RegCloseKey(hKey);
    return result == ERROR_SUCCESS;
}

// Visits the direct subkeys only. The callback receives the handle of the parent key, which is
// closed after the walk and must be neither kept nor closed by the callback. It shouldn't add or
// delete subkeys either, since the walk goes by index.
bool registryWalkSubKeys(HKEY hRootKey, const QString &subKey, const std::function<void(HKEY, const QString &)> &callback)
{
    HKEY hKey = nullptr;
    LSTATUS result = RegOpenKeyExW(hRootKey, w(subKey), 0, KEY_READ | KEY_WOW64_64KEY, &hKey);
    REGISTRY_CHECK(result == 0L);
    if (result != ERROR_SUCCESS)
        return false;
    DWORD maxSubKeyNameSize = 0;
    result = RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, &maxSubKeyNameSize, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr);
    REGISTRY_CHECK(result == 0L);
    if (result != ERROR_SUCCESS) {
        RegCloseKey(hKey);
        return false;
    }
    // The reported maximum leaves out the terminating zero, so a longest name of 10 characters
    // needs 11.
    std::vector<WCHAR> name(maxSubKeyNameSize + 1);
    for (DWORD i = 0;; ++i) {
        // Has to be set anew in each round, because the call replaces the capacity with the length
        // of the name it has read.
        DWORD length = DWORD(name.size());
        result = RegEnumKeyExW(hKey, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (result != ERROR_SUCCESS)
            break;
        callback(hKey, QString::fromUtf16(name.data(), length));
    }
    RegCloseKey(hKey);
    // The loop ends only on a status other than success; this one means that the subkeys ran out,
    // while any other means the walk broke off.
    return result == ERROR_NO_MORE_ITEMS;
}

// Works like registryWalkSubKeys, but for the names of values, and the callback can end the walk
// early by setting its bool to true.
bool registryWalkValues(HKEY hRootKey, const QString &subKey, const std::function<void(const QString &, bool *)> &callback)
{
    HKEY hKey = nullptr;
    LSTATUS result = RegOpenKeyExW(hRootKey, w(subKey), 0, KEY_QUERY_VALUE, &hKey);
    REGISTRY_CHECK(result == 0L);
    if (result != ERROR_SUCCESS)
        return false;
    DWORD maxValueNameSize = 0;
    result = RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxValueNameSize, nullptr, nullptr,
                              nullptr);
    REGISTRY_CHECK(result == 0L);
    if (result != ERROR_SUCCESS) {
        RegCloseKey(hKey);
        return false;
    }
    std::vector<WCHAR> name(maxValueNameSize + 1);
    bool done = false;
    for (DWORD i = 0; !done; ++i) {
        DWORD length = DWORD(name.size());
        result = RegEnumValueW(hKey, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (result != ERROR_SUCCESS)
            break;
        callback(QString::fromUtf16(name.data(), length), &done);
    }
    RegCloseKey(hKey);
    // After an early stop the last status is still ERROR_SUCCESS, so done has to be tested as well
    // for the walk to count as successful.
    return done || result == ERROR_NO_MORE_ITEMS;
}

bool hasLaunchOnStartup(const QString &appName)
{
    return platform::hasRunAtLogonEntry(appName);
}

// Looks only at the Run key under HKEY_LOCAL_MACHINE, whose entries apply to all users. A value
// with this name is enough, whatever command it holds.
bool hasSystemLaunchOnStartup(const QString &appName)
{
    return runSettings(HKEY_LOCAL_MACHINE).contains(appName);
}

void setLaunchOnStartup(const QString &appName, const QString &guiName, bool enable)
{
    if (!platform::setRunAtLogonEntry(appName, guiName, QDir::toNativeSeparators(QCoreApplication::applicationFilePath()), enable))
        qCWarning(lcUtility) << "Could not" << (enable ? "add" : "remove") << "the start at log-in of" << appName;
}

bool launchOnStartupRequiresApproval()
{
    return false;
}

// Gives a folder the program's icon in Explorer and, if a name is passed, another display name. An
// existing Desktop.ini is rewritten only when a name is given and the file doesn't begin with a
// UTF-16 byte order mark.
void setupDesktopIni(const QString &folder, QString localizedResourceName)
{
    if (!platform::shellReadsDesktopIni())
        return;
    const QString fileName = folder + QStringLiteral("/Desktop.ini");
    QFile desktopIni(fileName);
    if (desktopIni.exists()) {
        if (localizedResourceName.isEmpty()) {
            qCWarning(lcUtility) << fileName << "already exists, not overwriting it to set the folder icon.";
            return;
        }
        if (!desktopIni.open(QIODevice::ReadOnly)) {
            qCWarning(lcUtility) << "Cannot read" << fileName << "to check encoding; skipping icon migration.";
            return;
        }
        // Two bytes are enough to spot either UTF-16 byte order mark. An empty or one-byte file
        // matches neither and is rewritten.
        const QByteArray bom = desktopIni.read(2);
        desktopIni.close();
        if (bom == QByteArray("\xFF\xFE", 2) || bom == QByteArray("\xFE\xFF", 2)) {
            qCWarning(lcUtility) << fileName << "is UTF-16 encoded (Windows Explorer custom icon), preserving it.";
            return;
        }
    }
    qCDebug(lcUtility) << "Creating" << fileName << "to set a folder icon in Explorer.";
    if (!desktopIni.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCWarning(lcUtility) << "Cannot write" << fileName << desktopIni.errorString();
        return;
    }
    desktopIni.write("[.ShellClassInfo]\r\nIconResource=");
    // The entry consists of path, comma and icon index, for example IconResource=C:\App\app.exe,1.
    desktopIni.write(executablePathWithBackslashes().toUtf8());
    desktopIni.write(",");
    desktopIni.write("1");
    if (!localizedResourceName.isEmpty()) {
        desktopIni.write("\r\nLocalizedResourceName=");
        desktopIni.write(localizedResourceName.toUtf8());
    }
    desktopIni.write("\r\n");
    desktopIni.close();

    const QString nativeFolder = FileSystem::longWinPath(folder);
    // Explorer reads Desktop.ini only in folders marked as system or read-only. The system bit is
    // added to the present attributes so that the others survive; if these can't be read, nothing
    // is written.
    const DWORD folderAttributes = GetFileAttributesW(w(nativeFolder));
    if (folderAttributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(w(nativeFolder), folderAttributes | FILE_ATTRIBUTE_SYSTEM);
    SetFileAttributesW(w(FileSystem::longWinPath(fileName)), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
}

QString systemPathToLinks()
{
    // The lookup runs once, on the first call, and its result is kept until the process ends. That
    // holds for a failure too, after which every call returns an empty string.
    static const QString links = [] {
        LPWSTR path = nullptr;
        QString result;
        if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Links, 0, nullptr, &path)))
            result = QDir::fromNativeSeparators(QString::fromUtf16(path)).replace(QLatin1Char('\\'), QLatin1Char('/'));
        else
            qCWarning(lcUtility) << "SHGetKnownFolderPath failed.";
        // The buffer has to be released whether or not the lookup succeeded; CoTaskMemFree accepts
        // null.
        CoTaskMemFree(path);
        return result;
    }();
    return links;
}

// Replaces a name that starts with the prefix by displayName, keeping only the digits at its end.
// The prefix followed by "12" thus becomes displayName followed by "12", and text between prefix
// and digits is dropped. Other names come back unchanged.
QString syncFolderDisplayName(const QString &folder, const QString &displayName)
{
    if (!folder.startsWith(QLatin1String("Brimvale"))) {
        qCWarning(lcUtility) << "Nothings needs to be rename for" << folder;
        return folder;
    }
    qsizetype digitsStart = folder.size();
    // isDigit() also accepts digits of other scripts; the limit of 128 narrows this to 0 to 9.
    while (digitsStart > 0 && folder.at(digitsStart - 1).isDigit() && folder.at(digitsStart - 1).unicode() < 128)
        --digitsStart;
    return displayName + folder.mid(digitsStart);
}

// The icon is set first and doesn't depend on the link, so it is tried even when the link folder
// is unknown. The link carries the folder's own name, under which migrateFavLink later looks for
// it.
void setupFavLink(const QString &folder)
{
    setupDesktopIni(folder);
    const QString links = systemPathToLinks();
    if (links.isEmpty()) {
        qCWarning(lcUtility) << "SHGetKnownFolderPath for " << folder << "has failed.";
        return;
    }
    const QString linkName = links + QLatin1Char('/') + ownName(folder) + QStringLiteral(".lnk");
    qCDebug(lcUtility) << "Creating favorite link from" << folder << "to" << linkName;
    if (!QFile::link(folder, linkName))
        qCWarning(lcUtility) << "linking" << folder << "to" << linkName << "failed!";
}

void migrateFavLink(const QString &folder)
{
    const QString name = ownName(folder);
    const QString display = syncFolderDisplayName(name, productDisplayName);
    setupDesktopIni(folder, display);
    const QString links = systemPathToLinks();
    if (links.isEmpty()) {
        qCWarning(lcUtility) << "SHGetKnownFolderPath for links has failed.";
        return;
    }
    const QString oldLink = links + QLatin1Char('/') + name + QStringLiteral(".lnk");
    const QString newLink = links + QLatin1Char('/') + display + QStringLiteral(".lnk");
    // An occupied target is left alone, and the old link then stays too. isSymLink() is asked as
    // well because exists() follows a link and returns false when its target is gone.
    if (QFileInfo(newLink).exists() || QFileInfo(newLink).isSymLink()) {
        qCWarning(lcUtility) << "New lnk file already exists" << newLink;
        return;
    }
    qCDebug(lcUtility) << "Renaming favorite link from" << oldLink << "to" << newLink;
    if (!QFile::rename(oldLink, newLink))
        qCWarning(lcUtility) << "renaming" << oldLink << "to" << newLink << "failed!";
}

// Undoes the icon setup and deletes the link under the name that migrateFavLink gives it. A failed
// step is logged and the next one still runs, except that without the link folder there is no path
// to delete.
void removeFavLink(const QString &folder)
{
    if (platform::shellReadsDesktopIni() && !QFile::remove(folder + QStringLiteral("/Desktop.ini")))
        qCWarning(lcUtility) << "Remove Desktop.ini from" << folder
                             << " has failed. Make sure it exists and is not locked by another process.";
    const QString nativeFolder = FileSystem::longWinPath(folder);
    const DWORD folderAttributes = GetFileAttributesW(w(nativeFolder));
    // Clears just the system bit and keeps the other attributes. If they couldn't be read, the
    // first test succeeds and nothing is written.
    if (folderAttributes == INVALID_FILE_ATTRIBUTES
        || !SetFileAttributesW(w(nativeFolder), folderAttributes & ~DWORD(FILE_ATTRIBUTE_SYSTEM)))
        qCWarning(lcUtility) << "Remove system file attribute failed for:" << folder;

    LPWSTR path = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_Links, 0, nullptr, &path))) {
        qCWarning(lcUtility) << "SHGetKnownFolderPath for " << folder << "has failed.";
        CoTaskMemFree(path);
        return;
    }
    const QString links = QString::fromUtf16(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
    CoTaskMemFree(path);
    const QString linkName = links + QLatin1Char('/') + syncFolderDisplayName(ownName(folder), productDisplayName) + QStringLiteral(".lnk");
    qCDebug(lcUtility) << "Removing favorite link from" << folder << "to" << linkName;
    if (!QFile::remove(linkName))
        qCWarning(lcUtility) << "Removing a favorite link from" << folder << "to" << linkName << "failed.";
}

// Asks the Restart Manager which processes use the file and returns their ids and executable
// names. Failures also give an empty list, so an empty list doesn't prove that the file is free.
// Once started, the session has to be ended on every way out.
QList<ProcessInfosForOpenFile> queryProcessInfosKeepingFileOpen(const QString &filePath)
{
    QList<ProcessInfosForOpenFile> results;
    DWORD session = 0;
    WCHAR sessionKey[CCH_RM_SESSION_KEY + 1] = {};
    if (RmStartSession(&session, 0, sessionKey) != ERROR_SUCCESS)
        return results;
    LPCWSTR files[] = {w(filePath)};
    if (RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) != ERROR_SUCCESS) {
        RmEndSession(session);
        return results;
    }
    unsigned int needed = 0, count = 0;
    DWORD rebootReasons = 0;
    std::vector<RM_PROCESS_INFO> infos;
    // This call offers room for no entries and serves to learn the number: ERROR_MORE_DATA means
    // there are some. If the list grows before the second call, that one fails too and the result
    // is empty rather than partial.
    DWORD status = RmGetList(session, &needed, &count, nullptr, &rebootReasons);
    if (status == ERROR_MORE_DATA) {
        infos.resize(needed);
        count = needed;
        status = RmGetList(session, &needed, &count, infos.data(), &rebootReasons);
        infos.resize(status == ERROR_SUCCESS ? count : 0);
    }
    if (status != ERROR_SUCCESS || infos.empty()) {
        RmEndSession(session);
        return results;
    }
    for (const auto &info : infos) {
        const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.Process.dwProcessId);
        if (!process)
            continue;
        FILETIME created, exited, kernel, user;
        // Windows reuses process ids. Comparing start times makes sure that the id still belongs
        // to the listed process and not to a newer one.
        if (GetProcessTimes(process, &created, &exited, &kernel, &user)
            && CompareFileTime(&created, &info.Process.ProcessStartTime) == 0) {
            WCHAR image[MAX_PATH] = {};
            DWORD size = MAX_PATH;
            // size goes in as the capacity and comes back as the length without the terminating
            // zero. A path that doesn't fit makes the call fail, and the process is left out.
            if (QueryFullProcessImageNameW(process, 0, image, &size) && size <= MAX_PATH) {
                QString path = QString::fromUtf16(image, size);
                path.replace(QLatin1Char('\\'), QLatin1Char('/'));
                const QString name = QFileInfo(path).fileName();
                if (!name.isEmpty())
                    results.append({info.Process.dwProcessId, name});
            }
        }
        CloseHandle(process);
    }
    RmEndSession(session);
    return results;
}

QString getCurrentUserName()
{
    // UNLEN doesn't count the terminating zero, hence one more character.
    WCHAR name[UNLEN + 1] = {};
    DWORD size = UNLEN + 1;
    if (!GetUserNameW(name, &size)) {
        qCWarning(lcUtility).nospace() << "Could not retrieve Windows user name. errorMessage=" << formatWinError(long(GetLastError()));
        return {};
    }
    return QString::fromUtf16(name);
}

QRect getTaskbarDimensions()
{
    APPBARDATA data = {};
    data.cbSize = sizeof(data);
    if (!SHAppBarMessage(ABM_GETTASKBARPOS, &data))
        return {};
    // The system reports edges, while QRect takes a width and a height: left 0, top 1040, right
    // 1920, bottom 1080 becomes 1920 by 40 at (0, 1040).
    return QRect(int(data.rc.left), int(data.rc.top), int(data.rc.right - data.rc.left), int(data.rc.bottom - data.rc.top));
}

// Anything but a stored 1 counts as dark, so a missing or unreadable setting gives true.
bool hasDarkSystray()
{
    const QVariant light = registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
                                               QStringLiteral("SystemUsesLightTheme"));
    return !(light.isValid() && light.toInt() == 1);
}

// Finds out by really creating a file, as folder attributes don't tell about access rights. Qt
// fills the X characters to get an unused name, and the file is deleted when testFile goes out of
// scope.
bool canCreateFileInPath(const QString &path)
{
    QString folder = path;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    QTemporaryFile testFile(folder + QStringLiteral("~$write-test-file-XXXXXX"));
    return testFile.open();
}

void UnixTimeToLargeIntegerFiletime(qint64 t, LARGE_INTEGER *out)
{
    // File times count steps of 100 nanoseconds from the year 1601, so the seconds are multiplied
    // by ten million and the distance to 1970 is added. For t = 1 the result is
    // 116444736010000000.
    out->QuadPart = t * 10000000LL + 116444736000000000LL;
}

void registerUriHandlerForLocalEditing()
{
}

}
