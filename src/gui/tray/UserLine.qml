import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.brimvale.desktopclient

// One account in the account menu: its avatar with the online-status dot,
// name, server and status message, a sync warning, and its status actions.
// Reads the roles of its UserModel row through "model".
AbstractButton {
    id: userLine
    objectName: "userLine"

    signal showUserStatusSelector(int id)
    signal showUserStatusMessageSelector(int id)

    property color parentBackgroundColor: palette.base

    readonly property bool onWindows: Qt.platform.os === "windows"
    readonly property bool isHighlighted: (hovered || down) && !onWindows
    readonly property bool userStatusShown: model.isConnected && model.serverHasUserStatus
    readonly property color textColor: parent && !parent.enabled ? parent.palette.mid
                                       : isHighlighted ? palette.highlightedText : palette.text

    height: Style.trayWindowHeaderHeight
    hoverEnabled: true

    Accessible.role: Accessible.MenuItem
    Accessible.name: qsTr("Switch to account") + " " + model.name

    contentItem: RowLayout {
        spacing: Style.userLineSpacing

        Image {
            id: accountAvatar
            objectName: "userLineAvatar"
            Layout.leftMargin: Style.accountIconsMenuMargin
            Layout.preferredWidth: Style.accountAvatarSize
            Layout.preferredHeight: Style.accountAvatarSize
            Layout.alignment: Qt.AlignVCenter
            cache: false
            fillMode: Image.PreserveAspectFit
            sourceSize: Qt.size(Style.accountAvatarSize * 2, Style.accountAvatarSize * 2)
            source: model.avatar !== "" ? model.avatar
                                        : Style.darkMode ? "image://avatars/fallbackWhite" : "image://avatars/fallbackBlack"

            Rectangle {
                id: statusBackground
                objectName: "userLineStatusBackground"
                visible: userLine.userStatusShown
                width: Style.accountAvatarStateIndicatorSize + Style.trayFolderStatusIndicatorSizeOffset
                height: width
                radius: width * Style.trayFolderStatusIndicatorRadiusFactor
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                color: Style.colorWithoutTransparency(userLine.isHighlighted ? userLine.palette.highlight : userLine.palette.base)

                Image {
                    objectName: "userLineStatusIcon"
                    anchors.centerIn: parent
                    width: Style.accountAvatarStateIndicatorSize
                    height: width
                    sourceSize: Qt.size(width, height)
                    cache: false
                    source: model.statusIcon
                    Accessible.role: Accessible.Indicator
                    Accessible.name: model.desktopNotificationsAllowed ? qsTr("Current account status is online")
                                                                       : qsTr("Current account status is do not disturb")
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 0

            Label {
                objectName: "userLineName"
                Layout.fillWidth: true
                text: model.name
                elide: Text.ElideRight
                font.bold: true
                font.pixelSize: Style.topLinePixelSize
                color: userLine.textColor
            }
            Label {
                objectName: "userLineServer"
                Layout.fillWidth: true
                text: model.server
                elide: Text.ElideRight
                font.pixelSize: Style.subLinePixelSize
                color: userLine.textColor
            }
            RowLayout {
                objectName: "userLineStatusMessage"
                visible: userLine.userStatusShown && (model.statusEmoji !== "" || model.statusMessage !== "")
                Layout.fillWidth: true
                spacing: Style.extraSmallSpacing

                Label {
                    visible: model.statusEmoji !== ""
                    text: model.statusEmoji
                    font.pixelSize: Style.subLinePixelSize
                    color: userLine.textColor
                }
                Label {
                    objectName: "userLineStatusMessageText"
                    visible: model.statusMessage !== ""
                    Layout.fillWidth: true
                    text: model.statusMessage
                    elide: Text.ElideRight
                    font.pixelSize: Style.subLinePixelSize
                    color: userLine.textColor
                }
            }
        }

        Item {
            Layout.fillWidth: true
        }

        Image {
            objectName: "userLineSyncStatus"
            visible: !model.syncStatusOk
            Layout.preferredWidth: Style.accountAvatarStateIndicatorSize
            Layout.preferredHeight: Style.accountAvatarStateIndicatorSize
            Layout.alignment: Qt.AlignVCenter
            sourceSize: Qt.size(width, height)
            source: model.syncStatusIcon
            Accessible.role: Accessible.Indicator
            Accessible.name: qsTr("Account sync status requires attention")
        }

        Button {
            id: userMoreButton
            objectName: "userLineActionsButton"
            Layout.preferredWidth: Style.trayWindowHeaderHeight * 0.75
            Layout.fillHeight: true
            flat: true
            display: AbstractButton.IconOnly
            icon.source: "image://svgimage-custom-color/more.svg/" + palette.windowText
            icon.color: "transparent"
            Accessible.role: Accessible.ButtonMenu
            Accessible.name: qsTr("Account actions")
            onClicked: userMoreButtonMenu.visible ? userMoreButtonMenu.close() : userMoreButtonMenu.popup()

            Menu {
                id: userMoreButtonMenu
                objectName: "userLineActionsMenu"
                closePolicy: Popup.CloseOnPressOutsideParent | Popup.CloseOnEscape

                MenuItem {
                    objectName: "setStatusEntry"
                    text: qsTr("Set status")
                    enabled: userLine.userStatusShown
                    onClicked: userLine.showUserStatusSelector(model.index)
                }
                MenuItem {
                    objectName: "statusMessageEntry"
                    text: qsTr("Status message")
                    enabled: userLine.userStatusShown
                    onClicked: userLine.showUserStatusMessageSelector(model.index)
                }
            }
        }
    }

    background: Rectangle {
        color: userLine.isHighlighted ? userLine.palette.highlight : "transparent"
    }
}
