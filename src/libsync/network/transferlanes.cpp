#include "libsync/network/transferlanes.h"

#include "libsync/network/abstractnetworkjob.h"
#include "libsync/network/accessmanager.h"
#include "libsync/network/httplogger.h"
#include "libsync/network/lanehttprequest.h"
#include "libsync/network/uploaddevice.h"

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QHash>
#include <QtCore/QLoggingCategory>
#include <QtCore/QThread>
#include <QtCore/QUuid>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QHstsPolicy>
#include <QtNetwork/QNetworkCookie>
#include <QtNetwork/QNetworkCookieJar>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslError>

namespace FRW {

Q_LOGGING_CATEGORY(lcTransferLanes, "brimvale.sync.network.lanes", QtInfoMsg)

namespace {
    // The attributes a reply of the HTTP back end sets.
    constexpr QNetworkRequest::Attribute replyAttributes[] = {
        QNetworkRequest::HttpStatusCodeAttribute,
        QNetworkRequest::HttpReasonPhraseAttribute,
        QNetworkRequest::RedirectionTargetAttribute,
        QNetworkRequest::ConnectionEncryptedAttribute,
        QNetworkRequest::SourceIsFromCacheAttribute,
        QNetworkRequest::HttpPipeliningWasUsedAttribute,
        QNetworkRequest::Http2WasUsedAttribute,
        QNetworkRequest::OriginalContentLengthAttribute,
    };

    void takeReplyState(QNetworkReply *reply, LaneEvent &event)
    {
        event.headers = reply->rawHeaderPairs();
        for (const auto attribute : replyAttributes) {
            QVariant value = reply->attribute(attribute);
            if (value.isValid()) {
                event.attributes.append({attribute, std::move(value)});
            }
        }
    }

    // The mark in an error event's second field for a request the lane closed under.
    constexpr qint64 closedUnderRequestMark = 1;

    // A forwarder of the reply's download or upload progress.
    auto progressPoster(LaneChannel *channel, LaneEvent::Kind kind)
    {
        return [channel, kind](qint64 done, qint64 total) {
            LaneEvent event;
            event.kind = kind;
            event.first = done;
            event.second = total;
            channel->post(std::move(event));
        };
    }

    // The operation the account's manager would use (Account::sendRawRequest).
    QNetworkAccessManager::Operation operationFor(const QByteArray &verb, bool hasBody)
    {
        if (verb == "HEAD" && !hasBody) {
            return QNetworkAccessManager::HeadOperation;
        } else if (verb == "GET" && !hasBody) {
            return QNetworkAccessManager::GetOperation;
        } else if (verb == "POST") {
            return QNetworkAccessManager::PostOperation;
        } else if (verb == "PUT") {
            return QNetworkAccessManager::PutOperation;
        } else if (verb == "DELETE" && !hasBody) {
            return QNetworkAccessManager::DeleteOperation;
        }
        return QNetworkAccessManager::CustomOperation;
    }

    // Whether the manager sends a request to url through a proxy (the choice
    // it makes itself: its factory, its proxy, else the application's).
    bool proxyInUse(QNetworkAccessManager *manager, const QUrl &url)
    {
        if (manager->proxyFactory()) {
            return true;
        }
        const QNetworkProxy proxy = manager->proxy();
        if (proxy.type() != QNetworkProxy::DefaultProxy) {
            return proxy.type() != QNetworkProxy::NoProxy;
        }
        const auto proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
        return !proxies.isEmpty() && proxies.first().type() != QNetworkProxy::NoProxy && proxies.first().type() != QNetworkProxy::DefaultProxy;
    }
}

// ---- the lane's thread ----

class LaneWorker : public QObject
{
public:
    explicit LaneWorker(std::shared_ptr<LaneShared> shared)
        : _shared(std::move(shared))
    {
    }

    void start(const std::shared_ptr<LaneChannel> &channel, const QByteArray &verb, const QNetworkRequest &request, const LaneBody &body);
    void abort(const std::shared_ptr<LaneChannel> &channel);
    // Hands on what the lane's reply holds, as far as the read limit allows.
    void pump(const std::shared_ptr<LaneChannel> &channel);
    // Ends every request of the lane (each reports its end) and stops the thread.
    void shutdown();

private:
    QNetworkAccessManager *manager();
    void ended(QNetworkReply *reply);

