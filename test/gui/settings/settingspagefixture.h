#pragma once
// Shared set-up of the settings page tests: a settings folder and registry
// store of their own, the settings file's text, and message boxes answered
// as they open.

#include "libsync/config/configfile.h"
#include "testutils/testutils.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <csignal>
#include <sys/resource.h>

namespace SettingsPageTest {

struct Settings
{
    QTemporaryDir home;
    QTemporaryDir registry;

    Settings() { TestUtils::useTemporarySettings(home.path(), registry.path()); }

    QByteArray text() const
    {
        QFile file(FRW::ConfigFile().configFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void clear() const { QFile::remove(FRW::ConfigFile().configFile()); }
};

// Files of this process cannot grow beyond the limit while it lives: writes
// fail as on a full disk (also for root, whom permissions do not stop).
struct FileSizeLimit
{
    rlimit previous{};
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limit = previous;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &previous); }
};

// Watches for modal message boxes and closes each one, keeping its title and text.
struct BoxCloser
{
    QStringList titles;
    QStringList texts;
    QTimer timer;

    BoxCloser()
    {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(w);
                if (!box || !box->isVisible())
                    continue;
                titles << box->windowTitle();
                texts << box->text();
                box->done(QMessageBox::Ok);
            }
        });
        timer.start();
    }
};

}
