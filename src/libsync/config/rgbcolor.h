#pragma once
// A colour as the branding and the server's theming name it, held without Qt Gui.

#include "libsync/reziviorlib.h"

#include <QtCore/QString>
#include <QtCore/QStringView>

namespace FRW {

// The sync library keeps colours (server theming, the branding's default) only
// to hand them to the program, which turns them into QColor; a plain value
// keeps Qt Gui out of every process that does not draw.
class REZIVIROR_EXPORT RgbColor
{
public:
    constexpr RgbColor() = default;
    constexpr RgbColor(int red, int green, int blue, int alpha = 255)
        : _red(red)
        , _green(green)
        , _blue(blue)
        , _alpha(alpha)
        , _valid(true)
    {
    }

    // "#rgb", "#rrggbb", "#aarrggbb", "#rrrgggbbb" or "#rrrrggggbbbb", the
    // notations the server's theming and QColor share; anything else is an
    // invalid colour, which callers take as "no colour given".
    static RgbColor fromName(QStringView name);

    constexpr bool isValid() const { return _valid; }
    constexpr int red() const { return _red; }
    constexpr int green() const { return _green; }
    constexpr int blue() const { return _blue; }
    constexpr int alpha() const { return _alpha; }

    // "#rrggbb" (alpha left out, as QColor::name() does); empty when invalid.
    QString name() const;

    friend constexpr bool operator==(const RgbColor &a, const RgbColor &b)
    {
        return a._valid == b._valid && (!a._valid || (a._red == b._red && a._green == b._green && a._blue == b._blue && a._alpha == b._alpha));
    }
    friend constexpr bool operator!=(const RgbColor &a, const RgbColor &b) { return !(a == b); }

private:
    int _red = 0;
    int _green = 0;
    int _blue = 0;
    int _alpha = 255;
    bool _valid = false;
};

}
