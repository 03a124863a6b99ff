#pragma once
// One emoji of the status emoji picker: its text, its short name and whether it is a custom image.

#include <QtCore/QDataStream>
#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace FRW {

struct Emoji
{
    Q_GADGET
    Q_PROPERTY(QString unicode MEMBER unicode)
    Q_PROPERTY(QString shortname MEMBER shortname)
    Q_PROPERTY(bool isCustom MEMBER isCustom)

public:
    Emoji() = default;
    Emoji(QString unicode, QString shortname, bool isCustom = false);

    // The emoji as text, or for a custom emoji an image URL beginning "image://".
    QString unicode;
    // The short name between colons, such as ":grinning:".
    QString shortname;
    bool isCustom = false;
};

// The stream form holds the two texts only; reading derives isCustom from the "image://" prefix.
QDataStream &operator<<(QDataStream &stream, const Emoji &emoji);
QDataStream &operator>>(QDataStream &stream, Emoji &emoji);

// The record in a QVariant, its type registered by name first, so that values
// stored under "FRW::Emoji" (the picker's history) can be read back.
QVariant emojiVariant(Emoji emoji);

// The record a QVariant holds, or an empty record when it holds none and cannot be converted.
Emoji emojiFromVariant(const QVariant &value);

} // namespace FRW

Q_DECLARE_METATYPE(FRW::Emoji)
