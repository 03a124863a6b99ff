#pragma once
// A possible share recipient (user, group, address, remote user, team, room)
// or a pseudo row of the recipient search; a value readable from QML.

#include <QtCore/QMetaType>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

namespace FRW {

class Sharee
{
    Q_GADGET
    Q_PROPERTY(QString format READ format)
    Q_PROPERTY(QString shareWith MEMBER _shareWith)
    Q_PROPERTY(QString displayName MEMBER _displayName)
    Q_PROPERTY(QString iconUrlColoured MEMBER _iconUrlColoured)
    Q_PROPERTY(Type type MEMBER _type)

public:
    // 0 to 10 are the server's share types.
    enum Type {
        Invalid = -1,
        User = 0,
        Group = 1,
        Email = 4,
        Federated = 6,
        Team = 7,
        Room = 10,
        LookupServerSearch = 999, // the row that starts a global search
        LookupServerSearchResults = 1000, // the row heading its results
    };
    Q_ENUM(Type)

    Sharee() = default;
    Sharee(const QString &shareWith, const QString &displayName, Type type, const QString &iconUrl = QString());

    QString format() const;
    QString shareWith() const { return _shareWith; }
    QString displayName() const { return _displayName; }
    QString iconUrl() const { return _iconUrl; }
    QString iconUrlColoured() const { return _iconUrlColoured; }
    Type type() const { return _type; }

    void setDisplayName(const QString &displayName);
    void setType(Type type);
    void setIconUrl(const QString &iconUrl);
    // The recoloured icon follows the theme only with this on.
    void setUseColouredIcon(bool useColouredIcon);
    // True when the coloured icon URL changed (after a theme switch).
    bool updateIconUrlColoured();

private:
    QString _shareWith;
    QString _displayName;
    QString _iconUrlColoured;
    QString _iconColour;
    Type _type = Invalid;
    QString _iconUrl;
    bool _useColouredIcon = false;
};

using ShareePtr = QSharedPointer<Sharee>;

}

Q_DECLARE_METATYPE(FRW::ShareePtr)
