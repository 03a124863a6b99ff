/*
 * Supplies an account's login name, app password and client certificate to its network requests,
 * and loads, stores, renews and deletes them. Reading and writing the keychain are chains of
 * asynchronous jobs in which each finished slot starts the next: certificate, key, CA certificates
 * one by one, and the password last. A read chain ends in fetched(), a write chain in
 * credentialsPersisted(). The steps hand over through member fields, above all the CA list and the
 * flag for the old key layout. The account must be set before fetching or persisting, since the
 * settings and keychain keys come from it.
 */
#include "gui/creds/webflowcredentials.h"

#include "gui/creds/webflowcredentialsdialog.h"

#include "libsync/account/account.h"
#include "libsync/account/creds/keychainchunk.h"
#include "libsync/config/theme.h"
#include "libsync/network/accessmanager.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslConfiguration>

#include <qt6keychain/keychain.h>

namespace FRW {

// Debug messages of this category are off by default; info and above are shown.
Q_LOGGING_CATEGORY(lcWebFlowCredentials, "brimvale.sync.credentials.webflow", QtInfoMsg)

namespace {
    constexpr char userC[] = "user";
    constexpr char clientCertificatePEMC[] = "_clientCertificatePEM";
    constexpr char clientKeyPEMC[] = "_clientKeyPEM";
    constexpr char clientCaCertificatePEMC[] = "_clientCaCertificatePEM";

    // Holds the one factory shared by all accounts, built at first use with the browser login as
    // its default. Returning a reference lets setReloginDialogFactory() replace it in place.
    WebFlowCredentials::ReloginDialogFactory &reloginDialogFactory()
    {
        static WebFlowCredentials::ReloginDialogFactory factory = [](Account *account) -> WebFlowReloginDialog * {
            return new WebFlowCredentialsDialog(account);
        };
        return factory;
    }
}

// ---- WebFlowCredentialsAccessManager ----

WebFlowCredentialsAccessManager::WebFlowCredentialsAccessManager(const WebFlowCredentials *cred, QObject *parent)
    : AccessManager(parent)
    , _cred(cred)
{
}

// Decorates a copy of the request and lets the base class send it. If _cred is already gone, has
// no account, or the URL belongs to another origin, the request passes through without any
// addition.
QNetworkReply *WebFlowCredentialsAccessManager::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest req(request);
    // Credentials and the client certificate go only to the account's own server.
    const bool ownOrigin = _cred && _cred->_account && _cred->_account->isOwnOrigin(req.url());

    // A request can opt out through the attribute. The header is sent up front, without waiting
    // for a challenge; user "a" with password "b" gives "Basic YTpi".
    if (!req.attribute(AbstractCredentials::DontAddCredentialsAttribute).toBool() && ownOrigin && !_cred->_password.isEmpty()) {
        const QByteArray credHash = QByteArray(_cred->_user.toUtf8() + ':' + _cred->_password.toUtf8()).toBase64();
        req.setRawHeader("Authorization", "Basic " + credHash);
    }

    // The opt-out attribute does not cover the certificate. Key and certificate are used only as a
    // pair, since TLS client authentication needs both.
    if (ownOrigin && !_cred->_clientSslKey.isNull() && !_cred->_clientSslCertificate.isNull()) {
        QSslConfiguration sslConfiguration = req.sslConfiguration();
        sslConfiguration.setLocalCertificate(_cred->_clientSslCertificate);
        sslConfiguration.setPrivateKey(_cred->_clientSslKey);
        // This call replaces the whole list, so the system certificates are put back in; without
        // them a server with a publicly issued certificate would no longer verify.
        sslConfiguration.setCaCertificates(QSslConfiguration::systemCaCertificates() + _cred->_clientSslCaCertificates);
        req.setSslConfiguration(sslConfiguration);
    }

    return AccessManager::createRequest(op, req, outgoingData);
}

// ---- WebFlowCredentials ----

