import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

import Style
import com.brimvale.desktopclient
import com.brimvale.desktopclient as BVC

// The tray window header's account button: the current account's avatar,
// name and status, opening the account menu (one row per account, then
// adding an account, pausing all syncs, settings and exit). The window
// that holds it opens its user-status drawer on the two request signals.
Button {
    id: root
    objectName: "currentAccountHeaderButton"

    readonly property alias userLineInstantiator: userLineInstantiator
    readonly property alias accountMenu: accountMenu
    property color parentBackgroundColor: "transparent"

    signal userStatusDrawerRequested(int index)
    signal userStatusMessageDrawerRequested(int index)

    readonly property var currentUser: UserModel.currentUser
    readonly property bool currentUserStatusShown: currentUser !== null && currentUser.isConnected && currentUser.serverHasUserStatus
    readonly property int headerWidth: parent ? parent.width : Style.trayWindowWidth

    display: AbstractButton.IconOnly
    flat: true
    implicitWidth: Style.trayWindowWidth / 2
    implicitHeight: Style.trayWindowHeaderHeight

    palette.text: Style.currentUserHeaderTextColor
    palette.windowText: Style.currentUserHeaderTextColor
    palette.buttonText: Style.currentUserHeaderTextColor
    palette.button: Style.adjustedCurrentUserHeaderColor

    Accessible.role: Accessible.ButtonMenu
    Accessible.name: qsTr("Current account")

    function pauseText() {
        return Systray.syncIsPaused ? qsTr("Resume sync for all") : qsTr("Pause sync for all")
    }

    onClicked: {
        syncPauseButton.text = pauseText()
        if (accountMenu.visible) {
            accountMenu.close()
        } else {
            accountMenu.open()
        }
    }

    Menu {
        id: accountMenu
        objectName: "accountMenu"

        // The widest row seen since the menu was last rebuilt.
        property real maxUserLineWidth: 0
        readonly property real allowedWidth: root.headerWidth - (root.x + 4)

        function reportUserLineWidth(width) {
            maxUserLineWidth = Math.max(maxUserLineWidth, width)
        }

        x: 2
        y: root.height + 2
        // The entries below the rows show whole too: without rows the widest
        // row is 0 and they would be cut to a sliver.
        readonly property real entriesWidth: Math.max(addAccountButton.visible ? addAccountButton.implicitWidth : 0,
                                                      syncPauseButton.visible ? syncPauseButton.implicitWidth : 0,
                                                      settingsEntry.implicitWidth, exitEntry.implicitWidth)
        width: Math.min(Math.max(maxUserLineWidth + Style.userLineSpacing, entriesWidth) + leftPadding + rightPadding, allowedWidth)
        height: Math.min(implicitHeight, Style.trayWindowMenuMaxHeight)
        closePolicy: Popup.CloseOnPressOutsideParent | Popup.CloseOnEscape

        // Rebuilt for the next opening, so renamed accounts show fresh rows.
        onClosed: {
            userLineInstantiator.active = false
            maxUserLineWidth = 0
            userLineInstantiator.active = true
        }

        Instantiator {
            id: userLineInstantiator
            model: UserModel
            delegate: MenuItem {
                id: accountEntry
                objectName: "accountMenuRow"
                width: Math.min(accountMenu.maxUserLineWidth, accountMenu.allowedWidth)
                height: Style.trayWindowHeaderHeight
                padding: 0

                background: Rectangle {
                    color: Style.colorWithoutTransparency(accountMenu.palette.window)
                }

                contentItem: UserLine {
                    id: userLine
                    width: accountEntry.width
                    parentBackgroundColor: accountMenu.palette.window

                    Component.onCompleted: accountMenu.reportUserLineWidth(implicitWidth)
                    onImplicitWidthChanged: accountMenu.reportUserLineWidth(implicitWidth)

                    onClicked: {
                        UserModel.currentUserId = model.index
                        accountMenu.close()
                    }
                    onShowUserStatusSelector: function(id) {
                        root.userStatusDrawerRequested(id)
                        accountMenu.close()
                    }
                    onShowUserStatusMessageSelector: function(id) {
                        root.userStatusMessageDrawerRequested(id)
                        accountMenu.close()
                    }
                }
            }

            onObjectAdded: function(index, object) {
                accountMenu.insertItem(index, object)
            }
            onObjectRemoved: function(index, object) {
                accountMenu.removeItem(object)
            }
        }

        MenuItem {
            id: addAccountButton
            objectName: "addAccountEntry"
            visible: Systray.enableAddAccount
            height: visible ? implicitHeight : 0
            text: qsTr("Add account")
            icon.source: "image://svgimage-custom-color/add.svg/" + palette.windowText
            icon.color: "transparent"
            icon.width: Style.accountAvatarSize * Style.smallIconScaleFactor
            icon.height: Style.accountAvatarSize * Style.smallIconScaleFactor
            leftPadding: Style.accountIconsMenuMargin + (Style.accountAvatarSize - icon.width) / 2
            spacing: Style.userLineSpacing + (Style.accountAvatarSize - icon.width) / 2
            Accessible.role: Accessible.MenuItem
            Accessible.name: qsTr("Add new account")
            onClicked: UserModel.addAccount()
        }

        MenuSeparator {}

        MenuItem {
            id: syncPauseButton
            objectName: "syncPauseEntry"
            visible: Systray.anySyncFolders
            enabled: Systray.anySyncFolders
            height: visible ? implicitHeight : 0
            Accessible.role: Accessible.MenuItem
            Accessible.name: root.pauseText()
            onClicked: Systray.syncIsPaused = !Systray.syncIsPaused
        }

        MenuItem {
            id: settingsEntry
            objectName: "settingsEntry"
            text: qsTr("Settings")
            Accessible.role: Accessible.MenuItem
            Accessible.name: text
            onClicked: Systray.openSettings()
        }

        MenuItem {
            id: exitEntry
            objectName: "exitEntry"
            text: qsTr("Exit")
            Accessible.role: Accessible.MenuItem
            Accessible.name: text
            onClicked: Systray.shutdown()
        }
    }

    contentItem: RowLayout {
        spacing: Style.userLineSpacing

        Image {
            objectName: "currentAccountAvatar"
            Layout.leftMargin: Style.accountIconsMenuMargin
            Layout.preferredWidth: Style.accountAvatarSize
            Layout.preferredHeight: Style.accountAvatarSize
            Layout.alignment: Qt.AlignVCenter
            cache: false
            fillMode: Image.PreserveAspectFit
            sourceSize: Qt.size(Style.accountAvatarSize * 2, Style.accountAvatarSize * 2)
            source: root.currentUser && root.currentUser.avatar !== "" ? root.currentUser.avatar : "image://avatars/fallbackWhite"
            Accessible.role: Accessible.Graphic
            Accessible.name: qsTr("Current account avatar")

            Rectangle {
                objectName: "currentAccountStatusBackground"
                visible: root.currentUserStatusShown
                         && root.currentUser.status !== BVC.userStatus.Invisible
                         && root.currentUser.status !== BVC.userStatus.Offline
                width: Style.accountAvatarStateIndicatorSize + Style.trayFolderStatusIndicatorSizeOffset
                height: width
                radius: width * Style.trayFolderStatusIndicatorRadiusFactor
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                color: "white"

                Image {
                    objectName: "currentAccountStatusIcon"
                    anchors.centerIn: parent
                    width: Style.accountAvatarStateIndicatorSize
                    height: width
                    sourceSize: Qt.size(width, height)
                    cache: false
                    source: root.currentUser ? root.currentUser.statusIcon : ""
                    Accessible.role: Accessible.Indicator
                    Accessible.name: root.currentUser && root.currentUser.desktopNotificationsAllowed
                                     ? qsTr("Current account status is online")
                                     : qsTr("Current account status is do not disturb")
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 0

            Label {
                objectName: "currentAccountName"
                Layout.fillWidth: true
                text: root.currentUser ? root.currentUser.name : ""
                elide: Text.ElideRight
                font.bold: true
                font.pixelSize: Style.topLinePixelSize
                color: Style.currentUserHeaderTextColor
            }
            Label {
                objectName: "currentAccountServer"
                // Only told apart when there are several accounts.
                visible: UserModel.count > 1
                Layout.fillWidth: true
                text: root.currentUser ? root.currentUser.server : ""
                elide: Text.ElideRight
                font.pixelSize: Style.subLinePixelSize
                color: Style.currentUserHeaderTextColor
            }
            RowLayout {
                objectName: "currentAccountStatusRow"
                visible: root.currentUserStatusShown
                Layout.fillWidth: true
                spacing: Style.extraSmallSpacing

                Label {
                    visible: root.currentUser !== null && root.currentUser.statusEmoji !== ""
                    text: root.currentUser ? root.currentUser.statusEmoji : ""
                    font.pixelSize: Style.subLinePixelSize
                    color: Style.currentUserHeaderTextColor
                }
                Label {
                    objectName: "currentAccountStatusText"
                    Layout.fillWidth: true
                    text: !root.currentUser ? ""
                          : root.currentUser.statusMessage !== "" ? root.currentUser.statusMessage : root.currentUser.server
                    elide: Text.ElideRight
                    font.pixelSize: Style.subLinePixelSize
                    color: Style.currentUserHeaderTextColor
                }
            }
        }

        Image {
            objectName: "currentAccountCaret"
            visible: root.indicator === null
            Layout.alignment: Qt.AlignVCenter
            Layout.rightMargin: Style.accountIconsMenuMargin
            Layout.preferredWidth: Style.accountAvatarStateIndicatorSize
            Layout.preferredHeight: Style.accountAvatarStateIndicatorSize
            sourceSize: Qt.size(width, height)
            source: "image://svgimage-custom-color/caret-down.svg/" + root.palette.windowText
            Accessible.role: Accessible.PopupMenu
            Accessible.name: qsTr("Account switcher and settings menu")
        }
    }

    background: Rectangle {
        color: root.down || root.hovered ? Qt.darker(root.palette.button, 1.1) : root.palette.button
    }
}
