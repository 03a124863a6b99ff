#pragma once
// The list model of the search window: searches every search provider of one
// account's server as the user types, pages through their answers and opens
// a clicked result (a synced local folder, else the server's page).

#include "gui/search/unifiedsearchresult.h"
#include "libsync/account/account.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QMap>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <chrono>
#include <functional>

namespace FRW {

class AccountState;

// One sync folder as the search sees it.
struct SearchSyncFolder
{
    QString localRoot; // the folder's local root
    QString remotePath; // "/" for the server root, else with a leading and no trailing "/"
    AccountPtr account;
};

namespace UnifiedSearch {
    // The existing local folder of the account's sync folders that mirrors the
    // server folder, made canonical and proven inside its sync folder; empty
    // when none does. A folder's remote path matches at a segment boundary.
    QString localFolderForServerFolder(const QList<SearchSyncFolder> &folders, const AccountPtr &account, const QString &serverFolder);
}

class UnifiedSearchResultsListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(bool isSearchInProgress READ isSearchInProgress NOTIFY isSearchInProgressChanged)
    Q_PROPERTY(QString currentFetchMoreInProgressProviderId READ currentFetchMoreInProgressProviderId NOTIFY currentFetchMoreInProgressProviderIdChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)
    Q_PROPERTY(QString searchTerm READ searchTerm WRITE setSearchTerm NOTIFY searchTermChanged)
    Q_PROPERTY(bool waitingForSearchTermEditEnd READ waitingForSearchTermEditEnd NOTIFY waitingForSearchTermEditEndChanged)
    Q_PROPERTY(bool isFetchMoreInProgress READ isFetchMoreInProgress NOTIFY currentFetchMoreInProgressProviderIdChanged)
    Q_PROPERTY(bool hasSearchTerm READ hasSearchTerm NOTIFY searchTermChanged)
    Q_PROPERTY(bool hasSearchError READ hasSearchError NOTIFY errorStringChanged)
    Q_PROPERTY(bool canEditSearch READ canEditSearch NOTIFY canEditSearchChanged)
    Q_PROPERTY(bool isAccountConnected READ isAccountConnected NOTIFY canEditSearchChanged)
    Q_PROPERTY(SearchState searchState READ searchState NOTIFY searchStateChanged)

public:
    enum DataRole {
        ProviderNameRole = Qt::UserRole + 1,
        ProviderIdRole,
        DarkImagePlaceholderRole,
        LightImagePlaceholderRole,
        DarkIconsRole,
        LightIconsRole,
        DarkIconsIsThumbnailRole,
        LightIconsIsThumbnailRole,
        TitleRole,
        SublineRole,
        ResourceUrlRole,
        RoundedRole,
        TypeRole,
        TypeAsStringRole,
    };
    Q_ENUM(DataRole)

    enum class SearchState {
        None = 0,
        Placeholder = 1,
        Skeleton = 2,
        NothingFound = 3,
        Results = 4,
        SearchError = 5,
    };
    Q_ENUM(SearchState)

    // The pause after the last change of the term before the search starts.
    static constexpr std::chrono::milliseconds typingPause{800};

    explicit UnifiedSearchResultsListModel(AccountState *accountState, QObject *parent = nullptr);
    ~UnifiedSearchResultsListModel() override;

    // The tests wait a shorter pause; the program keeps typingPause.
    void setTypingPause(std::chrono::milliseconds pause) { _typingPause = pause; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool isSearchInProgress() const { return !_searchJobConnections.isEmpty(); }
    QString currentFetchMoreInProgressProviderId() const { return _currentFetchMoreInProgressProviderId; }
    QString errorString() const { return _errorString; }
    QString searchTerm() const { return _searchTerm; }
    bool waitingForSearchTermEditEnd() const { return _waitingForSearchTermEditEnd; }
    bool isFetchMoreInProgress() const { return !_currentFetchMoreInProgressProviderId.isEmpty(); }
    bool hasSearchTerm() const { return !_searchTerm.isEmpty(); }
    bool hasSearchError() const { return !_errorString.isEmpty(); }
    bool canEditSearch() const { return isAccountConnected() && !isFetchMoreInProgress(); }
    bool isAccountConnected() const;
    SearchState searchState() const;

    // The sync folders a clicked file result is looked for in; the folder
    // manager's unless replaced (tests hand in their own).
    using SyncFolderSource = std::function<QList<SearchSyncFolder>()>;
    static void setSyncFolderSource(SyncFolderSource source);

    Q_INVOKABLE void resultClicked(const QString &providerId, const QUrl &resourceUrl);
    Q_INVOKABLE void fetchMoreTriggerClicked(const QString &providerId);

signals:
    void currentFetchMoreInProgressProviderIdChanged();
    void isSearchInProgressChanged();
    void errorStringChanged();
    void searchTermChanged();
    void waitingForSearchTermEditEndChanged();
    void canEditSearchChanged();
    void searchStateChanged();
    void operationalEventRecorded(const QString &eventType, const QJsonObject &payload);

public slots:
    void setSearchTerm(const QString &term);

private slots:
    void slotSearchTermEditingFinished();
    void slotFetchProvidersFinished(const QJsonDocument &json, int statusCode);
    void slotSearchForProviderFinished(const QJsonDocument &json, int statusCode);

private:
    AccountPtr account() const;
    void startSearch();
    void startSearchForProvider(const QString &providerId, qint32 cursor);
    void parseResultsForProvider(const QJsonObject &data, const QString &providerId, bool fetchedMore);
    void addResultsForProvider(QList<UnifiedSearchResult> rows, const UnifiedSearchProvider &provider);
    void appendResultsToProvider(const QList<UnifiedSearchResult> &rows, const UnifiedSearchProvider &provider);
    void removeFetchMoreTrigger(const QString &providerId);
    void disconnectAndClearSearchJobs();
    void clearCurrentFetchMoreInProgressProviderId();
    void recordOperationalEvent(const QString &eventType, const QJsonObject &payload);
    void appendError(const QString &line);

    QPointer<AccountState> _accountState;
    QMap<QString, UnifiedSearchProvider> _providers;
    QList<UnifiedSearchResult> _results;
    QString _searchTerm;
    QString _errorString;
    bool _waitingForSearchTermEditEnd = false;
    QString _currentFetchMoreInProgressProviderId;
    QMap<QString, QMetaObject::Connection> _searchJobConnections;
    QTimer _unifiedSearchTextEditingFinishedTimer;
    std::chrono::milliseconds _typingPause = typingPause;
    QElapsedTimer _operationalClock;
};

}
