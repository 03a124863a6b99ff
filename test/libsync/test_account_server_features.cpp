// What an account derives from the server's capabilities: colours,
// subscription, enterprise update channel, integration flag, the user status
// connector and the push client, applied in a fixed order.

#include "accountfixture.h"

#include "libsync/configfile.h"
#include "libsync/pushnotifications.h"
#include "libsync/userstatusconnector.h"

#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

using namespace FRW;

namespace {

QVariantMap caps(const QString &color, bool subscription, const QString &channel, bool userStatus = false, const QString &pushUrl = QString())
{
    QVariantMap support{{QStringLiteral("hasValidSubscription"), subscription}};
    if (!channel.isEmpty()) {
        support.insert(QStringLiteral("desktopEnterpriseChannel"), channel);
    }
    QVariantMap out{{QStringLiteral("theming"), QVariantMap{{QStringLiteral("color"), color}, {QStringLiteral("color-text"), QStringLiteral("#000000")}}},
        {QStringLiteral("support"), support}, {QStringLiteral("client_integration"), QVariantMap{{QStringLiteral("app"), QVariantMap{{QStringLiteral("version"), 1}}}}},
        {QStringLiteral("user_status"), QVariantMap{{QStringLiteral("enabled"), userStatus}}}};
    if (!pushUrl.isEmpty()) {
        out.insert(QStringLiteral("notify_push"),
            QVariantMap{{QStringLiteral("type"), QStringList{QStringLiteral("files")}},
                {QStringLiteral("endpoints"), QVariantMap{{QStringLiteral("websocket"), pushUrl}}}});
    }
    return out;
}

}

class TestAccountServerFeatures : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QStandardPaths::setTestModeEnabled(true);
        _confDir.reset(new QTemporaryDir);
        QVERIFY(ConfigFile::setConfDir(_confDir->path()));
    }

    void featuresApplyInOrder()
    {
        AccountTest::LoopbackServer server;
        auto acc = server.account();
        const auto firstConnector = acc->userStatusConnector();
        QVERIFY(firstConnector);

        QStringList seen;
        connect(acc.data(), &Account::capabilitiesChanged, this, [&] {
            // The derived values are in place; connector and push client come afterwards.
            seen << acc->headerColor().name() << acc->headerTextColor().name() << QString::number(acc->serverHasValidSubscription())
                 << acc->enterpriseUpdateChannel().toString() << QString::number(acc->serverHasIntegration())
                 << QString::number(acc->userStatusConnector() == firstConnector) << QString::number(acc->pushNotifications() != nullptr);
        });
        QSignalSpy statusChanged(acc.data(), &Account::userStatusChanged);
        acc->setCapabilities(caps(QStringLiteral("#123456"), true, QStringLiteral("stable"), true, QStringLiteral("ws://127.0.0.1:1/push")));

        QCOMPARE(seen, (QStringList{"#123456", "#000000", "1", "stable", "1", "1", "0"}));
        QVERIFY(acc->userStatusConnector() != firstConnector);
        QVERIFY(acc->pushNotifications());
        // The new connector fetched the user's status from the server.
        QVERIFY(statusChanged.wait(10000));
    }

    void colourSubscriptionAndChannelRules()
    {
        ConfigFile cfg;
        cfg.setDesktopEnterpriseChannel(QStringLiteral("enterprise"));
        auto acc = Account::create();

        acc->setCapabilities(caps(QStringLiteral("#123456"), true, QStringLiteral("stable")));
        QCOMPARE(acc->enterpriseUpdateChannel().toString(), QStringLiteral("stable"));
        QCOMPARE(cfg.desktopEnterpriseChannel(), QStringLiteral("enterprise"));
        QVERIFY(cfg.serverHasValidSubscription());

        // An invalid colour keeps the previous one; the settings keep the subscription once seen.
        acc->setCapabilities(caps(QStringLiteral("not a colour"), false, QStringLiteral("enterprise")));
        QCOMPARE(acc->headerColor().name(), QStringLiteral("#123456"));
        QVERIFY(!acc->serverHasValidSubscription());
        QVERIFY(cfg.serverHasValidSubscription());
        QCOMPARE(acc->enterpriseUpdateChannel().toString(), QStringLiteral("enterprise"));

        cfg.setDesktopEnterpriseChannel(QStringLiteral("stable"));
        acc->setCapabilities(caps(QStringLiteral("#123456"), false, QStringLiteral("enterprise")));
        QCOMPARE(cfg.desktopEnterpriseChannel(), QStringLiteral("enterprise"));
    }

    void accentColour()
    {
        auto acc = Account::create();
        acc->setCapabilities(caps(QStringLiteral("#101010"), false, QString()));
        QCOMPARE(acc->accentColor(), QColor(QStringLiteral("#101010")));
        acc->setCapabilities(caps(QStringLiteral("#ffffff"), false, QString()));
        QCOMPARE(acc->accentColor(), QColor(Qt::white).darker(189));
    }

    // The connector refers to its account weakly: the account still goes
    // when its last outside holder lets it go.
    void accountIsReleasedWithItsConnector()
    {
        AccountTest::LoopbackServer server;
        auto acc = server.account();
        acc->setCapabilities(caps(QStringLiteral("#123456"), false, QString(), true));
        const auto connector = acc->userStatusConnector();
        QWeakPointer<Account> weak = acc;
        acc.reset();
        // The running status request holds it until its reply is in.
        QTRY_VERIFY_WITH_TIMEOUT(weak.isNull(), 10000);
        // The connector outlives the account without harm.
        connector->fetchUserStatus();
    }

private:
    std::unique_ptr<QTemporaryDir> _confDir;
};

QTEST_GUILESS_MAIN(TestAccountServerFeatures)
#include "test_account_server_features.moc"
