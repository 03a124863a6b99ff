/*
 * Splits a request into three virtual hooks that sendRequest and componentComplete rely on: start
 * chooses the verb, requestPath supplies the address, and isValid decides whether anything may be
 * sent. The base class holds what the requests share, which is account, API version and entity;
 * two intermediate classes add the label type and then the label id. The four concrete classes at
 * the end differ only in verb, path and the arguments their start takes.
 */
#pragma once
// The request objects of the governance labels dialog, creatable from QML:
// list the labels of an entity, list the labels available for one label type,
// assign one label and remove one. Each start sends one OCS request.

#include "gui/account/ocsjob.h"
#include "gui/governance/governance.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtQml/QQmlParserStatus>

namespace FRW {

// The OCS job the governance requests send with: its verb setter and start are public.
class OcsGovernanceJob : public OcsJob
{
    Q_OBJECT
public:
    // Marks the path as already encoded, so callers must pass setPath a percent-encoded path.
    explicit OcsGovernanceJob(AccountPtr account);

    using OcsJob::setVerb;

public slots:
    void start() override;
};

// Common base of the requests. Q_INTERFACES is what lets the QML engine find the QQmlParserStatus
// side and call componentComplete; without it a declared object would not start by itself.
class GovernanceNetworkJob : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(FRW::AccountPtr account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(FRW::Governance::ApiVersion apiVersion READ apiVersion WRITE setApiVersion NOTIFY apiVersionChanged)
    Q_PROPERTY(FRW::Governance::EntityType entityType READ entityType WRITE setEntityType NOTIFY entityTypeChanged)
    Q_PROPERTY(QString customEntityType READ customEntityType WRITE setCustomEntityType NOTIFY customEntityTypeChanged)
    Q_PROPERTY(QString entityId READ entityId WRITE setEntityId NOTIFY entityIdChanged)

public:
    explicit GovernanceNetworkJob(QObject *parent = nullptr);

    AccountPtr account() const { return _account; }
    Governance::ApiVersion apiVersion() const { return _apiVersion; }
    Governance::EntityType entityType() const { return _entityType; }
    QString customEntityType() const { return _customEntityType; }
    QString entityId() const { return _entityId; }

    void setAccount(const FRW::AccountPtr &account);
    void setApiVersion(FRW::Governance::ApiVersion apiVersion);
    void setEntityType(FRW::Governance::EntityType entityType);
    void setCustomEntityType(const QString &customEntityType);
    void setEntityId(const QString &entityId);

    // Virtual so that the checks in sendRequest and componentComplete use the rules of the
    // concrete class. An override should call its parent's version first, as the two below do, to
    // keep the account and entity conditions.
    virtual bool isValid() const;

    void classBegin() override;
    void componentComplete() override;

    // The request path of this object now, percent-encoded.
    QString path() const { return requestPath(); }

public slots:
    // Pure virtual, which makes this class and the two intermediate ones abstract; QML can name
    // them but not create them.
    virtual void start() = 0;

signals:
    void apiVersionChanged();
    void entityTypeChanged();
    void customEntityTypeChanged();
    void entityIdChanged();
    void started();
    void finished(const QJsonDocument &reply);
    void finishedWithError(int errorCode, const QString &errorMessage);
    void accountChanged();

protected slots:
    // Forwards the reply as finished and drops the status code, so receivers that need the code
    // must read it from the reply.
    void jobDone(const QJsonDocument &reply, int statusCode);

protected:
    virtual QString requestPath() const = 0;
    // "/ocs/v2.php/apps/governance/<version>/labels/<entity type>/<entity id>".
    QString basePath() const;
    // Sends the request, or reports code 500 at once when the object is not valid.
    void sendRequest(const QByteArray &verb);

private:
    AccountPtr _account;
    // With these defaults only the account and the entity id are missing before the base isValid
    // passes.
    Governance::ApiVersion _apiVersion = Governance::ApiVersion::Version_1;
    Governance::EntityType _entityType = Governance::EntityType::Files;
    // Used in the path only when the entity type is Custom, where it is percent-encoded as a
    // single segment.
    QString _customEntityType;
    QString _entityId;
    // Does not own the job; the QPointer turns null when the job is deleted, so it must be tested
    // before use.
    QPointer<OcsGovernanceJob> _runningJob;
};

// Adds the label type to the base request. Until setLabelType is given a real type, isValid fails
// and a start ends in finishedWithError.
class TypedGovernanceNetworkJob : public GovernanceNetworkJob
{
    Q_OBJECT
    Q_PROPERTY(FRW::Governance::LabelType labelType READ labelType WRITE setLabelType NOTIFY labelTypeChanged)

public:
    // The server paths spell the type in two ways: upper case when one label is addressed, lower
    // case when the available labels are listed.
    enum class Capitalization : qint32 {
        UpCase = 0,
        LowCase = 1,
    };
    Q_ENUM(Capitalization)

