/*
 * Turns the properties of a request object into one OCS call and hands the outcome back as a
 * signal. A start overload with arguments stores them through the setters and calls the plain
 * start, which names the HTTP verb to sendRequest. That checks isValid, builds the path through
 * the virtual requestPath, and connects a new OcsGovernanceJob so that its result comes out as
 * finished or finishedWithError. Subclasses tighten isValid with the label type and label id they
 * need.
 */
#include "gui/governance/governancenetworkjob.h"

#include <QtCore/QUrl>

namespace FRW {

namespace {
    const QString labelsPath = QStringLiteral("/ocs/v2.php/apps/governance/%1/labels/%2/%3");

    // One path segment: everything but the unreserved characters encoded, so
    // a "/" or ".." in a server-given id cannot reach another resource.
    QString segment(const QString &text)
    {
        return QString::fromLatin1(QUrl::toPercentEncoding(text));
    }

    QString apiVersionSegment(Governance::ApiVersion version)
    {
        switch (version) {
        case Governance::ApiVersion::Version_1:
            return QStringLiteral("v1");
        case Governance::ApiVersion::InvalidApiVersion:
            return QStringLiteral("invalid");
        }
        return {};
    }
}

QString Governance::entityIdSegment(const QString &entityId)
{
    // Only ASCII digits count, so a sign or a digit of another script ends the run: "-5" has no
    // leading digits and gives "-1".
    qsizetype digits = 0;
    while (digits < entityId.size() && entityId.at(digits) >= QLatin1Char('0') && entityId.at(digits) <= QLatin1Char('9')) {
        ++digits;
    }
    // Stays false when there are no digits, because toLongLong is then not called; it also turns
    // false on overflow, so "9223372036854775808" gives "-1" while "000" gives "0".
    bool ok = false;
    const qint64 number = digits > 0 ? entityId.left(digits).toLongLong(&ok, 10) : 0;
    return ok ? QString::number(number) : QStringLiteral("-1");
}

OcsGovernanceJob::OcsGovernanceJob(AccountPtr account)
    : OcsJob(std::move(account))
{
    // The paths set on this job already carry percent escapes; encoding them a second time would
    // turn "%2F" into "%252F" and name a different resource.
    setPathIsEncoded(true);
}

void OcsGovernanceJob::start()
{
    OcsJob::start();
}

GovernanceNetworkJob::GovernanceNetworkJob(QObject *parent)
    : QObject(parent)
{
}

void GovernanceNetworkJob::setAccount(const AccountPtr &account)
{
    // Compares the objects pointed to, so another account object counts as a change even if its
    // contents are equal.
    if (_account.data() == account.data()) {
        return;
    }
    _account = account;
    emit accountChanged();
}

void GovernanceNetworkJob::setApiVersion(Governance::ApiVersion apiVersion)
{
    Governance::assignIfChanged(this, _apiVersion, apiVersion, &GovernanceNetworkJob::apiVersionChanged);
}

void GovernanceNetworkJob::setEntityType(Governance::EntityType entityType)
{
    Governance::assignIfChanged(this, _entityType, entityType, &GovernanceNetworkJob::entityTypeChanged);
}

void GovernanceNetworkJob::setCustomEntityType(const QString &customEntityType)
{
    Governance::assignIfChanged(this, _customEntityType, customEntityType, &GovernanceNetworkJob::customEntityTypeChanged);
}

void GovernanceNetworkJob::setEntityId(const QString &entityId)
{
    Governance::assignIfChanged(this, _entityId, entityId, &GovernanceNetworkJob::entityIdChanged);
}

bool GovernanceNetworkJob::isValid() const
{
    // Only Files passes, so sendRequest refuses Mails and Custom although basePath can spell them.
    // The id is merely checked for being non-empty: "abc" passes and goes out as "-1".
    return _account && _apiVersion != Governance::ApiVersion::InvalidApiVersion && _entityType == Governance::EntityType::Files
        && !_entityId.isEmpty();
}

void GovernanceNetworkJob::classBegin()
{
}

void GovernanceNetworkJob::componentComplete()
{
    // QML calls this once the initial properties are set, so an object declared with all it needs
    // sends its request without a call to start. Both calls are virtual: an ApplyGovernanceLabel
    // declared with its label id posts at this point.
    if (isValid()) {
        start();
    }
}

void GovernanceNetworkJob::jobDone(const QJsonDocument &reply, int)
{
    emit finished(reply);
}

QString GovernanceNetworkJob::basePath() const
{
    QString entityType;
    switch (_entityType) {
    case Governance::EntityType::Files:
        entityType = QStringLiteral("FILES");
        break;
    case Governance::EntityType::Mails:
        entityType = QStringLiteral("MAILS");
        break;
    case Governance::EntityType::Custom:
        entityType = segment(_customEntityType);
        break;
    }
    // The three-argument arg fills all markers in one pass. Chained calls would search the
    // inserted text too and could take the "%20" of an encoded custom type for a marker.
    return labelsPath.arg(apiVersionSegment(_apiVersion), entityType, Governance::entityIdSegment(_entityId));
}

void GovernanceNetworkJob::sendRequest(const QByteArray &verb)
{
    // The error is emitted before this call returns and without a started signal, so handlers must
    // be connected before start is called.
    if (!isValid()) {
        emit finishedWithError(500, QString());
        return;
    }
    auto *job = new OcsGovernanceJob(_account);
    // A second start replaces this pointer but leaves the earlier job connected, so both results
    // still arrive through the same signals.
    _runningJob = job;
    connect(job, &OcsJob::jobFinished, this, &GovernanceNetworkJob::jobDone);
    connect(job, &OcsJob::ocsError, this, &GovernanceNetworkJob::finishedWithError);
    job->setPath(requestPath());
    job->setVerb(verb);
    job->start();
    emit started();
}

void TypedGovernanceNetworkJob::setLabelType(Governance::LabelType labelType)
{
    Governance::assignIfChanged(this, _labelType, labelType, &TypedGovernanceNetworkJob::labelTypeChanged);
}

bool TypedGovernanceNetworkJob::isValid() const
{
    return GovernanceNetworkJob::isValid() && _labelType != Governance::LabelType::InvalidLabelType;
}

QString TypedGovernanceNetworkJob::labelTypeSegment(Capitalization capitalization) const
{
    const bool up = capitalization == Capitalization::UpCase;
    // Legal hold is spelled "hold" in the path, unlike its enumerator.
    switch (_labelType) {
    case Governance::LabelType::Sensitivity:
        return up ? QStringLiteral("SENSITIVITY") : QStringLiteral("sensitivity");
    case Governance::LabelType::Retention:
        return up ? QStringLiteral("RETENTION") : QStringLiteral("retention");
    case Governance::LabelType::LegalHold:
        return up ? QStringLiteral("HOLD") : QStringLiteral("hold");
    case Governance::LabelType::InvalidLabelType:
        return QStringLiteral("invalid");
    }
    return {};
}

void TypedWithLabelIdGovernanceNetworkJob::setLabelId(const QString &labelId)
{
    Governance::assignIfChanged(this, _labelId, labelId, &TypedWithLabelIdGovernanceNetworkJob::labelIdChanged);
}

bool TypedWithLabelIdGovernanceNetworkJob::isValid() const
{
    return TypedGovernanceNetworkJob::isValid() && !_labelId.isEmpty();
}

QString TypedWithLabelIdGovernanceNetworkJob::requestPath() const
{
    // Entity 4711 with sensitivity label 7 gives
    // "/ocs/v2.php/apps/governance/v1/labels/FILES/4711/SENSITIVITY/7"; assigning and removing
    // share this path and differ in the verb.
    return basePath() + QLatin1Char('/') + labelTypeSegment(Capitalization::UpCase) + QLatin1Char('/') + segment(_labelId);
}

void GetGovernanceLabels::start()
{
    sendRequest("GET");
}

void GetGovernanceLabels::start(const QString &entityId)
{
    // The id stays in the object, so a later start without arguments asks for the same entity
    // again.
    setEntityId(entityId);
    start();
}

QString GetGovernanceLabels::requestPath() const
{
    return basePath();
}

void GetAvailableGovernanceLabels::start()
{
    sendRequest("GET");
}

void GetAvailableGovernanceLabels::start(Governance::LabelType labelType, const QString &entityId)
{
    // Both values must be in place before start, since isValid and requestPath read them from the
    // members.
    setLabelType(labelType);
    setEntityId(entityId);
    start();
}

QString GetAvailableGovernanceLabels::requestPath() const
{
    // The list of choices uses the lower-case type, for example
    // ".../FILES/4711/sensitivity/available".
    return basePath() + QLatin1Char('/') + labelTypeSegment(Capitalization::LowCase) + QStringLiteral("/available");
}

void ApplyGovernanceLabel::start()
{
    sendRequest("POST");
}

void ApplyGovernanceLabel::start(const QString &labelId)
{
    setLabelId(labelId);
    start();
}

void DeleteGovernanceLabel::start()
{
    sendRequest("DELETE");
}

void DeleteGovernanceLabel::start(const QString &labelId)
{
    setLabelId(labelId);
    start();
}

}
