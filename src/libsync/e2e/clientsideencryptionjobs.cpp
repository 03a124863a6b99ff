/*
 * Sends the requests of the server's end-to-end encryption API and turns the answers into signals.
 * A job's start() builds a request and passes it to sendRequest and the base class; its finished()
 * reads the HTTP status and emits the outcome. A folder is locked first, and the token from that
 * answer goes into the metadata writes, the metadata delete and the unlock. The lock and unlock
 * jobs also share the journal's record of wrapped tokens: locking writes it, unlocking removes it,
 * and a record found at the start of a lock is lifted before a new lock is asked for.
 */
#include "libsync/e2e/clientsideencryptionjobs.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/e2e/clientsideencryption.h"

#include <QtCore/QBuffer>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QNetworkRequest>

// QtInfoMsg leaves debug output off by default, and a disabled qCDebug does not even evaluate its
// arguments. Code with a needed side effect must not sit inside such a line.
Q_LOGGING_CATEGORY(lcCseJob, "brimvale.sync.networkjob.clientsideencrypt", QtInfoMsg)
Q_LOGGING_CATEGORY(lcKeyApiJob, "brimvale.sync.networkjob.keys", QtInfoMsg)

namespace FRW {

namespace {
    const char e2eTokenHeader[] = "e2e-token";
    const char counterHeader[] = "X-BV-E2EE-COUNTER";
    // Used in both directions: the metadata writes send it, and GetMetadataApiJob reads it from
    // the reply.
    const char signatureHeader[] = "X-BV-E2EE-SIGNATURE";
    const char formContentType[] = "application/x-www-form-urlencoded";

    // Left-over locks a lock job lifts before it gives up: each lifting that got
    // no answer from the server leaves the record, and the next one tries again.
    constexpr int maxLiftAttempts = 3;

    // Returns 0 when there is no reply or the reply carries no HTTP status, as after a failed
    // connection: the missing attribute is an invalid QVariant, which converts to 0.
    // UnlockEncryptFolderApiJob::finished() relies on 0 meaning that the server did not answer.
    int httpStatus(QNetworkReply *reply)
    {
        return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }

    bool isApiVersion2(const AccountPtr &account)
    {
        // A null account counts as not being API 2, so the signature and counter headers are then
        // left out.
        return account && account->capabilities().clientSideEncryptionVersion() >= 2.0;
    }

    // Joins the parts without adding separators: the base URL ends with a slash and resource must
    // bring its own. With "lock/" and the id "42" under API 1 this gives
    // "ocs/v2.php/apps/end_to_end_encryption/api/v1/lock/42", still relative to the server URL.
    QString folderPath(const AccountPtr &account, const char *resource, const QByteArray &folderId)
    {
        return e2eeBaseUrl(account) + QLatin1String(resource) + QString::fromUtf8(folderId);
    }

    // Asks for a JSON answer, which the finished() methods that read a body parse with
    // QJsonDocument; OCS endpoints answer in XML unless told otherwise.
    QUrlQuery jsonFormat()
    {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
        return query;
    }

    QNetworkRequest ocsRequest()
    {
        QNetworkRequest request;
        request.setRawHeader("OCS-APIREQUEST", "true");
        return request;
    }

    // The metadata write of the store and update jobs: the token as a header
    // (never as a query item, so it stays out of URLs and access logs), the
    // signature as a header under API 2.
    QNetworkRequest metadataWriteRequest(const AccountPtr &account, const QByteArray &token, const QByteArray &signature)
    {
        QNetworkRequest request = ocsRequest();
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(formContentType));
        request.setRawHeader(e2eTokenHeader, token);
        if (isApiVersion2(account) && !signature.isEmpty())
            request.setRawHeader(signatureHeader, signature);
        return request;
    }
}

// Form bodies need this because a raw "+" would be read as a space and a raw "&" would start a new
// field. For example, the Base64 text "a+b=" becomes "a%2Bb%3D".
QByteArray e2eFormValue(const QByteArray &value)
{
    // QByteArray::toPercentEncoding leaves exactly the unreserved set alone.
    return value.toPercentEncoding();
}

namespace {
    // Only the value is encoded, so name must be a plain field name. With "metaData" and "a+b="
    // the body is "metaData=a%2Bb%3D".
    QByteArray formBody(const char *name, const QByteArray &value)
    {
        return QByteArray(name) + '=' + e2eFormValue(value);
    }
}

// ---------------------------------------------------------------------------

LockEncryptFolderApiJob::LockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &folderId, SyncJournalDb *journal, QObject *parent)
    : AbstractNetworkJob(account, folderPath(account, "lock/", folderId), parent)
    , _folderId(folderId)
    , _journal(journal)
{
}

