#pragma once
// The server's end-to-end encryption API: lock and unlock an encrypted folder,
// fetch, store, update and delete its metadata, set or clear its encrypted flag,
// and the three key requests (sign a certificate request, store the public key,
// store the wrapped private key).
//
// The lock token is the server's proof that this client holds a folder's lock.
// It always travels as the "e2e-token" header, never in a URL. While a folder
// is locked the journal keeps the token wrapped with the user's own certificate,
// so that a lock left behind by an interrupted run can be lifted later.

#include "libsync/network/abstractnetworkjob.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QPointer>

namespace FRW {

class SyncJournalDb;

// Percent-encodes every byte outside A-Z, a-z, 0-9, "-", ".", "_" and "~".
REZIVIROR_EXPORT QByteArray e2eFormValue(const QByteArray &value);

class REZIVIROR_EXPORT LockEncryptFolderApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    LockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &folderId, SyncJournalDb *journal, QObject *parent = nullptr);

    // The metadata counter sent with the lock (API 2 only); 0 sends none.
    void setCounter(quint64 counter) { _counter = counter; }
    [[nodiscard]] quint64 counter() const { return _counter; }

public slots:
    void start() override;

signals:
    void success(const QByteArray &fileId, const QByteArray &token);
    void error(const QByteArray &fileId, int httpErrorCode, const QString &errorMessage);

private:
    bool finished() override;
    // Reports a failure found on the client (status -1) from the event loop.
    void failLater(const QString &message);

    QByteArray _folderId;
    QPointer<SyncJournalDb> _journal;
    quint64 _counter = 0;
    // Left-over locks lifted by this job; bounds the lifting when the server cannot be reached.
    int _liftAttempts = 0;
};

class REZIVIROR_EXPORT UnlockEncryptFolderApiJob : public AbstractNetworkJob
{
    Q_OBJECT
    Q_PROPERTY(bool shouldRollbackMetadataChanges READ shouldRollbackMetadataChanges WRITE setShouldRollbackMetadataChanges)
public:
    UnlockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &folderId, const QByteArray &token,
        SyncJournalDb *journal, QObject *parent = nullptr);

    Q_INVOKABLE void setShouldRollbackMetadataChanges(bool shouldRollbackMetadataChanges);
    [[nodiscard]] Q_INVOKABLE bool shouldRollbackMetadataChanges() const;

    // Lifts every lock that an interrupted run left recorded in the journal: one
    // rolling-back unlock per record, started at once. A record whose token cannot
    // be unwrapped is dropped (the server lets that lock run out). Returns the
    // unlock jobs started; each reports done() as usual.
    static QList<UnlockEncryptFolderApiJob *> liftLeftOverLocks(const AccountPtr &account, SyncJournalDb *journal, QObject *parent = nullptr);

public slots:
    void start() override;

signals:
    void done();
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode, const QString &errorMessage);

private:
    bool finished() override;

    QByteArray _folderId;
    QByteArray _token;
    QPointer<SyncJournalDb> _journal;
    bool _shouldRollbackMetadataChanges = false;
};

class REZIVIROR_EXPORT GetMetadataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    GetMetadataApiJob(const AccountPtr &account, const QByteArray &folderId, QObject *parent = nullptr);

    // The "X-BV-E2EE-SIGNATURE" header of the successful reply (API 2 only).
    [[nodiscard]] const QByteArray &signature() const { return _signature; }

public slots:
    void start() override;

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);
    void error(const QByteArray &fileId, int httpReturnCode);

private:
    bool finished() override;

    QByteArray _folderId;
    QByteArray _signature;
};

// The metadata jobs take the folder's lock token before the metadata, as the
// lock and delete jobs do: all are bytes, and one order keeps a swap out.
class REZIVIROR_EXPORT StoreMetaDataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    StoreMetaDataApiJob(const AccountPtr &account, const QByteArray &folderId, const QByteArray &token,
        const QByteArray &metadata, const QByteArray &signature, QObject *parent = nullptr);

public slots:
    void start() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode);

private:
    bool finished() override;

    QByteArray _folderId;
    QByteArray _token;
    QByteArray _metadata;
    QByteArray _signature;
};

class REZIVIROR_EXPORT UpdateMetadataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    UpdateMetadataApiJob(const AccountPtr &account, const QByteArray &folderId, const QByteArray &token,
        const QByteArray &metadata, const QByteArray &signature, QObject *parent = nullptr);

public slots:
    void start() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode);

private:
    bool finished() override;

    QByteArray _folderId;
    QByteArray _token;
    QByteArray _metadata;
    QByteArray _signature;
};

class REZIVIROR_EXPORT DeleteMetadataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    DeleteMetadataApiJob(const AccountPtr &account, const QByteArray &folderId, const QByteArray &token, QObject *parent = nullptr);

public slots:
    void start() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpErrorCode);

private:
    bool finished() override;

    QByteArray _folderId;
    QByteArray _token;
};

class REZIVIROR_EXPORT SetEncryptionFlagApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    enum class FlagAction {
        Clear = 0,
        Set = 1,
    };
    Q_ENUM(FlagAction)

    SetEncryptionFlagApiJob(const AccountPtr &account, const QByteArray &folderId, FlagAction action, QObject *parent = nullptr);

public slots:
    void start() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode, const QString &errorMessage);

private:
    bool finished() override;

    QByteArray _folderId;
    FlagAction _flagAction = FlagAction::Set;
};

// One form field sent to the key endpoints, the JSON answer handed back: the shape
// the three key requests share. They differ in the verb, the field and whether the
// body is declared as a form.
class REZIVIROR_EXPORT FormFieldApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    struct Form
    {
        QByteArray verb;
        const char *field;
        bool declaredAsForm;
        const char *what; // for the log: "CSR", "public key", "private key"
    };

public slots:
    void start() override;

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);

protected:
    FormFieldApiJob(const AccountPtr &account, const QString &path, const Form &form, QObject *parent);
    void setValue(const QByteArray &value);

private:
    bool finished() override;

    Form _form;
    QByteArray _body; // the whole form body
};

class REZIVIROR_EXPORT SignPublicKeyApiJob : public FormFieldApiJob
{
    Q_OBJECT
public:
    SignPublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    void setCsr(const QByteArray &csr) { setValue(csr); }
};

class REZIVIROR_EXPORT StorePublicKeyApiJob : public FormFieldApiJob
{
    Q_OBJECT
public:
    StorePublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    void setPublicKey(const QByteArray &publicKey) { setValue(publicKey); }
};

class REZIVIROR_EXPORT StorePrivateKeyApiJob : public FormFieldApiJob
{
    Q_OBJECT
public:
    StorePrivateKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    void setPrivateKey(const QByteArray &privateKey) { setValue(privateKey); }
};

}
