/*
 * Signs requests to the account's own server with user name and password, adds a client
 * certificate when one is set, and moves these secrets between memory and the keychain. Reading
 * and writing are chains of asynchronous keychain jobs in which a finished slot starts the next
 * step: certificate data first, the account password last. A read that finds no password entry
 * runs the chain once more under the older names and then stores the result under the current
 * ones. The access manager asks the credentials for their values on every request, so a changed
 * password is used from the next request on.
 */
#include "libsync/account/creds/httpcredentials.h"

#include "common/asserts.h"
#include "libsync/network/abstractnetworkjob.h"
#include "libsync/account/account.h"
#include "libsync/config/configfile.h"
#include "libsync/config/theme.h"

#include <QtCore/QBuffer>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSettings>
#include <QtCore/QTimer>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslConfiguration>

#include "libsync/config/keychainaccess.h"

namespace FRW {

Q_LOGGING_CATEGORY(lcHttpCredentials, "brimvale.sync.credentials.http", QtInfoMsg)

namespace {
    const char userC[] = "user";
    const char clientCertBundleC[] = "clientCertPkcs12";
    const char clientCertPasswordC[] = "_clientCertPassword";
    const char clientCertificatePEMC[] = "_clientCertificatePEM";
    const char clientKeyPEMC[] = "_clientKeyPEM";
    const char authenticationFailedC[] = "ferrow-authentication-failed";
    const char needRetryC[] = "ferrow-need-retry";

