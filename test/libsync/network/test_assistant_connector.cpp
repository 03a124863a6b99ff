// The assistant connector against the development server: the exact requests
// and form bodies, the status codes delivered, errors and refused duplicates.

#include "testutils/networkjobfixture.h"
#include "testutils/testmain.h"

#include "libsync/network/ocsassistantconnector.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

using namespace FRW;
using namespace NetworkJobTest;

namespace {

// The form test compares this text with the decoded request field, so it has to match what the
// connector sends character for character.
const QString systemPrompt = QStringLiteral(
    "This is a conversation in a specific language between the user and you, Brimvale Assistant. You are a kind, polite and "
    "helpful AI that helps the user to the best of its abilities. If you do not understand something, you will ask for "
    "clarification. Detect the language that the user is using. Make sure to use the same language in your response. Do not "
    "mention the language explicitly.");

// Decodes a form body into name and value pairs. A list is used rather than a map so that the
// order of the fields can be checked too.
QList<QPair<QString, QString>> formItems(const QByteArray &body)
{
    QList<QPair<QString, QString>> out;
    // Splitting comes before decoding, so an escaped separator stays inside its value:
    // "customId=c%261" becomes the pair customId and "c&1". Only the first equals sign of a part
    // separates name from value.
    for (const QByteArray &part : body.split('&')) {
        const int eq = part.indexOf('=');
        // Plus signs become spaces before the percent decoding. In the other order, an escaped
        // plus (%2B) would be decoded first and then be lost as a space.
        const auto decode = [](QByteArray v) { return QUrl::fromPercentEncoding(v.replace('+', ' ')); };
        out << qMakePair(decode(part.left(eq)), decode(part.mid(eq + 1)));
    }
    return out;
}

}

