#pragma once
// What the Windows shell reads from what a program leaves for it: the
// per-user Run key (programs started at log-in) and a folder's Desktop.ini
// (its icon in Explorer). On Linux the Run key is the XDG autostart entry,
// and no file manager reads a Desktop.ini.

#include <QtCore/QString>

namespace platform {

// The Run key's entry of the program named `name`: on Linux the file
// "$XDG_CONFIG_HOME/autostart/<name>.desktop" (XDG_CONFIG_HOME defaults to
// "~/.config"), which the desktop's session starts at log-in.
QString runAtLogonEntryPath(const QString &name);
bool hasRunAtLogonEntry(const QString &name);
// Writes (or removes) the entry that starts `program` at log-in; false when
// the file could not be written or removed.
bool setRunAtLogonEntry(const QString &name, const QString &displayName, const QString &program, bool enable);

// Whether the desktop's file manager takes a folder's icon from a
// Desktop.ini inside it. Where none does, the program writes none: the user
// would only see a stray file in the sync folder.
bool shellReadsDesktopIni();

}
