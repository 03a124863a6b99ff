/*
 * Gives a NetworkCondition its JSON form and its equality. NetworkConditionMonitor relies on the
 * equality to decide whether a new detection is a change worth announcing.
 */
#include "libsync/managed/networkcondition.h"

#include <QtCore/QJsonArray>

namespace FRW {

namespace {
    // Runs when the library's static objects are set up, so that queued connections can carry the
    // type by its full name.
    const int networkConditionMetaType = qRegisterMetaType<NetworkCondition>("FRW::NetworkCondition");
}

QString NetworkCondition::interfaceTypeName() const
{
    switch (interfaceType) {
    case Ethernet:
        return QStringLiteral("ethernet");
    case Wifi:
        return QStringLiteral("wifi");
    case Cellular:
        return QStringLiteral("cellular");
    case Hotspot:
        return QStringLiteral("hotspot");
    case Vpn:
        return QStringLiteral("vpn");
    // There is no default branch, which lets a compiler warn about an enumerator without a word.
    // Values outside the enum also reach the return below.
    case Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

QJsonObject NetworkCondition::toJson() const
{
    Q_UNUSED(networkConditionMetaType)
    return QJsonObject{
        {QStringLiteral("online"), online},
        {QStringLiteral("interfaceType"), interfaceTypeName()},
        {QStringLiteral("metered"), metered},
        {QStringLiteral("constrained"), constrained},
        {QStringLiteral("roaming"), roaming},
        {QStringLiteral("ssid"), ssid},
        {QStringLiteral("privateIpAddresses"), QJsonArray::fromStringList(privateIpAddresses)},
        {QStringLiteral("rssi"), rssi},
        {QStringLiteral("channel"), channel},
        {QStringLiteral("band"), band},
        {QStringLiteral("linkSpeedBitsPerSecond"), linkSpeedBitsPerSecond},
    };
}

bool NetworkCondition::operator==(const NetworkCondition &other) const
{
    // A new field must be added here too, or a change in it alone would raise no signal. The
    // address lists compare in order, so they must be sorted alike.
    return online == other.online && metered == other.metered && constrained == other.constrained && roaming == other.roaming
        && interfaceType == other.interfaceType && ssid == other.ssid && privateIpAddresses == other.privateIpAddresses
        && rssi == other.rssi && channel == other.channel && band == other.band
        && linkSpeedBitsPerSecond == other.linkSpeedBitsPerSecond;
}

}
