/*
 * Answers HTTP requests that are already parsed: handle() takes a Request and returns a Response,
 * and leaves the transport to its caller. Routes are registered during construction, by this class
 * and by the route classes it owns, and handle() picks one per request after recording the
 * request, looking for an injected fault and refusing dot segments. Handlers fill in the Response
 * and share helpers for Sabre XML errors and OCS envelopes. The login flow runs over three
 * handlers, start, page and poll, joined by two token maps that must be changed together. Files,
 * users and passwords live in the ServerModel, whose change listener feeds the push server.
 */
#include "devserver/server.h"
#include "devserver/pushserver.h"
#include "devserver/searchroutes.h"
#include "devserver/callroutes.h"
#include "devserver/notificationroutes.h"
#include "devserver/governanceroutes.h"
#include "devserver/shareroutes.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QLocale>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRandomGenerator>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

Q_LOGGING_CATEGORY(lcDevServer, "brimvale.devserver.server", QtInfoMsg)

namespace DevServer {

namespace {
    // Returns the first header whose name matches, ignoring case. An absent header and one with an
    // empty value both give an empty array; Request::hasHeader tells them apart.
    QByteArray findHeader(const HeaderList &headers, const QByteArray &name)
    {
        for (const auto &h : headers) {
            if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
                return h.second;
            }
        }
        return QByteArray();
    }

    QString randomToken()
    {
        QByteArray raw(32, Qt::Uninitialized);
        // Eight 32-bit values fill the 32 bytes exactly, and hex doubles them to a token of 64
        // characters that needs no escaping in a URL or form. The size of raw and the count of 8
        // must change together.
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), 8);
        return QString::fromLatin1(raw.toHex());
    }

    // Deep merge of a override map into a JSON object.
    QJsonObject merged(QJsonObject base, const QVariantMap &over)
    {
        for (auto it = over.begin(); it != over.end(); ++it) {
            // Recursion happens where both sides hold an object; otherwise the override replaces
            // the value, arrays included. Base {"files": {"a": 1, "b": 2}} with override {"files":
            // {"b": 3}} keeps a as 1 and sets b to 3.
            if (it.value().typeId() == QMetaType::QVariantMap && base.value(it.key()).isObject()) {
                base.insert(it.key(), merged(base.value(it.key()).toObject(), it.value().toMap()));
            } else {
                base.insert(it.key(), QJsonValue::fromVariant(it.value()));
            }
        }
        return base;
    }
}

QByteArray Request::header(const QByteArray &name) const
{
    return findHeader(headers, name);
}

bool Request::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

QString Request::path() const
{
    // The whole path is decoded at once, so an encoded "/" turns into a separator here. Code that
    // has to keep segments apart must split rawPath first and decode afterwards.
    return QUrl::fromPercentEncoding(rawPath);
}

QString Request::queryItem(const QString &key) const
{
    // A missing key gives an empty string, the same as a key without a value, so callers cannot
    // tell the two apart.
    return QUrlQuery(QString::fromLatin1(query)).queryItemValue(key, QUrl::FullyDecoded);
}

void Response::setHeader(const QByteArray &name, const QByteArray &value)
{
    // Replacing an existing header, whatever its case, keeps one value per name. Handlers and
    // faults rely on this to override a value set earlier, such as the Content-Type from
    // sabreError.
    for (auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h.second = value;
            return;
        }
    }
    headers.append({name, value});
}

QByteArray Response::bodyBytes() const
{
    if (!fileBody) {
        return body;
    }
    // A file body is a range of an open file. This moves the file's read position and loads the
    // range into memory; a failed seek gives an empty array, and a file that ends early gives
    // fewer bytes than length.
    if (!fileBody->file->seek(fileBody->offset)) {
        return QByteArray();
    }
    return fileBody->file->read(fileBody->length);
}

QByteArray Response::header(const QByteArray &name) const
{
    return findHeader(headers, name);
}

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    return findHeader(headers, name);
}

