/*
 * Resolves a path to its canonical form, builds Explorer's argument text from it and starts
 * Explorer with a bounded wait.
 */
#include "gui/integration/revealinfilemanager.h"

#include "platform/processstart.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QOperatingSystemVersion>

namespace FRW {

QString fileManagerArguments(const QString &canonicalPath, bool isDirectory)
{
    QString arguments;
    if (!isDirectory) {
        arguments += QStringLiteral("/select,");
    }
    // The quotes enclose the path alone, after the comma, so that blanks in it survive: the file
    // C:/Docs/a b.txt gives /select,"C:\Docs\a b.txt".
    arguments += QLatin1Char('"') + QDir::toNativeSeparators(canonicalPath) + QLatin1Char('"');
    return arguments;
}

void revealInFileManager(const QString &path)
{
    const auto os = QOperatingSystemVersion::current();
    if (os.type() == QOperatingSystemVersion::Windows && os < QOperatingSystemVersion::Windows7) {
        return;
    }
    const QFileInfo info(path);
    const QString canonicalPath = info.canonicalFilePath();
    // Qt returns an empty canonical path when the target does not exist, which includes a link
    // whose target is gone.
    if (canonicalPath.isEmpty()) {
        return;
    }
    // The text goes to the command line as it is: quoting it again would
    // break the "/select," form.
    platform::runProcessWithNativeArguments(QStringLiteral("explorer.exe "), fileManagerArguments(canonicalPath, info.isDir()), revealWaitMs);
}

}
