import QtQuick
import QtQuick.Controls
import Style

// A single-line text field in the wizard's style.
TextField {
    id: control

    implicitHeight: Style.standardPrimaryButtonHeight
    leftPadding: Style.standardSpacing
    rightPadding: Style.standardSpacing
    color: enabled ? Style.wizardPrimaryText : Style.wizardDisabledText
    placeholderTextColor: Style.wizardPlaceholderText
    selectByMouse: true
    verticalAlignment: TextInput.AlignVCenter

    background: Rectangle {
        radius: Style.mediumRoundedButtonRadius
        color: Style.wizardFieldBackground
        border.width: control.activeFocus ? 2 : 1
        border.color: control.activeFocus ? Style.bvBlue : Style.wizardRowBorder
    }
}
