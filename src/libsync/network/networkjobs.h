#pragma once
// The WebDAV jobs about one resource (PROPFIND, PROPPATCH, MKCOL, HEAD, the
// ETag request), the server probes (status.php, the cost-free URL, the
// authentication type), the general-purpose SimpleNetworkJob and the private
// link look-up.

#include "libsync/network/abstractnetworkjob.h"
#include "libsync/network/httpresult.h"
#include "libsync/network/lscoljob.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonObject>
#include <QtCore/QVariantMap>

#include <functional>

namespace FRW {

// PROPFIND of depth 0 for chosen properties; reports a map from local name to value.
class REZIVIROR_EXPORT PropfindJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit PropfindJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

    void setProperties(QList<QByteArray> properties) { _properties = properties; }
    QList<QByteArray> properties() const { return _properties; }

    // The depth-0 PROPFIND body for a property list.
    static QByteArray propfindBody(const QList<QByteArray> &properties);

signals:
    void result(const QVariantMap &values);
    void finishedWithError(QNetworkReply *reply = nullptr);

private:
    bool finished() override;

    QList<QByteArray> _properties;
};

// PROPPATCH setting properties to raw XML values.
class REZIVIROR_EXPORT ProppatchJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit ProppatchJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

    void setProperties(QMap<QByteArray, QByteArray> properties) { _properties = properties; }
    QMap<QByteArray, QByteArray> properties() const { return _properties; }

    static QByteArray proppatchBody(const QMap<QByteArray, QByteArray> &properties);

signals:
    void success();
    void finishedWithError();

private:
    bool finished() override;

    QMap<QByteArray, QByteArray> _properties;
};

class REZIVIROR_EXPORT MkColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit MkColJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    explicit MkColJob(AccountPtr account, const QString &path, const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent = nullptr);
    explicit MkColJob(AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent = nullptr);
    void start() override;

signals:
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

private:
    bool finished() override;

    QUrl _url;
    QMap<QByteArray, QByteArray> _extraHeaders;
};

// HEAD of a path relative to the account URL; the caller reads the reply.
class REZIVIROR_EXPORT EntityExistsJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit EntityExistsJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

signals:
    void exists(QNetworkReply *reply);

private:
    bool finished() override;
};

class REZIVIROR_EXPORT RequestEtagJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit RequestEtagJob(AccountPtr account, const QString &path, QObject *parent = nullptr);
    void start() override;

signals:
    void etagRetrieved(const QByteArray &etag, const QDateTime &time);
    void finishedWithResult(const FRW::HttpResult<QByteArray> &result);

private:
    bool finished() override;
};

// Any verb to any URL; the finished reply goes to the caller.
class REZIVIROR_EXPORT SimpleNetworkJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit SimpleNetworkJob(AccountPtr account, QObject *parent = nullptr);

    QNetworkReply *startRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request = QNetworkRequest(),
        QIODevice *requestBody = nullptr);

signals:
    void finishedSignal(QNetworkReply *reply);

private:
    bool finished() override;
};

// Asks "status.php" whether a server answers at the account URL.
class REZIVIROR_EXPORT CheckServerJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit CheckServerJob(AccountPtr account, QObject *parent = nullptr);
    void start() override;

    static QString version(const QJsonObject &info);
    static QString versionString(const QJsonObject &info);
    static bool installed(const QJsonObject &info);

signals:
    void instanceFound(const QUrl &url, const QJsonObject &info);
    void instanceNotFound(QNetworkReply *reply);
    void timeout(const QUrl &url);
    // status.php moved permanently to another origin. The server URL is not
    // changed for that: moving an account elsewhere needs the user's consent.
    void permanentRedirectToOtherOrigin(const QUrl &proposedServerUrl);

private:
    bool finished() override;
    void onTimedOut() override;

private slots:
    virtual void metaDataChangedSlot();
    virtual void encryptedSlot();
    void slotRedirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);

private:
    bool _triedSubfolder = false;
    QUrl _serverUrl;
    int _permanentRedirectCount = 0;
};

// GET of "/index.php/204" without following redirects; reports the status.
class REZIVIROR_EXPORT CheckRedirectCostFreeUrlJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit CheckRedirectCostFreeUrlJob(const AccountPtr &account, QObject *parent = nullptr);
    void start() override;

signals:
    void jobFinished(int statusCode);
    void timeout(const QUrl &url);

private:
    bool finished() override;
    void onTimedOut() override;
};

// Two unauthenticated probes decide between password and browser login.
class REZIVIROR_EXPORT DetermineAuthTypeJob : public QObject
{
    Q_OBJECT
public:
    enum AuthType {
        NoAuthType = 0,
        Basic = 1,
        LoginFlowV2 = 2,
    };
    Q_ENUM(AuthType)

    explicit DetermineAuthTypeJob(AccountPtr account, QObject *parent = nullptr);
    void start();

signals:
    void authType(FRW::DetermineAuthTypeJob::AuthType);

private:
    void checkAllDone();

    AccountPtr _account;
    AuthType _getProbeResult = NoAuthType;
    AuthType _propfindProbeResult = NoAuthType;
    bool _getProbeDone = false;
    bool _propfindProbeDone = false;
};

// Calls targetFun once, later, with the shareable link of a file (the
// server's private link, else the old-style link of its numeric file id).
REZIVIROR_EXPORT void fetchPrivateLinkUrl(AccountPtr account, const QString &remotePath, const QByteArray &numericFileId,
    QObject *target, std::function<void(const QString &url)> targetFun);

}

Q_DECLARE_METATYPE(FRW::HttpResult<QByteArray>)