void WebFlowCredentials::setReloginDialogFactory(ReloginDialogFactory factory)
{
    reloginDialogFactory() = std::move(factory);
}

WebFlowCredentials::WebFlowCredentials() = default;

// Credentials given here count as ready, so fetchFromKeychain() reports fetched() without reading
// the keychain. They are not stored until persist() is called.
WebFlowCredentials::WebFlowCredentials(const QString &user, const QString &password, const QSslCertificate &certificate,
    const QSslKey &key, const QList<QSslCertificate> &caCertificates)
    : _user(user)
    , _password(password)
    , _clientSslKey(key)
    , _clientSslCertificate(certificate)
    , _clientSslCaCertificates(caCertificates)
    , _ready(true)
    , _credentialsValid(true)
{
}

WebFlowCredentials::~WebFlowCredentials()
{
    // An open re-login window works with the account: it goes with it.
    if (auto *dialog = _askDialog.data()) {
        // Once disconnected, nothing the dialog emits while being deleted can call slots of this
        // object during its own destruction.
        dialog->disconnect(this);
        delete dialog;
    }
}

void WebFlowCredentials::setAccount(Account *account)
{
    // The base class goes first because fetchUser() reads through _account. A login name passed to
    // the constructor is kept.
    AbstractCredentials::setAccount(account);
    if (_user.isEmpty()) {
        fetchUser();
    }
}

QString WebFlowCredentials::authType() const
{
    return QStringLiteral("webflow");
}

QString WebFlowCredentials::user() const
{
    return _user;
}

QString WebFlowCredentials::password() const
{
    return _password;
}

bool WebFlowCredentials::ready() const
{
    return _ready;
}

void WebFlowCredentials::fetchUser()
{
    _user = _account->credentialSetting(QLatin1String(userC)).toString();
}

QNetworkAccessManager *WebFlowCredentials::createQNAM() const
{
    qCInfo(lcWebFlowCredentials) << "Get QNAM";
    // The receiver of these signals must be non-const, which this is not in a const method. The
    // manager is created without a parent, so the caller has to take ownership.
    auto *self = const_cast<WebFlowCredentials *>(this);
    auto *qnam = new WebFlowCredentialsAccessManager(this);
    connect(qnam, &QNetworkAccessManager::authenticationRequired, self, &WebFlowCredentials::slotAuthentication);
    connect(qnam, &QNetworkAccessManager::finished, self, &WebFlowCredentials::slotFinished);
    return qnam;
}

// Answers Qt's login challenge. _credentialsValid is the guard: it is cleared after an answer, so
// if the password is refused and a second challenge comes, that one gets no answer and the request
// fails instead of looping. slotFinished() sets it again after a request without error, as do a
// new login and a successful keychain read.
void WebFlowCredentials::slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator)
{
    // One answer per challenge, and only to the account's own server.
    if (!_ready || !_credentialsValid || !_account->isOwnOrigin(reply->url())) {
        return;
    }
    qCDebug(lcWebFlowCredentials) << "Requires authentication";
    authenticator->setUser(_user);
    authenticator->setPassword(_password);
    _credentialsValid = false;
}

void WebFlowCredentials::slotFinished(QNetworkReply *reply)
{
    // Every request passes here: its start (with the id) and its failure are logged elsewhere.
    qCDebug(lcWebFlowCredentials) << "request finished" << AccessManager::urlForLog(reply->request().url()) << "with request id"
                                 << reply->request().rawHeader("X-Request-ID");
    if (reply->error() == QNetworkReply::NoError) {
        _credentialsValid = true;
        _account->writeAppPasswordOnce(_password);
    }
}

// Only an authentication error counts as refused credentials. A timeout or lost connection is
// logged but still returns true, so a network fault does not pass for a wrong password.
bool WebFlowCredentials::stillValid(QNetworkReply *reply)
{
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcWebFlowCredentials) << reply->error();
        // Qt's error text quotes the URL, which may carry a one-time token.
        qCWarning(lcWebFlowCredentials) << AccessManager::maskUrlSecrets(reply->errorString(), reply->url());
    }
    return reply->error() != QNetworkReply::AuthenticationRequiredError;
}