Server::Server(ServerModel *model, QObject *parent)
    : QObject(parent)
    , _model(model)
{
    // This also creates the route objects that capabilities() uses without a null check, so it has
    // to run before the first request.
    registerBuiltins();
}

// Destroying the unique_ptr members needs the complete route classes, which are included in this
// file.
Server::~Server() = default;

void Server::addRoute(const QByteArray &method, const QString &pathPattern, Handler handler, bool needsAuth)
{
    Route r;
    r.method = method;
    r.prefix = pathPattern.endsWith(QLatin1Char('*'));
    r.pattern = r.prefix ? pathPattern.chopped(1) : pathPattern;
    r.needsAuth = needsAuth;
    r.handler = std::move(handler);
    _routes.append(std::move(r));
}

void Server::registerBuiltins()
{
    using namespace std::placeholders;
    addRoute("GET", QStringLiteral("/status.php"), [this](const Request &rq, Response &rs, const QString &) { handleStatus(rq, rs); }, false);
    // Having no star, this matches the root path alone and is no catch-all; unknown paths still
    // end in a 404.
    addRoute("GET", QStringLiteral("/"), [](const Request &, Response &rs, const QString &) {
        rs.setHeader("Content-Type", "text/html; charset=utf-8");
        rs.body = "<html><body>Brimvale development server</body></html>\n";
    }, false);
    addRoute("GET", QStringLiteral("/index.php/204"), [](const Request &, Response &rs, const QString &) { rs.status = 204; }, false);
    // Both OCS versions share the same handlers, since ocsBody reads the version from the request
    // path and adapts the status codes.
    for (const char *v : {"/ocs/v1.php", "/ocs/v2.php"}) {
        const QString root = QString::fromLatin1(v);
        addRoute("GET", root + QStringLiteral("/cloud/capabilities"),
            [this](const Request &rq, Response &rs, const QString &) { handleCapabilities(rq, rs); }, false);
        addRoute("GET", root + QStringLiteral("/cloud/user"),
            [this](const Request &rq, Response &rs, const QString &u) { handleUserInfo(rq, rs, u); });
    }
    addRoute("DELETE", QStringLiteral("/ocs/v2.php/core/apppassword"),
        [this](const Request &rq, Response &rs, const QString &u) { handleDeleteAppPassword(rq, rs, u); });
    addRoute("POST", QStringLiteral("/index.php/login/v2"),
        [this](const Request &rq, Response &rs, const QString &) { handleLoginV2Start(rq, rs); }, false);
    addRoute("POST", QStringLiteral("/index.php/login/v2/poll"),
        [this](const Request &rq, Response &rs, const QString &) { handleLoginV2Poll(rq, rs); }, false);
    addRoute("GET", QStringLiteral("/index.php/login/v2/flow/*"),
        [this](const Request &rq, Response &rs, const QString &) { handleLoginV2Page(rq, rs); }, false);
    // The empty method sends all DAV verbs to one handler, which has to tell them apart itself.
    addRoute(QByteArray(), QStringLiteral("/remote.php/dav/files/*"),
        [this](const Request &rq, Response &rs, const QString &u) { handleDav(rq, rs, u); });
    addRoute(QByteArray(), QStringLiteral("/remote.php/dav/uploads/*"),
        [this](const Request &rq, Response &rs, const QString &u) { handleUploads(rq, rs, u); });
    addRoute("POST", QStringLiteral("/remote.php/dav/bulk"),
        [this](const Request &rq, Response &rs, const QString &u) { handleBulk(rq, rs, u); });
    addRoute("GET", QStringLiteral("/remote.php/dav/job-status/*"),
        [this](const Request &rq, Response &rs, const QString &u) { handlePoll(rq, rs, u); });
    registerAppRoutes();
    registerAccountRoutes();
    registerActivityRoutes();
    _shares = std::make_unique<ShareRoutes>(this);
    _search = std::make_unique<SearchRoutes>(this);
    _calls = std::make_unique<CallRoutes>(this);
    _governance = std::make_unique<GovernanceRoutes>(this);
    _notificationRoutes = std::make_unique<NotificationRoutes>(this);
}

