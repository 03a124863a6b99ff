/*
 * Keeps one process-wide factory and uses it to make push clients, so this code needs no knowledge
 * of the concrete class.
 */
#include "libsync/account/pushnotifications.h"

#include <QtCore/QLoggingCategory>

#include <atomic>

namespace FRW {

Q_LOGGING_CATEGORY(lcPushFactory, "brimvale.sync.pushnotifications.factory", QtInfoMsg)

namespace {
    // Atomic, so registering and creating may happen on different threads. Registering again
    // replaces the factory for later clients only.
    std::atomic<PushNotifications::Factory> registeredFactory{nullptr};
}

void PushNotifications::setFactory(Factory factory)
{
    registeredFactory.store(factory);
}

PushNotifications *PushNotifications::create(Account *account, QObject *parent)
{
    const Factory factory = registeredFactory.load();
    if (!factory) {
        qCDebug(lcPushFactory) << "No push-notification client in this program";
        return nullptr;
    }
    return factory(account, parent);
}

PushNotifications::PushNotifications(QObject *parent)
    : QObject(parent)
{
}

PushNotifications::~PushNotifications() = default;

}
