/*
 * Draws a fading wheel of spokes whose timer id doubles as the running flag: starting sets it,
 * each tick advances the angle and asks for a repaint, and stopping resets it so that the next
 * paint draws nothing.
 */
#include "gui/wizard/qprogressindicator.h"

#include <QtGui/QPainter>

namespace FRW {

QProgressIndicator::QProgressIndicator(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

void QProgressIndicator::setColor(const QColor &color)
{
    _color = color;
    update();
}

void QProgressIndicator::startAnimation()
{
    _angle = 0;
    if (_timerId == -1) {
        _timerId = startTimer(stepMsec);
    }
}

void QProgressIndicator::stopAnimation()
{
    if (_timerId != -1) {
        killTimer(_timerId);
    }
    _timerId = -1;
    update();
}

void QProgressIndicator::timerEvent(QTimerEvent *)
{
    _angle = (_angle + 360 / spokes) % 360;
    update();
}

void QProgressIndicator::paintEvent(QPaintEvent *)
{
    if (!isAnimated()) {
        return;
    }
    const int side = qMin(width(), height());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal outer = side * 0.5;
    const qreal inner = outer * 0.38;
    const qreal spokeWidth = side / 12.0;
    for (int i = 0; i < spokes; ++i) {
        QColor color = _color;
        // Spoke 0 is opaque, and each later one is fainter and lies 30 degrees further back: with
        // twelve spokes, spoke 6 gets an alpha of 0.5 and spoke 11 about 0.08.
        color.setAlphaF(1.0 - qreal(i) / spokes);
        painter.save();
        painter.translate(rect().center());
        painter.rotate(_angle - i * (360.0 / spokes));
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(-spokeWidth / 2, -(outer - 1), spokeWidth, outer - inner), spokeWidth / 3, spokeWidth / 3);
        painter.restore();
    }
}

}
