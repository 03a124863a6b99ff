#include "gui/governance/governancelabelslistmodel.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcGovernanceLabels, "brimvale.gui.governance.labelslistmodel", QtInfoMsg)

GovernanceLabelsListModel::GovernanceLabelsListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int GovernanceLabelsListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_labels.size());
}

QHash<int, QByteArray> GovernanceLabelsListModel::roleNames() const
{
    return {{IdRole, "id"}, {NameRole, "name"}, {PriorityRole, "priority"}, {DescriptionRole, "description"}, {ColorRole, "color"},
        {SelectedRole, "selected"}};
}

QVariant GovernanceLabelsListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _labels.size()) {
        return {};
    }
    const Label &label = _labels.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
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
        return label.currentState == assigned;
    default:
        return {};
    }
}

void GovernanceLabelsListModel::setAccount(const AccountPtr &account)
{
    Governance::assignIfChanged(this, _account, account, &GovernanceLabelsListModel::accountChanged);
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

void GovernanceLabelsListModel::etagChanged()
{
    emitRefreshData();
}

void GovernanceLabelsListModel::emitRefreshData()
{
    if (!_account || _entityId.isEmpty() || _labelType == Governance::LabelType::InvalidLabelType) {
        qCWarning(lcGovernanceLabels) << "cannot emit refreshData signal from an invalid model state";
        return;
    }
    _serverReply = QJsonDocument();
    emit refreshAvailableLabelsData(_labelType, _entityId);
}

void GovernanceLabelsListModel::refreshModel()
{
    beginResetModel();
    _labels.clear();
    const QJsonArray entries = _serverReply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toArray();
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        Label label;
        label.id = entry.value(QLatin1String("id")).toVariant().toString();
        label.name = entry.value(QLatin1String("name")).toString();
        label.priority = entry.value(QLatin1String("priority")).toInt();
        label.description = entry.value(QLatin1String("description")).toString();
        label.color = entry.value(QLatin1String("color")).toString();
        label.serverState = entry.value(QLatin1String("isAssigned")).toBool() ? assigned : notAssigned;
        label.currentState = label.serverState;
        _labels.append(label);
    }
    endResetModel();
    _serverReply = QJsonDocument();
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
    if (state != assigned && state != notAssigned) {
        return;
    }
    state = state == assigned ? notAssigned : assigned;
    emit dataChanged(index(row), index(row), {SelectedRole});
    setHasPendingChanges(computeHasPendingChanges());
}

void GovernanceLabelsListModel::reset()
{
    for (int row = 0; row < _labels.size(); ++row) {
        Label &label = _labels[row];
        if (label.currentState != label.serverState) {
            label.currentState = label.serverState;
            emit dataChanged(index(row), index(row), {SelectedRole});
        }
    }
    setHasPendingChanges(false);
}

}
