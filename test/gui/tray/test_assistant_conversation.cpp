// A conversation with the server's assistant, against the development server
// over loopback HTTP: the task types are asked for once, each question is
// scheduled with the conversation so far, the task is polled every 2 s (at
// most 60 times) and deleted once answered; and the assistant window driven
// by keys and clicks on the account's tray user.

#include "quickitems.h"
#include "loopbackalice.h"

#include "devserver/callroutes.h"
#include "gui/tray/callsqml.h"
#include "gui/tray/trayqml.h"
#include "gui/tray/user.h"
#include "gui/tray/userassistant.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonArray>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using GuiTest::click;
using GuiTest::findItem;
using GuiTest::findItems;

namespace {

// These serve both as fault paths and as prefixes for counting requests. Scheduling and polling
// use different APIs: a task is posted under "taskprocessing" but looked for in the assistant
// app's task list.
const QString typesPath = QStringLiteral("/ocs/v2.php/taskprocessing/tasktypes");
const QString schedulePath = QStringLiteral("/ocs/v2.php/taskprocessing/schedule");
const QString tasksPath = QStringLiteral("/ocs/v2.php/apps/assistant/api/v1/tasks");


// Malformed text gives a null document instead of an error, so a typo in a literal below shows up
// as empty values in the comparisons.
QJsonDocument json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text);
}

struct ConversationFixture : GuiTest::LoopbackAlice
{

    // The assistant is switched on or off before the account connects, and the log is emptied only
    // afterwards, so the counts in the tests start from zero with the conversation's own requests.
    explicit ConversationFixture(bool assistant = true)
    {
        server.calls()->setAssistantEnabled(assistant);
        connect();
        server.clearRequests();
    }

    // Matches by prefix, so a path ending before the task id finds the request for whatever id the
    // server gave. The order of the server's log is kept, which lets a test pick the second
    // schedule with at(1).
    QList<DevServer::RecordedRequest> requests(const QByteArray &method, const QString &prefix) const
    {
        QList<DevServer::RecordedRequest> out;
        for (const auto &r : server.requests(method)) {
            if (r.path.startsWith(prefix)) {
                out.append(r);
            }
        }
        return out;
    }
};

// Rebuilds the history from the numbered form fields, counting up from 0 until an index is
// missing; a body without history gives an empty list.
QStringList history(const DevServer::RecordedRequest &schedule)
{
    QStringList entries;
    for (int i = 0;; ++i) {
        // The body is form-encoded, so the key has to be searched for in its encoded form: index 1
        // becomes "input%5Bhistory%5D%5B1%5D". The encoded closing bracket keeps index 1 from
        // matching index 10.
        const QString key = QStringLiteral("input[history][%1]").arg(i);
        if (!schedule.body.contains(QUrl::toPercentEncoding(key))) {
            return entries;
        }
        entries.append(DevServer::Server::formValue(schedule.body, key));
    }
}

// Builds one history entry as the exact string expected in the form. QJsonObject sorts its keys,
// so message("human", "Hi") gives {"content":"Hi","role":"human"} whatever order they are written
// in here.
QString message(const QString &role, const QString &content)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject {{QStringLiteral("role"), role}, {QStringLiteral("content"), content}}).toJson(QJsonDocument::Compact));
}

}

