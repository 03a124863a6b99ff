import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: root

    property bool itemSelected: false
    // What the user ticked last; the owner stores it, and itemSelected follows.
    property bool requestedSelection: false
    property url itemPreviewUrl
    property string itemVersionLabel
    property string itemDateLabel
    property string itemFileSizeLabel

    signal selectedChanged()

    implicitHeight: sideContent.implicitHeight

    RowLayout {
        id: sideContent
        anchors.fill: parent
        spacing: 2

        CheckBox {
            objectName: "selection"
            Layout.alignment: Qt.AlignVCenter
            checked: root.itemSelected
            onToggled: {
                root.requestedSelection = checked
                root.selectedChanged()
                // The box shows what the owner stored, also after a click.
                checked = Qt.binding(function() { return root.itemSelected })
            }
        }

        Image {
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            Layout.alignment: Qt.AlignVCenter
            source: root.itemPreviewUrl
            sourceSize.width: 48
            sourceSize.height: 48
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 10
            spacing: 0
            Layout.alignment: Qt.AlignVCenter

            Label {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: root.itemVersionLabel
                elide: Text.ElideRight
                font.pixelSize: 15
            }
            Label {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: root.itemDateLabel
                // A long date breaks before it would be cut short.
                wrapMode: Text.Wrap
                font.pixelSize: 15
            }
            Label {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: root.itemFileSizeLabel
                elide: Text.ElideRight
                font.pixelSize: 15
            }
        }
    }
}
