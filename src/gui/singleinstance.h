#pragma once
// One running program per user: the first start listens on a local socket in
// the user's runtime folder, later starts hand it one message and exit; a
// later start that waits (a set-up handed over) gets its answer back.

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <chrono>
#include <memory>

class QLocalSocket;

namespace FRW {

class SingleInstancePrivate;

// The answer the running instance owes a later start that waits for it.
// Until it is given the later start hears every second that its request is
// being worked on; an answer let go ungiven tells it that none comes.
class InstanceAnswer : public QObject
{
    Q_OBJECT
public:
    explicit InstanceAnswer(QLocalSocket *socket);
    ~InstanceAnswer() override;

    void give(const QByteArray &answer);

private:
    void send(const QByteArray &bytes);
    void close();

    QPointer<QLocalSocket> _socket;
    QTimer _stillWorking;
    bool _given = false;
};

class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // The name becomes the socket and lock file names in the runtime folder
    // ($XDG_RUNTIME_DIR, else Qt's per-user fallback). That folder must be
    // ours and closed to others (mode 0700); one with wider rights is
    // narrowed when we own it, else no instance is primary and nothing is sent.
    explicit SingleInstance(const QString &name, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process holds the instance lock and listens.
    bool isPrimaryInstance() const;

    // A later start hands the running instance one message; true once the
    // running instance has taken it. A peer of another user id is refused.
    bool sendMessage(const QByteArray &message, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // What a later start learns of a request it waits on.
    struct Reply
    {
        enum Outcome {
            Answered,
            NotTaken, // not handed over: errorString() says why
            NoAnswer, // taken, and the running instance has none for it
            Ended, // taken, and the running instance ended before it answered
            Silent, // taken, and the running instance fell silent for longer than the patience
        };
        Outcome outcome = NotTaken;
        QByteArray answer; // Answered only
    };
    // Hands the message over as sendMessage does and waits for its answer
    // as long as the running instance says, every second, that it works on
    // it. The patience bounds the wait for the hand-over and each silence.
    Reply request(const QByteArray &message, std::chrono::milliseconds patience);

    // In a handler of messageReceived: the answer the start that sent the
    // message waits for, to give later (an answer nobody takes is "none").
    // Null outside such a handler.
    std::shared_ptr<InstanceAnswer> takeAnswer();

    // The socket path (for tests and log lines).
    QString socketPath() const;
    // Why this process is neither primary nor able to send; empty when fine.
    QString errorString() const;

signals:
    void messageReceived(const QByteArray &message);

private:
    // Connects, checks the peer and writes the message; false with the
    // reason in errorString().
    bool handOver(QLocalSocket &socket, const QByteArray &message, std::chrono::milliseconds timeout);

    std::unique_ptr<SingleInstancePrivate> d;
};

}