    std::shared_ptr<LaneShared> _shared;
    QNetworkAccessManager *_manager = nullptr;
    QHash<QNetworkReply *, std::shared_ptr<LaneChannel>> _channels;
    // Requests on connections of the lane's own (LaneHttpRequest), by channel.
    QHash<LaneChannel *, LaneHttpRequest *> _own;
    LaneConnectionPool _connections;
};

QNetworkAccessManager *LaneWorker::manager()
{
    if (!_manager) {
        _manager = new QNetworkAccessManager(this);
        _manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        _manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        _manager->setAutoDeleteReplies(false);
        // As the client's access manager answers a challenge: a made-up user, so
        // that a request whose credentials were refused ends; the account's own
        // handlers hear of it on the main thread.
        connect(_manager, &QNetworkAccessManager::authenticationRequired, this, [this](QNetworkReply *reply, QAuthenticator *authenticator) {
            if (authenticator->user().isEmpty()) {
                authenticator->setUser(QUuid::createUuid().toString());
            }
            if (const auto channel = _channels.value(reply)) {
                LaneEvent event;
                event.kind = LaneEvent::AuthenticationRequired;
                channel->post(std::move(event));
            }
        });
    }
    return _manager;
}

void LaneWorker::start(const std::shared_ptr<LaneChannel> &channel, const QByteArray &verb, const QNetworkRequest &request, const LaneBody &body)
{
    // Before readLimit is read below (see LaneReply::setReadBufferSize).
    channel->started = true;
    if (LaneHttpRequest::takes(verb, request, body)) {
        auto *own = new LaneHttpRequest(channel, verb, request, body, &_connections, [this, channel](LaneHttpRequest *ended) {
            _own.remove(channel.get());
            --_shared->running;
            ended->deleteLater();
        });
        _own.insert(channel.get(), own);
        own->start();
        return;
    }
    QNetworkAccessManager *nam = manager();
    QIODevice *device = nullptr;
    if (body.kind == LaneBody::FileRange) {
        auto *upload = new UploadDevice(body.fileName, body.start, body.size, nullptr);
        const bool opened = upload->open(QIODevice::ReadOnly);
        if (!opened || upload->size() < body.size) {
            // The file went away, or got shorter, since the job opened it: the
            // request fails as it does when Qt finds the body cut short (the
            // server must not keep a short file).
            qCWarning(lcTransferLanes) << "The body of" << AccessManager::urlForLog(request.url()) << "is no longer there whole"
                                       << (opened ? QString() : upload->errorString()) << upload->size() << body.size;
            channel->postFailure(QNetworkReply::UnknownNetworkError, QCoreApplication::translate("QIODevice", "Unknown error"));
            delete upload;
            --_shared->running;
            return;
        }
        device = upload;
    } else if (body.kind == LaneBody::Bytes) {
        auto *buffer = new QBuffer;
        buffer->setData(body.bytes);
        buffer->open(QIODevice::ReadOnly);
        device = buffer;
    }

    QNetworkReply *reply = nullptr;
    switch (operationFor(verb, device != nullptr)) {
    case QNetworkAccessManager::HeadOperation:
        reply = nam->head(request);
        break;
    case QNetworkAccessManager::GetOperation:
        reply = nam->get(request);
        break;
    case QNetworkAccessManager::PostOperation:
        reply = nam->post(request, device);
        break;
    case QNetworkAccessManager::PutOperation:
        reply = nam->put(request, device);
        break;
    case QNetworkAccessManager::DeleteOperation:
        reply = nam->deleteResource(request);
        break;
    default:
        reply = nam->sendCustomRequest(request, verb, device);
        break;
    }
    if (device) {
        device->setParent(reply);
    }
    channel->laneReply = reply;
    _channels.insert(reply, channel);
    LaneChannel *ch = channel.get();

    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, ch] {
        LaneEvent event;
        event.kind = LaneEvent::MetaData;
        takeReplyState(reply, event);
        ch->post(std::move(event));
    });
    if (const qint64 limit = channel->readLimit) {
        reply->setReadBufferSize(limit);
    }
    connect(reply, &QIODevice::readyRead, this, [this, channel] { pump(channel); });
    connect(reply, &QNetworkReply::downloadProgress, this, progressPoster(ch, LaneEvent::DownloadProgress));
    connect(reply, &QNetworkReply::uploadProgress, this, progressPoster(ch, LaneEvent::UploadProgress));
    connect(reply, &QNetworkReply::errorOccurred, this, [reply, ch](QNetworkReply::NetworkError code) {
        LaneEvent event;
        event.kind = LaneEvent::Error;
        event.first = code;
        event.text = reply->errorString();
        ch->post(std::move(event));
    });
    connect(reply, &QNetworkReply::sslErrors, this, [ch](const QList<QSslError> &) {
        // Not ignored here: the handshake fails, and the job hands the request
        // to the account's manager, whose handler decides.
        LaneEvent event;
        event.kind = LaneEvent::CertificateErrors;
        ch->post(std::move(event));
    });
    connect(reply, &QNetworkReply::redirected, this, [ch](const QUrl &url) {
        LaneEvent event;
        event.kind = LaneEvent::Redirected;
        event.url = url;
        ch->post(std::move(event));
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { ended(reply); });
}

