import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style

// One result of the sharee search: the row's icon, when it has one, and its name.
ItemDelegate {
    id: root

    readonly property var shareeValue: model.sharee
    readonly property int shareeType: model.type
    readonly property string iconSource: model.icon ?? ""

    objectName: "shareeResult" + index
    text: model.display

    contentItem: RowLayout {
        spacing: Style.standardSpacing

        Image {
            objectName: "shareeIcon"
            Layout.preferredWidth: shareeLabel.implicitHeight
            Layout.preferredHeight: shareeLabel.implicitHeight
            Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
            visible: root.iconSource !== ""
            source: root.iconSource
            sourceSize.width: shareeLabel.implicitHeight
            sourceSize.height: shareeLabel.implicitHeight
        }
        Label {
            id: shareeLabel
            objectName: "shareeLabel"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: root.text
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: root.highlighted ? root.palette.highlightedText : root.palette.text
            opacity: root.enabled ? 1 : 0.7
        }
    }
}
