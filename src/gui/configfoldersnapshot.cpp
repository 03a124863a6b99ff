/*
 * Records what a configuration folder holds at one moment and later undoes what was added to it.
 * take() cleans the paths, lists the top-level entries and reads the settings file's bytes;
 * restore() compares the folder with that record, removes new entries, rewrites changed settings
 * and then clears away empty folders. So take() has to run before the set-up writes anything, or
 * the new files count as old. The stored paths are absolute and cleaned, since they are compared
 * as plain strings.
 */
#include "gui/configfoldersnapshot.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSaveFile>

#include <algorithm>

namespace FRW {

Q_LOGGING_CATEGORY(lcConfigFolderSnapshot, "brimvale.gui.configfoldersnapshot", QtInfoMsg)

namespace {
    QStringList topLevelEntries(const QString &folder)
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    QString cleaned(const QString &path)
    {
        // An empty path stays empty, since QDir would turn it into the working directory.
        return path.isEmpty() ? path : QDir::cleanPath(QDir(path).absolutePath());
    }
}

QString ConfigFolderSnapshot::topmostMissing(const QString &path)
{
    QString topmost;
    // Walks up while the path is missing: with only /home/u there, /home/u/a/b gives /home/u/a. A
    // missing root is its own parent, which ends the walk.
    for (QString current = cleaned(path); !current.isEmpty() && !QFileInfo::exists(current);) {
        topmost = current;
        const QString parent = QFileInfo(current).path();
        if (parent == current) {
            break;
        }
        current = parent;
    }
    return topmost;
}

ConfigFolderSnapshot ConfigFolderSnapshot::take(const QString &folder, const QString &settingsFile, const QString &createdFrom, const QStringList &keep)
{
    ConfigFolderSnapshot snapshot;
    snapshot._folder = cleaned(folder);
    snapshot._settingsFile = cleaned(settingsFile);
    snapshot._createdFrom = createdFrom.isEmpty() ? topmostMissing(snapshot._folder) : cleaned(createdFrom);
    snapshot._entries = topLevelEntries(snapshot._folder);
    for (const QString &path : keep) {
        if (!path.isEmpty()) {
            snapshot._keep.append(cleaned(path));
        }
    }
    QFile file(snapshot._settingsFile);
    if (file.exists() && file.open(QIODevice::ReadOnly)) {
        snapshot._settings = file.readAll();
    }
    return snapshot;
}

void ConfigFolderSnapshot::restore() const
{
    // Without a folder QDir would stand for the working directory, and entries there could be
    // removed.
    if (_folder.isEmpty()) {
        return;
    }
    const QDir dir(_folder);
    const QStringList now = topLevelEntries(_folder);
    for (const QString &name : now) {
        if (_entries.contains(name)) {
            continue;
        }
        const QFileInfo info(dir.filePath(name));
        const QString path = cleaned(info.filePath());
        // A kept /c/logs/x.log also keeps the new folder /c/logs; the added slash stops /c/log
        // from matching it.
        const bool asked = std::any_of(_keep.cbegin(), _keep.cend(),
            [&path](const QString &kept) { return kept == path || kept.startsWith(path + QLatin1Char('/')); });
        if (asked) {
            continue;
        }
        qCInfo(lcConfigFolderSnapshot) << "Removing what the failed set-up left" << info.filePath();
        // A link goes as a link: what it points to is not this start's.
        if (info.isDir() && !info.isSymLink()) {
            QDir(info.filePath()).removeRecursively();
        } else {
            QFile::remove(info.filePath());
        }
    }
    if (_settings) {
        QFile current(_settingsFile);
        const bool same = current.open(QIODevice::ReadOnly) && current.readAll() == *_settings;
        current.close();
        if (!same) {
            // QSaveFile replaces the old file only in commit(), so a failed write leaves the
            // present one whole.
            QSaveFile file(_settingsFile);
            if (!file.open(QIODevice::WriteOnly) || file.write(*_settings) != _settings->size() || !file.commit()) {
                qCWarning(lcConfigFolderSnapshot) << "Could not put the settings back as they were:" << _settingsFile << file.errorString();
            }
        }
    }
    removeEmptyFoldersMade(_folder, _createdFrom);
}

void ConfigFolderSnapshot::removeEmptyFoldersMade(const QString &folder, const QString &createdFrom)
{
    const QString top = cleaned(createdFrom);
    if (top.isEmpty()) {
        return;
    }
    // rmdir leaves a folder that is not empty.
    for (QString path = cleaned(folder); path == top || path.startsWith(top + QLatin1Char('/'));) {
        // For /a/b/c made from /a/b this tries c, then b, and stops there. A folder that cannot go
        // ends the walk, since its parents are not empty either.
        if (!QDir().rmdir(path) || path == top) {
            break;
        }
        path = QFileInfo(path).path();
    }
}

}
