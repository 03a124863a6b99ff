import QtQuick
import QtQuick.Controls
import Style

// The tray's stand-alone windows: a normal window with a close button only,
// and the wizard's background and palette.
ApplicationWindow {
    flags: Qt.Window | Qt.CustomizeWindowHint | Qt.WindowTitleHint | Qt.WindowSystemMenuHint | Qt.WindowCloseButtonHint
    color: Style.wizardWindowBackground

    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    palette.window: Style.wizardWindowBackground
    palette.base: Style.wizardFieldBackground
    palette.button: Style.wizardFieldBackground
    palette.mid: Style.wizardDisabledText
    palette.placeholderText: Style.wizardPlaceholderText
    palette.windowText: Style.wizardPrimaryText
    palette.text: Style.wizardPrimaryText
    palette.buttonText: Style.wizardPrimaryText
    palette.disabled.windowText: Style.wizardDisabledText
    palette.disabled.text: Style.wizardDisabledText
    palette.disabled.buttonText: Style.wizardDisabledText
}