// The job is also the timer's context object, so nothing fires if it is destroyed first.
void LockEncryptFolderApiJob::failLater(const QString &message)
{
    // Signals of a job always come from the event loop, after start() returned.
    QTimer::singleShot(0, this, [this, message] {
        emit error(_folderId, -1, message);
        // No request of this job is under way on this path, so no reply will bring it to its end;
        // it has to remove itself.
        deleteLater();
    });
}

// May run several times for one job: once from the caller, then again after each attempt to lift a
// recorded lock. Each run reads the journal afresh, and the lock request goes out only once no
// record is left. Without a journal there is nothing to lift and the request goes out at once.
void LockEncryptFolderApiJob::start()
{
    const QByteArray storedToken = _journal ? _journal->e2EeLockedFolder(_folderId) : QByteArray();
    if (storedToken.isEmpty()) {
        QNetworkRequest request = ocsRequest();
        // The counter goes out only under API 2 and only when set; 0 stands for no counter.
        if (isApiVersion2(account()) && _counter > 0)
            request.setRawHeader(counterHeader, QByteArray::number(_counter));
        // Qt drops the query of a POST that has no body device at all: send an empty one.
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(formContentType));
        auto *emptyBody = new QBuffer;
        emptyBody->open(QIODevice::ReadOnly);
        sendRequest("POST", Utility::concatUrlPath(account()->url(), path(), jsonFormat()), request, emptyBody);
        AbstractNetworkJob::start();
        qCDebug(lcCseJob) << "lock folder started for:" << path() << " for fileId: " << _folderId;
        return;
    }

    qCInfo(lcCseJob) << "lock folder started for:" << path() << " for fileId: " << _folderId
                     << " but we need to first lift the previous lock";
    // If the server never answers, the runs go like this: the first three find 0, 1 and 2 attempts
    // and each starts an unlock that leaves the record in place; the fourth finds 3 and reports
    // the error.
    if (_liftAttempts >= maxLiftAttempts) {
        qCWarning(lcCseJob) << "the previous lock of" << _folderId << "could not be lifted";
        failLater(tr("The previous lock of the encrypted folder could not be lifted."));
        return;
    }
    // Counted before the token is unwrapped, so the direct call of start() further down is bounded
    // too, even if the record could not be deleted.
    ++_liftAttempts;

    auto *e2e = account()->e2e();
    const auto unwrapped = EncryptionHelper::decryptStringAsymmetric(e2e->getCertificateInformation(), e2e->paddingMode(), *e2e, storedToken);
    if (!unwrapped) {
        // The stored token is of no use to anyone now; kept, it would stop every
        // later lock of this folder. Without it the server's lock runs out on its
        // own, and until then the server refuses the new lock, which the caller hears.
        qCWarning(lcCseJob) << "decrypt failed";
        _journal->deleteE2EeLockedFolder(_folderId);
        start();
        return;
    }
    // Two layers of Base64 are involved: decryptStringAsymmetric takes Base64 ciphertext and hands
    // back Base64 plaintext, so the result must be decoded once more before it can serve as the
    // header value.
    const QByteArray token = QByteArray::fromBase64(*unwrapped);
    auto *unlock = new UnlockEncryptFolderApiJob(account(), _folderId, token, _journal, this);
    // Whatever the interrupted run had changed under the old lock is to be discarded, not
    // committed half done.
    unlock->setShouldRollbackMetadataChanges(true);
    // done() comes for a failed unlock as well as a successful one. Connecting to it rather than
    // to success() lets start() decide from the journal whether to lock, try again or give up.
    connect(unlock, &UnlockEncryptFolderApiJob::done, this, &LockEncryptFolderApiJob::start);
    unlock->start();
}

