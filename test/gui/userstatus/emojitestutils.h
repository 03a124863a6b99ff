#pragma once
// Small helpers of the emoji tests: code points written as "U+1F600 U+FE0F", rows by name.

#include "gui/userstatus/emoji.h"

#include <QtCore/QStringList>
#include <QtCore/QVariantList>

namespace EmojiTest {

// "U+0023 U+20E3" -> the text of those code points.
inline QString fromCodePoints(const QString &spelled)
{
    QList<char32_t> points;
    for (const QString &token : spelled.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        points.append(char32_t(token.mid(2).toUInt(nullptr, 16)));
    return QString::fromUcs4(points.constData(), points.size());
}

// The text's code points spelled as above, for readable failures.
inline QString codePoints(const QString &text)
{
    QStringList spelled;
    for (uint point : text.toUcs4())
        spelled.append(QLatin1String("U+") + QString::number(uint(point), 16).toUpper().rightJustified(4, QLatin1Char('0')));
    return spelled.join(QLatin1Char(' '));
}

inline QList<FRW::Emoji> records(const QVariantList &rows)
{
    QList<FRW::Emoji> list;
    for (const QVariant &row : rows)
        list.append(FRW::emojiFromVariant(row));
    return list;
}

inline QStringList shortnames(const QVariantList &rows)
{
    QStringList names;
    for (const FRW::Emoji &emoji : records(rows))
        names.append(emoji.shortname);
    return names;
}

}
