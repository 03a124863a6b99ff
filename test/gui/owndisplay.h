#pragma once
// Window tests that need a screen of a known size (and room for a notification
// area) run on a virtual X display of their own.

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <optional>

namespace GuiTest {

// The first time through (the marker variable unset) this program runs again
// under xvfb-run on a screen of the given size ("1024x768"), and the answer is
// that run's exit code. On the own display it answers nothing, after asking Qt
// for that display: the caller goes on and builds its application.
inline std::optional<int> rerunOnOwnDisplay(int argc, char **argv, const char *marker, const QString &screen)
{
    if (qEnvironmentVariableIsEmpty(marker)) {
        qputenv(marker, "1");
        QStringList arguments{QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 %1x24").arg(screen),
            QString::fromLocal8Bit(argv[0])};
        for (int i = 1; i < argc; ++i) {
            arguments.append(QString::fromLocal8Bit(argv[i]));
        }
        return QProcess::execute(QStringLiteral("xvfb-run"), arguments);
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    return std::nullopt;
}

}