// ---- asking the user ----

void WebFlowCredentials::askFromUser()
{
    // The factory may itself be empty or may return null. asked() is emitted in both cases, so
    // that whoever waits for the answer is not left waiting.
    const auto &factory = reloginDialogFactory();
    WebFlowReloginDialog *dialog = factory ? factory(_account) : nullptr;
    if (!dialog) {
        qCWarning(lcWebFlowCredentials) << "No login window to ask the user with";
        emit asked();
        return;
    }
    _askDialog = dialog;
    dialog->setInfoText(tr("You have been logged out of your account %1 at %2. Please login again.")
                            .arg(_account->prettyName(), _account->url().toDisplayString()));
    dialog->show();
    connect(dialog, &WebFlowReloginDialog::urlCatched, this, &WebFlowCredentials::slotAskFromUserCredentialsProvided);
    connect(dialog, &WebFlowReloginDialog::onClose, this, &WebFlowCredentials::slotAskFromUserCancelled);
    qCDebug(lcWebFlowCredentials) << "User needs to reauth!";
}

void WebFlowCredentials::slotAskFromUserCredentialsProvided(const QString &user, const QString &pass, const QString &host)
{
    Q_UNUSED(host)
    qCInfo(lcWebFlowCredentials) << "Obtained a new password";
    // These fields are set before persist() and asked(), so that listeners find the new password
    // and ready() already true. persist() only starts the write chain; asked() does not wait for
    // its end.
    _user = user;
    _password = pass;
    _ready = true;
    _credentialsValid = true;
    persist();
    emit asked();

    if (auto *dialog = _askDialog.data()) {
        // Its onClose while closing is not a cancellation.
        dialog->disconnect(this);
        dialog->close();
        // This slot runs inside the dialog's own urlCatched signal, so the dialog must outlive the
        // call and is not deleted on the spot.
        dialog->deleteLater();
    }
    _askDialog = nullptr;
}

void WebFlowCredentials::slotAskFromUserCancelled()
{
    qCDebug(lcWebFlowCredentials) << "User cancelled reauth!";
    // Nothing is changed before this signal: login name, password and ready state are those from
    // before the question.
    emit asked();
    // The window is still emitting onClose at this point, so it is deleted later.
    if (auto *dialog = qobject_cast<WebFlowReloginDialog *>(sender())) {
        dialog->deleteLater();
    }
    _askDialog = nullptr;
}

// ---- reading ----

void WebFlowCredentials::fetchFromKeychain(const QString &appName)
{
    _wasFetched = true;
    // Kept in a field because the later steps of the chain need it for their keys.
    _keychainAppName = appName;
    fetchUser();
    // Credentials that are already usable are not read again. fetched() is then emitted before
    // this call returns, unlike after a real keychain read.
    if (_ready) {
        emit fetched();
        return;
    }
    qCInfo(lcWebFlowCredentials) << "Fetch from keychain!";
    fetchFromKeychainHelper();
}

// Starts one step of the read chain: it reads the entry named by the login name plus suffix and
// hands the finished job to done, which starts the following step.
void WebFlowCredentials::readChunk(const QString &suffix, void (WebFlowCredentials::*done)(KeychainChunk::ReadJob *))
{
    // Keychain jobs delete themselves when done: one deleted while the keychain
    // still works on it would be called back after its end.
    auto *job = new KeychainChunk::ReadJob(_account, _user + suffix, _keychainMigration);
    job->setAppName(_keychainAppName);
    // The certificate entries are optional, and CA slots are read until one is missing, so a
    // missing entry is a normal result here.
    job->setEntryNotFoundExpected(true);
    connect(job, &KeychainChunk::ReadJob::finished, this, done);
    job->start();
}

