/*
 * Turns conflict activities into list rows and passes the user's choice for each row to a
 * ConflictSolver. Setting the activities resets the model and reads the file details from disk
 * during the rebuild; data() then answers from those cached rows alone. Ticks arrive one row at a
 * time through setData or in bulk through the selectAll slots, and both paths update a per-side
 * total flag and signal its changes. applySolution finally walks the rows and solves those with a
 * tick.
 */
#include "gui/conflicts/syncconflictsmodel.h"

#include "common/syncjournaldb.h"
#include "gui/folders/folderman.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcSyncConflictsModel, "brimvale.syncconflictsmodel", QtInfoMsg)

ConflictSolver::Solution SyncConflictsModel::ConflictRow::chosenSolution() const
{
    // Both ticked keeps both files; only the conflict side ticked keeps the local version.
    // Everything else yields KeepRemoteVersion, a row with no tick included, so callers must test
    // hasSelection() first.
    if (existingSelected && conflictSelected) {
        return ConflictSolver::KeepBothVersions;
    }
    return conflictSelected ? ConflictSolver::KeepLocalVersion : ConflictSolver::KeepRemoteVersion;
}

SyncConflictsModel::SyncConflictsModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int SyncConflictsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_data.size());
}

QVariant SyncConflictsModel::data(const QModelIndex &index, int role) const
{
    // The bound is the size of _conflictData, the list read below, while rowCount counts _data;
    // the two match after a rebuild because updateConflictsData appends one row per activity.
    if (!index.isValid() || index.parent().isValid() || index.row() >= _conflictData.size()) {
        return {};
    }
    const ConflictRow &row = _conflictData.at(index.row());
    switch (static_cast<SyncConflictRoles>(role)) {
    case ExistingFileName:
        return row.existingFileName;
    case ExistingSize:
        return row.existingSize;
    case ConflictSize:
        return row.conflictSize;
    case ExistingDate:
        return row.existingDate;
    case ConflictDate:
        return row.conflictDate;
    case ExistingSelected:
        return row.existingSelected;
    case ConflictSelected:
        return row.conflictSelected;
    case ExistingPreviewUrl:
        return row.existingPreviewUrl;
    case ConflictPreviewUrl:
        return row.conflictPreviewUrl;
    }
    // Roles outside the enum, such as Qt::DisplayRole, match no case and give an invalid QVariant.
    return {};
}

bool SyncConflictsModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || index.parent().isValid() || index.row() >= _conflictData.size()) {
        return false;
    }
    if (role == ExistingSelected) {
        setRowSelected(index.row(), value.toBool(), &ConflictRow::existingSelected, &SyncConflictsModel::_allExistingsSelected,
            ExistingSelected, &SyncConflictsModel::allExistingsSelectedChanged);
    } else if (role == ConflictSelected) {
        setRowSelected(index.row(), value.toBool(), &ConflictRow::conflictSelected, &SyncConflictsModel::_allConflictingSelected,
            ConflictSelected, &SyncConflictsModel::allConflictingSelectedChanged);
    }
    // QML must not take the write as a change of the bound value.
    return false;
}

Qt::ItemFlags SyncConflictsModel::flags(const QModelIndex &index) const
{
    return QAbstractListModel::flags(index);
}

QHash<int, QByteArray> SyncConflictsModel::roleNames() const
{
    auto names = QAbstractListModel::roleNames();
    names[ExistingFileName] = "existingFileName";
    names[ExistingSize] = "existingSize";
    names[ConflictSize] = "conflictSize";
    names[ExistingDate] = "existingDate";
    names[ConflictDate] = "conflictDate";
    names[ExistingSelected] = "existingSelected";
    names[ConflictSelected] = "conflictSelected";
    names[ExistingPreviewUrl] = "existingPreviewUrl";
    names[ConflictPreviewUrl] = "conflictPreviewUrl";
    return names;
}

void SyncConflictsModel::setConflictActivities(const ActivityList &conflicts)
{
    // Assigning an equal list changes nothing, so ticks already made survive; a different list
    // rebuilds the rows with both ticks off.
    if (_data == conflicts) {
        return;
    }
    beginResetModel();
    _data = conflicts;
    emit conflictActivitiesChanged();
    updateConflictsData();
    endResetModel();
}