void LaneWorker::ended(QNetworkReply *reply)
{
    const std::shared_ptr<LaneChannel> channel = _channels.take(reply);
    disconnect(reply, nullptr, this, nullptr);
    if (channel) {
        if (reply->isOpen() && reply->bytesAvailable() > 0) {
            LaneEvent data;
            data.kind = LaneEvent::Data;
            data.bytes = reply->readAll();
            channel->inFlight += data.bytes.size();
            channel->post(std::move(data));
        }
        LaneEvent end;
        end.kind = LaneEvent::Finished;
        end.first = reply->error();
        end.text = reply->errorString();
        takeReplyState(reply, end);
        channel->post(std::move(end));
        channel->laneReply = nullptr;
        --_shared->running;
    }
    reply->deleteLater();
}

void LaneWorker::pump(const std::shared_ptr<LaneChannel> &channel)
{
    if (LaneHttpRequest *own = _own.value(channel.get())) {
        own->readAnswer();
        return;
    }
    QNetworkReply *reply = channel->laneReply;
    if (!reply || !reply->isOpen()) {
        return;
    }
    if (reply->readBufferSize() != channel->readLimit) {
        reply->setReadBufferSize(channel->readLimit);
    }
    for (;;) {
        const qint64 available = reply->bytesAvailable();
        if (available <= 0) {
            return;
        }
        qint64 size = available;
        if (const qint64 limit = channel->readLimit) {
            size = qMin(size, limit - channel->inFlight);
            if (size <= 0) {
                // Wait for the LaneReply to read; unless it read meanwhile
                // and found nothing held (then this thread goes on).
                channel->held = true;
                if (limit - channel->inFlight > 0 && channel->held.exchange(false)) {
                    continue;
                }
                return;
            }
        }
        LaneEvent event;
        event.kind = LaneEvent::Data;
        event.bytes = reply->read(size);
        if (event.bytes.isEmpty()) {
            return;
        }
        channel->inFlight += event.bytes.size();
        channel->post(std::move(event));
    }
}

void LaneWorker::abort(const std::shared_ptr<LaneChannel> &channel)
{
    if (LaneHttpRequest *own = _own.value(channel.get())) {
        own->abort();
        return;
    }
    if (QNetworkReply *reply = channel->laneReply) {
        reply->abort();
    }
}

