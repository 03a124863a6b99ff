import QtQuick
import QtQuick.Controls
import Style

// A choice in the wizard's style. Models with the roles "name" and
// "isSelected" show a check box per entry (checked when selected); others
// show their text plainly.
ComboBox {
    id: control

    implicitHeight: Style.standardPrimaryButtonHeight
    leftPadding: 12
    rightPadding: 40

    contentItem: Text {
        text: control.displayText
        font: control.font
        color: control.enabled ? Style.wizardPrimaryText : Style.wizardDisabledText
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    indicator: Image {
        x: control.mirrored ? 12 : control.width - width - 12
        y: (control.height - height) / 2
        width: 16
        height: 16
        sourceSize: Qt.size(16, 16)
        source: "image://svgimage-custom-color/caret-down.svg/" + Style.wizardPrimaryText
        rotation: control.popup.visible ? 180 : 0
        opacity: control.enabled ? 1 : 0.45
        Behavior on rotation { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
    }

    background: Rectangle {
        radius: 8
        color: Style.wizardFieldBackground
        border.width: 1
        border.color: control.activeFocus || control.popup.visible ? Style.bvBlue : Style.wizardFieldBorder
    }

    delegate: CheckDelegate {
        id: entry
        required property int index
        required property var model
        // The check box belongs to models that say what is selected.
        readonly property bool selectable: model.isSelected !== undefined
        readonly property bool current: index === control.currentIndex

        width: ListView.view ? ListView.view.width : implicitWidth
        text: control.textRole !== "" && model[control.textRole] !== undefined ? model[control.textRole]
            : model.name !== undefined ? model.name : model.modelData
        checked: selectable && model.isSelected
        indicator.visible: selectable
        highlighted: control.highlightedIndex === index
        contentItem: Text {
            // The styles put the check box at the row's end.
            leftPadding: entry.selectable && entry.mirrored ? entry.indicator.width + entry.spacing : 0
            rightPadding: entry.selectable && !entry.mirrored ? entry.indicator.width + entry.spacing : 0
            text: entry.text
            font: entry.font
            color: entry.current ? Style.wizardSelectedText : Style.wizardPrimaryText
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            color: entry.current ? Style.bvBlue : entry.highlighted ? Style.wizardSecondaryButtonBackground : "transparent"
        }
    }

    popup.y: control.height + 4
    popup.height: Math.min(popup.contentItem.implicitHeight + 2, 6 * Style.standardPrimaryButtonHeight)
}
