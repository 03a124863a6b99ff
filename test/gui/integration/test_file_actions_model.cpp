// The file actions model against the development server: the actions of a
// file's MIME type from the capabilities, "{fileId}" filled, only fileId and
// filePath as parameters, verbs by exact case, the offline and no-action
// texts, replies read as tooltip and "URL" children, OCS 100 as failure, and
// server paths that would leave the account's origin refused.
#include "fileactionsfixture.h"

#include "libsync/network/ocsjobs.h"
#include "testutils/testmain.h"

using namespace FRW;
using namespace FileActionsTest;
using Model = FileActionsModel;

namespace {
QString roleText(const Model &model, int row, int role)
{
    return model.data(model.index(row), role).toString();
}

// Runs the action of a row and waits for the response line to change.
bool run(Model &model, int row)
{
    QSignalSpy response(&model, &Model::responseChanged);
    model.createRequest(row);
    return response.wait(20000);
}
}

class TestFileActionsModel : public QObject
{
    Q_OBJECT

private slots:
    // The rows of a text file: its actions only, in capability order, with
    // the id from the journal filled in, icons of the account's server, and
    // the parameters the client fills itself.
    void actionsOfATextFile()
    {
        Fixture f;
        auto model = f.open(QStringLiteral("notes.txt"));
        QCOMPARE(model->fileId(), QByteArray("00000042hz"));
        QCOMPARE(model->mimeType().name(), QStringLiteral("text/plain"));
        QCOMPARE(model->rowCount(), 3);
        QCOMPARE(roleText(*model, 0, Model::FileActionNameRole), QStringLiteral("Convert to PDF"));
        QCOMPARE(roleText(*model, 0, Model::FileActionUrlRole), QStringLiteral("/ocs/v2.php/apps/assistant/convert/00000042hz/00000042hz"));
        QCOMPARE(roleText(*model, 0, Model::FileActionIconRole),
            QStringLiteral("image://tray-image-provider/") + f.accountUrl() + QStringLiteral("/apps/assistant/img/convert.svg"));
        QCOMPARE(roleText(*model, 1, Model::FileActionIconRole), Model::defaultActionIcon);
        // "@other.host" would make the account's address name another host.
        QCOMPARE(roleText(*model, 2, Model::FileActionIconRole), Model::defaultActionIcon);
        const auto params = model->data(model->index(0), Model::FileActionParamsRole).value<Model::QueryList>();
        QCOMPARE(params, (Model::QueryList{{QStringLiteral("fileId"), "00000042hz"}, {QStringLiteral("filePath"), "notes.txt"}}));
        QVERIFY(model->fileIcon().startsWith(f.accountUrl() + QStringLiteral("/")));
        QCOMPARE(model->roleNames().value(Model::FileActionIconRole), QByteArray("actionIcon"));
        QVERIFY(model->responseLabel().isEmpty());
    }

