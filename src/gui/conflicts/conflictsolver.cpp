#include "gui/conflicts/conflictsolver.h"

#include "common/filesystembase.h"
#include "common/utility.h"
#include "libsync/config/filesystem.h"
#include "libsync/propagation/propagatedownload.h"

#include <QtCore/QFileInfo>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QWidget>

namespace FRW {

Q_LOGGING_CATEGORY(lcConflictSolver, "brimvale.gui.conflictsolver", QtInfoMsg)

ConflictSolver::ConflictSolver(QWidget *parent)
    : QObject(parent)
    , _parentWidget(parent)
{
}

void ConflictSolver::setLocalVersionFilename(const QString &localVersionFilename)
{
    if (_localVersionFilename == localVersionFilename) {
        return;
    }
    _localVersionFilename = localVersionFilename;
    emit localVersionFilenameChanged();
}

void ConflictSolver::setRemoteVersionFilename(const QString &remoteVersionFilename)
{
    if (_remoteVersionFilename == remoteVersionFilename) {
        return;
    }
    _remoteVersionFilename = remoteVersionFilename;
    emit remoteVersionFilenameChanged();
}

void ConflictSolver::setIsBulkSolution(bool isBulkSolution)
{
    if (_isBulkSolution == isBulkSolution) {
        return;
    }
    _isBulkSolution = isBulkSolution;
    emit isBulkSolutionChanged();
}

void ConflictSolver::setYesToAllRequested(bool yesToAllRequested)
{
    if (_yesToAllRequested == yesToAllRequested) {
        return;
    }
    _yesToAllRequested = yesToAllRequested;
    emit yesToAllRequestedChanged();
}

bool ConflictSolver::solve(Solution solution)
{
    switch (solution) {
    case KeepLocalVersion:
        return overwriteRemoteVersion();
    case KeepRemoteVersion:
        return removeLocalVersion();
    case KeepBothVersions:
        break;
    }
    return renameLocalVersion();
}

bool ConflictSolver::askDeletionConfirmation()
{
    if (_yesToAllRequested) {
        return true;
    }
    const QFileInfo info(_localVersionFilename);
    const bool isDir = FileSystem::isDir(_localVersionFilename, info);
    const QString name = Utility::escape(info.fileName());
    const QString text = isDir ? tr("Do you want to delete the directory <i>%1</i> and all its contents permanently?").arg(name)
                               : tr("Do you want to delete the file <i>%1</i> permanently?").arg(name);
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
    if (_isBulkSolution) {
        buttons |= QMessageBox::YesToAll;
    }
    const auto answer = QMessageBox::question(_parentWidget, tr("Confirm deletion"), text, buttons, QMessageBox::NoButton);
    if (answer == QMessageBox::YesToAll) {
        setYesToAllRequested(true);
        return true;
    }
    return answer == QMessageBox::Yes;
}

bool ConflictSolver::overwriteRemoteVersion()
{
    if (_localVersionFilename.isEmpty() || _remoteVersionFilename.isEmpty()) {
        return false;
    }
    if (!FileSystem::fileExists(_localVersionFilename)) {
        return false;
    }
    // The sync tells a changed file by its size and modification time: a
    // kept version that matches the replaced one in both (two edits of the
    // same length in the same second) would look unchanged and never go up,
    // leaving the server's version there while the tray says all is synced.
    const bool replacing = FileSystem::fileExists(_remoteVersionFilename);
    const time_t replacedTime = replacing ? FileSystem::getModTime(_remoteVersionFilename) : 0;
    const qint64 replacedSize = replacing ? FileSystem::getSize(_remoteVersionFilename) : -1;
    emit aboutToChange(_remoteVersionFilename);
    QString error;
    // The replaced file is kept aside until it is known to be what was looked at: a change
    // saved into it after that look would otherwise go with it. Where no file was, a file
    // saved since is not replaced.
    const QString keptAt = replacing ? replacedFileBackupName(createDownloadTmpFileName(_remoteVersionFilename)) : QString();
    FileSystem::ReplacedFile replaced = FileSystem::ReplacedFile::Gone;
    const bool moved = replacing
        ? FileSystem::replaceKeepingReplaced(_localVersionFilename, _remoteVersionFilename, keptAt, &error, &replaced)
        : FileSystem::uncheckedRenameReplace(_localVersionFilename, _remoteVersionFilename, &error, FileSystem::RenameFlush::WriteThrough,
            FileSystem::RenameTarget::MustBeAbsent);
    if (!moved) {
        showMoveError(error);
        return false;
    }
    if (replaced == FileSystem::ReplacedFile::KeptAtBackup) {
        settleReplacedBase(keptAt, replacedSize, replacedTime);
    }
    if (replacing && FileSystem::getSize(_remoteVersionFilename) == replacedSize && FileSystem::getModTime(_remoteVersionFilename) == replacedTime
        && !FileSystem::setModTime(_remoteVersionFilename, replacedTime + 1)) {
        qCWarning(lcConflictSolver) << "Could not mark the kept version as changed:" << _remoteVersionFilename;
    }
    return true;
}

void ConflictSolver::settleReplacedBase(const QString &keptAt, qint64 replacedSize, time_t replacedTime)
{
    if (FileSystem::verifyFileUnchanged(keptAt, replacedSize, replacedTime)) {
        QString error;
        if (!FileSystem::remove(keptAt, &error)) {
            qCWarning(lcConflictSolver) << "Could not remove the replaced file" << keptAt << error;
        }
        return;
    }
    // Saved into just before it was replaced: that version stays too, beside the kept one.
    const QString numbered = numberedVersionPath(_localVersionFilename);
    QString error;
    const bool numberedKept = !numbered.isEmpty()
        && FileSystem::uncheckedRenameReplace(keptAt, numbered, &error, FileSystem::RenameFlush::WriteThrough,
            FileSystem::RenameTarget::MustBeAbsent);
    const QString keptName = numberedKept ? QFileInfo(numbered).fileName() : keptAt;
    qCInfo(lcConflictSolver) << "The replaced file changed meanwhile; it was kept as" << keptName << error;
    QMessageBox::warning(_parentWidget, tr("File changed"),
        tr("The file <i>%1</i> was changed while it was replaced. That version was kept as <i>%2</i>.")
            .arg(Utility::escape(QFileInfo(_remoteVersionFilename).fileName()), Utility::escape(keptName)),
        QMessageBox::Ok);
}

bool ConflictSolver::removeLocalVersion()
{
    if (_localVersionFilename.isEmpty() || !FileSystem::fileExists(_localVersionFilename)) {
        return false;
    }
    // What the user is asked about: a change saved while the question is open is not theirs to lose.
    const qint64 seenSize = FileSystem::getSize(_localVersionFilename);
    const time_t seenTime = FileSystem::getModTime(_localVersionFilename);
    if (!askDeletionConfirmation()) {
        return false;
    }
    const QFileInfo info(_localVersionFilename);
    const FileSystem::FilePermissionsRestore writableParent(info.absolutePath(), FileSystem::FolderPermissions::ReadWrite);
    if (FileSystem::isDir(_localVersionFilename, info)) {
        return FileSystem::removeRecursively(_localVersionFilename);
    }
    return removeFileAsSeen(seenSize, seenTime);
}

bool ConflictSolver::removeFileAsSeen(qint64 seenSize, time_t seenTime)
{
    // Taken from its name first and looked at there: nothing saved by name reaches it any
    // more, so what is removed is what was looked at.
    const QString keptAt = replacedFileBackupName(createDownloadTmpFileName(_localVersionFilename));
    emit aboutToChange(_localVersionFilename);
    QString error;
    if (!FileSystem::uncheckedRenameReplace(_localVersionFilename, keptAt, &error, FileSystem::RenameFlush::WriteThrough,
            FileSystem::RenameTarget::MustBeAbsent)) {
        qCWarning(lcConflictSolver) << "Could not take" << _localVersionFilename << "away:" << error;
        return false;
    }
    if (FileSystem::verifyFileUnchanged(keptAt, seenSize, seenTime)) {
        return FileSystem::remove(keptAt);
    }
    const bool back = FileSystem::uncheckedRenameReplace(keptAt, _localVersionFilename, &error, FileSystem::RenameFlush::WriteThrough,
        FileSystem::RenameTarget::MustBeAbsent);
    qCInfo(lcConflictSolver) << "Not deleted, it changed after the question:" << _localVersionFilename << (back ? QString() : keptAt);
    QMessageBox::warning(_parentWidget, tr("File changed"),
        tr("The file <i>%1</i> was changed after you were asked, and was not deleted.")
            .arg(Utility::escape(QFileInfo(back ? _localVersionFilename : keptAt).fileName())),
        QMessageBox::Ok);
    return false;
}

QString ConflictSolver::numberedVersionPath(const QString &localPath)
{
    const QString basePath = QString::fromUtf8(Utility::conflictFileBaseNameFromPattern(localPath.toUtf8()));
    if (basePath.isEmpty()) {
        // Not a conflict copy: there is no base name to number.
        return {};
    }
    const QFileInfo base(basePath);
    const QString name = base.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot < 0 ? name : name.left(dot);
    const QString extension = dot < 0 ? QString() : name.mid(dot);
    const QString directory = basePath.left(basePath.size() - name.size());
    for (qint64 n = 1;; ++n) {
        const QString candidate = directory + stem + QLatin1Char('_') + QString::number(n) + extension;
        if (!FileSystem::fileExists(candidate)) {
            return candidate;
        }
    }
}

bool ConflictSolver::renameLocalVersion()
{
    if (_localVersionFilename.isEmpty() || !FileSystem::fileExists(_localVersionFilename)) {
        return false;
    }
    const QString target = numberedVersionPath(_localVersionFilename);
    if (target.isEmpty()) {
        qCWarning(lcConflictSolver) << "Not a conflict copy, nothing to rename:" << _localVersionFilename;
        return false;
    }
    emit aboutToChange(target);
    QString error;
    // A file saved at the numbered name since it was found free stays: the move fails instead.
    if (!FileSystem::uncheckedRenameReplace(_localVersionFilename, target, &error, FileSystem::RenameFlush::WriteThrough,
            FileSystem::RenameTarget::MustBeAbsent)) {
        showMoveError(error);
        return false;
    }
    return true;
}

void ConflictSolver::showMoveError(const QString &error)
{
    qCWarning(lcConflictSolver) << "Rename error:" << error;
    QMessageBox::warning(_parentWidget, tr("Error"), tr("Moving file failed:\n\n%1").arg(error), QMessageBox::Ok);
}

}
