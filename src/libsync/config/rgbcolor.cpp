/*
 * Parses "#" colour notations into components of 0 to 255 and formats them back as "#rrggbb".
 * fromName() picks the layout by the number of digits, hexValue() reads each component and
 * toByte() scales it; a bad length or digit gives an invalid colour.
 */
#include "libsync/config/rgbcolor.h"

#include <QtCore/QDebug>

namespace FRW {

namespace {
    int hexDigit(QChar c)
    {
        const char16_t u = c.unicode();
        if (u >= '0' && u <= '9')
            return u - '0';
        if (u >= 'a' && u <= 'f')
            return u - 'a' + 10;
        if (u >= 'A' && u <= 'F')
            return u - 'A' + 10;
        return -1;
    }

    // The value of `count` hex digits from `from`, or -1 if one is not a digit.
    int hexValue(QStringView digits, qsizetype from, qsizetype count)
    {
        // At most four digits are read per component, so the value stays within 0xffff. The caller
        // has checked that the range lies inside the view.
        int value = 0;
        for (qsizetype i = from; i < from + count; ++i) {
            const int d = hexDigit(digits[i]);
            if (d < 0)
                return -1;
            value = value * 16 + d;
        }
        return value;
    }

    // Scales a component of `digits` hex digits to 0..255 the way QColor does:
    // one digit repeats, wider ones keep their top byte.
    int toByte(int value, qsizetype digits)
    {
        switch (digits) {
        case 1:
            // 0xf becomes 0xff (255) and 0xa becomes 0xaa (170).
            return value * 0x11;
        case 2:
            return value;
        case 3:
            // 0xabc becomes 0xab.
            return value >> 4;
        default:
            return value >> 8;
        }
    }
}

RgbColor RgbColor::fromName(QStringView name)
{
    if (!name.startsWith(QLatin1Char('#')))
        return {};
    const QStringView digits = name.mid(1);
    // Eight digits are the one form with alpha, which comes first. Eight is no multiple of three,
    // so it cannot clash with the forms below.
    if (digits.size() == 8) {
        const int a = hexValue(digits, 0, 2), r = hexValue(digits, 2, 2), g = hexValue(digits, 4, 2), b = hexValue(digits, 6, 2);
        if (a < 0 || r < 0 || g < 0 || b < 0)
            return {};
        return RgbColor(r, g, b, a);
    }
    if (digits.size() != 3 && digits.size() != 6 && digits.size() != 9 && digits.size() != 12)
        return {};
    // "#fa0" has width 1 and gives 255, 170, 0, which name() writes as "#ffaa00".
    const qsizetype width = digits.size() / 3;
    const int r = hexValue(digits, 0, width), g = hexValue(digits, width, width), b = hexValue(digits, 2 * width, width);
    if (r < 0 || g < 0 || b < 0)
        return {};
    return RgbColor(toByte(r, width), toByte(g, width), toByte(b, width));
}

QString RgbColor::name() const
{
    if (!_valid)
        return {};
    return QStringLiteral("#%1%2%3")
        .arg(_red, 2, 16, QLatin1Char('0'))
        .arg(_green, 2, 16, QLatin1Char('0'))
        .arg(_blue, 2, 16, QLatin1Char('0'));
}

}
