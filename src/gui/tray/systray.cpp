#include "gui/tray/systray.h"

#include <QtCore/QPointer>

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

}
