#pragma once
// The base of every request the client sends to its server: one account, one
// logical request at a time, an inactivity timeout, its own redirect handling,
// HTTP/2 resends, the credentials' retry, and a user text for a failure.

#include "libsync/reziviorlib.h"
#include "libsync/network/replyerrortexts.h"

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <optional>

class QHttpMultiPart;
class QIODevice;

namespace FRW {

class Account;
using AccountPtr = QSharedPointer<Account>;

class REZIVIROR_EXPORT AbstractNetworkJob : public QObject
{
    Q_OBJECT
public:
    explicit AbstractNetworkJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    ~AbstractNetworkJob() override;

    // Inactivity timeout of new jobs, in seconds: FERROW_TIMEOUT when set,
    // else the program sets it from the settings at start-up; 0 means 300.
    static int httpTimeout;

    virtual void start();

    AccountPtr account() const { return _account; }

    void setPath(const QString &path) { _path = path; }
    QString path() const { return _path; }

    QNetworkReply *reply() const { return _reply; }

    void setFollowRedirects(bool follow) { _followRedirects = follow; }
    bool followRedirects() const { return _followRedirects; }

    // Lets the job's requests (with a device body or none) travel on the
    // account's transfer lanes (access managers on threads of their own)
    // wherever that behaves as the account's manager; otherwise they keep the
    // account's manager.
    void setTransferLanesAllowed(bool allowed) { _transferLanesAllowed = allowed; }
    bool transferLanesAllowed() const { return _transferLanesAllowed; }

    void setIgnoreCredentialFailure(bool ignore) { _ignoreCredentialFailure = ignore; }
    bool ignoreCredentialFailure() const { return _ignoreCredentialFailure; }

    bool timedOut() const { return _timedOut; }

    QByteArray responseTimestamp() const { return _responseTimestamp; }
    // The "X-Request-ID" of the current request; empty without a reply.
    QByteArray requestId() const;

    qint64 timeoutMsec() const { return _timer.interval(); }

    // Limits beyond the inactivity timeout, so that a server that answers
    // slowly for ever, or without end, cannot hold a run or fill the memory.
    // Deadline of the whole request, seconds (0: none): FERROW_REPLY_DEADLINE
    // when set, else 1800.
    static int replyDeadline;
    // Once the answer has begun, every window of this many seconds must bring
    // at least minimumReplyRate bytes per second: FERROW_MIN_RATE_WINDOW when
    // set, else 60.
    static int minimumRateWindow;
    static constexpr qint64 minimumReplyRate = 100;
    // The largest answer a job keeps in memory (status, capabilities, OCS
    // answers, depth-0 listings, error bodies): the default of every job.
    // Jobs that stream their answer (a download into its file, a folder's
    // listing read as it arrives) bound it their own way.
    static constexpr qint64 maximumApiAnswerSize = 10 * 1024 * 1024;
    // Stops a reply sent without a job once its body grows beyond maximum bytes.
    static void boundReplySize(QNetworkReply *reply, qint64 maximum = maximumApiAnswerSize);

    // The deadline of this job's requests in milliseconds; 0 for none (transfers
    // of large files take what they take, as long as they keep the rate).
    void setReplyDeadline(qint64 msec) { _replyDeadlineMsec = msec; }
    qint64 replyDeadlineMsec() const { return _replyDeadlineMsec; }
    // The largest answer body taken, in bytes (maximumApiAnswerSize unless
    // set); 0 for no limit. The network layer holds no more than that of the
    // answer: a server that sends faster than it is read cannot keep the
    // network thread from the refusal.
    void setMaximumReplySize(qint64 bytes);
    qint64 maximumReplySize() const { return _maximumReplySize; }
    // Why the job itself stopped or refused the answer (a limit, an unsafe
    // redirect); empty otherwise.
    QString refusalReason() const { return _refusalReason; }
    // Which limit or rule the refusal was, for callers that word it their way.
    enum class RefusalKind { None, TooLarge, TooSlow, Redirect, Replaced, Other };
    RefusalKind refusalKind() const { return _refusalReason.isEmpty() ? RefusalKind::None : _refusalKind; }

    // The user text of the failure of the current reply.
    virtual QString errorString() const;
    // Like errorString(), but the server's own message from an XML error body
    // wins; the body read from the reply is handed back through "body".
    QString errorStringParsingBody(QByteArray *body = nullptr);
    // The server-side exception named in an XML error body.
    QString errorStringParsingBodyException(const QByteArray &body) const;

