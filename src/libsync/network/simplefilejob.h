/*
 * The delete jobs differ from their base in how start() builds the request; sending and the
 * closing signal come from SimpleFileJob. Options of a DeleteJob are read once in start(), so they
 * have to be set before it.
 */
#pragma once
// Requests on one WebDAV path without parsing of their own: SimpleFileJob
// (any verb, logged), DeleteJob (the WebDAV DELETE with folder token and
// skip-trash-bin) and DeleteApiJob (a DELETE marked as an OCS request).

#include "libsync/network/abstractnetworkjob.h"

#include <QtCore/QMap>

namespace FRW {

class REZIVIROR_EXPORT SimpleFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit SimpleFileJob(AccountPtr account, const QString &path, QObject *parent = nullptr);

    // Resolves path() with makeDavUrl() and forwards to the overload below, which takes the
    // address as given.
    QNetworkReply *startRequest(const QByteArray &verb, QNetworkRequest request = QNetworkRequest(), QIODevice *requestBody = nullptr);
    QNetworkReply *startRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request = QNetworkRequest(),
        QIODevice *requestBody = nullptr);

signals:
    // Carries the job's own reply, whether it succeeded or failed, unless a subclass's finished()
    // decides otherwise.
    void finishedSignal(QNetworkReply *reply);

protected:
    bool finished() override;

private:
    QByteArray _verb;
};

class REZIVIROR_EXPORT DeleteJob : public SimpleFileJob
{
    Q_OBJECT
public:
    explicit DeleteJob(AccountPtr account, const QString &path, const QMap<QByteArray, QByteArray> &headers, QObject *parent = nullptr);
    explicit DeleteJob(AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &headers, QObject *parent = nullptr);

    void start() override;

    QByteArray folderToken() const { return _folderToken; }
    void setFolderToken(const QByteArray &folderToken) { _folderToken = folderToken; }

    bool skipTrashbin() const { return _skipTrashbin; }
    void setSkipTrashbin(bool skip) { _skipTrashbin = skip; }

private:
    QMap<QByteArray, QByteArray> _headers;
    // Valid only when the job was made with an address; start() then uses it instead of path().
    QUrl _url;
    QByteArray _folderToken;
    bool _skipTrashbin = false;
};

class REZIVIROR_EXPORT DeleteApiJob : public SimpleFileJob
{
    Q_OBJECT
public:
    explicit DeleteApiJob(AccountPtr account, const QString &path, QObject *parent = nullptr);

    void start() override;

signals:
    // Emitted once per finished(), before finishedSignal on success; httpCode is 0 when no HTTP
    // status arrived.
    void result(int httpCode);

private:
    bool finished() override;
};

}
