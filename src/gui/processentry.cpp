#include "gui/processentry.h"

#include "common/utility.h"
#include "gui/account/accountmanager.h"
#include "gui/application.h"
#include "gui/instancemessage.h"
#include "gui/updater/updater.h"
#include "libsync/config/theme.h"
#include "platform/libloaderapi.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTextStream>
#include <QtCore/QLoggingCategory>
#include <QtCore/QOperatingSystemVersion>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>
#include <QtGui/QSurfaceFormat>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QStyleFactory>
#include <QtWidgets/QSystemTrayIcon>

#include <cstring>
#include <optional>

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcApplication)

namespace {
    bool withoutDisplay = false;
    std::optional<QStringList> keptArguments;

    // A set-up handed to the running instance: how long the later start waits
    // for the instance to take it, and then for each sign that the instance
    // still works on it (it gives one a second). Far longer than any pause
    // of a busy instance's event loop.
    constexpr auto setUpPatience = std::chrono::seconds(30);

    void say(const QString &text)
    {
        QTextStream(stderr) << text << Qt::endl;
    }

    QString programName()
    {
        return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    }

    // A request the running instance only takes: 0 once taken, -1 when it could not be handed over.
    int handOver(Application &app, const QByteArray &message)
    {
        if (app.sendMessage(message)) {
            return 0;
        }
        say(app.instanceError());
        return -1;
    }

    // A set-up the running instance runs: its outcome is said here and ends
    // this start with the exit code its own set-up would have given.
    int handOverSetUp(Application &app, const QByteArray &message)
    {
        const SingleInstance::Reply reply = app.requestOutcome(message, setUpPatience);
        const QString running = QStringLiteral("The running %1").arg(programName());
        const QString seeItsLog = QStringLiteral("see its log for what became of the account.");
        switch (reply.outcome) {
        case SingleInstance::Reply::Answered:
            if (const auto answer = InstanceMessage::decodeAnswer(reply.answer)) {
                if (!answer->told.isEmpty()) {
                    say(answer->told);
                }
                return answer->exitCode;
            }
            say(QStringLiteral("%1 answered the set-up with something this start cannot read; %2").arg(running, seeItsLog));
            return 1;
        case SingleInstance::Reply::NotTaken:
            say(QStringLiteral("%1. The account was not set up.").arg(app.instanceError()));
            return 1;
        case SingleInstance::Reply::NoAnswer:
            say(QStringLiteral("%1 took the options but started no set-up; see its log.").arg(running));
            return 1;
        case SingleInstance::Reply::Ended:
            say(QStringLiteral("%1 ended before it said how the set-up went; %2").arg(running, seeItsLog));
            return 1;
        case SingleInstance::Reply::Silent:
            say(QStringLiteral("%1 did not say how the set-up went in time (silent for %2 s); %3")
                    .arg(running)
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(setUpPatience).count())
                    .arg(seeItsLog));
            return 1;
        }
        return 1;
    }

    void showTrayWarning()
    {
        const QString text = QCoreApplication::translate("main.cpp",
                                 "%1 requires on a working system tray. If you are running XFCE, please follow "
                                 "<a href=\"https://docs.xfce.org/xfce/xfce4-panel/systray\">these instructions</a>. "
                                 "Otherwise, please install a system tray application such as \"trayer\" and try again.")
                                 .arg(Theme::instance()->appNameGUI());
        QMessageBox::critical(nullptr, QCoreApplication::translate("main.cpp", "System Tray not available"), text, QMessageBox::Ok);
    }

    QString desktopSession()
    {
        QString session = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toLower();
        if (session.isEmpty()) {
            session = qEnvironmentVariable("DESKTOP_SESSION").toLower();
        }
        return session;
    }
}

QStringList takeArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    // The value is the argument after the option unless that begins with
    // "--", as the option parser takes it.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--apppassword") == 0 && std::strncmp(argv[i + 1], "--", 2) != 0) {
            std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
        }
    }
    keptArguments = arguments;
    return arguments;
}

QStringList programArguments()
{
    return keptArguments ? *keptArguments : QCoreApplication::arguments();
}

bool startedWithoutDisplay()
{
    return withoutDisplay;
}

QString displayNeededText(const QString &program)
{
    return QStringLiteral("%1 shows its tray icon and windows on a display, and none is set (neither DISPLAY nor WAYLAND_DISPLAY).\n"
                          "Start it in a desktop session. Without a display, set the account up with\n"
                          "  %1 --serverurl URL --userid USER --apppassword PASSWORD [--localdirpath FOLDER]\n"
                          "and then sync it headless with\n"
                          "  QT_QPA_PLATFORM=offscreen %1 --background")
        .arg(program);
}

