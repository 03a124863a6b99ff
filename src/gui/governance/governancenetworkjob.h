#pragma once
// The request objects of the governance labels dialog, creatable from QML,
// and the OCS job they send their requests with. What is here: their plain
// properties; the requests themselves belong to each subclass.

#include "gui/account/ocsjob.h"
#include "gui/governance/governance.h"

#include <QtCore/QObject>
#include <QtQml/QQmlParserStatus>

namespace FRW {

class GovernanceNetworkJob : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(FRW::AccountPtr account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(QString customEntityType READ customEntityType WRITE setCustomEntityType NOTIFY customEntityTypeChanged)
    Q_PROPERTY(QString entityId READ entityId WRITE setEntityId NOTIFY entityIdChanged)
    Q_PROPERTY(FRW::Governance::ApiVersion apiVersion READ apiVersion WRITE setApiVersion NOTIFY apiVersionChanged)
    Q_PROPERTY(FRW::Governance::EntityType entityType READ entityType WRITE setEntityType NOTIFY entityTypeChanged)

public:
    explicit GovernanceNetworkJob(QObject *parent = nullptr);

    AccountPtr account() const { return _account; }
    QString customEntityType() const { return _customEntityType; }
    QString entityId() const { return _entityId; }
    Governance::ApiVersion apiVersion() const { return _apiVersion; }
    Governance::EntityType entityType() const { return _entityType; }

    void setAccount(const FRW::AccountPtr &account);
    void setCustomEntityType(const QString &customEntityType);
    void setEntityId(const QString &entityId);
    void setApiVersion(FRW::Governance::ApiVersion apiVersion);
    void setEntityType(FRW::Governance::EntityType entityType);

    void classBegin() override;
    void componentComplete() override;

signals:
    void accountChanged();
    void customEntityTypeChanged();
    void entityIdChanged();
    void apiVersionChanged();
    void entityTypeChanged();

private:
    AccountPtr _account;
    QString _customEntityType;
    QString _entityId;
    Governance::ApiVersion _apiVersion = Governance::ApiVersion::Version_1;
    Governance::EntityType _entityType = Governance::EntityType::Files;
};

class TypedGovernanceNetworkJob : public GovernanceNetworkJob
{
    Q_OBJECT
    Q_PROPERTY(FRW::Governance::LabelType labelType READ labelType WRITE setLabelType NOTIFY labelTypeChanged)

public:
    using GovernanceNetworkJob::GovernanceNetworkJob;

    Governance::LabelType labelType() const { return _labelType; }
    void setLabelType(FRW::Governance::LabelType labelType);

signals:
    void labelTypeChanged();

private:
    Governance::LabelType _labelType = Governance::LabelType::InvalidLabelType;
};

class TypedWithLabelIdGovernanceNetworkJob : public TypedGovernanceNetworkJob
{
    Q_OBJECT
public:
    using TypedGovernanceNetworkJob::TypedGovernanceNetworkJob;
};

class ApplyGovernanceLabel : public TypedWithLabelIdGovernanceNetworkJob
{
    Q_OBJECT
public:
    using TypedWithLabelIdGovernanceNetworkJob::TypedWithLabelIdGovernanceNetworkJob;
};

class DeleteGovernanceLabel : public TypedWithLabelIdGovernanceNetworkJob
{
    Q_OBJECT
public:
    using TypedWithLabelIdGovernanceNetworkJob::TypedWithLabelIdGovernanceNetworkJob;
};

class GetAvailableGovernanceLabels : public TypedGovernanceNetworkJob
{
    Q_OBJECT
public:
    using TypedGovernanceNetworkJob::TypedGovernanceNetworkJob;
};

class GetGovernanceLabels : public GovernanceNetworkJob
{
    Q_OBJECT
public:
    using GovernanceNetworkJob::GovernanceNetworkJob;
};

class OcsGovernanceJob : public OcsJob
{
    Q_OBJECT
public:
    OcsGovernanceJob(AccountPtr account, const QString &path);

public slots:
    void start() override;
};

}
