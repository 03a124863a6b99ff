// The file-backed registry store.
#include "platform/winreg.h"
#include "platform/programdata.h"
#include "platform/winerror.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>
#include <QtCore/QUrl>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// What an opened key handle points to. It holds the key's folder and no contents, so every call
// reads the key file afresh and sees what other handles or processes wrote. makeKey allocates it
// and RegCloseKey frees it. The predefined root keys are plain numbers in a pointer type and must
// not be dereferenced.
struct HKEY__
{
    QString dir; // folder of the key
    REGSAM access = 0;
};

namespace {

const QString keyFile = QStringLiteral("key.json");

std::recursive_mutex &storeMutex()
{
    static std::recursive_mutex m;
    return m;
}

// What a call does to the store: a call that only reads makes nothing, not
// even the store's folder, so that a program that only asks leaves no trace.
enum class Access { Reads, Writes };

// Holds the store for one call: the process mutex and an flock on ".lock".
class StoreLock
{
public:
    // Threads of this process are kept apart by the mutex, other processes by the flock. The mutex
    // is a member, so it is taken before this body runs and released after the destructor has let
    // go of the file lock. _fd stays -1 when a reader returns early, and the destructor then has
    // nothing to unlock.
    explicit StoreLock(Access access)
        : _guard(storeMutex())
    {
        const QString dir = platform::registryDirectory();
        if (access == Access::Reads && !QFileInfo(dir).isDir())
            return; // nothing to read, nobody to wait for
        QDir().mkpath(dir);
        // O_CLOEXEC keeps the descriptor out of programs started meanwhile. An flock belongs to
        // the open file, so an inherited copy could hold the store after this call has closed its
        // own.
        _fd = ::open(QFile::encodeName(dir + QStringLiteral("/.lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Readers take the exclusive lock as well; Access only decides whether a missing folder is
        // made.
        if (_fd >= 0)
            flock(_fd, LOCK_EX);
    }
    ~StoreLock()
    {
        if (_fd >= 0) {
            flock(_fd, LOCK_UN);
            ::close(_fd);
        }
    }

private:
    std::lock_guard<std::recursive_mutex> _guard;
    int _fd = -1;
};

QString rootName(HKEY root)
{
    // Only the low 32 bits count, so a root handle matches whether or not its value was
    // sign-extended to 64 bits: 0xFFFFFFFF80000001 and 0x80000001 are both HKEY_CURRENT_USER.
    // Other values give an empty name, on which isPredefined relies.
    switch (static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(root))) {
    case 0x80000000u: return QStringLiteral("HKEY_CLASSES_ROOT");
    case 0x80000001u: return QStringLiteral("HKEY_CURRENT_USER");
    case 0x80000002u: return QStringLiteral("HKEY_LOCAL_MACHINE");
    case 0x80000003u: return QStringLiteral("HKEY_USERS");
    default: return {};
    }
}

bool isPredefined(HKEY key)
{
    return !rootName(key).isEmpty();
}

// Turns a key name into its folder name. Case folding makes names that differ only in case share
// one folder. Blanks stay readable, while dots are encoded, so a key called ".." stays inside its
// parent and one called "key.json" does not clash with the key file. "My App 1.0" becomes "my app
// 1%2E0".
QString encodeName(const QString &name)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(name.toCaseFolded(), " ", "."));
}

QString fromWide(LPCWSTR s)
{
    return s ? QString::fromUtf16(s) : QString();
}

// One registry value: its raw bytes and their type. An empty name stands for the key's default
// value.
struct Value
{
    QString name;
    DWORD type = REG_NONE;
    QByteArray data;
};

// The contents of one key file. The name is kept here in its own spelling, because the folder name
// is folded and encoded.
struct KeyData
{
    QString name;
    bool denied = false;
    std::vector<Value> values;
};

// False means that the key file could not be opened, which callers take as a missing key. Absent
// entries read as their defaults, so a file without "denied" is not denied.
bool readKey(const QString &dir, KeyData *out)
{
    QFile file(dir + QLatin1Char('/') + keyFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    out->name = o.value(QLatin1String("name")).toString();
    out->denied = o.value(QLatin1String("denied")).toBool();
    out->values.clear();
    for (const auto &v : o.value(QLatin1String("values")).toArray()) {
        const QJsonObject vo = v.toObject();
        out->values.push_back(Value {vo.value(QLatin1String("name")).toString(), DWORD(vo.value(QLatin1String("type")).toInteger()),
                                     QByteArray::fromBase64(vo.value(QLatin1String("data")).toString().toLatin1())});
    }
    return true;
}

// Sets the modification time of the key files above dir to now, from the parent up to the root
// key, so that a change deep in the tree shows on each key over it. Settings opened on a higher
// key also contain its subkeys (see collect). For "<store>/HKEY_CURRENT_USER/software/app" the
// files of "software" and "HKEY_CURRENT_USER" are touched. The store's own folder ends the loop,
// and a missing file is not created.
void touchAncestors(const QString &dir)
{
    const QString base = QDir::cleanPath(platform::registryDirectory());
    for (QString d = QFileInfo(dir).absolutePath(); d.startsWith(base) && d.size() > base.size(); d = QFileInfo(d).absolutePath())
        utimensat(AT_FDCWD, QFile::encodeName(d + QLatin1Char('/') + keyFile).constData(), nullptr, 0);
}

// The stored form of one key: its name, its access mark and its values.
QByteArray keyJson(const KeyData &key)
{
    QJsonObject o;
    o.insert(QLatin1String("name"), key.name);
    if (key.denied)
        o.insert(QLatin1String("denied"), true);
    QJsonArray values;
    for (const auto &v : key.values) {
        QJsonObject vo;
        vo.insert(QLatin1String("name"), v.name);
        vo.insert(QLatin1String("type"), qint64(v.type));
        // JSON has no form for raw bytes, so the data is kept as base64 text.
        vo.insert(QLatin1String("data"), QString::fromLatin1(v.data.toBase64()));
        values.append(vo);
    }
    o.insert(QLatin1String("values"), values);
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

// QSaveFile writes beside the old file and replaces it on commit, so a failed write leaves the old
// key whole. It does not create folders: the key's folder must exist before this is called. The
// keys above are touched only once the new file is in place.
bool writeKey(const QString &dir, const KeyData &key)
{
    QSaveFile file(dir + QLatin1Char('/') + keyFile);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(keyJson(key));
    if (!file.commit())
        return false;
    touchAncestors(dir);
    return true;
}

// The key file makes a folder a key; a folder without one does not count.
bool keyExists(const QString &dir)
{
    return QFileInfo::exists(dir + QLatin1Char('/') + keyFile);
}

// The folder of a root key; created with its key file on the first write.
// A root key always exists: one never written reads as empty.
QString rootDir(HKEY root, Access access)
{
    const QString dir = platform::registryDirectory() + QLatin1Char('/') + rootName(root);
    if (access == Access::Writes && !keyExists(dir)) {
        QDir().mkpath(dir);
        writeKey(dir, KeyData {rootName(root), false, {}});
    }
    return dir;
}

// A key's stored form; a root key never written is an empty key.
bool readKeyOf(HKEY key, const QString &dir, KeyData *out)
{
    if (readKey(dir, out))
        return true;
    if (!isPredefined(key))
        return false;
    *out = KeyData {rootName(key), false, {}};
    return true;
}

// The folder of the key that handle stands for, or empty with an error.
LSTATUS baseDir(HKEY key, QString *dir, Access access)
{
    // The order of the checks matters: root keys are numbers and must be sorted out before the
    // handle is dereferenced, and so must null.
    if (isPredefined(key)) {
        *dir = rootDir(key, access);
        return ERROR_SUCCESS;
    }
    if (!key)
        return ERROR_INVALID_HANDLE;
    // The handle holds only a path, so the key may have been deleted through another handle or by
    // another process since it was opened.
    if (!keyExists(key->dir))
        return ERROR_KEY_DELETED;
    *dir = key->dir;
    return ERROR_SUCCESS;
}

QStringList components(const QString &subKey)
{
    // Empty parts are dropped, so leading, trailing and doubled backslashes have no effect. A null
    // or empty subkey gives no parts at all, and resolve then stays on the key it started from.
    QStringList parts = subKey.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    return parts;
}

// Walks from the key to the subkey one name at a time and gives back the folder. With create set,
// every missing key on the way is made, not just the last, and *created becomes true if at least
// one was. It is not reset to false here, so the caller must initialise it. Keys made before a
// later part fails stay. The caller holds the StoreLock.
LSTATUS resolve(HKEY key, LPCWSTR subKey, QString *dir, bool create, bool *created = nullptr)
{
    QString base;
    if (LSTATUS status = baseDir(key, &base, create ? Access::Writes : Access::Reads); status != ERROR_SUCCESS)
        return status;
    for (const QString &part : components(fromWide(subKey))) {
        // The limit applies to the name as given, before encoding makes it longer.
        if (part.size() > 255)
            return ERROR_INVALID_PARAMETER;
        const QString next = base + QLatin1Char('/') + encodeName(part);
        if (!keyExists(next)) {
            if (!create)
                return ERROR_FILE_NOT_FOUND;
            if (!QDir().mkpath(next) || !writeKey(next, KeyData {part, false, {}}))
                return ERROR_ACCESS_DENIED;
            if (created)
                *created = true;
        }
        base = next;
    }
    *dir = base;
    return ERROR_SUCCESS;
}

// The caller owns the result and gives it back through RegCloseKey.
HKEY makeKey(const QString &dir, REGSAM access)
{
    auto *key = new HKEY__;
    key->dir = dir;
    key->access = access;
    return key;
}

struct SubKey
{
    QString folder;
    QString name;
};

// Lists the direct subkeys with their names as spelled in the key files. Folders without a
// readable key file are left out.
std::vector<SubKey> subKeys(const QString &dir)
{
    std::vector<SubKey> result;
    const QStringList entries = QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QString &entry : entries) {
        KeyData data;
        if (readKey(dir + QLatin1Char('/') + entry, &data))
            result.push_back(SubKey {dir + QLatin1Char('/') + entry, data.name});
    }
    // Encoded folder names can sort differently from the real names, so the list is sorted again.
    // RegEnumKeyExW needs a steady order, since it builds this list anew for each index.
    std::sort(result.begin(), result.end(), [](const SubKey &a, const SubKey &b) {
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
    return result;
}

// Hands out value data by the usual size protocol. Without a buffer only the size is stored; with
// one that is too small, the needed size is stored and no data is copied. For 10 bytes and
// *dataSize 4 the caller gets ERROR_MORE_DATA and 10. With neither buffer nor size the call
// succeeds, which serves a caller that asks only for the type.
LSTATUS copyOut(const QByteArray &bytes, LPBYTE data, LPDWORD dataSize)
{
    if (!dataSize)
        return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    const DWORD needed = DWORD(bytes.size());
    if (data && *dataSize < needed) {
        *dataSize = needed;
        return ERROR_MORE_DATA;
    }
    if (data)
        std::memcpy(data, bytes.constData(), size_t(needed));
    *dataSize = needed;
    return ERROR_SUCCESS;
}

// Lengths are in characters. On the way in *length includes the NUL, on the way out it does not:
// "Run" needs 4 and returns 3. Unlike copyOut, a buffer that is too small leaves *length
// unchanged.
LSTATUS copyName(const QString &name, LPWSTR buffer, LPDWORD length)
{
    if (!buffer || !length)
        return ERROR_INVALID_PARAMETER;
    if (DWORD(name.size()) + 1 > *length)
        return ERROR_MORE_DATA;
    std::memcpy(buffer, name.utf16(), size_t(name.size()) * sizeof(WCHAR));
    buffer[name.size()] = 0;
    *length = DWORD(name.size());
    return ERROR_SUCCESS;
}

bool removeTree(const QString &dir)
{
    return QDir(dir).removeRecursively();
}

}

namespace platform {

QString registryDirectory()
{
    // Worked out at each call, with the environment variable going before the program's data
    // folder. After a change of folder new lookups go to the new place, while open handles keep
    // the path they were opened with.
    const QString fromEnvironment = qEnvironmentVariable("HALVIK_REGISTRY_DIR");
    if (!fromEnvironment.isEmpty())
        return QDir::cleanPath(fromEnvironment);
    return programDataFolder() + QStringLiteral("/registry");
}

void setRegistryKeyAccessDenied(HKEY root, const QString &subKey, bool denied)
{
    StoreLock lock(Access::Writes);
    QString dir;
    // The key is created if it is missing, so a denial can be set up before anything is stored
    // there.
    if (resolve(root, reinterpret_cast<LPCWSTR>(subKey.utf16()), &dir, true) != ERROR_SUCCESS)
        return;
    KeyData data;
    if (readKey(dir, &data)) {
        data.denied = denied;
        writeKey(dir, data);
    }
}

}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM samDesired, PHKEY result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    StoreLock lock(Access::Reads);
    QString dir;
    if (LSTATUS status = resolve(key, subKey, &dir, false); status != ERROR_SUCCESS)
        return status;
    KeyData data;
    // Only the mark of the key reached is looked at, not those of the keys above it. A root key
    // that was never written has no file to read and opens normally.
    if (readKey(dir, &data) && data.denied)
        return ERROR_ACCESS_DENIED;
    *result = makeKey(dir, samDesired);
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*keyClass*/, DWORD /*options*/, REGSAM samDesired,
                        LPVOID /*securityAttributes*/, PHKEY result, LPDWORD disposition)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    StoreLock lock(Access::Writes);
    QString dir;
    bool created = false;
    // A key made by this call carries no denial, so the check below matters only for keys that
    // were there before.
    if (LSTATUS status = resolve(key, subKey, &dir, true, &created); status != ERROR_SUCCESS)
        return status;
    KeyData data;
    if (readKey(dir, &data) && data.denied)
        return ERROR_ACCESS_DENIED;
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = makeKey(dir, samDesired);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key)
{
    // Root keys were not allocated, so closing one does nothing and it can be used again.
    if (isPredefined(key))
        return ERROR_SUCCESS;
    if (!key)
        return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD /*reserved*/, LPDWORD type, LPBYTE data, LPDWORD dataSize)
{
    StoreLock lock(Access::Reads);
    QString dir;
    if (LSTATUS status = baseDir(key, &dir, Access::Reads); status != ERROR_SUCCESS)
        return status;
    KeyData keyData;
    if (!readKeyOf(key, dir, &keyData))
        return ERROR_KEY_DELETED;
    // A null name becomes the empty one and so asks for the default value.
    const QString name = fromWide(valueName);
    for (const auto &v : keyData.values) {
        if (v.name.compare(name, Qt::CaseInsensitive) == 0) {
            // The type is stored before the data is copied, so the caller learns it even when the
            // buffer turns out too small.
            if (type)
                *type = v.type;
            return copyOut(v.data, data, dataSize);
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE *data, DWORD dataSize)
{
    // No data with size 0 is allowed and stores an empty value.
    if (!data && dataSize)
        return ERROR_NOACCESS;
    StoreLock lock(Access::Writes);
    QString dir;
    // Asking for write access makes baseDir create a root key's file when it is missing, so that
    // the plain readKey below finds one.
    if (LSTATUS status = baseDir(key, &dir, Access::Writes); status != ERROR_SUCCESS)
        return status;
    KeyData keyData;
    if (!readKey(dir, &keyData))
        return ERROR_KEY_DELETED;
    const QString name = fromWide(valueName);
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(dataSize));
    auto it = std::find_if(keyData.values.begin(), keyData.values.end(),
                           [&](const Value &v) { return v.name.compare(name, Qt::CaseInsensitive) == 0; });
    // A value that exists keeps its place and the spelling of its name; only type and data change.
    // New values go to the end, which is the order RegEnumValueW follows.
    if (it != keyData.values.end()) {
        it->type = type;
        it->data = bytes;
    } else {
        keyData.values.push_back(Value {name, type, bytes});
    }
    return writeKey(dir, keyData) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName)
{
    StoreLock lock(Access::Reads); // a delete that finds nothing makes nothing
    QString dir;
    if (LSTATUS status = baseDir(key, &dir, Access::Reads); status != ERROR_SUCCESS)
        return status;
    KeyData keyData;
    if (!readKeyOf(key, dir, &keyData))
        return ERROR_KEY_DELETED;
    const QString name = fromWide(valueName);
    auto it = std::find_if(keyData.values.begin(), keyData.values.end(),
                           [&](const Value &v) { return v.name.compare(name, Qt::CaseInsensitive) == 0; });
    if (it == keyData.values.end())
        return ERROR_FILE_NOT_FOUND;
    keyData.values.erase(it);
    return writeKey(dir, keyData) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey)
{
    StoreLock lock(Access::Reads); // a delete that finds nothing makes nothing
    QString dir;
    if (LSTATUS status = resolve(key, subKey, &dir, false); status != ERROR_SUCCESS)
        return status;
    // Decides between two behaviours. With a subkey named, that key goes with everything below it.
    // Without one, the handle's own key is emptied but stays, along with its name and access mark.
    const bool isWholeKey = subKey && !components(fromWide(subKey)).isEmpty();
    for (const auto &sub : subKeys(dir)) {
        if (!removeTree(sub.folder))
            return ERROR_ACCESS_DENIED;
    }
    if (isWholeKey) {
        // With a subkey named, the key itself goes too.
        if (!removeTree(dir))
            return ERROR_ACCESS_DENIED;
        touchAncestors(dir);
        return ERROR_SUCCESS;
    }
    KeyData keyData;
    if (!readKeyOf(key, dir, &keyData))
        return ERROR_KEY_DELETED;
    // With no values to clear there is no write, so a root key that was never written stays that
    // way.
    if (keyData.values.empty())
        return ERROR_SUCCESS;
    keyData.values.clear();
    return writeKey(dir, keyData) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM /*samDesired*/, DWORD /*reserved*/)
{
    StoreLock lock(Access::Reads); // a delete that finds nothing makes nothing
    QString dir;
    // The key to delete must be named: a handle's own key cannot be removed through this call.
    if (!subKey || components(fromWide(subKey)).isEmpty())
        return ERROR_INVALID_PARAMETER;
    if (LSTATUS status = resolve(key, subKey, &dir, false); status != ERROR_SUCCESS)
        return status;
    // Unlike RegDeleteTreeW, this refuses a key that still has subkeys.
    if (!subKeys(dir).empty())
        return ERROR_ACCESS_DENIED;
    if (!removeTree(dir))
        return ERROR_ACCESS_DENIED;
    touchAncestors(dir);
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD /*reserved*/, LPWSTR /*keyClass*/,
                      LPDWORD classLength, FILETIME *lastWriteTime)
{
    StoreLock lock(Access::Reads);
    QString dir;
    if (LSTATUS status = baseDir(key, &dir, Access::Reads); status != ERROR_SUCCESS)
        return status;
    // The list is read again for every index, so a change between calls shifts the positions: once
    // subkey 0 is deleted, the former subkey 1 answers to index 0. A caller that deletes while it
    // enumerates has to allow for this.
    const auto subs = subKeys(dir);
    if (index >= subs.size())
        return ERROR_NO_MORE_ITEMS;
    if (classLength)
        *classLength = 0;
    // The store keeps neither class names nor write times, so both are reported as zero.
    if (lastWriteTime)
        *lastWriteTime = FILETIME {0, 0};
    return copyName(subs[index].name, name, nameLength);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD /*reserved*/, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize)
{
    StoreLock lock(Access::Reads);
    QString dir;
    if (LSTATUS status = baseDir(key, &dir, Access::Reads); status != ERROR_SUCCESS)
        return status;
    KeyData keyData;
    if (!readKeyOf(key, dir, &keyData))
        return ERROR_KEY_DELETED;
    if (index >= keyData.values.size())
        return ERROR_NO_MORE_ITEMS;
    const Value &v = keyData.values[index];
    // The name comes first: if its buffer is too small, type and data are left untouched.
    if (LSTATUS status = copyName(v.name, valueName, valueNameLength); status != ERROR_SUCCESS)
        return status;
    if (type)
        *type = v.type;
    return copyOut(v.data, data, dataSize);
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD /*reserved*/, LPDWORD subKeyCount,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD valueCount, LPDWORD maxValueNameLength,
                         LPDWORD maxValueLength, LPDWORD securityDescriptorSize, FILETIME *lastWriteTime)
{
    StoreLock lock(Access::Reads);
    QString dir;
    if (LSTATUS status = baseDir(key, &dir, Access::Reads); status != ERROR_SUCCESS)
        return status;
    KeyData keyData;
    if (!readKeyOf(key, dir, &keyData))
        return ERROR_KEY_DELETED;
    const auto subs = subKeys(dir);
    if (keyClass && classLength && *classLength)
        keyClass[0] = 0;
    if (classLength)
        *classLength = 0;
    if (subKeyCount)
        *subKeyCount = DWORD(subs.size());
    // Name lengths are in characters without the NUL, so a caller adds 1 for its buffer. With the
    // subkeys "Run" and "Policies" the result is 8 and the buffer needs 9.
    if (maxSubKeyLength) {
        DWORD longest = 0;
        for (const auto &s : subs)
            longest = std::max(longest, DWORD(s.name.size()));
        *maxSubKeyLength = longest;
    }
    if (maxClassLength)
        *maxClassLength = 0;
    if (valueCount)
        *valueCount = DWORD(keyData.values.size());
    DWORD longestName = 0, longestData = 0;
    for (const auto &v : keyData.values) {
        longestName = std::max(longestName, DWORD(v.name.size()));
        // Data lengths are in bytes, unlike the name lengths.
        longestData = std::max(longestData, DWORD(v.data.size()));
    }
    if (maxValueNameLength)
        *maxValueNameLength = longestName;
    if (maxValueLength)
        *maxValueLength = longestData;
    if (securityDescriptorSize)
        *securityDescriptorSize = 0;
    if (lastWriteTime)
        *lastWriteTime = FILETIME {0, 0};
    return ERROR_SUCCESS;
}

// QSettings on the store.
namespace {

// Converts a stored value for QSettings. Types without a case of their own come back as their raw
// bytes.
QVariant toVariant(const Value &v)
{
    switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        // Strings are stored as UTF-16, two bytes to a unit. The data may end in no NUL, one or
        // several, so all of them are cut: the 6 bytes of "Hi" with its NUL are 3 units and give
        // "Hi".
        QString s = QString::fromUtf16(reinterpret_cast<const char16_t *>(v.data.constData()), v.data.size() / 2);
        while (s.endsWith(QChar(0)))
            s.chop(1);
        return s;
    }
    case REG_MULTI_SZ: {
        const QString s = QString::fromUtf16(reinterpret_cast<const char16_t *>(v.data.constData()), v.data.size() / 2);
        // The strings are separated by NULs. Skipping empty parts also drops the NULs that end the
        // list.
        return s.split(QChar(0), Qt::SkipEmptyParts);
    }
    case REG_DWORD:
        if (v.data.size() >= 4) {
            qint32 n;
            // Copied instead of read through a cast pointer, because the bytes need not be aligned
            // for a number. Data that is too short gives an invalid QVariant.
            std::memcpy(&n, v.data.constData(), 4);
            return n;
        }
        return {};
    case REG_QWORD:
        if (v.data.size() >= 8) {
            qint64 n;
            std::memcpy(&n, v.data.constData(), 8);
            return n;
        }
        return {};
    default:
        return v.data;
    }
}

// Flattens a key and all keys below it into one map, with '/' between the levels. The value
// "Width" in the subkey "Window" becomes "Window/Width", and that subkey's default value becomes
// "Window/.". The caller holds the StoreLock for the whole walk.
void collect(const QString &dir, const QString &prefix, QSettings::SettingsMap &map)
{
    KeyData data;
    if (!readKey(dir, &data))
        return;
    // "." names a key's default (unnamed) value, as in the native format.
    for (const auto &v : data.values)
        map.insert(prefix + (v.name.isEmpty() ? QStringLiteral(".") : v.name), toVariant(v));
    for (const auto &sub : subKeys(dir))
        collect(sub.folder, prefix + sub.name + QLatin1Char('/'), map);
}

bool readSettings(QIODevice &device, QSettings::SettingsMap &map)
{
    auto *file = qobject_cast<QFile *>(&device);
    if (!file)
        return false;
    StoreLock lock(Access::Reads);
    // The device serves only to name the key: its folder is the key's folder, and the contents are
    // read from the store.
    collect(QFileInfo(file->fileName()).absolutePath(), QString(), map);
    return true;
}

// The reverse of toVariant for numbers and strings; "." turns back into the empty name of the
// default value.
Value fromVariant(const QString &name, const QVariant &value)
{
    Value v;
    v.name = name == QLatin1String(".") ? QString() : name;
    bool ok = false;
    const qint64 n = value.toLongLong(&ok);
    // The type is checked as well as the conversion, since the text "42" also converts to a number
    // but has to stay a string.
    if (ok && (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::UInt || value.typeId() == QMetaType::LongLong
               || value.typeId() == QMetaType::ULongLong || value.typeId() == QMetaType::Bool)) {
        // The value decides the width, not its C++ type: 5 is stored in 4 bytes as REG_DWORD even
        // from a 64-bit integer, while 3000000000 does not fit a signed 32-bit number and becomes
        // REG_QWORD.
        if (n >= INT32_MIN && n <= INT32_MAX) {
            const qint32 n32 = qint32(n);
            v.type = REG_DWORD;
            v.data = QByteArray(reinterpret_cast<const char *>(&n32), 4);
        } else {
            v.type = REG_QWORD;
            v.data = QByteArray(reinterpret_cast<const char *>(&n), 8);
        }
        return v;
    }
    const QString s = value.toString();
    v.type = REG_SZ;
    // The size includes the terminating NUL, so "Hi" takes (2 + 1) * 2 = 6 bytes.
    v.data = QByteArray(reinterpret_cast<const char *>(s.utf16()), int((s.size() + 1) * 2));
    return v;
}

bool writeSettings(QIODevice &device, const QSettings::SettingsMap &map)
{
    // The cast is to QFileDevice, not QFile as in readSettings, because a QSaveFile is not a QFile
    // and would be refused.
    auto *file = qobject_cast<QFileDevice *>(&device);
    if (!file)
        return false;
    StoreLock lock(Access::Writes);
    const QString dir = QFileInfo(file->fileName()).absolutePath();
    // Keys on the way down exist as keys, not only as folders.
    const QString base = QDir::cleanPath(platform::registryDirectory());
    for (QString d = QFileInfo(dir).absolutePath(); d.startsWith(base) && d.size() > base.size(); d = QFileInfo(d).absolutePath()) {
        // Only the folder name is known here, so a key made this way gets the decoded but
        // case-folded name.
        if (!keyExists(d))
            writeKey(d, KeyData {QUrl::fromPercentEncoding(QFileInfo(d).fileName().toLatin1()), false, {}});
    }
    KeyData top;
    // The old file is read for the key's name and access mark. Its values are dropped below,
    // because the map holds the full set and removed ones must not come back.
    readKey(dir, &top);
    if (top.name.isEmpty())
        top.name = QFileInfo(dir).fileName();
    // Values of subkeys go straight into their keys; the key's own values are
    // written through the device.
    std::map<QString, KeyData> subs;
    top.values.clear();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // The last '/' parts the subkey path from the value name: "Window/Main/Width" is the value
        // "Width" in the key "Window/Main". Without a slash the value belongs to the key itself.
        const int slash = it.key().lastIndexOf(QLatin1Char('/'));
        if (slash < 0) {
            top.values.push_back(fromVariant(it.key(), it.value()));
            continue;
        }
        QString subDir = dir;
        for (const QString &part : it.key().left(slash).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            subDir += QLatin1Char('/') + encodeName(part);
            if (!keyExists(subDir)) {
                QDir().mkpath(subDir);
                writeKey(subDir, KeyData {part, false, {}});
            }
        }
        auto &sub = subs[subDir];
        // An empty name marks the first value met for this subkey. Its name and access mark are
        // then loaded and its old values dropped; later values for the same subkey are just added.
        if (sub.name.isEmpty())
            readKey(subDir, &sub), sub.values.clear();
        sub.values.push_back(fromVariant(it.key().mid(slash + 1), it.value()));
    }
    for (auto &[subDir, sub] : subs)
        writeKey(subDir, sub);
    // The key keeps its access mark: writing settings never lifts a denial.
    return device.write(keyJson(top)) >= 0;
}

}

