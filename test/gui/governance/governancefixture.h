/*
 * Builds a server model, a server and an HTTP front, connects an account state to them and seeds
 * three sets of labels. Tests send requests through account() and read them back from the server's
 * own record, filtered to the labels path. The members are declared in dependency order: the
 * server holds a pointer to the model, so the model must be created before it and destroyed after
 * it.
 */
#pragma once
// Alice's account on the development server over loopback HTTP, with the
// governance app's labels of each type.

#include "devserveraccount.h"

#include "devserver/governanceroutes.h"
#include "gui/governance/governancelabelslistmodel.h"
#include "gui/governance/governancenetworkjob.h"

#include <QtTest/QTest>

namespace GovernanceTest {

inline const QString labelsPrefix = QStringLiteral("/ocs/v2.php/apps/governance/v1/labels/");

struct Fixture
{
    GuiTest::ProgramFolders program;
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    std::unique_ptr<DevServer::HttpServer> http;
    FRW::AccountStatePtr state;

    Fixture()
    {
        GuiTest::connectAlice(model, server, http, SyncTest::Transport::Http, state);
        auto *governance = server.governance();
        governance->setLabels(QStringLiteral("sensitivity"),
            {{QStringLiteral("12"), QStringLiteral("Confidential"), 2, QStringLiteral("Inside the company"), QStringLiteral("#c0392b")},
                {QStringLiteral("13"), QStringLiteral("Public"), 1, QString(), QStringLiteral("#27ae60")}});
        governance->setLabels(QStringLiteral("retention"),
            {{QStringLiteral("r1"), QStringLiteral("Keep 5 years"), 0, QString(), QString()},
                {QStringLiteral("r2"), QStringLiteral("Keep 10 years"), 0, QString(), QString()}});
        governance->setLabels(QStringLiteral("hold"), {{QStringLiteral("h1"), QStringLiteral("Litigation 2026"), 0, QString(), QString()}});
    }
    // The account manager is a singleton and outlives the fixture. The body runs before the
    // members are destroyed, so the state is still valid here.
    ~Fixture() { FRW::AccountManager::instance()->removeAccountState(state.data()); }

    FRW::AccountPtr account() const { return state->account(); }

    // The governance requests on the wire, as "METHOD raw-path?query".
    QStringList governanceRequests() const
    {
        QStringList out;
        for (const auto &r : server.requests()) {
            // Leaves out requests that do not concern labels, such as those made while connecting,
            // so tests can compare exact counts.
            if (r.path.startsWith(labelsPrefix)) {
                // The raw path keeps its percent-encoding, which lets tests tell "%2F" from a real
                // slash.
                out.append(QString::fromLatin1(r.method + ' ' + r.rawPath + '?' + r.query));
            }
        }
        return out;
    }
};

}
