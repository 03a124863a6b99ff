/*
 * Carries out the choice made for a sync conflict, working on the paths of the two versions.
 * solve() picks one of three routes: move the local version over the remote one, delete the local
 * version after a question, or give it a numbered name. Sizes and modification times noted
 * beforehand are handed to the removals, so that a file changed in the meantime is kept and
 * reported instead of lost. Each route emits aboutToChange before it moves or deletes a version,
 * and returns true only when it got through; refusals and failures give false.
 */
#include "gui/conflicts/conflictsolver.h"

#include "common/filesystembase.h"
#include "common/filesystemkeptaside.h"
#include "common/utility.h"
#include "libsync/config/filesystem.h"
#include "libsync/propagation/propagatedownload.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QWidget>

#include <algorithm>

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
    // Once set, askDeletionConfirmation() agrees without asking, also when _isBulkSolution is off.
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
        // Left to the code after the switch, so a value outside the enum also ends in the rename,
        // which deletes nothing.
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
    // A link is the user's entry, not what it points at: only the link itself goes.
    const bool isLink = info.isSymLink();
    const bool isDir = !isLink && FileSystem::isDir(_localVersionFilename, info);
    // The question is rich text, so an angle bracket or ampersand in the name has to be escaped to
    // show as it is.
    const QString name = Utility::escape(info.fileName());
    const QString text = isDir ? tr("Do you want to delete the directory <i>%1</i> and all its contents permanently?").arg(name)
                               : tr("Do you want to delete the file <i>%1</i> permanently?").arg(name);
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
    // Yes to all is only offered for a bulk solution; the answer is then stored for the next
    // question of this object.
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
    // Read before the move, because afterwards this path holds the kept version.
    const time_t replacedTime = replacing ? FileSystem::getModTime(_remoteVersionFilename) : 0;
    const qint64 replacedSize = replacing ? FileSystem::getSize(_remoteVersionFilename) : -1;
    emit aboutToChange(_remoteVersionFilename);
    QString error;
    // The replaced file is kept aside until it is known to be what was looked at: a change
    // saved into it after that look would otherwise go with it. Where no file was, a file
    // saved since is not replaced.
    const QString keptAt = replacing ? replacedFileBackupName(createDownloadTmpFileName(_remoteVersionFilename)) : QString();
    // Stays Gone when no file was replaced, which leaves out the settling step below.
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
    // Reads the path again, now for the kept version: if it and the replaced file are both 120
    // bytes with time 1000, the time becomes 1001. With another size or time nothing is changed. A
    // failure here is only logged, since the move itself is done.
    if (replacing && FileSystem::getSize(_remoteVersionFilename) == replacedSize && FileSystem::getModTime(_remoteVersionFilename) == replacedTime
        && !FileSystem::setModTime(_remoteVersionFilename, replacedTime + 1)) {
        qCWarning(lcConflictSolver) << "Could not mark the kept version as changed:" << _remoteVersionFilename;
    }
    return true;
}

void ConflictSolver::settleReplacedBase(const QString &keptAt, qint64 replacedSize, time_t replacedTime)
{
    QString error;
    switch (FileSystem::removeKeptFileAsSeen(keptAt, replacedSize, replacedTime, &error)) {
    case FileSystem::SeenFileRemoval::Removed:
    case FileSystem::SeenFileRemoval::Gone:
        return;
    case FileSystem::SeenFileRemoval::Failed:
        qCWarning(lcConflictSolver) << "Could not remove the replaced file" << keptAt << error;
        return;
    case FileSystem::SeenFileRemoval::PutBack:
    case FileSystem::SeenFileRemoval::KeptAside:
        break;
    }
    // Saved into just before it was replaced: that version stays too, beside the kept one.
    const QString numbered = numberedVersionPath(_localVersionFilename);
    // The local version has moved away by now, but numberedVersionPath() needs only its name. If
    // that is no conflict copy's name, or the numbered name was taken meanwhile, the file stays at
    // keptAt.
    const bool numberedKept = !numbered.isEmpty()
        && FileSystem::uncheckedRenameReplace(keptAt, numbered, &error, FileSystem::RenameFlush::WriteThrough,
            FileSystem::RenameTarget::MustBeAbsent);
    FileSystem::removeNoteOfMovedKeptFile(keptAt);
    const QString keptName = numberedKept ? QFileInfo(numbered).fileName() : keptAt;
    qCInfo(lcConflictSolver) << "The replaced file changed meanwhile; it was kept as" << keptName << error;
    QMessageBox::warning(_parentWidget, tr("File changed"),
        tr("The file <i>%1</i> was changed while it was replaced. That version was kept as <i>%2</i>.")
            .arg(Utility::escape(QFileInfo(_remoteVersionFilename).fileName()), Utility::escape(keptName)),
        QMessageBox::Ok);
}

