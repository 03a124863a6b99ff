import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient
import "qrc:/qml/src/gui/qmlcontrols"

// Shown in the middle of the screen while the certificates of a hardware
// token are read. It has no buttons: the tray closes it when the reading ends.
ApplicationWindow {
    id: root

    readonly property real fontPixelSize: Style.topLinePixelSize * 1.5
    readonly property real iconWidth: fontPixelSize * 2

    // The desktop's colours, light or dark.
    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }
    palette.base: systemPalette.base
    palette.dark: systemPalette.dark
    palette.windowText: systemPalette.windowText

    flags: Qt.Dialog | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "transparent"
    modality: Qt.ApplicationModal
    width: contentLayout.implicitWidth + 50
    height: contentLayout.implicitHeight

    Component.onCompleted: {
        Systray.forceWindowInit(root)
        x = Screen.width / 2 - width / 2
        y = Screen.height / 2 - height / 2
        show()
        raise()
        requestActivate()
    }

    Rectangle {
        anchors.fill: parent
        color: palette.base
        radius: Style.trayWindowRadius
        border.color: palette.dark
    }

    ColumnLayout {
        id: contentLayout
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: Style.standardSpacing
        anchors.rightMargin: Style.standardSpacing
        spacing: Style.standardSpacing

        BVBusyIndicator {
            objectName: "tokenDiscoveryIndicator"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: Style.standardSpacing
            Layout.preferredWidth: root.iconWidth
            Layout.preferredHeight: root.iconWidth
            imageSourceSizeWidth: root.iconWidth
            imageSourceSizeHeight: root.iconWidth
            padding: 0
            color: palette.windowText
            running: true
        }

        EnforcedPlainTextLabel {
            objectName: "tokenDiscoveryText"
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            Layout.bottomMargin: Style.standardSpacing
            text: qsTr("Discovering the certificates stored on your USB token")
            elide: Text.ElideRight
            font.pixelSize: root.fontPixelSize
            color: palette.windowText
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