QString prepareProcess()
{
    SetDllDirectoryW(u"");
    // Qt ends a process that has no display to draw on (exit code 134)
    // before the program could say why; a set-up or a --quit needs none.
    // The choice is Qt's own environment variable, read once by the
    // application object, which then takes it back (Application).
    withoutDisplay = QOperatingSystemVersion::current().type() != QOperatingSystemVersion::Windows
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (withoutDisplay) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qputenv("QML_IMPORT_PATH", (QDir::currentPath() + QStringLiteral("/qml")).toLatin1());
    // The QML, icons and sounds are compiled into the program and registered
    // by their libraries' static initialisers before main runs.

    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setOption(QSurfaceFormat::ResetNotification);
    QSurfaceFormat::setDefaultFormat(format);
    QQuickWindow::setTextRenderType(QQuickWindow::NativeTextRendering);

    // The styles follow the Windows generation; every other system takes the
    // styles of the generation before Windows 11, without touching the
    // platform plug-in.
    const auto os = QOperatingSystemVersion::current();
    const bool isWindows = os.type() == QOperatingSystemVersion::Windows;
    QString quickStyle = QStringLiteral("Universal");
    QString widgetStyle = QStringLiteral("Fusion");
    if (isWindows && os >= QOperatingSystemVersion::Windows11) {
        // FluentWinUI3 and windows11 come with later Qt versions.
        quickStyle = QStringLiteral("Universal");
        widgetStyle = QStringLiteral("Fusion");
    } else {
        if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_UNIVERSAL_THEME")) {
            qputenv("QT_QUICK_CONTROLS_UNIVERSAL_THEME", "System");
        }
        if (isWindows && os < QOperatingSystemVersion::Windows10_1809 && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "windows:nodirectwrite");
        }
    }
    QQuickStyle::setStyle(quickStyle);
    return widgetStyle;
}

void resolveQuickControlsTheme()
{
    // Qt reads the desktop's light or dark choice on Windows only; elsewhere
    // it takes "System" as Light, which puts the light theme's dark text on
    // the dark window colours of a dark desktop's palette.
    if (QOperatingSystemVersion::current().type() == QOperatingSystemVersion::Windows
        || qEnvironmentVariable("QT_QUICK_CONTROLS_UNIVERSAL_THEME") != QLatin1String("System")) {
        return;
    }
    const bool dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    qputenv("QT_QUICK_CONTROLS_UNIVERSAL_THEME", dark ? "Dark" : "Light");
}

int runApplication(Application &app, const QString &widgetStyle, TrayPauses trayPauses)
{
    if (!widgetStyle.isEmpty()) {
        QApplication::setStyle(QStyleFactory::create(widgetStyle));
    }
    if (app.helpRequested()) {
        app.showHelp();
        return 0;
    }
    if (app.versionRequested()) {
        app.showVersion();
        return 0;
    }
    if (auto *updater = Updater::instance(); updater && updater->handleStartup()) {
        return 1;
    }

    if (app.isRunning()) {
        qCInfo(lcApplication) << "Already running, exiting...";
        if (app.isSessionRestored()) {
            qCInfo(lcApplication) << "Session was restored, don't notify app!";
            return -1;
        }
        const QStringList arguments = programArguments();
        if (arguments.size() <= 1) {
            return handOver(app, InstanceMessage::showMainDialog);
        }
        const QByteArray message = InstanceMessage::encodeOptions(arguments);
        return app.handsOverSetUp() ? handOverSetUp(app, message) : handOver(app, message);
    }
    if (app.windowsWithoutDisplay()) {
        QTextStream(stderr) << displayNeededText(QFileInfo(QCoreApplication::applicationFilePath()).fileName()) << Qt::endl;
        return 1;
    }

    if (qEnvironmentVariable("QT_QPA_PLATFORMTHEME") != QLatin1String("appmenu-qt5") && !QSystemTrayIcon::isSystemTrayAvailable()) {
        qCInfo(lcApplication) << "System tray is not available, waiting...";
        QThread::msleep(static_cast<unsigned long>(trayPauses.lookAgain.count()));
        const QString session = desktopSession();
        if (session == QLatin1String("xfce")) {
            int attempts = 0;
            while (!QSystemTrayIcon::isSystemTrayAvailable()) {
                if (++attempts >= 30) {
                    qCWarning(lcApplication) << "System tray unavailable (xfce)";
                    showTrayWarning();
                    break;
                }
                Utility::sleep(1);
            }
        }
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            app.tryTrayAgain();
        } else if (!app.backgroundMode() && !AccountManager::instance()->accounts().isEmpty()) {
            if (session == QLatin1String("ubuntu")) {
                qCInfo(lcApplication) << "System tray still not available, but assuming it's fine on 'ubuntu' desktop";
            } else {
                qCInfo(lcApplication) << "System tray still not available, showing window and trying again later";
                app.showMainDialog();
                QTimer::singleShot(trayPauses.tryAgain, &app, &Application::tryTrayAgain);
            }
        }
    }
    const int result = QApplication::exec();
    app.setRunResult(result);
    return result;
}

}