class TestAssistantConnector : public QObject
{
    Q_OBJECT

private slots:
    void scheduleSendsTheForm()
    {
        Fixture f;
        OcsAssistantConnector connector(f.account, nullptr);
        QSignalSpy scheduled(&connector, &OcsAssistantConnector::taskScheduled);
        QSignalSpy errors(&connector, &OcsAssistantConnector::requestError);

        connector.scheduleTask(QStringLiteral("Is 1 + 1 = 2?"), QStringLiteral("core:text2text:chat"), {}, QStringLiteral("halvik"),
            QStringLiteral("c&1"));
        // The first request is still in flight, so this call must send nothing; the request count
        // of 1 below proves it.
        connector.scheduleTask(QStringLiteral("again"), QStringLiteral("core:text2text:chat"), {}, QString(), QString()); // refused
        QVERIFY(waitFor(scheduled));
        QCOMPARE(f.requests().size(), 1);
        const auto req = f.requests().first();
        QCOMPARE(req.method, QByteArray("POST"));
        QCOMPARE(req.path, QStringLiteral("/ocs/v2.php/taskprocessing/schedule"));
        QCOMPARE(req.query, QByteArray("format=json"));
        QCOMPARE(req.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(req.header("OCS-APIREQUEST"), QByteArray("true"));
        // Checked on the raw body because formItems accepts both "+" and "%20" as a space and
        // would hide the difference. The custom id contains "&" so that a missing escape would
        // show up as an extra field.
        QVERIFY(!req.body.contains(' ') && !req.body.contains('+') && !req.body.contains("c&1"));
        // With no history given, the input is also sent as a single history entry with the role
        // "human". The fields must come in exactly this order.
        const QList<QPair<QString, QString>> expected {
            {QStringLiteral("input[input]"), QStringLiteral("Is 1 + 1 = 2?")},
            {QStringLiteral("input[system_prompt]"), systemPrompt},
            {QStringLiteral("input[history][0]"), QStringLiteral(R"({"content":"Is 1 + 1 = 2?","role":"human"})")},
            {QStringLiteral("type"), QStringLiteral("core:text2text:chat")},
            {QStringLiteral("appId"), QStringLiteral("halvik")},
            {QStringLiteral("customId"), QStringLiteral("c&1")},
        };
        QCOMPARE(formItems(req.body), expected);
        QCOMPARE(scheduled[0][1].toInt(), 200);
        QVERIFY(errors.isEmpty());
        const QJsonObject task = scheduled[0][0].value<QJsonDocument>().object()[QStringLiteral("ocs")][QStringLiteral("data")][QStringLiteral("task")].toObject();
        // The custom id comes back intact, so the escaped ampersand survived the round trip
        // through the server.
        QCOMPARE(task[QStringLiteral("customId")].toString(), QStringLiteral("c&1"));

        // With a history, the entries go out unchanged and the input is not added to it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The finished job had to be destroyed first, which the posted deferred deletes above take
        // care of; until then the connector would refuse the next schedule. Clearing the log makes
        // the next request the first one again.
        f.server.clearRequests();
        const QStringList history {QStringLiteral(R"({"role":"human","content":"Hi"})"), QStringLiteral(R"({"role":"assistant","content":"Hello"})")};
        connector.scheduleTask(QStringLiteral("How are you?"), QStringLiteral("core:text2text:chat"), history, QStringLiteral("a"), QStringLiteral("b"));
        // The spy still holds the first answer, so the test waits for a total of two.
        QTRY_COMPARE_WITH_TIMEOUT(scheduled.size(), 2, 20000);
        const auto items = formItems(f.requests().first().body);
        // Seven fields: input, system prompt, two history entries, type, appId and customId.
        QCOMPARE(items.size(), 7);
        // These entries have "role" before "content", unlike the entry the connector builds
        // itself, so a parse and rewrite that sorted the keys would be noticed.
        QCOMPARE(items[2], qMakePair(QStringLiteral("input[history][0]"), history[0]));
        QCOMPARE(items[3], qMakePair(QStringLiteral("input[history][1]"), history[1]));
        QCOMPARE(items[4].first, QStringLiteral("type"));
    }

    void listAndDelete()
    {
        Fixture f;
        OcsAssistantConnector connector(f.account, nullptr);
        QSignalSpy types(&connector, &OcsAssistantConnector::taskTypesFetched);
        QSignalSpy tasks(&connector, &OcsAssistantConnector::tasksFetched);
        QSignalSpy scheduled(&connector, &OcsAssistantConnector::taskScheduled);
        QSignalSpy deleted(&connector, &OcsAssistantConnector::taskDeleted);
        QSignalSpy errors(&connector, &OcsAssistantConnector::requestError);

        connector.fetchTaskTypes();
        QVERIFY(waitFor(types));
        QCOMPARE(f.requests().last().path, QStringLiteral("/ocs/v2.php/taskprocessing/tasktypes"));
        QCOMPARE(f.requests().last().query, QByteArray("format=json"));
        QVERIFY(types[0][0].value<QJsonDocument>().object()[QStringLiteral("ocs")][QStringLiteral("data")][QStringLiteral("types")]
                    .toObject().contains(QStringLiteral("core:text2text:chat")));

        // Creates the one task that the list and delete steps below work on; its id is taken from
        // the answer.
        connector.scheduleTask(QStringLiteral("q"), QStringLiteral("core:text2text:chat"), {}, QStringLiteral("a"), QStringLiteral("b"));
        QVERIFY(waitFor(scheduled));
        const qint64 id = scheduled[0][0].value<QJsonDocument>().object()[QStringLiteral("ocs")][QStringLiteral("data")][QStringLiteral("task")]
                              .toObject()[QStringLiteral("id")].toInteger();

        connector.fetchTasks(QStringLiteral("core:text2text:chat"));
        QVERIFY(waitFor(tasks));
        QCOMPARE(f.requests().last().path, QStringLiteral("/ocs/v2.php/apps/assistant/api/v1/tasks"));
        // The task type comes before the format parameter, and its colons are not escaped.
        QCOMPARE(f.requests().last().query, QByteArray("taskType=core:text2text:chat&format=json"));
        QCOMPARE(tasks[0][0].value<QJsonDocument>().object()[QStringLiteral("ocs")][QStringLiteral("data")][QStringLiteral("tasks")].toArray().size(), 1);

        // A delete asked for again from its own answer is refused: the job is not gone yet.
        int again = 0;
        // The counter limits the repeated delete to the first answer. This connection stays
        // active, so without it the final delete at the end of the test would start another one.
        connect(&connector, &OcsAssistantConnector::taskDeleted, this, [&] {
            if (again++ == 0) {
                connector.deleteTask(id);
            }
        });
        connector.deleteTask(id);
        connector.deleteTask(id); // refused: still running
        QVERIFY(waitFor(deleted));
        // Gives a wrongly accepted delete time to reach the server before the counts are checked.
        // It also lets the finished job be destroyed, so that the later delete is not refused.
        QTest::qWait(50);
        QCOMPARE(deleted.size(), 1);
        QCOMPARE(deleted[0][0].toInt(), 200);
        const auto deletes = f.server.requests("DELETE");
        QCOMPARE(deletes.size(), 1);
        QCOMPARE(deletes[0].path, QStringLiteral("/ocs/v2.php/taskprocessing/task/%1").arg(id));
        // Has to be checked before the next step, which provokes an error on purpose.
        QVERIFY(errors.isEmpty());

        // Deleting it once more: the server no longer has it.
        QList<QString> order;
        // Both handlers append to one list, which records the order of the two signals as well as
        // their codes. They are connected only now, so the successful delete above leaves no
        // entry.
        connect(&connector, &OcsAssistantConnector::requestError, this, [&](const QString &context, int code) { order << context + QString::number(code); });
        connect(&connector, &OcsAssistantConnector::taskDeleted, this, [&](int code) { order << QStringLiteral("deleted") + QString::number(code); });
        connector.deleteTask(id);
        QTRY_COMPARE_WITH_TIMEOUT(deleted.size(), 2, 20000);
        // A failed delete emits the error first and then still reports the result, both with the
        // server's 404.
        QCOMPARE(order, (QList<QString> {QStringLiteral("deleteTask404"), QStringLiteral("deleted404")}));
    }

    // The rows pin down which status is delivered. An HTTP error wins over the body; otherwise the
    // status code inside the OCS envelope, JSON or XML, replaces the HTTP one; without an envelope
    // the HTTP status is passed on.
    void scheduleStatusCodes_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("delivered");
        QTest::addColumn<bool>("error");
        QTest::newRow("json envelope") << 200 << QByteArray(R"({"ocs":{"meta":{"statuscode":201}}})") << 201 << false;
        // HTTP reports success here, so the failure can only come from the envelope: 500 is
        // delivered and an error is raised.
        QTest::newRow("json envelope failure") << 200 << QByteArray(R"({"ocs":{"meta":{"statuscode":500}}})") << 500 << true;
        QTest::newRow("xml") << 200 << QByteArray("<?xml version=\"1.0\"?>\n<ocs><meta><statuscode>997</statuscode></meta></ocs>") << 997 << true;
        QTest::newRow("neither") << 202 << QByteArray("{}") << 202 << false;
        // The envelope claims 200, but the HTTP status 503 must be the one delivered.
        QTest::newRow("http error") << 503 << QByteArray(R"({"ocs":{"meta":{"statuscode":200}}})") << 503 << true;
    }

