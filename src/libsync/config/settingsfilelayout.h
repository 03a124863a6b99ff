#pragma once
// The layout of the settings file that all its writers share: group names,
// structure versions and the escaping of folder aliases in group names.

#include "libsync/reziviorlib.h"

#include <QtCore/QString>

class QSettings;

namespace FRW::SettingsLayout {

inline constexpr char accountsGroupC[] = "Accounts";
inline constexpr char proxyGroupC[] = "Proxy";
inline constexpr char proxyCredentialsGroupC[] = "Credentials";
inline constexpr char bwLimitGroupC[] = "BWLimit";
inline constexpr char updaterGroupC[] = "Updater";
inline constexpr char managedClientGroupC[] = "ManagedClient";
inline constexpr char versionC[] = "version";

// The three groups of an account that hold its folders.
inline constexpr char foldersGroupC[] = "Folders";
inline constexpr char multiFoldersGroupC[] = "Multifolders";
inline constexpr char foldersWithPlaceholdersGroupC[] = "FoldersWithPlaceholders";

// "version" of the "Accounts" group and of each account, written on every save.
inline constexpr int accountsStructureVersion = 13;
// A folder group whose own "version" is above this is skipped as a whole.
inline constexpr int maxFolderGroupVersion = 1;
// A folder whose "version" is above this is skipped.
inline constexpr int maxFolderVersion = 13;

// A folder alias as the name of its settings group: the characters that a
// group name cannot hold are spelled out ("/" as "__SLASH__", ...).
REZIVIROR_EXPORT QString escapeFolderAlias(const QString &alias);
// The alias back from its group name.
REZIVIROR_EXPORT QString unescapeFolderAlias(const QString &groupName);

// Whether this client can read the "Accounts" group of the given settings
// (positioned at the top level): false, with the message "Accounts structure
// is too new, ignoring", when its "version" is above 13.
REZIVIROR_EXPORT bool accountsGroupIsReadable(QSettings &settings);

}
