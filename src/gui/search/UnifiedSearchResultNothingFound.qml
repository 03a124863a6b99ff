import QtQuick
import QtQuick.Layouts
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// A search that found nothing: "No results for" and the term.
ColumnLayout {
    id: root

    required property string text

    spacing: Style.standardSpacing
    anchors.leftMargin: Style.unifiedSearchResultNothingFoundHorizontalMargin
    anchors.rightMargin: Style.unifiedSearchResultNothingFoundHorizontalMargin

    Image {
        Layout.alignment: Qt.AlignHCenter
        source: "image://svgimage-custom-color/magnifying-glass.svg/" + palette.windowText
        sourceSize.width: Style.trayWindowHeaderHeight / 2
        sourceSize.height: Style.trayWindowHeaderHeight / 2
    }

    EnforcedPlainTextLabel {
        Layout.fillWidth: true
        Layout.preferredHeight: Style.trayWindowHeaderHeight / 2
        text: qsTr("No results for")
        font.pixelSize: Style.unifiedSearchPlaceholderViewSublineFontPixelSize
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }

    EnforcedPlainTextLabel {
        objectName: "nothingFoundTerm"
        Layout.fillWidth: true
        Layout.preferredHeight: Style.trayWindowHeaderHeight / 2
        text: root.text
        font.pixelSize: Style.unifiedSearchPlaceholderViewTitleFontPixelSize
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
    }
}
