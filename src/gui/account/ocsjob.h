#pragma once
// One request to the server's OCS API in its JSON form. A subclass sets the
// verb, the path, form parameters and extra headers; the envelope's status
// code decides between a success and an error signal.

#include "libsync/network/abstractnetworkjob.h"

#include <QtCore/QHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QList>
#include <QtNetwork/QNetworkRequest>

namespace FRW {

class OcsJob : public AbstractNetworkJob
{
    Q_OBJECT

public:
    void setVerb(const QByteArray &verb) { _verb = verb; }
    // Inserts or replaces one parameter. GET sends them in the query, POST
    // and PUT as a form body, other verbs not at all.
    void addParam(const QString &name, const QString &value) { _params.insert(name, value); }
    // A raw header for the request; only before the job starts.
    void setRequestHeader(const QByteArray &name, const QByteArray &value) { _request.setRawHeader(name, value); }
    // The path becomes path + "/" + id.
    void appendPath(const QString &id);
    // The path is already percent-encoded: an encoded "/" stays inside its segment.
    void setPathIsEncoded(bool encoded) { _pathIsEncoded = encoded; }
    // Accepts one more OCS status code as success (100, 200 and 304 are).
    void addPassStatusCode(int code) { _passStatusCodes.append(code); }

    // The OCS status code of a parsed reply (0 without one); its message goes to message.
    static int getJsonReturnCode(const QJsonDocument &json, QString &message);

signals:
    void jobFinished(const QJsonDocument &reply, int statusCode);
    void ocsError(int statusCode, const QString &message);
    void etagResponseHeaderReceived(const QByteArray &value, int statusCode);

protected:
    explicit OcsJob(AccountPtr account);

protected slots:
    void start() override;

private:
    bool finished() override;
    // The parameters as "name=value" pairs joined with "&", both percent-encoded.
    QByteArray encodedParams() const;
    // The parameters for a log line, password values masked.
    QHash<QString, QString> loggableParams() const;

    QByteArray _verb;
    QHash<QString, QString> _params;
    QList<int> _passStatusCodes;
    QNetworkRequest _request;
    bool _pathIsEncoded = false;
};

// The server's navigation apps (the web apps of its top bar), with absolute URLs.
class OcsNavigationAppsJob : public OcsJob
{
    Q_OBJECT

public:
    explicit OcsNavigationAppsJob(AccountPtr account);

    void requestApps();

signals:
    void appsJobFinished(const QJsonDocument &reply, int statusCode);

private slots:
    void jobDone(const QJsonDocument &reply, int statusCode);
};

}
