#pragma once
// What the server allows on one remote item, from its permission letters.

#include "common/lodixlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace FRW {

class LODIX_EXPORT RemotePermissions
{
public:
    // The value of each enumerator is its bit number.
    enum Permissions {
        Read = 1,
        Write = 2,
        Delete = 3,
        Rename = 4,
        Move = 5,
        AddFile = 6,
        AddSubfolder = 7,
        Reshare = 8,
        Shared = 9,
        Mounted = 10,
        InsideMount = 11,
        PermissionsCount = InsideMount,
    };

    enum class MountedPermissionAlgorithm {
        ByMountRootProperty = 0,
        KeepAsSent = 1,
    };

    static constexpr quint16 notNullMask = 0x1;

    RemotePermissions() = default;

    bool isNull() const { return !(_value & notNullMask); }
    bool hasPermission(Permissions p) const { return _value & (1 << static_cast<int>(p)); }
    void setPermission(Permissions p) { _value |= static_cast<quint16>((1 << static_cast<int>(p)) | notNullMask); }
    void unsetPermission(Permissions p) { _value &= static_cast<quint16>(~(1 << static_cast<int>(p))); }
    bool hasPermissionsForReadWrite() const;

    // The journal form: letters in the order G W D N V C K R S M m; empty for
    // the null set, a single blank for a set without letters.
    QByteArray toDbValue() const;
    QString toString() const;
    static RemotePermissions fromDbValue(const QByteArray &value);

    static RemotePermissions fromServerString(const QString &value, MountedPermissionAlgorithm algorithm,
                                              const QMap<QString, QString> &otherProperties);
    static RemotePermissions fromServerString(const QString &value, MountedPermissionAlgorithm algorithm,
                                              const QVariantMap &otherProperties);

    friend bool operator==(RemotePermissions a, RemotePermissions b) { return a._value == b._value; }
    friend bool operator!=(RemotePermissions a, RemotePermissions b) { return a._value != b._value; }

private:
    template<typename Char>
    void fromArray(const Char *p, qsizetype size);
    template<typename Map>
    static RemotePermissions fromServer(const QString &value, MountedPermissionAlgorithm algorithm, const Map &otherProperties);

    quint16 _value = 0;
};

}

Q_DECLARE_METATYPE(FRW::RemotePermissions)
