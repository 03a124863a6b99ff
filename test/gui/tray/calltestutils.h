#pragma once
// What the incoming-call tests share: a clock whose time moves only when the
// test says so, handed to the call state checkers as their timers.

#include "gui/tray/callstatechecker.h"

#include <QtCore/QList>
#include <QtCore/QPointer>

#include <algorithm>

namespace CallTest {

class ManualClock;

class ManualTimer : public FRW::CallCheckTimer
{
public:
    ManualTimer(ManualClock *clock, QObject *parent)
        : FRW::CallCheckTimer(parent)
        , _clock(clock)
    {
    }
    void start(std::chrono::milliseconds interval, bool singleShot) override;
    void stop() override { _due = -1; }
    bool isActive() const { return _due >= 0; }
    qint64 due() const { return _due; }
    qint64 interval() const { return _interval; }

    // Fires when due; a repeating timer is due again one interval later.
    void fire()
    {
        _due = _singleShot ? -1 : _due + _interval;
        Q_EMIT timeout();
    }

private:
    ManualClock *_clock;
    qint64 _due = -1;
    qint64 _interval = 0;
    bool _singleShot = false;
};

// Installs itself as the timer source of the checkers made while it lives.
class ManualClock
{
public:
    ManualClock()
    {
        FRW::CallStateChecker::setTimerFactory([this](QObject *parent) {
            auto *timer = new ManualTimer(this, parent);
            _timers.append(timer);
            return timer;
        });
    }
    ~ManualClock() { FRW::CallStateChecker::setTimerFactory({}); }

    qint64 now() const { return _now; }

    // Moves time on by ms, firing every timer that falls due on the way, in order.
    void advance(qint64 ms)
    {
        const qint64 end = _now + ms;
        while (true) {
            ManualTimer *next = nullptr;
            for (const QPointer<ManualTimer> &timer : std::as_const(_timers)) {
                if (timer && timer->isActive() && timer->due() <= end && (!next || timer->due() < next->due())) {
                    next = timer;
                }
            }
            if (!next) {
                break;
            }
            _now = next->due();
            next->fire();
        }
        _now = end;
    }

private:
    QList<QPointer<ManualTimer>> _timers;
    qint64 _now = 0;
};

inline void ManualTimer::start(std::chrono::milliseconds interval, bool singleShot)
{
    _interval = interval.count();
    _singleShot = singleShot;
    _due = _clock->now() + _interval;
}

}
