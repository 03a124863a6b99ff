/*
 * Installs itself as an event filter on one target item and emits wheel() for each wheel event
 * that reaches it. setTarget() takes the filter off the former target first, so that one is no
 * longer reported.
 */
#include "gui/activity/wheelhandler.h"

#include <QtCore/QEvent>
#include <QtQuick/QQuickItem>

namespace FRW {

WheelHandler::WheelHandler(QObject *parent)
    : QObject(parent)
{
}

WheelHandler::~WheelHandler() = default;

QQuickItem *WheelHandler::target() const
{
    return _target.data();
}

void WheelHandler::setTarget(QQuickItem *target)
{
    if (_target == target) {
        return;
    }
    if (_target) {
        _target->removeEventFilter(this);
    }
    _target = target;
    if (_target) {
        _target->installEventFilter(this);
    }
    emit targetChanged();
}

bool WheelHandler::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _target && event->type() == QEvent::Wheel) {
        emit wheel();
    }
    // False lets the target handle the event as usual.
    return false;
}

}