void LaneWorker::shutdown()
{
    // The account's manager was rebuilt (new credentials, say): the requests end
    // as those of its old manager do, as a closed connection the job may send
    // again, not as an abort of the job's own.
    const QString text = AbstractNetworkJob::managerReplacedText();
    for (auto it = _channels.cbegin(); it != _channels.cend(); ++it) {
        QNetworkReply *reply = it.key();
        disconnect(reply, nullptr, this, nullptr);
        it.value()->postFailure(QNetworkReply::RemoteHostClosedError, text, closedUnderRequestMark);
        it.value()->laneReply = nullptr;
        --_shared->running;
        reply->abort();
    }
    _channels.clear();
    const auto own = _own.values();
    for (LaneHttpRequest *request : own) {
        request->failWith(QNetworkReply::RemoteHostClosedError, text, closedUnderRequestMark);
    }
    _connections.clear();
    delete _manager;
    _manager = nullptr;
    QThread::currentThread()->quit();
}

void LaneChannel::post(LaneEvent &&event)
{
    QMutexLocker locker(&mutex);
    if (!reply) {
        return;
    }
    if ((event.kind == LaneEvent::UploadProgress || event.kind == LaneEvent::DownloadProgress) && !pending.isEmpty()
        && pending.last().kind == event.kind) {
        pending.last() = std::move(event);
        return;
    }
    const bool wake = pending.isEmpty();
    pending.append(std::move(event));
    if (wake) {
        LaneReply *target = reply;
        QMetaObject::invokeMethod(target, [target] { target->drain(); }, Qt::QueuedConnection);
    }
}

void LaneChannel::postFailure(QNetworkReply::NetworkError code, const QString &text, qint64 mark)
{
    LaneEvent error;
    error.kind = LaneEvent::Error;
    error.first = code;
    error.second = mark;
    error.text = text;
    LaneEvent end = error;
    end.kind = LaneEvent::Finished;
    post(std::move(error));
    post(std::move(end));
}

void LaneShared::post(std::function<void(LaneWorker *)> function)
{
    QMutexLocker locker(&mutex);
    if (LaneWorker *target = worker) {
        QMetaObject::invokeMethod(target, [target, function = std::move(function)] { function(target); }, Qt::QueuedConnection);
    }
}

// ---- the main thread ----

TransferLanes::TransferLanes(int count)
    : _count(qMax(1, count))
{
}

TransferLanes::~TransferLanes()
{
    for (Lane &lane : _lanes) {
        LaneWorker *worker = nullptr;
        {
            QMutexLocker locker(&lane.shared->mutex);
            worker = std::exchange(lane.shared->worker, nullptr);
            QMetaObject::invokeMethod(worker, [worker] { worker->shutdown(); }, Qt::QueuedConnection);
        }
        lane.thread->wait();
        delete worker;
        delete lane.thread;
    }
}

int TransferLanes::defaultCount()
{
    return 5;
}

namespace {
    std::atomic<bool> &lanesOn()
    {
        static std::atomic<bool> on(qEnvironmentVariable("FERROW_TRANSFER_LANES") != QLatin1String("0"));
        return on;
    }
}

bool TransferLanes::enabled()
{
    return lanesOn();
}

void TransferLanes::setEnabled(bool on)
{
    lanesOn() = on;
}

bool LanePolicy::uploadTakesLane(qint64 bodySize) const
{
    return bodySize >= minimumSize;
}

bool LanePolicy::downloadTakesLane(qint64 expectedSize) const
{
    if (expectedSize < minimumSize) {
        return false;
    }
    switch (downloads) {
    case Downloads::None:
        return false;
    case Downloads::Small:
        return expectedSize < smallDownloadLimit;
    case Downloads::All:
        return true;
    }
    return false;
}

LanePolicy LanePolicy::fromEnvironment(const QByteArray &minimumSize, const QByteArray &downloads)
{
    LanePolicy policy;
    bool ok = false;
    const qint64 size = minimumSize.trimmed().toLongLong(&ok);
    if (ok && size >= 0) {
        policy.minimumSize = size;
    }
    if (downloads == "1") {
        policy.downloads = Downloads::All;
    } else if (downloads == "0") {
        policy.downloads = Downloads::None;
    }
    return policy;
}

