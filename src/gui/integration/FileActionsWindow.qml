import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient

// The file actions the server offers for one file; the answer of the action
// run last shows as a link under the list.
ApplicationWindow {
    id: root

    property var accountState: ({})
    property string localPath: ""
    property string shortLocalPath: ""
    property string fileId: ""
    property string remoteItemPath: ""
    readonly property bool useNormalWindow: typeof Systray !== "undefined" && Systray ? Systray.useNormalWindow : true
    readonly property string iconColor: palette.windowText

    // The colours of the desktop's palette, also under styles whose
    // controls bring colours of their own (light or dark text whatever the
    // window behind them).
    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }
    palette.window: systemPalette.window
    palette.windowText: systemPalette.windowText
    palette.text: systemPalette.text
    palette.button: systemPalette.button
    palette.buttonText: systemPalette.buttonText
    palette.base: systemPalette.base
    palette.dark: systemPalette.dark
    palette.mid: systemPalette.mid

    title: qsTr("File actions for %1").arg(shortLocalPath)
    visible: true
    width: Style.fileActionsWidth
    height: Style.fileActionsHeight
    flags: useNormalWindow ? Qt.Window : (Qt.Dialog | Qt.FramelessWindowHint)
    color: useNormalWindow ? palette.window : "transparent"

    FileActionsModel {
        id: fileActionModel
        objectName: "fileActionModel"
        accountState: root.accountState
        localPath: root.localPath
        fileId: root.fileId
        remoteItemPath: root.remoteItemPath
    }

    background: Rectangle {
        color: palette.window
        radius: root.useNormalWindow ? 0 : Style.trayWindowRadius
        border.width: Style.trayWindowBorderWidth
        border.color: palette.dark
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Style.standardSpacing
        spacing: Style.standardSpacing

        RowLayout {
            Layout.fillWidth: true
            spacing: Style.standardSpacing

            Image {
                objectName: "fileIcon"
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                source: fileActionModel.fileIcon !== "" ? fileActionModel.fileIcon + "/" + root.iconColor : ""
                sourceSize.width: 24
                sourceSize.height: 24
                fillMode: Image.PreserveAspectFit
            }
            Label {
                objectName: "fileNameLabel"
                Layout.fillWidth: true
                text: root.shortLocalPath
                textFormat: Text.PlainText
                font.bold: true
                elide: Text.ElideRight
                color: palette.windowText
            }
            ToolButton {
                objectName: "closeButton"
                flat: true
                icon.source: "image://svgimage-custom-color/close.svg/" + root.iconColor
                icon.color: palette.windowText
                display: AbstractButton.IconOnly
                Accessible.name: qsTr("Close")
                onClicked: root.close()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: palette.dark
        }

        ListView {
            id: actionsList
            objectName: "fileActionsList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 10
            model: fileActionModel
            delegate: ItemDelegate {
                id: actionDelegate
                required property int index
                required property string name
                required property string actionIcon
                objectName: "fileAction_" + index
                width: ListView.view.width
                height: 32
                text: name
                icon.source: actionIcon + root.iconColor
                icon.width: 24
                icon.height: 24
                icon.color: palette.windowText
                hoverEnabled: true
                contentItem: RowLayout {
                    spacing: Style.standardSpacing
                    Image {
                        Layout.preferredWidth: 24
                        Layout.preferredHeight: 24
                        source: actionDelegate.icon.source
                        sourceSize.width: 24
                        sourceSize.height: 24
                        fillMode: Image.PreserveAspectFit
                    }
                    Label {
                        objectName: "fileActionName"
                        Layout.fillWidth: true
                        text: actionDelegate.text
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: palette.windowText
                    }
                }
                background: Rectangle {
                    color: "transparent"
                    border.width: parent.hovered ? 1 : 0
                    border.color: palette.dark
                    radius: 4
                }
                onClicked: fileActionModel.createRequest(index)
            }
        }

        Button {
            id: responseButton
            objectName: "responseButton"
            Layout.fillWidth: true
            visible: fileActionModel.responseLabel !== ""
            flat: true
            icon.source: "image://svgimage-custom-color/backup.svg/" + root.iconColor
            contentItem: Label {
                objectName: "responseLabel"
                // The server's text as plain text: markup from it could load remote content.
                text: fileActionModel.responseLabel
                textFormat: Text.PlainText
                font.underline: true
                wrapMode: Text.WordWrap
                color: palette.windowText
            }
            HoverHandler { cursorShape: Qt.PointingHandCursor }
            onClicked: {
                fileActionModel.openResponseUrl()
                root.close()
            }
        }
    }
}
