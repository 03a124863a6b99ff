import QtQuick
import QtQuick.Controls
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// One choice among several: a radio circle, a title and a description.
Control {
    id: row

    property string title: ""
    property string description: ""
    property string iconSource: ""
    property bool selected: false
    signal clicked()

    implicitHeight: description === "" ? 42 : 56
    padding: 10
    Accessible.role: Accessible.RadioButton
    Accessible.name: title
    Accessible.checked: selected

    background: Rectangle {
        radius: 6
        border.width: 1
        border.color: !row.enabled ? Style.wizardRowDisabledBorder : row.selected ? Style.wizardSelectedBorder : Style.wizardRowBorder
        color: !row.enabled ? Style.wizardRowDisabledBackground : row.selected ? Style.wizardSelectedBackground : Style.wizardRowBackground
    }

    contentItem: Item {
        Rectangle {
            id: radio
            width: 18
            height: 18
            radius: 9
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            color: "transparent"
            border.width: 2
            border.color: row.enabled ? Style.wizardRadioAccent : Style.wizardRadioDisabled
            Rectangle {
                anchors.centerIn: parent
                width: 8
                height: 8
                radius: 4
                visible: row.selected && row.enabled
                color: Style.wizardRadioAccent
            }
        }
        Column {
            anchors.left: radio.right
            anchors.leftMargin: 10
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            EnforcedPlainTextLabel {
                width: parent.width
                text: row.title
                font.bold: true
                font.pixelSize: Style.pixelSize + 1
                elide: Text.ElideRight
                color: row.enabled ? Style.wizardPrimaryText : Style.wizardSecondaryText
            }
            EnforcedPlainTextLabel {
                width: parent.width
                visible: text !== ""
                text: row.description
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                color: Style.wizardSecondaryText
            }
        }
    }

    TapHandler {
        enabled: row.enabled
        onTapped: row.clicked()
    }
}