// Start of the read chain. It runs a second time from slotReadPasswordJobDone() when the old key
// layout has to be tried.
void WebFlowCredentials::fetchFromKeychainHelper()
{
    readChunk(QLatin1String(clientCertificatePEMC), &WebFlowCredentials::slotReadClientCertPEMJobDone);
}

void WebFlowCredentials::slotReadClientCertPEMJobDone(KeychainChunk::ReadJob *readJob)
{
    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const auto certs = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
        if (!certs.isEmpty()) {
            _clientSslCertificate = certs.first();
        }
    }
    // Reached after a missing, failed or unparsable certificate too; stopping here would mean that
    // fetched() never comes.
    readChunk(QLatin1String(clientKeyPEMC), &WebFlowCredentials::slotReadClientKeyPEMJobDone);
}

void WebFlowCredentials::slotReadClientKeyPEMJobDone(KeychainChunk::ReadJob *readJob)
{
    if (readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        QByteArray clientKeyPEM = readJob->binaryData();
        // QSslKey must be told the algorithm and it is not stored with the key, so each one is
        // tried until a key loads.
        for (const auto algorithm : {QSsl::Rsa, QSsl::Dsa, QSsl::Ec}) {
            _clientSslKey = QSslKey(clientKeyPEM, algorithm, QSsl::Pem, QSsl::PrivateKey);
            if (!_clientSslKey.isNull()) {
                break;
            }
        }
        if (_clientSslKey.isNull()) {
            qCWarning(lcWebFlowCredentials) << "Could not load SSL key into Qt!";
        }
        clientKeyPEM.fill('\0');
    } else if (readJob->error() != QKeychain::NoError && readJob->error() != QKeychain::EntryNotFound) {
        qCWarning(lcWebFlowCredentials) << "Unable to read client key" << readJob->errorString();
    }
    // The list length serves as the next slot number, so it has to start at zero, also when the
    // chain runs again for the old layout.
    _clientSslCaCertificates.clear();
    readSingleClientCaCertPEM();
}

void WebFlowCredentials::readSingleClientCaCertPEM()
{
    // With two certificates loaded the next suffix ends in 2. Slots 0 to 9 are read; at 10 the
    // null job below ends the list and moves on to the password.
    const qsizetype index = _clientSslCaCertificates.count();
    if (index >= maxCaCertificates) {
        qCWarning(lcWebFlowCredentials) << "Maximum client CA cert count exceeded while reading, ignoring after" << maxCaCertificates;
        slotReadClientCaCertsPEMJobDone(nullptr);
        return;
    }
    readChunk(QLatin1String(clientCaCertificatePEMC) + QString::number(index), &WebFlowCredentials::slotReadClientCaCertsPEMJobDone);
}

void WebFlowCredentials::slotReadClientCaCertsPEMJobDone(KeychainChunk::ReadJob *readJob)
{
    // A null job means the limit was reached. A missing, empty or failed slot ends the list as
    // well, and the certificates read so far are kept.
    if (readJob && readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const auto certs = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
        // A slot without a usable certificate ends the list: reading it again would never end.
        if (!certs.isEmpty()) {
            _clientSslCaCertificates.append(certs.first());
            readSingleClientCaCertPEM();
            return;
        }
    } else if (readJob && readJob->error() != QKeychain::NoError && readJob->error() != QKeychain::EntryNotFound) {
        qCWarning(lcWebFlowCredentials) << "Unable to read client CA cert slot" << _clientSslCaCertificates.count() << readJob->errorString();
    }
    readPassword();
}

void WebFlowCredentials::readPassword()
{
    // During migration the account id is left empty, which gives the key of the old layout.
    const QString key = keychainKey(_account->url().toString(), _user, _keychainMigration ? QString() : _account->id(), _keychainAppName);
    auto *job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, &WebFlowCredentials::slotReadPasswordJobDone);
    job->start();
}

