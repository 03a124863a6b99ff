// One category's emoji grid on screen: QML creates the picker's model, reads the category buttons
// and the Emoji records' fields, a click on a button fills the grid with that category's table.
// With HALVIK_SCREENSHOT_DIR set, the rendered window is saved there as a PNG (the picture in
// docs/screenshots was made with QT_SCALE_FACTOR=2).

#include "gui/userstatus/emojicatalogue.h"
#include "gui/userstatus/emojimodel.h"
#include "quickitems.h"
#include "testutils/testmain.h"

#include <QtGui/QImage>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

using namespace FRW;

namespace {

// A category row over the model's buttons and a grid of the model's rows, sized the way the
// picker sizes them: cells twice the font height square, eight rows visible.
const char scene[] = R"QML(
import QtQuick
import com.brimvale.desktopclient 1.0 as BV

Window {
    id: window
    readonly property int unit: metrics.height * 2
    width: unit * 10 + 2
    height: unit * 9 + 4
    color: "#f5f5f5"
    visible: true

    FontMetrics { id: metrics }
    BV.EmojiModel { id: emojiModel; objectName: "emojiModel" }

    ListView {
        id: categories
        objectName: "categories"
        x: 1; y: 1
        width: parent.width - 2
        height: window.unit
        orientation: ListView.Horizontal
        interactive: false
        model: emojiModel.emojiCategoriesModel
        delegate: Rectangle {
            objectName: "category_" + model.label
            width: window.unit
            height: window.unit
            radius: 4
            color: tapArea.containsMouse || window.chosen === model.label ? "#cfe3f7" : "transparent"
            property string label: model.label
            Text {
                anchors.centerIn: parent
                text: model.emoji
                textFormat: Text.PlainText
                font.family: window.emojiFont
                font.pointSize: metrics.font.pointSize + 2
            }
            MouseArea {
                id: tapArea
                anchors.fill: parent
                hoverEnabled: true
                onClicked: { window.chosen = model.label; emojiModel.setCategory(model.label) }
            }
        }
    }
    property string chosen: "history"
    // Named, because fallback would draw the emoji that the text font also covers in black and white.
    readonly property string emojiFont: "Noto Color Emoji"

    Rectangle {
        id: separator
        anchors.top: categories.bottom
        width: parent.width
        height: 1
        color: "#9a9a9a"
    }

    GridView {
        id: grid
        objectName: "grid"
        anchors.top: separator.bottom
        anchors.topMargin: 1
        x: 1
        width: parent.width - 2
        height: window.unit * 8
        clip: true
        cellWidth: window.unit
        cellHeight: window.unit
        model: emojiModel.model
        delegate: Rectangle {
            objectName: "cell"
            width: window.unit
            height: window.unit
            radius: 4
            color: cellArea.containsMouse ? "#cfe3f7" : "transparent"
            property string shortname: modelData === undefined ? "" : modelData.shortname
            property string emoji: modelData === undefined ? "" : modelData.unicode
            property bool custom: modelData === undefined ? false : modelData.isCustom
            Text {
                anchors.centerIn: parent
                text: parent.emoji
                textFormat: Text.PlainText
                font.family: window.emojiFont
                font.pointSize: metrics.font.pointSize + 4
            }
            MouseArea { id: cellArea; anchors.fill: parent; hoverEnabled: true }
        }
    }

    Text {
        objectName: "empty"
        anchors.centerIn: grid
        visible: grid.count === 0
        width: grid.width * 0.8
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font.bold: true
        text: "No recent emojis"
    }
}
)QML";

// Searches the visual tree (delegates have a visual parent but no QObject
// parent), hidden items too.
QQuickItem *findNamed(QQuickItem *item, const QString &name)
{
    return GuiTest::findItem(item, name, /*visibleOnly=*/false);
}

QQuickItem *cellAt(QQuickItem *grid, int index)
{
    QQuickItem *item = nullptr;
    QMetaObject::invokeMethod(grid, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, index));
    return item;
}

// Whether some pixel of the area is clearly coloured (not grey): the emoji font drew in colour.
bool hasColour(const QImage &image, const QRect &area)
{
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.hsvSaturation() > 120 && c.value() > 60)
                return true;
        }
    }
    return false;
}

} // namespace

class TestEmojiPickerGrid : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Rendered by the raster backend: the same picture on every machine, colour glyphs included.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        QCoreApplication::setOrganizationDomain(QStringLiteral("halvik.test"));
        QCoreApplication::setApplicationName(QStringLiteral("test_emoji_picker_grid"));
        qmlRegisterType<EmojiModel>("com.brimvale.desktopclient", 1, 0, "EmojiModel");
    }

    void clickingACategoryShowsItsGrid()
    {
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(scene, QUrl(QStringLiteral("qrc:/emojigrid.qml")));
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        auto *window = qobject_cast<QQuickWindow *>(root.get());
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));

        auto *grid = findNamed(window->contentItem(), QStringLiteral("grid"));
        auto *categories = findNamed(window->contentItem(), QStringLiteral("categories"));
        QVERIFY(grid && categories);
        // A fresh profile opens on the empty history.
        QTRY_COMPARE(categories->property("count").toInt(), 9);
        QCOMPARE(grid->property("count").toInt(), 0);
        QVERIFY(findNamed(window->contentItem(), QStringLiteral("empty"))->isVisible());

        QQuickItem *people = nullptr;
        QTRY_VERIFY((people = findNamed(window->contentItem(), QStringLiteral("category_people"))));
        const QPoint centre = people->mapToScene(QPointF(people->width() / 2, people->height() / 2)).toPoint();
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
        QTRY_COMPARE(grid->property("count").toInt(), 207);

        // The cells read the records' fields from the QVariant rows.
        QQuickItem *first = nullptr;
        QTRY_VERIFY((first = cellAt(grid, 0)));
        QCOMPARE(first->property("emoji").toString(), QString::fromUtf8("😀"));
        QCOMPARE(first->property("shortname").toString(), QStringLiteral(":grinning:"));
        QCOMPARE(first->property("custom").toBool(), false);
        QCOMPARE(cellAt(grid, 25)->property("shortname").toString(), QStringLiteral(":smirk:"));

        const QImage picture = window->grabWindow();
        QVERIFY(!picture.isNull());
        const QString screenshots = qEnvironmentVariable("HALVIK_SCREENSHOT_DIR");
        if (!screenshots.isEmpty()) {
            QDir().mkpath(screenshots);
            QVERIFY(picture.save(QDir(screenshots).filePath(QStringLiteral("emoji-picker-people.png"))));
        }

        const QRectF cell = first->mapRectToScene(QRectF(0, 0, first->width(), first->height()));
        const qreal ratio = picture.devicePixelRatio();
        const QRect cellPixels(QPoint(int(cell.left() * ratio), int(cell.top() * ratio)),
            QPoint(int(cell.right() * ratio) - 1, int(cell.bottom() * ratio) - 1));
        QVERIFY2(hasColour(picture, cellPixels), "the first cell shows no colour emoji (is fonts-noto-color-emoji installed?)");

    }
};

HALVIK_TEST_GUI_MAIN(TestEmojiPickerGrid)
#include "test_emoji_picker_grid.moc"
