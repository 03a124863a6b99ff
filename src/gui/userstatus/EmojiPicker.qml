import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient 1.0 as BV
import "qrc:/qml/src/gui/qmlcontrols"

// Category tabs, an optional search field and a grid of emoji; a click on
// one says which and records it in the history of used emoji.
ColumnLayout {
    id: picker

    property bool showSearch: false
    property int visibleRows: 8
    property string searchText: ""
    readonly property var filteredModel: {
        if (searchText === "") {
            return emojiModel.model
        }
        const needle = searchText.toLowerCase()
        const lists = [emojiModel.people, emojiModel.nature, emojiModel.food, emojiModel.activity,
                       emojiModel.travel, emojiModel.objects, emojiModel.symbols, emojiModel.flags]
        const found = []
        for (const list of lists) {
            for (const entry of list) {
                const shortname = entry && entry.shortname ? entry.shortname : ""
                const unicode = entry && entry.unicode ? entry.unicode : ""
                if (shortname.toLowerCase().indexOf(needle) !== -1 || unicode.indexOf(searchText) !== -1) {
                    found.push(entry)
                }
            }
        }
        return found
    }

    // Named first, so that emoji the text font also covers are drawn in colour.
    readonly property string emojiFontFamily: "Noto Color Emoji"

    signal chosen(string emoji)

    spacing: 0

    BV.EmojiModel {
        id: emojiModel
    }

    FontMetrics {
        id: metrics
    }

    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }

    BVContextMenuTextField {
        id: searchField
        objectName: "emojiSearchField"
        visible: picker.showSearch
        Layout.fillWidth: true
        Layout.preferredHeight: picker.showSearch ? 32 : 0
        Layout.margins: picker.showSearch ? Style.smallSpacing : 0
        placeholderText: qsTr("Search emoji")
        text: picker.searchText
        onTextChanged: picker.searchText = text
        font.pixelSize: Style.pixelSize + 2
        leftPadding: Style.standardSpacing
        rightPadding: Style.standardSpacing
        topPadding: 0
        bottomPadding: 0
        verticalAlignment: TextInput.AlignVCenter
        background: Rectangle {
            radius: Style.mediumRoundedButtonRadius
            color: systemPalette.base
            border.width: Style.normalBorderWidth
            border.color: searchField.activeFocus ? Style.bvBlue : systemPalette.dark
        }
    }

    ListView {
        id: headerLayout
        objectName: "emojiCategories"
        visible: picker.searchText === ""
        Layout.fillWidth: true
        Layout.margins: 1
        Layout.preferredHeight: picker.searchText === "" ? metrics.height * 2 : 0
        orientation: ListView.Horizontal
        clip: true
        model: emojiModel.emojiCategoriesModel
        interactive: contentWidth > width

        delegate: ItemDelegate {
            objectName: "emojiCategory_" + model.label
            width: metrics.height * 2
            height: headerLayout.height
            hoverEnabled: true

            contentItem: Text {
                text: model.emoji
                textFormat: Text.PlainText
                font.family: picker.emojiFontFamily
                font.pointSize: Style.defaultFontPtSize + 2
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }

            background: Rectangle {
                radius: Style.slightlyRoundedButtonRadius
                color: systemPalette.highlight
                visible: ListView.isCurrentItem || parent.highlighted || parent.checked || parent.down || parent.hovered
                opacity: 0.5

                Rectangle {
                    visible: parent.parent.ListView.isCurrentItem
                    color: systemPalette.dark
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    height: Style.thickBorderWidth
                }
            }

            onClicked: emojiModel.setCategory(model.label)
        }
    }

    Rectangle {
        color: systemPalette.dark
        Layout.fillWidth: true
        Layout.preferredHeight: picker.searchText === "" ? Style.normalBorderWidth : 0
    }

    ScrollView {
        id: emojiScroll
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredHeight: metrics.height * picker.visibleRows
        Layout.margins: Style.normalBorderWidth
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        clip: true

        GridView {
            id: emojiView
            objectName: "emojiGrid"
            cellWidth: metrics.height * 2
            cellHeight: metrics.height * 2
            boundsBehavior: Flickable.DragOverBounds
            clip: true
            model: picker.filteredModel

            delegate: ItemDelegate {
                id: cell
                objectName: "emojiCell"
                width: metrics.height * 2
                height: metrics.height * 2
                hoverEnabled: true
                readonly property string emoji: modelData === undefined ? "" : modelData.unicode
                readonly property string shortname: modelData === undefined ? "" : modelData.shortname

                contentItem: Text {
                    text: cell.emoji
                    textFormat: Text.PlainText
                    font.family: picker.emojiFontFamily
                    font.pointSize: Style.defaultFontPtSize + 4
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }

                background: Rectangle {
                    radius: Style.slightlyRoundedButtonRadius
                    color: systemPalette.highlight
                    opacity: 0.5
                    visible: cell.highlighted || cell.checked || cell.down || cell.hovered
                }

                ToolTip.visible: hovered && shortname !== ""
                ToolTip.delay: Qt.styleHints.mousePressAndHoldInterval
                ToolTip.text: shortname

                onClicked: {
                    picker.chosen(cell.emoji)
                    emojiModel.emojiUsed(modelData)
                }
            }

            Label {
                objectName: "emojiGridEmpty"
                anchors.centerIn: parent
                width: parent.width * 0.8
                visible: emojiView.count === 0
                text: picker.searchText === "" ? qsTr("No recent emojis") : qsTr("No emojis found")
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.bold: true
            }
        }
    }
}
