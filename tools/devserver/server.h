#pragma once
// The protocol side of the development server: one object that answers HTTP
// requests over the model, whatever transport brought them. It keeps the record
// of every request and the injected faults that both transports apply.

#include "devserver/servermodel.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QVariantMap>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>
#include <list>
#include <memory>
#include <optional>

namespace DevServer {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// A chunk's body read straight into its place in its upload's joined file, so
// that the join at the MOVE neither copies it nor touches new memory for it.
// Server::placeChunkBody makes it; when it ends, the range goes back to the
// upload unless the chunk was stored.
struct ChunkPlacement
{
    ChunkPlacement() = default;
    Q_DISABLE_COPY_MOVE(ChunkPlacement)
    ~ChunkPlacement()
    {
        if (release) {
            release(*this);
        }
    }

    char *bytes = nullptr; // where the body goes
    qint64 length = 0;
    const void *upload = nullptr; // the upload folder's joiner it belongs to
    QString member;
    // Once every byte arrived: the body as a part of the joined file (it keeps
    // the file's memory alive; writing to it detaches).
    std::function<QByteArray()> arrived;
    // Told how many bytes of the body are in place while it is read.
    std::function<void(qint64)> arriving;
    bool complete = false; // the body reached the handlers
    bool stored = false; // taken as the chunk: its range stays its own
    std::function<void(const ChunkPlacement &)> release;
};

struct Request
{
    QByteArray method;
    QByteArray rawPath; // percent-encoded, as sent
    QByteArray query;
    QByteArray scheme = "http";
    QByteArray host; // "host:port" of the request, for absolute URLs in answers
    HeaderList headers;
    QByteArray body;
    // Set instead of body when the transport spooled a large file upload
    // into the model's spool folder (a plain PUT to a server with a data folder).
    QString bodyFile;
    // The SHA1 digest (raw bytes) of the body (in body or bodyFile), taken
    // as it arrived; empty when the transport did not take it.
    QByteArray bodySha1;
    // Set when the body was read into its upload's joined file (body is then
    // that part of the file).
    std::shared_ptr<ChunkPlacement> placement;

    QByteArray header(const QByteArray &name) const; // case-insensitive, empty when absent
    bool hasHeader(const QByteArray &name) const;
    QString path() const; // decoded
    QString queryItem(const QString &key) const;
    QByteArray baseUrl() const { return scheme + "://" + host; }
};

struct Response
{
    int status = 200;
    HeaderList headers;
    QByteArray body;
    // A large file of the data folder, left on the disk for the transport to
    // send from (in place of body): `length` bytes from `offset`.
    struct FileRange
    {
        std::shared_ptr<QFile> file;
        qint64 offset = 0;
        qint64 length = 0;
    };
    std::optional<FileRange> fileBody;

    // The body's bytes, read from fileBody when it is set.
    QByteArray bodyBytes() const;

    void setHeader(const QByteArray &name, const QByteArray &value);
    QByteArray header(const QByteArray &name) const;
};

struct RecordedRequest
{
    QByteArray method;
    QString path; // decoded
    QByteArray rawPath; // percent-encoded, as sent
    QByteArray query;
    HeaderList headers;
    QByteArray body;
    QByteArray transport; // "inprocess" or "http"
    int status = 0; // the status answered (0 while held back)

    QByteArray header(const QByteArray &name) const;
};

// A fault for requests of a method (empty: any) and a path: the decoded path
// exactly, or every path starting with it when it ends with "*".
struct Fault
{
    QByteArray method;
    QString path;
    int status = 0; // answered instead of the real answer (the request is not carried out)
    QByteArray body;
    HeaderList headers; // sent with the injected status
    int delayMs = 0; // the answer is sent this much later
    qint64 dropAfterBytes = -1; // the connection breaks after this many bytes of the answer
    bool holdBack = false; // the answer waits for releaseHeld()
    int times = -1; // how many requests it hits; -1 for all

    // The answers to the first `times` requests wait until released, so that a test acts
    // between a request and its answer (between the listings of one discovery, say).
    static Fault heldBack(const QByteArray &method, const QString &path, int times = 1)
    {
        Fault fault;
        fault.method = method;
        fault.path = path;
        fault.holdBack = true;
        fault.times = times;
        return fault;
    }
};

class PushServer;
class ShareRoutes;
class SearchRoutes;
class CallRoutes;
class GovernanceRoutes;
class NotificationRoutes;

class Server : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(const Request &request, Response &response, const QString &user)>;

