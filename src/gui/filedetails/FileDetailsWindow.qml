import QtQuick
import QtQuick.Controls
import com.brimvale.desktopclient

ApplicationWindow {
    id: root

    property var accountState: null
    property string localPath: ""
    // The program's window title, set by the host.
    property string programTitle: Systray.windowTitle

    width: 400
    height: 500
    minimumWidth: 300
    minimumHeight: 300
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    // The controls follow the application's colours, also a scheme set after start.
    SystemPalette {
        id: systemPalette
    }
    palette.window: systemPalette.window
    palette.windowText: systemPalette.windowText
    palette.base: systemPalette.base
    palette.alternateBase: systemPalette.alternateBase
    palette.text: systemPalette.text
    palette.button: systemPalette.button
    palette.buttonText: systemPalette.buttonText
    palette.highlight: systemPalette.highlight
    palette.highlightedText: systemPalette.highlightedText
    palette.placeholderText: systemPalette.placeholderText
    palette.light: systemPalette.light
    palette.midlight: systemPalette.midlight
    palette.mid: systemPalette.mid
    palette.dark: systemPalette.dark
    palette.shadow: systemPalette.shadow

    title: qsTr("File details of %1 · %2").arg(fileDetailsView.fileDetails.name).arg(programTitle)

    FileDetailsView {
        id: fileDetailsView
        objectName: "fileDetailsView"
        anchors.fill: parent
        accountState: root.accountState
        localPath: root.localPath
    }
}
