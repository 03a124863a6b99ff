import QtQuick
import Style
import "qrc:/qml/src/gui/qmlcontrols"

// The heading of one provider's group of results.
EnforcedPlainTextLabel {
    required property string section

    text: section
    topPadding: Style.unifiedSearchResultSectionItemVerticalPadding
    bottomPadding: Style.unifiedSearchResultSectionItemVerticalPadding
    leftPadding: Style.unifiedSearchResultSectionItemLeftPadding
    font.pixelSize: Style.unifiedSearchResultTitleFontSize
    font.weight: Font.DemiBold

    Accessible.role: Accessible.Separator
    Accessible.name: qsTr("Search results section %1").arg(section)
}