namespace platform {

QSettings::Format registrySettingsFormat()
{
    // Registered once, on the first call, because every registerFormat call uses up one of the few
    // custom formats QSettings has.
    static const QSettings::Format format = QSettings::registerFormat(QStringLiteral("json"), readSettings, writeSettings,
                                                                      Qt::CaseInsensitive);
    return format;
}

// Gives the key file to open with registrySettingsFormat and creates nothing. The folder names
// must come out as in resolve, so that QSettings and the Reg functions meet in the same key.
// "HKCU\Software\My App" leads to "HKEY_CURRENT_USER/software/my app/key.json" in the store.
QString registrySettingsPath(const QString &keyPath)
{
    QStringList parts = keyPath.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return {};
    // The root is put in capitals and not encoded, to match the folder names that rootName gives.
    QString root = parts.takeFirst().toUpper();
    if (root == QLatin1String("HKCU"))
        root = QStringLiteral("HKEY_CURRENT_USER");
    else if (root == QLatin1String("HKLM"))
        root = QStringLiteral("HKEY_LOCAL_MACHINE");
    QString dir = registryDirectory() + QLatin1Char('/') + root;
    for (const QString &part : parts)
        dir += QLatin1Char('/') + encodeName(part);
    return dir + QLatin1Char('/') + keyFile;
}

}
