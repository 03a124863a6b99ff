/*
 * Sends small WebDAV and HTTP requests and turns their answers into signals: property reads and
 * writes, folder creation, existence and etag checks, the status.php probe and the choice of a
 * login method. A job's start() builds the request, passes it to sendRequest() and then calls
 * AbstractNetworkJob::start(); finished() later reads reply() and emits the outcome. It returns
 * true when the job is over, and false where CheckServerJob has just begun a second attempt. TLS
 * details learnt by CheckServerJob are stored on the shared account. DetermineAuthTypeJob and
 * fetchPrivateLinkUrl() sit on top of these jobs and reduce their signals to one answer.
 */
#include "libsync/network/networkjobs.h"

#include "libsync/account/account.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/propfindparser.h"
#include "libsync/config/filesystem.h"
#include "common/utility.h"

#include <QtCore/QBuffer>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtCore/QXmlStreamReader>
#include <QtNetwork/QSslConfiguration>

namespace FRW {

// QtInfoMsg is the lowest level enabled by default, so the qCDebug lines further down appear only
// once their category is switched to debug.
Q_LOGGING_CATEGORY(lcPropfindJob, "brimvale.sync.networkjob.propfind", QtInfoMsg)
Q_LOGGING_CATEGORY(lcProppatchJob, "brimvale.sync.networkjob.proppatch", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMkColJob, "brimvale.sync.networkjob.mkcol", QtInfoMsg)
Q_LOGGING_CATEGORY(lcEtagJob, "brimvale.sync.networkjob.etag", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCheckServerJob, "brimvale.sync.networkjob.checkserver", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCheckRedirectCostFreeUrlJob, "brimvale.sync.networkjob.checkredirectcostfreeurl", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDetermineAuthTypeJob, "brimvale.sync.networkjob.determineauthtype", QtInfoMsg)

namespace {

    // Gives 0 for a null reply and also for one that never got an HTTP status, such as a failed
    // connection, so callers can compare the number without checking the reply first.
    int httpStatus(QNetworkReply *reply)
    {
        return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }

    // The Location of a 302, for the log line of a refused redirect.
    QByteArray locationOf302(QNetworkReply *reply)
    {
        return httpStatus(reply) == 302 ? reply->rawHeader("Location") : QByteArray();
    }

    QBuffer *readOnlyBuffer(const QByteArray &data, QObject *parent)
    {
        // The parent owns the buffer. Passing the job as parent keeps the request body alive while
        // the reply may still be reading from it.
        auto *buffer = new QBuffer(parent);
        // The data has to be set before open(): QBuffer ignores setData() on an open buffer.
        buffer->setData(data);
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    }

    // A reply over plain http has no TLS state to learn: asking it for its
    // configuration would only build a default one, which loads the TLS back
    // end and the system's certificate settings.
    bool overTls(const QNetworkReply *reply)
    {
        // Both addresses are checked because the reply's own URL can differ from the requested one
        // after a redirect; https on either side is enough.
        const QLatin1String https("https");
        return reply->url().scheme() == https || reply->request().url().scheme() == https;
    }

