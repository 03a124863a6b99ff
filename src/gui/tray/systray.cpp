#include "gui/tray/systray.h"

#include "libsync/config/theme.h"

#include <QtCore/QPointer>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

namespace FRW {

namespace {
    QPointer<Systray> trayInstance;
}

Systray *Systray::instance()
{
    return trayInstance.data();
}

Systray::Systray(QObject *parent)
    : QObject(parent)
{
    trayInstance = this;
}

Systray::~Systray()
{
    if (trayInstance == this) {
        trayInstance = nullptr;
    }
}

void Systray::create()
{
    if (!_icon) {
        _icon = std::make_unique<QSystemTrayIcon>(Theme::instance()->applicationIcon());
        _icon->setToolTip(Theme::instance()->appNameGUI());
        connect(_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) {
                showTrayPopup(_icon->geometry().center());
            }
        });
    }
    _icon->show();
}

void Systray::hideAndShow()
{
    if (_icon) {
        _icon->hide();
        _icon->show();
    }
}

bool Systray::isIconVisible() const
{
    return _icon && _icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void Systray::setToolTip(const QString &text)
{
    if (_icon) {
        _icon->setToolTip(text);
    }
    if (_status) {
        _status->setText(text);
    }
}

void Systray::setIcon(const QIcon &icon)
{
    if (_icon && !icon.isNull()) {
        _icon->setIcon(icon);
    }
}

void Systray::showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon)
{
    if (_icon && QSystemTrayIcon::supportsMessages()) {
        _icon->showMessage(title, message, icon);
    }
}

QWidget *Systray::window() const
{
    return _window.get();
}

bool Systray::isOpen() const
{
    return _window && _window->isVisible();
}

void Systray::showTrayPopup(const QPoint &position)
{
    if (isOpen()) {
        return;
    }
    if (!_window) {
        _window = std::make_unique<QWidget>();
        _window->setObjectName(QStringLiteral("trayWindow"));
        _window->setWindowTitle(Theme::instance()->appNameGUI());
        auto *layout = new QVBoxLayout(_window.get());
        auto *title = new QLabel(QStringLiteral("<b>%1</b>").arg(Theme::instance()->appNameGUI().toHtmlEscaped()));
        _status = new QLabel(_icon ? _icon->toolTip() : QString());
        _status->setObjectName(QStringLiteral("trayStatus"));
        _status->setTextFormat(Qt::PlainText);
        _status->setWordWrap(true);
        _status->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        layout->addWidget(title);
        layout->addWidget(_status, 1);
        _window->resize(360, 160);
    }
    const bool atIcon = QSystemTrayIcon::isSystemTrayAvailable() && !position.isNull();
    if (atIcon) {
        _window->setWindowFlag(Qt::Popup, false);
        QRect area = _window->frameGeometry();
        area.moveCenter(position);
        if (QScreen *screen = QApplication::screenAt(position)) {
            const QRect available = screen->availableGeometry();
            area.moveLeft(std::clamp(area.left(), available.left(), std::max(available.left(), available.right() - area.width())));
            area.moveTop(std::clamp(area.top(), available.top(), std::max(available.top(), available.bottom() - area.height())));
        }
        _window->move(area.topLeft());
    }
    _window->show();
    _window->raise();
    _window->activateWindow();
}

}
