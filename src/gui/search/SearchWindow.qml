import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic as Basic
import QtQuick.Layouts
import Style
import com.brimvale.desktopclient
import "qrc:/qml/src/gui/qmlcontrols"

// The search window of one account: a search field over the results of all
// the server's search providers, grouped by provider.
WizardStyledWindow {
    id: root

    property var account: null
    property var searchModel: null

    readonly property string headline: qsTr("Search")
    readonly property int searchState: searchModel ? searchModel.searchState : UnifiedSearchResultsListModel.Placeholder
    readonly property bool isSearchInProgress: searchModel ? searchModel.isSearchInProgress : false
    readonly property bool canEditSearch: searchModel ? searchModel.canEditSearch : false
    readonly property bool isAccountConnected: searchModel ? searchModel.isAccountConnected : false

    function focusSearchInput() {
        if (root.visible && searchInput.enabled) {
            searchInput.forceActiveFocus()
        }
    }

    // The display name: an empty title showed the technical one.
    title: Systray.windowTitle
    width: Style.searchWindowWidth
    height: Style.searchWindowHeight
    minimumWidth: Style.wizardStandaloneWindowMinimumWidth
    minimumHeight: Style.wizardStandaloneWindowMinimumHeight

    Component.onCompleted: Qt.callLater(root.focusSearchInput)
    onVisibleChanged: if (visible) Qt.callLater(root.focusSearchInput)

    Shortcut {
        sequences: [StandardKey.Cancel]
        context: Qt.WindowShortcut
        onActivated: root.close()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: Style.wizardWindowMargin
        anchors.rightMargin: Style.wizardWindowMargin
        anchors.bottomMargin: Style.wizardWindowMargin
        anchors.topMargin: Style.wizardWindowTopMargin
        spacing: Style.wizardSectionSpacing

        WindowAccountHeader {
            objectName: "searchWindowHeader"
            Layout.fillWidth: true
            title: root.headline
            user: root.account
        }

        UnifiedSearchInputContainer {
            id: searchInput
            objectName: "searchInput"
            Layout.fillWidth: true
            Layout.preferredHeight: Style.unifiedSearchInputContainerHeight
            enabled: root.searchModel !== null
            readOnly: !root.canEditSearch
            text: root.searchModel ? root.searchModel.searchTerm : ""
            placeholderText: root.account && !root.isAccountConnected ? qsTr("Search is available when this account is connected")
                                                                       : qsTr("Search files, messages, events …")
            isSearchInProgress: root.isSearchInProgress
            onTextEdited: if (root.searchModel) root.searchModel.searchTerm = text
            onClearText: if (root.searchModel) root.searchModel.searchTerm = ""
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: Style.normalBorderWidth
            color: Style.wizardRowBorder
        }

        Item {
            id: resultsArea
            objectName: "resultsArea"
            Layout.fillWidth: true
            Layout.fillHeight: true

            UnifiedSearchPlaceholderView {
                objectName: "placeholderView"
                anchors.fill: parent
                visible: root.searchState === UnifiedSearchResultsListModel.Placeholder
            }

            Loader {
                id: skeletonLoader
                objectName: "skeletonLoader"
                anchors.fill: parent
                anchors.margins: Style.smallSpacing
                active: root.searchState === UnifiedSearchResultsListModel.Skeleton
                asynchronous: true
                sourceComponent: UnifiedSearchResultItemSkeletonContainer {
                    anchors.fill: parent
                    spacing: searchResultsListView.spacing
                    animationRectangleWidth: root.width
                }
            }

            UnifiedSearchResultNothingFound {
                objectName: "nothingFoundView"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: root.searchState === UnifiedSearchResultsListModel.NothingFound
                text: root.searchModel ? root.searchModel.searchTerm : ""
            }

            ErrorBox {
                objectName: "searchErrorBox"
                anchors.top: parent.top
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.topMargin: Style.smallSpacing
                visible: root.searchState === UnifiedSearchResultsListModel.SearchError
                text: root.searchModel ? root.searchModel.errorString.trim() : ""
            }

            Basic.ScrollView {
                id: searchResultsScrollView
                objectName: "searchResultsScrollView"
                anchors.fill: parent
                visible: root.searchState === UnifiedSearchResultsListModel.Results
                contentWidth: availableWidth
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                ListView {
                    id: searchResultsListView
                    objectName: "searchResultsListView"
                    model: root.searchModel
                    spacing: Style.smallSpacing
                    clip: true
                    keyNavigationEnabled: true
                    reuseItems: true

                    Accessible.role: Accessible.List
                    Accessible.name: qsTr("Search results list")

                    delegate: UnifiedSearchResultListItem {
                        width: searchResultsListView.width
                        isSearchInProgress: root.isSearchInProgress
                        currentFetchMoreInProgressProviderId: root.searchModel ? root.searchModel.currentFetchMoreInProgressProviderId : ""
                        fetchMoreTriggerClicked: function(providerId) { if (root.searchModel) root.searchModel.fetchMoreTriggerClicked(providerId) }
                        resultClicked: function(providerId, resourceUrl) { if (root.searchModel) root.searchModel.resultClicked(providerId, resourceUrl) }
                        ListView.onPooled: isPooled = true
                        ListView.onReused: isPooled = false
                    }

                    section.property: "providerName"
                    section.criteria: ViewSection.FullString
                    section.delegate: UnifiedSearchResultSectionItem {
                        width: searchResultsListView.width
                    }
                }
            }
        }
    }
}
