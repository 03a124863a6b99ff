#pragma once
// The process around the application object: what must be in place before
// Qt's GUI exists, and the run of a primary instance or the hand-over of a
// later start to the running one.

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>

namespace FRW {

class Application;

// The program's arguments, read from argv first thing in main. The value of
// --apppassword is then overwritten in argv, so that the process's argument
// list (/proc/PID/cmdline, ps), which every local user may read, no longer
// shows it; the list returned keeps it.
QStringList takeArguments(int argc, char **argv);
// The arguments takeArguments() kept; the application's own where it was
// never called (a start inside a test).
QStringList programArguments();

// Environment, resources, surface format and Quick style; returns the
// widget style to apply once the application object exists.
QString prepareProcess();

// Whether prepareProcess() found no display for Qt (neither QT_QPA_PLATFORM
// nor DISPLAY nor WAYLAND_DISPLAY) and had the application draw offscreen:
// what needs no window (an account set-up, --quit, a hand-over to the
// running instance) runs so, and a start that would show windows ends with
// displayNeededText().
bool startedWithoutDisplay();
QString displayNeededText(const QString &program);

// Once the application object exists and before the first QML window: the
// Quick Controls theme "System" made Dark or Light after the application's
// palette where Qt cannot read the desktop's choice itself.
void resolveQuickControlsTheme();

// Without a notification area a start looks again after the first pause;
// still without one it shows its window and tries the tray once more after
// the second. The tests set short pauses; the program keeps these.
struct TrayPauses
{
    std::chrono::milliseconds lookAgain{1000};
    std::chrono::milliseconds tryAgain{10000};
};

// Help, version, updater hook, instance hand-over, notification area and
// the event loop; returns the process's exit code.
int runApplication(Application &app, const QString &widgetStyle, TrayPauses trayPauses = {});

}
