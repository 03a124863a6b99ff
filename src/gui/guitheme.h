/*
 * Gives the interface one shared object, fetched with instance(), for icons, wizard images,
 * colours and dark-mode state, next to static helpers that are called without an object. The
 * properties make some of the getters readable from QML: those marked CONSTANT are taken as fixed
 * values, while systemPalette and darkMode name a change signal that refreshes their bindings.
 * Some members are mutable, so a const getter is free to alter the object.
 */
#pragma once
// The drawing side of the branding: icons, pictures, colours, the palette and
// dark mode. The sync library's Theme keeps names, texts, URLs and switches.

#include "libsync/config/rgbcolor.h"
#include "libsync/config/theme.h"
#include "libsync/syncitem/syncresult.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtGui/QColor>
#include <QtGui/QIcon>
#include <QtGui/QPalette>
#include <QtGui/QPixmap>

class QPaintDevice;

namespace FRW {

// The library's colours as the program draws them; an invalid one stays invalid.
QColor toQColor(const RgbColor &color);
RgbColor toRgbColor(const QColor &color);

class GuiTheme : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QIcon folderOfflineIcon READ folderOfflineIcon CONSTANT)
    Q_PROPERTY(QIcon applicationIcon READ applicationIcon CONSTANT)
    Q_PROPERTY(QColor wizardHeaderTitleColor READ wizardHeaderTitleColor CONSTANT)
    Q_PROPERTY(QColor wizardHeaderBackgroundColor READ wizardHeaderBackgroundColor CONSTANT)
    Q_PROPERTY(QColor defaultColor READ defaultColor CONSTANT)
    Q_PROPERTY(QVariantMap systemPalette READ systemPalette NOTIFY systemPaletteChanged)
    Q_PROPERTY(bool darkMode READ darkMode NOTIFY darkModeChanged)

public:
    enum CustomMediaType {
        fRSetupTop = 0,
        fRSetupSide = 1,
        fRSetupBottom = 2,
        fRSetupResultTop = 3,
    };
    Q_ENUM(CustomMediaType)

    static GuiTheme *instance();
    ~GuiTheme() override;

    // Icons.
    QIcon applicationIcon() const;
    // The property of the same name reads this getter without an argument, so it gets the variant
    // with sysTray false.
    QIcon folderOfflineIcon(bool sysTray = false) const;
    QIcon folderStateIcon(SyncResult::Status status) const;
    QIcon syncStateIcon(SyncResult::Status status, bool sysTray = false) const;
    QIcon uiThemeIcon(const QString &iconName, bool uiHasDarkBg) const;
    static QIcon createColorAwareIcon(const QString &name);
    static QIcon createColorAwareIcon(const QString &name, const QPalette &palette);
    static QPixmap createColorAwarePixmap(const QString &name);
    static QPixmap createColorAwarePixmap(const QString &name, const QPalette &palette);
    QString systrayIconFlavor(bool mono) const;
    bool monoIconsAvailable() const;

    // Image paths.
    static QString hidpiFileName(const QString &fileName, QPaintDevice *dev = nullptr);
    static QString hidpiFileName(const QString &iconName, const QColor &backgroundColor, QPaintDevice *dev = nullptr);
    static bool isHidpi(QPaintDevice *dev = nullptr);

    // Wizard images.
    QVariant customMedia(CustomMediaType type);
    QPixmap wizardApplicationLogo() const;
    QPixmap wizardHeaderLogo() const;
    QPixmap wizardHeaderBanner() const;

    // Colours.
    static QColor defaultColor();
    QColor wizardHeaderBackgroundColor() const;
    QColor wizardHeaderTitleColor() const;
    QColor destructiveActionTextColor() const;
    Q_INVOKABLE static double getColorDarkness(const QColor &color);
    Q_INVOKABLE static bool isDarkColor(const QColor &color);
    // The colour that marks an account whose server's theming names `serverColor`:
    // the colour itself when dark, else a shade dark enough for white text.
    static QColor accentColor(const QColor &serverColor);
    static QColor getBackgroundAwareLinkColor(const QColor &backgroundColor);
    static QColor getBackgroundAwareLinkColor();
    // Edits linkString in place and returns nothing, so the caller has to pass a string of its own
    // that may change.
    static void replaceLinkColorString(QString &linkString, const QColor &newColor);
    static void replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &backgroundColor);
    static void replaceLinkColorStringBackgroundAware(QString &linkString);

    // Dark mode and palette.
    bool darkMode() const;
    QVariantMap systemPalette() const;
    // Returns a reference into this object; copy the palette if it has to outlive the theme or
    // stay the same.
    const QPalette &darkPalette() const { return _darkPalette; }

signals:
    // The signal carries a QPalette, but the systemPalette property reads as a QVariantMap, so a
    // binding reads the property again instead of using the argument.
    void systemPaletteChanged(const QPalette &palette);
    void darkModeChanged();

public slots:
    void systemPaletteHasChanged();

protected:
    GuiTheme();
    QIcon themeIcon(const QString &name, bool sysTray = false) const;
    // Qt calls this only for objects on which this one was installed as event filter; a result of
    // true keeps the event from its receiver.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void connectToPaletteSignal() const;

    QPalette _darkPalette;
    mutable QHash<QString, QIcon> _iconCache;
    mutable bool _paletteWatched = false;
    // An int and not a bool, because the initial -1 equals neither false (0) nor true (1).
    mutable int _lastDarkMode = -1;
};

}
