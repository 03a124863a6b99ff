// The file details window as the tray opens it, on the test session's
// display: the header with the file's name and its tags (three shown, the
// rest behind "+2" with its tool tip), and the Sharing tab only where the
// server offers sharing.
#include "filedetailsfixture.h"

#include "gui/filedetails/filedetails.h"
#include "gui/ferrowgui.h"
#include "gui/filedetails/filedetailsqml.h"
#include "gui/tray/trayqml.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonObject>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

using namespace FRW;
using namespace FileDetailsTest;

// Loads the window's QML in a fresh engine for each test, shows it and reads the outcome back from
// the live objects by their object names. Before each test a server fixture, a sync folder, a file
// on disk with its journal record, and the same file with its tags on the server are set up. A
// test then adjusts the account's capabilities or adds activities, and only afterwards opens the
// window. The engine is local to the test, so the window is gone before cleanup takes down the
// folders and the account state it was given.
class TestFileDetailsWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<Fixture> f;
    // Its folders are added with a pointer to the account state held by f, so it is reset before
    // f.
    std::unique_ptr<Folders> folders;
    QString _path;

    std::unique_ptr<QQmlApplicationEngine> open()
    {
        // The engine owns the root objects it creates: a caller that lets go of it also loses the
        // window and each pointer that find() returned.
        auto engine = std::make_unique<QQmlApplicationEngine>();
        prepareTrayQmlEngine(engine.get());
        // Has to come before load(), because initial properties are applied while the root object
        // is being created. The account state is cast to QObject * so that the variant holds a
        // plain object pointer.
        engine->setInitialProperties({{QStringLiteral("localPath"), _path},
            {QStringLiteral("accountState"), QVariant::fromValue(static_cast<QObject *>(f->state.data()))}});
        engine->load(QUrl(QStringLiteral("qrc:/qml/src/gui/filedetails/FileDetailsWindow.qml")));
        // A failed load leaves no root object. Nothing is shown then, and the callers' QVERIFY on
        // the window reports it.
        if (auto *window = this->window(*engine)) {
            window->show();
        }
        return engine;
    }

    static QQuickWindow *window(const QQmlApplicationEngine &engine)
    {
        // The emptiness test guards first(), which may not be called on an empty list; a root
        // object that is no window gives null as well.
        return engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    }

    // An item by object name in the visual tree (delegates included), else any object.
    template <typename T = QQuickItem>
    static T *find(const QQmlApplicationEngine &engine, const QString &name)
    {
        QQuickWindow *w = window(engine);
        if (!w) {
            return nullptr;
        }
        // Breadth first through the visual children, so of several items with one name the one
        // nearest the content item wins.
        QList<QQuickItem *> queue{w->contentItem()};
        while (!queue.isEmpty()) {
            QQuickItem *item = queue.takeFirst();
            if (item->objectName() == name) {
                // A matching name with the wrong type does not end the search; the item's children
                // are still queued.
                if (auto *t = qobject_cast<T *>(item)) {
                    return t;
                }
            }
            queue.append(item->childItems());
        }
        // Objects that are not items, such as a tool tip, have no place among the visual children
        // and are reached through QObject ownership. The result is null if the name is found in
        // neither way.
        return w->findChild<T *>(name);
    }

