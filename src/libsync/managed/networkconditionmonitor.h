#pragma once
// Keeps the machine's NetworkCondition current: detects it at start and every
// 15 seconds and announces each change.

#include "libsync/managed/networkcondition.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QObject>

#include <memory>

namespace FRW {

class REZIVIROR_EXPORT NetworkConditionMonitor : public QObject
{
    Q_OBJECT
public:
    explicit NetworkConditionMonitor(QObject *parent = nullptr);
    ~NetworkConditionMonitor() override;

    void start();
    void stop();
    NetworkCondition condition() const { return _current; }

    // One detection through the Network List Manager and the Wi-Fi client,
    // without the address list. Needs COM on the calling thread.
    static NetworkCondition detectCondition();
    // The addresses of the interfaces that are up, loopback and link-local
    // ones left out, without duplicates, sorted.
    static QStringList activeAddresses();

signals:
    void conditionChanged(const FRW::NetworkCondition &current, const FRW::NetworkCondition &previous);

private:
    class Private;
    void applyCondition(const NetworkCondition &detected);

    std::unique_ptr<Private> _d;
    NetworkCondition _current;
};

}
