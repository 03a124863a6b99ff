#include "gui/governance/governancenetworkjob.h"

namespace FRW {

GovernanceNetworkJob::GovernanceNetworkJob(QObject *parent)
    : QObject(parent)
{
}

void GovernanceNetworkJob::setAccount(const AccountPtr &account)
{
    Governance::assignIfChanged(this, _account, account, &GovernanceNetworkJob::accountChanged);
}

void GovernanceNetworkJob::setCustomEntityType(const QString &customEntityType)
{
    Governance::assignIfChanged(this, _customEntityType, customEntityType, &GovernanceNetworkJob::customEntityTypeChanged);
}

void GovernanceNetworkJob::setEntityId(const QString &entityId)
{
    Governance::assignIfChanged(this, _entityId, entityId, &GovernanceNetworkJob::entityIdChanged);
}

void GovernanceNetworkJob::setApiVersion(Governance::ApiVersion apiVersion)
{
    Governance::assignIfChanged(this, _apiVersion, apiVersion, &GovernanceNetworkJob::apiVersionChanged);
}

void GovernanceNetworkJob::setEntityType(Governance::EntityType entityType)
{
    Governance::assignIfChanged(this, _entityType, entityType, &GovernanceNetworkJob::entityTypeChanged);
}

void GovernanceNetworkJob::classBegin()
{
}

void GovernanceNetworkJob::componentComplete()
{
}

void TypedGovernanceNetworkJob::setLabelType(Governance::LabelType labelType)
{
    Governance::assignIfChanged(this, _labelType, labelType, &TypedGovernanceNetworkJob::labelTypeChanged);
}

OcsGovernanceJob::OcsGovernanceJob(AccountPtr account, const QString &path)
    : OcsJob(std::move(account))
{
    setPath(path);
}

void OcsGovernanceJob::start()
{
    OcsJob::start();
}

}
