#pragma once
// Read, write and delete jobs on the system keychain, carried out by QtKeychain.

#include "libsync/reziviorlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

class QSettings;

// The error codes are QtKeychain's, so callers compare results exactly as on
// QtKeychain's own jobs.
#include <qt6keychain/keychain.h>

namespace FRW {

namespace KeychainAccess {

    using Error = QKeychain::Error;

    // One keychain operation.
    struct Request
    {
        enum class Kind { Read, Write, Delete };
        Kind kind = Kind::Read;
        QString service;
        QString key;
        QByteArray data;
        // Written as text rather than binary data: some keychains store the two differently.
        bool text = false;
        bool insecureFallback = false;
        // Where the insecure fallback keeps values; not owned.
        QSettings *settings = nullptr;
    };

    // A job's outcome: data is what a read found.
    struct Outcome
    {
        Error error = QKeychain::NoError;
        QString errorString;
        QByteArray data;
    };

    // The jobs mirror QtKeychain's: configure, start(), then finished(job) once,
    // on the event loop, never from within start(). The job deletes itself after
    // finished unless autoDelete is off; deleting it earlier drops the operation's
    // result (a queued operation is then not carried out).
    class REZIVIROR_EXPORT Job : public QObject
    {
        Q_OBJECT

    public:
        ~Job() override;

        void start();

        QString service() const { return _request.service; }
        QString key() const { return _request.key; }
        void setKey(const QString &key) { _request.key = key; }
        bool insecureFallback() const { return _request.insecureFallback; }
        void setInsecureFallback(bool insecureFallback) { _request.insecureFallback = insecureFallback; }
        // Not owned; must outlive the job's operation (a child of the job does).
        QSettings *settings() const { return _request.settings; }
        void setSettings(QSettings *settings) { _request.settings = settings; }
        bool autoDelete() const { return _autoDelete; }
        void setAutoDelete(bool autoDelete) { _autoDelete = autoDelete; }

        Error error() const { return _outcome.error; }
        QString errorString() const { return _outcome.errorString; }

    signals:
        void finished(FRW::KeychainAccess::Job *job);

    protected:
        Job(Request::Kind kind, const QString &service, QObject *parent);

        Request _request;
        Outcome _outcome;

    private:
        void complete(const Outcome &outcome);

        bool _autoDelete = true;
    };

    class REZIVIROR_EXPORT ReadPasswordJob : public Job
    {
        Q_OBJECT

    public:
        explicit ReadPasswordJob(const QString &service, QObject *parent = nullptr);

        QByteArray binaryData() const { return _outcome.data; }
        QString textData() const { return QString::fromUtf8(_outcome.data); }
    };

    class REZIVIROR_EXPORT WritePasswordJob : public Job
    {
        Q_OBJECT

    public:
        explicit WritePasswordJob(const QString &service, QObject *parent = nullptr);

        void setBinaryData(const QByteArray &data);
        void setTextData(const QString &data);
    };

    class REZIVIROR_EXPORT DeletePasswordJob : public Job
    {
        Q_OBJECT

    public:
        explicit DeletePasswordJob(const QString &service, QObject *parent = nullptr);
    };

}
}
