import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// The server address, typed or chosen among the configured servers.
Item {
    id: page
    objectName: "serverPage"
    required property var controller

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Style.wizardWindowMargin
        spacing: 4

        EnforcedPlainTextLabel {
            objectName: "serverPageTitle"
            Layout.fillWidth: true
            text: qsTr("Log in to %1").arg(page.controller.appName)
            font.pixelSize: Style.pixelSize + 8
            font.bold: true
            color: Style.wizardPrimaryText
            wrapMode: Text.Wrap
        }
        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            text: qsTr("Enter the link to your %1 web interface from the browser or the link to a folder shared with you.").arg(page.controller.appName)
            font.pixelSize: Style.pixelSize + 2
            color: Style.wizardSecondaryText
            wrapMode: Text.Wrap
        }

        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 60
            Layout.topMargin: 22

            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                spacing: Style.wizardFooterSpacing

                WizardTextField {
                    id: serverField
                    objectName: "serverUrlField"
                    Layout.fillWidth: true
                    visible: !page.controller.overrideServerSelectionRequired
                    text: page.controller.serverUrl
                    enabled: !page.controller.busy
                    readOnly: !page.controller.serverUrlEditable
                    placeholderText: page.controller.serverUrlPlaceholder
                    Accessible.name: placeholderText
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                    font.pixelSize: Style.pixelSize + 3
                    onTextEdited: page.controller.serverUrl = text
                    onAccepted: page.controller.submitServerUrl()
                    Component.onCompleted: if (page.controller.serverUrlEditable) forceActiveFocus()
                }
                ComboBox {
                    id: serverChooser
                    objectName: "serverChooser"
                    Layout.fillWidth: true
                    Layout.preferredHeight: Style.standardPrimaryButtonHeight
                    visible: page.controller.overrideServerSelectionRequired
                    model: page.controller.overrideServerNames
                    currentIndex: page.controller.overrideServerIndex
                    enabled: !page.controller.busy
                    leftPadding: 12
                    rightPadding: 40
                    onActivated: function(index) { page.controller.overrideServerIndex = index }
                    background: Rectangle {
                        radius: 8
                        color: Style.wizardFieldBackground
                        border.width: 1
                        border.color: serverChooser.activeFocus || serverChooser.popup.visible ? Style.bvBlue : Style.wizardFieldBorder
                    }
                    indicator: Image {
                        x: serverChooser.width - width - 12
                        y: (serverChooser.height - height) / 2
                        width: 16
                        height: 16
                        source: "image://svgimage-custom-color/caret-down.svg/" + Style.wizardPrimaryText
                        rotation: serverChooser.popup.visible ? 180 : 0
                        opacity: serverChooser.enabled ? 1 : 0.45
                        Behavior on rotation { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
                    }
                    delegate: ItemDelegate {
                        required property int index
                        required property string modelData
                        width: serverChooser.width
                        highlighted: serverChooser.highlightedIndex === index
                        contentItem: EnforcedPlainTextLabel {
                            text: modelData
                            color: index === serverChooser.currentIndex ? Style.wizardSelectedText : Style.wizardPrimaryText
                            elide: Text.ElideRight
                        }
                        background: Rectangle {
                            color: index === serverChooser.currentIndex ? Style.bvBlue
                                 : highlighted ? Style.wizardSecondaryButtonBackground : "transparent"
                        }
                    }
                    popup.y: height + 4
                    popup.height: Math.min(popup.contentItem.implicitHeight + 2, 6 * 36)
                }
                WizardButton {
                    objectName: "serverLoginButton"
                    primary: true
                    text: qsTr("Log in")
                    enabled: !page.controller.busy
                    Layout.preferredHeight: Style.standardPrimaryButtonHeight
                    Layout.minimumWidth: 96
                    onClicked: page.controller.submitServerUrl()
                }
            }

            Rectangle {
                // The field's label sits on its top border.
                x: 8
                y: parent.height - Style.standardPrimaryButtonHeight - height / 2
                width: fieldLabel.implicitWidth + 8
                height: fieldLabel.implicitHeight
                color: Style.wizardWindowBackground
                EnforcedPlainTextLabel {
                    id: fieldLabel
                    anchors.centerIn: parent
                    text: qsTr("Server address")
                    font.pixelSize: Style.pixelSize - 1
                    color: Style.wizardSecondaryText
                }
            }
        }

        WizardErrorAndProgress {
            Layout.fillWidth: true
            Layout.topMargin: 8
            controller: page.controller
        }

        Item { Layout.fillHeight: true }
    }
}