class TestAssistantConversation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Two questions: task types once; each schedule carries the conversation
    // (the first its own question as the last "human" entry, the second the
    // first exchange only); answers arrive by polling and the tasks are deleted.
    void twoQuestions()
    {
        ConversationFixture f;
        // Declared after the fixture and therefore destroyed before it, while the server and the
        // account state still exist. The other tests keep the same order.
        UserAssistant assistant(f.state);
        // The answers come by polls: the same polls on a short interval instead of two seconds.
        assistant.findChild<QTimer *>(QStringLiteral("assistantPollTimer"))->setInterval(50);
        QVERIFY(assistant.isAssistantEnabled());
        QSignalSpy responses(&assistant, &UserAssistant::assistantResponseChanged);
        // The spaces around the question are there to be trimmed: the stored question and the
        // scheduled input are both compared without them.
        assistant.submitAssistantQuestion(QStringLiteral("  What is a sync client?  "));
        QCOMPARE(assistant.assistantQuestion(), QStringLiteral("What is a sync client?"));
        // No event loop has run since the question was submitted, so this text and the busy flag
        // must already be set when the call returns.
        QCOMPARE(assistant.assistantResponse(), QStringLiteral("Sending your request\u00A0\u2026"));
        QVERIFY(assistant.assistantRequestInProgress());
        QTRY_VERIFY_WITH_TIMEOUT(!assistant.assistantRequestInProgress(), 20000);
        QCOMPARE(assistant.assistantError(), QString());

        QCOMPARE(f.requests("GET", typesPath).size(), 1);
        const auto schedules = f.requests("POST", schedulePath);
        QCOMPARE(schedules.size(), 1);
        QCOMPARE(DevServer::Server::formValue(schedules.first().body, QStringLiteral("input[input]")), QStringLiteral("What is a sync client?"));
        QCOMPARE(DevServer::Server::formValue(schedules.first().body, QStringLiteral("type")), QStringLiteral("core:text2text:chat"));
        QCOMPARE(DevServer::Server::formValue(schedules.first().body, QStringLiteral("appId")), QStringLiteral("assistant"));
        QCOMPARE(history(schedules.first()), QStringList {message(QStringLiteral("human"), QStringLiteral("What is a sync client?"))});
        // Running at the first poll, answered at the second.
        QCOMPARE(f.requests("GET", tasksPath).size(), 2);
        // The request counts as finished once the answer is in, which may be before the DELETE
        // reaches the server, hence the wait. Id 1 is the first task of this test's own server.
        QTRY_COMPARE(f.requests("DELETE", QStringLiteral("/ocs/v2.php/taskprocessing/task/1")).size(), 1);
        const QVariantList messages = assistant.assistantMessages();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages.at(1).toMap().value(QStringLiteral("role")).toString(), QStringLiteral("assistant"));
        QCOMPARE(messages.at(1).toMap().value(QStringLiteral("text")).toString(), QStringLiteral("This is answer **1** of the development server's assistant."));
        // The finished answer lives in the message list; the response text only carries the
        // progress and is empty again.
        QCOMPARE(assistant.assistantResponse(), QString());

        assistant.submitAssistantQuestion(QStringLiteral("And a server?"));
        QTRY_VERIFY_WITH_TIMEOUT(!assistant.assistantRequestInProgress(), 20000);
        // The log was not cleared between the questions, so a total of one shows that the second
        // question reused the task type found for the first.
        QCOMPARE(f.requests("GET", typesPath).size(), 1);
        const auto second = f.requests("POST", schedulePath).at(1);
        QCOMPARE(history(second), (QStringList {message(QStringLiteral("human"), QStringLiteral("What is a sync client?")),
                                      message(QStringLiteral("assistant"), QStringLiteral("This is answer **1** of the development server's assistant."))}));
        // Two questions and two answers.
        QCOMPARE(assistant.assistantMessages().size(), 4);
    }

    void pollsEveryTwoSecondsAtMostSixtyTimes()
    {
        ConversationFixture f;
        UserAssistant assistant(f.state);
        // The server never lists the task.
        f.server.addFault(GuiTest::fault("GET", tasksPath, 200, R"({"ocs":{"meta":{"statuscode":200},"data":{"tasks":[]}}})"));
        assistant.submitAssistantQuestion(QStringLiteral("Hello"));
        // This text appears once the task is scheduled and polling has begun; before that there
        // would be no running timer to look at.
        QTRY_COMPARE(assistant.assistantResponse(), QStringLiteral("Waiting for the assistant response\u2026"));
        auto *timer = assistant.findChild<QTimer *>(QStringLiteral("assistantPollTimer"));
        QVERIFY(timer && timer->isActive());
        QCOMPARE(timer->interval(), 2000);
        // Calls the poll slot directly instead of waiting two minutes for sixty ticks of 2 s.
        // Sixty polls are allowed and one more call may be needed to give up, hence 61; the loop
        // ends early once the request is over.
        for (int i = 0; i < 61 && assistant.assistantRequestInProgress(); ++i) {
            QMetaObject::invokeMethod(&assistant, "slotAssistantPoll");
        }
        QVERIFY(!assistant.assistantRequestInProgress());
        QVERIFY(!timer->isActive());
        // The waiting text was not empty, so it stays.
        QCOMPARE(assistant.assistantResponse(), QStringLiteral("Waiting for the assistant response\u2026"));
    }

    // An empty fault path means that no fault is set, and an empty body stands for a plain 500
    // reply; a row with a body gets it with status 200. The rows follow the stages of a request,
    // from the missing assistant through the task types to the schedule.
    void refusals_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("faultPath");
        QTest::addColumn<QByteArray>("faultBody");
        QTest::addColumn<QString>("error");
        QTest::newRow("no assistant") << false << QString() << QByteArray() << "Assistant is not available for this account.";
        QTest::newRow("task types fail") << true << typesPath << QByteArray() << "Assistant request failed (500).";
        // The reply itself succeeds but lists only an image type, so the refusal has to come from
        // reading the list and not from the HTTP status.
        QTest::newRow("no usable type") << true << typesPath
                                        << QByteArray(R"({"ocs":{"meta":{"statuscode":200},"data":{"types":{"core:text2image":{}}}}})")
                                        << "No supported assistant task types were returned.";
        QTest::newRow("schedule fails") << true << schedulePath << QByteArray() << "Assistant request failed (500).";
    }
    void refusals()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, faultPath);
        QFETCH(QByteArray, faultBody);
        QFETCH(QString, error);
        ConversationFixture f(enabled);
        if (!faultPath.isEmpty()) {
            // The method is left empty because one line serves both the GET for the task types and
            // the POST for the schedule.
            f.server.addFault(GuiTest::fault(QByteArray(), faultPath, faultBody.isEmpty() ? 500 : 200, faultBody));
        }
        UserAssistant assistant(f.state);
        assistant.submitAssistantQuestion(QStringLiteral("Hi"));
        QTRY_COMPARE(assistant.assistantError(), error);
        QTRY_VERIFY(!assistant.assistantRequestInProgress());
    }

    void secondQuestionWhileBusyIsRefused()
    {
        ConversationFixture f;
        UserAssistant assistant(f.state);
        // Both questions are submitted without returning to the event loop, so no reply can arrive
        // in between and the first is certainly still pending.
        assistant.submitAssistantQuestion(QStringLiteral("One"));
        assistant.submitAssistantQuestion(QStringLiteral("Two"));
        QCOMPARE(assistant.assistantError(), QStringLiteral("Assistant is already processing a request."));
        // A refusal sets the error only: the first question and its single message stay as they
        // were.
        QCOMPARE(assistant.assistantQuestion(), QStringLiteral("One"));
        QCOMPARE(assistant.assistantMessages().size(), 1);
    }

    // Text and running state are read independently. "nested text" has an answer but no status and
    // so counts as running, while a failed task is finished and still yields its text. An output
    // that is neither string nor object, such as 3, gives no text.
    void taskParsing_data()
    {
        QTest::addColumn<QByteArray>("task");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("running");
        QTest::newRow("plain output") << QByteArray(R"({"status":"STATUS_SUCCESSFUL","output":"Hi"})") << "Hi" << false;
        QTest::newRow("output.output") << QByteArray(R"({"status":"STATUS_SUCCESSFUL","output":{"output":"Hi"}})") << "Hi" << false;
        QTest::newRow("text before answer") << QByteArray(R"({"status":"STATUS_FAILED","output":{"text":"A","answer":"B"}})") << "A" << false;
        QTest::newRow("nested text") << QByteArray(R"({"output":{"output":{"answer":"N"}}})") << "N" << true;
        QTest::newRow("other status") << QByteArray(R"({"status":"STATUS_RUNNING","output":3})") << "" << true;
    }
    void taskParsing()
    {
        QFETCH(QByteArray, task);
        QFETCH(QString, text);
        QFETCH(bool, running);
        const QJsonObject object = json(task).object();
        QCOMPARE(Assistant::responseText(object), text);
        QCOMPARE(Assistant::taskStillRunning(object), running);
    }

    void taskTypeChoice()
    {
        // Wraps the given type keys in the server's reply envelope; the four closing braces match
        // the four objects opened before the keys.
        const auto types = [](const char *keys) {
            return json(QByteArray(R"({"ocs":{"data":{"types":{)") + keys + "}}}}");
        };
        // The chat type wins when both are offered, and plain text2text is the fallback. Without
        // either the id is empty, and a schedule reply without a task id gives -1.
        QCOMPARE(Assistant::taskTypeIdFromResponse(types(R"("core:text2text":{},"core:text2text:chat":{})")), QStringLiteral("core:text2text:chat"));
        QCOMPARE(Assistant::taskTypeIdFromResponse(types(R"("core:text2text":{})")), QStringLiteral("core:text2text"));
        QCOMPARE(Assistant::taskTypeIdFromResponse(types(R"("x":{})")), QString());
        QCOMPARE(Assistant::taskIdFromScheduleReply(json(R"({"ocs":{"data":{"task":{}}}})")), qint64(-1));
    }

    void clearingDeletesThePendingTask()
    {
        ConversationFixture f;
        UserAssistant assistant(f.state);
        QSignalSpy any(&assistant, &UserAssistant::assistantMessagesChanged);
        // Clearing a conversation that is still empty must not announce a change.
        assistant.clearAssistantResponse();
        QCOMPARE(any.size(), 0);
        assistant.submitAssistantQuestion(QStringLiteral("Hello"));
        // Waits until the task is scheduled, since only then is there a task on the server for the
        // clearing to delete.
        QTRY_COMPARE(assistant.assistantResponse(), QStringLiteral("Waiting for the assistant response\u2026"));
        assistant.clearAssistantResponse();
        QVERIFY(assistant.assistantMessages().isEmpty());
        QVERIFY(!assistant.assistantRequestInProgress());
        QTRY_COMPARE(f.requests("DELETE", QStringLiteral("/ocs/v2.php/taskprocessing/task/")).size(), 1);
    }

    // The window: a question typed and sent with Enter appears as a bubble,
    // the answer follows; "New conversation" asks first, then empties it.
    void window()
    {
        ConversationFixture f;
        // The window reads the conversation off the account's tray user.
        User assistant(f.state);
        registerCallQmlTypes();
        // The user above is declared before the engine and the window, so it outlives the QML that
        // reads from it.
        QQmlEngine engine;
        prepareTrayQmlEngine(&engine);
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qml/src/gui/tray/AssistantWindow.qml")));
        // The user is passed in at creation so that the window's bindings find it from the start,
        // and as a plain QObject pointer, which is the type the variant then holds.
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.createWithInitialProperties(
            {{QStringLiteral("userIndex"), 0}, {QStringLiteral("currentUser"), QVariant::fromValue<QObject *>(&assistant)}})));
        QVERIFY2(window, qPrintable(component.errorString()));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QQuickItem *field = findItem(window->contentItem(), QStringLiteral("assistantQuestionField"));
        QVERIFY(field);
        QCOMPARE(field->property("placeholderText").toString(), QStringLiteral("Ask Assistant\u00A0…"));
        QVERIFY(!findItem(window->contentItem(), QStringLiteral("newConversationButton"))->property("enabled").toBool());
        // Typed keys go to the item with focus, so the field must have it before any text is sent.
        field->forceActiveFocus();
        QVERIFY(GuiTest::typeText(window.get(), QStringLiteral("Hello there")));
        QVERIFY(GuiTest::pressKey(window.get(), Qt::Key_Return, Qt::NoModifier, field));
        QCOMPARE(field->property("text").toString(), QString());
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("userBubble")));
        QTRY_VERIFY_WITH_TIMEOUT(findItem(window->contentItem(), QStringLiteral("assistantBubble")), 20000);
        QVERIFY(field->property("enabled").toBool());

        QQuickItem *newConversation = findItem(window->contentItem(), QStringLiteral("newConversationButton"));
        QVERIFY(newConversation->property("enabled").toBool());
        // Emits the button's signal directly, so this step does not depend on where the button is
        // laid out.
        QMetaObject::invokeMethod(newConversation, "clicked");
        auto *dialog = window->findChild<QObject *>(QStringLiteral("newConversationDialog"));
        // A popup counts as opened only once its opening transition has ended, so the dialog is
        // accepted after that. The conversation is emptied by the acceptance, not by the button.
        QTRY_VERIFY(dialog->property("opened").toBool());
        QMetaObject::invokeMethod(dialog, "accept");
        QTRY_VERIFY(assistant.assistantMessages().isEmpty());
        QTRY_VERIFY(!findItem(window->contentItem(), QStringLiteral("userBubble")));
    }
};

HALVIK_TEST_MAIN(TestAssistantConversation)
#include "test_assistant_conversation.moc"
