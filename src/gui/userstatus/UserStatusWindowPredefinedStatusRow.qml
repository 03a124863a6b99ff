import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style

// One predefined status message: emoji, text and when it clears itself.
Button {
    id: row

    property string emoji: ""
    property string statusText: ""
    property string clearAtText: ""
    property bool selected: false

    implicitHeight: 30
    leftPadding: 0
    rightPadding: 12
    hoverEnabled: true
    Accessible.name: qsTr("%1, resets after %2").arg(statusText).arg(clearAtText)

    background: Rectangle {
        radius: 8
        color: row.hovered ? Style.wizardRowBackground : "transparent"
        border.width: row.selected || row.visualFocus ? 2 : 0
        border.color: Style.bvBlue
    }

    contentItem: RowLayout {
        spacing: 4

        Label {
            Layout.preferredWidth: 36
            horizontalAlignment: Text.AlignHCenter
            text: row.emoji
            textFormat: Text.PlainText
            font.family: "Noto Color Emoji"
        }

        Label {
            text: row.statusText
            textFormat: Text.PlainText
            font.weight: Font.DemiBold
            font.pixelSize: Style.pixelSize + 1
            color: row.enabled ? Style.wizardPrimaryText : Style.wizardDisabledText
            Layout.maximumWidth: implicitWidth
        }

        Label {
            text: "- " + row.clearAtText
            textFormat: Text.PlainText
            color: Style.wizardDisabledText
            Layout.fillWidth: true
            elide: Text.ElideRight
        }
    }
}
