/*
 * Spreads one secret over a numbered series of keychain entries, since some keychains limit the
 * size of an entry, and joins them again on reading. A job handles one entry at a time: its
 * finished slot starts the next until the work is done, an error occurs or MaxChunks is reached,
 * and finish() then reports the end. No length is stored, so the first missing entry marks the end
 * of a series; for this reason a writer also deletes what a longer earlier value left behind.
 * start() works asynchronously, while exec() blocks until the job is finished.
 */
#include "libsync/account/creds/keychainchunk.h"

#include "libsync/account/account.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/config/theme.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcKeychainChunk, "brimvale.sync.credentials.keychainchunk", QtInfoMsg)

namespace KeychainChunk {

    // ---- Job ----

    Job::Job(QObject *parent)
        : QObject(parent)
        , _serviceName(Theme::instance()->appName())
        , _appName(QCoreApplication::applicationName())
    {
    }

    Job::~Job()
    {
        _chunkCount = 0;
        _chunkBuffer.fill(0);
        _chunkBuffer.clear();
    }

    void Job::jobKeyPrependAppName(QString &key)
    {
        // Used by the constructors without an account, where chunkKey() takes _key as it stands:
        // with the application name "App", the key "token" becomes "App_token".
        key = _appName + QLatin1Char('_') + key;
    }

    void Job::rememberAccount(Account *account)
    {
        _account = account;
        if (account) {
            // Taken once here, so that all chunks of a job are named from the same URL and id even
            // if the account's URL changes while the job runs.
            _accountUrl = account->url().toString();
            _accountId = account->id();
        }
    }

    QString Job::chunkKey(int chunk, bool withAccountId, const QString &appName) const
    {
        // Chunk 0 has the bare key and later ones a number: "token", "token.1", "token.2". A value
        // that fits into one entry is therefore stored under its plain name.
        const QString name = chunk > 0 ? _key + QLatin1Char('.') + QString::number(chunk) : _key;
        if (!_account) {
            return name;
        }
        return AbstractCredentials::keychainKey(_accountUrl, name, withAccountId ? _accountId : QString(), appName);
    }

    void Job::finish()
    {
        // Set before the signals, because waitForFinished() tests it: a job that ends inside
        // start() emits jobDone() before anyone waits for it, and the loop would never be told to
        // quit.
        _finished = true;
        emitFinished();
        emit jobDone();
        if (_autoDelete) {
            // The deletion waits for an event loop, so exec() further up the stack can still read
            // the error.
            deleteLater();
        }
    }

    bool Job::waitForFinished()
    {
        if (!_finished) {
            // The nested loop handles other events too, so the caller's surroundings may have
            // changed when this returns.
            QEventLoop waitLoop;
            connect(this, &Job::jobDone, &waitLoop, &QEventLoop::quit);
            waitLoop.exec();
        }
        return _error == QKeychain::NoError;
    }

    // ---- WriteJob ----

    WriteJob::WriteJob(Account *account, const QString &key, const QByteArray &data, QObject *parent)
        : Job(parent)
    {
        rememberAccount(account);
        _key = key;
        _chunkBuffer = data;
        _chunkCount = 0;
    }

    WriteJob::WriteJob(const QString &key, const QByteArray &data, QObject *parent)
        : WriteJob(nullptr, key, data, parent)
    {
        jobKeyPrependAppName(_key);
    }

    void WriteJob::start()
    {
        _error = QKeychain::NoError;
        _errorString.clear();
        _finished = false;

        if (_chunkBuffer.size() > ChunkSize * MaxChunks) {
            // Refused whole: a cut value would read back as a different secret.
            _error = QKeychain::OtherError;
            _errorString = tr("The value of %1 bytes is too long for the keychain (at most %2 bytes).").arg(_chunkBuffer.size()).arg(ChunkSize * MaxChunks);
            qCWarning(lcKeychainChunk) << "Refusing to write" << _key << ":" << _errorString;
            _chunkBuffer.clear();
            finish();
            return;
        }
        // Null means that no job has finished yet: the slot skips the error check and starts with
        // chunk 0.
        slotWriteJobDone(nullptr);
    }

    bool WriteJob::exec()
    {
        start();
        const bool ok = waitForFinished();
        if (!ok) {
            qCWarning(lcKeychainChunk) << "WritePasswordJob failed with" << _errorString;
        }
        return ok;
    }