bool LockEncryptFolderApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCWarning(lcCseJob) << "lock folder finished with code" << status << errorString() << " for:" << path()
                            << " for fileId: " << _folderId;
        emit error(_folderId, status, errorString());
        return true;
    }

    const QByteArray body = reply()->readAll();
    const auto json = QJsonDocument::fromJson(body);
    // Reads ocs, then data, then e2e-token. A missing level or a body that is no JSON gives an
    // empty object and in the end an empty token, so the one check below covers all these cases.
    const QByteArray token = json.object()
                                 .value(QStringLiteral("ocs"))
                                 .toObject()
                                 .value(QStringLiteral("data"))
                                 .toObject()
                                 .value(QStringLiteral("e2e-token"))
                                 .toString()
                                 .toUtf8();
    // The 200 arrives with the headers, so the transfer of the body can still fail afterwards; the
    // status alone does not prove a complete answer.
    if (reply()->error() != QNetworkReply::NoError || token.isEmpty()) {
        // The answer broke off (or carried no token): the server may hold a lock now, but
        // without its token it is none of this client's; the server lets it run out.
        qCWarning(lcCseJob) << "lock folder answer without a token for fileId:" << _folderId << reply()->error();
        emit error(_folderId, -1, tr("The lock of the encrypted folder was taken, but its answer was lost."));
        return true;
    }

    auto *e2e = account()->e2e();
    // Without a public key the token cannot be wrapped, and it is not written to the journal in
    // the clear. The caller still gets the lock, but no record of it exists for a later run to
    // lift.
    if (e2e->getPublicKey().isNull()) {
        emit success(_folderId, token);
        return true;
    }

    const auto wrapped = EncryptionHelper::encryptStringAsymmetric(e2e->getCertificateInformation(), e2e->paddingMode(), *e2e, token);
    if (!wrapped) {
        // The server holds the lock now; give it back at once, so that nothing
        // is left locked that the journal does not know about.
        qCWarning(lcCseJob) << "the lock token of" << _folderId << "could not be wrapped for the journal";
        // The new job gets this job's parent, not this job, so it is not destroyed along with it.
        // It gets no journal because no record was written, and it asks for no rollback because
        // the token has been given to nobody who could have written with it.
        auto *unlock = new UnlockEncryptFolderApiJob(account(), _folderId, token, nullptr, parent());
        unlock->start();
        emit error(_folderId, -1, tr("The lock of the encrypted folder could not be kept safely."));
        return true;
    }
    // Recorded before success() is emitted, so the lock can already be found in the journal when
    // the receiver begins to change the folder.
    if (_journal)
        _journal->setE2EeLockedFolder(_folderId, *wrapped);
    emit success(_folderId, token);
    return true;
}

// ---------------------------------------------------------------------------

UnlockEncryptFolderApiJob::UnlockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &folderId, const QByteArray &token,
    SyncJournalDb *journal, QObject *parent)
    : AbstractNetworkJob(account, folderPath(account, "lock/", folderId), parent)
    , _folderId(folderId)
    , _token(token)
    , _journal(journal)
{
}

void UnlockEncryptFolderApiJob::setShouldRollbackMetadataChanges(bool shouldRollbackMetadataChanges)
{
    _shouldRollbackMetadataChanges = shouldRollbackMetadataChanges;
}

bool UnlockEncryptFolderApiJob::shouldRollbackMetadataChanges() const
{
    return _shouldRollbackMetadataChanges;
}

// Does not wait for the answers. The jobs are already running when they are returned, and the
// caller can still connect to them because their signals come from the event loop. The list is
// empty when the account or the journal is null.
QList<UnlockEncryptFolderApiJob *> UnlockEncryptFolderApiJob::liftLeftOverLocks(const AccountPtr &account, SyncJournalDb *journal, QObject *parent)
{
    QList<UnlockEncryptFolderApiJob *> jobs;
    if (!account || !journal)
        return jobs;
    auto *e2e = account->e2e();
    // A copy of the records, so deleting from the journal inside the loop does not disturb the
    // iteration.
    const auto records = journal->e2EeLockedFolders();
    for (const auto &record : records) {
        const auto unwrapped = EncryptionHelper::decryptStringAsymmetric(e2e->getCertificateInformation(), e2e->paddingMode(), *e2e, record.second);
        if (!unwrapped) {
            qCWarning(lcCseJob) << "decrypt failed; dropping the left-over lock record of" << record.first;
            journal->deleteE2EeLockedFolder(record.first);
            // One record that cannot be unwrapped does not keep the others from being lifted.
            continue;
        }
        auto *job = new UnlockEncryptFolderApiJob(account, record.first, QByteArray::fromBase64(*unwrapped), journal, parent);
        job->setShouldRollbackMetadataChanges(true);
        job->start();
        jobs.append(job);
    }
    return jobs;
}

void UnlockEncryptFolderApiJob::start()
{
    QNetworkRequest request = ocsRequest();
    request.setRawHeader(e2eTokenHeader, _token);
    QUrlQuery query;
    // With the flag set the URL ends in "?abort=true", which tells the server to drop the metadata
    // changes made under this lock; otherwise the query stays empty.
    if (_shouldRollbackMetadataChanges)
        query.addQueryItem(QStringLiteral("abort"), QStringLiteral("true"));
    sendRequest("DELETE", Utility::concatUrlPath(account()->url(), path(), query), request);
    AbstractNetworkJob::start();
    qCDebug(lcCseJob) << "unlock folder started for:" << path() << " for fileId: " << _folderId;
}

