#pragma once
// The machine's current network as one value: reachability, the kind of
// interface, the cost flags of the connection, the connected Wi-Fi network and
// the addresses of the active interfaces.

#include "libsync/reziviorlib.h"

#include <QtCore/QJsonObject>
#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace FRW {

struct REZIVIROR_EXPORT NetworkCondition
{
    enum InterfaceType : qint32 {
        Ethernet = 0,
        Wifi = 1,
        Cellular = 2,
        Hotspot = 3,
        Vpn = 4,
        Unknown = 5,
    };

    bool online = false;
    bool metered = false;
    bool constrained = false;
    bool roaming = false;
    InterfaceType interfaceType = Unknown;
    QString ssid;
    QStringList privateIpAddresses;
    int rssi = 0;
    int channel = 0;
    QString band;
    qint64 linkSpeedBitsPerSecond = 0;

    // "ethernet", "wifi", "cellular", "hotspot", "vpn"; "unknown" for anything else.
    QString interfaceTypeName() const;
    QJsonObject toJson() const;

    bool operator==(const NetworkCondition &other) const;
    bool operator!=(const NetworkCondition &other) const { return !(*this == other); }
};

}

Q_DECLARE_METATYPE(FRW::NetworkCondition)
