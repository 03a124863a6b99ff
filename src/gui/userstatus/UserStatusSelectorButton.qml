import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style

// A choice of the tray's status page: icon, text and what it means.
AbstractButton {
    id: root

    property string secondaryText: ""
    property bool colored: false
    property bool primary: false
    property bool highlighted: false

    padding: Style.standardSpacing
    hoverEnabled: true
    icon.width: 16
    icon.height: 16

    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }

    background: Rectangle {
        radius: root.primary ? Style.veryRoundedButtonRadius : Style.mediumRoundedButtonRadius
        color: root.colored ? Style.accentColor : systemPalette.button
        opacity: root.colored && root.hovered ? Style.hoverOpacity : 1.0
        border.color: Style.bvBlue
        border.width: root.hovered || root.highlighted || root.checked
                      ? (root.primary ? Style.normalBorderWidth : Style.thickBorderWidth) : 0
    }

    contentItem: GridLayout {
        columns: 2
        rows: 2
        columnSpacing: Style.standardSpacing
        rowSpacing: 0

        Image {
            Layout.rowSpan: 2
            Layout.columnSpan: root.text === "" ? 2 : 1
            Layout.alignment: Qt.AlignVCenter
            source: root.icon.source
            sourceSize.width: root.icon.width
            sourceSize.height: root.icon.height
            visible: root.icon.source.toString() !== ""
        }

        Label {
            Layout.fillWidth: true
            Layout.rowSpan: root.secondaryText === "" ? 2 : 1
            text: root.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.bold: root.primary
            horizontalAlignment: root.primary ? Text.AlignHCenter : Text.AlignLeft
            color: systemPalette.buttonText
        }

        Label {
            Layout.fillWidth: true
            visible: root.secondaryText !== ""
            text: root.secondaryText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: systemPalette.buttonText
            opacity: 0.7
        }
    }
}
