/*
 * Declares a widget that keeps its whole state in a few fields. The slots and timerEvent change
 * that state and request repaints where needed, while paintEvent only reads it. Delay, colour and
 * visibility when stopped can be set whether it is running or not.
 */
#pragma once
// A small spinning busy indicator: twelve rounded spokes fading from the
// current one, turned one spoke per step while animated.

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

namespace FRW {

class QProgressIndicator : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int delay READ animationDelay WRITE setAnimationDelay)
    Q_PROPERTY(bool displayedWhenStopped READ isDisplayedWhenStopped WRITE setDisplayedWhenStopped)
    Q_PROPERTY(QColor color READ color WRITE setColor)

public:
    // Must divide 360 evenly, because a step is the integer 360 / spokes, here 30 degrees.
    static constexpr int spokes = 12;
    static constexpr int defaultDelayMsec = 40;

    explicit QProgressIndicator(QWidget *parent = nullptr);

    bool isAnimated() const { return _timerId != -1; }
    int animationDelay() const { return _delay; }
    bool isDisplayedWhenStopped() const { return _displayedWhenStopped; }
    QColor color() const { return _color; }
    int angle() const { return _angle; }

    // The spokes for a widget of this size, in whole pixels.
    struct SpokeGeometry
    {
        int outerRadius;
        int innerRadius;
        int length;
        int width;
        int cornerRadius;
    };
    static SpokeGeometry spokeGeometry(const QSize &size);

    QSize sizeHint() const override { return {20, 20}; }
    int heightForWidth(int w) const override { return w; }

public slots:
    void startAnimation();
    void stopAnimation();
    void setAnimationDelay(int delay);
    void setDisplayedWhenStopped(bool state);
    void setColor(const QColor &color);

protected:
    void timerEvent(QTimerEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // Degrees, a multiple of 30 from 0 to 330.
    int _angle = 0;
    // Doubles as the running flag: -1 means stopped.
    int _timerId = -1;
    int _delay = defaultDelayMsec;
    bool _displayedWhenStopped = false;
    QColor _color = Qt::black;
};

}
