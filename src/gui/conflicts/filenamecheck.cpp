/*
 * Checks a typed file name and words the message for it, and works out a file's folder relative to
 * its sync folder. The functions keep no state; check() combines the character scan, the
 * trailing-dot test and the message about blanks into one verdict.
 */
#include "gui/conflicts/filenamecheck.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>

namespace FRW::FilenameCheck {

namespace {
QString tr(const char *text)
{
    return QCoreApplication::translate("FRW::FilenameCheck", text);
}
}

QList<QChar> collectIllegalCharacters(const QString &name)
{
    static const QString illegal = QStringLiteral("\\/:?*\"<>|");
    QList<QChar> result;
    for (const QChar c : name) {
        if (illegal.contains(c)) {
            result.append(c);
        }
    }
    return result;
}

QString illegalCharactersText(const QList<QChar> &characters)
{
    // The separating blank is not one of the nine characters, so searching the text built so far
    // is enough to drop repeats.
    QString text;
    for (const QChar c : characters) {
        if (text.isEmpty()) {
            text = c;
        } else if (!text.contains(c)) {
            text += QLatin1Char(' ') + c;
        }
    }
    return text;
}

QString leadingOrTrailingSpacesText(const QString &fileName)
{
    const bool leading = fileName.startsWith(QLatin1Char(' '));
    const bool trailing = fileName.endsWith(QLatin1Char(' '));
    if (leading && trailing) {
        return tr("Filename contains leading and trailing spaces.");
    }
    if (leading) {
        return tr("Filename contains leading spaces.");
    }
    if (trailing) {
        return tr("Filename contains trailing spaces.");
    }
    return {};
}

Verdict check(const QString &newName, const QString &currentName)
{
    const bool different = newName != currentName;
    const QList<QChar> illegalCharacters = collectIllegalCharacters(newName);
    // A dot is refused at the end alone: "a.txt" passes, "a." does not.
    const bool illegal = !illegalCharacters.isEmpty() || newName.endsWith(QLatin1Char('.'));
    Verdict verdict;
    verdict.valid = different && !illegal;
    // Blanks at the ends fill the message but leave valid as it is, so a verdict can be valid and
    // still carry a message.
    verdict.message = leadingOrTrailingSpacesText(newName);
    if (verdict.message.isEmpty() && !verdict.valid) {
        verdict.message = tr("Filename contains illegal characters: %1").arg(illegalCharactersText(illegalCharacters));
    }
    return verdict;
}

bool isUsableName(const QString &name)
{
    return !name.isEmpty() && collectIllegalCharacters(name).isEmpty() && !name.endsWith(QLatin1Char('.'));
}

QString relativeFolder(const QString &filePath, const QString &folderPath)
{
    // The added slash lets a file in the sync folder itself match: "/s/a.txt" below "/s/" becomes
    // "/s/" and then "", while "/s/docs/a.txt" gives "docs/".
    QString relative = QFileInfo(filePath).path() + QLatin1Char('/');
    relative.remove(folderPath);
    if (!relative.isEmpty() && !relative.endsWith(QLatin1Char('/'))) {
        relative += QLatin1Char('/');
    }
    return relative;
}

}