    // Copies over only what the reply really carries, so an empty value never wipes what an
    // earlier reply taught. A reply with a cipher but no session ticket, for example, updates the
    // cipher and leaves the stored ticket alone.
    void mergeSslConfigurationIntoAccount(const QSslConfiguration &config, const AccountPtr &account)
    {
        if (!account) {
            return;
        }
        const auto chain = config.peerCertificateChain();
        if (!chain.isEmpty()) {
            account->_peerCertificateChain = chain;
        }
        const auto cipher = config.sessionCipher();
        if (!cipher.isNull()) {
            account->_sessionCipher = cipher;
        }
        const auto ticket = config.sessionTicket();
        if (ticket.size() > 0) {
            account->_sessionTicket = ticket;
        }
    }
}

// ---- PropfindJob ----

PropfindJob::PropfindJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

// Takes names written as namespace, colon, local name. A name without a colon gets the d prefix,
// which the root element binds to DAV:, so getetag is asked for as d:getetag.
QByteArray PropfindJob::propfindBody(const QList<QByteArray> &properties)
{
    QByteArray propStr;
    for (const QByteArray &prop : properties) {
        // The last colon is the separator, since a namespace usually holds colons itself:
        // urn:x:size gives the element size in the namespace urn:x.
        const qsizetype colon = prop.lastIndexOf(':');
        if (colon < 0) {
            propStr += "    <d:" + prop + " />\n";
        } else {
            propStr += "    <" + prop.mid(colon + 1) + " xmlns=\"" + prop.left(colon) + "\" />\n";
        }
    }
    return "<?xml version=\"1.0\" ?>\n"
           "<d:propfind xmlns:d=\"DAV:\">\n"
           "  <d:prop>\n"
        + propStr
        + "  </d:prop>\n"
          "</d:propfind>\n";
}

void PropfindJob::start()
{
    // An empty list is only logged; the request still goes out, with an empty prop element.
    if (_properties.isEmpty()) {
        qCWarning(lcPropfindJob) << "Propfind with no properties!";
    }
    QNetworkRequest req;
    req.setPriority(QNetworkRequest::HighPriority);
    // Depth 0 asks about the resource itself and not its children, so the answer describes a
    // single item.
    req.setRawHeader("Depth", "0");
    sendRequest("PROPFIND", makeDavUrl(path()), req, readOnlyBuffer(propfindBody(_properties), this));
    AbstractNetworkJob::start();
}

// Emits either result() or finishedWithError(), never both. A 207 whose body does not parse ends
// in the same error signal as a wrong status, so receivers cannot take the reply's status alone as
// the cause.
bool PropfindJob::finished()
{
    qCInfo(lcPropfindJob) << "PROPFIND of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();

    const int status = httpStatus(reply());
    // An answer stopped half-way (a limit, a timeout) is no answer.
    if (status == 207 && reply()->error() == QNetworkReply::NoError) {
        QString errorMessage;
        if (const auto values = parsePropfindProperties(reply()->readAll(), &errorMessage)) {
            emit result(*values);
        } else {
            qCWarning(lcPropfindJob) << "XML parser error: " << errorMessage;
            emit finishedWithError(reply());
        }
    } else {
        qCWarning(lcPropfindJob) << "*not* successful, http result code is" << status << locationOf302(reply());
        emit finishedWithError(reply());
    }
    return true;
}

// ---- ProppatchJob ----

ProppatchJob::ProppatchJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

// Splits names at the last colon as propfindBody() does, but a name without a namespace is written
// with neither prefix nor xmlns, not as a DAV: property. The key urn:x:color with the value red
// becomes an element color in the namespace urn:x with the text red. QMap iterates in key order,
// so equal input gives an equal body.
QByteArray ProppatchJob::proppatchBody(const QMap<QByteArray, QByteArray> &properties)
{
    QByteArray propStr;
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
        const QByteArray &name = it.key();
        const qsizetype colon = name.lastIndexOf(':');
        const QByteArray ns = colon < 0 ? QByteArray() : name.left(colon);
        const QByteArray local = colon < 0 ? name : name.mid(colon + 1);
        propStr += "    <" + local;
        if (!ns.isEmpty()) {
            propStr += " xmlns=\"" + ns + "\" ";
        }
        propStr += ">" + it.value() + "</" + local + ">\n";
    }
    return "<?xml version=\"1.0\" ?>\n"
           "<d:propertyupdate xmlns:d=\"DAV:\">\n"
           "  <d:set><d:prop>\n"
        + propStr
        + "  </d:prop></d:set>\n"
          "</d:propertyupdate>\n";
}

void ProppatchJob::start()
{
    if (_properties.isEmpty()) {
        qCWarning(lcProppatchJob) << "Proppatch with no properties!";
    }
    sendRequest("PROPPATCH", makeDavUrl(path()), QNetworkRequest(), readOnlyBuffer(proppatchBody(_properties), this));
    AbstractNetworkJob::start();
}

