// The emoji picker on screen as the status window uses it: a fresh profile
// shows "No recent emojis"; a search ignores the case of short names; a click
// says which emoji and records it first in the history, once, in the
// application's default settings store and not in the client's settings file.

#include "quickitems.h"
#include "guifixture.h"

#include "gui/tray/trayqml.h"
#include "gui/userstatus/emojimodel.h"
#include "gui/userstatus/userstatusqml.h"
#include "testutils/testmain.h"

#include <QtCore/QSettings>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtCore/QVariantList>
#include <QtTest/QTest>

using namespace FRW;
using GuiTest::click;
using GuiTest::findItem;
using GuiTest::findItems;

namespace {


QQuickItem *cellAt(QQuickItem *grid, int index)
{
    QQuickItem *item = nullptr;
    QMetaObject::invokeMethod(grid, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, index));
    return item;
}

QStringList historyTexts()
{
    QStringList texts;
    for (const QVariant &entry : QSettings().value(QLatin1String(EmojiModel::historyKey)).toList()) {
        texts.append(emojiFromVariant(entry).unicode);
    }
    return texts;
}

}

class TestEmojiPickerWindow : public QObject
{
    Q_OBJECT

    GuiTest::ProgramFolders _program;

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationDomain(QStringLiteral("halvik.test"));
        QCoreApplication::setApplicationName(QStringLiteral("test_emoji_picker_window"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings().clear();
        registerUserStatusQmlTypes();
    }

    void searchPickAndHistory()
    {
        QQmlEngine engine;
        prepareTrayQmlEngine(&engine);
        QQmlComponent component(&engine);
        component.setData(R"QML(
import QtQuick
import QtQuick.Controls
import "qrc:/qml/src/gui/userstatus"
ApplicationWindow {
    width: 420; height: 360; visible: true
    property string lastChosen: ""
    EmojiPicker {
        objectName: "picker"
        anchors.fill: parent
        showSearch: true
        visibleRows: 10
        onChosen: function(emoji) { lastChosen = emoji }
    }
}
)QML", QUrl(QStringLiteral("qrc:/test/EmojiPickerTest.qml")));
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.create()));
        QVERIFY2(window, qPrintable(component.errorString()));
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QQuickItem *picker = findItem(window->contentItem(), QStringLiteral("picker"));
        QQuickItem *grid = findItem(window->contentItem(), QStringLiteral("emojiGrid"));

        // A fresh profile: the history tab, empty.
        QQuickItem *empty = findItem(window->contentItem(), QStringLiteral("emojiGridEmpty"));
        QVERIFY(empty);
        QCOMPARE(empty->property("text").toString(), QStringLiteral("No recent emojis"));

        // Typed in capitals, a short name is found as in lower case.
        findItem(window->contentItem(), QStringLiteral("emojiSearchField"))->forceActiveFocus();
        QVERIFY(GuiTest::typeText(window.get(), QStringLiteral("GRIN")));
        QCOMPARE(picker->property("searchText").toString(), QStringLiteral("GRIN"));
        const QVariantList upper = picker->property("filteredModel").toList();
        picker->setProperty("searchText", QStringLiteral("grin"));
        const QVariantList lower = picker->property("filteredModel").toList();
        QVERIFY(!upper.isEmpty());
        QCOMPARE(upper.size(), lower.size());
        QVERIFY(!findItem(window->contentItem(), QStringLiteral("emojiCategories")));
        picker->setProperty("searchText", QStringLiteral("no such emoji"));
        QTRY_COMPARE(findItem(window->contentItem(), QStringLiteral("emojiGridEmpty"))->property("text").toString(),
            QStringLiteral("No emojis found"));

        // Two picks, then the first again: it moves to the front, once.
        picker->setProperty("searchText", QStringLiteral("grin"));
        QTRY_VERIFY(cellAt(grid, 1));
        const QString first = cellAt(grid, 0)->property("emoji").toString();
        const QString second = cellAt(grid, 1)->property("emoji").toString();
        for (int index : {0, 1, 0}) {
            QQuickItem *cell = cellAt(grid, index);
            QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier,
                cell->mapToScene(QPointF(cell->width() / 2, cell->height() / 2)).toPoint());
        }
        QCOMPARE(window->property("lastChosen").toString(), first);
        QCOMPARE(historyTexts(), (QStringList {first, second}));

        // Stored in the default store, under its key; not in the client's settings file.
        QSettings store;
        QVERIFY(store.fileName().endsWith(QLatin1String("test_emoji_picker_window.ini")));
        QVERIFY(!store.fileName().endsWith(QLatin1String("halvik-vudav.cfg")));
        QVERIFY(!_program.settingsText().contains("Editor"));
    }
};

HALVIK_TEST_MAIN(TestEmojiPickerWindow)
#include "test_emoji_picker_window.moc"