bool UnlockEncryptFolderApiJob::finished()
{
    const int status = httpStatus(reply());
    qCDebug(lcCseJob) << "unlock folder finished with code" << status << " for:" << path() << " for fileId: " << _folderId;
    // Any answer from the server removes the record, a refusal included, since sending the same
    // token again would not help. Status 0 keeps it: the lock may still stand, and the wrapped
    // token is needed for another try.
    if (status != 0 && _journal)
        _journal->deleteE2EeLockedFolder(_folderId);

    // Must come after the record is removed: a waiting lock job runs start() from within this
    // signal, and it would find the old record and spend another lift attempt on it. done() says
    // nothing of the outcome; success() or error() follows.
    emit done();

    if (status == 200) {
        emit success(_folderId);
    } else {
        qCWarning(lcCseJob) << "error unlocking file" << path() << errorString() << status << "Full Error Log" << reply()->readAll();
        emit error(_folderId, status, errorString());
    }
    return true;
}

// ---------------------------------------------------------------------------

GetMetadataApiJob::GetMetadataApiJob(const AccountPtr &account, const QByteArray &folderId, QObject *parent)
    : AbstractNetworkJob(account, folderPath(account, "meta-data/", folderId), parent)
    , _folderId(folderId)
{
}

void GetMetadataApiJob::start()
{
    sendRequest("GET", Utility::concatUrlPath(account()->url(), path(), jsonFormat()), ocsRequest());
    AbstractNetworkJob::start();
    qCDebug(lcCseJob) << "requesting the metadata for fileId" << _folderId;
}

bool GetMetadataApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCWarning(lcCseJob) << "error requesting the metadata" << path() << errorString() << status;
        emit error(_folderId, status);
        return true;
    }
    // Stored before jsonReceived() is emitted, so a receiver can call signature() from its slot.
    // Under API 1 it stays empty.
    if (isApiVersion2(account()))
        _signature = reply()->rawHeader(signatureHeader);
    const auto json = QJsonDocument::fromJson(reply()->readAll());
    // A body that does not parse arrives as a null document with status 200, so the receiver has
    // to check the document as well as the status.
    emit jsonReceived(json, status);
    return true;
}

// ---------------------------------------------------------------------------

StoreMetaDataApiJob::StoreMetaDataApiJob(const AccountPtr &account, const QByteArray &folderId, const QByteArray &token,
    const QByteArray &metadata, const QByteArray &signature, QObject *parent)
    : AbstractNetworkJob(account, folderPath(account, "meta-data/", folderId), parent)
    , _folderId(folderId)
    , _token(token)
    , _metadata(metadata)
    , _signature(signature)
{
}

// First storage of a folder's metadata, by POST; UpdateMetadataApiJob replaces it by PUT with the
// same headers and body. An empty signature is only logged here, and the request then goes out
// without that header.
void StoreMetaDataApiJob::start()
{
    if (isApiVersion2(account()) && _signature.isEmpty())
        qCWarning(lcCseJob) << "empty signature for" << _folderId;
    // formBody encodes the metadata, so callers pass it unencoded; encoding it beforehand would
    // encode it twice.
    sendRequest("POST", Utility::concatUrlPath(account()->url(), path(), jsonFormat()),
        metadataWriteRequest(account(), _token, _signature), formBody("metaData", _metadata));
    AbstractNetworkJob::start();
}

bool StoreMetaDataApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCWarning(lcCseJob) << "error sending the metadata" << path() << errorString() << status;
        emit error(_folderId, status);
        return true;
    }
    qCDebug(lcCseJob) << "Metadata submitted to the server successfully";
    emit success(_folderId);
    return true;
}

// ---------------------------------------------------------------------------

UpdateMetadataApiJob::UpdateMetadataApiJob(const AccountPtr &account, const QByteArray &folderId, const QByteArray &token,
    const QByteArray &metadata, const QByteArray &signature, QObject *parent)
    : AbstractNetworkJob(account, folderPath(account, "meta-data/", folderId), parent)
    , _folderId(folderId)
    , _token(token)
    , _metadata(metadata)
    , _signature(signature)
{
}

// The token must come from a lock on this folder that is still held, as for the store and delete
// jobs.
void UpdateMetadataApiJob::start()
{
    sendRequest("PUT", Utility::concatUrlPath(account()->url(), path(), jsonFormat()),
        metadataWriteRequest(account(), _token, _signature), formBody("metaData", _metadata));
    AbstractNetworkJob::start();
}