bool ProppatchJob::finished()
{
    qCInfo(lcProppatchJob) << "PROPPATCH of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();
    const int status = httpStatus(reply());
    // The status alone decides between the signals; the per-property results inside the
    // multistatus body are not read here.
    if (status == 207) {
        emit success();
    } else {
        qCWarning(lcProppatchJob) << "*not* successful, http result code is" << status << locationOf302(reply());
        emit finishedWithError();
    }
    return true;
}

// ---- MkColJob ----

MkColJob::MkColJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

MkColJob::MkColJob(AccountPtr account, const QString &path, const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _extraHeaders(extraHeaders)
{
}

// The base class gets an empty path because start() uses the full URL instead. The URL has to be
// valid, or start() falls back to the DAV address of that empty path.
MkColJob::MkColJob(AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
    , _extraHeaders(extraHeaders)
{
}

void MkColJob::start()
{
    QNetworkRequest req;
    req.setRawHeader("Content-Length", "0");
    for (auto it = _extraHeaders.constBegin(); it != _extraHeaders.constEnd(); ++it) {
        // setRawHeader() replaces an earlier value of the same name, so an extra header called
        // Content-Length would win over the one set above.
        req.setRawHeader(it.key(), it.value());
    }
    sendRequest("MKCOL", _url.isValid() ? _url : makeDavUrl(path()), req);
    AbstractNetworkJob::start();
}

// Goes by the reply's error and not by a particular status. A server that answers 405 because the
// folder already exists therefore leads to finishedWithError(), and the receiver has to tell that
// case apart from the reply.
bool MkColJob::finished()
{
    qCInfo(lcMkColJob) << "MKCOL of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();
    if (reply()->error() != QNetworkReply::NoError) {
        emit finishedWithError(reply());
    } else {
        emit finishedWithoutError();
    }
    return true;
}

// ---- EntityExistsJob ----

EntityExistsJob::EntityExistsJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

// HEAD brings the status and headers without the content. The address is built with
// makeAccountUrl(), not with makeDavUrl() as in the WebDAV jobs above.
void EntityExistsJob::start()
{
    sendRequest("HEAD", makeAccountUrl(path()));
    AbstractNetworkJob::start();
}

// exists() is emitted for every outcome, including a missing file or a network error; the receiver
// must inspect the reply to learn which it was.
bool EntityExistsJob::finished()
{
    emit exists(reply());
    return true;
}

// ---- RequestEtagJob ----

RequestEtagJob::RequestEtagJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void RequestEtagJob::start()
{
    QNetworkRequest req;
    req.setRawHeader("Depth", "0");
    const QByteArray body = "<?xml version=\"1.0\" ?>\n"
                            "<d:propfind xmlns:d=\"DAV:\">\n"
                            "  <d:prop>\n"
                            "    <d:getetag/>\n"
                            "  </d:prop>\n"
                            "</d:propfind>\n";
    sendRequest("PROPFIND", makeDavUrl(path()), req, readOnlyBuffer(body, this));
    // A reply can carry an error as soon as it is created. It is only logged here; the job is
    // still started, and finished() reports the outcome.
    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcEtagJob) << "request network error: " << reply()->errorString();
    }
    AbstractNetworkJob::start();
}

// On a 207 two signals follow, etagRetrieved() with the server's time and then
// finishedWithResult() with the etag alone. On another status only finishedWithResult() comes,
// holding an HttpError whose code is 0 if there was no HTTP answer.
bool RequestEtagJob::finished()
{
    qCInfo(lcEtagJob) << "Request Etag of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();

    const int status = httpStatus(reply());
    if (status == 207) {
        QXmlStreamReader reader(reply());
        // Lets the prefix d resolve to DAV: even in an answer that uses it without declaring it.
        reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:")));
        QByteArray etag;
        // atEnd() also turns true after a parse error, so a malformed body cannot keep the loop
        // running.
        while (!reader.atEnd()) {
            const QXmlStreamReader::TokenType type = reader.readNext();
            if (type == QXmlStreamReader::StartElement && reader.namespaceUri() == QLatin1String("DAV:")
                && reader.name() == QLatin1String("getetag")) {
                // readElementText() consumes everything up to the closing tag, so the next
                // readNext() goes on behind the element.
                const QByteArray text = reader.readElementText().toUtf8();
                const QByteArray parsed = parseEtag(text.constData());
                // When parseEtag() returns nothing, the raw text is kept, so an unusual etag still
                // reaches the receivers.
                etag += parsed.isEmpty() ? text : parsed;
            }
        }
        QString date = QString::fromLatin1(responseTimestamp());
        // The RFC 2822 format wants a numeric offset where HTTP dates say GMT: "Sun, 06 Nov 1994
        // 08:49:37 GMT" becomes "Sun, 06 Nov 1994 08:49:37 +0000". A missing or unreadable date
        // gives an invalid QDateTime, which is emitted all the same.
        date.replace(QLatin1String("GMT"), QLatin1String("+0000"));
        const QDateTime time = QDateTime::fromString(date, Qt::RFC2822Date);
        emit etagRetrieved(etag, time);
        emit finishedWithResult(etag);
    } else {
        emit finishedWithResult(HttpError{status, errorString()});
    }
    return true;
}