namespace {
    // Main thread only, as the jobs that ask it.
    LanePolicy &lanePolicy()
    {
        static LanePolicy policy =
            LanePolicy::fromEnvironment(qgetenv("FERROW_TRANSFER_LANES_MIN_SIZE"), qgetenv("FERROW_TRANSFER_LANES_DOWNLOADS"));
        return policy;
    }
}

const LanePolicy &TransferLanes::policy()
{
    return lanePolicy();
}

void TransferLanes::setPolicy(const LanePolicy &policy)
{
    lanePolicy() = policy;
}

int TransferLanes::running() const
{
    int sum = 0;
    for (const Lane &lane : _lanes) {
        sum += lane.shared->running;
    }
    return sum;
}

bool TransferLanes::mayCarry(QNetworkAccessManager *manager, const QNetworkRequest &request, QIODevice *body)
{
    if (!manager || !enabled()) {
        return false;
    }
    // A lane trusts what the request's TLS configuration trusts (the
    // account's, with the certificates its user approved) and nothing more.
    const QString scheme = request.url().scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return false;
    }
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    if (policy.isValid() && policy.toInt() != QNetworkRequest::ManualRedirectPolicy) {
        return false;
    }
    // Only managers whose whole decoration the lane can take over: each says
    // so in its own class (a subclass that says nothing may add more). The
    // client's own answer a challenge with the credentials the request
    // already carries, so a lane's refused request ends as through them.
    const QMetaObject *meta = manager->metaObject();
    if (meta->indexOfClassInfo("transferLanes") < meta->classInfoOffset()) {
        return false;
    }
    // A proxy may ask for its login through the account's manager.
    if (proxyInUse(manager, request.url())) {
        return false;
    }
    if (manager->isStrictTransportSecurityEnabled() && !manager->strictTransportSecurityHosts().isEmpty()) {
        return false;
    }
    if (body) {
        if (auto *upload = qobject_cast<UploadDevice *>(body)) {
            // A bandwidth limit meters the device on the main thread.
            if (upload->isRateLimited()) {
                return false;
            }
        } else if (!qobject_cast<QBuffer *>(body)) {
            return false;
        }
        if (!body->isOpen()) {
            return false;
        }
    }
    return true;
}

TransferLanes::Lane &TransferLanes::pickLane()
{
    Lane *best = nullptr;
    for (Lane &lane : _lanes) {
        if (!best || lane.shared->running < best->shared->running) {
            best = &lane;
        }
    }
    if (best && (best->shared->running == 0 || int(_lanes.size()) >= _count)) {
        return *best;
    }
    Lane lane;
    lane.shared = std::make_shared<LaneShared>();
    lane.thread = new QThread;
    lane.thread->setObjectName(QStringLiteral("transfer lane %1").arg(_lanes.size() + 1));
    auto *worker = new LaneWorker(lane.shared);
    worker->moveToThread(lane.thread);
    lane.shared->worker = worker;
    lane.thread->start();
    _lanes.push_back(std::move(lane));
    return _lanes.back();
}

