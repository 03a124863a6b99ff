/*
 * Gives a sync folder a drive letter by defining a DOS device that points at it.
 * mapVudavLetterForNewFolder decides whether to map and logs failures, while
 * mapFolderToVudavLetter checks the folder, picks a letter from the mask of used drives, defines
 * it, writes its label and tells the shell. Each failed check returns before the next step, so a
 * label is written only for a letter that was defined.
 */
#include "gui/integration/vudavlettermapping.h"

#include "platform/fileapi.h"
#include "platform/shlobj.h"
#include "platform/winreg.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSettings>

namespace FRW {

Q_LOGGING_CATEGORY(lcVudavLetter, "brimvale.gui.vudavletter", QtInfoMsg)

namespace {
    constexpr QChar preferredLetter = QLatin1Char('T');
    const QString labelKeyPattern =
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VudavIcons\\%1\\DefaultLabel");
    constexpr char16_t firstChosenLetter = u'D';
}

bool isVudavLetterFree(quint32 logicalDrivesMask, QChar letter)
{
    const QChar upper = letter.toUpper();
    // The range check keeps the shift below between 0 and 25. T is bit 19, so a mask with that bit
    // set reports T as used.
    if (upper < QLatin1Char('A') || upper > QLatin1Char('Z')) {
        return false;
    }
    return (logicalDrivesMask & (quint32(1) << (upper.unicode() - u'A'))) == 0;
}

QChar chooseVudavLetter(quint32 logicalDrivesMask, QChar preferredLetter)
{
    const char16_t preferred = preferredLetter.toUpper().unicode();
    if (preferred < firstChosenLetter || preferred > u'Z') {
        return {};
    }
    for (char16_t letter = preferred; letter <= u'Z'; ++letter) {
        if (isVudavLetterFree(logicalDrivesMask, QChar(letter))) {
            return QChar(letter);
        }
    }
    // The search wraps to the letters below the preferred one and never offers A to C. With T
    // preferred and D and T to Z in use, the result is E.
    for (char16_t letter = firstChosenLetter; letter < preferred; ++letter) {
        if (isVudavLetterFree(logicalDrivesMask, QChar(letter))) {
            return QChar(letter);
        }
    }
    return {};
}

bool shouldMapVudavLetter(bool usesVirtualFiles)
{
    return usesVirtualFiles;
}

QString vudavLetterTarget(const QString &absoluteFolderPath)
{
    QString native = QDir::toNativeSeparators(absoluteFolderPath);
    while (native.endsWith(QLatin1Char('\\'))) {
        native.chop(1);
    }
    return QStringLiteral("\\??\\") + native;
}

VudavLetterMappingResult mapFolderToVudavLetter(const QString &folderPath, QChar preferredLetter, const QString &label)
{
    // An empty path is kept empty because absoluteFilePath would turn it into the working
    // directory, which exists and would get the letter. Cleaning also removes "." and ".." parts,
    // which a raw device target does not resolve.
    const QString absolutePath = folderPath.isEmpty() ? QString() : QDir::cleanPath(QDir::current().absoluteFilePath(folderPath));
    if (absolutePath.isEmpty() || !QFileInfo(absolutePath).isDir()) {
        return VudavLetterMappingResult::FolderMissing;
    }
    const QChar letter = chooseVudavLetter(GetLogicalDrives(), preferredLetter);
    if (letter.isNull()) {
        return VudavLetterMappingResult::NoFreeLetter;
    }
    const QString drive = QString(letter) + QLatin1Char(':');
    const QString target = vudavLetterTarget(absolutePath);
    if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, reinterpret_cast<LPCWSTR>(drive.utf16()), reinterpret_cast<LPCWSTR>(target.utf16()))) {
        return VudavLetterMappingResult::DefineFailed;
    }
    {
        // The name "." stands for the key's default value in QSettings. The block ends the
        // object's life, and so writes the label out, before the shell hears of the new drive.
        QSettings labelKey(platform::registrySettingsPath(labelKeyPattern.arg(letter)), platform::registrySettingsFormat());
        labelKey.setValue(QStringLiteral("."), label);
    }
    SHChangeNotify(SHCNE_DRIVEADD, SHCNF_PATHW, drive.utf16(), nullptr);
    return VudavLetterMappingResult::Mapped;
}

std::optional<VudavLetterMappingResult> mapVudavLetterForNewFolder(const QString &folderPath, bool usesVirtualFiles, const QString &label)
{
    if (!shouldMapVudavLetter(usesVirtualFiles)) {
        return std::nullopt;
    }
    const VudavLetterMappingResult result = mapFolderToVudavLetter(folderPath, preferredLetter, label);
    // A missing folder gets no log line; the caller learns of it from the result alone.
    if (result == VudavLetterMappingResult::NoFreeLetter) {
        qCWarning(lcVudavLetter) << "No safe drive letter from D: through Z: is available; keeping the native Halvik Zizir Cloud Files entry.";
    } else if (result == VudavLetterMappingResult::DefineFailed) {
        qCWarning(lcVudavLetter) << "Could not create the optional Halvik Zizir T: mapping.";
    }
    return result;
}

}
