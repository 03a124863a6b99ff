// The rules that turn the server's search answers into rows: providers kept,
// links made absolute, icon lists, placeholders, categories, and the server
// folder a file result lies in.
#include "gui/search/unifiedsearchresult.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtTest/QTest>

using namespace FRW;
using namespace FRW::UnifiedSearch;

// Feeds fixed JSON, strings and URLs to the conversion functions and compares what they return, so
// no request leaves the process. Qt Test runs each private slot as a test, and a slot with a _data
// partner runs once per row of that table. The column names and types declared there must match
// the QFETCH lines of the partner, or the run aborts. Both base addresses carry a port, and the
// shared member also has a path, to show which parts of the server URL survive in a built link.
class TestUnifiedSearchRecords : public QObject
{
    Q_OBJECT

    const QUrl server{QStringLiteral("https://cloud.example:8443/base")};

private slots:
    void providers()
    {
        // Four entries go in and two come out: the chat provider is left out by its id, and the
        // one without a name is dropped. A missing order reads as 0, and an order sent as the
        // string "7" reads as the number 7.
        const QJsonArray data = QJsonDocument::fromJson(R"([
            {"id": "parlo-message-current", "name": "Chat", "order": 1},
            {"id": "nameless", "order": 2},
            {"id": "files", "name": "Files"},
            {"id": "mail", "name": "Mail", "order": "7"}
        ])").array();
        const auto kept = providersFromJson(data);
        QCOMPARE(kept.size(), 2);
        QCOMPARE(kept.at(0)._id, QStringLiteral("files"));
        QCOMPARE(kept.at(0)._order, 0);
        // The JSON holds no cursor, so -1 is what a freshly parsed provider starts with.
        QCOMPARE(kept.at(0)._cursor, -1);
        QCOMPARE(kept.at(1)._order, 7);
        // An object where an array is expected gives an empty list instead of a failure.
        QVERIFY(providersFromJson(QJsonObject()).isEmpty());
    }

    void searchPathEncodesTheIdAsOneSegment()
    {
        QCOMPARE(searchPathForProvider(QStringLiteral("files")), QStringLiteral("ocs/v2.php/search/providers/files/search"));
        // Slashes and the question mark are percent-encoded, so an id can neither add path
        // segments nor begin a query. The two dots may stay, because with %2F on both sides they
        // are no segment of their own.
        QCOMPARE(searchPathForProvider(QStringLiteral("a/../b?c")), QStringLiteral("ocs/v2.php/search/providers/a%2F..%2Fb%3Fc/search"));
    }

    void icons_data()
    {
        QTest::addColumn<QString>("thumbnail");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("list");
        QTest::addColumn<bool>("isThumbnail");
        const QString base = QStringLiteral("https://cloud.example:8443");

        QTest::newRow("nothing") << "" << "" << false << "" << false;
        // The list puts the thumbnail first and the local fallback after a semicolon. The
        // thumbnail's query has to survive being made absolute.
        QTest::newRow("server path thumbnail with query and fallback")
            << "/core/preview?fileId=3&x=32" << "icon-folder" << false << base + "/core/preview?fileId=3&x=32;:/client/theme/black/folder.svg"
            << true;
        QTest::newRow("thumbnail alone") << "https://cdn.example/t.png" << "" << true << "https://cdn.example/t.png" << true;
        QTest::newRow("icon name of a themed file, dark") << "" << "icon-calendar" << true << ":/client/theme/white/calendar.svg" << false;
        // A name with the icon- prefix does not always lead to a file of that name: contacts gets
        // the groupware picture, while calendar above gets its own.
        QTest::newRow("icon name without a file") << "" << "icon-contacts" << false << ":/client/theme/black/wizard-groupware.svg" << false;
        QTest::newRow("plain name") << "" << "something" << false << ":/client/theme/black/change.svg" << false;
        QTest::newRow("icon URL kept") << "" << "https://cloud.example/i.svg" << false << "https://cloud.example/i.svg" << false;
        // The bare question mark at the end must not be lost when the path is joined to the
        // server.
        QTest::newRow("server path icon keeps an empty query") << "" << "/apps/x/icon.svg?" << false << base + "/apps/x/icon.svg?" << false;
    }

    void icons()
    {
        QFETCH(QString, thumbnail);
        QFETCH(QString, icon);
        QFETCH(bool, dark);
        QFETCH(QString, list);
        QFETCH(bool, isThumbnail);
        // The server URL ends in a slash and the paths begin with one, yet the expected links have
        // a single slash between port and path.
        const auto [icons, thumb] = iconsFromThumbnailAndFallbackIcon(thumbnail, icon, QUrl(QStringLiteral("https://cloud.example:8443/")), dark);
        QCOMPARE(icons, list);
        QCOMPARE(thumb, isThumbnail);
    }

    void iconsWithoutServer()
    {
        // Without a server the path stays relative and does not count as a thumbnail, though the
        // separator for the fallback is still written.
        QCOMPARE(iconsFromThumbnailAndFallbackIcon(QStringLiteral("/t.png"), QString(), QUrl(), false),
            qMakePair(QStringLiteral("/t.png;"), false));
    }

    void categoriesAndPlaceholders_data()
    {
        QTest::addColumn<QString>("providerId");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("placeholder");
        QTest::newRow("files") << "files" << "files" << "edit.svg";
        // This id contains both words, so it fixes the precedence: the file rule wins over the
        // mail rule, for the category and the picture alike.
        QTest::newRow("file before mail") << "FileMail" << "files" << "edit.svg";
        QTest::newRow("chat") << "parlo-conversations" << "communications" << "wizard-parlo.svg";
        QTest::newRow("deck") << "deck" << "planning" << "deck.svg";
        QTest::newRow("settings") << "settings_apps" << "system" << "change.svg";
        // Category and picture are chosen separately: comments has a picture of its own but falls
        // into the general category.
        QTest::newRow("comments") << "comments" << "other" << "comment.svg";
        QTest::newRow("unknown") << "wiki" << "other" << "change.svg";
    }

    void categoriesAndPlaceholders()
    {
        QFETCH(QString, providerId);
        QFETCH(QString, category);
        QFETCH(QString, placeholder);
        QCOMPARE(categoryForProviderId(providerId), category);
        QCOMPARE(imagePlaceholderUrlForProviderId(providerId, false), QStringLiteral(":/client/theme/black/") + placeholder);
    }

    void resourceUrls()
    {
        QCOMPARE(makeResourceUrl(QStringLiteral("https://other.example/x"), server), QUrl(QStringLiteral("https://other.example/x")));
        // A path starting with a slash replaces the server's own path, so /base is gone from the
        // result while the port stays. The %20 in the query must not be decoded on the way.
        QCOMPARE(makeResourceUrl(QStringLiteral("/apps/files/?dir=/A%20B&scrollto=c.txt"), server),
            QUrl(QStringLiteral("https://cloud.example:8443/apps/files/?dir=/A%20B&scrollto=c.txt")));
    }

    void serverFolderOfAFileResult_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("folder");
        QTest::newRow("nested") << "https://c.example/apps/files/?dir=/A/B&scrollto=c.txt" << "/A/B";
        QTest::newRow("root") << "https://c.example/apps/files/?dir=/&scrollto=c.txt" << "/";
        QTest::newRow("encoded") << "https://c.example/apps/files/?dir=%2FA%20B&scrollto=c.txt" << "/A B";
        // Worked through: enter A, stay, enter B, go back to A, enter C, which gives /A/C.
        QTest::newRow("dot segments resolved inside") << "https://c.example/?dir=/A/./B/../C&scrollto=c.txt" << "/A/C";
        QTest::newRow("leaving the root") << "https://c.example/?dir=/../x&scrollto=c.txt" << "";
        // The folder alone would be fine, but scrollto is resolved too: from /A the first step up
        // reaches the root and the second leaves it, so no folder is returned.
        QTest::newRow("scrollto leaving") << "https://c.example/?dir=/A&scrollto=../../c.txt" << "";
        QTest::newRow("no dir") << "https://c.example/?scrollto=c.txt" << "";
    }

    void serverFolderOfAFileResult()
    {
        QFETCH(QString, link);
        QFETCH(QString, folder);
        QCOMPARE(serverFolderOfFileResult(QUrl(link)), folder);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestUnifiedSearchRecords)
#include "test_unified_search_records.moc"
