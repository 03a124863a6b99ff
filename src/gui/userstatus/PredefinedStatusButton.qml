import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style

// A predefined status message of the tray's status page.
AbstractButton {
    id: root

    property int emojiWidth: -1
    property int internalSpacing: Style.standardSpacing
    property string emoji: ""
    property string statusText: ""
    property string clearAtText: ""

    hoverEnabled: true
    topPadding: Style.standardSpacing
    bottomPadding: Style.standardSpacing
    leftPadding: Style.standardSpacing / 2
    rightPadding: Style.standardSpacing / 2

    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }

    background: Rectangle {
        color: root.hovered || root.checked ? systemPalette.highlight : systemPalette.base
    }

    contentItem: RowLayout {
        spacing: root.internalSpacing

        Label {
            text: root.emoji
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            Layout.preferredWidth: root.emojiWidth > 0 ? root.emojiWidth : implicitWidth
        }

        RowLayout {
            spacing: Style.smallSpacing
            Layout.fillWidth: true

            Label {
                text: root.statusText
                textFormat: Text.PlainText
                font.bold: true
                color: systemPalette.text
            }
            Label {
                text: "-"
                color: systemPalette.text
            }
            Label {
                text: root.clearAtText
                textFormat: Text.PlainText
                color: systemPalette.text
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
        }
    }
}
