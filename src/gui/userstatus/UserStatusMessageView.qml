import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient 1.0
import "qrc:/qml/src/gui/qmlcontrols"

// The tray's status page: the status message with emoji and clear-after time.
ColumnLayout {
    id: root

    property var userStatusSelectorModel: null
    readonly property bool loaded: userStatusSelectorModel !== null && userStatusSelectorModel.userStatusLoaded

    signal finished()

    spacing: Style.standardSpacing

    Label {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: qsTr("Status message")
        font.bold: true
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 0

        AbstractButton {
            id: emojiButton
            objectName: "drawerEmojiButton"
            Layout.preferredWidth: messageField.height
            Layout.preferredHeight: messageField.height
            enabled: root.loaded
            hoverEnabled: true
            checkable: true
            contentItem: Text {
                text: root.userStatusSelectorModel && root.userStatusSelectorModel.userStatusEmoji !== "" ? root.userStatusSelectorModel.userStatusEmoji : "😀"
                opacity: root.userStatusSelectorModel && root.userStatusSelectorModel.userStatusEmoji !== "" ? 1 : 0.7
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: Style.slightlyRoundedButtonRadius
                color: "transparent"
                border.width: Style.normalBorderWidth
                border.color: emojiButton.hovered || emojiButton.checked || emojiDialog.visible ? Style.accentColor : Style.wizardRowBorder
            }
            onClicked: emojiDialog.open()
        }

        BVContextMenuTextField {
            id: messageField
            objectName: "drawerMessageField"
            Layout.fillWidth: true
            placeholderText: qsTr("What is your status?")
            text: root.userStatusSelectorModel ? root.userStatusSelectorModel.userStatusMessage : ""
            enabled: root.loaded
            onEditingFinished: {
                if (root.loaded) {
                    root.userStatusSelectorModel.userStatusMessage = text
                }
            }
        }
    }

    Popup {
        id: emojiDialog
        anchors.centerIn: Overlay.overlay
        padding: 0
        margins: 0
        onClosed: emojiButton.checked = false

        EmojiPicker {
            id: emojiPicker
            onChosen: function(emoji) {
                if (root.loaded) {
                    root.userStatusSelectorModel.userStatusEmoji = emoji
                }
                emojiDialog.close()
            }
        }
    }

    ScrollView {
        Layout.fillWidth: true
        Layout.fillHeight: true
        clip: true
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ListView {
            model: root.userStatusSelectorModel ? root.userStatusSelectorModel.predefinedStatuses : []
            delegate: PredefinedStatusButton {
                width: ListView.view.width
                emojiWidth: emojiButton.width
                internalSpacing: Style.standardSpacing + emojiButton.rightPadding + emojiButton.leftPadding
                emoji: modelData.icon
                statusText: modelData.message
                clearAtText: root.userStatusSelectorModel.clearAtReadable(modelData)
                enabled: root.loaded
                onClicked: {
                    if (root.loaded) {
                        root.userStatusSelectorModel.setPredefinedStatus(modelData)
                    }
                }
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: Style.smallSpacing

        Label {
            text: qsTr("Clear status message after")
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        ComboBox {
            objectName: "drawerClearAfterCombo"
            Layout.fillWidth: true
            model: root.userStatusSelectorModel ? root.userStatusSelectorModel.clearStageTypes : []
            textRole: "display"
            valueRole: "clearStageType"
            displayText: root.userStatusSelectorModel ? root.userStatusSelectorModel.clearAtDisplayString : ""
            enabled: root.loaded
            onActivated: {
                if (root.loaded) {
                    root.userStatusSelectorModel.setClearAt(currentValue)
                }
            }
        }
    }

    ErrorBox {
        objectName: "drawerErrorBox"
        Layout.fillWidth: true
        visible: root.userStatusSelectorModel !== null && root.userStatusSelectorModel.errorMessage !== ""
        text: root.userStatusSelectorModel ? qsTr("Error: ") + root.userStatusSelectorModel.errorMessage : ""
    }

    RowLayout {
        Layout.fillWidth: true

        Button {
            objectName: "drawerCancelButton"
            text: qsTr("Cancel")
            onClicked: root.finished()
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "drawerClearButton"
            text: qsTr("Clear")
            enabled: root.loaded
            onClicked: root.userStatusSelectorModel.clearUserStatus()
        }
        Button {
            objectName: "drawerApplyButton"
            text: qsTr("Apply")
            enabled: root.loaded
            focusPolicy: Qt.StrongFocus
            onClicked: root.userStatusSelectorModel.setUserStatus()
        }
    }
}
