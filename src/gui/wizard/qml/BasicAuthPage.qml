import QtQuick
import QtQuick.Layouts
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// User name and password, or the password of a public share link.
Item {
    id: page
    objectName: "basicAuthPage"
    required property var controller

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 12

        Image {
            visible: !page.controller.serverUrlEditable && status === Image.Ready
            source: "qrc:/client/theme/halvik/halvik-logo-horizontal.png"
            sourceSize.width: 850
            sourceSize.height: 156
            fillMode: Image.PreserveAspectFit
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 360
            Layout.preferredHeight: 66
            Accessible.name: "HALVIK"
        }
        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            text: page.controller.publicShareSetup ? qsTr("Connect public share")
                : page.controller.serverUrlEditable ? qsTr("Enter credentials") : qsTr("Sign in to Halvik Zizir")
            font.pixelSize: Style.pixelSize + 8
            font.bold: true
            color: Style.wizardPrimaryText
            wrapMode: Text.Wrap
        }
        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            text: page.controller.publicShareSetup ? qsTr("Enter the share password if the link is password protected.")
                : page.controller.serverUrlEditable ? qsTr("Enter the username and password for this server.")
                : qsTr("Use your existing Halvik Zizir username and password.")
            font.pixelSize: Style.pixelSize + 2
            color: Style.wizardSecondaryText
            wrapMode: Text.Wrap
        }
        WizardTextField {
            objectName: "basicAuthUserField"
            Layout.fillWidth: true
            Layout.topMargin: 10
            placeholderText: qsTr("Username")
            Accessible.name: placeholderText
            text: page.controller.basicAuthUser
            enabled: !page.controller.busy
            onTextEdited: page.controller.basicAuthUser = text
            onAccepted: page.controller.submitBasicAuth()
        }
        WizardTextField {
            objectName: "basicAuthPasswordField"
            Layout.fillWidth: true
            placeholderText: qsTr("Password")
            Accessible.name: placeholderText
            echoMode: TextInput.Password
            text: page.controller.basicAuthPassword
            enabled: !page.controller.busy
            onTextEdited: page.controller.basicAuthPassword = text
            onAccepted: page.controller.submitBasicAuth()
        }
        WizardErrorAndProgress {
            Layout.fillWidth: true
            controller: page.controller
        }
        Item { Layout.fillHeight: true }
    }
}
