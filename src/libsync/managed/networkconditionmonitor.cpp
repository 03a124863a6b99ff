/*
 * Polls Windows for the state of the network and emits a signal when it differs from the last one.
 * Each round goes through detectCondition(), which asks the Network List Manager first and the
 * Wi-Fi client second, and then applyCondition(), which adds the addresses, compares and stores.
 * Private holds the timer and the monitor's hold on COM, which the detection needs, so the monitor
 * should be created, run and destroyed on one thread.
 */
#include "libsync/managed/networkconditionmonitor.h"

#include "platform/netlistmgr.h"
#include "platform/wlanapi.h"

#include <QtCore/QTimer>
#include <QtNetwork/QNetworkInterface>

#include <algorithm>

namespace FRW {

class NetworkConditionMonitor::Private
{
public:
    explicit Private(NetworkConditionMonitor *monitor)
        : owner(monitor)
        , timer(new QTimer(monitor))
    {
        // A thread that already has COM in the same mode reports S_FALSE, which counts as success
        // and must be balanced too. If the thread runs in another mode the call fails, and the
        // flag stays false so that the destructor does not undo someone else's initialization.
        comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        timer->setInterval(15000);
        timer->setSingleShot(false);
        QObject::connect(timer, &QTimer::timeout, owner, [this] { owner->applyCondition(NetworkConditionMonitor::detectCondition()); });
    }
    ~Private()
    {
        if (comInitialized)
            CoUninitialize();
        // The timer is also a child of the monitor, but _d is destroyed before the QObject base
        // deletes its children. Deleting the timer here takes it off that list, so it is freed
        // once.
        delete timer;
    }

    NetworkConditionMonitor *owner;
    QTimer *timer;
    bool comInitialized = false;
};

namespace {

