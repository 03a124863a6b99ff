import QtQuick
import QtQuick.Controls
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// The search field: a search icon (a turning indicator while searching) at
// the left and a clear button at the right while there is text.
BVContextMenuTextField {
    id: root

    signal clearText()

    property bool isSearchInProgress: false
    readonly property color textFieldIconsColor: palette.placeholderText
    readonly property int iconInset: Style.smallSpacing
    readonly property real leadingControlWidth: isSearchInProgress ? busyIndicator.width : searchIconImage.width
    readonly property real trailingControlWidth: clearTextButton.visible ? clearTextButton.width : 0

    placeholderText: qsTr("Search files, messages, events …")
    // The field is drawn from the window's palette, as its icons are: some
    // styles draw a focused field white whatever the palette says.
    color: palette.text
    placeholderTextColor: palette.placeholderText
    background: Rectangle {
        color: root.palette.base
        radius: Style.extraSmallSpacing
        border.width: root.activeFocus ? 2 : 1
        border.color: root.activeFocus ? Style.accentColor : root.palette.mid
    }
    verticalAlignment: Qt.AlignVCenter
    topPadding: topInset
    bottomPadding: bottomInset
    leftPadding: iconInset + leadingControlWidth + Style.smallSpacing
    rightPadding: iconInset + trailingControlWidth + Style.smallSpacing

    Image {
        id: searchIconImage
        objectName: "searchIconImage"
        anchors.left: parent.left
        anchors.leftMargin: root.iconInset
        anchors.top: parent.top
        anchors.topMargin: Style.extraSmallSpacing
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Style.extraSmallSpacing
        width: height
        visible: !root.isSearchInProgress
        fillMode: Image.PreserveAspectFit
        source: "image://svgimage-custom-color/search.svg/" + root.textFieldIconsColor
        sourceSize.width: width
        sourceSize.height: height
        smooth: true
        antialiasing: true
        mipmap: true
    }

    BVBusyIndicator {
        id: busyIndicator
        objectName: "busyIndicator"
        anchors.left: parent.left
        anchors.leftMargin: root.iconInset
        anchors.top: parent.top
        anchors.topMargin: Style.extraSmallSpacing
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Style.extraSmallSpacing
        width: height
        padding: 0
        color: root.textFieldIconsColor
        visible: root.isSearchInProgress
        running: visible
    }

    Image {
        id: clearTextButton
        objectName: "clearTextButton"
        anchors.right: parent.right
        anchors.rightMargin: root.iconInset
        anchors.top: parent.top
        anchors.topMargin: Style.extraSmallSpacing
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Style.extraSmallSpacing
        width: height
        visible: root.text !== ""
        fillMode: Image.PreserveAspectFit
        source: "image://svgimage-custom-color/clear.svg/" + root.textFieldIconsColor
        sourceSize.width: width
        sourceSize.height: height
        smooth: true

        MouseArea {
            id: clearTextButtonMouseArea
            objectName: "clearTextButtonMouseArea"
            anchors.fill: parent
            onClicked: root.clearText()
        }
    }
}
