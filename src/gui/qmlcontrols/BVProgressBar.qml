import QtQuick
import QtQuick.Controls
import Style

// A thin progress bar filled in the given colour.
ProgressBar {
    id: control

    property color fillColor: Style.bvBlue

    background: Rectangle {
        implicitWidth: 100
        implicitHeight: Style.progressBarPreferredHeight
        radius: height / 2
        color: palette.base
        border.color: palette.mid
        border.width: Style.normalBorderWidth
    }

    contentItem: Item {
        implicitWidth: 100
        implicitHeight: Style.progressBarPreferredHeight

        Rectangle {
            width: control.visualPosition * parent.width
            height: parent.height
            radius: height / 2
            color: control.fillColor
        }
    }
}
