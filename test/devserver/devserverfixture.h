#pragma once
// Small helpers for the development server's own tests: a server with two
// users, and requests sent and waited for through any access manager.

#include "devserver/accessmanager.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"

#include <QtCore/QBuffer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <memory>

namespace DevServerTest {

struct Answer
{
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QHash<QByteArray, QByteArray> headers; // lower-case names

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

inline QByteArray basic(const QByteArray &user, const QByteArray &secret)
{
    return "Basic " + QByteArray(user + ':' + secret).toBase64();
}

// Sends one request and waits for its end (at most 20 s, then the test fails on the empty answer).
inline Answer send(QNetworkAccessManager &nam, const QByteArray &verb, const QUrl &url,
    const QList<QPair<QByteArray, QByteArray>> &headers = {}, const QByteArray &body = QByteArray())
{
    QNetworkRequest request(url);
    for (const auto &h : headers) {
        request.setRawHeader(h.first, h.second);
    }
    auto *buffer = new QBuffer;
    buffer->setData(body);
    buffer->open(QIODevice::ReadOnly);
    QNetworkReply *reply = nam.sendCustomRequest(request, verb, buffer);
    buffer->setParent(reply);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) {
        loop.exec();
    }
    Answer a;
    a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    a.error = reply->error();
    a.body = reply->readAll();
    for (const auto &pair : reply->rawHeaderPairs()) {
        a.headers.insert(pair.first.toLower(), pair.second);
    }
    delete reply;
    return a;
}

// A server in memory with the users alice and bob, reached in process.
struct InProcess
{
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    DevServer::AccessManager nam{&server};
    const QByteArray aliceAuth = basic("alice", "alice-secret");

    InProcess()
    {
        model.addUser(QStringLiteral("alice"), QStringLiteral("alice-secret"), QStringLiteral("Alice A."));
        model.addUser(QStringLiteral("bob"), QStringLiteral("bob-secret"));
    }

    static QUrl url(const QString &path) { return QUrl(QStringLiteral("http://devserver.test") + path); }
    static QUrl dav(const QString &encodedPath)
    {
        return QUrl::fromEncoded("http://devserver.test/remote.php/dav/files/alice/" + encodedPath.toUtf8());
    }

    Answer alice(const QByteArray &verb, const QUrl &url, QList<QPair<QByteArray, QByteArray>> headers = {}, const QByteArray &body = {})
    {
        headers.append({"Authorization", aliceAuth});
        return send(nam, verb, url, headers, body);
    }
};

}
