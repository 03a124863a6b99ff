// status.php, capabilities, user information, app-password deletion and the
// login flow v2, as the client reads them.

#include "devserverfixture.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrlQuery>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>

using namespace DevServerTest;

// Each slot builds its own InProcess, so quotas, app passwords and capability overrides from one
// test do not reach the next. Requests go out through the fixture's network manager, and replies
// are checked by status code and by the parsed JSON body. State that would take many requests to
// set up, such as a quota or an app password, is written straight into the model, which also
// serves to check what a request left behind. Order matters inside the slots: later requests rely
// on what earlier ones granted or deleted.
class TestDevserverOcsAndLogin : public QObject
{
    Q_OBJECT

private slots:
    // The requests here carry no login, unlike those for user information below.
    void statusAndCapabilities()
    {
        InProcess s;
        const Answer status = send(s.nam, "GET", InProcess::url(QStringLiteral("/status.php")));
        QCOMPARE(status.status, 200);
        const QJsonObject st = QJsonDocument::fromJson(status.body).object();
        QCOMPARE(st.value(QStringLiteral("installed")).toBool(), true);
        QCOMPARE(st.value(QStringLiteral("versionstring")).toString(), QStringLiteral("30.0.2"));
        // This searches the raw bytes, so a value with a space in it would fail here just as
        // indentation would.
        QVERIFY(!status.body.contains(' ') && !status.body.contains('\n')); // compact JSON

        // Both settings must be in place before the capabilities are requested, as the reply is
        // built from them. The push address is just compared as text; nothing in this test
        // connects to it.
        s.server.setPushUrl("ws://127.0.0.1:1/push/ws");
        s.server.setCapabilitiesOverride({{QStringLiteral("files"), QVariantMap{{QStringLiteral("locking"), QString()}}}});
        const Answer caps = send(s.nam, "GET", InProcess::url(QStringLiteral("/ocs/v1.php/cloud/capabilities?format=json")), {{"OCS-APIREQUEST", "true"}});
        QCOMPARE(caps.status, 200);
        QVERIFY(!caps.body.contains('\n'));
        const QJsonObject ocs = QJsonDocument::fromJson(caps.body).object().value(QStringLiteral("ocs")).toObject();
        // The v1 path reports success as 100 inside the body, although the HTTP status is 200.
        QCOMPARE(ocs.value(QStringLiteral("meta")).toObject().value(QStringLiteral("statuscode")).toInt(), 100);
        const QJsonObject c = ocs.value(QStringLiteral("data")).toObject().value(QStringLiteral("capabilities")).toObject();
        QCOMPARE(c.value(QStringLiteral("core")).toObject().value(QStringLiteral("status")).toObject().value(QStringLiteral("version")).toString(), QStringLiteral("30.0.2.0"));
        QCOMPARE(c.value(QStringLiteral("dav")).toObject().value(QStringLiteral("chunking")).toString(), QStringLiteral("1.0"));
        QCOMPARE(c.value(QStringLiteral("dav")).toObject().value(QStringLiteral("bulkupload")).toString(), QStringLiteral("1.0"));
        QCOMPARE(c.value(QStringLiteral("checksums")).toObject().value(QStringLiteral("preferredUploadType")).toString(), QStringLiteral("SHA1"));
        QCOMPARE(c.value(QStringLiteral("notify_push")).toObject().value(QStringLiteral("endpoints")).toObject().value(QStringLiteral("websocket")).toString(),
            QStringLiteral("ws://127.0.0.1:1/push/ws"));
        QCOMPARE(c.value(QStringLiteral("notify_push")).toObject().value(QStringLiteral("type")).toArray().size(), 3);
        // The override replaced one key and kept its siblings.
        QCOMPARE(c.value(QStringLiteral("files")).toObject().value(QStringLiteral("locking")).toString(), QString());
        // If the override had replaced the whole files map instead of merging into it, this key
        // would be gone.
        QCOMPARE(c.value(QStringLiteral("files")).toObject().value(QStringLiteral("api-feature-lock-type")).toString(), QStringLiteral("1.0"));

        // The same document under v2 carries 200 in its meta part, so a client has to judge
        // success by the path it called.
        const Answer v2 = send(s.nam, "GET", InProcess::url(QStringLiteral("/ocs/v2.php/cloud/capabilities?format=json")));
        QCOMPARE(QJsonDocument::fromJson(v2.body).object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("meta")).toObject().value(QStringLiteral("statuscode")).toInt(), 200);
        QCOMPARE(send(s.nam, "GET", InProcess::url(QStringLiteral("/index.php/204"))).status, 204);
    }

    // A missing login and a wrong password are both answered with 401; the right one gets the
    // numbers set up in the model.
    void userInfoNeedsLoginAndReportsQuota()
    {
        InProcess s;
        s.model.setQuota(QStringLiteral("alice"), 1000);
        // 100 bytes stored against a quota of 1000 must be reported as used 100 and free 1000 -
        // 100 = 900.
        s.model.putFile(QStringLiteral("alice"), QStringLiteral("f"), QByteArray(100, 'x'), 0);
        const Answer anonymous = send(s.nam, "GET", InProcess::url(QStringLiteral("/ocs/v1.php/cloud/user?format=json")));
        QCOMPARE(anonymous.status, 401);
        const Answer wrong = send(s.nam, "GET", InProcess::url(QStringLiteral("/ocs/v1.php/cloud/user?format=json")), {{"Authorization", basic("alice", "nope")}});
        QCOMPARE(wrong.status, 401);

        const Answer a = s.alice("GET", InProcess::url(QStringLiteral("/ocs/v1.php/cloud/user?format=json")), {{"OCS-APIREQUEST", "true"}});
        QCOMPARE(a.status, 200);
        const QJsonObject data = QJsonDocument::fromJson(a.body).object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
        QCOMPARE(data.value(QStringLiteral("id")).toString(), QStringLiteral("alice"));
        QCOMPARE(data.value(QStringLiteral("display-name")).toString(), QStringLiteral("Alice A."));
        const QJsonObject quota = data.value(QStringLiteral("quota")).toObject();
        // toInteger gives 0 for a missing or non-numeric value, so these nonzero comparisons also
        // prove that the fields are there as numbers.
        QCOMPARE(quota.value(QStringLiteral("quota")).toInteger(), 1000);
        QCOMPARE(quota.value(QStringLiteral("used")).toInteger(), 100);
        QCOMPARE(quota.value(QStringLiteral("free")).toInteger(), 900);
    }

    // An app password takes the place of the account password in basic authentication, and the
    // request that deletes it identifies it by logging in with it.
    void appPasswordDeletion()
    {
        InProcess s;
        const QString app = s.model.createAppPassword(QStringLiteral("alice"));
        const QByteArray appAuth = basic("alice", app.toUtf8());
        const QUrl url = InProcess::url(QStringLiteral("/ocs/v2.php/core/apppassword?format=json"));
        // Logged in with the account password there is no app password to drop.
        QCOMPARE(s.alice("DELETE", url, {{"OCS-APIREQUEST", "true"}}).status, 403);
        // This shows that the app password works and that the refused deletion above left it
        // alone. Without it the 401 further down would prove nothing.
        QCOMPARE(send(s.nam, "PROPFIND", InProcess::dav(QString()), {{"Authorization", appAuth}, {"Depth", "0"}}).status, 207);
        const Answer deleted = send(s.nam, "DELETE", url, {{"Authorization", appAuth}, {"OCS-APIREQUEST", "true"}});
        QCOMPARE(deleted.status, 200);
        QCOMPARE(QJsonDocument::fromJson(deleted.body).object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("meta")).toObject().value(QStringLiteral("statuscode")).toInt(), 200);
        // The request is the same as the one that got 207, so the deletion alone explains the
        // refusal.
        QCOMPARE(send(s.nam, "PROPFIND", InProcess::dav(QString()), {{"Authorization", appAuth}, {"Depth", "0"}}).status, 401);
        // Dropping the app password must leave the account password valid.
        QVERIFY(s.model.checkCredentials(QStringLiteral("alice"), QStringLiteral("alice-secret")));
    }

    // The client starts a flow, polls with the token it was given, and gets an app password once
    // the login page has been opened with valid credentials.
    void loginFlowV2()
    {
        InProcess s;
        const Answer start = send(s.nam, "POST", InProcess::url(QStringLiteral("/index.php/login/v2")), {{"Content-Length", "0"}});
        QCOMPARE(start.status, 200);
        const QJsonObject o = QJsonDocument::fromJson(start.body).object();
        const QString pollToken = o.value(QStringLiteral("poll")).toObject().value(QStringLiteral("token")).toString();
        const QUrl endpoint(o.value(QStringLiteral("poll")).toObject().value(QStringLiteral("endpoint")).toString());
        const QUrl login(o.value(QStringLiteral("login")).toString());
        QVERIFY(!pollToken.isEmpty());
        QCOMPARE(endpoint, InProcess::url(QStringLiteral("/index.php/login/v2/poll")));
        // Just the start is compared; the address is then opened exactly as the server gave it.
        QVERIFY(login.toString().startsWith(QStringLiteral("http://devserver.test/index.php/login/v2/flow/")));

        QUrlQuery form;
        form.addQueryItem(QStringLiteral("token"), pollToken);
        // The fully encoded form is plain ASCII, so toLatin1 loses nothing.
        const QByteArray pollBody = form.toString(QUrl::FullyEncoded).toLatin1();
        // A flow still waiting for its login gets the same 404 as an unknown token. Polling too
        // early does not use the token up, as the same body succeeds later.
        QCOMPARE(send(s.nam, "POST", endpoint, {}, pollBody).status, 404);
        QCOMPARE(send(s.nam, "POST", endpoint, {}, "token=unknown").status, 404);

        // The browser page: without a login it asks for one, with it access is granted.
        QCOMPARE(send(s.nam, "GET", login).status, 401);
        // A failed login leaves the flow open: the next request to the same address still grants
        // it.
        QCOMPARE(send(s.nam, "GET", login, {{"Authorization", basic("bob", "wrong")}}).status, 401);
        // The account that logs in here decides whose name and app password the poll returns.
        QCOMPARE(send(s.nam, "GET", login, {{"Authorization", s.aliceAuth}}).status, 200);

        const Answer granted = send(s.nam, "POST", endpoint, {}, pollBody);
        QCOMPARE(granted.status, 200);
        const QJsonObject g = QJsonDocument::fromJson(granted.body).object();
        QCOMPARE(g.value(QStringLiteral("server")).toString(), QStringLiteral("http://devserver.test"));
        QCOMPARE(g.value(QStringLiteral("loginName")).toString(), QStringLiteral("alice"));
        const QString app = g.value(QStringLiteral("appPassword")).toString();
        QVERIFY(app.size() >= 32);
        // The model accepts the new password for alice, so it is a working login and not just a
        // long string.
        QVERIFY(s.model.checkCredentials(QStringLiteral("alice"), app));
        // A login is answered once.
        QCOMPARE(send(s.nam, "POST", endpoint, {}, pollBody).status, 404);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestDevserverOcsAndLogin)
#include "test_devserver_ocs_and_login.moc"