    using GovernanceNetworkJob::GovernanceNetworkJob;

    Governance::LabelType labelType() const { return _labelType; }
    void setLabelType(FRW::Governance::LabelType labelType);
    bool isValid() const override;

signals:
    void labelTypeChanged();

protected:
    QString labelTypeSegment(Capitalization capitalization) const;

private:
    Governance::LabelType _labelType = Governance::LabelType::InvalidLabelType;
};

// Adds the label id and fixes the path for requests that address one label, so subclasses only
// have to choose the verb.
class TypedWithLabelIdGovernanceNetworkJob : public TypedGovernanceNetworkJob
{
    Q_OBJECT
    Q_PROPERTY(QString labelId READ labelId WRITE setLabelId NOTIFY labelIdChanged)

public:
    using TypedGovernanceNetworkJob::TypedGovernanceNetworkJob;

    QString labelId() const { return _labelId; }
    void setLabelId(const QString &labelId);
    bool isValid() const override;

signals:
    void labelIdChanged();

protected:
    QString requestPath() const override;

private:
    QString _labelId;
};

// Needs no label type, because its path is the base path alone and covers the whole entity.
class GetGovernanceLabels : public GovernanceNetworkJob
{
    Q_OBJECT
public:
    using GovernanceNetworkJob::GovernanceNetworkJob;

public slots:
    // Both overloads are declared here; declaring only the one with an argument would hide the
    // inherited plain start from callers of this class.
    void start() override;
    void start(const QString &entityId);

protected:
    QString requestPath() const override;
};

class GetAvailableGovernanceLabels : public TypedGovernanceNetworkJob
{
    Q_OBJECT
public:
    using TypedGovernanceNetworkJob::TypedGovernanceNetworkJob;

public slots:
    void start() override;
    // Takes its arguments in the order the list model's refreshAvailableLabelsData emits them. moc
    // records parameter types as text, so the FRW:: spelling should stay the same on both sides.
    void start(FRW::Governance::LabelType labelType, const QString &entityId);

protected:
    QString requestPath() const override;
};

// Assigns the label with POST. The label id given to start is kept, so a plain start afterwards
// repeats the assignment.
class ApplyGovernanceLabel : public TypedWithLabelIdGovernanceNetworkJob
{
    Q_OBJECT
public:
    using TypedWithLabelIdGovernanceNetworkJob::TypedWithLabelIdGovernanceNetworkJob;

public slots:
    void start() override;
    void start(const QString &labelId);
};

// Sends DELETE to the path that ApplyGovernanceLabel posts to.
class DeleteGovernanceLabel : public TypedWithLabelIdGovernanceNetworkJob
{
    Q_OBJECT
public:
    using TypedWithLabelIdGovernanceNetworkJob::TypedWithLabelIdGovernanceNetworkJob;

public slots:
    void start() override;
    void start(const QString &labelId);
};

namespace Governance {
    // The entity segment of a file: the id's leading decimal digits as a
    // number ("00004711abc" gives "4711"), "-1" when there are none or they
    // do not fit 64 bits.
    QString entityIdSegment(const QString &entityId);
}

}
