/*
 * Stores emoji records in streams and moves them in and out of QVariants.
 */
#include "gui/userstatus/emoji.h"

namespace FRW {

namespace {
const QLatin1String customPrefix("image://");
}

Emoji::Emoji(QString unicode, QString shortname, bool isCustom)
    : unicode(std::move(unicode))
    , shortname(std::move(shortname))
    , isCustom(isCustom)
{
}

QDataStream &operator<<(QDataStream &stream, const Emoji &emoji)
{
    // Reading must use this same order; the stream carries no version mark, so another field would
    // make stored records unreadable.
    return stream << emoji.unicode << emoji.shortname;
}

QDataStream &operator>>(QDataStream &stream, Emoji &emoji)
{
    stream >> emoji.unicode >> emoji.shortname;
    emoji.isCustom = emoji.unicode.startsWith(customPrefix, Qt::CaseSensitive);
    return stream;
}

QVariant emojiVariant(Emoji emoji)
{
    qRegisterMetaType<Emoji>();
    return QVariant::fromValue(std::move(emoji));
}

Emoji emojiFromVariant(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<Emoji>())
        return value.value<Emoji>();
    // convert() changes the variant in place, so it works on a copy.
    QVariant converted = value;
    if (converted.convert(QMetaType::fromType<Emoji>()))
        return converted.value<Emoji>();
    return {};
}

} // namespace FRW