    explicit Server(ServerModel *model, QObject *parent = nullptr);
    ~Server() override;

    ServerModel *model() const { return _model; }

    // Answers one request; the transports call this.
    // The fault that hit the request, if any, is handed back for the transport to apply.
    Response handle(const Request &request, const QByteArray &transport, std::optional<Fault> *fault = nullptr);
    // Where the body of a chunk PUT (its head read, length bytes to come) is
    // to be read to: its place in the upload's joined file when the sizes of
    // the chunks before it are known and nothing else holds that range; null
    // otherwise (the transport then reads it into a buffer of its own).
    std::shared_ptr<ChunkPlacement> placeChunkBody(const Request &head, qint64 length);

    // The handler table: an exact path, or a prefix when it ends with "*"; the
    // longest match wins. Handlers that need no login say so.
    void addRoute(const QByteArray &method, const QString &pathPattern, Handler handler, bool needsAuth = true);

    // WebDAV properties the built-in PROPFIND does not know, asked of these in
    // turn; the first answer wins.
    using PropertyProvider =
        std::function<std::optional<QByteArray>(const Request &request, const QString &user, const Node &node, const QByteArray &ns,
            const QByteArray &name)>;
    void addPropertyProvider(PropertyProvider provider) { _propertyProviders.append(std::move(provider)); }

    // Sharing, file activity and the file details' properties.
    ShareRoutes *shares() const { return _shares.get(); }
    // Unified search and the verification of edit-locally links.
    SearchRoutes *search() const { return _search.get(); }
    // Call participants, and the user-status and assistant apps' capabilities.
    CallRoutes *calls() const { return _calls.get(); }
    GovernanceRoutes *governance() const { return _governance.get(); }
    // Notification actions, chat replies, team folders and their pushes.
    NotificationRoutes *notificationRoutes() const { return _notificationRoutes.get(); }
    PushServer *pushServer() const { return _push; }

    // Recording
    QList<RecordedRequest> requests() const { return _requests; }
    QList<RecordedRequest> requests(const QByteArray &method) const;
    void clearRequests() { _requests.clear(); }
    void setRecording(bool on, qint64 maxBodyBytes = -1, int maxEntries = -1);

    // Faults
    void addFault(const Fault &fault) { _faults.append(fault); }
    void clearFaults() { _faults.clear(); }
    std::optional<Fault> takeFault(const Request &request);

    // Held-back replies: a transport hands over the step that sends a reply;
    // tests release them in any order.
    void holdReply(std::function<void()> send);
    int heldReplyCount() const { return int(_held.size()); }
    void releaseHeld(int index = 0);
    void releaseAllHeld();

    // The upload folders of chunked uploads that are still there ("user/transfer id").
    QStringList uploadFolders() const { return _uploadFolders.keys(); }

    // Server behaviour switches
    void setVersion(const QString &version) { _version = version; }
    // status.php says maintenance; everything else answers as before, so
    // that a client that goes on anyway is seen doing it.
    void setMaintenance(bool on) { _maintenance = on; }
    // The clock of the answers' "Date" header (UTC); the system clock by default.
    void setClock(std::function<QDateTime()> clock) { _clock = std::move(clock); }
    QString version() const { return _version; }
    // Completing uploads answer 202 and are finished through polling.
    void setAsyncUploads(bool on, int pollsBeforeDone = 1)
    {
        _asyncUploads = on;
        _pollsBeforeDone = pollsBeforeDone;
    }
    // PROPFIND with "Depth: infinity" lists the whole subtree; a server may
    // refuse it with 403, as it does when this is switched off.
    void setInfiniteDepthAllowed(bool on) { _infiniteDepthAllowed = on; }
    // Changes of the model are announced on the push socket; its address goes
    // into the capabilities.
    void setPushServer(PushServer *push);
    void setPushUrl(const QByteArray &url) { _pushUrl = url; }
    // Extra capabilities merged over the defaults (later issues add theirs here).
    void setCapabilitiesOverride(const QVariantMap &caps) { _capabilitiesOverride = caps; }
    QJsonObject capabilities() const;