void WebFlowCredentials::slotReadPasswordJobDone(QKeychain::Job *incomingJob)
{
    // Only readPassword() connects a job to this slot, so the cast matches the real type.
    auto *job = static_cast<QKeychain::ReadPasswordJob *>(incomingJob);
    const QKeychain::Error error = job->error();

    // Entries of older versions are stored without the account id.
    if (!_keychainMigration && error == QKeychain::EntryNotFound) {
        _keychainMigration = true;
        fetchFromKeychainHelper();
        return;
    }

    if (_user.isEmpty()) {
        qCWarning(lcWebFlowCredentials) << "Strange: User is empty!";
    }
    if (error == QKeychain::NoError) {
        _password = job->textData();
        _ready = true;
        _credentialsValid = true;
        // Entries read under another name or layout are written back in the current one.
        persist();
    } else {
        _ready = false;
    }
    // Emitted after a failure as well; listeners have to check ready().
    emit fetched();

    if (_keychainMigration && _ready) {
        _keychainMigration = false;
        persist();
        removeKeychainEntries(true);
        qCInfo(lcWebFlowCredentials) << "Migrated old keychain entries";
    }
}

// ---- writing ----

void WebFlowCredentials::persist()
{
    // The login name begins the names of the certificate entries and is part of the password's
    // key, so nothing can be stored without it.
    if (_user.isEmpty()) {
        qCWarning(lcWebFlowCredentials) << "_user is unset, nothing to persist ...";
        return;
    }
    _account->setCredentialSetting(QLatin1String(userC), _user);

    // Starts the write chain. Without a certificate the next step is called directly with a null
    // job, so the chain still reaches the password.
    if (!_clientSslCertificate.isNull()) {
        auto *job = new KeychainChunk::WriteJob(_account, _user + QLatin1String(clientCertificatePEMC), _clientSslCertificate.toPem());
        connect(job, &KeychainChunk::WriteJob::finished, this, &WebFlowCredentials::slotWriteClientCertPEMJobDone);
        job->start();
    } else {
        slotWriteClientCertPEMJobDone(nullptr);
    }
}

void WebFlowCredentials::slotWriteClientCertPEMJobDone(KeychainChunk::WriteJob *)
{
    if (!_clientSslKey.isNull()) {
        auto *job = new KeychainChunk::WriteJob(_account, _user + QLatin1String(clientKeyPEMC), _clientSslKey.toPem());
        connect(job, &KeychainChunk::WriteJob::finished, this, &WebFlowCredentials::slotWriteClientKeyPEMJobDone);
        job->start();
    } else {
        slotWriteClientKeyPEMJobDone(nullptr);
    }
}

void WebFlowCredentials::slotWriteClientKeyPEMJobDone(KeychainChunk::WriteJob *)
{
    _clientSslCaCertificatesWriteQueue.clear();
    if (_clientSslCaCertificates.isEmpty()) {
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }
    // The queue is a copy that gets used up, while the original list stays whole for the requests
    // and for numbering the slots.
    _clientSslCaCertificatesWriteQueue = _clientSslCaCertificates;
    writeSingleClientCaCertPEM();
}

void WebFlowCredentials::writeSingleClientCaCertPEM()
{
    if (_clientSslCaCertificatesWriteQueue.isEmpty()) {
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }
    // Has to be computed before takeFirst() shortens the queue. With three certificates the queue
    // holds 3, 2 and 1 here, giving slots 0, 1 and 2.
    const qsizetype index = _clientSslCaCertificates.count() - _clientSslCaCertificatesWriteQueue.count();
    const QSslCertificate cert = _clientSslCaCertificatesWriteQueue.takeFirst();
    // Slot 9 is the last one. An eleventh certificate would get index 10, so it and the rest of
    // the queue are dropped, matching the limit used when reading.
    if (index > maxCaCertificates - 1) {
        qCWarning(lcWebFlowCredentials) << "Maximum client CA cert count exceeded while writing slot" << index << "cutting off after"
                                        << maxCaCertificates << "certs";
        _clientSslCaCertificatesWriteQueue.clear();
        slotWriteClientCaCertsPEMJobDone(nullptr);
        return;
    }
    auto *job = new KeychainChunk::WriteJob(_account, _user + QLatin1String(clientCaCertificatePEMC) + QString::number(index), cert.toPem());
    connect(job, &KeychainChunk::WriteJob::finished, this, &WebFlowCredentials::slotWriteClientCaCertsPEMJobDone);
    job->start();
}

