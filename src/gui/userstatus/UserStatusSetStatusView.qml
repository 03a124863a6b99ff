import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient 1.0

// The tray's status page: the online status.
ColumnLayout {
    id: root

    property var userStatusSelectorModel: null
    readonly property bool loaded: userStatusSelectorModel !== null && userStatusSelectorModel.userStatusLoaded

    signal finished()
    signal showStatusMessageRequested()

    spacing: Style.standardSpacing

    function isOnline(value) {
        return loaded && (userStatusSelectorModel.onlineStatus === value
                          || (value === UserStatus.Invisible && userStatusSelectorModel.onlineStatus === UserStatus.Offline))
    }
    function choose(value) {
        if (!loaded) {
            return
        }
        if (userStatusSelectorModel.onlineStatus === value) {
            root.finished()
        } else {
            userStatusSelectorModel.onlineStatus = value
        }
    }

    Label {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: qsTr("Online status")
        font.bold: true
    }

    GridLayout {
        Layout.fillWidth: true
        columns: 2
        columnSpacing: Style.smallSpacing
        rowSpacing: Style.smallSpacing

        Repeater {
            model: [
                { name: "Online", text: qsTr("Online"), secondary: "", value: UserStatus.Online, icon: root.userStatusSelectorModel ? root.userStatusSelectorModel.onlineIcon : "" },
                { name: "Away", text: qsTr("Away"), secondary: "", value: UserStatus.Away, icon: root.userStatusSelectorModel ? root.userStatusSelectorModel.awayIcon : "" },
                { name: "Busy", text: qsTr("Busy"), secondary: "", value: UserStatus.Busy, icon: root.userStatusSelectorModel ? root.userStatusSelectorModel.busyIcon : "" },
                { name: "DoNotDisturb", text: qsTr("Do not disturb"), secondary: qsTr("Mute all notifications"), value: UserStatus.DoNotDisturb, icon: root.userStatusSelectorModel ? root.userStatusSelectorModel.dndIcon : "" },
                { name: "Invisible", text: qsTr("Invisible"), secondary: qsTr("Appear offline"), value: UserStatus.Invisible, icon: root.userStatusSelectorModel ? root.userStatusSelectorModel.invisibleIcon : "" }
            ]
            delegate: UserStatusSelectorButton {
                objectName: "drawerStatus" + modelData.name
                Layout.fillWidth: true
                visible: modelData.value !== UserStatus.Busy || (root.userStatusSelectorModel !== null && root.userStatusSelectorModel.busyStatusSupported)
                checkable: true
                checked: root.isOnline(modelData.value)
                enabled: root.loaded
                text: modelData.text
                secondaryText: modelData.secondary
                icon.source: modelData.icon
                icon.color: "transparent"
                onClicked: {
                    checked = Qt.binding(function() { return root.isOnline(modelData.value) })
                    root.choose(modelData.value)
                }
            }
        }
    }

    Item { Layout.fillHeight: true }

    UserStatusSelectorButton {
        objectName: "drawerStatusMessageButton"
        Layout.fillWidth: true
        primary: true
        colored: true
        text: qsTr("Status message")
        onClicked: root.showStatusMessageRequested()
    }
}