void Server::setPushServer(PushServer *push)
{
    _push = push;
    // The address is read once, here, and is what the capabilities announce. The push server
    // should be listening before this call, because its URL contains the port.
    _pushUrl = push ? push->url() : QByteArray();
    // The listener holds the plain pointer, so the push server must outlive it or be detached
    // first with setPushServer(nullptr), which installs a listener that does nothing.
    _model->setChangeListener([push](const QString &user, qint64 fileId) {
        if (push) {
            push->fileChanged(user, fileId);
        }
    });
}

QList<RecordedRequest> Server::requests(const QByteArray &method) const
{
    QList<RecordedRequest> out;
    for (const auto &r : _requests) {
        if (r.method == method) {
            out.append(r);
        }
    }
    return out;
}

void Server::setRecording(bool on, qint64 maxBodyBytes, int maxEntries)
{
    // A negative maxBodyBytes keeps whole bodies, and a maxEntries of 0 or less sets no limit.
    // Switching recording off leaves the entries gathered so far in place.
    _recording = on;
    _recordMaxBody = maxBodyBytes;
    _recordMaxEntries = maxEntries;
}

// Finds the first fault in list order that fits the request and uses up one of its times. An empty
// method fits any method, and a path ending in "*" fits by prefix.
std::optional<Fault> Server::takeFault(const Request &request)
{
    const QString path = request.path();
    for (int i = 0; i < _faults.size(); ++i) {
        Fault &f = _faults[i];
        if (!f.method.isEmpty() && f.method != request.method) {
            continue;
        }
        const bool match = f.path.endsWith(QLatin1Char('*')) ? path.startsWith(f.path.chopped(1)) : path == f.path;
        if (!match) {
            continue;
        }
        // The copy is needed because f refers into the list and removeAt may destroy it. With
        // times 2 the first hit leaves 1 and the second removes the fault; a value of 0 or less is
        // not counted down, so that fault stays.
        Fault hit = f;
        if (f.times > 0 && --f.times == 0) {
            _faults.removeAt(i);
        }
        return hit;
    }
    return std::nullopt;
}

void Server::holdReply(std::function<void()> send)
{
    _held.push_back(std::move(send));
}

void Server::releaseHeld(int index)
{
    if (index < 0 || index >= int(_held.size())) {
        return;
    }
    auto it = std::next(_held.begin(), index);
    // The callback is moved out and erased before it runs, so it may itself hold or release
    // replies without invalidating the iterator in use here. An index out of range is ignored.
    auto send = std::move(*it);
    _held.erase(it);
    send();
}

void Server::releaseAllHeld()
{
    // Taking index 0 each time sends replies in the order they were held. Replies held by a
    // callback during the loop are sent too, so a callback that keeps holding new ones would keep
    // the loop running.
    while (!_held.empty()) {
        releaseHeld(0);
    }
}

// Returns the user name of valid Basic credentials and an empty string for anything else. Callers
// take the empty string as "not logged in", so an empty user name must not pass.
QString Server::authenticate(const Request &request) const
{
    const QByteArray auth = request.header("Authorization");
    if (!auth.startsWith("Basic ")) {
        return QString();
    }
    const QByteArray decoded = QByteArray::fromBase64(auth.mid(6).trimmed());
    // The first colon splits the pair, so a password may contain colons: "anna:a:b" gives user
    // "anna" and secret "a:b". A position of 0 is an empty name and -1 a missing colon; both are
    // refused.
    const int colon = decoded.indexOf(':');
    if (colon <= 0) {
        return QString();
    }
    const QString user = QString::fromUtf8(decoded.left(colon));
    const QString secret = QString::fromUtf8(decoded.mid(colon + 1));
    return _model->checkCredentials(user, secret) ? user : QString();
}

