#include "gui/conflicts/conflictsolver.h"

#include "common/filesystembase.h"
#include "common/utility.h"
#include "libsync/config/filesystem.h"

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
    QString error;
    if (!FileSystem::uncheckedRenameReplace(_localVersionFilename, _remoteVersionFilename, &error)) {
        showMoveError(error);
        return false;
    }
    if (replacing && FileSystem::getSize(_remoteVersionFilename) == replacedSize && FileSystem::getModTime(_remoteVersionFilename) == replacedTime
        && !FileSystem::setModTime(_remoteVersionFilename, replacedTime + 1)) {
        qCWarning(lcConflictSolver) << "Could not mark the kept version as changed:" << _remoteVersionFilename;
    }
    return true;
}

bool ConflictSolver::removeLocalVersion()
{
    if (_localVersionFilename.isEmpty() || !FileSystem::fileExists(_localVersionFilename)) {
        return false;
    }
    if (!askDeletionConfirmation()) {
        return false;
    }
    const QFileInfo info(_localVersionFilename);
    const FileSystem::FilePermissionsRestore writableParent(info.absolutePath(), FileSystem::FolderPermissions::ReadWrite);
    if (FileSystem::isDir(_localVersionFilename, info)) {
        return FileSystem::removeRecursively(_localVersionFilename);
    }
    return FileSystem::remove(_localVersionFilename);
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
    QString error;
    if (!FileSystem::uncheckedRenameReplace(_localVersionFilename, target, &error)) {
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
