/*
 * Holds the governance labels of one entity as list rows and lets assignments be toggled locally
 * before they are sent to the server. A row keeps the server's state beside the current one, and a
 * difference between the two is a pending change. The model does not fetch labels itself: it emits
 * refreshAvailableLabelsData and takes the reply through setAvailableLabelsJsonData, which
 * rebuilds the rows. apply() starts one request per changed row, and once the last has reported,
 * the model asks for a refresh so that the rows follow the server again.
 */
#include "gui/governance/governancelabelslistmodel.h"

#include "gui/governance/governancenetworkjob.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QPointer>

#include <cmath>
#include <limits>

namespace FRW {

// The QtInfoMsg threshold keeps the debug lines below, which print whole label entries, off unless
// a logging rule enables them.
Q_LOGGING_CATEGORY(lcGovernanceLabels, "brimvale.gui.governance.labelslistmodel", QtInfoMsg)

GovernanceLabelsListModel::GovernanceLabelsListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int GovernanceLabelsListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(_labels.size());
}

QHash<int, QByteArray> GovernanceLabelsListModel::roleNames() const
{
    return {{IdRole, "id"}, {NameRole, "name"}, {PriorityRole, "priority"}, {DescriptionRole, "description"}, {ColorRole, "color"},
        {SelectedRole, "isSelected"}};
}

QVariant GovernanceLabelsListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.column() != 0 || index.row() < 0 || index.row() >= _labels.size()) {
        return {};
    }
    const Label &label = _labels.at(index.row());
    switch (role) {
    case NameRole:
        return label.name;
    case IdRole:
        return label.id;
    case PriorityRole:
        return label.priority;
    case DescriptionRole:
        return label.description;
    case ColorRole:
        return label.color;
    case SelectedRole:
        // The local state, so a toggle shows at once, before apply() has sent it.
        return label.currentState == assigned;
    default:
        return {};
    }
}

void GovernanceLabelsListModel::setAccount(const AccountPtr &account)
{
    if (_account.data() == account.data()) {
        return;
    }
    // Does not ask for data, unlike the entity id and label type setters. The account has to be
    // set before the last of those two, or their request is refused as invalid and nothing is
    // loaded.
    _account = account;
    emit accountChanged();
}

void GovernanceLabelsListModel::setEntityId(const QString &entityId)
{
    if (_entityId == entityId) {
        return;
    }
    _entityId = entityId;
    emit entityIdChanged();
    emitRefreshData();
}

void GovernanceLabelsListModel::setApiVersion(Governance::ApiVersion apiVersion)
{
    // Only signals the change; the rows stay as they are until something else triggers a refresh.
    Governance::assignIfChanged(this, _apiVersion, apiVersion, &GovernanceLabelsListModel::apiVersionChanged);
}

void GovernanceLabelsListModel::setEntityType(Governance::EntityType entityType)
{
    Governance::assignIfChanged(this, _entityType, entityType, &GovernanceLabelsListModel::entityTypeChanged);
}

void GovernanceLabelsListModel::setLabelType(Governance::LabelType labelType)
{
    if (_labelType == labelType) {
        return;
    }
    _labelType = labelType;
    emit labelTypeChanged();
    emitRefreshData();
}

void GovernanceLabelsListModel::setLabelBehavior(LabelBehavior labelBehavior)
{
    Governance::assignIfChanged(this, _labelBehavior, labelBehavior, &GovernanceLabelsListModel::labelBehaviorChanged);
}

void GovernanceLabelsListModel::setHasPendingChanges(bool hasPendingChanges)
{
    Governance::assignIfChanged(this, _hasPendingChanges, hasPendingChanges, &GovernanceLabelsListModel::hasPendingChangesChanged);
}

bool GovernanceLabelsListModel::computeHasPendingChanges() const
{
    return std::any_of(_labels.cbegin(), _labels.cend(), [](const Label &l) { return l.currentState != l.serverState; });
}

bool GovernanceLabelsListModel::isValid() const
{
    return _account && _labelType != Governance::LabelType::InvalidLabelType && !_entityId.isEmpty();
}

void GovernanceLabelsListModel::etagChanged()
{
    emitRefreshData();
}

