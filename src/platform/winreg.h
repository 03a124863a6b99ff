#pragma once
// The registry, kept in files.
//
// The store lives in the folder named by the environment variable
// HALVIK_REGISTRY_DIR (read at every call; tests point it at a temporary
// folder), else in "registry" of the program's data folder (programdata.h).
// Only a call that writes makes the store or a root key: one that reads (or
// deletes what is not there) leaves no trace. Each root
// key is a folder ("HKEY_CURRENT_USER", ...), each key a folder below it whose
// name is the key name case-folded and percent-encoded, and each key keeps its
// own name and its values in "key.json" inside its folder. Names compare
// without regard to case, as on Windows; subkeys enumerate in name order,
// values in the order they were first written. Every call holds a lock on the
// store, so processes and threads see each other's changes whole.

#include "platform/wintypes.h"

#include <QtCore/QSettings>
#include <QtCore/QString>

struct HKEY__;
typedef HKEY__ *HKEY;
typedef HKEY *PHKEY;
typedef DWORD REGSAM;
typedef unsigned char *LPBYTE;
typedef const unsigned char *LPCBYTE;
typedef LONG LSTATUS;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM samDesired, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM samDesired,
                        LPVOID securityAttributes, PHKEY result, LPDWORD disposition);
LSTATUS RegCloseKey(HKEY key);
// With data null only the type and the size are reported; a buffer too small
// gives ERROR_MORE_DATA with the size needed.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE *data, DWORD dataSize);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
// Deletes the values and subkeys of the key (subKey null: of key itself).
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// Deletes a key without subkeys.
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM samDesired, DWORD reserved);
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classLength, FILETIME *lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength,
                         LPDWORD maxValueLength, LPDWORD securityDescriptorSize, FILETIME *lastWriteTime);

namespace platform {

// The folder of the store now.
QString registryDirectory();

// Tests: a key that exists but refuses to be opened (ERROR_ACCESS_DENIED).
void setRegistryKeyAccessDenied(HKEY root, const QString &subKey, bool denied);

// QSettings on registry keys, as the native format gives on Windows. Create
// the settings with registrySettingsPath("HKEY_LOCAL_MACHINE\\Software\\...")
// and registrySettingsFormat(): values of the key are top-level keys, values
// of subkeys are "subkey/value". Strings read as strings, DWORD and QWORD
// values as numbers; writing stores strings as REG_SZ and whole numbers as
// REG_DWORD (or REG_QWORD when they do not fit). A key that does not exist
// reads as empty. The key "." is the key's default (unnamed) value.
QSettings::Format registrySettingsFormat();
QString registrySettingsPath(const QString &keyPath);

}
