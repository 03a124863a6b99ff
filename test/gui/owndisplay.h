#pragma once
// Window tests that need a screen of a known size (and room for a notification
// area) run on a virtual X display of their own; trayer gives them that area.

#include "testutils/testmain.h"

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtTest/QTest>
#include <QtWidgets/QSystemTrayIcon>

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
            QString::fromLocal8Bit(argv[0]), TestUtils::testName()};
        for (int i = 1; i < argc; ++i) {
            arguments.append(QString::fromLocal8Bit(argv[i]));
        }
        return QProcess::execute(QStringLiteral("xvfb-run"), arguments);
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    return std::nullopt;
}

// trayer's start, its notification area and the icon embedded in it can take
// well over 20 s on two busy cores; a passing run waits only as long as it
// needs.
constexpr int trayerWaitMs = 90000;

// trayer's panel, at the right end of one edge of the screen.
struct TrayerPanel
{
    QString edge; // "top" or "bottom"
    int widthPx = 120;
    int heightPx = 28;
    // Docked, the panel's strip is taken off the screen's available area.
    bool docked = false;
    // Dark and see-through, so that pictures of the area show the icon.
    bool tinted = true;
};

// Starts trayer as the display's notification area; true once Qt sees one.
inline bool startTrayer(QProcess &trayer, const TrayerPanel &panel)
{
    QStringList arguments{QStringLiteral("--edge"), panel.edge, QStringLiteral("--align"), QStringLiteral("right"),
        QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"), QString::number(panel.widthPx),
        QStringLiteral("--heighttype"), QStringLiteral("pixel"), QStringLiteral("--height"), QString::number(panel.heightPx)};
    if (panel.docked) {
        arguments << QStringLiteral("--SetDockType") << QStringLiteral("true");
    }
    if (panel.tinted) {
        arguments << QStringLiteral("--tint") << QStringLiteral("0x303030") << QStringLiteral("--transparent") << QStringLiteral("true")
                  << QStringLiteral("--alpha") << QStringLiteral("0");
    }
    trayer.start(QStringLiteral("trayer"), arguments);
    return trayer.waitForStarted() && QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, trayerWaitMs);
}

// The X window tree below the root, as xwininfo lists it: one window a line,
// children indented below their parent. xwininfo gives up halfway ("Can't
// query window tree", exit status 1) when a window goes away while it walks
// the tree, and what it printed by then lacks the windows after that one: a
// program opening and closing any helper window meanwhile made its shown main
// window look absent. Only a walk xwininfo finished counts; an unfinished one
// is taken again.
inline QStringList windowTree(int timeoutMs = trayerWaitMs)
{
    QElapsedTimer timer;
    timer.start();
    do {
        QProcess xwininfo;
        xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
        if (xwininfo.waitForFinished(timeoutMs) && xwininfo.exitStatus() == QProcess::NormalExit && xwininfo.exitCode() == 0) {
            return QString::fromLocal8Bit(xwininfo.readAllStandardOutput()).split(QLatin1Char('\n'));
        }
    } while (timer.elapsed() < timeoutMs);
    return {};
}

// How many icons of a program (its window class, e.g. "halvik-drive") are
// embedded in trayer's panel: windows of that class among the panel's
// descendants.
inline int iconsInNotificationArea(const QString &programClass)
{
    const auto indentOf = [](const QString &line) {
        qsizetype n = 0;
        while (n < line.size() && line.at(n) == QLatin1Char(' ')) {
            ++n;
        }
        return n;
    };
    const QString classMark = QStringLiteral("(\"%1\"").arg(programClass);
    const QStringList tree = windowTree();
    int icons = 0;
    for (qsizetype i = 0; i < tree.size(); ++i) {
        if (!tree.at(i).contains(QLatin1String("(\"panel\" \"trayer\")"))) {
            continue;
        }
        const qsizetype panelIndent = indentOf(tree.at(i));
        for (qsizetype j = i + 1; j < tree.size() && (tree.at(j).trimmed().isEmpty() || indentOf(tree.at(j)) > panelIndent); ++j) {
            icons += tree.at(j).contains(classMark) ? 1 : 0;
        }
    }
    return icons;
}

inline void stopTrayer(QProcess &trayer)
{
    if (trayer.state() != QProcess::NotRunning) {
        trayer.terminate();
        trayer.waitForFinished();
    }
}

}
