import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// "Opening file for local editing": shown in the middle of the screen while
// an edit-locally link is checked and its file prepared. It has no controls:
// whoever opened it closes it.
ApplicationWindow {
    id: root

    property string fileName: ""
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
    color: palette.base
    width: 320
    height: contentLayout.implicitHeight + 2 * Style.standardSpacing

    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    Component.onCompleted: {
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
        anchors.top: parent.top
        anchors.margins: Style.standardSpacing
        spacing: Style.standardSpacing

        BVBusyIndicator {
            objectName: "loadingIndicator"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: Style.standardSpacing
            Layout.preferredWidth: root.iconWidth
            Layout.preferredHeight: root.iconWidth
            color: palette.windowText
            imageSourceSizeWidth: root.iconWidth
            imageSourceSizeHeight: root.iconWidth
            padding: 0
            running: true
        }

        EnforcedPlainTextLabel {
            objectName: "fileNameLabel"
            Layout.fillWidth: true
            text: root.fileName
            visible: root.fileName !== ""
            font.bold: true
            font.pixelSize: root.fontPixelSize
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideMiddle
        }

        EnforcedPlainTextLabel {
            objectName: "openingMessage"
            Layout.fillWidth: true
            Layout.bottomMargin: Style.standardSpacing
            text: qsTr("Opening file for local editing")
            font.pixelSize: root.fontPixelSize
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
        }
    }
}