    // The request of an action: the verb by exact case, the parameters in
    // order and then format, no body; an OCS reply with a tooltip becomes
    // the line, linking to the folder on the server.
    void runningActions()
    {
        Fixture f;
        f.server.governance()->setFileActionReply(QStringLiteral("POST"), QStringLiteral("/ocs/v2.php/apps/assistant/convert/00000042hz/00000042hz"),
            {200, QString(), QStringLiteral("Converted notes.txt to notes.pdf"), {}});
        f.server.governance()->setFileActionReply(QStringLiteral("GET"), summarisePath, {200, QString(), QString(), {}});
        f.server.governance()->setFileActionReply(QStringLiteral("GET"), oldApiPath, {200, QString(), QString(), {}});
        auto model = f.open(QStringLiteral("notes.txt"));

        QVERIFY(run(*model, 0));
        QCOMPARE(model->responseLabel(), QStringLiteral("Converted notes.txt to notes.pdf"));
        QCOMPARE(model->responseUrl(), f.accountUrl() + QStringLiteral("/Documents"));
        QVERIFY(run(*model, 1));
        QCOMPARE(model->responseLabel(), QStringLiteral("Summarise done."));
        // Version 1 reports success as 100: that counts as a failure.
        QVERIFY(run(*model, 2));
        QCOMPARE(model->responseLabel(),
            QStringLiteral("Touch did not succeed, please try again later. If you need help, contact your server administrator."));
        QCOMPARE(model->responseUrl(), f.accountUrl());

        const auto requests = f.actionRequests();
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests.at(0).method, QByteArray("POST"));
        // A POST carries its parameters in the URL's query too, its body empty.
        QCOMPARE(requests.at(0).query, QByteArray("fileId=00000042hz&filePath=notes.txt&format=json"));
        QCOMPARE(requests.at(0).body, QByteArray());
        QCOMPARE(requests.at(0).header("OCS-APIREQUEST"), QByteArray("true"));
        QCOMPARE(requests.at(1).method, QByteArray("GET")); // "post" in lower case
        QCOMPARE(requests.at(1).query, QByteArray("fileId=00000042hz&format=json"));
        QCOMPARE(requests.at(2).method, QByteArray("GET")); // no method
    }

    // "root" rows: children are read in order; an unsupported element is
    // skipped, the first "URL" child gives the line. A relative link that
    // would leave the account's host is refused.
    void replyRows_data()
    {
        QTest::addColumn<QJsonArray>("rows");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("url");
        const auto child = [](const QString &element, const QString &text, const QString &url) {
            return QJsonObject{{QStringLiteral("element"), element}, {QStringLiteral("text"), text}, {QStringLiteral("url"), url}};
        };
        QTest::newRow("second child is a link") << QJsonArray{QJsonObject{{QStringLiteral("children"),
            QJsonArray{child(QStringLiteral("Text"), QStringLiteral("t"), QStringLiteral("u")),
                child(QStringLiteral("URL"), QStringLiteral("Open the PDF"), QStringLiteral("https://docs.example.org/x.pdf"))}}}}
                                                << "Open the PDF" << "https://docs.example.org/x.pdf";
        // The address is read as typed by a user: a bare path names a host.
        QTest::newRow("bare path") << QJsonArray{QJsonObject{{QStringLiteral("children"),
            QJsonArray{child(QStringLiteral("URL"), QStringLiteral("See it"), QStringLiteral("index.php/f/42"))}}}}
                                       << "See it" << "http://index.php/f/42";
        QTest::newRow("element case matters") << QJsonArray{QJsonObject{{QStringLiteral("children"),
            QJsonArray{child(QStringLiteral("url"), QStringLiteral("x"), QStringLiteral("https://a.example/"))}}}}
                                              << "Convert to PDF done." << "ACCOUNT/Documents";
        QTest::newRow("missing text") << QJsonArray{QJsonObject{{QStringLiteral("children"),
            QJsonArray{child(QStringLiteral("URL"), QString(), QStringLiteral("https://a.example/"))}}},
            QJsonObject{{QStringLiteral("children"), QJsonArray{child(QStringLiteral("URL"), QStringLiteral("Second row"), QStringLiteral("http://b.example/"))}}}}
                                      << "Second row" << "http://b.example/";
    }
    void replyRows()
    {
        QFETCH(QJsonArray, rows);
        QFETCH(QString, label);
        QFETCH(QString, url);
        Fixture f;
        f.server.governance()->setFileActionReply(QStringLiteral("POST"), QStringLiteral("/ocs/v2.php/apps/assistant/convert/00000042hz/00000042hz"),
            {200, QString(), QString(), rows});
        auto model = f.open(QStringLiteral("notes.txt"));
        QVERIFY(run(*model, 0));
        QCOMPARE(model->responseLabel(), label);
        QCOMPARE(model->responseUrl(), QString(url).replace(QStringLiteral("ACCOUNT"), f.accountUrl()));
    }

    // No file id anywhere: no list, no line. Another type: the no-action
    // text. Offline: the offline text linking to the server.
    void texts()
    {
        Fixture f;
        auto unknown = f.open(QStringLiteral("unknown.txt"));
        QCOMPARE(unknown->rowCount(), 0);
        QVERIFY(unknown->responseLabel().isEmpty());

        f.server.governance()->setFileActionReply(QStringLiteral("PUT"), QStringLiteral("/ocs/v2.php/apps/photos/rotate"), {200, QString(), QString(), {}});
        auto photo = f.open(QStringLiteral("sub/photo.png"));
        QCOMPARE(photo->rowCount(), 1);
        QCOMPARE(photo->data(photo->index(0), Model::FileActionParamsRole).value<Model::QueryList>(), Model::QueryList{});

        QTemporaryDir outside;
        QFile script(outside.path() + QStringLiteral("/bundle.zip"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.close();
        Model model;
        model.setAccountState(f.state.data());
        model.setFileId("00000099hz");
        model.setLocalPath(script.fileName());
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.responseLabel(), QStringLiteral("No file actions were returned by the server for %1 files.").arg(model.mimeType().filterString()));

        f.state->signOutByUi();
        auto offline = f.open(QStringLiteral("notes.txt"));
        QCOMPARE(offline->rowCount(), 0);
        QCOMPARE(offline->responseLabel(), QStringLiteral("Your account is offline %1.").arg(f.accountUrl()));
        QCOMPARE(offline->responseUrl(), f.accountUrl());
    }

    // A file outside every folder: the whole path as filePath, and a
    // successful reply dropped without a remote item path.
    void fileOutsideFolders()
    {
        Fixture f;
        f.server.governance()->setFileActionReply(QStringLiteral("POST"), QStringLiteral("/ocs/v2.php/apps/assistant/convert/77oc/77oc"),
            {200, QString(), QStringLiteral("ok"), {}});
        QTemporaryDir outside;
        const QString path = outside.path() + QStringLiteral("/loose.txt");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        Model model;
        model.setAccountState(f.state.data());
        model.setLocalPath(path);
        model.setFileId("77oc");
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.data(model.index(0), Model::FileActionParamsRole).value<Model::QueryList>().value(1).value, path.toUtf8());
        model.createRequest(0);
        QTRY_VERIFY_WITH_TIMEOUT(model.findChildren<JsonApiJob *>().isEmpty(), 20000);
        QCOMPARE(f.actionRequests().size(), 1);
        QVERIFY(model.responseLabel().isEmpty());
        model.setRemoteItemPath(QStringLiteral("/Inbox/loose.txt"));
        QVERIFY(run(model, 0));
        QCOMPARE(model.responseLabel(), QStringLiteral("ok"));
        QCOMPARE(model.responseUrl(), f.accountUrl() + QStringLiteral("/Inbox/loose.txt"));
    }

    // Rows outside the list are refused, in createRequest and in a reply that
    // arrives after the list was emptied.
    void rowsOutsideTheList()
    {
        Fixture f;
        f.server.governance()->setFileActionReply(QStringLiteral("GET"), summarisePath, {200, QString(), QString(), {}});
        auto model = f.open(QStringLiteral("notes.txt"));
        model->createRequest(3);
        model->createRequest(-1);
        QVERIFY(!model->data(model->index(7), Model::FileActionNameRole).isValid());
        model->createRequest(1);
        // The list is rebuilt for an image while the request runs: one row.
        QSignalSpy reset(model.get(), &Model::fileActionModelChanged);
        model->setLocalPath(f.local + QStringLiteral("/sub/photo.png"));
        QCOMPARE(reset.size(), 1);
        QCOMPARE(model->rowCount(), 1);
        // The reply of row 1 finds no row 1: it changes nothing.
        QTRY_VERIFY_WITH_TIMEOUT(model->findChildren<JsonApiJob *>().isEmpty(), 20000);
        QCOMPARE(f.actionRequests().size(), 1);
        QVERIFY(model->responseLabel().isEmpty());
    }

    void browserLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://cloud.example.org/f/1" << true;
        QTest::newRow("http") << "http://cloud.example.org/" << true;
        QTest::newRow("local file") << "file:///index.php/f/1" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
        QTest::newRow("relative") << "/index.php" << false;
        QTest::newRow("empty") << "" << false;
    }
    void browserLinks()
    {
        QFETCH(QString, url);
        QFETCH(bool, opened);
        QCOMPARE(Model::isBrowserUrl(url), opened);
    }
};

HALVIK_TEST_MAIN(TestFileActionsModel)
#include "test_file_actions_model.moc"
