import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// A PKCS#12 client certificate for the secure connection.
Popup {
    id: dialog
    objectName: "clientCertificateDialog"
    required property var controller

    modal: true
    width: 420
    padding: 24
    background: Rectangle {
        radius: 12
        color: Style.wizardWindowBackground
        border.width: 1
        border.color: Style.wizardRowBorder
    }

    contentItem: ColumnLayout {
        Accessible.name: qsTr("Client certificate")
        spacing: 10

        EnforcedPlainTextLabel {
            text: qsTr("Client certificate")
            font.pixelSize: Style.pixelSize + 6
            font.bold: true
            color: Style.wizardPrimaryText
        }
        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            text: qsTr("Select a PKCS#12 certificate file and enter its password.")
            color: Style.wizardSecondaryText
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            WizardTextField {
                Layout.fillWidth: true
                readOnly: true
                text: dialog.controller.clientCertificatePath
                placeholderText: qsTr("Certificate file")
            }
            WizardButton {
                objectName: "chooseCertificateButton"
                text: qsTr("Choose")
                onClicked: dialog.controller.chooseClientCertificate()
            }
        }
        WizardTextField {
            objectName: "certificatePasswordField"
            Layout.fillWidth: true
            echoMode: TextInput.Password
            placeholderText: qsTr("Certificate password")
            text: dialog.controller.clientCertificatePassword
            onTextEdited: dialog.controller.clientCertificatePassword = text
        }
        EnforcedPlainTextLabel {
            objectName: "certificateError"
            Layout.fillWidth: true
            visible: text !== ""
            text: dialog.controller.clientCertificateError
            color: Style.wizardErrorText
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            WizardButton {
                text: qsTr("Cancel")
                onClicked: {
                    dialog.controller.clearClientCertificateInput()
                    dialog.close()
                }
            }
            WizardButton {
                objectName: "certificateConnectButton"
                primary: true
                text: qsTr("Connect")
                enabled: dialog.controller.clientCertificateValid
                onClicked: if (dialog.controller.submitClientCertificate()) dialog.close()
            }
        }
    }
}