    void fillWifiDetails(NetworkCondition &condition)
    {
        HANDLE client = nullptr;
        DWORD negotiated = 0;
        // On failure the condition stays as it came in, without Wi-Fi details.
        if (WlanOpenHandle(2, nullptr, &negotiated, &client) != ERROR_SUCCESS)
            return;
        WLAN_INTERFACE_INFO_LIST *interfaces = nullptr;
        if (WlanEnumInterfaces(client, nullptr, &interfaces) != ERROR_SUCCESS || !interfaces || interfaces->dwNumberOfItems == 0) {
            if (interfaces)
                WlanFreeMemory(interfaces);
            WlanCloseHandle(client, nullptr);
            return;
        }
        for (DWORD i = 0; i < interfaces->dwNumberOfItems; ++i) {
            DWORD size = 0;
            void *data = nullptr;
            const DWORD rc = WlanQueryInterface(client, &interfaces->InterfaceInfo[i].InterfaceGuid,
                wlan_intf_opcode_current_connection, nullptr, &size, &data, nullptr);
            const auto *attributes = static_cast<const WLAN_CONNECTION_ATTRIBUTES *>(data);
            // The first connected adapter wins; later ones are not looked at.
            if (rc == ERROR_SUCCESS && attributes && attributes->isState == wlan_interface_state_connected) {
                const WLAN_ASSOCIATION_ATTRIBUTES &association = attributes->wlanAssociationAttributes;
                condition.interfaceType = condition.metered ? NetworkCondition::Hotspot : NetworkCondition::Wifi;
                // The SSID is a byte array without a terminating zero, so its length must be
                // given, held to the size of the array.
                const ULONG ssidLength = std::min<ULONG>(association.dot11Ssid.uSSIDLength, DOT11_SSID_MAX_LENGTH);
                condition.ssid = QString::fromUtf8(reinterpret_cast<const char *>(association.dot11Ssid.ucSSID), qsizetype(ssidLength));
                // Maps the signal quality of 0 to 100 onto -100 to -50 dBm: a quality of 70 gives
                // 35 - 100 = -65.
                condition.rssi = int(association.wlanSignalQuality) / 2 - 100;
                // The rates come in kbit/s. Widening to 64 bits before the multiplication keeps
                // fast links from overflowing: 866700 becomes 866700000.
                condition.linkSpeedBitsPerSecond = qint64(std::max(association.ulRxRate, association.ulTxRate)) * 1000;
                // The break skips the release at the end of the loop body, so the buffer is freed
                // here, after its last use.
                WlanFreeMemory(data);
                break;
            }
            if (data)
                WlanFreeMemory(data);
        }
        WlanFreeMemory(interfaces);
        WlanCloseHandle(client, nullptr);
    }

}

NetworkConditionMonitor::NetworkConditionMonitor(QObject *parent)
    : QObject(parent)
    , _d(std::make_unique<Private>(this))
{
}

// Defined here because the unique_ptr needs the complete Private to delete it.
NetworkConditionMonitor::~NetworkConditionMonitor() = default;

void NetworkConditionMonitor::start()
{
    // The first detection runs at once, so conditionChanged may be emitted before start() returns;
    // the timer's first round follows 15 seconds later.
    applyCondition(detectCondition());
    _d->timer->start();
}

void NetworkConditionMonitor::stop()
{
    _d->timer->stop();
}

NetworkCondition NetworkConditionMonitor::detectCondition()
{
    NetworkCondition condition;
    INetworkListManager *manager = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
            reinterpret_cast<void **>(&manager)))
        && manager) {
        VARIANT_BOOL connected = VARIANT_FALSE;
        manager->IsConnectedToInternet(&connected);
        condition.online = connected == VARIANT_TRUE;
        INetworkCostManager *costManager = nullptr;
        if (SUCCEEDED(manager->QueryInterface(IID_INetworkCostManager, reinterpret_cast<void **>(&costManager))) && costManager) {
            DWORD cost = 0;
            // The cost is a set of bits, so several of the flags can hold together. If the query
            // fails they stay false.
            if (SUCCEEDED(costManager->GetCost(&cost, nullptr))) {
                condition.metered = (cost & 0x90006) != 0;
                condition.constrained = (cost & 0x30000) != 0;
                condition.roaming = (cost & NLM_CONNECTION_COST_ROAMING) != 0;
            }
            costManager->Release();
        }
        manager->Release();
    }
    // Must follow the cost query: fillWifiDetails() reads metered to choose between Hotspot and
    // Wifi.
    fillWifiDetails(condition);
    // Ethernet is concluded by elimination, when the machine is online and no connected Wi-Fi was
    // found. An offline machine keeps Unknown.
    if (condition.online && condition.interfaceType == NetworkCondition::Unknown)
        condition.interfaceType = NetworkCondition::Ethernet;
    return condition;
}

QStringList NetworkConditionMonitor::activeAddresses()
{
    QStringList addresses;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.isNull() || ip.isLoopback() || ip.isLinkLocal())
                continue;
            if (ip.protocol() != QAbstractSocket::IPv4Protocol && ip.protocol() != QAbstractSocket::IPv6Protocol)
                continue;
            addresses.append(ip.toString());
        }
    }
    addresses.removeDuplicates();
    // A fixed order is needed because the lists are compared element by element; the same
    // addresses listed in another order would otherwise look like a change.
    std::sort(addresses.begin(), addresses.end(), [](const QString &a, const QString &b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; });
    return addresses;
}

void NetworkConditionMonitor::applyCondition(const NetworkCondition &detected)
{
    NetworkCondition next = detected;
    next.privateIpAddresses = activeAddresses();
    // The first comparison is with a default NetworkCondition, so a machine that is offline and
    // has no addresses or Wi-Fi causes no signal at start.
    if (next == _current)
        return;
    const NetworkCondition previous = _current;
    // Stored before the signal, so that a receiver calling condition() already gets the new value.
    _current = next;
    emit conditionChanged(_current, previous);
}

}
