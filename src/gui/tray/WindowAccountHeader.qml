import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import "qrc:/qml/src/gui/tray"

// A window heading at the left and the account it is about at the right.
RowLayout {
    id: root

    property string title: ""
    property var user: null

    spacing: Style.standardSpacing

    EnforcedPlainTextLabel {
        objectName: "windowTitle"
        Layout.fillWidth: true
        text: root.title
        font.pixelSize: Style.wizardHeaderTitleFontPixelSize
        font.weight: Font.DemiBold
        elide: Text.ElideRight
    }

    Rectangle {
        visible: root.user !== null
        Layout.preferredWidth: Style.wizardHeaderAvatarSize
        Layout.preferredHeight: Style.wizardHeaderAvatarSize
        radius: width / 2
        color: Style.wizardRowBorder

        Image {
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

    ColumnLayout {
        visible: root.user !== null
        spacing: 0
        Layout.preferredWidth: Math.max(accountName.implicitWidth, accountServer.implicitWidth)
        Layout.maximumWidth: Math.max(0, root.width * 0.55 - Style.wizardHeaderAvatarSize - root.spacing)

        EnforcedPlainTextLabel {
            id: accountName
            objectName: "accountName"
            Layout.fillWidth: true
            text: root.user ? root.user.name : ""
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }

        EnforcedPlainTextLabel {
            id: accountServer
            objectName: "accountServer"
            Layout.fillWidth: true
            text: root.user ? root.user.server : ""
            elide: Text.ElideRight
        }
    }
}