    // The strict-transport-security explanation of a certificate failure.
    static std::optional<QString> hstsErrorStringFromReply(QNetworkReply *reply);
    // What a request stopped because the account's access manager was
    // rebuilt (new credentials, say) reports; the request may be sent again.
    static QString managerReplacedText();

    // Sends the current request again (the credentials call it after they
    // fixed an authentication problem).
    void retry();

public slots:
    void setTimeout(qint64 msec);
    void resetTimeout();

signals:
    void networkError(QNetworkReply *reply);
    void networkActivity();
    void redirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);

protected:
    virtual void newReplyHook(QNetworkReply *) { }
    virtual void onTimedOut();
    // True while the job holds the answer back itself (a bandwidth limit):
    // the minimum rate is not the server's to keep then.
    virtual bool isThrottled() const { return false; }
    // Stops the current request for a reason of the client's own; the reason
    // becomes the job's error text.
    void refuseReply(const QString &reason, RefusalKind kind = RefusalKind::Other);

    QUrl makeAccountUrl(const QString &relativePath) const;
    QUrl makeDavUrl(const QString &relativePath) const;

    QNetworkReply *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request = QNetworkRequest(),
        QIODevice *requestBody = nullptr);
    QNetworkReply *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request, const QByteArray &requestBody);
    QNetworkReply *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request, QHttpMultiPart *requestBody);

    void adoptRequest(QNetworkReply *reply);
    void setReply(QNetworkReply *reply);
    void setupConnections(QNetworkReply *reply);

    int maxRedirects() const { return 10; }

    // "OK", or the name of the reply's error and the user text, for log lines.
    QString replyStatusString();

    QByteArray _responseTimestamp;
    bool _timedOut = false;

private slots:
    void slotFinished();
    void slotTimeout();
    void checkReplyLimits();
    void slotReplyDestroyed();

private:
    // Returns true when the job is done and may be deleted.
    virtual bool finished() = 0;

    QNetworkReply *addTimer(QNetworkReply *reply);
    // A body that can be sent again (null: none, or a random-access device).
    bool bodyIsReusable() const;
    void rewindBody();

    bool _followRedirects = true;
    bool _transferLanesAllowed = false;
    AccountPtr _account;
    bool _ignoreCredentialFailure = false;
    QPointer<QNetworkReply> _reply;
    QString _path;
    QTimer _timer;
    // When resetTimeout() last restarted _timer.
    QElapsedTimer _timerRestarted;
    int _redirectCount = 0;
    int _http2ResendCount = 0;
    QPointer<QIODevice> _requestBody;
    // Multipart bodies are sent once; a resend or redirect would go out without them.
    bool _multipartBody = false;

    void watchReplyLimits(QNetworkReply *reply);
    void refuseTooLargeReply();
    // Makes sure the network thread keeps to the reply's read buffer.
    static void holdToReadBuffer(QNetworkReply *reply);
    // An answer whose headers the network layer dropped for their size.
    bool headersDropped(const QNetworkReply *reply) const;
    qint64 _replyDeadlineMsec = qint64(replyDeadline) * 1000;
    qint64 _maximumReplySize = maximumApiAnswerSize;
    QTimer _deadlineTimer;
    QTimer _rateTimer;
    bool _bodyStarted = false;
    qint64 _bytesReceived = 0;
    qint64 _bytesAtLastCheck = 0;
    QString _refusalReason;
    RefusalKind _refusalKind = RefusalKind::None;
    // The current reply's request, and whether that reply has ended: a reply
    // destroyed before its end (its access manager was rebuilt) is answered
    // in its place with a failed one made from the request.
    QNetworkRequest _replyRequest;
    QNetworkAccessManager::Operation _replyOperation = QNetworkAccessManager::UnknownOperation;
    bool _replyEnded = false;
};

// Stops a job's timeout while it lives (the SSL-error prompt holds one) and
// starts it again afterwards.
class REZIVIROR_EXPORT ReplyTimeoutPauser
{
public:
    explicit ReplyTimeoutPauser(QObject *reply);
    ~ReplyTimeoutPauser();
    ReplyTimeoutPauser(const ReplyTimeoutPauser &) = delete;
    ReplyTimeoutPauser &operator=(const ReplyTimeoutPauser &) = delete;

private:
    QPointer<QTimer> _timer;
};

}
