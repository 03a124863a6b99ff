import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// The proxy of the wizard's requests; edits a draft applied on "Done".
Popup {
    id: dialog
    objectName: "proxySettingsDialog"
    required property var controller

    property int draftMode: 0
    property int draftType: 0
    property string draftHost: ""
    property int draftPort: 8080
    property bool draftAuthRequired: false
    property string draftUser: ""
    property string draftPassword: ""
    readonly property bool draftValid: !(draftMode === 2 && (draftHost === ""
                                         || (draftAuthRequired && (draftUser === "" || draftPassword === ""))))

    modal: true
    width: 420
    padding: 24
    background: Rectangle {
        radius: 12
        color: Style.wizardWindowBackground
        border.width: 1
        border.color: Style.wizardRowBorder
    }
    Behavior on implicitHeight { NumberAnimation { duration: 160; easing.type: Easing.OutCubic } }

    onAboutToShow: {
        draftMode = controller.proxyMode
        draftType = controller.manualProxyType
        draftHost = controller.proxyHost
        draftPort = controller.proxyPort
        draftAuthRequired = controller.proxyAuthenticationRequired
        draftUser = controller.proxyUser
        draftPassword = controller.proxyPassword
    }

    contentItem: ColumnLayout {
        Accessible.name: qsTr("Proxy settings")
        spacing: 8

        EnforcedPlainTextLabel {
            text: qsTr("Proxy settings")
            font.pixelSize: Style.pixelSize + 6
            font.bold: true
            color: Style.wizardPrimaryText
        }
        RadioButton {
            objectName: "noProxyButton"
            text: qsTr("No proxy")
            checked: dialog.draftMode === 0
            onClicked: dialog.draftMode = 0
        }
        RadioButton {
            objectName: "systemProxyButton"
            text: qsTr("Use system proxy")
            checked: dialog.draftMode === 1
            onClicked: dialog.draftMode = 1
        }
        RadioButton {
            objectName: "manualProxyButton"
            text: qsTr("Manually specify proxy")
            checked: dialog.draftMode === 2
            onClicked: dialog.draftMode = 2
        }
        ColumnLayout {
            visible: dialog.draftMode === 2
            Layout.fillWidth: true
            spacing: 8

            ComboBox {
                Layout.fillWidth: true
                model: [qsTr("HTTP(S) proxy"), qsTr("SOCKS5 proxy")]
                currentIndex: dialog.draftType
                Accessible.name: qsTr("Proxy type")
                onActivated: function(index) { dialog.draftType = index }
            }
            RowLayout {
                Layout.fillWidth: true
                WizardTextField {
                    objectName: "proxyHostField"
                    Layout.fillWidth: true
                    placeholderText: qsTr("Hostname of proxy server")
                    text: dialog.draftHost
                    onTextEdited: dialog.draftHost = text
                }
                SpinBox {
                    objectName: "proxyPortSpinBox"
                    Layout.preferredWidth: 110
                    from: 1
                    to: 65535
                    editable: true
                    value: dialog.draftPort
                    Accessible.name: qsTr("Proxy port")
                    onValueModified: dialog.draftPort = value
                }
            }
            CheckBox {
                text: qsTr("Proxy server requires authentication")
                checked: dialog.draftAuthRequired
                onToggled: dialog.draftAuthRequired = checked
            }
            WizardTextField {
                Layout.fillWidth: true
                visible: dialog.draftAuthRequired
                placeholderText: qsTr("Username for proxy server")
                text: dialog.draftUser
                onTextEdited: dialog.draftUser = text
            }
            WizardTextField {
                Layout.fillWidth: true
                visible: dialog.draftAuthRequired
                echoMode: TextInput.Password
                placeholderText: qsTr("Password for proxy server")
                text: dialog.draftPassword
                onTextEdited: dialog.draftPassword = text
            }
        }
        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            visible: dialog.draftMode === 2 && dialog.controller.showProxyLocalhostWarning
            text: qsTr("Note: proxy settings have no effects for accounts on localhost")
            color: Style.wizardSecondaryText
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            WizardButton {
                objectName: "proxyCancelButton"
                text: qsTr("Cancel")
                onClicked: dialog.close()
            }
            WizardButton {
                objectName: "proxyDoneButton"
                primary: true
                text: qsTr("Done")
                enabled: dialog.draftValid
                onClicked: {
                    dialog.controller.proxyMode = dialog.draftMode
                    if (dialog.draftMode === 2) {
                        dialog.controller.manualProxyType = dialog.draftType
                    }
                    dialog.controller.proxyHost = dialog.draftHost
                    dialog.controller.proxyPort = dialog.draftPort
                    dialog.controller.proxyAuthenticationRequired = dialog.draftAuthRequired
                    dialog.controller.proxyUser = dialog.draftUser
                    dialog.controller.proxyPassword = dialog.draftPassword
                    dialog.close()
                }
            }
        }
    }
}