// Sends no model signals itself, so it must run between beginResetModel and endResetModel, as
// setConflictActivities does.
void SyncConflictsModel::updateConflictsData()
{
    _conflictData.clear();
    _conflictData.reserve(_data.size());
    const FolderMan *folderMan = FolderMan::instance();
    for (const Activity &activity : std::as_const(_data)) {
        Folder *folder = folderMan ? folderMan->folder(activity._folder) : nullptr;
        if (!folder) {
            qCWarning(lcSyncConflictsModel) << "no Folder instance for" << activity._folder;
            // The blank row keeps row numbers aligned with _data; its paths stay empty and both
            // ticks start off.
            _conflictData.append(ConflictRow());
            continue;
        }
        const QString conflictRelative = activity._file;
        // The journal takes and returns UTF-8 bytes. Its answer is relative to the sync folder,
        // like _file, and an empty one leaves existingPath empty below.
        const QString existingRelative = QString::fromUtf8(folder->journalDb()->conflictFileBaseName(conflictRelative.toUtf8()));
        // An empty relative path would name the sync folder itself: such a
        // side stays empty, so that no solver ever moves or deletes the folder.
        const auto absolute = [folder](const QString &relative) { return relative.isEmpty() ? QString() : folder->path() + relative; };
        const QString conflictPath = absolute(conflictRelative);
        const QString existingPath = absolute(existingRelative);
        const QFileInfo existingInfo(existingPath);
        const QFileInfo conflictInfo(conflictPath);
        // A missing file gives an empty date here and a size of 0 below, so the row still appears
        // when one side is gone.
        const auto date = [](const QFileInfo &info) { return info.exists() ? info.lastModified().toString(Qt::TextDate) : QString(); };
        const auto preview = [](const QString &path) { return QUrl(QStringLiteral("image://tray-image-provider/:/fileicon") + path); };

        ConflictRow row;
        row.existingFileName = existingInfo.fileName();
        row.existingSize = _locale.formattedDataSize(existingInfo.exists() ? existingInfo.size() : 0, 2);
        row.conflictSize = _locale.formattedDataSize(conflictInfo.exists() ? conflictInfo.size() : 0, 2);
        row.existingDate = date(existingInfo);
        row.conflictDate = date(conflictInfo);
        row.existingPreviewUrl = preview(existingPath);
        row.conflictPreviewUrl = preview(conflictPath);
        row.existingPath = existingPath;
        row.conflictPath = conflictPath;
        _conflictData.append(row);
    }
}

// Changes one tick and then the side's total flag. Clearing a tick settles the flag without a
// scan, since one unticked row is enough; setting one needs every row checked. With ticks on, on,
// off, ticking the third makes the scan succeed, so the flag turns true and allChanged fires once;
// unticking any row afterwards turns it false again. The member pointers let both sides share this
// code.
void SyncConflictsModel::setRowSelected(int row, bool selected, bool ConflictRow::*flag, bool SyncConflictsModel::*all, int role,
    void (SyncConflictsModel::*allChanged)())
{
    _conflictData[row].*flag = selected;
    emit dataChanged(index(row), index(row), {role});
    if (!selected && this->*all) {
        this->*all = false;
        emit(this->*allChanged)();
    } else if (selected && !(this->*all)) {
        const bool every = std::all_of(_conflictData.cbegin(), _conflictData.cend(), [flag](const ConflictRow &r) { return r.*flag; });
        if (every) {
            this->*all = true;
            emit(this->*allChanged)();
        }
    }
}

void SyncConflictsModel::selectAll(bool selected, bool ConflictRow::*flag, bool SyncConflictsModel::*all, int role,
    void (SyncConflictsModel::*allChanged)())
{
    for (ConflictRow &row : _conflictData) {
        row.*flag = selected;
    }
    // An empty model has no index to report, yet the total flag below still takes the requested
    // value.
    if (!_conflictData.isEmpty()) {
        emit dataChanged(index(0), index(int(_conflictData.size()) - 1), {role});
    }
    if (this->*all != selected) {
        this->*all = selected;
        emit(this->*allChanged)();
    }
}

void SyncConflictsModel::selectAllExisting(bool selected)
{
    selectAll(selected, &ConflictRow::existingSelected, &SyncConflictsModel::_allExistingsSelected, ExistingSelected,
        &SyncConflictsModel::allExistingsSelectedChanged);
}

void SyncConflictsModel::selectAllConflicting(bool selected)
{
    selectAll(selected, &ConflictRow::conflictSelected, &SyncConflictsModel::_allConflictingSelected, ConflictSelected,
        &SyncConflictsModel::allConflictingSelectedChanged);
}

void SyncConflictsModel::applySolution()
{
    // Carries a yes-to-all answer from one solver to the next, so that later rows get it.
    bool yesToAll = false;
    for (const ConflictRow &row : std::as_const(_conflictData)) {
        if (!row.hasSelection()) {
            continue;
        }
        qCInfo(lcSyncConflictsModel) << row.existingPath << row.conflictPath << row.chosenSolution();
        ConflictSolver solver;
        // Bulk depends on the number of rows in the model, not of ticks: with three rows and one
        // ticked, the single solve still counts as bulk.
        solver.setIsBulkSolution(_conflictData.size() > 1);
        solver.setYesToAllRequested(yesToAll);
        solver.setLocalVersionFilename(row.conflictPath);
        solver.setRemoteVersionFilename(row.existingPath);
        solver.solve(row.chosenSolution());
        yesToAll = solver.yesToAllRequested();
    }
}

}