QNetworkReply *TransferLanes::send(QNetworkAccessManager *manager, const QByteArray &verb, const QNetworkRequest &request, QIODevice *body)
{
    auto *accessManager = qobject_cast<AccessManager *>(manager);
    if (!accessManager) {
        return nullptr;
    }
    LaneBody laneBody;
    if (auto *upload = qobject_cast<UploadDevice *>(body)) {
        // From where the device stands, as Qt would read it.
        laneBody.kind = LaneBody::FileRange;
        laneBody.fileName = upload->fileName();
        laneBody.start = upload->startOffset() + upload->pos();
        laneBody.size = upload->size() - upload->pos();
    } else if (auto *buffer = qobject_cast<QBuffer *>(body)) {
        laneBody.kind = LaneBody::Bytes;
        laneBody.bytes = buffer->pos() == 0 ? buffer->data() : buffer->data().mid(buffer->pos());
    } else if (body) {
        return nullptr;
    }

    const auto operation = operationFor(verb, body != nullptr);
    QNetworkRequest toPrepare = request;
    if (operation == QNetworkAccessManager::CustomOperation) {
        toPrepare.setAttribute(QNetworkRequest::CustomVerbAttribute, verb);
    }
    const std::optional<QNetworkRequest> prepared = accessManager->preparedRequest(operation, toPrepare);
    if (!prepared) {
        return nullptr;
    }

    // The cookies of the account's jar, as the account's manager adds them.
    QNetworkRequest laneRequest = *prepared;
    QNetworkCookieJar *jar = manager->cookieJar();
    if (jar && prepared->attribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Automatic).toInt() == QNetworkRequest::Automatic) {
        const QList<QNetworkCookie> cookies = jar->cookiesForUrl(prepared->url());
        if (!cookies.isEmpty()) {
            QByteArray header;
            for (const QNetworkCookie &cookie : cookies) {
                if (!header.isEmpty()) {
                    header += "; ";
                }
                header += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
            }
            laneRequest.setRawHeader("Cookie", header);
        }
    }
    laneRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    laneRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

    Lane &lane = pickLane();
    auto channel = std::make_shared<LaneChannel>();
    auto *reply = new LaneReply(operation, *prepared, lane.shared, channel, manager, body);
    ++lane.shared->running;
    lane.shared->post([channel, verb, laneRequest, laneBody](LaneWorker *worker) { worker->start(channel, verb, laneRequest, laneBody); });
    HttpLogger::logRequest(reply, operation, body);
    qCDebug(lcTransferLanes) << verb << AccessManager::urlForLog(prepared->url()) << "on" << lane.thread->objectName();
    return reply;
}

// ---- LaneReply ----

LaneReply::LaneReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request, std::shared_ptr<LaneShared> lane,
    std::shared_ptr<LaneChannel> channel, QNetworkAccessManager *accountManager, QIODevice *body)
    : _lane(std::move(lane))
    , _channel(std::move(channel))
    , _accountManager(accountManager)
    , _body(body)
{
    setOperation(operation);
    setRequest(request);
    setUrl(request.url());
    if (accountManager) {
        _cookieJar = accountManager->cookieJar();
    }
    QIODevice::open(QIODevice::ReadOnly);
    QMutexLocker locker(&_channel->mutex);
    _channel->reply = this;
}

LaneReply::~LaneReply()
{
    {
        QMutexLocker locker(&_channel->mutex);
        _channel->reply = nullptr;
        _channel->pending.clear();
    }
    if (!_laneEnded) {
        // The lane's reply is not needed any more: it ends on its own thread.
        _lane->post([channel = _channel](LaneWorker *worker) { worker->abort(channel); });
    }
}

void LaneReply::drain()
{
    QList<LaneEvent> events;
    {
        QMutexLocker locker(&_channel->mutex);
        events.swap(_channel->pending);
    }
    QPointer<LaneReply> self(this);
    for (LaneEvent &event : events) {
        if (event.kind == LaneEvent::Finished) {
            _laneEnded = true;
        }
        if (_ended) {
            continue;
        }
        apply(event);
        if (!self) {
            return;
        }
    }
}

void LaneReply::takeSnapshot(const LaneEvent &event)
{
    // The end repeats the headers the answer began with: set again, each
    // known header would be parsed again (a date costs a look at the
    // system's time zone file).
    if (event.headers != rawHeaderPairs()) {
        for (const auto &header : event.headers) {
            setRawHeader(header.first, header.second);
        }
    }
    for (const auto &attribute : event.attributes) {
        setAttribute(attribute.first, attribute.second);
    }
    // As the HTTP back end does when the answer's headers arrive.
    if (!_cookiesTaken && !event.headers.isEmpty()) {
        _cookiesTaken = true;
        if (_cookieJar
            && request().attribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Automatic).toInt() == QNetworkRequest::Automatic) {
            const auto cookies = header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
            if (!cookies.isEmpty()) {
                _cookieJar->setCookiesFromUrl(cookies, url());
            }
        }
    }
}