    // The terms-of-service app, absent unless switched on. While a user has
    // not signed, WebDAV refuses the user with the app's exception.
    void setTermsOfServiceEnabled(bool on) { _termsOfServiceEnabled = on; }
    void setTermsOfServiceSigned(const QString &user, bool hasSigned);
    // The navigation apps (the default list until set), answered with an ETag
    // of their content; a matching "If-None-Match" gets 304.
    void setNavigationApps(const QJsonArray &apps) { _navigationApps = apps; }
    QByteArray navigationAppsEtag(const QByteArray &baseUrl) const;
    // Remote wipe: orders the wipe of the user's devices; a device confirms it
    // with the app password it used.
    void requestRemoteWipe(const QString &user) { _wipeRequested.insert(user); }
    bool remoteWipeConfirmed(const QString &user) const { return _wipeConfirmed.contains(user); }
    // The activity and notifications apps (activityroutes.cpp), both installed
    // unless switched off; their capabilities follow. Activities are listed by
    // id, newest first; the notification list carries an ETag of its content
    // (unless switched off) and a matching "If-None-Match" gets 304.
    void setActivityAppEnabled(bool on) { _activityApp = on; }
    void setNotificationsAppEnabled(bool on) { _notificationsApp = on; }
    void setNotificationsEtagEnabled(bool on) { _notificationsEtag = on; }
    void setActivities(const QString &user, const QJsonArray &activities) { _activities.insert(user, activities); }
    void setNotifications(const QString &user, const QJsonArray &notifications) { _notifications.insert(user, notifications); }
    QJsonArray notifications(const QString &user) const { return _notifications.value(user); }
    // One value of an application/x-www-form-urlencoded body ("+" is a space).
    static QString formValue(const QByteArray &body, const QString &name);

    // Login flow v2: grants the pending login with this login token to a user.
    bool grantLogin(const QString &loginToken, const QString &user);
    QStringList pendingLoginTokens() const { return _loginTokens.keys(); }

    // OCS helpers for handlers
    static QByteArray ocsBody(const Request &request, int statusCode, const QString &message, const QJsonValue &data, int *httpStatus = nullptr);
    // The whole OCS answer: body, HTTP status and JSON content type.
    static void ocsAnswer(const Request &request, Response &response, int statusCode, const QString &message, const QJsonValue &data);
    // The same with no message and an object as data.
    static void ocsAnswer(const Request &request, Response &response, int statusCode, const QJsonObject &data);

signals:
    void requestHandled(const QByteArray &method, const QString &path, int status);

private:
    struct Route
    {
        QByteArray method;
        QString pattern;
        bool prefix = false;
        bool needsAuth = true;
        Handler handler;
    };
    struct PendingLogin
    {
        QString pollToken;
        QString user; // set once granted
        QByteArray baseUrl;
        qint64 created = 0; // seconds since the epoch; a login is valid for 20 minutes
    };
    struct Poll
    {
        QString user;
        QString path;
        int pollsLeft = 0;
        QJsonObject result;
    };
    struct V1Upload
    {
        QHash<int, QByteArray> chunks;
        int count = 0;
    };
    // Joins the chunks of an upload folder that arrive in order (numbered from 1)
    // on a thread of its own and hashes them with SHA1 on the way, so that the
    // request that completes the file finds that work done.
    struct ChunkJoiner;
    struct UploadFolder
    {
        QString user;
        QHash<QString, QByteArray> chunks; // name -> bytes
        std::shared_ptr<ChunkJoiner> joiner;
        QByteArray destination;
        qint64 totalLength = -1;
        qint64 mtime = 0;
    };

    void registerBuiltins();
    // User status, hover cards, avatars and icons, task processing and the assistant.
    void registerAppRoutes();
    // Terms of service, navigation apps and remote wipe.
    void registerAccountRoutes();
    // The activity stream and the notifications.
    void registerActivityRoutes();
    void addActivityCapabilities(QJsonObject *caps) const;
    QJsonArray navigationApps(const QByteArray &baseUrl) const;
    bool refusedForTerms(const Request &request, Response &response, const QString &user) const;
    QString authenticate(const Request &request) const;