void GovernanceLabelsListModel::emitRefreshData()
{
    if (!isValid()) {
        qCWarning(lcGovernanceLabels) << "cannot emit refreshData signal from an invalid model state";
        return;
    }
    // Cleared before the signal, so that a receiver answering directly from its slot does not have
    // its reply wiped afterwards.
    _serverReply = QJsonObject();
    emit refreshAvailableLabelsData(_labelType, _entityId);
}

void GovernanceLabelsListModel::setAvailableLabelsJsonData(const QJsonDocument &reply)
{
    _serverReply = reply.object();
    if (!isValid()) {
        qCWarning(lcGovernanceLabels) << "setting data in an invalid model state";
        return;
    }
    // A reply without "ocs" leaves the present rows alone. One that has "ocs" but no "data" does
    // reach refreshModel(), which then empties the list.
    if (_serverReply.contains(QLatin1String("ocs"))) {
        refreshModel();
    }
}

namespace {
    QJsonValue readOcsReply(const QJsonObject &object)
    {
        if (!object.contains(QLatin1String("ocs"))) {
            qCWarning(lcGovernanceLabels) << "wrong format for reply" << object;
            return {};
        }
        const QJsonObject ocs = object.value(QLatin1String("ocs")).toObject();
        if (!ocs.contains(QLatin1String("data"))) {
            qCWarning(lcGovernanceLabels) << "wrong format for reply" << ocs;
            return {};
        }
        return ocs.value(QLatin1String("data"));
    }

    // A whole number in the 32-bit range, else 0.
    int readPriority(const QJsonValue &value)
    {
        const double number = value.toDouble();
        // The range is tested before the cast, since converting a double that does not fit an int
        // is undefined. 7.0 gives 7, while 2.5, 3000000000 and the string "7" give 0.
        if (!value.isDouble() || number != std::trunc(number) || number < std::numeric_limits<qint32>::min()
            || number > std::numeric_limits<qint32>::max()) {
            return 0;
        }
        return int(number);
    }

    QString labelTypeWord(Governance::LabelType type)
    {
        switch (type) {
        case Governance::LabelType::Sensitivity:
            return QStringLiteral("sensitivity");
        case Governance::LabelType::Retention:
            return QStringLiteral("retention");
        case Governance::LabelType::LegalHold:
            return QStringLiteral("hold");
        case Governance::LabelType::InvalidLabelType:
            break;
        }
        // Reached by InvalidLabelType and by a value outside the enum. The word is only used in
        // log output.
        return QStringLiteral("invalid");
    }
}

void GovernanceLabelsListModel::refreshModel()
{
    const QJsonArray entries = readOcsReply(_serverReply).toArray();
    qCDebug(lcGovernanceLabels) << "label type:" << _labelType << "entity id:" << _entityId << "label behavior:" << _labelBehavior
                                << "data:" << entries;
    // Rebuilds all rows from the stored reply instead of merging, so toggles that were not applied
    // are lost. Missing or mistyped fields become empty strings, 0 or "not assigned"; the entry
    // still gets a row.
    beginResetModel();
    _labels.clear();
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        Label label;
        label.id = entry.value(QLatin1String("id")).toString();
        label.name = entry.value(QLatin1String("name")).toString();
        label.priority = readPriority(entry.value(QLatin1String("priority")));
        label.description = entry.value(QLatin1String("description")).toString();
        label.color = entry.value(QLatin1String("color")).toString();
        label.serverState = entry.value(QLatin1String("isAssigned")).toBool(false) ? assigned : notAssigned;
        // Both states start equal, which is why the pending flag can be cleared below without
        // comparing rows.
        label.currentState = label.serverState;
        qCDebug(lcGovernanceLabels) << "label type:" << _labelType << "entity id:" << _entityId << "checking existing:"
                                    << labelTypeWord(_labelType) << "current label:" << value;
        _labels.append(label);
    }
    _serverReply = QJsonObject();
    // The reset ends before the other signals go out, so their receivers already see the new rows.
    endResetModel();
    emit isEmptyChanged();
    setHasPendingChanges(false);
}

