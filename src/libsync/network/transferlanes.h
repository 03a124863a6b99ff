#pragma once
// Transfer lanes: plain access managers, each on a thread of its own, that
// carry the body requests of transfers (the chunks of a large upload, the PUT
// of a small file) so that Qt's work per request and the reading of the
// bodies leave the main thread.
//
// A request is decorated on the main thread exactly as the account's manager
// would send it (credentials, user agent, request id, redirect policy), with
// the cookies of the account's jar for its URL; the job gets a LaneReply, a
// reply living on the main thread that mirrors the lane's reply: headers,
// attributes, error, body and signals in the same order. Set-Cookie answers go
// back into the account's jar on the main thread.
//
// How objects cross threads:
// - LaneShared (one per lane) is shared by the owner, the replies sent on the
//   lane and the worker; its mutex guards the pointer to the worker object,
//   and every call to the worker is a queued call posted under that mutex
//   (the worker's thread clears the pointer before it stops).
// - LaneChannel (one per request) is shared by the LaneReply and the worker
//   side of the request; its mutex guards the list of events not yet taken
//   and the pointer to the LaneReply, which the LaneReply clears in its
//   destructor. The worker posts the wake-up of the LaneReply under that
//   mutex, so it never posts to a deleted object. Everything else in an
//   event (bytes, headers, variants) is a value copied on the worker thread
//   and handed over whole.
// - The worker's QNetworkReply, its body device and the manager live and die
//   on the lane's thread; the main thread names them only inside queued calls.
//   So does a LaneHttpRequest, a GET or PUT on a connection of the lane's own
//   (kept open for the lane's next request), which reports to the same
//   channel with the same events.
// - The request and the bytes of a small body are implicitly shared values
//   copied into the queued call.

#include "libsync/reziviorlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QIODevice;
class QNetworkCookieJar;
class QThread;

namespace FRW {

class LaneWorker;
class LaneReply;

// What a lane's reply reports, in the order the lane's reply reported it.
struct LaneEvent
{
    enum Kind { MetaData, Data, DownloadProgress, UploadProgress, Error, Redirected, AuthenticationRequired, CertificateErrors, Finished };
    Kind kind = MetaData;
    qint64 first = 0;
    qint64 second = 0;
    QByteArray bytes;
    QString text;
    QUrl url;
    QList<QNetworkReply::RawHeaderPair> headers;
    QList<std::pair<QNetworkRequest::Attribute, QVariant>> attributes;
};

struct LaneChannel
{
    QMutex mutex;
    LaneReply *reply = nullptr; // guarded by mutex; cleared by the LaneReply's destructor
    QList<LaneEvent> pending; // guarded by mutex
    // Lane thread only.
    QNetworkReply *laneReply = nullptr;
    // The LaneReply's read buffer size (0: no limit): the lane takes no more
    // of the answer than that ahead of what the LaneReply has read.
    std::atomic<qint64> readLimit{0};
    // Bytes handed to the LaneReply and not yet read there.
    std::atomic<qint64> inFlight{0};
    // The lane left bytes unread for the read limit and waits to be asked on
    // (set by the lane, taken by whichever thread sees the room first).
    std::atomic<bool> held{false};
    // Set by the lane before it first reads readLimit: until then a new limit
    // needs no message to the lane, which takes it when it starts.
    std::atomic<bool> started{false};

    // Lane thread: hands an event to the LaneReply (progress events in a row
    // are merged into the latest one).
    void post(LaneEvent &&event);
    // Lane thread: ends a request that never reached the network or was cut
    // by the lane: its error (with mark in its second field), then its end.
    void postFailure(QNetworkReply::NetworkError code, const QString &text, qint64 mark = 0);
};

struct LaneShared
{
    QMutex mutex;
    LaneWorker *worker = nullptr; // guarded by mutex; null once the lane closes
    std::atomic<int> running{0};

    // Any thread: runs the function on the lane's thread, unless the lane has closed.
    void post(std::function<void(LaneWorker *)> function);
};

// The body of a lane request: none, bytes, or a byte range of a file that the
// lane reads itself (with the checks of UploadDevice).
struct LaneBody
{
    enum Kind { None, Bytes, FileRange };
    Kind kind = None;
    QByteArray bytes;
    QString fileName;
    qint64 start = 0;
    qint64 size = 0;
};

// Which transfers take a lane, by direction and size (bytes of the body or of
// the expected answer). On a lane Qt's work per request leaves the main
// thread, which small files of both directions gained from (a third less wall
// time for thousands of them); a large download's body, written by the job on
// the main thread, crosses one thread more there and came about 12% slower, so
// large downloads keep the account's manager.
struct REZIVIROR_EXPORT LanePolicy
{
    enum class Downloads { None, Small, All };
    static constexpr qint64 defaultSmallDownloadLimit = 1024 * 1024; // bytes