    void WriteJob::slotWriteJobDone(KeychainAccess::Job *incomingJob)
    {
        if (incomingJob) {
            _error = incomingJob->error();
            _errorString = incomingJob->errorString();
            if (_error != QKeychain::NoError) {
                qCWarning(lcKeychainChunk) << "Error while writing" << incomingJob->key() << "chunk" << _errorString;
                // Emptying the buffer leads into the branch below, which finishes with the error
                // and leaves the stale entries alone.
                _chunkBuffer.clear();
            }
            incomingJob->deleteLater();
        }

        if (_chunkBuffer.isEmpty()) {
            if (_error == QKeychain::NoError) {
                // The value is complete; entries a longer earlier value left go now.
                _staleChunk = _chunkCount;
                // After three chunks, numbered 0 to 2, the cleanup begins at 3. An empty value
                // writes nothing and begins at 0, so it removes the stored value altogether.
                deleteStaleChunk();
            } else {
                finish();
            }
            return;
        }

        const QByteArray chunk = _chunkBuffer.left(ChunkSize);
        // What is left waits in the buffer for the next round. A value one byte longer than two
        // full chunks goes out as two full chunks and a last one of a single byte.
        _chunkBuffer = _chunkBuffer.mid(chunk.size());
        const int index = _chunkCount++;

        if (_chunkCount > MaxChunks) {
            qCWarning(lcKeychainChunk) << "Maximum chunk count exceeded while writing chunk" << index << "cutting off after" << MaxChunks << "chunks";
            _chunkBuffer.clear();
            finish();
            return;
        }

        auto *job = new KeychainAccess::WritePasswordJob(_serviceName, this);
        job->setInsecureFallback(_insecureFallback);
        job->setKey(chunkKey(index, true, QString()));
        job->setBinaryData(chunk);
        connect(job, &KeychainAccess::Job::finished, this, &WriteJob::slotWriteJobDone);
        job->start();
    }

    void WriteJob::deleteStaleChunk()
    {
        // Chunk numbers run from 0 to MaxChunks - 1, so a value that fills them all leaves nothing
        // to clean up.
        if (_staleChunk >= MaxChunks) {
            finish();
            return;
        }
        auto *job = new KeychainAccess::DeletePasswordJob(_serviceName, this);
        job->setInsecureFallback(_insecureFallback);
        job->setKey(chunkKey(_staleChunk, true, QString()));
        connect(job, &KeychainAccess::Job::finished, this, &WriteJob::slotDeleteStaleJobDone);
        job->start();
    }

    void WriteJob::slotDeleteStaleJobDone(KeychainAccess::Job *incomingJob)
    {
        // This merely schedules the deletion; the job can still be read below.
        incomingJob->deleteLater();
        const auto error = incomingJob->error();
        if (error == QKeychain::EntryNotFound) {
            // The series ended here: nothing stale is left.
            finish();
            return;
        }
        if (error != QKeychain::NoError) {
            // The new value is written, but a read would append the old tail to it.
            _error = error;
            _errorString = incomingJob->errorString();
            qCWarning(lcKeychainChunk) << "Unable to delete stale chunk" << incomingJob->key() << _errorString;
            finish();
            return;
        }
        // If four chunks are replaced by two, chunks 2 and 3 are deleted, and the missing chunk 4
        // or the MaxChunks limit ends the cleanup.
        ++_staleChunk;
        deleteStaleChunk();
    }

    // ---- ReadJob ----

    ReadJob::ReadJob(Account *account, const QString &key, bool keychainMigration, QObject *parent)
        : Job(parent)
    {
        rememberAccount(account);
        _key = key;
        _keychainMigration = keychainMigration;
        _chunkCount = 0;
        _chunkBuffer.clear();
    }

    ReadJob::ReadJob(const QString &key, QObject *parent)
        : ReadJob(nullptr, key, false, parent)
    {
        jobKeyPrependAppName(_key);
    }

    void ReadJob::start()
    {
        // Everything from an earlier run is reset, so the same job can be started again.
        _chunkCount = 0;
        _chunkBuffer.clear();
        _error = QKeychain::NoError;
        _errorString.clear();
        _finished = false;
        startChunkRead();
    }

    void ReadJob::startChunkRead()
    {
        // Chunk 0 is looked up under the job's application name, the others under the process's.
        const QString appName = _chunkCount == 0 ? _appName : QString();
        auto *job = new KeychainAccess::ReadPasswordJob(_serviceName, this);
        job->setInsecureFallback(_insecureFallback);
        // A migration read leaves out the account id to find entries under the older names.
        // Without an account neither the id nor appName has an effect, as chunkKey() returns the
        // plain name.
        job->setKey(chunkKey(_chunkCount, !_keychainMigration, appName));
        connect(job, &KeychainAccess::Job::finished, this, &ReadJob::slotReadJobDone);
        job->start();
    }