// Notes the state first, asks, then removes only what still matches that state. A missing file and
// a refusal both give false before anything is changed.
bool ConflictSolver::removeLocalVersion()
{
    if (_localVersionFilename.isEmpty() || !FileSystem::fileExists(_localVersionFilename)) {
        return false;
    }
    // What the user is asked about: a change saved while the question is open is not theirs to lose.
    const QFileInfo info(_localVersionFilename);
    // A link is the user's entry, not what it points at: only the link itself goes.
    const bool isLink = info.isSymLink();
    const bool isDir = !isLink && FileSystem::isDir(_localVersionFilename, info);
    // Listed before the question opens; an entry added later is not in the list and so is not
    // deleted.
    const QList<SeenEntry> seenTree = isDir ? seeFolder(_localVersionFilename) : QList<SeenEntry>();
    const qint64 seenSize = FileSystem::getSize(_localVersionFilename);
    const time_t seenTime = FileSystem::getModTime(_localVersionFilename);
    if (!askDeletionConfirmation()) {
        return false;
    }
    // Removing an entry writes to the folder that holds it. The guard has to stay in scope until
    // the removal below has returned.
    const FileSystem::FilePermissionsRestore writableParent(info.absolutePath(), FileSystem::FolderPermissions::ReadWrite);
    if (isLink) {
        emit aboutToChange(_localVersionFilename);
        return removeSeenEntry({_localVersionFilename, SeenEntry::Link, 0, 0}) == FileSystem::SeenFileRemoval::Removed;
    }
    if (isDir) {
        return removeFolderAsSeen(seenTree);
    }
    return removeFileAsSeen(seenSize, seenTime);
}

bool ConflictSolver::removeFileAsSeen(qint64 seenSize, time_t seenTime)
{
    const QString keptAt = replacedFileBackupName(createDownloadTmpFileName(_localVersionFilename));
    emit aboutToChange(_localVersionFilename);
    QString error;
    const auto removal = FileSystem::removeFileAsSeen(_localVersionFilename, keptAt, seenSize, seenTime, &error);
    switch (removal) {
    case FileSystem::SeenFileRemoval::Removed:
        return true;
    // Gone counts as a failure too: true is kept for a file this call removed itself.
    case FileSystem::SeenFileRemoval::Gone:
    case FileSystem::SeenFileRemoval::Failed:
        qCWarning(lcConflictSolver) << "Could not delete" << _localVersionFilename << error;
        return false;
    case FileSystem::SeenFileRemoval::PutBack:
    case FileSystem::SeenFileRemoval::KeptAside:
        break;
    }
    // PutBack means the file is at its own name again; otherwise the message names the backup it
    // is under.
    const bool back = removal == FileSystem::SeenFileRemoval::PutBack;
    qCInfo(lcConflictSolver) << "Not deleted, it changed after the question:" << _localVersionFilename << (back ? QString() : keptAt);
    QMessageBox::warning(_parentWidget, tr("File changed"),
        tr("The file <i>%1</i> was changed after you were asked, and was not deleted.")
            .arg(Utility::escape(QFileInfo(back ? _localVersionFilename : keptAt).fileName())),
        QMessageBox::Ok);
    return false;
}

QList<ConflictSolver::SeenEntry> ConflictSolver::seeFolder(const QString &folder)
{
    QList<SeenEntry> seen;
    // Links are listed, never followed: what they point at is not part of the folder.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo &entry = it.fileInfo();
        // Asked before isDir(), which follows links: a link to a folder would otherwise be noted
        // as a folder.
        if (entry.isSymLink()) {
            seen.append({path, SeenEntry::Link, 0, 0});
        } else if (entry.isDir()) {
            seen.append({path, SeenEntry::Folder, 0, 0});
        } else {
            seen.append({path, SeenEntry::File, FileSystem::getSize(path), FileSystem::getModTime(path)});
        }
    }
    // The iterator does not return the folder itself, so it is added here to be removed with the
    // rest.
    seen.append({folder, SeenEntry::Folder, 0, 0});
    return seen;
}