void LaneReply::apply(LaneEvent &event)
{
    switch (event.kind) {
    case LaneEvent::MetaData:
        takeSnapshot(event);
        emit metaDataChanged();
        break;
    case LaneEvent::Data:
        if (_bufferOffset >= _buffer.size()) {
            _buffer = std::move(event.bytes);
            _bufferOffset = 0;
        } else {
            _buffer += event.bytes;
        }
        emit readyRead();
        break;
    case LaneEvent::DownloadProgress:
        emit downloadProgress(event.first, event.second);
        break;
    case LaneEvent::UploadProgress:
        // Qt has read the whole body: so has the job's device, as far as its
        // owner can tell.
        if (event.second > 0 && event.first == event.second && _body && _body->isOpen()) {
            _body->seek(_body->size());
        }
        emit uploadProgress(event.first, event.second);
        break;
    case LaneEvent::Error:
        _laneClosed = _laneClosed || event.second == closedUnderRequestMark;
        setError(QNetworkReply::NetworkError(event.first), event.text);
        emit errorOccurred(QNetworkReply::NetworkError(event.first));
        break;
    case LaneEvent::Redirected:
        emit redirected(event.url);
        break;
    case LaneEvent::CertificateErrors:
        _handedBack = true;
        break;
    case LaneEvent::AuthenticationRequired:
        if (_accountManager) {
            QAuthenticator authenticator;
            emit _accountManager->authenticationRequired(this, &authenticator);
        }
        break;
    case LaneEvent::Finished:
        takeSnapshot(event);
        if (error() == QNetworkReply::NoError && event.first != QNetworkReply::NoError) {
            setError(QNetworkReply::NetworkError(event.first), event.text);
        }
        _ended = true;
        setFinished(true);
        emit readChannelFinished();
        emit finished();
        break;
    }
}

void LaneReply::cancel()
{
    _ended = true;
    if (!_laneEnded) {
        _lane->post([channel = _channel](LaneWorker *worker) { worker->abort(channel); });
    }
    // As Qt's own replies: nothing is left to read once closed. A reader that
    // still saw bytes here would wait for them for ever.
    _buffer.clear();
    _bufferOffset = 0;
    QNetworkReply::close();
    setError(QNetworkReply::OperationCanceledError, QCoreApplication::translate("QNetworkReply", "Operation canceled"));
    QPointer<LaneReply> self(this);
    emit errorOccurred(QNetworkReply::OperationCanceledError);
    if (!self) {
        return;
    }
    setFinished(true);
    emit readChannelFinished();
    if (!self) {
        return;
    }
    emit finished();
}

void LaneReply::abort()
{
    if (_ended) {
        return;
    }
    cancel();
}

void LaneReply::close()
{
    if (_ended) {
        QNetworkReply::close();
        return;
    }
    cancel();
}

void LaneReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    // A lane that has not started yet reads the new limit when it starts
    // (started is set before that read; both sequentially consistent, so
    // either the lane sees the limit or this thread sees it started): no
    // message, which is a wake-up of the lane's thread, for every download.
    if (_channel->readLimit.exchange(size) != size && !_laneEnded) {
        _channel->held = false;
        if (_channel->started)
            _lane->post([channel = _channel](LaneWorker *worker) { worker->pump(channel); });
    }
}

qint64 LaneReply::bytesAvailable() const
{
    return QNetworkReply::bytesAvailable() + (_buffer.size() - _bufferOffset);
}

qint64 LaneReply::readData(char *data, qint64 maxSize)
{
    const qint64 available = _buffer.size() - _bufferOffset;
    if (available <= 0) {
        return _ended ? -1 : 0;
    }
    const qint64 n = qMin(available, maxSize);
    memcpy(data, _buffer.constData() + _bufferOffset, size_t(n));
    _bufferOffset += n;
    if (_bufferOffset >= _buffer.size()) {
        _buffer.clear();
        _bufferOffset = 0;
    }
    // The lane holds back once it is the read limit ahead: this read may let it go on.
    const qint64 after = _channel->inFlight -= n;
    const qint64 limit = _channel->readLimit;
    if ((limit <= 0 || after < limit) && _channel->held.exchange(false)) {
        _lane->post([channel = _channel](LaneWorker *worker) { worker->pump(channel); });
    }
    return n;
}

}
