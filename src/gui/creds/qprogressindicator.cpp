/*
 * Draws the spinner and drives it with a QObject timer. Starting creates the timer, each tick
 * turns the angle one spoke further and asks for a repaint, and stopping kills the timer. The
 * spoke sizes are worked out anew from the widget's size at each paint, so nothing is cached.
 */
#include "gui/creds/qprogressindicator.h"

#include <QtGui/QPainter>

#include <cmath>

namespace FRW {

namespace {
    // Halves away from zero.
    int roundHalfAway(double value)
    {
        return int(std::lround(value));
    }
}

QProgressIndicator::QProgressIndicator(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

void QProgressIndicator::startAnimation()
{
    _angle = 0;
    // A second start only resets the angle; another timer would double the speed.
    if (_timerId == -1) {
        _timerId = startTimer(_delay);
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

void QProgressIndicator::setAnimationDelay(int delay)
{
    // A running timer keeps its old interval, so it is replaced; a stopped one stays stopped.
    const bool running = _timerId != -1;
    if (running) {
        killTimer(_timerId);
    }
    _delay = delay;
    _timerId = running ? startTimer(_delay) : -1;
}

void QProgressIndicator::setDisplayedWhenStopped(bool state)
{
    _displayedWhenStopped = state;
    update();
}

void QProgressIndicator::setColor(const QColor &color)
{
    _color = color;
    update();
}

void QProgressIndicator::timerEvent(QTimerEvent *)
{
    // Wraps at a full turn: 330 + 30 gives 0.
    _angle = (_angle + 360 / spokes) % 360;
    update();
}

QProgressIndicator::SpokeGeometry QProgressIndicator::spokeGeometry(const QSize &size)
{
    const int side = std::min(size.width(), size.height());
    SpokeGeometry g{};
    // A 20 pixel side gives radii 10 and 4 (from 9.5 and 3.61), so length 6, width 2 and corner
    // radius 1.
    g.outerRadius = roundHalfAway((side - 1) * 0.5);
    g.innerRadius = roundHalfAway((side - 1) * 0.5 * 0.38);
    g.length = g.outerRadius - g.innerRadius;
    g.width = roundHalfAway(g.length * (side > 32 ? 0.23 : 0.35));
    g.cornerRadius = g.width / 2;
    return g;
}

void QProgressIndicator::paintEvent(QPaintEvent *)
{
    if (!isAnimated() && !_displayedWhenStopped) {
        return;
    }
    const SpokeGeometry g = spokeGeometry(size());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < spokes; ++i) {
        QColor color = _color;
        // Spoke 0 is opaque at the current angle; each later one lies 30 degrees further back and
        // loses another twelfth of opacity.
        color.setAlphaF(1.0 - qreal(i) / spokes);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.save();
        painter.translate(rect().center());
        painter.rotate(_angle - i * (360 / spokes));
        painter.drawRoundedRect(roundHalfAway(-g.width * 0.5), -g.outerRadius, g.width, g.length, g.cornerRadius, g.cornerRadius,
            Qt::AbsoluteSize);
        painter.restore();
    }
}

}