// The message is escaped and may hold any text, such as a request path. The exception name goes
// into the XML unchanged, so it must be free of markup.
void Server::sabreError(Response &response, int status, const QByteArray &exception, const QString &message)
{
    response.status = status;
    response.setHeader("Content-Type", "application/xml; charset=utf-8");
    response.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://brimvale.org/ns\">\n"
                    "  <s:exception>"
        + exception + "</s:exception>\n  <s:message>" + message.toHtmlEscaped().toUtf8() + "</s:message>\n</d:error>\n";
}

// Takes a request through recording, faults, the dot-segment check, routing, login and the
// handler, in that order. The first branch that produces an answer skips the rest, but the Date
// header, the recorded status and the signal at the end apply to all of them.
Response Server::handle(const Request &request, const QByteArray &transport, std::optional<Fault> *faultOut)
{
    Response response;
    const QString path = request.path();

    int recordIndex = -1;
    if (_recording) {
        RecordedRequest rec;
        rec.method = request.method;
        rec.path = path;
        rec.rawPath = request.rawPath;
        rec.query = request.query;
        rec.headers = request.headers;
        rec.body = _recordMaxBody >= 0 ? request.body.left(_recordMaxBody) : request.body;
        rec.transport = transport;
        if (_recordMaxEntries > 0 && _requests.size() >= _recordMaxEntries) {
            // The oldest entry goes before the new one is added, and recordIndex is taken
            // afterwards, so it points at the right place.
            _requests.removeFirst();
        }
        _requests.append(rec);
        recordIndex = int(_requests.size()) - 1;
    }

    // Faults are looked up after recording, so a request that is made to fail still shows up in
    // the record. A fault with status 0 or less is handed out through faultOut while the request
    // is handled normally.
    std::optional<Fault> fault = takeFault(request);
    if (faultOut) {
        *faultOut = fault;
    }
    if (fault && fault->status > 0) {
        response.status = fault->status;
        if (!fault->body.isEmpty()) {
            response.body = fault->body;
        } else if (fault->status >= 400) {
            sabreError(response, fault->status, "Sabre\\DAV\\Exception", QStringLiteral("Injected failure"));
        }
        // The fault's headers come last so that they can replace those set by sabreError.
        for (const auto &h : fault->headers) {
            response.setHeader(h.first, h.second);
        }
    } else if (path.split(QLatin1Char('/')).contains(QLatin1String("..")) || path.split(QLatin1Char('/')).contains(QLatin1String("."))) {
        // Dot segments would let a path leave the tree its prefix names.
        sabreError(response, 400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("The path must not contain \".\" or \"..\" segments"));
    } else {
        // All routes are tried, because a longer pattern registered later may fit better. The loop
        // also notes whether some pattern fitted the path but not the method, which decides
        // between 405 and 404.
        const Route *best = nullptr;
        bool methodMismatch = false;
        for (const Route &r : std::as_const(_routes)) {
            const bool match = r.prefix ? path.startsWith(r.pattern) : path == r.pattern;
            if (!match) {
                continue;
            }
            if (!r.method.isEmpty() && r.method != request.method) {
                methodMismatch = true;
                continue;
            }
            // The longest pattern wins, and at equal length an exact route beats a prefix route.
            // For equal patterns of the same kind the one registered first stays, so a later
            // duplicate has no effect.
            if (!best || r.pattern.size() > best->pattern.size() || (!r.prefix && best->prefix)) {
                best = &r;
            }
        }
        if (!best) {
            if (methodMismatch) {
                sabreError(response, 405, "Sabre\\DAV\\Exception\\MethodNotAllowed", QStringLiteral("Method not allowed"));
            } else {
                sabreError(response, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("No such endpoint: ") + path);
            }
        } else {
            // For routes that need no login the name stays empty even if the request carries
            // credentials; such a handler has to call authenticate() itself, as the login page
            // does.
            QString user;
            if (best->needsAuth) {
                user = authenticate(request);
            }
            if (best->needsAuth && user.isEmpty()) {
                response.setHeader("WWW-Authenticate", "Basic realm=\"Brimvale\", charset=\"UTF-8\"");
                if (path.startsWith(QLatin1String("/ocs/"))) {
                    // The status is set by hand because ocsBody would map code 997 to HTTP 400 for
                    // v2 and 200 for v1. OCS paths get the OCS envelope, while other paths get the
                    // Sabre XML error.
                    response.status = 401;
                    response.setHeader("Content-Type", "application/json; charset=utf-8");
                    response.body = ocsBody(request, 997, QStringLiteral("Current user is not logged in"), QJsonArray());
                } else {
                    sabreError(response, 401, "Sabre\\DAV\\Exception\\NotAuthenticated",
                        QStringLiteral("No public access to this resource., No 'Authorization: Basic' header found"));
                }
                response.status = 401;
            } else if (!refusedForTerms(request, response, user)) {
                best->handler(request, response, user);
            }
        }
    }
    if (response.header("Date").isEmpty()) {
        // Every HTTP answer carries its time, as RFC 9110 asks of an origin server.
        const QDateTime now = (_clock ? _clock() : QDateTime::currentDateTimeUtc()).toUTC();
        // The C locale keeps day and month names in English whatever the system language. "GMT" is
        // literal text in the format, so the time must already have been converted to UTC.
        response.setHeader("Date", QLocale::c().toString(now, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1());
    }
    // The status is known only now, after the handler has run. The index is tested again in case
    // the list has become shorter in the meantime.
    if (recordIndex >= 0 && recordIndex < _requests.size()) {
        _requests[recordIndex].status = response.status;
    }
    emit requestHandled(request.method, path, response.status);
    return response;
}

// Builds the OCS envelope and, if asked, the HTTP status that goes with it. Callers pass success
// as 200 for both versions and must copy httpStatus into the response themselves; ocsAnswer does
// both steps.
QByteArray Server::ocsBody(const Request &request, int statusCode, const QString &message, const QJsonValue &data, int *httpStatus)
{
    const bool v2 = request.path().startsWith(QLatin1String("/ocs/v2.php"));
    // v1 reports success as 100, v2 as 200; the HTTP status stays 200 for v1.
    int code = statusCode;
    if (!v2 && statusCode == 200) {
        code = 100;
    }
    // For v2, codes from 101 to 599 pass through, 100 becomes 200 and others become 400: 404 stays
    // 404 and 997 turns into 400. For v1 a failure shows in the envelope's status code alone.
    if (httpStatus) {
        *httpStatus = v2 ? (statusCode == 100 ? 200 : (statusCode >= 100 && statusCode < 600 ? statusCode : 400)) : 200;
    }
    const bool ok = code == 100 || code == 200;
    // Either the format=json query item or an Accept header that mentions application/json selects
    // JSON.
    const bool json = request.queryItem(QStringLiteral("format")) == QLatin1String("json")
        || request.header("Accept").contains("application/json");
    if (json) {
        QJsonObject meta{{QStringLiteral("status"), ok ? QStringLiteral("ok") : QStringLiteral("failure")},
            {QStringLiteral("statuscode"), code}, {QStringLiteral("message"), message.isEmpty() ? QStringLiteral("OK") : message}};
        QJsonObject ocs{{QStringLiteral("meta"), meta}, {QStringLiteral("data"), data}};
        return QJsonDocument(QJsonObject{{QStringLiteral("ocs"), ocs}}).toJson(QJsonDocument::Compact);
    }
    // Plain XML answer: only the envelope; JSON is what the client asks for.
    return "<?xml version=\"1.0\"?>\n<ocs><meta><status>" + QByteArray(ok ? "ok" : "failure") + "</status><statuscode>"
        + QByteArray::number(code) + "</statuscode><message>" + message.toHtmlEscaped().toUtf8()
        + "</message></meta><data/></ocs>\n";
}

void Server::ocsAnswer(const Request &request, Response &response, int statusCode, const QString &message, const QJsonValue &data)
{
    int http = 200;
    response.body = ocsBody(request, statusCode, message, data, &http);
    response.status = http;
    response.setHeader("Content-Type", "application/json; charset=utf-8");
}

void Server::ocsAnswer(const Request &request, Response &response, int statusCode, const QJsonObject &data)
{
    ocsAnswer(request, response, statusCode, QString(), data);
}

void Server::handleStatus(const Request &, Response &response)
{
    QJsonObject status{{QStringLiteral("installed"), true}, {QStringLiteral("maintenance"), _maintenance},
        {QStringLiteral("needsDbUpgrade"), false}, {QStringLiteral("version"), QString(_version + QStringLiteral(".0"))},
        {QStringLiteral("versionstring"), _version}, {QStringLiteral("edition"), QString()},
        {QStringLiteral("productname"), QStringLiteral("Brimvale")}, {QStringLiteral("extendedSupport"), false}};
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    response.body = QJsonDocument(status).toJson(QJsonDocument::Compact);
}

QJsonObject Server::capabilities() const
{
    const QStringList parts = _version.split(QLatin1Char('.'));
    QJsonObject caps;
    caps.insert(QStringLiteral("core"),
        QJsonObject{{QStringLiteral("pollinterval"), 60}, {QStringLiteral("webdav-root"), QStringLiteral("remote.php/webdav")},
            {QStringLiteral("status"),
                QJsonObject{{QStringLiteral("installed"), true}, {QStringLiteral("version"), QString(_version + QStringLiteral(".0"))},
                    {QStringLiteral("versionstring"), _version}}}});
    caps.insert(QStringLiteral("dav"),
        QJsonObject{{QStringLiteral("chunking"), QStringLiteral("1.0")}, {QStringLiteral("bulkupload"), QStringLiteral("1.0")}});
    caps.insert(QStringLiteral("files"),
        QJsonObject{{QStringLiteral("bigfilechunking"), true}, {QStringLiteral("blacklisted_files"), QJsonArray{QStringLiteral(".htaccess")}},
            {QStringLiteral("locking"), QStringLiteral("1.0")}, {QStringLiteral("api-feature-lock-type"), QStringLiteral("1.0")},
            {QStringLiteral("privateLinks"), true},
            {QStringLiteral("chunked_upload"), QJsonObject{{QStringLiteral("max_size"), qint64(100) * 1024 * 1024}, {QStringLiteral("max_parallel_count"), 5}}}});
    caps.insert(QStringLiteral("checksums"),
        QJsonObject{{QStringLiteral("supportedTypes"), QJsonArray{QStringLiteral("SHA1"), QStringLiteral("MD5"), QStringLiteral("ADLER32")}},
            {QStringLiteral("preferredUploadType"), QStringLiteral("SHA1")}});
    caps.insert(QStringLiteral("files_sharing"),
        QJsonObject{{QStringLiteral("api_enabled"), true}, {QStringLiteral("resharing"), true},
            {QStringLiteral("public"), QJsonObject{{QStringLiteral("enabled"), true}}}});
    caps.insert(QStringLiteral("user_status"), QJsonObject{{QStringLiteral("enabled"), false}});
    // Without a push address the whole entry is left out, so clients are not sent to a web socket
    // that is not there.
    if (!_pushUrl.isEmpty()) {
        caps.insert(QStringLiteral("notify_push"),
            QJsonObject{{QStringLiteral("type"), QJsonArray{QStringLiteral("files"), QStringLiteral("activities"), QStringLiteral("notifications")}},
                {QStringLiteral("endpoints"), QJsonObject{{QStringLiteral("websocket"), QString::fromUtf8(_pushUrl)}}}});
    }
    // These calls insert their entries into caps itself, so they must run before the override is
    // merged in at the end.
    addActivityCapabilities(&caps);
    _calls->addCapabilities(&caps);
    _governance->addCapabilities(&caps);
    _notificationRoutes->addCapabilities(&caps);
    // value() gives an empty string for a missing part, which toInt() reads as 0: version "1.2"
    // reports micro 0.
    QJsonObject version{{QStringLiteral("major"), parts.value(0).toInt()}, {QStringLiteral("minor"), parts.value(1).toInt()},
        {QStringLiteral("micro"), parts.value(2).toInt()}, {QStringLiteral("string"), _version},
        {QStringLiteral("edition"), QString()}, {QStringLiteral("extendedSupport"), false}};
    // The override is applied last and so wins over the built-in entries and those of the route
    // classes. It covers the capabilities but not the version object beside them.
    return QJsonObject{{QStringLiteral("version"), version}, {QStringLiteral("capabilities"), merged(caps, _capabilitiesOverride)}};
}

void Server::handleCapabilities(const Request &request, Response &response)
{
    int http = 200;
    response.body = ocsBody(request, 200, QString(), capabilities(), &http);
    response.status = http;
    response.setHeader("Content-Type", "application/json; charset=utf-8");
}

void Server::handleUserInfo(const Request &request, Response &response, const QString &userName)
{
    // userName must name a user of the model, because u is dereferenced without a check.
    const User *u = _model->user(userName);
    const qint64 used = _model->usedBytes(userName);
    const qint64 free = _model->freeBytes(userName);
    // A negative free value has no size to add, so the total is then just the used bytes. With 25
    // used and 75 free the total is 100 and relative 25.0; a total of 0 is reported as 0.0 to
    // avoid a division by zero.
    const qint64 total = free < 0 ? used : used + free;
    QJsonObject quota{{QStringLiteral("free"), free}, {QStringLiteral("used"), used}, {QStringLiteral("total"), total},
        {QStringLiteral("relative"), total > 0 ? double(used) * 100.0 / double(total) : 0.0},
        {QStringLiteral("quota"), u->quota}};
    QJsonObject data{{QStringLiteral("enabled"), true}, {QStringLiteral("id"), userName},
        {QStringLiteral("display-name"), u->displayName}, {QStringLiteral("displayname"), u->displayName},
        {QStringLiteral("email"), QJsonValue::Null}, {QStringLiteral("quota"), quota},
        {QStringLiteral("groups"), QJsonArray()}, {QStringLiteral("language"), QStringLiteral("en")}};
    int http = 200;
    response.body = ocsBody(request, 200, QString(), data, &http);
    response.status = http;
    response.setHeader("Content-Type", "application/json; charset=utf-8");
}

void Server::handleDeleteAppPassword(const Request &request, Response &response, const QString &userName)
{
    // The handler receives just the user name, so the secret is read from the header again, split
    // at the first colon as in authenticate(). It identifies which app password to remove: the one
    // this request logged in with.
    const QByteArray decoded = QByteArray::fromBase64(request.header("Authorization").mid(6).trimmed());
    const QString secret = QString::fromUtf8(decoded.mid(decoded.indexOf(':') + 1));
    int http = 200;
    if (!_model->removeAppPassword(userName, secret)) {
        // Logged in with the account password: there is no app password to drop.
        response.body = ocsBody(request, 403, QStringLiteral("Cannot delete the password used to log in"), QJsonArray(), &http);
        response.status = 403;
    } else {
        response.body = ocsBody(request, 200, QString(), QJsonArray(), &http);
        response.status = http;
    }
    response.setHeader("Content-Type", "application/json; charset=utf-8");
}

void Server::handleLoginV2Start(const Request &request, Response &response)
{
    PendingLogin pending;
    pending.pollToken = randomToken();
    // The address the client used is kept with the login, and the poll answer later returns it as
    // the server.
    pending.baseUrl = request.baseUrl();
    pending.created = QDateTime::currentSecsSinceEpoch();
    expireLogins();
    const QString loginToken = randomToken();
    // The login token leads to the pending login and the poll token leads to the login token. The
    // page address carries the login token alone, so opening the page does not reveal the token
    // that collects the password.
    _loginTokens.insert(loginToken, pending);
    _pollTokens.insert(pending.pollToken, loginToken);
    const QString base = QString::fromUtf8(pending.baseUrl);
    QJsonObject body{{QStringLiteral("poll"),
                         QJsonObject{{QStringLiteral("token"), pending.pollToken},
                             {QStringLiteral("endpoint"), QString(base + QStringLiteral("/index.php/login/v2/poll"))}}},
        {QStringLiteral("login"), QString(base + QStringLiteral("/index.php/login/v2/flow/") + loginToken)}};
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    response.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Drops logins older than 20 minutes, 1200 seconds; one of exactly 1200 seconds is still kept. It
// is called from the flow's handlers and not by a timer, so an old entry stays in memory until one
// of them runs.
void Server::expireLogins()
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (auto it = _loginTokens.begin(); it != _loginTokens.end();) {
        if (now - it->created > 20 * 60) {
            // The poll token must be read before the erase below destroys the entry. Removing both
            // sides keeps the two maps in step.
            _pollTokens.remove(it->pollToken);
            it = _loginTokens.erase(it);
        } else {
            ++it;
        }
    }
}

// Marks a pending login as granted by storing the user in it; the app password is created later,
// by the poll. It returns false for an unknown token or user, and a second grant before the poll
// replaces the first user.
bool Server::grantLogin(const QString &loginToken, const QString &user)
{
    auto it = _loginTokens.find(loginToken);
    if (it == _loginTokens.end() || !_model->hasUser(user)) {
        return false;
    }
    it->user = user;
    return true;
}

void Server::handleLoginV2Page(const Request &request, Response &response)
{
    // Stands in for the browser page: a request that logs in with Basic
    // credentials grants the login to that user.
    expireLogins();
    const QString token = request.path().section(QLatin1Char('/'), -1);
    // The token is checked before the credentials, so an unknown or expired one gets 404 even
    // without a login.
    if (!_loginTokens.contains(token)) {
        sabreError(response, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("Unknown or expired login token"));
        return;
    }
    // The route is registered without login, so the credentials are checked here. That allows an
    // HTML page with the 401 in place of the XML error from handle().
    const QString user = authenticate(request);
    if (user.isEmpty()) {
        response.status = 401;
        response.setHeader("WWW-Authenticate", "Basic realm=\"Brimvale\", charset=\"UTF-8\"");
        response.setHeader("Content-Type", "text/html; charset=utf-8");
        response.body = "<html><body>Log in to grant access.</body></html>\n";
        return;
    }
    grantLogin(token, user);
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    response.body = "<html><body>Access granted.</body></html>\n";
}

void Server::handleLoginV2Poll(const Request &request, Response &response)
{
    // The token arrives as a form field in the request body, not in the address, so the body is
    // parsed like a query string.
    const QString pollToken = QUrlQuery(QString::fromLatin1(request.body)).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    expireLogins();
    const QString loginToken = _pollTokens.value(pollToken);
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    auto it = loginToken.isEmpty() ? _loginTokens.end() : _loginTokens.find(loginToken);
    // An unknown, expired or already collected token gets the same 404 and empty list as a login
    // that is still waiting for its grant. A client can therefore keep polling until it gets
    // another answer.
    if (it == _loginTokens.end() || it->user.isEmpty()) {
        response.status = 404;
        response.body = "[]";
        return;
    }
    // User and address are copied first, since erasing the entry below invalidates the iterator.
    const QString user = it->user;
    const QByteArray base = it->baseUrl;
    // One answer per login: the token is gone after it.
    _loginTokens.erase(it);
    _pollTokens.remove(pollToken);
    // The app password is created at this point, so a login that is granted but never collected
    // leaves none behind in the model.
    QJsonObject body{{QStringLiteral("server"), QString::fromUtf8(base)}, {QStringLiteral("loginName"), user},
        {QStringLiteral("appPassword"), _model->createAppPassword(user)}};
    response.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
}

}