private slots:
    void initTestCase() { FerrowGui::registerQmlTypes(); }

    void init()
    {
        f = std::make_unique<Fixture>();
        folders = std::make_unique<Folders>();
        // With the sync folder at the server's root, the local name report.txt is also the path on
        // the server.
        auto &folder = folders->add(QStringLiteral("docs"), QStringLiteral("/"), f->state.data());
        _path = folder.ref.cleanPath + QStringLiteral("/report.txt");
        QFile file(_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("report");
        // The digits of this id, 17, are what the activity test registers its entry under; the two
        // have to stay in step.
        addRecord(folder, QStringLiteral("report.txt"), "00000017");
        f->server.model.putFile(QStringLiteral("alice"), QStringLiteral("report.txt"), "report", 0);
        // Two lists of tags, 2 + 3 = 5 in all. The expected order is the first list followed by
        // the second.
        f->shares().setTags(QStringLiteral("alice"), QStringLiteral("report.txt"), {QStringLiteral("budget"), QStringLiteral("q3")},
            {QStringLiteral("finance"), QStringLiteral("draft"), QStringLiteral("internal")});
    }

    void cleanup()
    {
        // The folders go first, while the account state they were added with still exists.
        folders.reset();
        f.reset();
    }

    // Five tags: three shown, "+2" whose tool tip names the other two while hovered.
    void threeTagsAndTheOverflow()
    {
        auto engine = open();
        QQuickWindow *w = window(*engine);
        QVERIFY(w);
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // Named after the program's display name, not its technical one.
        QTRY_COMPARE(w->title(), QStringLiteral("File details of report.txt · Halvik Zizir"));

        auto *overflow = find(*engine, QStringLiteral("overflowTag"));
        QVERIFY(overflow);
        // The tags come from the server, so the item is there before it has anything to show;
        // hence the long timeout.
        QTRY_VERIFY_WITH_TIMEOUT(overflow->isVisible(), 20000);
        // Five tags less the three shown leave two.
        QCOMPARE(overflow->property("text").toString(), QStringLiteral("+2"));
        for (int i = 0; i < 3; ++i) {
            auto *tag = find(*engine, QStringLiteral("fileTag%1").arg(i));
            QVERIFY(tag && tag->isVisible());
            QCOMPARE(tag->property("text").toString(), (QStringList{"budget", "q3", "finance"}.at(i)));
        }
        // A fourth tag must not exist at all, not merely be hidden.
        QVERIFY(!find(*engine, QStringLiteral("fileTag3")));
        QCOMPARE(find(*engine, QStringLiteral("fileNameLabel"))->property("text").toString(), QStringLiteral("report.txt"));

        auto *toolTip = find<QObject>(*engine, QStringLiteral("overflowToolTip"));
        QVERIFY(toolTip);
        QVERIFY(!toolTip->property("visible").toBool());
        // Mouse events take window coordinates, so the centre is mapped from the item to the
        // scene.
        const QPointF centre = overflow->mapToScene(QPointF(overflow->width() / 2, overflow->height() / 2));
        QTest::mouseMove(w, centre.toPoint());
        QTRY_VERIFY(toolTip->property("visible").toBool());
        QCOMPARE(toolTip->property("text").toString(), QStringLiteral("draft, internal"));

        // Both tabs; clicking Sharing shows its page.
        auto *sharingTab = find(*engine, QStringLiteral("sharingTab"));
        QVERIFY(sharingTab && sharingTab->isVisible());
        QTest::mouseClick(w, Qt::LeftButton, {}, sharingTab->mapToScene(QPointF(sharingTab->width() / 2, sharingTab->height() / 2)).toPoint());
        // The Activity page has index 0 and the Sharing page index 1.
        QTRY_COMPARE(find(*engine, QStringLiteral("swipeView"))->property("currentIndex").toInt(), 1);

        // Without this variable no picture is taken, and the test has already checked everything
        // else.
        const QString shots = qEnvironmentVariable("HALVIK_SCREENSHOT_DIR");
        if (!shots.isEmpty()) {
            QTest::mouseClick(w, Qt::LeftButton, {}, find(*engine, QStringLiteral("activityTab"))->mapToScene(QPointF(10, 10)).toPoint());
            // The clicks moved the pointer off the overflow tag, so it is hovered again to have
            // the tool tip in the picture.
            QTest::mouseMove(w, centre.toPoint());
            QTRY_VERIFY(toolTip->property("visible").toBool());
            QVERIFY(w->grabWindow().save(shots + QStringLiteral("/file-details.png")));
        }
    }

    // The Activity tab shows the file's activity in the tray's activity rows:
    // the row with its icon, title and age, and no action buttons.
    void activityTabShowsActivityRows()
    {
        // Starts from the server's own capabilities, so that the activity entry is added to them
        // instead of being the only one passed on.
        QVariantMap capabilities = f->server.server.capabilities().toVariantMap();
        capabilities.insert(QStringLiteral("activity"), QVariantMap{{QStringLiteral("apiv2"), QVariantList{QStringLiteral("filters")}}});
        f->account->setCapabilities(capabilities);
        // An hour old, so well within the 30 days that the activity list keeps.
        f->shares().addFileActivity(QStringLiteral("alice"), 17,
            QJsonObject{{QStringLiteral("activity_id"), 1}, {QStringLiteral("subject"), QStringLiteral("Bob changed report.txt")},
                {QStringLiteral("object_type"), QStringLiteral("files")},
                {QStringLiteral("datetime"), QDateTime::currentDateTimeUtc().addSecs(-3600).toString(Qt::ISODate)}});
        auto engine = open();
        QQuickWindow *w = window(*engine);
        QVERIFY(w);
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // A row saying the activities are fetched comes first.
        const auto title = [&] {
            // Looked up again on each try, since the row present at first may be replaced by
            // another object. While the row or its label is missing the title is empty and the
            // wait goes on.
            auto *row = find(*engine, QStringLiteral("activityItem"));
            auto *label = row ? row->findChild<QQuickItem *>(QStringLiteral("activityTitle")) : nullptr;
            return label ? label->property("text").toString() : QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("Bob changed report.txt"), 20000);
        auto *row = find(*engine, QStringLiteral("activityItem"));
        QVERIFY(row->findChild<QQuickItem *>(QStringLiteral("activityIcon")));
        // The age depends on the clock, so only its presence is checked.
        QVERIFY(!row->findChild<QQuickItem *>(QStringLiteral("activityDate"))->property("text").toString().isEmpty());
        QVERIFY(!find(*engine, QStringLiteral("noActivitiesPlaceholder"))->isVisible());
    }

    // A server with the sharing API off: no Sharing tab and no share page.
    void noSharingTabWithoutTheSharingApi()
    {
        f->account->setCapabilities(QVariantMap{{QStringLiteral("files_sharing"), QVariantMap{{QStringLiteral("api_enabled"), false}}}});
        auto engine = open();
        QQuickWindow *w = window(*engine);
        QVERIFY(w);
        auto *sharingTab = find(*engine, QStringLiteral("sharingTab"));
        QVERIFY(sharingTab);
        QTRY_VERIFY(!sharingTab->isVisible());
        // A hidden tab also has to give up its width, or it would leave a gap in the tab bar.
        QCOMPARE(sharingTab->width(), 0.0);
        // An inactive loader creates no page, so the share view is absent and not just out of
        // sight.
        QVERIFY(!find(*engine, QStringLiteral("shareViewLoader"))->property("active").toBool());
        QVERIFY(find(*engine, QStringLiteral("activityTab"))->isVisible());
    }
};

// The include below must follow the class: Q_OBJECT in a .cpp file needs its generated code in the
// same translation unit.
HALVIK_TEST_MAIN(TestFileDetailsWindow)
#include "test_file_details_window.moc"