    void scheduleStatusCodes()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(int, delivered);
        QFETCH(bool, error);
        Fixture f;
        // The fault makes the server answer the schedule request with the row's status and body
        // instead of handling it.
        f.server.addFault(DevServer::Fault {"POST", QStringLiteral("/ocs/v2.php/taskprocessing/schedule"), httpStatus, body});
        OcsAssistantConnector connector(f.account, nullptr);
        QSignalSpy scheduled(&connector, &OcsAssistantConnector::taskScheduled);
        QSignalSpy errors(&connector, &OcsAssistantConnector::requestError);
        connector.scheduleTask(QStringLiteral("q"), QStringLiteral("t"), {}, QString(), QString());
        // The result signal is expected in the error rows too, so a caller can rely on it to learn
        // that the request has ended.
        QVERIFY(waitFor(scheduled));
        QCOMPARE(scheduled[0][1].toInt(), delivered);
        // Success rows must raise no error at all, and failure rows exactly one, carrying the same
        // code as the result.
        QCOMPARE(errors.size(), error ? 1 : 0);
        if (error) {
            QCOMPARE(errors[0][0].toString(), QStringLiteral("schedule"));
            QCOMPARE(errors[0][1].toInt(), delivered);
        }
    }
};

// Each test class has its own main without a GUI, and the .moc file below is needed because the
// class with Q_OBJECT lives in this source file.
HALVIK_TEST_GUILESS_MAIN(TestAssistantConnector)
#include "test_assistant_connector.moc"
