#pragma once
// What a start found in its configuration folder, so that an account set-up
// from the command line that fails can leave the folder as it was.

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace FRW {

class ConfigFolderSnapshot
{
public:
    // The topmost folder of the path that does not exist yet; empty when the
    // path exists.
    static QString topmostMissing(const QString &path);

    // createdFrom: the topmost folder of the configuration path this start
    // made itself (empty: none, or not known yet; a folder still missing now
    // is taken as the start's own). keep: files and folders the user asked
    // for (a --logfile, a --logdir), which stay also when they are new.
    static ConfigFolderSnapshot take(const QString &folder, const QString &settingsFile, const QString &createdFrom, const QStringList &keep = {});

    // Takes away what appeared at the folder's top level since (the settings
    // file, the log folder, ...), puts the settings file's bytes back when it
    // was there, and removes the folders this start made once they are empty.
    // What was there before is never touched, also inside an older folder.
    void restore() const;

    // Removes the folders from folder up to createdFrom (the topmost one a
    // start made) that are empty; a folder with anything in it stays.
    static void removeEmptyFoldersMade(const QString &folder, const QString &createdFrom);

private:
    QString _folder;
    QStringList _entries;
    QString _settingsFile;
    std::optional<QByteArray> _settings; // none: there was no settings file
    QString _createdFrom;
    QStringList _keep;
};

}
