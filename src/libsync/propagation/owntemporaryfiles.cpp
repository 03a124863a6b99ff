#include "libsync/propagation/owntemporaryfiles.h"

#include "common/filesystembase.h"
#include "common/syncjournaldb.h"

#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>

namespace FRW {

Q_LOGGING_CATEGORY(lcOwnTemporaryFiles, "brimvale.sync.temporaryfiles", QtInfoMsg)

bool isOwnTemporaryFileName(const QString &fileName)
{
    // A download's suffix is a number below 0x7fff in lower-case hexadecimal; an encrypted
    // copy's is what QTemporaryFile puts in place of "XXXXXX".
    static const QRegularExpression form(QStringLiteral("^\\..+\\.~(?:[0-9a-f]{1,4}|[A-Za-z]{6})$"),
        QRegularExpression::DotMatchesEverythingOption);
    return form.match(fileName).hasMatch();
}

void rememberTemporaryFile(SyncJournalDb *journal, const QString &relativePath)
{
    if (!journal || relativePath.isEmpty())
        return;
    SyncJournalDb::DownloadInfo info;
    info._tmpfile = relativePath;
    info._valid = true;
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

}
