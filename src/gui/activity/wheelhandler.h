#pragma once
// Tells QML of wheel turns over an item without taking them: the lists stop
// their own animated scrolling when the user turns the wheel.

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>



namespace FRW {

class WheelHandler : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QQuickItem *target READ target WRITE setTarget NOTIFY targetChanged)

public:
    explicit WheelHandler(QObject *parent = nullptr);
    ~WheelHandler() override;

    QQuickItem *target() const;
    void setTarget(QQuickItem *target);

signals:
    void targetChanged();
    // The wheel turned over the target; the event goes on to the target.
    void wheel();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QQuickItem> _target;
};

}