    // Every keychain job of these credentials: the application's service name
    // and the settings file for the insecure fallback, owned by the job.
    template <typename JobType>
    JobType *makeJob(bool insecureFallback)
    {
        auto *job = new JobType(Theme::instance()->appName());
        auto settings = ConfigFile::settingsWithGroup(Theme::instance()->appName(), job);
        job->setSettings(settings.release());
        job->setInsecureFallback(insecureFallback);
        return job;
    }
}

HttpCredentialsAccessManager::HttpCredentialsAccessManager(const HttpCredentials *cred, QObject *parent)
    : AccessManager(parent)
    , _cred(cred)
{
}

// The manager may outlive the credentials. _cred is a QPointer and turns null in that case;
// requests then go out without the account's password and certificate instead of reading a deleted
// object.
QNetworkReply *HttpCredentialsAccessManager::createRequest(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest req(request);
    // Credentials go only to the account's own server (scheme, host and port).
    const bool ownOrigin = _cred && _cred->_account && _cred->_account->isOwnOrigin(req.url());

    // The attribute holds back the header alone; the client certificate further down is still
    // attached to such a request.
    if (!req.attribute(AbstractCredentials::DontAddCredentialsAttribute).toBool()) {
        if (_cred && ownOrigin && !_cred->password().isEmpty()) {
            // Basic authentication joins user and password with a colon and encodes the result:
            // "ann" and "pw" become "ann:pw", sent as "Basic YW5uOnB3".
            const QByteArray credHash = QByteArray(_cred->user().toUtf8() + ':' + _cred->password().toUtf8()).toBase64();
            req.setRawHeader("Authorization", "Basic " + credHash);
        } else if (!req.url().password(QUrl::FullyDecoded).isEmpty()) {
            // The request URL carries its own user and password.
            const QByteArray credHash = req.url().userInfo(QUrl::PrettyDecoded).toUtf8().toBase64();
            // This branch does not depend on ownOrigin, because the password comes from the URL
            // and not from the account. For the own server it applies while the account password
            // is empty; otherwise the account's credentials win over those in the URL.
            req.setRawHeader("Authorization", "Basic " + credHash);
        }
    }

    // hasClientCertificate() must hold before the two optionals are dereferenced. Starting from
    // the request's own TLS configuration keeps whatever else the caller has set there.
    if (_cred && ownOrigin && _cred->hasClientCertificate()) {
        QSslConfiguration sslConfiguration = req.sslConfiguration();
        sslConfiguration.setLocalCertificate(*_cred->_clientSslCertificate);
        sslConfiguration.setPrivateKey(*_cred->_clientSslKey);
        req.setSslConfiguration(sslConfiguration);
    }

    return AccessManager::createRequest(op, req, outgoingData);
}

HttpCredentials::HttpCredentials() = default;

// Credentials given in full count as ready, so fetchFromKeychain() emits fetched() without reading
// the keychain. The bundle is unpacked here for use but also kept, because persist() still has to
// store it.
HttpCredentials::HttpCredentials(const QString &user, const QString &password, const QByteArray &clientCertBundle, const QByteArray &clientCertPassword)
    : _user(user)
    , _password(password)
    , _ready(true)
    , _clientCertBundle(clientCertBundle)
    , _clientCertPassword(clientCertPassword)
    , _retryOnKeyChainError(false)
{
    const bool unpacked = unpackClientCertBundle();
    SOFT_ASSERT(unpacked, "pkcs12 client cert bundle passed to HttpCredentials must be valid");
}

QString HttpCredentials::authType() const
{
    return QStringLiteral("http");
}

QString HttpCredentials::user() const
{
    return _user;
}

QString HttpCredentials::password() const
{
    return _password;
}

void HttpCredentials::setAccount(Account *account)
{
    // The base class has to store the account first: fetchUser() dereferences _account.
    AbstractCredentials::setAccount(account);
    if (_user.isEmpty()) {
        fetchUser();
    }
}

QNetworkAccessManager *HttpCredentials::createQNAM() const
{
    auto *qnam = new HttpCredentialsAccessManager(this);
    connect(qnam, &QNetworkAccessManager::authenticationRequired, this, &HttpCredentials::slotAuthentication);
    return qnam;
}

bool HttpCredentials::ready() const
{
    return _ready;
}

QString HttpCredentials::fetchUser()
{
    // A user name given to the constructor stays until the settings hold one:
    // credentials not yet persisted would otherwise lose it.
    const QString stored = _account->credentialSetting(QLatin1String(userC)).toString();
    // With "ann" in memory, an empty setting leaves "ann" in place, while a stored "bob" replaces
    // it.
    if (!stored.isEmpty() || _user.isEmpty()) {
        _user = stored;
    }
    return _user;
}

QString HttpCredentials::keychainKeyFor(const QString &suffix, bool withAccountId) const
{
    // For the user "ann" the suffix "_clientKeyPEM" asks for the entry of "ann_clientKeyPEM", and
    // an empty suffix for the account password. Leaving out the account id gives the older form of
    // the name, which the migration reads.
    return keychainKey(_account->url().toString(), _user + suffix, withAccountId ? _account->id() : QString());
}

// The application name passed in is ignored; the keys are built with the default of keychainKey().
void HttpCredentials::fetchFromKeychain(const QString &)
{
    _wasFetched = true;

    fetchUser();

    if (_ready) {
        emit fetched();
    } else {
        // A new fetch begins with the current names, even if an earlier one had to fall back to
        // the older ones.
        _keychainMigration = false;
        fetchFromKeychainHelper();
    }
}

void HttpCredentials::fetchFromKeychainHelper()
{
    // The settings decide which way the chain goes. With a bundle, just its password is needed
    // from the keychain; without one, certificate and key are read as two PEM entries. Both ways
    // meet again in slotReadPasswordFromKeychain().
    _clientCertBundle = _account->credentialSetting(QLatin1String(clientCertBundleC)).toByteArray();
    if (!_clientCertBundle.isEmpty()) {
        // The bundle password is always stored with the account id.
        auto *job = makeJob<KeychainAccess::ReadPasswordJob>(false);
        job->setKey(keychainKeyFor(QLatin1String(clientCertPasswordC), true));
        connect(job, &KeychainAccess::Job::finished, this, &HttpCredentials::slotReadClientCertPasswordJobDone);
        job->start();
        return;
    }

    auto *job = makeJob<KeychainAccess::ReadPasswordJob>(false);
    job->setKey(keychainKeyFor(QLatin1String(clientCertificatePEMC), !_keychainMigration));
    connect(job, &KeychainAccess::Job::finished, this, &HttpCredentials::slotReadClientCertPEMJobDone);
    job->start();
}

// Starts the removal of the password, key and certificate entries named without an account id. The
// bundle password is not among them, since its name has always contained the id. The results of
// the deletions are not looked at.
void HttpCredentials::deleteOldKeychainEntries()
{
    auto startDeleteJob = [this](const QString &user) {
        auto *job = makeJob<KeychainAccess::DeletePasswordJob>(true);
        job->setKey(keychainKey(_account->url().toString(), user, QString()));
        job->start();
    };

    startDeleteJob(_user);
    startDeleteJob(_user + QLatin1String(clientKeyPEMC));
    startDeleteJob(_user + QLatin1String(clientCertificatePEMC));
}

bool HttpCredentials::keychainUnavailableRetryLater(KeychainAccess::ReadPasswordJob *)
{
    _retryOnKeyChainError = false;
    return false;
}

void HttpCredentials::slotReadClientCertPasswordJobDone(KeychainAccess::Job *job)
{
    auto *readJob = qobject_cast<KeychainAccess::ReadPasswordJob *>(job);
    if (keychainUnavailableRetryLater(readJob)) {
        return;
    }

    if (readJob->error() == QKeychain::NoError) {
        _clientCertPassword = readJob->binaryData();
    } else {
        qCWarning(lcHttpCredentials) << "Could not retrieve client cert password from keychain" << readJob->errorString();
    }

    // A failed read does not end the chain. Unpacking is tried with the password at hand, and the
    // account password is read whatever comes of it, so an account can still log in without its
    // certificate.
    if (!unpackClientCertBundle()) {
        qCWarning(lcHttpCredentials) << "Could not unpack client cert bundle";
    }
    // Certificate and key have been taken out by now. An empty bundle also tells a later persist()
    // that there is no new bundle to store.
    _clientCertBundle.clear();
    _clientCertPassword.clear();

    slotReadPasswordFromKeychain();
}

void HttpCredentials::slotReadClientCertPEMJobDone(KeychainAccess::Job *job)
{
    auto *readJob = qobject_cast<KeychainAccess::ReadPasswordJob *>(job);
    if (keychainUnavailableRetryLater(readJob)) {
        return;
    }

    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const QList<QSslCertificate> sslCertificateList = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
        if (!sslCertificateList.isEmpty()) {
            // PEM data may hold several certificates; the first one is used. If none can be
            // parsed, the optional stays as it was.
            _clientSslCertificate = sslCertificateList.at(0);
        }
    }

