#pragma once
// One running program per user: the first start listens on a local socket in
// the user's runtime folder, later starts hand it one message and exit.

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <chrono>
#include <memory>

namespace FRW {

class SingleInstancePrivate;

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

    // The socket path (for tests and log lines).
    QString socketPath() const;
    // Why this process is neither primary nor able to send; empty when fine.
    QString errorString() const;

signals:
    void messageReceived(const QByteArray &message);

private:
    std::unique_ptr<SingleInstancePrivate> d;
};

}
