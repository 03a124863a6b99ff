import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient 1.0

// The page of the tray window's drawer: the online status, or the status message.
Page {
    id: page

    property int userIndex: -1
    property string mode: "setStatus"
    readonly property alias statusModel: selectorModel

    signal finished()

    padding: Style.standardSpacing * 2

    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }

    background: Rectangle {
        color: systemPalette.base
        radius: Style.trayWindowRadius
    }

    UserStatusSelectorModel {
        id: selectorModel
        userIndex: page.userIndex
        onFinished: page.finished()
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: page.mode === "statusMessage" ? 1 : 0

        UserStatusSetStatusView {
            objectName: "setStatusView"
            userStatusSelectorModel: selectorModel
            onFinished: page.finished()
            onShowStatusMessageRequested: page.mode = "statusMessage"
        }

        UserStatusMessageView {
            objectName: "statusMessageView"
            userStatusSelectorModel: selectorModel
            onFinished: page.finished()
        }
    }
}
