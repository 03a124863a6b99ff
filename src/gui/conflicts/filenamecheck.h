#pragma once
// The check of a new file name typed into the rename dialogs: characters no
// system takes, a trailing dot, and leading or trailing blanks.

#include <QtCore/QList>
#include <QtCore/QString>

namespace FRW::FilenameCheck {

// Every character of name that is one of \ / : ? * " < > |, in order,
// repeats included.
QList<QChar> collectIllegalCharacters(const QString &name);
// The characters once each, separated by blanks: "a:b?c:d" gives ": ?".
QString illegalCharactersText(const QList<QChar> &characters);

// The message about blanks at the ends of fileName, or empty.
QString leadingOrTrailingSpacesText(const QString &fileName);

struct Verdict
{
    bool valid = false;
    // What the error label shows; empty when nothing is wrong.
    QString message;
};

// A new name for a file now called currentName: it must differ (case
// counts), hold none of the nine characters and not end with a dot; blanks at
// the ends are only reported, since the accepted name is trimmed.
Verdict check(const QString &newName, const QString &currentName);

// The folder part of filePath below the sync folder folderPath (which ends in
// "/"), ending in "/"; empty for a file in the sync folder itself.
QString relativeFolder(const QString &filePath, const QString &folderPath);

// Whether a trimmed name may be sent as the new name at all: one non-empty
// file name without the nine characters and without a trailing dot.
bool isUsableName(const QString &name);

}
