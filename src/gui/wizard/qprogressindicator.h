/*
 * Keeps the animation state in an angle and a timer id, where -1 means that the indicator is
 * stopped.
 */
#pragma once
// A small spinning busy indicator: twelve spokes turning while animated.

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

namespace FRW {

class QProgressIndicator : public QWidget
{
    Q_OBJECT

public:
    // A divisor of 360, so that the integer step in timerEvent(), 30 degrees, moves the wheel
    // exactly one spoke.
    static constexpr int spokes = 12;
    static constexpr int stepMsec = 40;

    explicit QProgressIndicator(QWidget *parent = nullptr);

    bool isAnimated() const { return _timerId != -1; }
    QColor color() const { return _color; }
    void setColor(const QColor &color);

    QSize sizeHint() const override { return {20, 20}; }

public slots:
    void startAnimation();
    void stopAnimation();

protected:
    void timerEvent(QTimerEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    int _angle = 0;
    int _timerId = -1;
    QColor _color = Qt::black;
};

}
