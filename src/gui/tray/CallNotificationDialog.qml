import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Qt5Compat.GraphicalEffects
import Style
import com.brimvale.desktopclient 1.0
import "qrc:/qml/src/gui/qmlcontrols"

// An incoming call beside the tray: who calls, answer and decline, while the
// ring tone plays. It goes when answered, declined, joined on another device,
// abandoned by everyone, or after a minute.
ApplicationWindow {
    id: root

    readonly property int windowSpacing: 10
    readonly property int windowWidth: 240

    readonly property string svgImage: "image://svgimage-custom-color/%1.svg" + "/"
    readonly property string parloIcon: svgImage.arg("wizard-parlo")
    readonly property string deleteIcon: svgImage.arg("delete")

    property var accountState: ({})
    property var parloNotificationData: ({})
    property string subject: ""
    property var links: []
    property string link: ""
    property string ringtonePath: "qrc:///client/theme/call-notification.wav"

    readonly property bool usingUserAvatar: parloNotificationData.userAvatar !== undefined && parloNotificationData.userAvatar !== ""
    readonly property alias checker: callStateChecker
    readonly property alias ringtone: ringSound

    function closeNotification() {
        callStateChecker.checking = false
        ringSound.stop()
        root.close()
        Systray.destroyDialog(root)
    }

    // Wide enough for the buttons' whole texts in any style.
    width: Math.max(windowWidth, buttonRow.implicitWidth + windowSpacing * 2)
    height: rootBackground.height
    flags: Qt.Dialog | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "transparent"

    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }

    CallStateChecker {
        id: callStateChecker
        token: root.parloNotificationData.conversationToken !== undefined ? root.parloNotificationData.conversationToken : ""
        // The creator hands in the account state; the empty default is no account.
        accountState: root.accountState && root.accountState.objectName !== undefined ? root.accountState : null
        onStopNotifying: root.closeNotification()
    }

    NotificationSoundPlayer {
        id: ringSound
        source: root.ringtonePath
        loops: 9 // about 47 s of the built-in tone
    }

    Component.onCompleted: {
        Systray.forceWindowInit(root)
        Systray.positionNotificationWindow(root)
        root.show()
        root.raise()
        root.requestActivate()
        ringSound.play()
        callStateChecker.checking = true
    }

    Rectangle {
        id: rootBackground
        width: parent.width
        height: contentLayout.height + root.windowSpacing * 2
        radius: Systray.useNormalWindow ? 0 : Style.trayWindowRadius
        color: Style.colorWithoutTransparency(systemPalette.base)
        border.width: Style.trayWindowBorderWidth
        border.color: systemPalette.dark
        clip: true

        Loader {
            id: backgroundLoader
            objectName: "callerBackground"
            anchors.fill: parent
            active: root.usingUserAvatar
            sourceComponent: Item {
                Image {
                    id: backgroundImage
                    anchors.fill: parent
                    source: root.usingUserAvatar ? root.parloNotificationData.userAvatar : ""
                    fillMode: Image.PreserveAspectCrop
                    smooth: true
                    cache: true
                    visible: false
                }
                FastBlur {
                    id: blur
                    anchors.fill: parent
                    source: backgroundImage
                    radius: 50
                    visible: false
                }
                Rectangle {
                    id: mask
                    anchors.fill: parent
                    radius: rootBackground.radius
                    visible: false
                }
                OpacityMask {
                    anchors.fill: parent
                    source: blur
                    maskSource: mask
                }
                Rectangle {
                    anchors.fill: parent
                    radius: rootBackground.radius
                    color: "black"
                    opacity: 0.4
                }
            }
        }

        ColumnLayout {
            id: contentLayout
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: root.windowSpacing
            spacing: root.windowSpacing

            Item {
                objectName: "callerPicture"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Style.accountAvatarSize
                Layout.preferredHeight: Style.accountAvatarSize
                Accessible.role: Accessible.Indicator
                Accessible.name: qsTr("Parlo notification caller avatar")

                Image {
                    id: callerAvatar
                    anchors.fill: parent
                    source: root.usingUserAvatar ? root.parloNotificationData.userAvatar
                                                 : root.parloIcon + (Style.darkMode ? systemPalette.windowText : Style.bvBlue)
                    sourceSize.width: Style.accountAvatarSize
                    sourceSize.height: Style.accountAvatarSize
                    cache: true
                    visible: !root.usingUserAvatar
                }
                Rectangle {
                    id: avatarCircle
                    anchors.fill: parent
                    radius: width / 2
                    visible: false
                }
                OpacityMask {
                    anchors.fill: parent
                    visible: root.usingUserAvatar
                    source: callerAvatar
                    maskSource: avatarCircle
                }
            }

            EnforcedPlainTextLabel {
                objectName: "callSubject"
                Layout.fillWidth: true
                text: root.subject
                font.pixelSize: Style.topLinePixelSize
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                color: root.usingUserAvatar ? "white" : systemPalette.windowText
            }

            RowLayout {
                id: buttonRow
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignHCenter
                spacing: root.windowSpacing / 2

                Repeater {
                    model: root.links
                    delegate: Button {
                        objectName: "answerButton"
                        readonly property var linkEntry: modelData
                        visible: linkEntry.verb === "WEB"
                        Layout.fillWidth: true
                        Layout.minimumWidth: implicitWidth
                        font.pixelSize: Style.topLinePixelSize
                        spacing: root.windowSpacing / 2
                        leftPadding: root.windowSpacing / 2
                        rightPadding: root.windowSpacing / 2
                        Layout.preferredHeight: Style.callNotificationPrimaryButtonMinHeight
                        text: linkEntry.label
                        icon.source: root.parloIcon + "white"
                        icon.color: "white"
                        palette.button: Style.bvBlue
                        palette.buttonText: "white"
                        Accessible.name: qsTr("Answer Parlo call notification")
                        Accessible.onPressAction: clicked()
                        onClicked: {
                            Systray.openUrlInBrowser(linkEntry.link)
                            root.closeNotification()
                        }
                    }
                }

                Button {
                    objectName: "declineButton"
                    Layout.fillWidth: true
                    Layout.minimumWidth: implicitWidth
                    font.pixelSize: Style.topLinePixelSize
                    spacing: root.windowSpacing / 2
                    leftPadding: root.windowSpacing / 2
                    rightPadding: root.windowSpacing / 2
                    Layout.preferredHeight: Style.callNotificationPrimaryButtonMinHeight
                    text: qsTr("Decline")
                    icon.source: root.deleteIcon + "white"
                    icon.color: "white"
                    palette.button: Style.errorBoxBackgroundColor
                    palette.buttonText: "white"
                    Accessible.name: qsTr("Decline Parlo call notification")
                    Accessible.onPressAction: clicked()
                    onClicked: root.closeNotification()
                }
            }
        }
    }
}
