// The watch over a mount's connection: a child process that aborts it once
// the process serving the mount dies.
//
// The process that serves a sync root's mount also reaches the folder through
// it (a stat of a file in the sync folder, a file a library opens by its
// path). When it is killed while such a call of its own is in flight, the
// call waits in the kernel for an answer no thread will give any more, and
// cannot be interrupted. The kernel ends a connection's requests when its
// device is closed, but the device closes with the process's last thread:
// the waiting thread itself. The process stays stuck for ever, its mount
// with it. The child below breaks that circle from outside: it learns of the
// death of the thread that runs the mount's loop (which makes no calls on the
// mount and so always dies with the process) and writes to the connection's
// "abort" file, which fails every waiting request; the process then ends and
// the next start takes the dead mount away.
#include "platform/cloudfiles_p.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::cloud {

pid_t watchMountConnection(const std::string &abortFile)
{
    // Opened here and kept by the child: a connection that ends first takes
    // the file's link to it away, so that a later connection given the same
    // number is never aborted by mistake.
    const int abortFd = ::open(abortFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (abortFd < 0)
        return 0;
    const pid_t parent = getpid();
    const pid_t thread = pid_t(syscall(SYS_gettid));
    const int deathSignal = SIGUSR1;
    sigset_t all;
    sigfillset(&all);
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, deathSignal);
    // The child starts with every signal blocked (and waits for its own);
    // this thread gets its mask back at once.
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    // _Fork runs no handlers of the libraries: the child of a process of many
    // threads makes system calls only.
    const pid_t child = _Fork();
    if (child == 0) {
        if (abortFd > 0)
            close_range(0, unsigned(abortFd) - 1, 0);
        close_range(unsigned(abortFd) + 1, ~0U, 0);
        (void)chdir("/"); // holds no folder busy
        prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("halvik-mntwatch"), 0, 0, 0); // 15 characters at most
        // Sent when the thread that made this child ends, whatever ends it.
        prctl(PR_SET_PDEATHSIG, deathSignal, 0, 0, 0);
        // Unless it ended before the line above.
        if (syscall(SYS_tgkill, parent, thread, 0) == 0) {
            for (;;) {
                siginfo_t info;
                if (sigwaitinfo(&wanted, &info) == deathSignal && info.si_pid == parent)
                    break;
            }
        }
        (void)!write(abortFd, "1", 1);
        _exit(0);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(abortFd);
    return child > 0 ? child : 0;
}

void endMountWatch(pid_t watch)
{
    if (watch <= 0)
        return;
    ::kill(watch, SIGKILL);
    while (waitpid(watch, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}
