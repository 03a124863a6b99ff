import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient
import "qrc:/qml/src/gui/qmlcontrols"

// The labels of one file for sensitivity, retention and legal hold: one combo
// box per label type, applied together.
ApplicationWindow {
    id: root

    required property string fileName
    required property string fileId
    required property var account
    property string lastError: ""

    function displayError(message) { lastError = message }
    function clearError() { lastError = "" }

    readonly property bool anyBusy: sensitivityModel.busy || retentionModel.busy || legalHoldModel.busy
    readonly property bool anyPendingChanges: sensitivityModel.hasPendingChanges || retentionModel.hasPendingChanges
                                              || legalHoldModel.hasPendingChanges

    title: qsTr("Apply labels")
    flags: Qt.Window | Qt.Dialog
    visible: true
    readonly property int margins: 24
    // The default size, grown to the content (and its margins) where that
    // needs more: an error line must not push the buttons out of the window.
    width: Math.max(Style.defaultWidthGovernanceLabelsDialog, minimumWidth)
    height: Math.max(Style.defaultHeightGovernanceLabelsDialog, minimumHeight)
    minimumWidth: content.implicitWidth + 2 * margins
    minimumHeight: content.implicitHeight + 2 * margins
    color: Style.wizardWindowBackground

    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    palette.window: Style.wizardWindowBackground
    palette.base: Style.wizardFieldBackground
    palette.button: Style.wizardFieldBackground
    palette.windowText: Style.wizardPrimaryText
    palette.text: Style.wizardPrimaryText
    palette.buttonText: Style.wizardPrimaryText
    palette.disabled.windowText: Style.wizardDisabledText
    palette.disabled.text: Style.wizardDisabledText
    palette.disabled.buttonText: Style.wizardDisabledText

    onClosing: function(close) {
        if (typeof Systray !== "undefined" && Systray && Systray.destroyDialog) {
            Systray.destroyDialog(root)
        }
        close.accepted = true
    }

    GovernanceLabelsListModel {
        id: sensitivityModel
        objectName: "sensitivityModel"
        account: root.account
        labelType: GovernanceNetworkJob.Sensitivity
        labelBehavior: GovernanceLabelsListModel.UniqueLabel
        entityId: root.fileId
        onRefreshAvailableLabelsData: function(labelType, entityId) { sensitivityRequest.start(labelType, entityId) }
        onDisplayError: function(errorMessage) { root.displayError(errorMessage) }
    }
    GetAvailableGovernanceLabels {
        id: sensitivityRequest
        account: root.account
        onFinished: function(reply) { sensitivityModel.setAvailableLabelsJsonData(reply) }
        onFinishedWithError: function(errorCode, errorMessage) { root.displayError(errorMessage) }
    }

    GovernanceLabelsListModel {
        id: retentionModel
        objectName: "retentionModel"
        account: root.account
        labelType: GovernanceNetworkJob.Retention
        labelBehavior: GovernanceLabelsListModel.MultipleLabels
        entityId: root.fileId
        onRefreshAvailableLabelsData: function(labelType, entityId) { retentionRequest.start(labelType, entityId) }
        onDisplayError: function(errorMessage) { root.displayError(errorMessage) }
    }
    GetAvailableGovernanceLabels {
        id: retentionRequest
        account: root.account
        onFinished: function(reply) { retentionModel.setAvailableLabelsJsonData(reply) }
        onFinishedWithError: function(errorCode, errorMessage) { root.displayError(errorMessage) }
    }

    GovernanceLabelsListModel {
        id: legalHoldModel
        objectName: "legalHoldModel"
        account: root.account
        labelType: GovernanceNetworkJob.LegalHold
        labelBehavior: GovernanceLabelsListModel.MultipleLabels
        entityId: root.fileId
        onRefreshAvailableLabelsData: function(labelType, entityId) { legalHoldRequest.start(labelType, entityId) }
        onDisplayError: function(errorMessage) { root.displayError(errorMessage) }
    }
    GetAvailableGovernanceLabels {
        id: legalHoldRequest
        account: root.account
        onFinished: function(reply) { legalHoldModel.setAvailableLabelsJsonData(reply) }
        onFinishedWithError: function(errorCode, errorMessage) { root.displayError(errorMessage) }
    }

    component Caption: Label {
        Layout.fillWidth: true
        font.pixelSize: Style.headerFontPtSize
        color: Style.wizardSecondaryText
        wrapMode: Text.Wrap
    }

    component LabelsComboBox: WizardComboBox {
        required property var labelsModel
        // Bumped whenever a row's choice changes, so that the shown text follows.
        property int revision: 0
        Connections {
            target: labelsModel
            function onDataChanged() { ++revision }
            function onModelReset() { ++revision }
        }
        Layout.fillWidth: true
        model: labelsModel
        textRole: "name"
        valueRole: "id"
        enabled: !labelsModel.isEmpty
        displayText: {
            // The box shows the labels chosen now, not the last one clicked.
            const names = []
            revision
            for (let row = 0; row < count; ++row) {
                if (labelsModel.data(labelsModel.index(row, 0), 262)) {
                    names.push(textAt(row))
                }
            }
            return names.length > 0 ? names.join(", ") : (count > 0 ? qsTr("None") : qsTr("No labels available"))
        }
        onActivated: function(index) { labelsModel.toggleLabel(index) }
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: root.margins
        spacing: 14
        enabled: !root.anyBusy

        Label {
            Layout.fillWidth: true
            text: qsTr("Assign labels to the file to manage its sensitivity, retention, and legal hold policies.")
            wrapMode: Text.WordWrap
            font.pixelSize: Style.headerFontPtSize
            color: Style.wizardSecondaryText
        }
        Label {
            objectName: "errorLine"
            Layout.fillWidth: true
            visible: text !== ""
            text: root.lastError
            wrapMode: Text.WordWrap
            font.pixelSize: Style.headerFontPtSize
            color: Style.wizardErrorText
        }

        Caption { text: qsTr("Sensitivity labels") }
        LabelsComboBox {
            objectName: "sensitivityComboBox"
            labelsModel: sensitivityModel
            Accessible.name: qsTr("Select sensitivity label")
        }
        Caption { text: qsTr("Retention labels") }
        LabelsComboBox {
            objectName: "retentionComboBox"
            labelsModel: retentionModel
            Accessible.name: qsTr("Select retention label")
        }
        Caption { text: qsTr("Legal hold labels") }
        LabelsComboBox {
            objectName: "legalHoldComboBox"
            labelsModel: legalHoldModel
            Accessible.name: qsTr("Select legal hold label")
        }

        Item { Layout.fillHeight: true }

        DialogButtonBox {
            Layout.fillWidth: true
            enabled: !root.anyBusy && root.anyPendingChanges
            background: null
            Button {
                objectName: "resetButton"
                text: qsTr("Reset")
                DialogButtonBox.buttonRole: DialogButtonBox.ResetRole
            }
            Button {
                objectName: "applyButton"
                text: qsTr("Apply")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            // The error line is cleared by the user's next step, not by the
            // reload that follows a refused request (it would hide the refusal).
            onReset: {
                root.clearError()
                sensitivityModel.reset()
                retentionModel.reset()
                legalHoldModel.reset()
            }
            onAccepted: {
                root.clearError()
                sensitivityModel.apply()
                retentionModel.apply()
                legalHoldModel.apply()
            }
        }
    }
}