// ---- SimpleNetworkJob ----

SimpleNetworkJob::SimpleNetworkJob(AccountPtr account, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
{
}

// Verb and full URL come with the call, which is why the constructor hands the base class an empty
// path.
QNetworkReply *SimpleNetworkJob::startRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request, QIODevice *requestBody)
{
    QNetworkReply *reply = sendRequest(verb, url, request, requestBody);
    AbstractNetworkJob::start();
    return reply;
}

// Emitted for failed requests as well; receivers such as DetermineAuthTypeJob read the error from
// the reply.
bool SimpleNetworkJob::finished()
{
    emit finishedSignal(reply());
    return true;
}

// The account's convenience wrapper lives beside the job it creates.
SimpleNetworkJob *Account::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *data)
{
    // sharedFromThis() requires the account to be held by a shared pointer already. The request is
    // under way when the job is returned, so callers should set options and connect to
    // finishedSignal() before going back to the event loop.
    auto *job = new SimpleNetworkJob(sharedFromThis());
    job->startRequest(verb, url, req, data);
    return job;
}

// ---- CheckServerJob ----

CheckServerJob::CheckServerJob(AccountPtr account, QObject *parent)
    : AbstractNetworkJob(account, QStringLiteral("status.php"), parent)
{
    setIgnoreCredentialFailure(true);
    // finished() peeks with this same limit, so an answer that was not refused for its size is
    // seen whole.
    setMaximumReplySize(maximumApiAnswerSize);
    connect(this, &AbstractNetworkJob::redirected, this, &CheckServerJob::slotRedirected);
}

void CheckServerJob::start()
{
    // finished() may call start() again for the subfolder attempt; the base address then begins
    // afresh from the account, without redirects noted during the first attempt.
    _serverUrl = account()->url();
    QNetworkReply *reply = sendRequest("GET", Utility::concatUrlPath(_serverUrl, path()));
    // Every attempt gets a new reply, so these connections belong here and not in the constructor.
    connect(reply, &QNetworkReply::metaDataChanged, this, &CheckServerJob::metaDataChangedSlot);
    connect(reply, &QNetworkReply::encrypted, this, &CheckServerJob::encryptedSlot);
    AbstractNetworkJob::start();
}

void CheckServerJob::onTimedOut()
{
    qCWarning(lcCheckServerJob) << "TIMEOUT";
    if (reply() && reply()->isRunning()) {
        emit timeout(reply()->url());
    } else if (!reply()) {
        qCWarning(lcCheckServerJob) << "Timeout even there was no reply?";
    }
    // This handler ends the job itself and does not call the base class. deleteLater() waits for
    // the event loop, so receivers of timeout() can still use the job.
    deleteLater();
}

// This reader and the two below tolerate odd input: a missing key or a value of another type gives
// an empty string, or false from installed().
QString CheckServerJob::version(const QJsonObject &info)
{
    return info.value(QLatin1String("version")).toString();
}

QString CheckServerJob::versionString(const QJsonObject &info)
{
    return info.value(QLatin1String("versionstring")).toString();
}

bool CheckServerJob::installed(const QJsonObject &info)
{
    return info.value(QLatin1String("installed")).toBool();
}