void WebFlowCredentials::slotWriteClientCaCertsPEMJobDone(KeychainChunk::WriteJob *writeJob)
{
    // Runs after each CA write, or with a null job when there is none to write or the limit was
    // hit. A failed write is logged and the next certificate still follows; once the queue is
    // empty the password is written.
    if (writeJob && !_clientSslCaCertificates.isEmpty()) {
        if (writeJob->error() != QKeychain::NoError) {
            qCWarning(lcWebFlowCredentials) << "Error while writing client CA cert" << writeJob->errorString();
        }
        if (!_clientSslCaCertificatesWriteQueue.isEmpty()) {
            writeSingleClientCaCertPEM();
            return;
        }
    }

    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    // The key carries the account id even if the entry was read without one.
    job->setKey(keychainKey(_account->url().toString(), _user, _account->id()));
    job->setTextData(_password);
    connect(job, &QKeychain::Job::finished, this, &WebFlowCredentials::slotWriteJobDone);
    job->start();
}

void WebFlowCredentials::slotWriteJobDone(QKeychain::Job *job)
{
    _persistError.clear();
    if (job->error() != QKeychain::NoError) {
        qCWarning(lcWebFlowCredentials) << "Error while writing password" << job->errorString();
        // An empty text means success to readers of persistError(), so a failure without a message
        // gets a substitute.
        _persistError = job->errorString().isEmpty() ? QStringLiteral("unknown keychain error") : job->errorString();
    }
    emit credentialsPersisted();
}

// ---- forgetting ----

void WebFlowCredentials::invalidateToken()
{
    // Cookies go at once. The delayed call below is tied to _account and is dropped if the account
    // is destroyed first.
    _account->clearCookieJar();
    // On the next turn: a reply being handled still uses the cached connections.
    QTimer::singleShot(0, _account, &Account::clearQNAMCache);
}

void WebFlowCredentials::forgetSensitiveData()
{
    // Only the password is cleared in memory; certificate and key stay. With _ready false, the
    // next fetchFromKeychain() really reads the keychain.
    _password.clear();
    _ready = false;
    // The login name is reloaded from the settings, since the keys of the entries to delete are
    // built from it.
    fetchUser();
    _account->deleteAppPassword();

    const QString key = keychainKey(_account->url().toString(), _user, _account->id(), _keychainAppName);
    if (key.isEmpty()) {
        qCWarning(lcWebFlowCredentials) << "InvalidateToken: User is empty, bailing out!";
        return;
    }
    auto *job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    job->start();

    invalidateToken();
    removeKeychainEntries(false);
}

void WebFlowCredentials::removeKeychainEntries(bool oldEntries)
{
    const auto startDelete = [this, oldEntries](const QString &key) {
        auto *job = new KeychainChunk::DeleteJob(_account, key, oldEntries);
        job->start();
    };
    startDelete(_user);
    // The certificate entries survive an ordinary logout and go only when a remote wipe is
    // requested. The numbers follow the slots used by writeSingleClientCaCertPEM().
    if (_account->isRemoteWipeRequested_HACK()) {
        startDelete(_user + QLatin1String(clientKeyPEMC));
        startDelete(_user + QLatin1String(clientCertificatePEMC));
        for (qsizetype i = 0; i < _clientSslCaCertificates.count(); ++i) {
            startDelete(_user + QLatin1String(clientCaCertificatePEMC) + QString::number(i));
        }
    }
}

}