void GovernanceLabelsListModel::toggleLabel(int row)
{
    if (row < 0 || row >= _labels.size()) {
        qCWarning(lcGovernanceLabels) << "impossible to toggle the selected state of a label with invalid index" << row;
        return;
    }
    qint32 &state = _labels[row].currentState;
    state = state == assigned ? notAssigned : assigned;
    emit dataChanged(index(row), index(row), {SelectedRole});
    // Recomputed over all rows, not just set to true: toggling the same label twice brings it back
    // to the server's state, and with no other change the flag drops again.
    setHasPendingChanges(computeHasPendingChanges());
}

void GovernanceLabelsListModel::reset()
{
    for (int row = 0; row < _labels.size(); ++row) {
        Label &label = _labels[row];
        // Only rows that really go back are announced to the views.
        if (label.currentState != label.serverState) {
            label.currentState = label.serverState;
            emit dataChanged(index(row), index(row), {SelectedRole});
        }
    }
    setHasPendingChanges(false);
}

void GovernanceLabelsListModel::setBusy(bool busy)
{
    _busy = busy;
    emit busyChanged();
}

void GovernanceLabelsListModel::apply()
{
    setBusy(true);
    // Holds back labelsWereModified() during the walk. If the first of two requests fails inside
    // its start, the set of pending ids is empty again before the second is added, and the batch
    // would otherwise end too early.
    _applying = true;
    bool anyChanged = false;
    // A copy: an invalid request reports inside its start, while the walk goes on.
    const QList<Label> labels = _labels;
    for (const Label &label : labels) {
        if (label.currentState == label.serverState) {
            continue;
        }
        anyChanged = true;
        // Inserted before the start, because a report from inside it removes the id. Added
        // afterwards, the id would stay in the set and the model would remain busy.
        _pendingLabelIds.insert(label.id);
        startLabelRequest(label);
    }
    _applying = false;
    if (anyChanged) {
        // Ends the batch here if every request has already reported; otherwise it returns at once
        // and the last report ends it.
        labelsWereModified();
    } else {
        setBusy(false);
    }
}

void GovernanceLabelsListModel::startLabelRequest(const Label &label)
{
    TypedWithLabelIdGovernanceNetworkJob *request = nullptr;
    if (label.currentState == assigned) {
        request = new ApplyGovernanceLabel;
    } else {
        request = new DeleteGovernanceLabel;
    }
    // The dialog may close while the request runs: its report then leaves the
    // gone model alone and only deletes the request.
    const QPointer<GovernanceLabelsListModel> model(this);
    const QString labelId = label.id;
    // The request is its own context object, so the handler still runs, and deletes the parentless
    // request, after the model is gone. deleteLater() is needed because the request is still
    // emitting at that point.
    connect(request, &GovernanceNetworkJob::finished, request, [model, request, labelId](const QJsonDocument &) {
        request->deleteLater();
        if (model) {
            model->_pendingLabelIds.remove(labelId);
            model->labelsWereModified();
        }
    });
    connect(request, &GovernanceNetworkJob::finishedWithError, request, [model, request, labelId](int, const QString &errorMessage) {
        request->deleteLater();
        if (model) {
            // The id is removed on failure too, so one failed label cannot keep the batch open.
            model->_pendingLabelIds.remove(labelId);
            emit model->displayError(errorMessage);
            model->labelsWereModified();
        }
    });
    request->setAccount(_account);
    request->setLabelType(_labelType);
    request->setEntityId(_entityId);
    // The same test that chose the type above, so each cast matches the object created. label
    // belongs to the copy made in apply(), so a toggle in between cannot change the outcome.
    if (label.currentState == assigned) {
        static_cast<ApplyGovernanceLabel *>(request)->start(labelId);
    } else {
        static_cast<DeleteGovernanceLabel *>(request)->start(labelId);
    }
}

void GovernanceLabelsListModel::labelsWereModified()
{
    if (_applying || !_pendingLabelIds.isEmpty()) {
        return;
    }
    // Runs once per batch, after failures as well. The flag is cleared while the rows may still
    // differ from the server; the refreshed data then settles them. Busy ends once the refresh has
    // been requested, without waiting for a reply.
    setHasPendingChanges(false);
    emitRefreshData();
    setBusy(false);
}

}