// Runs when the headers arrive, thus before finished(). The account first takes the reply's whole
// TLS configuration, then the chain, cipher and ticket are stored separately where present.
void CheckServerJob::metaDataChangedSlot()
{
    if (!reply() || !overTls(reply())) {
        return;
    }
    account()->setSslConfiguration(reply()->sslConfiguration());
    mergeSslConfigurationIntoAccount(reply()->sslConfiguration(), account());
}

void CheckServerJob::encryptedSlot()
{
    // No overTls() check is needed here, as QNetworkReply emits encrypted() only after a TLS
    // handshake.
    if (reply()) {
        mergeSslConfigurationIntoAccount(reply()->sslConfiguration(), account());
    }
}

// Moves _serverUrl along with permanent redirects of status.php. The count comparison admits only
// an unbroken run of them: a temporary redirect does not raise _permanentRedirectCount, so once
// redirectCount has moved past it, a later 301 no longer matches.
void CheckServerJob::slotRedirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount)
{
    const int status = httpStatus(reply);
    const QString path = targetUrl.path(QUrl::FullyDecoded);
    const QLatin1String statusPhp("/status.php");
    if ((status == 301 || status == 308) && redirectCount == _permanentRedirectCount && path.endsWith(statusPhp)) {
        QUrl newUrl = targetUrl;
        // Cutting off the 11 characters of the suffix leaves the server's base: /cloud/status.php
        // becomes /cloud. The path was read fully decoded, so it must be set in decoded mode, or a
        // literal percent sign would be taken for an escape.
        newUrl.setPath(path.chopped(statusPhp.size()), QUrl::DecodedMode);

        // The same host and port, at most upgraded from http to https: a move
        // anywhere else is for the user to confirm, never done silently.
        const bool sameHostAndPort = newUrl.host(QUrl::FullyDecoded) == _serverUrl.host(QUrl::FullyDecoded)
            && newUrl.port() == _serverUrl.port();
        // Plain http may become https, but not the reverse. port() gives -1 when the URL names no
        // port, so an upgrade without explicit ports passes the port test, whereas a target that
        // adds :8443 does not.
        const bool schemeOk = newUrl.scheme() == _serverUrl.scheme()
            || (_serverUrl.scheme() == QLatin1String("http") && newUrl.scheme() == QLatin1String("https"));
        if (!sameHostAndPort || !schemeOk) {
            qCWarning(lcCheckServerJob) << "status.php was permanently redirected to" << targetUrl
                                        << "on another origin; the server url stays" << _serverUrl;
            // Returning before the counter is raised also keeps later redirects of this chain from
            // changing _serverUrl.
            emit permanentRedirectToOtherOrigin(newUrl);
            return;
        }
        _serverUrl = newUrl;
        qCInfo(lcCheckServerJob) << "status.php was permanently redirected to" << targetUrl << "new server url is" << _serverUrl;
        ++_permanentRedirectCount;
    }
}

