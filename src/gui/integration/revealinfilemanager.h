#pragma once
// Shows a local file selected in a file-manager window of its folder, or
// opens a folder itself.

#include <QtCore/QString>

namespace FRW {

// The file manager's argument text for an existing path: "/select," and the
// quoted native path for a file, the quoted native path alone for a folder.
QString fileManagerArguments(const QString &canonicalPath, bool isDirectory);

// Does nothing for a path that does not exist; waits at most revealWaitMs
// for the file manager and reports nothing.
void revealInFileManager(const QString &path);

inline constexpr int revealWaitMs = 5000;

}