    bool ReadJob::exec()
    {
        start();
        const bool ok = waitForFinished();
        if (!ok) {
            // An error in a later chunk leaves the earlier ones in the buffer; they are dropped so
            // that no cut-off secret is taken for the whole.
            _chunkCount = 0;
            _chunkBuffer.clear();
            if (_error != QKeychain::EntryNotFound) {
                qCWarning(lcKeychainChunk) << "ReadPasswordJob failed with" << _errorString;
            }
        }
        return ok;
    }

    void ReadJob::slotReadJobDone(KeychainAccess::Job *incomingJob)
    {
        auto *readJob = qobject_cast<KeychainAccess::ReadPasswordJob *>(incomingJob);
        const auto error = incomingJob->error();
        if (readJob && error == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
            _chunkBuffer.append(readJob->binaryData());
            _chunkCount++;
            // The end shows only by asking for one more entry: a value of three chunks takes four
            // reads, and the EntryNotFound of the last is not an error because _chunkCount is
            // above 0.
            if (_chunkCount < MaxChunks) {
                startChunkRead();
                incomingJob->deleteLater();
                return;
            }
            qCWarning(lcKeychainChunk) << "Maximum chunk count for" << incomingJob->key() << "reached, ignoring after" << MaxChunks;
        } else if (error != QKeychain::EntryNotFound || _chunkCount == 0) {
            // An entry that exists but is empty also ends up here, with NoError, so it ends the
            // read as a success with the chunks gathered so far.
            _error = error;
            _errorString = incomingJob->errorString();
            // An expected miss is kept out of the log, but it remains an error and exec() still
            // returns false.
            if (!(error == QKeychain::EntryNotFound && _entryNotFoundExpected)) {
                qCWarning(lcKeychainChunk) << "Unable to read" << incomingJob->key() << "chunk" << _chunkCount << _errorString;
            }
        }

        incomingJob->deleteLater();
        finish();
    }

    // ---- DeleteJob ----

    DeleteJob::DeleteJob(Account *account, const QString &key, bool keychainMigration, QObject *parent)
        : Job(parent)
    {
        rememberAccount(account);
        _key = key;
        _keychainMigration = keychainMigration;
        _chunkCount = 0;
    }

    DeleteJob::DeleteJob(const QString &key, QObject *parent)
        : DeleteJob(nullptr, key, false, parent)
    {
        jobKeyPrependAppName(_key);
    }

    void DeleteJob::start()
    {
        _chunkCount = 0;
        _error = QKeychain::NoError;
        _errorString.clear();
        _finished = false;
        startChunkDelete();
    }

    void DeleteJob::startChunkDelete()
    {
        auto *job = new KeychainAccess::DeletePasswordJob(_serviceName, this);
        job->setInsecureFallback(_insecureFallback);
        // Must follow the naming of the read: without the account id for older entries, with it
        // for current ones.
        job->setKey(chunkKey(_chunkCount, !_keychainMigration, QString()));
        connect(job, &KeychainAccess::Job::finished, this, &DeleteJob::slotDeleteJobDone);
        job->start();
    }

    bool DeleteJob::exec()
    {
        start();
        const bool ok = waitForFinished();
        if (!ok) {
            _chunkCount = 0;
            if (_error != QKeychain::EntryNotFound) {
                qCWarning(lcKeychainChunk) << "DeletePasswordJob failed with" << _errorString;
            }
        }
        return ok;
    }

    void DeleteJob::slotDeleteJobDone(KeychainAccess::Job *incomingJob)
    {
        const auto error = incomingJob->error();
        if (error == QKeychain::NoError) {
            // The count serves both as the number of the next chunk and as proof that something
            // was deleted.
            _chunkCount++;
            if (_chunkCount < MaxChunks) {
                startChunkDelete();
                incomingJob->deleteLater();
                return;
            }
            qCWarning(lcKeychainChunk) << "Maximum chunk count for" << incomingJob->key() << "reached, ignoring after" << MaxChunks;
        } else if (error != QKeychain::EntryNotFound || _chunkCount == 0) {
            // A missing chunk 0 means there was nothing to delete and is reported as
            // EntryNotFound; a missing later chunk is the normal end of the series.
            _error = error;
            _errorString = incomingJob->errorString();
            qCWarning(lcKeychainChunk) << "Unable to delete" << incomingJob->key() << "chunk" << _chunkCount << _errorString;
        }

        incomingJob->deleteLater();
        finish();
    }

}
}
