#pragma once
// SIGTERM (a desktop session's log-out), SIGHUP (its terminal gone) and
// SIGINT (Ctrl+C) end the running program as --quit does: the runs stop,
// the folders are unloaded (their mounts taken away, their journals
// closed) and the process ends with 0. Without this the kernel ended the
// process on the spot and left its mount answering "Transport endpoint is
// not connected" until someone unmounted it by hand. A signal the program
// was started ignoring (nohup) stays ignored.

#include <QtCore/QObject>

#include <functional>

class QSocketNotifier;

namespace FRW {

class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    // The signals are handled from now on; quit runs once on the event
    // loop at the first of them (a later one finds the quit under way and
    // changes nothing: a second signal during the teardown must not cut
    // it short and leave the mount behind).
    explicit TerminationSignals(std::function<void(int signal)> quit, QObject *parent = nullptr);
    // The signals do what they did before.
    ~TerminationSignals() override;

private:
    void takeSignal();

    std::function<void(int)> _quit;
    QSocketNotifier *_notifier = nullptr;
    bool _quitting = false;
};

}
