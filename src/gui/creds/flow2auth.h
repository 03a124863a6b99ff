#pragma once
// The browser login ("login flow v2"): asks the server for a login token,
// sends the user to the login page (or copies its link) and polls the server
// until the page granted access; the outcome is a login name and an app
// password for the server URL the server names. Knows no windows.

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>

#include <chrono>

class QJsonObject;
class QNetworkReply;

namespace FRW {

class Account;

class Flow2Auth : public QObject
{
    Q_OBJECT

public:
    enum Result {
        NotSupported = 0, // the browser could not be opened; polling goes on
        LoggedIn = 1,
        Error = 2,
    };
    Q_ENUM(Result)

    enum PollStatus {
        Countdown = 1,
        PollingNow = 2,
        FetchingToken = 3,
        LinkCopied = 4,
    };
    Q_ENUM(PollStatus)

    // Seconds between two polls.
    static constexpr int ticksPerPoll = 3;
    static constexpr int tickIntervalMsec = 1000;
    // Neither request waits longer than this.
    static constexpr qint64 requestTimeoutMsec = 30000;

    // The account is borrowed and must outlive the flow.
    Flow2Auth(Account *account, QObject *parent = nullptr);
    ~Flow2Auth() override;

    // A live account logging in again must stay on its server: a server URL
    // of another origin in the answer is then an error. A new account (the
    // wizard) may be moved by the server, to an http or https address and
    // never from https to http (the default keeps the origin).
    void setServerMayChangeOrigin(bool allowed) { _serverMayChangeOrigin = allowed; }

    // The tests run whole countdowns on a short tick; the program keeps tickIntervalMsec.
    void setTickInterval(std::chrono::milliseconds interval) { _pollTimer.setInterval(interval); }

    // Each call starts a fresh attempt with a new token.
    void beginLogin() { openLoginPage(); }
    void openLoginPage();
    void copyLoginLinkToClipboard();

    // The page the browser is sent to; empty before a token and after success.
    QUrl loginLink() const { return _loginUrl; }

signals:
    void result(FRW::Flow2Auth::Result result, const QString &errorString = QString(), const QString &user = QString(),
        const QString &appPassword = QString());
    // secondsLeft is meaningful for Countdown only.
    void statusChanged(FRW::Flow2Auth::PollStatus status, int secondsLeft);

public slots:
    // Polls at once when waiting for the next poll; otherwise does nothing.
    void slotPollNow();

private slots:
    void slotPollTimerTimeout();

private:
    enum LinkAction {
        OpenInBrowser = 1,
        CopyToClipboard = 2,
    };

    void fetchNewToken(LinkAction action);
    void handleTokenReply(QNetworkReply *reply, LinkAction action);
    void handlePollReply(QNetworkReply *reply);
    // The reply's JSON object, or an empty one after reporting what was wrong.
    QJsonObject handleResponse(QNetworkReply *reply);
    // The check of the URLs the server hands back; an error text when one fails.
    QString checkReturnedUrls(const QJsonObject &json) const;

    Account *_account;
    QUrl _loginUrl;
    QString _pollToken;
    QString _pollEndpoint;
    QTimer _pollTimer;
    qint64 _ticksLeft = 0;
    qint64 _ticksPerPoll = 0;
    bool _busy = false;
    bool _hasToken = false;
    bool _httpsOnly = false;
    bool _serverMayChangeOrigin = false;
    // Where the token came from: the poll endpoint must be on the same origin.
    QUrl _tokenRequestUrl;
};

}