// Works in two passes: files and links first, each checked against what was seen, then the
// folders, which rmdir takes only when empty. One entry that cannot go does not stop the others.
bool ConflictSolver::removeFolderAsSeen(const QList<SeenEntry> &seen)
{
    emit aboutToChange(_localVersionFilename);
    bool changed = false;
    QList<QString> folders;
    for (const SeenEntry &entry : seen) {
        if (entry.kind == SeenEntry::Folder) {
            folders.append(entry.path);
            continue;
        }
        const FileSystem::FilePermissionsRestore writable(QFileInfo(entry.path).absolutePath(), FileSystem::FolderPermissions::ReadWrite);
        // Kept out of the condition below, where the short circuit would skip all removals after
        // the first changed entry.
        const auto removal = removeSeenEntry(entry);
        changed = changed || removal == FileSystem::SeenFileRemoval::PutBack || removal == FileSystem::SeenFileRemoval::KeptAside;
    }
    // Deepest first; a folder that still holds something (kept, or saved there since) stays.
    std::sort(folders.begin(), folders.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    // A folder's path is shorter than those of its subfolders, so sorting by length puts /c/a/b
    // before /c/a. The result of rmdir is not needed: what counts is whether the top folder is
    // still there afterwards.
    for (const QString &folder : std::as_const(folders)) {
        const FileSystem::FilePermissionsRestore writable(QFileInfo(folder).absolutePath(), FileSystem::FolderPermissions::ReadWrite);
        FileSystem::setFolderPermissions(folder, FileSystem::FolderPermissions::ReadWrite);
        QDir().rmdir(folder);
    }
    if (!FileSystem::fileExists(_localVersionFilename)) {
        return true;
    }
    // Not a change of the user's seen below: something was saved in it since, or could not go.
    changed = changed || hasUnseenEntry(_localVersionFilename, seen);
    const QString name = Utility::escape(QFileInfo(_localVersionFilename).fileName());
    qCInfo(lcConflictSolver) << "Folder not deleted whole:" << _localVersionFilename << (changed ? "changed after the question" : "");
    // Tells new or changed content, which was spared on purpose, from entries that could not be
    // removed.
    if (changed) {
        QMessageBox::warning(_parentWidget, tr("Folder changed"),
            tr("The folder <i>%1</i> was changed after you were asked. What was changed or added in it since was not deleted.").arg(name),
            QMessageBox::Ok);
    } else {
        QMessageBox::warning(_parentWidget, tr("Error"), tr("The folder <i>%1</i> could not be deleted whole.").arg(name), QMessageBox::Ok);
    }
    // Part of the content may be gone already, but the conflict is not settled while the folder is
    // there.
    return false;
}

// Compares paths only; a known file with new content is noticed by removeSeenEntry() instead. The
// listing has to use the same folder string and filters as seeFolder(), so that equal entries give
// equal paths.
bool ConflictSolver::hasUnseenEntry(const QString &folder, const QList<SeenEntry> &seen)
{
    QSet<QString> seenPaths;
    for (const SeenEntry &entry : seen) {
        seenPaths.insert(entry.path);
    }
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (!seenPaths.contains(it.next())) {
            return true;
        }
    }
    return false;
}

// Takes links and files only; removeFolderAsSeen() sorts folders out before, as they would be
// handled as files here.
FileSystem::SeenFileRemoval ConflictSolver::removeSeenEntry(const SeenEntry &entry)
{
    if (entry.kind == SeenEntry::Link) {
        // A link holds nothing of its own but its target's name: one still there goes.
        const QFileInfo now(entry.path);
        // Something else now stands where the link was: it is left alone and reported as PutBack,
        // which removeFolderAsSeen() counts as a change.
        if (!now.isSymLink()) {
            return now.exists() ? FileSystem::SeenFileRemoval::PutBack : FileSystem::SeenFileRemoval::Gone;
        }
        return FileSystem::remove(entry.path) ? FileSystem::SeenFileRemoval::Removed : FileSystem::SeenFileRemoval::Failed;
    }
    const QString keptAt = replacedFileBackupName(createDownloadTmpFileName(entry.path));
    QString error;
    const auto removal = FileSystem::removeFileAsSeen(entry.path, keptAt, entry.size, entry.time, &error);
    if (removal == FileSystem::SeenFileRemoval::Failed) {
        qCWarning(lcConflictSolver) << "Could not delete" << entry.path << error;
    }
    return removal;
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
    // The number goes before the last dot: archive.tar.gz becomes archive.tar_1.gz, Makefile
    // becomes Makefile_1, and .profile, with its dot at 0, becomes _1.profile.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot < 0 ? name : name.left(dot);
    const QString extension = dot < 0 ? QString() : name.mid(dot);
    const QString directory = basePath.left(basePath.size() - name.size());
    for (qint64 n = 1;; ++n) {
        const QString candidate = directory + stem + QLatin1Char('_') + QString::number(n) + extension;
        // Free only at this moment, so both callers move with MustBeAbsent.
        if (!FileSystem::fileExists(candidate)) {
            return candidate;
        }
    }
}

// Keeps both versions: the conflict copy moves to a numbered name and the remote version is not
// touched.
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
    // Names the path that is about to appear, not the one that goes.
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

// Tells the user why the move failed, as the callers themselves only return false.
void ConflictSolver::showMoveError(const QString &error)
{
    qCWarning(lcConflictSolver) << "Rename error:" << error;
    QMessageBox::warning(_parentWidget, tr("Error"), tr("Moving file failed:\n\n%1").arg(error), QMessageBox::Ok);
}

}
