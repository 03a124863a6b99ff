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

    implicitHeight: Style.wizardFooterButtonHeight
    leftPadding: 18
    rightPadding: 18
    hoverEnabled: true
    font.pixelSize: Style.pixelSize + 3
    font.weight: Font.Medium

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
                color: !control.enabled ? Style.wizardDisabledText : control.primary ? Style.wizardSelectedText : control.palette.buttonText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    background: Rectangle {
        radius: Style.mediumRoundedButtonRadius
        color: !control.enabled ? Style.wizardDisabledButtonBackground
             : control.primary ? (control.down ? Style.wizardPrimaryButtonPressed : Style.wizardPrimaryButtonBackground)
                               : (control.down ? Style.wizardSecondaryButtonPressed : Style.wizardSecondaryButtonBackground)
        // A ring for the keyboard focus; otherwise the secondary buttons' border.
        border.width: control.visualFocus ? 2 : (control.primary ? 0 : 1)
        border.color: control.visualFocus ? Style.bvBlue : control.enabled ? Style.wizardSecondaryButtonBorder : Style.wizardDisabledButtonBorder
    }

    HoverHandler {
        cursorShape: control.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
}
