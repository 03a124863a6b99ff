// Frame times of the activities window while its list scrolls: the window as
// the tray makes it, its account's list filled with COUNT activities fetched
// page by page from the development server in process (all within the last
// month), then wheel steps
// down and back up, one per 16 ms, for SECONDS. Every tick also asks for a
// frame, so that an empty list (the yardstick) renders as often. Prints the
// intervals between swapped frames and the process's CPU time.
//
//   bench_activity_scroll COUNT [SECONDS]     (on an X display: Xvfb)

#include "activitieswindowfixture.h"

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
#include <QtCore/QJsonDocument>
#include <QtCore/QTimer>
#include <QtGui/QWheelEvent>
#include <QtQuick/QQuickItem>
#include <QtWidgets/QApplication>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

using namespace FRW;

namespace {

QJsonArray activities(int count)
{
    QJsonArray out;
    for (int i = 0; i < count; ++i) {
        const int id = count - i;
        const QString name = QStringLiteral("Reports/%1/quarterly-%2.odt").arg(i / 100).arg(i);
        out.append(QJsonObject{{QStringLiteral("activity_id"), id}, {QStringLiteral("app"), QStringLiteral("files")},
            {QStringLiteral("type"), i % 3 ? QStringLiteral("file_changed") : QStringLiteral("file_created")}, {QStringLiteral("user"), QStringLiteral("alice")},
            {QStringLiteral("subject"), QStringLiteral("You changed quarterly-%1.odt").arg(i)}, {QStringLiteral("message"), QString()},
            {QStringLiteral("object_type"), QStringLiteral("files")}, {QStringLiteral("object_id"), id},
            {QStringLiteral("object_name"), QString(QLatin1Char('/') + name)},
            // Spread over the last 25 days, newest first.
            {QStringLiteral("datetime"), ActivitiesWindowFixture::stamp(i * (25 * 24 * 60) / std::max(count, 1))}});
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
    server.setActivities(QStringLiteral("alice"), activities(count));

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
    // Every page fetched before the timing starts.
    user.slotRefreshActivitiesInitial();
    QElapsedTimer fetching;
    fetching.start();
    int rows = -1;
    while (fetching.elapsed() < 120000 && model->rowCount() != rows) {
        rows = model->rowCount();
        for (int i = 0; i < 250 && model->rowCount() == rows; ++i) {
            if (model->canFetchMore({})) {
                model->fetchMore({});
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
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
    while (!(window->isExposed() && (list = window->contentItem()->findChild<QQuickItem *>(QStringLiteral("activityListView")))) && waited.elapsed() < 20000) {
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

    const QPointF at = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    const int ticks = seconds * 1000 / 16;
    int tick = 0;
    QTimer wheel;
    wheel.setInterval(16);
    wheel.setTimerType(Qt::PreciseTimer);
    const double cpuBefore = cpuSeconds();
    QObject::connect(&wheel, &QTimer::timeout, &app, [&] {
        // Down for the first two thirds, back up for the rest.
        const int delta = tick < ticks * 2 / 3 ? -120 : 120;
        QWheelEvent event(at, window->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(window.get(), &event);
        window->update();
        if (++tick >= ticks) {
            wheel.stop();
            QTimer::singleShot(300, &app, &QCoreApplication::quit);
        }
    });
    clock.start();
    measuring = true;
    wheel.start();
    app.exec();
    measuring = false;
    const double cpu = cpuSeconds() - cpuBefore;

    std::sort(intervals.begin(), intervals.end());
    const int stalls = int(std::count_if(intervals.cbegin(), intervals.cend(), [](double ms) { return ms > 50; }));
    std::printf("frames %lld in %d s; interval ms: median %.1f, p95 %.1f, p99 %.1f, max %.1f; over 50 ms: %d; "
                "scrolled to y %.0f of %.0f; cpu %.2f s\n",
        qlonglong(intervals.size()), seconds, percentile(intervals, 0.5), percentile(intervals, 0.95), percentile(intervals, 0.99),
        intervals.isEmpty() ? 0.0 : intervals.last(), stalls, list->property("contentY").toDouble(), list->property("contentHeight").toDouble(), cpu);
    window.reset();
    User::setTrayHooks(TrayUserHooks());
    AccountManager::instance()->removeAccountState(state.data());
    return 0;
}
