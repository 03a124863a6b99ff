#pragma once
// Where the stand-ins keep what Windows keeps in the user's profile (the
// registry, known folders such as the favourite links): in the program's own
// data folder, the folder of its settings file, never loose in the home.
//
// The folder is "$XDG_DATA_HOME/Halvik Zizir" ("~/.local/share/Halvik Zizir",
// where the settings file lives by default) until the program names another
// one (a configuration folder given on its command line).

#include <QtCore/QString>

namespace platform {

QString programDataFolder();
void setProgramDataFolder(const QString &folder);

}
