import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient 1.0 as BV
import "qrc:/qml/src/gui/qmlcontrols"

// An account's sync state: icon, status, progress, details and what the
// user can do about it.
RowLayout {
    id: root

    property var syncStatusModel: null
    property var model: syncStatusModel ? syncStatusModel : ownSummary
    property color accentColor: Style.bvBlue
    property var user: null
    property var activityListModel: null

    readonly property bool userReady: user !== null && user.hasLocalFolder && user.isConnected
    readonly property bool hasConflicts: activityListModel !== null && activityListModel.hasSyncConflicts

    objectName: "syncStatus"
    spacing: Style.trayHorizontalMargin

    BV.SyncStatusSummary {
        id: ownSummary
    }

    BVBusyIndicator {
        objectName: "syncStatusIcon"
        readonly property real whiteSpace: Style.trayListItemIconSize * 0.4
        Layout.preferredWidth: Style.trayListItemIconSize * 0.6
        Layout.preferredHeight: Style.trayListItemIconSize * 0.6
        Layout.leftMargin: Style.trayHorizontalMargin + whiteSpace * (0.5 - Style.thumbnailImageSizeReduction)
        Layout.rightMargin: whiteSpace * (0.5 + Style.thumbnailImageSizeReduction)
        Layout.topMargin: Style.trayHorizontalMargin
        Layout.bottomMargin: Style.trayHorizontalMargin
        imageSource: root.model.syncIcon
        running: false
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        Layout.rightMargin: Style.trayHorizontalMargin
        spacing: Style.extraSmallSpacing

        EnforcedPlainTextLabel {
            objectName: "syncStatusText"
            Layout.fillWidth: true
            text: root.model.syncStatusString
            font.bold: true
            font.pixelSize: Style.topLinePixelSize
            wrapMode: Text.Wrap
        }
        Loader {
            objectName: "syncProgressLoader"
            Layout.fillWidth: true
            Layout.preferredHeight: Style.progressBarPreferredHeight
            active: root.model.syncing && root.model.totalFiles > 0
            visible: active
            sourceComponent: BVProgressBar {
                objectName: "syncProgressBar"
                value: root.model.syncProgress
                fillColor: root.accentColor
            }
        }
        EnforcedPlainTextLabel {
            objectName: "syncStatusDetailText"
            Layout.fillWidth: true
            text: root.model.syncStatusDetailString
            visible: text !== ""
            font.pixelSize: Style.subLinePixelSize
            wrapMode: Text.Wrap
        }
    }

    Button {
        objectName: "syncNowButton"
        Layout.rightMargin: Style.trayHorizontalMargin
        padding: Style.smallSpacing
        text: qsTr("Sync now")
        visible: root.activityListModel !== null && !root.hasConflicts && !root.model.syncing && !root.model.needsSandboxReapproval && root.userReady
        enabled: visible
        onClicked: {
            if (!root.model.syncing) {
                root.user.forceSyncNow()
            }
        }
    }
    Button {
        objectName: "resolveConflictsButton"
        Layout.rightMargin: Style.trayHorizontalMargin
        text: qsTr("Resolve conflicts")
        visible: root.activityListModel !== null && root.hasConflicts && !root.model.syncing && root.userReady
        enabled: visible
        onClicked: BV.Systray.createResolveConflictsDialog(root.activityListModel.allConflicts)
    }
    Button {
        objectName: "openBrowserButton"
        Layout.rightMargin: Style.trayHorizontalMargin
        text: qsTr("Open browser")
        visible: root.user !== null && root.user.needsToSignTermsOfService
        enabled: visible
        onClicked: root.user.openServer()
    }
    Button {
        objectName: "openSettingsButton"
        Layout.rightMargin: Style.trayHorizontalMargin
        text: qsTr("Open settings")
        visible: root.model.needsSandboxReapproval && !root.model.syncing && root.userReady
        enabled: visible
        onClicked: BV.Systray.openSettingsForSandboxReapproval()
    }
}
