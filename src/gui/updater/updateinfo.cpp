/*
 * Turns the XML reply of an update check into an UpdateInfo. Text enters through parseString,
 * which builds the DOM and hands its root to parseElement, where the root's name is checked and
 * the known children are copied. Either stage can fail; it then logs the reason and reports it
 * through the optional flag.
 */
#include "gui/updater/updateinfo.h"

#include "gui/updater/updater.h"

#include <QtXml/QDomDocument>

namespace FRW {

UpdateInfo UpdateInfo::parseString(const QString &xml, bool *ok)
{
    QDomDocument document;
    QString errorMessage;
    int errorLine = 0;
    int errorColumn = 0;
    if (!document.setContent(xml, &errorMessage, &errorLine, &errorColumn)) {
        const QStringList lines = xml.split(QLatin1Char('\n'));
        // The parser counts lines from 1, the list from 0; a line number outside the text gives an
        // empty line. The caret below is indented by the column minus one, so column 5 gets four
        // spaces.
        const QString offendingLine = errorLine >= 1 && errorLine <= lines.size() ? lines.at(errorLine - 1) : QString();
        qCWarning(lcUpdater).noquote().nospace() << errorMessage << " at " << errorLine << "," << errorColumn << "\n"
                                                 << offendingLine << "\n" << QString(std::max(errorColumn - 1, 0), QLatin1Char(' '))
                                                 << "^\n" << "->" << xml << "<-";
        if (ok)
            *ok = false;
        return {};
    }
    return parseElement(document.documentElement(), ok);
}

UpdateInfo UpdateInfo::parseElement(const QDomElement &element, bool *ok)
{
    if (element.tagName() != QLatin1String("ferrowclient")) {
        qCCritical(lcUpdater).noquote().nospace() << "Expected 'ferrowclient', got '" << element.tagName() << "'.";
        if (ok)
            *ok = false;
        return {};
    }
    UpdateInfo info;
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement child = node.toElement();
        // Comments and text between the tags are not elements and are skipped.
        if (child.isNull())
            continue;
        const QString tag = child.tagName();
        if (tag == QLatin1String("version"))
            info._version = child.text();
        else if (tag == QLatin1String("versionstring"))
            info._versionString = child.text();
        else if (tag == QLatin1String("web"))
            info._web = child.text();
        else if (tag == QLatin1String("downloadurl"))
            info._downloadUrl = child.text();
    }
    // Success means the root was right; an absent child just leaves its field empty.
    if (ok)
        *ok = true;
    return info;
}

}
