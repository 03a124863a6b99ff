#pragma once
// OCS API calls: SimpleApiJob sends one OCS request and reports its HTTP
// status; JsonApiJob asks for JSON and reports the OCS status code of the
// envelope together with the parsed document.

#include "libsync/network/abstractnetworkjob.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QUrlQuery>

namespace FRW {

class REZIVIROR_EXPORT SimpleApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    enum class Verb : int {
        Get = 0,
        Post = 1,
        Put = 2,
        Delete = 3,
    };

    // The path is relative to the account's server URL ("ocs/v2.php/…").
    explicit SimpleApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    void setBody(const QByteArray &body);
    void setVerb(Verb value) { _verb = value; }
    static Verb stringToVerb(const QString &verb);
    // Replaces the query items as a whole.
    void addQueryParams(const QUrlQuery &params) { _additionalParams = params; }
    void addRawHeader(const QByteArray &headerName, const QByteArray &value) { _request.setRawHeader(headerName, value); }

public slots:
    void start() override;

signals:
    void resultReceived(int statusCode);

protected:
    QByteArray verbToString() const;
    QByteArray &body() { return _body; }
    QUrlQuery &additionalParams() { return _additionalParams; }
    QNetworkRequest &request() { return _request; }

private:
    bool finished() override;

    QByteArray _body;
    QUrlQuery _additionalParams;
    QNetworkRequest _request;
    Verb _verb = Verb::Get;
};

class REZIVIROR_EXPORT JsonApiJob : public SimpleApiJob
{
    Q_OBJECT
public:
    explicit JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    // Serialised as indented JSON; sets the content type "application/json".
    void setBody(const QJsonDocument &body);

public slots:
    void start() override;

signals:
    // statusCode: the HTTP status when the request failed, else the OCS
    // status code of the answer (304 for an empty not-modified answer, 0 when
    // the answer carries none).
    void jsonReceived(const QJsonDocument &json, int statusCode);
    void etagResponseHeaderReceived(const QByteArray &value, int statusCode);

private:
    bool finished() override;
};

}
