#pragma once
// Stand-in for the remote-permission value type while the full one is not in
// the tree: only the journal form (letters " GWDNVCKRSMm", bit 0 = not null)
// that file records store. Replaced by common/remotepermissions.h when present.

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace FRW {

class RemotePermissions
{
public:
    static constexpr quint16 notNullMask = 0x1;

    RemotePermissions() = default;

    bool isNull() const { return !(_value & notNullMask); }

    QByteArray toDbValue() const
    {
        QByteArray result;
        if (isNull())
            return result;
        result.reserve(11);
        for (int i = 1; i <= 11; ++i) {
            if (_value & (1 << i))
                result.append(letters()[i]);
        }
        if (result.isEmpty())
            result = " ";
        return result;
    }

    QString toString() const { return QString::fromUtf8(toDbValue()); }

    static RemotePermissions fromDbValue(const QByteArray &value)
    {
        RemotePermissions perm;
        if (value.isEmpty())
            return perm;
        perm._value = notNullMask;
        for (const char c : value) {
            const char *pos = c == ' ' ? nullptr : static_cast<const char *>(memchr(letters() + 1, c, 11));
            if (pos)
                perm._value |= quint16(1 << (pos - letters()));
        }
        return perm;
    }

private:
    static const char *letters() { return " GWDNVCKRSMm"; }
    quint16 _value = 0;
};

}
