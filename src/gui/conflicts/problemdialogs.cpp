/*
 * Builds the dialog that fits a file's problem and ties its outcome to the sync folder. Each
 * method returns null without a folder; otherwise it returns a dialog that has no parent and is
 * not yet shown, and that deletes itself when closed. A successful outcome schedules the folder,
 * so that the next sync picks up the change.
 */
#include "gui/conflicts/problemdialogs.h"

#include "common/syncjournaldb.h"
#include "gui/conflicts/caseclashfilenamedialog.h"
#include "gui/conflicts/conflictdialog.h"
#include "gui/conflicts/invalidfilenamedialog.h"
#include "gui/folders/folder.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcProblemDialogs, "brimvale.gui.problemdialogs", QtInfoMsg)

QDialog *ProblemDialogs::conflict(Folder *folder, const QString &conflictFile)
{
    if (!folder) {
        return nullptr;
    }
    // The journal works with UTF-8 bytes, hence the conversion both ways. The result is relative
    // to the sync folder, like conflictFile.
    const QString baseRelative = QString::fromUtf8(folder->journalDb()->conflictFileBaseName(conflictFile.toUtf8()));
    const QDir directory(folder->path());
    const QString localVersion = directory.filePath(conflictFile);
    // The base file stands for the server version and the conflict copy for the local one.
    const QString remoteVersion = directory.filePath(baseRelative);

    auto *dialog = new ConflictDialog;
    dialog->setBaseFilename(QFileInfo(remoteVersion).fileName());
    dialog->setLocalVersionFilename(localVersion);
    dialog->setRemoteVersionFilename(remoteVersion);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // With the folder as context, the lambda is not run once the folder is gone, although the
    // dialog may outlive it.
    QObject::connect(dialog, &QDialog::accepted, folder, [folder] { folder->scheduleThisFolderSoon(); });
    return dialog;
}

QDialog *ProblemDialogs::invalidName(Folder *folder, const QString &file, bool refusedByServer)
{
    if (!folder) {
        return nullptr;
    }
    auto *dialog = new InvalidFilenameDialog(folder->accountState()->account(), folder, folder->filePath(file),
        refusedByServer ? InvalidFilenameDialog::FilePresence::OnServer : InvalidFilenameDialog::FilePresence::LocalOnly,
        refusedByServer ? InvalidFilenameDialog::NameRejectedBy::TheServer : InvalidFilenameDialog::NameRejectedBy::ThisSystem);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::accepted, folder, [folder] { folder->scheduleThisFolderSoon(); });
    // Keeping the name as it is goes through this signal and not through accepted, so the folder
    // has to be scheduled here too, after it was told of the name.
    QObject::connect(dialog, &InvalidFilenameDialog::acceptedInvalidName, folder, [folder](const QString &filePath) {
        folder->acceptInvalidFileName(filePath);
        folder->scheduleThisFolderSoon();
    });
    return dialog;
}

QDialog *ProblemDialogs::caseClash(Folder *folder, const QString &file, const QString &caseClashName)
{
    if (!folder) {
        return nullptr;
    }
    // The journal record supplies the path of the clashing copy, while file names the base file.
    const auto record = folder->journalDb()->caseConflictRecordByBasePath(file);
    const QDir directory(folder->path());
    auto *dialog = new CaseClashFilenameDialog(folder->accountState()->account(), folder, directory.filePath(file),
        directory.filePath(QString::fromUtf8(record.path)));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The name is captured by value, because the rename comes long after this call has returned.
    // The folder is told of the clash name the method was given; the path from the signal is only
    // logged.
    QObject::connect(dialog, &CaseClashFilenameDialog::successfulRename, folder, [folder, caseClashName](const QString &filePath) {
        qCInfo(lcProblemDialogs) << "successfulRename" << filePath << caseClashName;
        folder->acceptCaseClashConflictFileName(caseClashName);
        folder->scheduleThisFolderSoon();
    });
    return dialog;
}

}
