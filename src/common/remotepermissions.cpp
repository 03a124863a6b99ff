/*
 * Turns the server's permission letters into bits of one 16-bit number, and that number back into
 * the journal's text. Bit 0 says that the permissions are known at all; bits 1 to 11 follow the
 * order of the letters table. Both fromServerString overloads end in one template, which parses
 * the letters through fromArray and then corrects the result from two more properties of the
 * listing. fromDbValue and toDbValue keep an unknown set apart from a known one without letters.
 */
#include "common/remotepermissions.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <array>
#include <type_traits>

namespace FRW {

namespace {
// A letter's index is its bit number, so the order must match the Permissions enum. The blank at
// index 0 fills the place of the not-null bit.
constexpr char letters[] = " GWDNVCKRSMm";

QString propertyText(const QString &value)
{
    return value;
}
QString propertyText(const QVariant &value)
{
    return value.toString();
}
}

template<typename Char>
void RemotePermissions::fromArray(const Char *p, qsizetype size)
{
    // Read for every record of every listing: each ASCII letter's bit, by table.
    static constexpr auto letterBits = [] {
        std::array<quint16, 128> bits{};
        for (int bit = 1; bit <= PermissionsCount; ++bit)
            bits[static_cast<unsigned char>(letters[bit])] = static_cast<quint16>(1 << bit);
        return bits;
    }();
    _value = notNullMask;
    // "WS" gives 1 | 4 | 512 = 517. Unknown letters and the blank add 0, characters from 128 up
    // are passed over, and the unsigned cast keeps a negative char from becoming an index.
    for (qsizetype i = 0; i < size; ++i) {
        const auto c = static_cast<std::make_unsigned_t<Char>>(p[i]);
        if (c < letterBits.size())
            _value |= letterBits[c];
    }
}

bool RemotePermissions::hasPermissionsForReadWrite() const
{
    for (auto p : {Write, Delete, Rename, Move, AddFile, AddSubfolder}) {
        if (hasPermission(p))
            return true;
    }
    return false;
}

QByteArray RemotePermissions::toDbValue() const
{
    QByteArray result;
    if (isNull())
        return result;
    result.reserve(PermissionsCount);
    for (int bit = 1; bit <= PermissionsCount; ++bit) {
        if (_value & (1 << bit))
            result.append(letters[bit]);
    }
    if (result.isEmpty())
        result.append(' ');
    return result;
}

QString RemotePermissions::toString() const
{
    return QString::fromUtf8(toDbValue());
}

RemotePermissions RemotePermissions::fromDbValue(const QByteArray &value)
{
    if (value.isEmpty())
        return {};
    RemotePermissions perm;
    perm.fromArray(value.constData(), value.size());
    return perm;
}

template<typename Map>
RemotePermissions RemotePermissions::fromServer(const QString &value, MountedPermissionAlgorithm algorithm, const Map &otherProperties)
{
    // A server that sends no letters has not said what it allows: unknown
    // permissions are no reason to lock the user out of a folder.
    if (value.isEmpty())
        return {};
    RemotePermissions perm;
    perm.fromArray(value.utf16(), value.size());

    const auto shareAttributes = otherProperties.find(QStringLiteral("share-attributes"));
    if (shareAttributes != otherProperties.end()) {
        const QJsonDocument document = QJsonDocument::fromJson(propertyText(shareAttributes.value()).toUtf8());
        for (const auto &element : document.array()) {
            const QJsonObject attribute = element.toObject();
            if (attribute.value(QLatin1String("scope")).toString() == QLatin1String("permissions")
                && attribute.value(QLatin1String("key")).toString() == QLatin1String("download")) {
                // A "download" attribute without a value leaves Read alone; a value other than
                // true takes it away. Only the first download entry counts.
                if (attribute.contains(QLatin1String("value")) && attribute.value(QLatin1String("value")) != QJsonValue(true))
                    perm.unsetPermission(Read);
                break;
            }
        }
    }

    if (algorithm == MountedPermissionAlgorithm::ByMountRootProperty && perm.hasPermission(Mounted)) {
        const auto mountRoot = otherProperties.find(QStringLiteral("is-mount-root"));
        // M stays only on the root of a mount: with "is-mount-root" missing or "false" the item
        // lies inside one and gets m instead.
        if (mountRoot == otherProperties.end() || propertyText(mountRoot.value()) == QLatin1String("false")) {
            perm.unsetPermission(Mounted);
            perm.setPermission(InsideMount);
        }
    }
    return perm;
}

RemotePermissions RemotePermissions::fromServerString(const QString &value, MountedPermissionAlgorithm algorithm,
                                                      const QMap<QString, QString> &otherProperties)
{
    return fromServer(value, algorithm, otherProperties);
}

RemotePermissions RemotePermissions::fromServerString(const QString &value, MountedPermissionAlgorithm algorithm,
                                                      const QVariantMap &otherProperties)
{
    return fromServer(value, algorithm, otherProperties);
}

}
