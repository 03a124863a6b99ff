// Frame times of the activities window while its list scrolls: the window as
// the tray makes it (its account connected to the development server in
// process), its list holding COUNT "Synced" entries as a large sync leaves
// them, then scrolled down and back up, a step per 16 ms, for SECONDS.
// Every tick also asks for a
// frame, so that an empty list (the yardstick) renders as often. Prints the
// intervals between swapped frames and the process's CPU time.
//
//   bench_activity_scroll COUNT [SECONDS]     (on an X display: Xvfb)

#include "activitieswindowfixture.h"
#include "quickitems.h"

#include "devserver/httpserver.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"
#include "gui/creds/httpcredentialsgui.h"

#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/activity/activitylistmodel.h"
#include "gui/tray/user.h"
#include "libsync/account/account.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtQuick/QQuickItem>
#include <QtWidgets/QApplication>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

using namespace FRW;

namespace {

// What a large sync leaves in the list: one "Synced" entry per file, newest first.
QList<Activity> syncedFiles(int count, const QString &accountName)
{
    QList<Activity> out;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < count; ++i) {
        Activity a;
        a._type = Activity::SyncFileItemType;
        a._id = -(i + 1);
        a._folder = QStringLiteral("1");
        a._file = QStringLiteral("Reports/%1/quarterly-%2.odt").arg(i / 100).arg(i);
        a._subject = QStringLiteral("Synced quarterly-%1.odt").arg(i);
        a._message = a._file;
        a._dateTime = now.addSecs(-i);
        a._accName = accountName;
        a._syncFileItemStatus = SyncFileItem::Success;
        out.append(a);
    }
    return out;
}

double percentile(QList<double> sorted, double p)
{
    if (sorted.isEmpty()) {
        return 0;
    }
    return sorted.at(std::min<qsizetype>(sorted.size() - 1, qsizetype(p * (sorted.size() - 1) + 0.5)));
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 5000;
    const int seconds = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 6;

    DevServer::ServerModel serverModel;
    DevServer::Server server{&serverModel};
    DevServer::HttpServer http{&server};
    serverModel.addUser(QStringLiteral("alice"), QStringLiteral("alice-secret"), QStringLiteral("Alice A."));
    http.listen(QHostAddress::LocalHost, 0);

    AccountPtr account = AccountManager::createAccount();
    account->setUrl(QUrl(QString::fromLatin1(http.baseUrl())));
    account->setDavUser(QStringLiteral("alice"));
    account->setCredentials(new HttpCredentialsGui(QStringLiteral("alice"), QStringLiteral("alice-secret"), QByteArray(), QByteArray()));
    AccountStatePtr state(AccountManager::instance()->addAccount(account));
    QElapsedTimer connecting;
    connecting.start();
    while (!state->isConnected() && connecting.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    TrayUserHooks hooks;
    hooks.isAnyWindowVisible = [] { return true; };
    User::setTrayHooks(hooks);
    User user(state);
    ActivityListModel *model = user.getActivityModel();
    for (const Activity &activity : syncedFiles(count, account->displayName())) {
        model->addSyncFileItemToActivityList(activity);
    }

    QQmlEngine engine;
    QObject owner;
    std::unique_ptr<QQuickWindow> window(ActivitiesWindowFixture::openWindow(engine, &user, &owner));
    if (!window) {
        std::fprintf(stderr, "no window\n");
        return 1;
    }
    window->resize(480, 720);
    window->show();
    QQuickItem *list = nullptr;
    QElapsedTimer waited;
    waited.start();
    while (!(window->isExposed() && (list = GuiTest::findItem(window->contentItem(), QStringLiteral("activityListView"), false))) && waited.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (!list) {
        std::fprintf(stderr, "no list\n");
        return 1;
    }
    std::printf("entries %d, list rows %d\n", count, model->rowCount());

    QList<double> intervals;
    QElapsedTimer clock;
    qint64 last = -1;
    bool measuring = false;
    QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [&] {
        const qint64 now = clock.nsecsElapsed();
        if (measuring && last >= 0) {
            intervals.append((now - last) / 1e6);
        }
        last = now;
    }, Qt::DirectConnection);

    double furthest = 0;
    const int ticks = seconds * 1000 / 16;
    int tick = 0;
    QTimer ticker;
    ticker.setInterval(16);
    ticker.setTimerType(Qt::PreciseTimer);
    const double cpuBefore = cpuSeconds();
    QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
        // Down for the first two thirds, back up for the rest, 60 pixels a
        // tick (3,750 pixels a second, a fast flick), within the list.
        const double step = tick < ticks * 2 / 3 ? 60 : -60;
        const double top = list->property("originY").toDouble();
        const double bottom = top + std::max(0.0, list->property("contentHeight").toDouble() - list->height());
        const double y = std::clamp(list->property("contentY").toDouble() + step, top, bottom);
        list->setProperty("contentY", y);
        furthest = std::max(furthest, y - top);
        window->update();
        if (++tick >= ticks) {
            ticker.stop();
            QTimer::singleShot(300, &app, &QCoreApplication::quit);
        }
    });
    clock.start();
    measuring = true;
    ticker.start();
    app.exec();
    measuring = false;
    const double cpu = cpuSeconds() - cpuBefore;

    std::sort(intervals.begin(), intervals.end());
    const int stalls = int(std::count_if(intervals.cbegin(), intervals.cend(), [](double ms) { return ms > 50; }));
    std::printf("frames %lld in %d s; interval ms: median %.1f, p95 %.1f, p99 %.1f, max %.1f; over 50 ms: %d; "
                "scrolled down to %.0f of %.0f pixels; cpu %.2f s\n",
        qlonglong(intervals.size()), seconds, percentile(intervals, 0.5), percentile(intervals, 0.95), percentile(intervals, 0.99),
        intervals.isEmpty() ? 0.0 : intervals.last(), stalls, furthest, list->property("contentHeight").toDouble(), cpu);
    window.reset();
    User::setTrayHooks(TrayUserHooks());
    AccountManager::instance()->removeAccountState(state.data());
    return 0;
}
