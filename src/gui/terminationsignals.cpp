#include "gui/terminationsignals.h"

#include <QtCore/QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <utility>

namespace FRW {

namespace {
    constexpr int handledSignals[] = {SIGTERM, SIGHUP, SIGINT};
    // What each signal did before, given back at the end.
    struct sigaction previousActions[std::size(handledSignals)];
    bool handled[std::size(handledSignals)] = {};

    // The handler may do nothing but write: the signal's number goes
    // through a pipe to the event loop, which does the rest.
    int pipeEnds[2] = {-1, -1};

    void onSignal(int signal)
    {
        const int savedErrno = errno;
        const unsigned char number = static_cast<unsigned char>(signal);
        (void)!::write(pipeEnds[1], &number, 1);
        errno = savedErrno;
    }
}

TerminationSignals::TerminationSignals(std::function<void(int)> quit, QObject *parent)
    : QObject(parent)
    , _quit(std::move(quit))
{
    if (pipeEnds[0] < 0 && ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    _notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &TerminationSignals::takeSignal);
    struct sigaction action = {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(handledSignals); ++i) {
        // A signal the starter ignores stays ignored: started with nohup,
        // the program outlives its terminal.
        sigaction(handledSignals[i], nullptr, &previousActions[i]);
        handled[i] = previousActions[i].sa_handler != SIG_IGN;
        if (handled[i]) {
            sigaction(handledSignals[i], &action, nullptr);
        }
    }
}

TerminationSignals::~TerminationSignals()
{
    for (size_t i = 0; i < std::size(handledSignals); ++i) {
        if (std::exchange(handled[i], false)) {
            sigaction(handledSignals[i], &previousActions[i], nullptr);
        }
    }
}

void TerminationSignals::takeSignal()
{
    unsigned char number = 0;
    int last = 0;
    while (::read(pipeEnds[0], &number, 1) == 1) {
        last = number;
    }
    if (last == 0 || _quitting) {
        return;
    }
    _quitting = true;
    _quit(last);
}

}
