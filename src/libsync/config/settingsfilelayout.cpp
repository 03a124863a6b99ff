/*
 * Converts folder aliases to and from settings group names through one shared replacement table,
 * and checks the version of the accounts group before it is read.
 */
#include "libsync/config/settingsfilelayout.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QSettings>

#include <utility>

namespace FRW::SettingsLayout {

Q_LOGGING_CATEGORY(lcSettingsLayout, "brimvale.sync.configfile", QtInfoMsg)

namespace {
    // Applied in this order when writing, reversed when reading.
    const std::pair<const char *, const char *> aliasReplacements[] = {
        {"/", "__SLASH__"},
        {"\\", "__BSLASH__"},
        {"?", "__QMARK__"},
        {"%", "__PERCENT__"},
        {"*", "__STAR__"},
        {":", "__COLON__"},
        {"|", "__PIPE__"},
        {"\"", "__QUOTE__"},
        {"<", "__LESS_THAN__"},
        {">", "__GREATER_THAN__"},
        {"[", "__PAR_OPEN__"},
        {"]", "__PAR_CLOSE__"},
    };
}

// Each table entry is replaced throughout the text: "a/b:c" becomes "a__SLASH__b__COLON__c". These
// names end up in settings files, so changing an entry would keep existing groups from being
// turned back into their aliases.
QString escapeFolderAlias(const QString &alias)
{
    QString result = alias;
    for (const auto &[character, replacement] : aliasReplacements)
        result.replace(QLatin1String(character), QLatin1String(replacement));
    return result;
}

QString unescapeFolderAlias(const QString &groupName)
{
    QString result = groupName;
    for (auto it = std::rbegin(aliasReplacements); it != std::rend(aliasReplacements); ++it)
        result.replace(QLatin1String(it->second), QLatin1String(it->first));
    return result;
}

bool accountsGroupIsReadable(QSettings &settings)
{
    settings.beginGroup(QLatin1String(accountsGroupC));
    // A group without a version reads as the current one and is accepted.
    const int version = settings.value(QLatin1String(versionC), accountsStructureVersion).toInt();
    // The group is left before the version is judged, so the settings are back at the caller's
    // level on both returns.
    settings.endGroup();
    if (version > accountsStructureVersion) {
        qCInfo(lcSettingsLayout) << "Accounts structure is too new, ignoring";
        return false;
    }
    return true;
}

}