bool CheckServerJob::finished()
{
    if (reply()->request().url().scheme() == QLatin1String("https") && reply()->error() == QNetworkReply::NoError
        && reply()->sslConfiguration().sessionTicket().isEmpty()) {
        qCWarning(lcCheckServerJob) << "No SSL session identifier / session ticket is used, this might impact sync performance negatively.";
    }

    // Done before the retry below, so even a first attempt that ends in 404 passes its TLS details
    // to the account.
    if (overTls(reply())) {
        mergeSslConfigurationIntoAccount(reply()->sslConfiguration(), account());
    }

    // Some servers are installed in a subfolder.
    if (reply()->error() == QNetworkReply::ContentNotFoundError && !_triedSubfolder) {
        // Set before start() so that the subfolder is tried only once; a second 404 falls through
        // to instanceNotFound().
        _triedSubfolder = true;
        // start() builds its URL from path(), so the new path must be in place before the call.
        setPath(QStringLiteral("brimvale/status.php"));
        start();
        qCInfo(lcCheckServerJob) << "Retrying with" << reply()->url();
        // The job goes on with the new reply, hence false; no result signal has been emitted yet.
        return false;
    }

    // The whole answer is read as JSON (the job refuses one larger than
    // maximumApiAnswerSize): a prefix of it is no JSON at all.
    const bool refused = !refusalReason().isEmpty();
    // peek() leaves the bytes in the reply, so receivers of instanceNotFound() can still read
    // them. A refused answer counts as empty and takes the same way out.
    const QByteArray body = refused ? QByteArray() : reply()->peek(maximumApiAnswerSize);
    const int status = httpStatus(reply());
    if (body.isEmpty() || status != 200) {
        qCWarning(lcCheckServerJob) << "error: status.php replied " << status << body.left(4096);
        emit instanceNotFound(reply());
        return true;
    }

    QJsonParseError error{};
    const QJsonDocument status_doc = QJsonDocument::fromJson(body, &error);
    // Only logged at this point: a null document yields an empty object, so the check for
    // "installed" below fails and instanceNotFound() follows. A JSON array ends the same way.
    if (status_doc.isNull()) {
        qCWarning(lcCheckServerJob) << "status.php from server is not valid JSON!" << body.left(4096) << reply()->request().url()
                                    << error.errorString();
    }
    qCInfo(lcCheckServerJob) << "status.php returns: " << status_doc << " " << reply()->error() << " Reply: " << reply();

    // The key's presence is what counts, not its value. A server that reports installed as false
    // is still found, and receivers can ask installed() about it.
    if (status_doc.object().contains(QLatin1String("installed"))) {
        emit instanceFound(_serverUrl, status_doc.object());
    } else {
        qCWarning(lcCheckServerJob) << "No proper answer on " << reply()->url();
        emit instanceNotFound(reply());
    }
    return true;
}

// ---- CheckRedirectCostFreeUrlJob ----

CheckRedirectCostFreeUrlJob::CheckRedirectCostFreeUrlJob(const AccountPtr &account, QObject *parent)
    : AbstractNetworkJob(account, QStringLiteral("status.php"), parent)
{
    setIgnoreCredentialFailure(true);
}

void CheckRedirectCostFreeUrlJob::start()
{
    // A redirect status is itself the result here; following it would put the target's status in
    // its place.
    setFollowRedirects(false);
    sendRequest("GET", Utility::concatUrlPath(account()->url(), QStringLiteral("/index.php/204")));
    AbstractNetworkJob::start();
}

bool CheckRedirectCostFreeUrlJob::finished()
{
    const int status = httpStatus(reply());
    // Covers 301 to 307 and affects only the log. jobFinished() passes on whatever status came, 0
    // if there was none.
    if (status > 300 && status <= 307) {
        const QUrl target = reply()->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        qCDebug(lcCheckRedirectCostFreeUrlJob) << "Redirecting cost-free URL" << reply()->url() << " to" << target;
    }
    emit jobFinished(status);
    return true;
}

void CheckRedirectCostFreeUrlJob::onTimedOut()
{
    qCDebug(lcCheckRedirectCostFreeUrlJob) << "TIMEOUT";
    if (reply() && reply()->isRunning()) {
        emit timeout(reply()->url());
    } else if (!reply()) {
        qCDebug(lcCheckRedirectCostFreeUrlJob) << "Timeout without a reply?";
    }
    // Unlike CheckServerJob, this leaves the rest to the base handler, after timeout() has been
    // emitted.
    AbstractNetworkJob::onTimedOut();
}

// ---- DetermineAuthTypeJob ----

DetermineAuthTypeJob::DetermineAuthTypeJob(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
}

