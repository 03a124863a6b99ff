#pragma once
// A drive letter as an alias of a new sync folder, with its label in the file
// manager, made once by the account set-up; the letter is never stored.

#include <QtCore/QChar>
#include <QtCore/QString>

#include <optional>

namespace FRW {

enum class VudavLetterMappingResult : qint32 {
    Mapped = 0,
    NoFreeLetter = 2,
    FolderMissing = 3,
    DefineFailed = 4,
};

// The account set-up's step right after it created a folder: a letter,
// preferably T, for a folder that uses virtual files, labelled with the
// program's name; a missing letter and a refused definition are logged.
// Nothing when the folder does not use virtual files.
std::optional<VudavLetterMappingResult> mapVudavLetterForNewFolder(const QString &folderPath, bool usesVirtualFiles, const QString &label);

// Maps the folder to the preferred letter, or the next free one (see chooseVudavLetter).
VudavLetterMappingResult mapFolderToVudavLetter(const QString &folderPath, QChar preferredLetter, const QString &label);

// The first free letter from the preferred one to Z, then from D up to the
// preferred one, upper case; the null character when none is free or the
// preferred letter is outside D to Z. Bit 0 of the mask is A:, a set bit a used letter.
QChar chooseVudavLetter(quint32 logicalDrivesMask, QChar preferredLetter);
bool isVudavLetterFree(quint32 logicalDrivesMask, QChar letter);
// Whether a new folder gets a letter: exactly when it uses virtual files.
bool shouldMapVudavLetter(bool usesVirtualFiles);

// The device target of a folder: "\??\" and its native path without a trailing separator.
QString vudavLetterTarget(const QString &absoluteFolderPath);

}
