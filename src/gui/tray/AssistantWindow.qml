import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient
import "qrc:/qml/src/gui/qmlcontrols"

// A conversation with the server's assistant for one account.
WizardStyledWindow {
    id: window

    property int userIndex: -1
    property var currentUser: null

    readonly property string headline: qsTr("Brimvale Assistant")
    readonly property bool hasAssistantConversation: currentUser !== null
        && (currentUser.assistantMessages.length > 0 || currentUser.assistantResponse !== "" || currentUser.assistantError !== "")
    readonly property bool inputEnabled: currentUser !== null && currentUser.isAssistantEnabled && currentUser.isConnected
        && !currentUser.assistantRequestInProgress

    // The display name: an empty title showed the technical one.
    title: Systray.windowTitle
    width: Style.assistantWindowWidth
    height: Style.assistantWindowHeight
    minimumWidth: Style.wizardStandaloneWindowMinimumWidth
    minimumHeight: Style.wizardStandaloneWindowMinimumHeight

    function submit() {
        const question = questionField.text.trim()
        if (question === "") {
            return
        }
        window.currentUser.submitAssistantQuestion(question)
        questionField.text = ""
    }

    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: window.close()
    }

    Connections {
        target: window.currentUser
        function onAssistantStateChanged() {
            if (!window.currentUser.isAssistantEnabled) {
                window.close()
            }
        }
    }

    WizardDialogFrame {
        anchors.fill: parent

        ColumnLayout {
            anchors.fill: parent
            spacing: Style.standardSpacing

            WindowAccountHeader {
                Layout.fillWidth: true
                title: window.headline
                user: window.currentUser
            }

            ListView {
                id: messageList
                objectName: "assistantMessages"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                spacing: Style.smallSpacing
                model: window.currentUser ? window.currentUser.assistantMessages : []
                onCountChanged: Qt.callLater(positionViewAtEnd)
                ScrollBar.vertical: ScrollBar {}

                delegate: Item {
                    id: messageRow
                    readonly property bool fromAssistant: modelData.role === "assistant"
                    width: ListView.view.width
                    height: bubble.height

                    Rectangle {
                        id: bubble
                        objectName: messageRow.fromAssistant ? "assistantBubble" : "userBubble"
                        readonly property real textWidth: Math.ceil(metrics.advanceWidth(modelData.text))
                        width: Math.min(messageRow.width * 0.78, Math.max(120, textWidth + 24))
                        height: messageText.implicitHeight + 20
                        radius: 10
                        anchors.left: messageRow.fromAssistant ? parent.left : undefined
                        anchors.right: messageRow.fromAssistant ? undefined : parent.right
                        anchors.leftMargin: 2
                        anchors.rightMargin: 2
                        color: messageRow.fromAssistant ? Style.wizardRowBackground : Style.bvBlue

                        FontMetrics {
                            id: metrics
                            font: messageText.font
                        }

                        TextEdit {
                            id: messageText
                            anchors.fill: parent
                            anchors.margins: 10
                            text: modelData.text
                            textFormat: TextEdit.MarkdownText
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                            color: messageRow.fromAssistant ? Style.wizardPrimaryText : "white"
                        }
                    }
                }
            }

            Label {
                objectName: "assistantResponse"
                Layout.fillWidth: true
                visible: window.currentUser !== null && window.currentUser.assistantResponse !== ""
                text: window.currentUser ? window.currentUser.assistantResponse : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Style.wizardDisabledText
            }

            ErrorBox {
                objectName: "assistantError"
                Layout.fillWidth: true
                visible: window.currentUser !== null && window.currentUser.assistantError !== ""
                text: window.currentUser ? window.currentUser.assistantError : ""
            }
        }

        footerData: [
            WizardTextField {
                id: questionField
                objectName: "assistantQuestionField"
                Layout.fillWidth: true
                placeholderText: qsTr("Ask Assistant\u00A0…")
                enabled: window.inputEnabled
                onAccepted: window.submit()
            },
            WizardButton {
                objectName: "newConversationButton"
                text: qsTr("New conversation")
                enabled: window.hasAssistantConversation
                onClicked: confirmDialog.open()
            },
            WizardButton {
                objectName: "sendButton"
                primary: true
                text: qsTr("Send")
                enabled: questionField.enabled && questionField.text.trim() !== ""
                onClicked: window.submit()
            }
        ]
    }

    Dialog {
        id: confirmDialog
        objectName: "newConversationDialog"
        anchors.centerIn: parent
        modal: true
        title: qsTr("Start new conversation?")

        Label {
            text: qsTr("This will clear the existing conversation.")
            wrapMode: Text.Wrap
        }

        footer: DialogButtonBox {
            Button {
                objectName: "confirmCancelButton"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "confirmNewConversationButton"
                text: qsTr("New conversation")
                highlighted: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }

        onAccepted: {
            window.currentUser.clearAssistantResponse()
            questionField.text = ""
            questionField.forceActiveFocus()
        }
    }
}
