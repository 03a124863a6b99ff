#pragma once
// The development server of the journey: the halvik-devserver program on
// loopback TLS with a throw-away CA, and what happens on the server's side
// meanwhile (another device changing files, the user's browser granting a
// login, a look at the shares) as plain HTTP requests of the test's own.

#include "testutils/testutils.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtTest/QSignalSpy>

namespace Journey {

constexpr char user[] = "alice";
constexpr char password[] = "alice-journey-secret";

// The machine trusts the server's CA, as one would after installing it.
inline bool trustCa(const QString &caFile)
{
    const auto cas = QSslCertificate::fromPath(caFile);
    if (cas.isEmpty()) {
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(cas);
    QSslConfiguration::setDefaultConfiguration(tls);
    return true;
}

// The server program; its address and CA come from its first lines.
class ServerProcess
{
public:
    QProcess process;
    QString base; // https://…:<port>
    QString caFile;

    bool start(const QString &tlsFolder, const QString &usersFile)
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(TestUtils::binaryDir() + QStringLiteral("/halvik-devserver"),
            {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--tls-generate"), tlsFolder, QStringLiteral("--users-file"), usersFile,
                QStringLiteral("--quiet")});
        QByteArray banner;
        while (!banner.contains("halvik-devserver listening on ") || !banner.endsWith('\n')) {
            if (!process.waitForReadyRead(30000)) {
                return false;
            }
            banner += process.readAllStandardOutput();
        }
        for (const QByteArray &line : banner.split('\n')) {
            if (line.startsWith("test CA certificate: ")) {
                caFile = QString::fromLocal8Bit(line.mid(21).trimmed());
            } else if (line.startsWith("halvik-devserver listening on ")) {
                base = QString::fromLatin1(line.mid(30).split(' ').first());
            }
        }
        return base.startsWith(QStringLiteral("https://")) && !caFile.isEmpty();
    }

    ~ServerProcess()
    {
        process.terminate();
        process.waitForFinished(10000);
    }
};

struct Answer
{
    int status = 0;
    QByteArray body;
};

// Requests as alice with her password, from outside the program.
class ServerSide
{
public:
    explicit ServerSide(const QString &base)
        : _base(base)
    {
    }

    Answer send(const QByteArray &verb, const QString &path, const QByteArray &body = {}, const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        QNetworkRequest request(QUrl(_base + path));
        request.setRawHeader("Authorization", "Basic " + QByteArray(user).append(':').append(password).toBase64());
        for (const auto &header : headers) {
            request.setRawHeader(header.first, header.second);
        }
        QNetworkReply *reply = _nam.sendCustomRequest(request, verb, body);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished() && !finished.wait(30000)) {
            reply->abort();
        }
        Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
        reply->deleteLater();
        return answer;
    }

    static QString dav(const QString &path) { return QStringLiteral("/remote.php/dav/files/%1/%2").arg(QLatin1String(user), path); }

    bool mkcol(const QString &path) { return send("MKCOL", dav(path)).status == 201; }
    bool put(const QString &path, const QByteArray &data)
    {
        const int status = send("PUT", dav(path), data).status;
        return status == 201 || status == 204;
    }
    QByteArray get(const QString &path)
    {
        const Answer answer = send("GET", dav(path));
        return answer.status == 200 ? answer.body : QByteArray("<status %1>").replace("%1", QByteArray::number(answer.status));
    }

    // The user's browser on the login page: logged in there, access granted.
    bool openLoginPage(const QUrl &page) { return send("GET", page.path()).status == 200; }

    // The public links the server has for the file.
    QStringList linkShares(const QString &path)
    {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("path"), QLatin1Char('/') + path);
        query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
        const Answer answer = send("GET", QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares?") + query.toString(QUrl::FullyEncoded), {},
            {{"OCS-APIRequest", "true"}});
        QStringList links;
        const QJsonArray data = QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
        for (const auto &share : data) {
            if (share.toObject().value(QStringLiteral("share_type")).toInt() == 3) {
                links.append(share.toObject().value(QStringLiteral("url")).toString());
            }
        }
        return links;
    }

private:
    QString _base;
    QNetworkAccessManager _nam;
};

}
