/*
 * Keeps a journal row for each temporary file while it exists and deletes those a crash left
 * behind. A writer calls rememberTemporaryFile() before filling the file and forgetTemporaryFile()
 * once it is gone. Files named by a stale row go through removeOwnTemporaryFile(), which checks
 * the name alone; files found on disk go through removeLeftoverTemporaryFiles(), which also asks
 * for the hidden attribute, age and absence from the journal.
 */
#include "libsync/propagation/owntemporaryfiles.h"

#include "common/filesystembase.h"
#include "common/syncjournaldb.h"

#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

#include <algorithm>

namespace FRW {

Q_LOGGING_CATEGORY(lcOwnTemporaryFiles, "brimvale.sync.temporaryfiles", QtInfoMsg)

void rememberTemporaryFile(SyncJournalDb *journal, const QString &relativePath)
{
    if (!journal || relativePath.isEmpty())
        return;
    SyncJournalDb::DownloadInfo info;
    info._tmpfile = relativePath;
    info._valid = true;
    // The file's own path serves as both the key and the recorded temporary file.
    journal->setDownloadInfo(relativePath, info);
    // Durable before anything is written into the file: a crash from here on leaves a file
    // the next run knows as its own.
    journal->commit(QStringLiteral("temporary file"));
    qCDebug(lcOwnTemporaryFiles) << "Temporary file" << relativePath;
}

void forgetTemporaryFile(SyncJournalDb *journal, const QString &relativePath)
{
    if (!journal || relativePath.isEmpty())
        return;
    // Overwrites the row with a default record; unlike rememberTemporaryFile(), nothing is
    // committed here.
    journal->setDownloadInfo(relativePath, SyncJournalDb::DownloadInfo());
}

void removeOwnTemporaryFile(const QString &fullPath)
{
    if (!isOwnTemporaryFileName(QFileInfo(fullPath).fileName())) {
        qCWarning(lcOwnTemporaryFiles) << "Not removing" << fullPath << "named by a download record: not a temporary file's name";
        return;
    }
    qCInfo(lcOwnTemporaryFiles) << "Removing temporary file" << fullPath;
    FileSystem::remove(fullPath);
}

bool isLeftoverTemporaryFile(const LeftoverCandidate &candidate)
{
    // The age limit is inclusive: a file untouched for exactly 24 hours passes, one at 23 hours 59
    // minutes stays.
    return isOwnTemporaryFileName(candidate.fileName) && candidate.regularFile && candidate.hidden && !candidate.namedByJournal
        && candidate.untouchedFor >= leftoverTemporaryFileAge;
}

namespace {
    // The file as it is now (not as the listing saw it): its last change is the later of its
    // content's time, which a download sets to the server's, and its status change.
    LeftoverCandidate examine(const QString &fullPath, const QString &relativePath, const QSet<QString> &namedByJournal,
        const QDateTime &now)
    {
        QFileInfo info(fullPath);
        LeftoverCandidate candidate;
        candidate.fileName = info.fileName();
        // QFileInfo::isFile() follows links, so a link to a file has to be ruled out separately.
        candidate.regularFile = info.exists() && info.isFile() && !info.isSymLink();
        // The fields left at their defaults make isLeftoverTemporaryFile() refuse the candidate.
        if (!candidate.regularFile)
            return candidate;
        candidate.hidden = FileSystem::isFileHidden(fullPath);
        candidate.namedByJournal = namedByJournal.contains(relativePath);
        const QDateTime changed = std::max(info.lastModified(), info.metadataChangeTime());
        // Without a valid time the age becomes -1 second, which is below the limit, so the file is
        // kept.
        candidate.untouchedFor = std::chrono::seconds(changed.isValid() ? changed.secsTo(now) : -1);
        return candidate;
    }
}

QStringList removeLeftoverTemporaryFiles(const QString &localRoot, const QStringList &found,
    const QSet<QString> &namedByJournal, const QDateTime &now)
{
    QStringList removed;
    for (const QString &relativePath : found) {
        const QString fullPath = localRoot + relativePath;
        // Each file is examined right before its removal, since it may have changed after the
        // listing.
        if (!isLeftoverTemporaryFile(examine(fullPath, relativePath, namedByJournal, now)))
            continue;
        QString error;
        if (FileSystem::remove(fullPath, &error)) {
            qCInfo(lcOwnTemporaryFiles) << "Removed a temporary file a crash left" << relativePath;
            removed.append(relativePath);
        } else {
            // A failure does not stop the loop; the path is just missing from the returned list.
            qCWarning(lcOwnTemporaryFiles) << "Could not remove a temporary file a crash left" << relativePath << error;
        }
    }
    return removed;
}

}
