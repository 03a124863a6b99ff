import QtQuick
import QtQuick.Controls
import Style

// A button in the wizard's style; the primary one is filled with the accent.
Button {
    id: control

    property bool primary: false
    // An icon (an image source) beside the text, and a text after it (an arrow, for instance).
    property string iconSource: ""
    property bool iconBeforeText: false
    property string textSuffix: ""

    implicitHeight: Style.standardPrimaryButtonHeight
    leftPadding: Style.standardSpacing * 1.6
    rightPadding: Style.standardSpacing * 1.6
    hoverEnabled: true

    Accessible.name: control.text

    contentItem: Item {
        // From the text's own width, not the laid-out one (which follows the button's).
        implicitWidth: buttonLabel.implicitWidth + (control.iconSource !== "" ? Style.smallIconSize + 6 : 0)
        implicitHeight: Math.max(buttonLabel.implicitHeight, control.iconSource !== "" ? Style.smallIconSize : 0)

        Row {
            id: contentRow
            anchors.centerIn: parent
            spacing: 6
            layoutDirection: control.iconBeforeText ? Qt.LeftToRight : Qt.RightToLeft

            Image {
                visible: control.iconSource !== ""
                source: control.iconSource
                width: Style.smallIconSize
                height: Style.smallIconSize
                sourceSize.width: Style.smallIconSize
                sourceSize.height: Style.smallIconSize
                anchors.verticalCenter: parent.verticalCenter
            }

            Text {
                id: buttonLabel
                width: Math.min(implicitWidth, Math.max(0, control.availableWidth - (control.iconSource !== "" ? Style.smallIconSize + 6 : 0)))
                text: control.textSuffix === "" ? control.text : control.text + " " + control.textSuffix
                font: control.font
                color: !control.enabled ? Style.wizardDisabledText : control.primary ? "white" : Style.wizardPrimaryText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    background: Rectangle {
        radius: Style.mediumRoundedButtonRadius
        opacity: control.enabled ? 1 : 0.5
        color: control.primary ? (control.hovered ? Qt.darker(Style.bvBlue, 1.15) : Style.bvBlue)
                               : (control.hovered ? Style.wizardRowHoverBackground : Style.wizardFieldBackground)
        border.width: control.visualFocus ? 2 : (control.primary ? 0 : 1)
        border.color: control.visualFocus ? Style.bvBlue : Style.wizardRowBorder
    }
}
