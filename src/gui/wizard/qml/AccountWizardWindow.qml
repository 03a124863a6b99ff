import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient
import "qrc:/qml/src/gui/qmlcontrols"

// The account wizard: four pages that follow the controller's step, a footer
// of buttons and the dialogs the controller asks for.
ApplicationWindow {
    id: window
    objectName: "accountWizardWindow"

    property var controller
    property bool controllerFinished: false
    readonly property int compactHeight: 420
    readonly property int syncOptionsHeight: 520
    readonly property int step: controller ? controller.currentStep : AccountWizardController.ServerStep

    function defaultHeightForCurrentStep() {
        return step === AccountWizardController.SyncOptionsStep ? syncOptionsHeight : compactHeight
    }

    width: 600
    minimumWidth: 600
    height: compactHeight
    minimumHeight: compactHeight
    // The display name: an empty title showed the technical one.
    title: Systray.windowTitle
    flags: Qt.Window | Qt.CustomizeWindowHint | Qt.WindowTitleHint | Qt.WindowSystemMenuHint
           | Qt.WindowMinimizeButtonHint | Qt.WindowCloseButtonHint
    color: Style.wizardWindowBackground
    background: Rectangle { color: Style.wizardWindowBackground }
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    palette.window: Style.wizardWindowBackground
    palette.base: Style.wizardFieldBackground
    palette.button: Style.wizardFieldBackground
    palette.mid: Style.wizardDisabledText
    palette.placeholderText: Style.wizardPlaceholderText
    palette.windowText: Style.wizardPrimaryText
    palette.text: Style.wizardPrimaryText
    palette.buttonText: Style.wizardPrimaryText
    palette.disabled.windowText: Style.wizardDisabledText
    palette.disabled.text: Style.wizardDisabledText
    palette.disabled.buttonText: Style.wizardDisabledText

    Component.onCompleted: {
        height = defaultHeightForCurrentStep()
        if (controller && controller.startLoginFlowAutomatically) {
            Qt.callLater(controller.submitServerUrl)
        }
    }

    onClosing: function(close) {
        if (!controllerFinished && controller) {
            controller.cancel()
        }
    }

    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: window.controller.cancel()
    }

    Connections {
        target: window.controller
        function onFinished(result) {
            window.controllerFinished = true
            // Later: the launcher takes the result first (QML handlers run before it).
            Qt.callLater(window.close)
        }
        function onAdvancedOptionsRequested() { advancedOptionsDialog.open() }
        function onProxySettingsRequested() { proxySettingsDialog.open() }
        function onClientCertificateDialogRequested() { clientCertificateDialog.open() }
        function onSecureConnectionFailed(host, retryHttpOnly) {
            secureConnectionDialog.host = host
            secureConnectionDialog.retryHttpOnly = retryHttpOnly
            secureConnectionDialog.open()
        }
        function onCurrentStepChanged() { window.height = window.defaultHeightForCurrentStep() }
    }

    ColumnLayout {
        id: frame
        anchors.fill: parent
        spacing: 0

        Loader {
            id: pageLoader
            objectName: "wizardPageLoader"
            clip: true
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: window.step === AccountWizardController.BrowserAuthStep ? browserAuthPage
                           : window.step === AccountWizardController.BasicAuthStep ? basicAuthPage
                           : window.step === AccountWizardController.SyncOptionsStep ? syncOptionsPage
                           : serverPage
        }

            Item {
                // The footer row keeps the window's margins around its buttons.
                Layout.fillWidth: true
                Layout.preferredHeight: Style.wizardFooterButtonHeight + Style.wizardWindowMargin
                visible: window.step !== AccountWizardController.ServerStep
                         || footerServerRow.visible

                RowLayout {
                    id: footerRow
                    objectName: "wizardFooter"
                    anchors.fill: parent
                    anchors.leftMargin: Style.wizardWindowMargin
                    anchors.rightMargin: Style.wizardWindowMargin
                    anchors.bottomMargin: Style.wizardWindowMargin
                    spacing: Style.wizardFooterSpacing

                    readonly property bool cancelStep: window.step === AccountWizardController.BrowserAuthStep
                                                       || window.step === AccountWizardController.SyncOptionsStep

                    WizardButton {
                        objectName: "footerBackButton"
                        text: footerRow.cancelStep ? qsTr("Cancel") : qsTr("Back")
                        visible: window.step !== AccountWizardController.ServerStep
                                 && !(window.step === AccountWizardController.BasicAuthStep && !window.controller.serverUrlEditable)
                        enabled: !window.controller.busy
                        Layout.fillWidth: footerRow.cancelStep || window.step === AccountWizardController.BasicAuthStep
                        Layout.preferredWidth: 1
                        onClicked: footerRow.cancelStep ? window.controller.cancel() : window.controller.goBack()
                    }
                    WizardButton {
                        objectName: "setUpLaterButton"
                        text: qsTr("Set up later")
                        visible: window.step === AccountWizardController.SyncOptionsStep
                        enabled: !window.controller.busy
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        onClicked: window.controller.skipFolderConfiguration()
                    }
                    WizardButton {
                        objectName: "advancedButton"
                        text: qsTr("Advanced")
                        visible: window.step === AccountWizardController.SyncOptionsStep && window.controller.hasAdvancedOptions
                        enabled: !window.controller.busy
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        onClicked: window.controller.openAdvancedOptions()
                    }
                    RowLayout {
                        id: footerServerRow
                        visible: window.step === AccountWizardController.ServerStep
                        spacing: Style.wizardFooterSpacing
                        Layout.fillWidth: true

                        WizardButton {
                            objectName: "signUpButton"
                            text: qsTr("Sign up")
                            textSuffix: "\u2197"
                            enabled: !window.controller.busy
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            onClicked: window.controller.openSignup()
                        }
                        WizardButton {
                            objectName: "selfHostButton"
                            text: qsTr("Self-host")
                            textSuffix: "\u2197"
                            enabled: !window.controller.busy
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            onClicked: window.controller.openSelfHostedServerGuide()
                        }
                        Button {
                            id: proxyButton
                            objectName: "proxySettingsButton"
                            text: qsTr("Proxy settings")
                            flat: true
                            visible: window.controller.proxySettingsAvailable
                            enabled: !window.controller.busy
                            font.pixelSize: Style.pixelSize + 3
                            font.weight: Font.Medium
                            Layout.preferredHeight: Style.wizardFooterButtonHeight
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            HoverHandler { cursorShape: Qt.PointingHandCursor }
                            onClicked: window.controller.openProxySettings()
                        }
                    }
                    Item {
                        visible: window.step === AccountWizardController.CompletedStep
                        Layout.fillWidth: true
                    }
                    WizardButton {
                        objectName: "copyLinkButton"
                        text: qsTr("Copy link")
                        iconSource: "image://svgimage-custom-color/copy.svg/" + palette.buttonText
                        iconBeforeText: true
                        visible: window.step === AccountWizardController.BrowserAuthStep
                        enabled: !window.controller.busy && window.controller.loginUrl.toString() !== ""
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        onClicked: window.controller.copyLoginLink()
                    }
                    WizardButton {
                        objectName: "footerPrimaryButton"
                        primary: true
                        text: window.step === AccountWizardController.BrowserAuthStep ? qsTr("Open")
                            : window.step === AccountWizardController.BasicAuthStep ? qsTr("Connect")
                            : window.step === AccountWizardController.SyncOptionsStep ? qsTr("Done")
                            : qsTr("Log in")
                        textSuffix: window.step === AccountWizardController.BrowserAuthStep ? "\u2197" : ""
                        visible: window.step !== AccountWizardController.ServerStep
                        enabled: !window.controller.busy
                                 && (window.step !== AccountWizardController.SyncOptionsStep || window.controller.canFinish)
                                 && (window.step !== AccountWizardController.BasicAuthStep || window.controller.basicAuthValid)
                        Layout.fillWidth: window.step === AccountWizardController.BrowserAuthStep
                                          || window.step === AccountWizardController.BasicAuthStep
                                          || window.step === AccountWizardController.SyncOptionsStep
                        Layout.preferredWidth: 1
                        onClicked: {
                            if (window.step === AccountWizardController.BrowserAuthStep) {
                                window.controller.openBrowserLogin()
                            } else if (window.step === AccountWizardController.BasicAuthStep) {
                                window.controller.submitBasicAuth()
                            } else if (window.step === AccountWizardController.SyncOptionsStep) {
                                window.controller.finish()
                            } else {
                                window.controller.submitServerUrl()
                            }
                        }
                    }
                }
            }
    }

    Component { id: serverPage; ServerPage { controller: window.controller } }
    Component { id: browserAuthPage; BrowserAuthPage { controller: window.controller } }
    Component { id: basicAuthPage; BasicAuthPage { controller: window.controller } }
    Component { id: syncOptionsPage; SyncOptionsPage { controller: window.controller } }

    AdvancedOptionsDialog {
        id: advancedOptionsDialog
        controller: window.controller
        x: Math.round((window.width - width) / 2)
        y: Math.round((window.height - height) / 2)
    }

    ProxySettingsDialog {
        id: proxySettingsDialog
        controller: window.controller
        x: Math.round((window.width - width) / 2)
        y: Math.round((window.height - height) / 2)
    }

    ClientCertificateDialog {
        id: clientCertificateDialog
        controller: window.controller
        x: Math.round((window.width - width) / 2)
        y: Math.round((window.height - height) / 2)
    }

    Popup {
        id: secureConnectionDialog
        objectName: "secureConnectionDialog"

        property string host: ""
        property bool retryHttpOnly: false

        modal: true
        width: Style.wizardDialogMaximumWidth
        padding: Style.wizardWindowMargin
        x: Math.round((window.width - width) / 2)
        y: Math.round((window.height - height) / 2)
        background: Rectangle {
            radius: Style.wizardDialogRadius
            color: Style.wizardWindowBackground
            border.width: 1
            border.color: Style.wizardRowBorder
        }

        contentItem: ColumnLayout {
            spacing: 14
            Accessible.name: qsTr("Secure connection failed")

            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: qsTr("Connect to %1?").arg(secureConnectionDialog.host)
                font.pixelSize: Style.pixelSize + 8
                font.bold: true
                color: Style.wizardPrimaryText
                wrapMode: Text.Wrap
            }
            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: secureConnectionDialog.retryHttpOnly
                      ? qsTr("The secure connection failed. You can retry without encryption, or add a client certificate and try again.")
                      : qsTr("The secure connection failed. You can add a client certificate and try again.")
                font.pixelSize: Style.pixelSize + 2
                color: Style.wizardSecondaryText
                wrapMode: Text.Wrap
            }
            ColumnLayout {
                id: secureButtons
                readonly property real buttonWidth: Math.min(secureConnectionDialog.availableWidth,
                    Math.max(cancelSecure.implicitWidth, withoutTls.implicitWidth, useCertificate.implicitWidth))
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                spacing: 8

                WizardButton {
                    id: cancelSecure
                    objectName: "secureCancelButton"
                    primary: true
                    text: qsTr("Cancel")
                    Layout.preferredWidth: secureButtons.buttonWidth
                    onClicked: secureConnectionDialog.close()
                }
                WizardButton {
                    id: withoutTls
                    objectName: "connectWithoutTlsButton"
                    text: qsTr("Connect without TLS")
                    visible: secureConnectionDialog.retryHttpOnly
                    Layout.preferredWidth: secureButtons.buttonWidth
                    onClicked: {
                        secureConnectionDialog.close()
                        window.controller.retrySecureConnectionWithoutTls()
                    }
                }
                WizardButton {
                    id: useCertificate
                    objectName: "useClientCertificateButton"
                    text: qsTr("Use client certificate")
                    Layout.preferredWidth: secureButtons.buttonWidth
                    onClicked: {
                        secureConnectionDialog.close()
                        window.controller.useClientCertificateForSecureConnection()
                    }
                }
            }
        }
    }
}