    // No transfer smaller than this takes a lane (bytes).
    qint64 minimumSize = 0;
    Downloads downloads = Downloads::Small;
    // With Downloads::Small, downloads below this take a lane (bytes).
    qint64 smallDownloadLimit = defaultSmallDownloadLimit;

    bool uploadTakesLane(qint64 bodySize) const;
    bool downloadTakesLane(qint64 expectedSize) const;

    // FERROW_TRANSFER_LANES_MIN_SIZE (bytes; default 0) and
    // FERROW_TRANSFER_LANES_DOWNLOADS (1: every download from the minimum
    // size on, 0: none, unset: the small ones); a value that does not parse
    // leaves the default. Both stay for benches comparing the paths.
    static LanePolicy fromEnvironment(const QByteArray &minimumSize, const QByteArray &downloads);
};

class REZIVIROR_EXPORT TransferLanes
{
public:
    explicit TransferLanes(int count = defaultCount());
    ~TransferLanes();
    TransferLanes(const TransferLanes &) = delete;
    TransferLanes &operator=(const TransferLanes &) = delete;

    // Five: as many as the server takes chunks side by side.
    static int defaultCount();
    // False when FERROW_TRANSFER_LANES is 0 (everything then stays on the
    // account's manager).
    static bool enabled();
    // Switches the lanes on or off for the whole process (a test comparing
    // both paths); requests already sent stay where they are.
    static void setEnabled(bool on);
    // Which transfers take a lane (see LanePolicy); read from the environment
    // once, on the main thread, where the jobs start.
    static const LanePolicy &policy();
    // Replaces it for the whole process (a test comparing both paths);
    // requests already sent stay where they are.
    static void setPolicy(const LanePolicy &policy);

    // Whether a request to url with this body, sent through manager, behaves
    // the same on a lane: http or https (a lane ignores no certificate error:
    // it hands the request back, see LaneReply::handedBack), the manager one
    // of the client's own without a proxy or strict-transport-security hosts,
    // and a body that is none, a buffer, or an UploadDevice without a
    // bandwidth limit.
    static bool mayCarry(QNetworkAccessManager *manager, const QNetworkRequest &request, QIODevice *body);

    // Sends the request (its URL set) on the least busy lane, decorated by
    // manager as manager would send it; the reply lives on this thread. Null
    // when the request cannot be prepared (the caller then uses manager).
    QNetworkReply *send(QNetworkAccessManager *manager, const QByteArray &verb, const QNetworkRequest &request, QIODevice *body);

    // Requests sent and not yet ended on the lanes (for tests).
    int running() const;

private:
    struct Lane
    {
        std::shared_ptr<LaneShared> shared;
        QThread *thread = nullptr;
    };
    Lane &pickLane();
    std::vector<Lane> _lanes;
    int _count;
};

// A reply on the main thread standing for a request that runs on a lane.
class REZIVIROR_EXPORT LaneReply : public QNetworkReply
{
    Q_OBJECT
public:
    LaneReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request, std::shared_ptr<LaneShared> lane,
        std::shared_ptr<LaneChannel> channel, QNetworkAccessManager *accountManager, QIODevice *body);
    ~LaneReply() override;

    void abort() override;
    void close() override;
    qint64 bytesAvailable() const override;
    void setReadBufferSize(qint64 size) override;

    // Takes the events the lane has posted (called through the event loop).
    void drain();

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    void apply(LaneEvent &event);
    void takeSnapshot(const LaneEvent &event);
    // Ends the reply here as Qt ends an aborted one, and stops the lane's.
    void cancel();

public:
    // The lane met certificate errors: it answers none of them itself, and the
    // job sends the request again through the account's manager, whose
    // handler answers them as for any other request.
    bool handedBack() const { return _handedBack; }
    // The lanes were closed under the request because the account's manager
    // was rebuilt (new credentials, say).
    bool laneClosed() const { return _laneClosed; }

private:
    bool _handedBack = false;
    bool _laneClosed = false;

    std::shared_ptr<LaneShared> _lane;
    std::shared_ptr<LaneChannel> _channel;
    QPointer<QNetworkAccessManager> _accountManager;
    QPointer<QNetworkCookieJar> _cookieJar;
    QPointer<QIODevice> _body;
    QByteArray _buffer;
    qsizetype _bufferOffset = 0;
    bool _cookiesTaken = false;
    bool _ended = false; // finished here, by the lane or by an abort
    bool _laneEnded = false; // the lane's reply has finished
};

}