    auto *keyJob = makeJob<KeychainAccess::ReadPasswordJob>(false);
    keyJob->setKey(keychainKeyFor(QLatin1String(clientKeyPEMC), !_keychainMigration));
    connect(keyJob, &KeychainAccess::Job::finished, this, &HttpCredentials::slotReadClientKeyPEMJobDone);
    keyJob->start();
}

void HttpCredentials::slotReadClientKeyPEMJobDone(KeychainAccess::Job *job)
{
    auto *readJob = qobject_cast<KeychainAccess::ReadPasswordJob *>(job);
    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const QByteArray clientKeyPEM = readJob->binaryData();
        // QSslKey has to be told the algorithm and yields a null key when it does not match, so
        // the three kinds are tried in turn until one loads. If none does, the optional holds a
        // null key, which is why hasClientCertificate() also tests isNull().
        for (const auto algorithm : {QSsl::Rsa, QSsl::Dsa, QSsl::Ec}) {
            _clientSslKey = QSslKey(clientKeyPEM, algorithm, QSsl::Pem);
            if (!_clientSslKey->isNull()) {
                break;
            }
        }
        if (_clientSslKey->isNull()) {
            qCWarning(lcHttpCredentials) << "Could not load SSL key into Qt!";
        }
    }

    slotReadPasswordFromKeychain();
}

void HttpCredentials::slotReadPasswordFromKeychain()
{
    auto *job = makeJob<KeychainAccess::ReadPasswordJob>(false);
    job->setKey(keychainKeyFor(QString(), !_keychainMigration));
    connect(job, &KeychainAccess::Job::finished, this, &HttpCredentials::slotReadJobDone);
    job->start();
}

bool HttpCredentials::stillValid(QNetworkReply *reply)
{
    // Any other failure, such as a timeout, says nothing about the credentials and counts as
    // valid. A cancelled reply is held against them only with the mark from slotAuthentication();
    // one aborted for another reason is not.
    return ((reply->error() != QNetworkReply::AuthenticationRequiredError)
        // a refused user or password ends the request as cancelled
        && (reply->error() != QNetworkReply::OperationCanceledError || !reply->property(authenticationFailedC).toBool()));
}

