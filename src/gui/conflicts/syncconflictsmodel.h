/*
 * Declares a Qt list model meant for QML: row details are read through named roles, and the two
 * totals are properties with change signals. Assigning conflictActivities rebuilds the cached
 * rows, setData and the selectAll slots change the ticks on them, and applySolution acts on
 * whatever is ticked at that moment. A rebuild leaves _data and _conflictData parallel, row n of
 * one describing activity n of the other.
 */
#pragma once
// The rows of the resolve-conflicts window: one per conflict activity, with
// the details of both versions and which of them the user keeps.

#include "gui/activity/activity.h"
#include "gui/conflicts/conflictsolver.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QLocale>
#include <QtCore/QUrl>

namespace FRW {

class SyncConflictsModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(FRW::ActivityList conflictActivities READ conflictActivities WRITE setConflictActivities NOTIFY conflictActivitiesChanged)
    Q_PROPERTY(bool allExistingsSelected READ allExistingsSelected NOTIFY allExistingsSelectedChanged)
    Q_PROPERTY(bool allConflictingSelected READ allConflictingSelected NOTIFY allConflictingSelectedChanged)

    struct ConflictRow
    {
        QString existingFileName;
        QString existingSize;
        QString conflictSize;
        QString existingDate;
        QString conflictDate;
        QUrl existingPreviewUrl;
        QUrl conflictPreviewUrl;
        // Ticks for the two versions; both may be on, which means keeping both.
        bool existingSelected = false;
        bool conflictSelected = false;
        // Full paths handed to the solver, existingPath as the remote version and conflictPath as
        // the local one. Either is empty when its relative name was empty or the folder was not
        // found.
        QString existingPath;
        QString conflictPath;

        ConflictSolver::Solution chosenSolution() const;
        bool hasSelection() const { return existingSelected || conflictSelected; }
    };

public:
    enum SyncConflictRoles {
        // Starts at Qt::UserRole so that the values do not collide with Qt's own roles; a role
        // added here also needs an entry in roleNames before QML can use it.
        ExistingFileName = Qt::UserRole,
        ExistingSize,
        ConflictSize,
        ExistingDate,
        ConflictDate,
        ExistingSelected,
        ConflictSelected,
        ExistingPreviewUrl,
        ConflictPreviewUrl,
    };
    Q_ENUM(SyncConflictRoles)

    explicit SyncConflictsModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QHash<int, QByteArray> roleNames() const override;

    ActivityList conflictActivities() const { return _data; }
    bool allExistingsSelected() const { return _allExistingsSelected; }
    bool allConflictingSelected() const { return _allConflictingSelected; }

public slots:
    void setConflictActivities(const FRW::ActivityList &conflicts);
    void selectAllExisting(bool selected);
    void selectAllConflicting(bool selected);
    // Settles every row with a selection, one solver per row; a failed row
    // does not stop the others.
    void applySolution();

signals:
    void conflictActivitiesChanged();
    void allExistingsSelectedChanged();
    void allConflictingSelectedChanged();

private:
    void updateConflictsData();
    // flag, all, role and allChanged must all belong to the same side; nothing checks that they
    // match.
    void setRowSelected(int row, bool selected, bool ConflictRow::*flag, bool SyncConflictsModel::*all, int role,
        void (SyncConflictsModel::*allChanged)());
    void selectAll(bool selected, bool ConflictRow::*flag, bool SyncConflictsModel::*all, int role,
        void (SyncConflictsModel::*allChanged)());

    ActivityList _data;
    QList<ConflictRow> _conflictData;
    QLocale _locale;
    bool _allExistingsSelected = false;
    bool _allConflictingSelected = false;
};

}
