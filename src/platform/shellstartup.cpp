/*
 * Starting a program at log-in comes down to one desktop entry file, and the file's existence is
 * the whole state: nothing is cached. The query, the write and the removal build the same path
 * from the name, so they agree on which file is meant. Enabling creates the folder, escapes the
 * program path and replaces the file in one step; disabling deletes it.
 */
#include "platform/shellstartup.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>
#include <QtCore/QStandardPaths>

namespace platform {

namespace {
    // A desktop entry's Exec value: the program quoted as the entry format
    // asks when it holds a blank or a reserved character.
    QString execValue(const QString &program)
    {
        // "%" is missing here because it needs no quotes; it is doubled further down whether or
        // not the value is quoted.
        static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
        bool needsQuotes = false;
        for (const QChar c : program) {
            needsQuotes = needsQuotes || reserved.contains(c);
        }
        QString value = program;
        if (needsQuotes) {
            // The backslash goes first: done later, it would double the backslashes that the next
            // three replacements add.
            value.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
            value.replace(QLatin1Char('"'), QLatin1String("\\\""));
            value.replace(QLatin1Char('`'), QLatin1String("\\`"));
            value.replace(QLatin1Char('$'), QLatin1String("\\$"));
            value = QLatin1Char('"') + value + QLatin1Char('"');
        }
        // The entry format reads "%" as a field code and a backslash as an
        // escape of its own.
        value.replace(QLatin1Char('%'), QLatin1String("%%"));
        // This second pass also covers the backslashes added for quoting: "$" became "\$" above
        // and ends as "\\$", and a backslash in the path ends as four.
        value.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        return value;
    }
}

QString runAtLogonEntryPath(const QString &name)
{
    // The generic configuration location follows XDG_CONFIG_HOME.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/") + name
        + QStringLiteral(".desktop");
}

bool hasRunAtLogonEntry(const QString &name)
{
    return QFileInfo::exists(runAtLogonEntryPath(name));
}

bool setRunAtLogonEntry(const QString &name, const QString &displayName, const QString &program, bool enable)
{
    const QString path = runAtLogonEntryPath(name);
    if (!enable) {
        // Removing an entry that does not exist counts as success, so disabling twice is harmless.
        return !QFileInfo::exists(path) || QFile::remove(path);
    }
    if (!QDir().mkpath(QFileInfo(path).path())) {
        return false;
    }
    // QSaveFile writes to a temporary file and renames it on commit, so a failure on the way
    // leaves an earlier entry as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    // Both values go into one arg() call: with chained calls, a "%2" inside the display name would
    // be replaced by the program.
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=%1\n"
                                         "Exec=%2\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(displayName, execValue(program));
    // The result is not needed here: QSaveFile remembers a write error and commit() then returns
    // false.
    file.write(entry.toUtf8());
    return file.commit();
}

bool shellReadsDesktopIni()
{
    return false;
}

}