void HttpCredentials::slotReadJobDone(KeychainAccess::Job *incoming)
{
    auto *job = qobject_cast<KeychainAccess::ReadPasswordJob *>(incoming);
    const QKeychain::Error error = job->error();

    // Entries written before account ids were part of the names: read them
    // once more under the older names.
    if (!_keychainMigration && error == QKeychain::EntryNotFound) {
        qCWarning(lcHttpCredentials) << "Could not find keychain entries, attempting to read from legacy locations";
        // Set before the restart, so that the second pass builds the older names, and so that
        // another EntryNotFound falls through to the failure handling below instead of looping.
        _keychainMigration = true;
        fetchFromKeychainHelper();
        return;
    }

    _password = job->textData();

    if (_user.isEmpty()) {
        qCWarning(lcHttpCredentials) << "Strange: User is empty!";
    }

    if (!_password.isEmpty() && error == QKeychain::NoError) {
        _fetchErrorString.clear();
        _ready = true;
    } else {
        // A missing entry leaves the error text empty, which lets the user interface tell "no
        // password stored" from a keychain that failed.
        _fetchErrorString = error != QKeychain::EntryNotFound ? job->errorString() : QString();
        _password = QString();
        _ready = false;
    }
    // Sent on failure too; the receiver learns the outcome from ready() and fetchErrorText().
    // _ready is tested again afterwards, so a directly connected slot that invalidates the
    // credentials also stops the migration.
    emit fetched();

    // Found under the older names: store under the current ones, drop the old.
    if (_keychainMigration && _ready) {
        persist();
        deleteOldKeychainEntries();
        qCWarning(lcHttpCredentials) << "Migrated old keychain entries";
    }
}

void HttpCredentials::invalidateToken()
{
    // A second call finds the password already empty and must not overwrite the remembered one
    // with nothing.
    if (!_password.isEmpty()) {
        _previousPassword = _password;
    }
    _password = QString();
    _ready = false;

    fetchUser();

    const QString kck = keychainKeyFor(QString(), true);
    // Without a key there is no entry to delete. The password in memory is gone by this point, but
    // cookies and cached connections stay untouched.
    if (kck.isEmpty()) {
        qCWarning(lcHttpCredentials) << "InvalidateToken: User is empty, bailing out!";
        return;
    }

    // A session cookie could keep the login alive without the password.
    _account->clearCookieJar();

    auto *job = makeJob<KeychainAccess::DeletePasswordJob>(true);
    job->setKey(kck);
    job->start();

    // The connections may still hold the old password. This can run from
    // within the access manager's authentication handling, so the cache is
    // cleared on the next turn of the event loop.
    QTimer::singleShot(0, _account, &Account::clearQNAMCache);
}

void HttpCredentials::forgetSensitiveData()
{
    // The order matters: invalidateToken() copies the password into _previousPassword, so that
    // copy can be cleared only afterwards.
    invalidateToken();
    _previousPassword.clear();
}

void HttpCredentials::persist()
{
    // The names of the keychain entries are built from the user name, so nothing is stored without
    // one.
    if (_user.isEmpty()) {
        return;
    }

    // User and bundle have to be in the settings before wantsAccountSaved asks for the account to
    // be saved.
    _account->setCredentialSetting(QLatin1String(userC), _user);
    if (!_clientCertBundle.isEmpty()) {
        _account->setCredentialSetting(QLatin1String(clientCertBundleC), _clientCertBundle);
    }
    emit _account->wantsAccountSaved(_account->sharedFromThis());

    if (!_clientCertBundle.isEmpty()) {
        // The bundle itself is in the settings; only its password goes to the keychain.
        auto *job = makeJob<KeychainAccess::WritePasswordJob>(false);
        connect(job, &KeychainAccess::Job::finished, this, &HttpCredentials::slotWriteClientCertPasswordJobDone);
        job->setKey(keychainKeyFor(QLatin1String(clientCertPasswordC), true));
        job->setBinaryData(_clientCertPassword);
        job->start();
        // Keeps the next persist() from storing the bundle again. That call then finds it in the
        // settings and goes straight to the account password, while the unpacked certificate and
        // key stay usable in memory.
        _clientCertBundle.clear();
        _clientCertPassword.clear();
    } else if (_account->credentialSetting(QLatin1String(clientCertBundleC)).isNull() && _clientSslCertificate && !_clientSslCertificate->isNull()) {
        // Without a bundle, certificate and key are kept in the keychain as PEM.
        auto *job = makeJob<KeychainAccess::WritePasswordJob>(false);
        // Reached only while the settings hold no bundle. With one there,
        // fetchFromKeychainHelper() would never look at the PEM entries.
        connect(job, &KeychainAccess::Job::finished, this, &HttpCredentials::slotWriteClientCertPEMJobDone);
        job->setKey(keychainKeyFor(QLatin1String(clientCertificatePEMC), true));
        job->setBinaryData(_clientSslCertificate->toPem());
        job->start();
    } else {
        slotWritePasswordToKeychain();
    }
}

