import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style

// One online status of the user-status window: icon, name and what it means.
Button {
    id: row

    property string secondaryText: ""
    property url iconSource
    property bool selected: false

    implicitHeight: 44
    leftPadding: 12
    rightPadding: 12
    hoverEnabled: true
    Accessible.name: secondaryText === "" ? text : text + ", " + secondaryText

    background: Rectangle {
        radius: 8
        color: row.hovered ? Style.wizardRowHoverBackground : Style.wizardRowBackground
        border.width: row.selected || row.visualFocus ? 2 : 0
        border.color: Style.bvBlue
    }

    contentItem: RowLayout {
        spacing: 10

        Image {
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
            visible: row.iconSource.toString() !== ""
            source: row.iconSource
            sourceSize.width: 18
            sourceSize.height: 18
            fillMode: Image.PreserveAspectFit
        }

        Label {
            text: row.text
            font.pixelSize: Style.pixelSize + 3
            color: row.enabled ? Style.wizardPrimaryText : Style.wizardDisabledText
            Layout.fillWidth: row.secondaryText === ""
            Layout.preferredWidth: row.secondaryText === "" ? -1 : 160
            elide: Text.ElideRight
        }

        Label {
            visible: row.secondaryText !== ""
            text: row.secondaryText
            font.pixelSize: Style.pixelSize + 1
            color: row.enabled ? Style.wizardPrimaryText : Style.wizardDisabledText
            opacity: 0.75
            Layout.fillWidth: true
            elide: Text.ElideRight
        }
    }
}
