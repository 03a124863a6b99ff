import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient 1.0 as BV
import "qrc:/qml/src/gui/qmlcontrols"

// One account's sync state and activities in a window of their own.
WizardStyledWindow {
    id: root

    property var account: ({})
    property var activityUser: null
    property var activityModel: null
    property var syncStatusModel: null
    readonly property string headline: qsTr("Activities")
    readonly property color accent: account && account.accentColor ? account.accentColor : Style.accentColor
    readonly property alias newActivitiesButtonLoader: newActivitiesLoader

    // The display name: an empty title showed the technical one.
    title: BV.Systray.windowTitle
    width: Style.activitiesWindowWidth
    height: Style.activitiesWindowHeight
    minimumWidth: Style.wizardStandaloneWindowMinimumWidth
    minimumHeight: Style.wizardStandaloneWindowMinimumHeight

    Component.onCompleted: newActivitiesLoader.active = false
    onVisibleChanged: {
        if (visible) {
            newActivitiesLoader.active = false
        }
    }

    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: root.close()
    }

    Connections {
        target: root.activityModel
        ignoreUnknownSignals: true
        function onInteractiveActivityReceived() {
            if (!activityList.atYBeginning) {
                newActivitiesLoader.active = true
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: Style.wizardWindowMargin
        anchors.rightMargin: Style.wizardWindowMargin
        anchors.bottomMargin: Style.wizardWindowMargin
        anchors.topMargin: Style.wizardWindowTopMargin
        spacing: Style.wizardSectionSpacing

        WindowAccountHeader {
            objectName: "activitiesHeader"
            Layout.fillWidth: true
            title: root.headline
            user: root.account
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: Style.normalBorderWidth
            color: Style.wizardRowBorder
        }
        SyncStatus {
            Layout.fillWidth: true
            accentColor: root.accent
            syncStatusModel: root.syncStatusModel
            user: root.activityUser
            activityListModel: root.activityModel
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: Style.normalBorderWidth
            color: Style.wizardRowBorder
        }
        ActivityList {
            id: activityList
            Layout.fillWidth: true
            Layout.fillHeight: true
            activeFocusOnTab: true
            accentColor: root.accent
            model: root.activityModel
            onOpenFile: filePath => Qt.openUrlExternally(filePath)
            onActivityItemClicked: index => {
                if (root.activityModel) {
                    root.activityModel.slotTriggerDefaultAction(index)
                }
            }

            Loader {
                id: newActivitiesLoader
                objectName: "newActivitiesLoader"
                anchors.top: parent.top
                anchors.topMargin: Style.smallSpacing
                anchors.horizontalCenter: parent.horizontalCenter
                width: Style.newActivitiesButtonWidth
                height: Style.newActivitiesButtonHeight
                z: 1
                active: false
                sourceComponent: Button {
                    id: newActivitiesButton
                    objectName: "newActivitiesButton"
                    text: qsTr("New activities")
                    padding: Style.smallSpacing
                    icon.source: "image://svgimage-custom-color/expand-less-black.svg/" + Style.currentUserHeaderTextColor
                    icon.width: Style.activityListButtonIconSize
                    icon.height: Style.activityListButtonIconSize
                    onClicked: {
                        activityList.scrollToTop()
                        newActivitiesLoader.active = false
                    }
                    onHoveredChanged: hovered ? disappearTimer.stop() : disappearTimer.restart()

                    Timer {
                        id: disappearTimer
                        objectName: "newActivitiesTimer"
                        interval: Style.newActivityButtonDisappearTimeout
                        running: !newActivitiesButton.hovered
                        onTriggered: fadeOut.start()
                    }
                    NumberAnimation {
                        id: fadeOut
                        target: newActivitiesButton
                        property: "opacity"
                        from: 1
                        to: 0
                        duration: Style.newActivityButtonDisappearFadeTimeout
                        onFinished: newActivitiesLoader.active = false
                    }
                }
            }
        }
    }
}
