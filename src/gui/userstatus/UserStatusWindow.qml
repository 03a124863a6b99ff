import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient 1.0
import "qrc:/qml/src/gui/qmlcontrols"

// The user's online status and status message, in a window of its own.
WizardStyledWindow {
    id: window

    property int userIndex: -1
    readonly property alias statusModel: userStatusModel

    title: qsTr("Online status")
    width: Style.userStatusWindowWidth
    height: Style.userStatusWindowHeight
    minimumWidth: Style.wizardStandaloneWindowMinimumWidth
    minimumHeight: Style.userStatusWindowMinimumHeight

    UserStatusSelectorModel {
        id: userStatusModel
        objectName: "userStatusModel"
        finishOnOnlineStatusSet: false
        onFinished: window.close()
    }

    Binding {
        target: userStatusModel
        property: "userIndex"
        value: window.userIndex
        when: window.userIndex >= 0
    }

    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: window.close()
    }

    readonly property bool loaded: userStatusModel.userStatusLoaded

    function isOnline(value) {
        return loaded && (userStatusModel.onlineStatus === value
                          || (value === UserStatus.Invisible && userStatusModel.onlineStatus === UserStatus.Offline))
    }
    function chooseOnline(value) {
        if (loaded && userStatusModel.onlineStatus !== value) {
            userStatusModel.onlineStatus = value
        }
    }

    WizardDialogFrame {
        anchors.fill: parent

        ColumnLayout {
            anchors.fill: parent
            spacing: 8

            UserStatusWindowStatusRow {
                objectName: "statusOnline"
                Layout.fillWidth: true
                text: qsTr("Online")
                iconSource: userStatusModel.onlineIcon
                enabled: window.loaded
                selected: window.isOnline(UserStatus.Online)
                onClicked: window.chooseOnline(UserStatus.Online)
            }
            UserStatusWindowStatusRow {
                objectName: "statusAway"
                Layout.fillWidth: true
                text: qsTr("Away")
                iconSource: userStatusModel.awayIcon
                enabled: window.loaded
                selected: window.isOnline(UserStatus.Away)
                onClicked: window.chooseOnline(UserStatus.Away)
            }
            UserStatusWindowStatusRow {
                objectName: "statusBusy"
                Layout.fillWidth: true
                visible: userStatusModel.busyStatusSupported
                text: qsTr("Busy")
                iconSource: userStatusModel.busyIcon
                enabled: window.loaded
                selected: window.isOnline(UserStatus.Busy)
                onClicked: window.chooseOnline(UserStatus.Busy)
            }
            UserStatusWindowStatusRow {
                objectName: "statusDoNotDisturb"
                Layout.fillWidth: true
                text: qsTr("Do not disturb")
                secondaryText: qsTr("Mute all notifications")
                iconSource: userStatusModel.dndIcon
                enabled: window.loaded
                selected: window.isOnline(UserStatus.DoNotDisturb)
                onClicked: window.chooseOnline(UserStatus.DoNotDisturb)
            }
            UserStatusWindowStatusRow {
                objectName: "statusInvisible"
                Layout.fillWidth: true
                text: qsTr("Invisible")
                secondaryText: qsTr("Appear offline")
                iconSource: userStatusModel.invisibleIcon
                enabled: window.loaded
                selected: window.isOnline(UserStatus.Invisible)
                onClicked: window.chooseOnline(UserStatus.Invisible)
            }

            Label {
                Layout.fillWidth: true
                Layout.topMargin: 8
                horizontalAlignment: Text.AlignHCenter
                text: qsTr("Status message")
                font.weight: Font.DemiBold
                font.pixelSize: Style.pixelSize + 6
                color: Style.wizardPrimaryText
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                Button {
                    id: emojiButton
                    objectName: "emojiButton"
                    Layout.preferredWidth: Style.standardPrimaryButtonHeight
                    Layout.preferredHeight: Style.standardPrimaryButtonHeight
                    enabled: window.loaded
                    hoverEnabled: true
                    Accessible.name: qsTr("Choose emoji")
                    contentItem: Text {
                        text: userStatusModel.userStatusEmoji === "" ? "😀" : userStatusModel.userStatusEmoji
                        opacity: userStatusModel.userStatusEmoji === "" ? 0.7 : 1
                        textFormat: Text.PlainText
                        font.pixelSize: Style.pixelSize + 4
                        font.family: "Noto Color Emoji"
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: Style.mediumRoundedButtonRadius
                        color: Style.wizardFieldBackground
                        border.width: emojiButton.hovered || emojiPopup.opened ? 2 : 1
                        border.color: emojiButton.hovered || emojiPopup.opened ? Style.bvBlue : Style.wizardRowBorder
                    }
                    onClicked: emojiPopup.open()
                }

                WizardTextField {
                    id: messageField
                    objectName: "statusMessageField"
                    Layout.fillWidth: true
                    enabled: window.loaded
                    placeholderText: qsTr("What is your status?")
                    Component.onCompleted: text = userStatusModel.userStatusMessage
                    onEditingFinished: {
                        if (window.loaded) {
                            userStatusModel.userStatusMessage = text
                        }
                    }
                }
            }

            ScrollView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                ColumnLayout {
                    width: parent.width
                    spacing: 2

                    Repeater {
                        model: userStatusModel.predefinedStatuses
                        delegate: UserStatusWindowPredefinedStatusRow {
                            objectName: "predefinedStatus" + index
                            Layout.fillWidth: true
                            emoji: modelData.icon
                            statusText: modelData.message
                            clearAtText: userStatusModel.clearAtReadable(modelData)
                            selected: userStatusModel.userStatusMessage === modelData.message
                                      && userStatusModel.userStatusEmoji === modelData.icon
                            enabled: window.loaded
                            onClicked: {
                                userStatusModel.setPredefinedStatus(modelData)
                                messageField.text = userStatusModel.userStatusMessage
                            }
                        }
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                Label {
                    text: qsTr("Clear status after")
                    color: Style.wizardPrimaryText
                }

                ComboBox {
                    id: clearCombo
                    objectName: "clearAfterCombo"
                    Layout.fillWidth: true
                    Accessible.name: qsTr("Clear status after")
                    model: userStatusModel.clearStageTypes
                    textRole: "display"
                    valueRole: "clearStageType"
                    displayText: userStatusModel.clearAtDisplayString
                    enabled: window.loaded
                    onActivated: userStatusModel.setClearAt(currentValue)
                }
            }

            ErrorBox {
                objectName: "errorBox"
                Layout.fillWidth: true
                visible: userStatusModel.errorMessage !== ""
                Layout.preferredHeight: visible ? implicitHeight : 0
                text: userStatusModel.errorMessage
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 4

                WizardButton {
                    objectName: "clearStatusButton"
                    text: qsTr("Clear status message")
                    enabled: window.loaded
                    onClicked: userStatusModel.clearUserStatus()
                }

                Item { Layout.fillWidth: true }

                WizardButton {
                    objectName: "setStatusButton"
                    primary: true
                    text: qsTr("Set status message")
                    enabled: window.loaded
                    onClicked: {
                        if (!window.loaded) {
                            return
                        }
                        if (messageField.text !== userStatusModel.userStatusMessage) {
                            userStatusModel.userStatusMessage = messageField.text
                        }
                        userStatusModel.setUserStatus()
                    }
                }
            }
        }
    }

    Connections {
        target: userStatusModel
        function onUserStatusChanged() {
            if (!(messageField.activeFocus && window.loaded)) {
                messageField.text = userStatusModel.userStatusMessage
            }
        }
    }

    Popup {
        id: emojiPopup
        objectName: "emojiPopup"
        width: 420
        height: 360
        anchors.centerIn: Overlay.overlay
        modal: false
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        padding: 4
        background: Rectangle {
            color: Style.wizardWindowBackground
            border.color: Style.wizardRowBorder
            radius: Style.mediumRoundedButtonRadius
        }

        EmojiPicker {
            objectName: "emojiPicker"
            anchors.fill: parent
            showSearch: true
            visibleRows: 10
            onChosen: function(emoji) {
                if (window.loaded) {
                    userStatusModel.userStatusEmoji = emoji
                }
                emojiPopup.close()
            }
        }
    }
}