void HttpCredentials::slotWriteClientCertPasswordJobDone(KeychainAccess::Job *finishedJob)
{
    if (finishedJob && finishedJob->error() != QKeychain::NoError) {
        qCWarning(lcHttpCredentials) << "Could not write client cert password to credentials" << finishedJob->error() << finishedJob->errorString();
    }
    // An error is logged and the chain goes on, so a certificate that cannot be stored does not
    // cost the user the password as well.
    slotWritePasswordToKeychain();
}

void HttpCredentials::slotWriteClientCertPEMJobDone(KeychainAccess::Job *finishedJob)
{
    if (finishedJob && finishedJob->error() != QKeychain::NoError) {
        qCWarning(lcHttpCredentials) << "Could not write client cert to credentials" << finishedJob->error() << finishedJob->errorString();
    }

    if (_clientSslKey && !_clientSslKey->isNull()) {
        auto *job = makeJob<KeychainAccess::WritePasswordJob>(false);
        connect(job, &KeychainAccess::Job::finished, this, &HttpCredentials::slotWriteClientKeyPEMJobDone);
        job->setKey(keychainKeyFor(QLatin1String(clientKeyPEMC), true));
        job->setBinaryData(_clientSslKey->toPem());
        job->start();
    } else {
        // There is no key to write. Null stands for "no job ran" and makes the slot skip its error
        // check and go on to the password.
        slotWriteClientKeyPEMJobDone(nullptr);
    }
}

void HttpCredentials::slotWriteClientKeyPEMJobDone(KeychainAccess::Job *finishedJob)
{
    if (finishedJob && finishedJob->error() != QKeychain::NoError) {
        qCWarning(lcHttpCredentials) << "Could not write client key to credentials" << finishedJob->error() << finishedJob->errorString();
    }
    slotWritePasswordToKeychain();
}

void HttpCredentials::slotWritePasswordToKeychain()
{
    auto *job = makeJob<KeychainAccess::WritePasswordJob>(false);
    connect(job, &KeychainAccess::Job::finished, this, &HttpCredentials::slotWriteJobDone);
    job->setKey(keychainKeyFor(QString(), true));
    job->setTextData(_password);
    job->start();
}

void HttpCredentials::slotWriteJobDone(KeychainAccess::Job *job)
{
    if (job && job->error() != QKeychain::NoError) {
        qCWarning(lcHttpCredentials) << "Error while writing password" << job->error() << job->errorString();
    }
}

void HttpCredentials::slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator)
{
    Q_UNUSED(authenticator)
    if (!_ready) {
        // Without ready credentials the refusal says nothing about a password, so the reply stays
        // unmarked.
        return;
    }
    // The header we sent was refused; the authenticator stays empty so the
    // request ends, and the reply is marked for stillValid().
    qCWarning(lcHttpCredentials) << "Stop request: Authentication failed for " << AccessManager::urlForLog(reply->url());
    reply->setProperty(authenticationFailedC, true);
}

bool HttpCredentials::retryIfNeeded(AbstractNetworkJob *job)
{
    // A missing job or reply counts as "no retry". True tells the caller that the job has been
    // started again.
    QNetworkReply *reply = job ? job->reply() : nullptr;
    if (!reply || !reply->property(needRetryC).toBool()) {
        return false;
    }
    job->retry();
    return true;
}

bool HttpCredentials::unpackClientCertBundle()
{
    // No bundle counts as success, so the constructor can call this for plain password credentials
    // as well.
    if (_clientCertBundle.isEmpty()) {
        return true;
    }

    QBuffer certBuffer(&_clientCertBundle);
    certBuffer.open(QIODevice::ReadOnly);
    QList<QSslCertificate> clientCaCertificates;
    // importPkcs12() writes through the two pointers, so both optionals need an object before the
    // call. The CA certificates from the bundle are dropped on return.
    _clientSslKey.emplace();
    _clientSslCertificate.emplace();
    return QSslCertificate::importPkcs12(&certBuffer, &*_clientSslKey, &*_clientSslCertificate, &clientCaCertificates, _clientCertPassword);
}

}