    // WebDAV
    void handleDav(const Request &request, Response &response, const QString &user);
    void handleUploads(const Request &request, Response &response, const QString &user);
    void davPropfind(const Request &request, Response &response, const QString &user, const QString &path);
    void davGet(const Request &request, Response &response, const QString &user, const QString &path, bool headOnly);
    void davPut(const Request &request, Response &response, const QString &user, const QString &path);
    void davMkcol(const Request &request, Response &response, const QString &user, const QString &path);
    void davDelete(const Request &request, Response &response, const QString &user, const QString &path);
    void davMove(const Request &request, Response &response, const QString &user, const QString &path);
    void davRecalculateHash(const Request &request, Response &response, const QString &user, const QString &path);
    void davLock(const Request &request, Response &response, const QString &user, const QString &path, bool lock);
    void handleBulk(const Request &request, Response &response, const QString &user);
    void handlePoll(const Request &request, Response &response, const QString &user);
    // Stores a finished upload and fills the answer (or starts an asynchronous job).
    // dataSha1: the data's SHA1 when it is known already (raw bytes).
    void storeUpload(const Request &request, Response &response, const QString &user, const QString &path,
        const QByteArray &data, const QByteArray &checksumHeader, bool checksumChecked = false, const QByteArray &dataSha1 = {});
    bool checkWritable(const Request &request, Response &response, const QString &user, const QString &path);
    // Refuses names the server does not store: blocked names, control characters, backslashes, overlong names.
    static bool checkName(Response &response, const QString &path);
    bool checkLock(const Request &request, Response &response, const QString &user, const Node *node) const;
    QString destinationPath(const Request &request, const QString &user, bool *ok) const;
    QByteArray davHref(const QString &user, const QString &path, bool isDir) const;
    QByteArray lockPropBody(const Node *node) const;
    void fillFileHeaders(Response &response, const Node *node) const;

    // OCS, status, login flow
    void handleStatus(const Request &request, Response &response);
    void handleCapabilities(const Request &request, Response &response);
    void handleUserInfo(const Request &request, Response &response, const QString &user);
    void handleDeleteAppPassword(const Request &request, Response &response, const QString &user);
    void expireLogins();
    void handleLoginV2Start(const Request &request, Response &response);
    void handleLoginV2Poll(const Request &request, Response &response);
    void handleLoginV2Page(const Request &request, Response &response);

    static void sabreError(Response &response, int status, const QByteArray &exception, const QString &message);

    ServerModel *_model;
    QList<Route> _routes;
    QList<PropertyProvider> _propertyProviders;
    std::unique_ptr<ShareRoutes> _shares;
    std::unique_ptr<SearchRoutes> _search;
    std::unique_ptr<CallRoutes> _calls;
    std::unique_ptr<GovernanceRoutes> _governance;
    std::unique_ptr<NotificationRoutes> _notificationRoutes;
    QList<RecordedRequest> _requests;
    bool _recording = true;
    qint64 _recordMaxBody = -1;
    int _recordMaxEntries = -1;
    QList<Fault> _faults;
    std::list<std::function<void()>> _held;
    QString _version = QStringLiteral("30.0.2");
    bool _maintenance = false;
    std::function<QDateTime()> _clock;
    bool _asyncUploads = false;
    int _pollsBeforeDone = 1;
    bool _infiniteDepthAllowed = true;
    PushServer *_push = nullptr;
    QByteArray _pushUrl;
    QVariantMap _capabilitiesOverride;
    bool _termsOfServiceEnabled = false;
    QSet<QString> _termsSigned;
    std::optional<QJsonArray> _navigationApps;
    bool _activityApp = true;
    bool _notificationsApp = true;
    bool _notificationsEtag = true;
    QHash<QString, QJsonArray> _activities; // user -> activities
    QHash<QString, QJsonArray> _notifications; // user -> notifications
    QSet<QString> _wipeRequested;
    QSet<QString> _wipeConfirmed;
    QHash<QString, PendingLogin> _loginTokens; // login token -> pending
    QHash<QString, QString> _pollTokens; // poll token -> login token
    QHash<QString, Poll> _polls; // job id -> poll
    QHash<QString, V1Upload> _v1Uploads; // user + target + transfer id
    QHash<QString, UploadFolder> _uploadFolders; // "user/transferId"
    quint64 _lastJobId = 0;
};

}
