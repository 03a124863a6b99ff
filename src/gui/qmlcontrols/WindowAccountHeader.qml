import QtQuick
import QtQuick.Controls
import Style

// A window heading at the left and the account it is about at the right.
Item {
    id: root

    property string title: ""
    property var user: null

    readonly property int spacing: Style.standardSpacing
    // The account's lines take at most 55 % of the header less the avatar.
    readonly property real accountColumnWidth: Math.min(Math.ceil(Math.max(nameMetrics.advanceWidth(accountName.text),
                                                                            serverMetrics.advanceWidth(accountServer.text))) + 2,
                                                         Math.max(0, width * 0.55 - Style.wizardHeaderAvatarSize - spacing))

    implicitHeight: Math.max(windowTitle.implicitHeight, Style.wizardHeaderAvatarSize, accountColumn.implicitHeight)

    FontMetrics {
        id: nameMetrics
        font: accountName.font
    }

    FontMetrics {
        id: serverMetrics
        font: accountServer.font
    }

    EnforcedPlainTextLabel {
        id: windowTitle
        objectName: "windowTitle"
        anchors.left: parent.left
        anchors.right: root.user !== null ? avatar.left : parent.right
        anchors.rightMargin: root.spacing
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        font.pixelSize: Style.wizardHeaderTitleFontPixelSize
        font.weight: Font.DemiBold
        elide: Text.ElideRight
    }

    Rectangle {
        id: avatar
        visible: root.user !== null
        anchors.right: accountColumn.left
        anchors.rightMargin: root.spacing
        anchors.verticalCenter: parent.verticalCenter
        width: Style.wizardHeaderAvatarSize
        height: Style.wizardHeaderAvatarSize
        radius: width / 2
        color: Style.wizardRowBorder

        Image {
            objectName: "accountAvatar"
            anchors.fill: parent
            source: root.user && root.user.avatar ? root.user.avatar : ""
            sourceSize.width: width
            sourceSize.height: height
            visible: source != ""
        }

        EnforcedPlainTextLabel {
            anchors.centerIn: parent
            visible: !(root.user && root.user.avatar)
            text: root.user && root.user.name ? root.user.name.charAt(0).toUpperCase() : ""
            font.weight: Font.DemiBold
        }
    }

    Column {
        id: accountColumn
        visible: root.user !== null
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: root.user !== null ? root.accountColumnWidth : 0

        EnforcedPlainTextLabel {
            id: accountName
            objectName: "accountName"
            width: parent.width
            text: root.user ? root.user.name : ""
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }

        EnforcedPlainTextLabel {
            id: accountServer
            objectName: "accountServer"
            width: parent.width
            text: root.user ? root.user.server : ""
            elide: Text.ElideRight
        }
    }
}
