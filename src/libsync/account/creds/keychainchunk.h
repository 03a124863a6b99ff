#pragma once
// Keychain values of up to 20480 bytes stored as a series of entries of at
// most 2048 bytes each (some keychains limit the size of one entry), read and
// deleted as one value. Asynchronous (start() and finished) or blocking (exec()).

#include "libsync/reziviorlib.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "libsync/config/keychainaccess.h"

namespace FRW {

class Account;

namespace KeychainChunk {

    // Chunk size in bytes, and the most chunks one value may have.
    constexpr int ChunkSize = 2048;
    constexpr int MaxChunks = 10;

    class REZIVIROR_EXPORT Job : public QObject
    {
        Q_OBJECT

    public:
        explicit Job(QObject *parent = nullptr);
        ~Job() override;

        QKeychain::Error error() const { return _error; }
        QString errorString() const { return _errorString; }

        QByteArray binaryData() const { return _chunkBuffer; }
        QString textData() const { return QString::fromUtf8(_chunkBuffer); }

        bool insecureFallback() const { return _insecureFallback; }
        bool autoDelete() const { return _autoDelete; }
        void setAutoDelete(bool autoDelete) { _autoDelete = autoDelete; }

        void setAppName(const QString &appName) { _appName = appName; }
        void setEntryNotFoundExpected(bool expected) { _entryNotFoundExpected = expected; }

    signals:
        // Emitted once, right after the subclass's finished signal.
        void jobDone();

    protected:
        void jobKeyPrependAppName(QString &key);
        // Keeps what the entry names need of the account: a job may outlive it.
        void rememberAccount(Account *account);
        // The entry name of one chunk.
        QString chunkKey(int chunk, bool withAccountId, const QString &appName) const;
        // Emits finished through the subclass, then deletes itself when asked to.
        void finish();
        virtual void emitFinished() = 0;
        // Runs the local event loop until finished; true when there was no error.
        bool waitForFinished();

        QString _serviceName;
        Account *_account = nullptr;
        QString _accountUrl;
        QString _accountId;
        QString _key;
        QString _appName;
        bool _insecureFallback = false;
        bool _autoDelete = true;
        bool _keychainMigration = false;
        bool _entryNotFoundExpected = false;

        QKeychain::Error _error = QKeychain::NoError;
        QString _errorString;

        int _chunkCount = 0;
        QByteArray _chunkBuffer;

        bool _finished = false;
    };

    // Writes a value. A value longer than 20480 bytes is refused with an error
    // and nothing is written. Entries of an earlier, longer value under the
    // same key are deleted, so a read returns exactly this value.
    class REZIVIROR_EXPORT WriteJob : public KeychainChunk::Job
    {
        Q_OBJECT

    public:
        WriteJob(Account *account, const QString &key, const QByteArray &data, QObject *parent = nullptr);
        WriteJob(const QString &key, const QByteArray &data, QObject *parent = nullptr);

        void start();
        bool exec();

    signals:
        void finished(FRW::KeychainChunk::WriteJob *incomingJob);

    private slots:
        void slotWriteJobDone(KeychainAccess::Job *incomingJob);
        void slotDeleteStaleJobDone(KeychainAccess::Job *incomingJob);

    private:
        void emitFinished() override { emit finished(this); }
        void deleteStaleChunk();
        int _staleChunk = 0;
    };

    class REZIVIROR_EXPORT ReadJob : public KeychainChunk::Job
    {
        Q_OBJECT

    public:
        ReadJob(Account *account, const QString &key, bool keychainMigration, QObject *parent = nullptr);
        ReadJob(const QString &key, QObject *parent = nullptr);

        void start();
        bool exec();

    signals:
        void finished(FRW::KeychainChunk::ReadJob *incomingJob);

    private slots:
        void slotReadJobDone(KeychainAccess::Job *incomingJob);

    private:
        void emitFinished() override { emit finished(this); }
        void startChunkRead();
    };

    class REZIVIROR_EXPORT DeleteJob : public KeychainChunk::Job
    {
        Q_OBJECT

    public:
        DeleteJob(Account *account, const QString &key, bool keychainMigration, QObject *parent = nullptr);
        DeleteJob(const QString &key, QObject *parent = nullptr);

        void start();
        bool exec();

    signals:
        void finished(FRW::KeychainChunk::DeleteJob *incomingJob);

    private slots:
        void slotDeleteJobDone(KeychainAccess::Job *incomingJob);

    private:
        void emitFinished() override { emit finished(this); }
        void startChunkDelete();
    };

}
}