bool UpdateMetadataApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCWarning(lcCseJob) << "error updating the metadata" << path() << errorString() << status;
        emit error(_folderId, status);
        return true;
    }
    qCDebug(lcCseJob) << "Metadata submitted to the server successfully";
    emit success(_folderId);
    return true;
}

// ---------------------------------------------------------------------------

DeleteMetadataApiJob::DeleteMetadataApiJob(const AccountPtr &account, const QByteArray &folderId, const QByteArray &token, QObject *parent)
    : AbstractNetworkJob(account, folderPath(account, "meta-data/", folderId), parent)
    , _folderId(folderId)
    , _token(token)
{
}

void DeleteMetadataApiJob::start()
{
    QNetworkRequest request = ocsRequest();
    request.setRawHeader(e2eTokenHeader, _token);
    // No JSON format is asked for, since the answer's body is used only as text in the log.
    sendRequest("DELETE", Utility::concatUrlPath(account()->url(), path()), request);
    AbstractNetworkJob::start();
}

bool DeleteMetadataApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCWarning(lcCseJob) << "error removing metadata for" << path() << errorString() << status << "Full Error Log" << reply()->readAll();
        emit error(_folderId, status);
        return true;
    }
    emit success(_folderId);
    return true;
}

// ---------------------------------------------------------------------------

SetEncryptionFlagApiJob::SetEncryptionFlagApiJob(const AccountPtr &account, const QByteArray &folderId, FlagAction action, QObject *parent)
    : AbstractNetworkJob(account, folderPath(account, "encrypted/", folderId), parent)
    , _folderId(folderId)
    , _flagAction(action)
{
}

void SetEncryptionFlagApiJob::start()
{
    qCDebug(lcCseJob) << "marking the file with id" << _folderId << "as"
                      << (_flagAction == FlagAction::Set ? "encrypted" : "non-encrypted") << ".";
    // The verb alone carries the flag: PUT sets it and DELETE clears it, both on the same URL and
    // without a body.
    sendRequest(_flagAction == FlagAction::Set ? "PUT" : "DELETE", Utility::concatUrlPath(account()->url(), path()), ocsRequest());
    AbstractNetworkJob::start();
}

bool SetEncryptionFlagApiJob::finished()
{
    const int status = httpStatus(reply());
    // With debug output on, this reads the body to its end, so a later readAll() would return
    // nothing. The result below depends on the status alone.
    qCDebug(lcCseJob) << "Encryption Flag Return" << reply()->readAll();
    if (status == 200) {
        emit success(_folderId);
    } else {
        qCWarning(lcCseJob) << "Setting the encrypted flag failed with" << path() << errorString() << status;
        emit error(_folderId, status, errorString());
    }
    return true;
}

// ---------------------------------------------------------------------------


FormFieldApiJob::FormFieldApiJob(const AccountPtr &account, const QString &path, const Form &form, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _form(form)
{
}

// Replaces the whole body, so a second call overrides the first. It has to be called before
// start(), which sends whatever the body holds at that moment.
void FormFieldApiJob::setValue(const QByteArray &value)
{
    _body = formBody(_form.field, value);
}

void FormFieldApiJob::start()
{
    QNetworkRequest request = ocsRequest();
    if (_form.declaredAsForm)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(formContentType));
    // Only the label of the form is logged, never the value, which keeps key material out of the
    // log.
    qCInfo(lcKeyApiJob) << "Sending the" << _form.what;
    sendRequest(_form.verb, Utility::concatUrlPath(account()->url(), path(), jsonFormat()), request, _body);
    AbstractNetworkJob::start();
}

bool FormFieldApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200)
        qCWarning(lcKeyApiJob) << "Sending" << _form.what << "ended with" << path() << errorString() << status;
    // Emitted for failures too, as this job has no error signal. Receivers must look at the status
    // first: it is 0 when the server did not answer, and the document is null when the body is no
    // JSON.
    emit jsonReceived(QJsonDocument::fromJson(reply()->readAll()), status);
    return true;
}

// The field name and the label are kept as bare pointers when the Form is copied into the job.
// String literals live as long as the program; text from a temporary would leave them dangling.
SignPublicKeyApiJob::SignPublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : FormFieldApiJob(account, path, Form{"POST", "csr", true, "CSR"}, parent)
{
}

// PUT here, while the other two key requests use POST.
StorePublicKeyApiJob::StorePublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : FormFieldApiJob(account, path, Form{"PUT", "publicKey", true, "public key"}, parent)
{
}

// The wrapped private key goes without a declared content type, as the server has always taken it.
StorePrivateKeyApiJob::StorePrivateKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : FormFieldApiJob(account, path, Form{"POST", "privateKey", false, "private key"}, parent)
{
}

}