// Sends both probes at once. Each handler stores its result, marks itself done and calls
// checkAllDone(), so the order of the answers does not matter.
void DetermineAuthTypeJob::start()
{
    qCInfo(lcDetermineAuthTypeJob) << "Determining auth type for" << _account->davUrl();

    QNetworkRequest req;
    // No credentials and no cached authentication: the server's bare answer counts.
    req.setAttribute(AbstractCredentials::DontAddCredentialsAttribute, true);
    req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);

    SimpleNetworkJob *getJob = _account->sendRequest("GET", _account->url(), req);
    SimpleNetworkJob *propfindJob = _account->sendRequest("PROPFIND", _account->davUrl(), req);
    for (SimpleNetworkJob *job : {getJob, propfindJob}) {
        job->setTimeout(30 * 1000);
        job->setIgnoreCredentialFailure(true);
    }

    connect(getJob, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        const QByteArray authenticate = reply ? reply->rawHeader("WWW-Authenticate") : QByteArray();
        // Basic needs both a 401 and a header that starts with exactly Basic or Bearer. Anything
        // else, including a 200 or a null reply, counts as LoginFlowV2.
        if (reply && reply->error() == QNetworkReply::AuthenticationRequiredError
            && (authenticate.startsWith("Basic") || authenticate.startsWith("Bearer"))) {
            _getProbeResult = Basic;
        } else {
            _getProbeResult = LoginFlowV2;
        }
        // A public share link overrides whatever the server answered.
        if (_account->isPublicShareLink()) {
            _getProbeResult = Basic;
        }
        _getProbeDone = true;
        checkAllDone();
    });
    connect(propfindJob, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        const QByteArray authenticate = reply ? reply->rawHeader("WWW-Authenticate").toLower() : QByteArray();
        if (authenticate.isEmpty()) {
            qCWarning(lcDetermineAuthTypeJob) << "Did not receive WWW-Authenticate reply to auth-test PROPFIND";
        } else {
            qCWarning(lcDetermineAuthTypeJob) << "Unknown WWW-Authenticate reply to auth-test PROPFIND:" << authenticate;
        }
        // The header only decides which line is logged; the result of this probe is Basic in
        // either case.
        _propfindProbeResult = Basic;
        _propfindProbeDone = true;
        checkAllDone();
    });
}

void DetermineAuthTypeJob::checkAllDone()
{
    // The first probe to finish stops here; the second one carries on, so authType() is emitted
    // once.
    if (!_getProbeDone || !_propfindProbeDone) {
        return;
    }
    // A Basic result from GET wins. Otherwise LoginFlowV2 stands if the server offers it, and if
    // not, the PROPFIND result is used: GET saying LoginFlowV2 on a server without that flow ends
    // as Basic.
    AuthType result = LoginFlowV2;
    if (_getProbeResult == Basic) {
        result = Basic;
    } else if (!_account->serverOffersLoginFlowV2()) {
        result = _propfindProbeResult;
    }
    qCInfo(lcDetermineAuthTypeJob) << "Auth type for" << _account->davUrl() << "is" << result;
    emit authType(result);
    deleteLater();
}

// ---- private links ----

void fetchPrivateLinkUrl(AccountPtr account, const QString &remotePath, const QByteArray &numericFileId, QObject *target,
    std::function<void(const QString &url)> targetFun)
{
    // Stays empty without a numeric id, so targetFun may be called with an empty string and has to
    // cope with it.
    QString fallback;
    if (!numericFileId.isEmpty()) {
        fallback = account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded);
    }

    // The added colon is the separator at which propfindBody() splits namespace and local name.
    const QByteArray fr = QByteArray(DavNamespaces::ferrow) + ':';
    auto *job = new PropfindJob(account, remotePath, target);
    job->setProperties({fr + "fileid", fr + "privatelink"});
    job->setTimeout(10 * 1000);
    // Prefers the server's own link, then one built from the returned file id, then the fallback.
    // The lambda copies what it captures, as it runs after this function has returned. With target
    // as context, targetFun is not called once target is destroyed.
    QObject::connect(job, &PropfindJob::result, target, [=](const QVariantMap &result) {
        const QString privateLink = result.value(QStringLiteral("privatelink")).toString();
        const QString fileId = result.value(QStringLiteral("fileid")).toString();
        if (!privateLink.isEmpty()) {
            targetFun(privateLink);
        } else if (fileId.isEmpty()) {
            targetFun(fallback);
        } else {
            targetFun(account->deprecatedPrivateLinkUrl(fileId.toUtf8()).toString(QUrl::FullyEncoded));
        }
    });
    QObject::connect(job, &PropfindJob::finishedWithError, target, [=](QNetworkReply *) { targetFun(fallback); });
    job->start();
}

}
