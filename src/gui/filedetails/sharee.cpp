/*
 * Produces the text and the icon URL under which a recipient appears in a list. The coloured URL
 * is put together from the plain icon URL and a colour picked by dark mode, and only while
 * coloured icons are switched on. As they are off by default, a newly constructed sharee has an
 * empty coloured URL.
 */
#include "gui/filedetails/sharee.h"

#include "libsync/config/theme.h"
#include "gui/guitheme.h"

namespace FRW {

namespace {
    QString themeColour()
    {
        return GuiTheme::instance()->darkMode() ? QStringLiteral("white") : QStringLiteral("black");
    }
}

Sharee::Sharee(const QString &shareWith, const QString &displayName, Type type, const QString &iconUrl)
    : _shareWith(shareWith)
    , _displayName(displayName)
    , _type(type)
    , _iconUrl(iconUrl)
{
    if (!_iconUrl.isEmpty()) {
        // The colour is chosen per theme, never taken from the server's URL.
        _iconUrl.remove(QStringLiteral("/black"));
        _iconUrl.remove(QStringLiteral("/white"));
        _iconColour = themeColour();
    }
    updateIconUrlColoured();
}

// The suffix tells apart recipients of equal name: a group "Sales" reads "Sales (group)", a user
// "Sales" stays "Sales". The search rows also take the default branch.
QString Sharee::format() const
{
    switch (_type) {
    case Group:
        return _displayName + QStringLiteral(" (group)");
    case Email:
        return _displayName + QStringLiteral(" (email)");
    case Federated:
        return _displayName + QStringLiteral(" (remote)");
    case Team:
        return _displayName + QStringLiteral(" (team)");
    case Room:
        return _displayName + QStringLiteral(" (conversation)");
    default:
        return _displayName;
    }
}

void Sharee::setDisplayName(const QString &displayName)
{
    if (_displayName != displayName) {
        _displayName = displayName;
    }
}

void Sharee::setType(Type type)
{
    if (_type != type) {
        _type = type;
    }
}

void Sharee::setIconUrl(const QString &iconUrl)
{
    if (_iconUrl != iconUrl) {
        _iconUrl = iconUrl;
    }
}

void Sharee::setUseColouredIcon(bool useColouredIcon)
{
    if (_useColouredIcon != useColouredIcon) {
        _useColouredIcon = useColouredIcon;
        // Builds the URL at once, so that the icon does not wait for the next theme switch.
        updateIconUrlColoured();
    }
}

bool Sharee::updateIconUrlColoured()
{
    if (_iconUrl.isEmpty() || !_useColouredIcon) {
        return false;
    }
    const QString previous = _iconUrlColoured;
    _iconColour = themeColour();
    // The colour is the last path segment: in dark mode magnifying-glass.svg ends up as
    // "magnifying-glass.svg/white".
    _iconUrlColoured = QStringLiteral("image://svgimage-custom-color/") + _iconUrl + QLatin1Char('/') + _iconColour;
    return _iconUrlColoured != previous;
}

}
