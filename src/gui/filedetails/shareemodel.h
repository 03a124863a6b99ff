/*
 * Exposes the recipient search to QML as a list model. The search string, the lookup mode and the
 * generation together describe the current search, and only a reply that fits it may fill the
 * rows. Setters that change a property notify only on a real change, except the blocklist, which
 * always notifies and filters again.
 */
#pragma once
// The list behind the share recipient search: waits until typing pauses,
// asks the server for matching sharees, leaves out those the item is already
// shared with, and ends with a row that offers (or heads) a global search.

#include "gui/filedetails/sharee.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QJsonDocument>
#include <QtCore/QTimer>

namespace FRW {

class AccountState;

class ShareeModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(FRW::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool shareItemIsFolder READ shareItemIsFolder WRITE setShareItemIsFolder NOTIFY shareItemIsFolderChanged)
    Q_PROPERTY(QString searchString READ searchString WRITE setSearchString NOTIFY searchStringChanged)
    Q_PROPERTY(bool fetchOngoing READ fetchOngoing NOTIFY fetchOngoingChanged)
    Q_PROPERTY(LookupMode lookupMode READ lookupMode WRITE setLookupMode NOTIFY lookupModeChanged)
    Q_PROPERTY(QVariantList shareeBlocklist READ shareeBlocklist WRITE setShareeBlocklist NOTIFY shareeBlocklistChanged)

public:
    // Global mode lasts for one search: an accepted reply sets it back to local.
    enum LookupMode {
        LocalSearch = 0,
        GlobalSearch = 1,
    };
    Q_ENUM(LookupMode)

    enum Roles {
        // Starts above Qt::UserRole to keep clear of Qt's own roles. A new role also needs a name
        // in roleNames and a case in data.
        ShareeRole = Qt::UserRole + 1,
        AutoCompleterStringMatchRole,
        TypeRole,
        IconRole,
    };
    Q_ENUM(Roles)

    // The pause after the last key before the search is sent.
    static constexpr int searchDelayMs = 500;
    static constexpr int resultsPerPage = 50;

    explicit ShareeModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AccountState *accountState() const { return _accountState; }
    bool shareItemIsFolder() const { return _shareItemIsFolder; }
    QString searchString() const { return _searchString; }
    bool fetchOngoing() const { return _fetchOngoing; }
    LookupMode lookupMode() const { return _lookupMode; }
    QVariantList shareeBlocklist() const;

public slots:
    void setAccountState(FRW::AccountState *accountState);
    void setShareItemIsFolder(bool shareItemIsFolder);
    void setSearchString(const QString &searchString);
    void setLookupMode(FRW::ShareeModel::LookupMode lookupMode);
    void setShareeBlocklist(const QVariantList &shareeBlocklist);
    // Repeats the current search string in global mode, without waiting for the timer.
    void searchGlobally();
    // Normally called by the timer, but may be called directly; does nothing without an account or
    // a search string.
    void fetch();

signals:
    void accountStateChanged();
    void shareItemIsFolderChanged();
    void searchStringChanged();
    void fetchOngoingChanged();
    void lookupModeChanged();
    void shareeBlocklistChanged();
    // Emitted after each change of the rows as a whole, including when they are cleared or
    // filtered, so the list may be empty.
    void shareesReady();
    void displayErrorMessage(int code, const QString &message);

private slots:
    void shareesFetched(const QJsonDocument &reply);
    void insertSearchGloballyItem(const QList<FRW::ShareePtr> &newShareesFetched);
    void filterSharees();
    void slotDarkModeChanged();

private:
    bool isBlocked(const ShareePtr &sharee) const;
    void clearSharees();
    void setFetchOngoing(bool ongoing);
    void dropStaleReply();

    QTimer _searchDelayTimer;
    // Not owned: the model never deletes it, so it has to stay alive while set here.
    AccountState *_accountState = nullptr;
    QString _searchString;
    bool _shareItemIsFolder = false;
    bool _fetchOngoing = false;
    LookupMode _lookupMode = LocalSearch;
    QList<ShareePtr> _sharees;
    QList<ShareePtr> _shareeBlocklist;
    // The same object serves as last row in every result, so its text and type are rewritten
    // instead of a new item being made.
    ShareePtr _searchGloballyItem;
    // The search a request answers; a reply to an older one is dropped.
    quint64 _searchGeneration = 0;
    // Includes requests that are already out of date; the busy flag may go off for a stale reply
    // only when this is 0.
    int _requestsInFlight = 0;
};

}
