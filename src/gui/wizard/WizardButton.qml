import QtQuick
import QtQuick.Controls
import Style

// A button in the wizard's style; the primary one is filled with the accent.
Button {
    id: control

    property bool primary: false

    implicitHeight: Style.standardPrimaryButtonHeight
    leftPadding: Style.standardSpacing * 1.6
    rightPadding: Style.standardSpacing * 1.6
    hoverEnabled: true

    contentItem: Text {
        text: control.text
        font: control.font
        color: !control.enabled ? Style.wizardDisabledText : control.primary ? "white" : Style.wizardPrimaryText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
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
