pragma Singleton

import QtQuick

// Sizes, spacings and colours of the program's QML windows. Sizes grow with
// the default font; colours follow the light or dark palette.
QtObject {
    id: style

    readonly property SystemPalette systemPalette: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property bool darkMode: systemPalette.window.hslLightness < 0.5

    readonly property int pixelSize: Qt.application.font.pixelSize > 0 ? Qt.application.font.pixelSize
                                                                         : Math.round(Qt.application.font.pointSize * 4 / 3)
    function variableSize(size) {
        return size * (1 + Math.min(pixelSize / 100, 1))
    }

    readonly property int topLinePixelSize: pixelSize
    readonly property int subLinePixelSize: topLinePixelSize - 2
    readonly property int trayWindowWidth: variableSize(400)
    readonly property int trayWindowHeaderHeight: variableSize(50)
    readonly property int trayWindowRadius: 10
    readonly property int trayHorizontalMargin: 10
    readonly property int trayAccountPopupRowPadding: 12
    readonly property int standardSpacing: trayHorizontalMargin
    readonly property int smallSpacing: 5
    readonly property int extraSmallSpacing: 2
    readonly property int accountAvatarSize: trayWindowHeaderHeight - 16
    readonly property int trayListItemIconSize: accountAvatarSize
    readonly property real thumbnailImageSizeReduction: 0.2
    readonly property int veryRoundedButtonRadius: 100
    readonly property int normalBorderWidth: 1

    readonly property int searchWindowWidth: 640
    readonly property int searchWindowHeight: 620
    readonly property int wizardStandaloneWindowMinimumWidth: 520
    readonly property int wizardStandaloneWindowMinimumHeight: 420
    readonly property int wizardWindowMargin: 24
    readonly property int wizardWindowTopMargin: standardSpacing
    readonly property int wizardSectionSpacing: trayAccountPopupRowPadding
    readonly property int wizardHeaderTitleFontPixelSize: Math.round(pixelSize * 1.5)
    readonly property int wizardHeaderAvatarSize: 36
    readonly property color wizardRowBorder: darkMode ? "#3c454c" : "#e1e8ee"
    readonly property color wizardPlaceholderText: darkMode ? Qt.rgba(1, 1, 1, 0.5) : Qt.rgba(0, 0, 0, 0.5)
    readonly property color wizardWindowBackground: darkMode ? "#1e2326" : "#ffffff"
    readonly property color wizardFieldBackground: darkMode ? "#2b3136" : "#f4f6f8"
    readonly property color wizardPrimaryText: darkMode ? "#f2f4f5" : "#1c2024"
    readonly property color wizardDisabledText: darkMode ? "#7c858c" : "#8a949c"
    readonly property color errorBoxBackgroundColor: darkMode ? "#e0535d" : "#d3333e"

    readonly property int unifiedSearchInputContainerHeight: 40
    readonly property int unifiedSearchItemHeight: trayWindowHeaderHeight
    readonly property int unifiedSearchResultIconWidth: trayListItemIconSize * (1 - thumbnailImageSizeReduction)
    readonly property int unifiedSearchResultSmallIconWidth: trayListItemIconSize * (1 - 2 * thumbnailImageSizeReduction)
    readonly property int unifiedSearchResultTitleFontSize: topLinePixelSize
    readonly property int unifiedSearchResultSublineFontSize: subLinePixelSize
    readonly property int unifiedSearchResultSectionItemLeftPadding: 16
    readonly property int unifiedSearchResultSectionItemVerticalPadding: 8
    readonly property int unifiedSearchResultNothingFoundHorizontalMargin: 10
    readonly property int unifiedSearchPlaceholderViewTitleFontPixelSize: pixelSize * 1.25
    readonly property int unifiedSearchPlaceholderViewSublineFontPixelSize: subLinePixelSize * 1.25

    // User status, emoji picker, assistant and incoming-call windows.
    readonly property real defaultFontPtSize: Qt.application.font.pointSize > 0 ? Qt.application.font.pointSize : 10
    readonly property int trayWindowBorderWidth: variableSize(1)
    readonly property int thickBorderWidth: 2
    readonly property int mediumRoundedButtonRadius: 8
    readonly property int slightlyRoundedButtonRadius: 5
    readonly property int standardPrimaryButtonHeight: 40
    readonly property int callNotificationPrimaryButtonMinHeight: 40
    readonly property int userStatusWindowWidth: 560
    readonly property int userStatusWindowHeight: 700
    readonly property int userStatusWindowMinimumHeight: 560
    readonly property int assistantWindowWidth: 560
    readonly property int assistantWindowHeight: 640
    readonly property real hoverOpacity: 0.7
    readonly property color bvBlue: "#0082c9"
    readonly property color accentColor: bvBlue
    readonly property color wizardRowBackground: darkMode ? "#2b3136" : "#f4f6f8"
    readonly property color wizardRowHoverBackground: darkMode ? "#343b41" : "#e8eef3"
    function colorWithoutTransparency(color) {
        return Qt.rgba(color.r, color.g, color.b, 1)
    }
    readonly property int headerFontPtSize: Qt.application.font.pointSize + 4
    readonly property color wizardSecondaryText: darkMode ? "#b6bec4" : "#545e66"
    readonly property color wizardErrorText: darkMode ? "#ff7b84" : "#c4202b"
    readonly property int defaultWidthGovernanceLabelsDialog: 400
    readonly property int defaultHeightGovernanceLabelsDialog: 300
    readonly property int fileActionsWidth: 380
    readonly property int fileActionsHeight: 350

    // Activities window and list, progress bars and scroll bars.
    readonly property int activitiesWindowWidth: 680
    readonly property int activitiesWindowHeight: 700
    readonly property int newActivitiesButtonWidth: 150
    readonly property int newActivitiesButtonHeight: 40
    readonly property int newActivityButtonDisappearTimeout: 5000
    readonly property int newActivityButtonDisappearFadeTimeout: 250
    readonly property int activityListScrollToTopTimerInterval: 50
    readonly property int activityListScrollToTopVelocity: 10000
    readonly property int activityListButtonWidth: 42
    readonly property int activityListButtonHeight: 32
    readonly property int activityListButtonIconSize: 18
    readonly property int parloReplyTextFieldPreferredWidth: 250
    readonly property int parloReplyTextFieldPreferredHeight: 34
    readonly property int minActivityHeight: variableSize(32)
    readonly property int minimumScrollBarWidth: 12
    readonly property int minimumScrollBarThumbSize: 0
    readonly property int progressBarPreferredHeight: 9
    readonly property color currentUserHeaderTextColor: darkMode ? "#ffffff" : "#000000"
    readonly property color adjustedCurrentUserHeaderColor: darkMode ? Qt.darker(bvBlue, 1.5) : bvBlue
    // The account wizard's window, pages and dialogs.
    readonly property int smallIconSize: 16
    readonly property int wizardFooterButtonHeight: 36
    readonly property int wizardFooterSpacing: 8
    readonly property int wizardDialogMaximumWidth: 440
    readonly property int wizardDialogRadius: 12
    readonly property color wizardSelectedText: "#ffffff"
    readonly property color wizardPrimaryButtonBackground: bvBlue
    readonly property color wizardPrimaryButtonPressed: darkMode ? "#2a9be0" : "#006aa3"
    readonly property color wizardSecondaryButtonBackground: darkMode ? "#2b3136" : "#ffffff"
    readonly property color wizardSecondaryButtonPressed: darkMode ? "#343b41" : "#e8eef3"
    readonly property color wizardSecondaryButtonBorder: darkMode ? "#4a535a" : "#c9d2d9"
    readonly property color wizardDisabledButtonBorder: darkMode ? "#353c42" : "#e1e8ee"
    readonly property color wizardDisabledButtonBackground: darkMode ? "#262b2f" : "#f0f2f4"
    readonly property color wizardFieldBorder: darkMode ? "#4a535a" : "#c9d2d9"
    readonly property color wizardSelectedBorder: bvBlue
    readonly property color wizardSelectedBackground: darkMode ? "#16364a" : "#e6f3fa"
    readonly property color wizardRowDisabledBorder: darkMode ? "#30373c" : "#eceff2"
    readonly property color wizardRowDisabledBackground: darkMode ? "#23282c" : "#f8f9fa"
    readonly property color wizardRadioAccent: bvBlue
    readonly property color wizardRadioDisabled: darkMode ? "#5a636a" : "#b5bec5"
    readonly property color wizardAvatarPlaceholder: darkMode ? "#3a5566" : "#9fc9e0"
    readonly property color wizardErrorBorder: darkMode ? "#ff7b84" : "#c4202b"
    // The account menu of the tray window's header and its account rows.
    readonly property int accountIconsMenuMargin: 7
    readonly property int userLineSpacing: smallSpacing
    readonly property int accountAvatarStateIndicatorSize: 16
    readonly property int trayFolderStatusIndicatorSizeOffset: 2
    readonly property real trayFolderStatusIndicatorRadiusFactor: 0.5
    readonly property real smallIconScaleFactor: 0.6
    readonly property int trayWindowMenuMaxHeight: 400
    // The file details window and its sharing views.
    readonly property int shortAnimationDuration: 200
    readonly property int veryLongAnimationDuration: 3000
    readonly property int progressBarRadius: 4
}
