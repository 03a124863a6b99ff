#pragma once
// Opens the search window of an account, at most one per account, each with
// a fresh result model; the window and its model go when it is hidden.

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QVariantMap>

class QQmlEngine;
class QQuickWindow;

namespace FRW {

class AccountState;

// Makes the search model known to QML (module "com.brimvale.desktopclient")
// and the search module's types importable; safe to call more than once.
void registerUnifiedSearchQmlTypes();

class UnifiedSearchWindows : public QObject
{
    Q_OBJECT
public:
    // engine: the tray's engine, with the tray's import paths and image
    // providers (`prepareTrayQmlEngine`), which the windows share.
    explicit UnifiedSearchWindows(QQmlEngine *engine, QObject *parent = nullptr);
    ~UnifiedSearchWindows() override;

    // user: "avatar", "name" and "server" of the account's user. Raises the
    // account's open window instead of making a second one. Null on failure.
    QQuickWindow *showSearchWindow(AccountState *accountState, const QVariantMap &user);
    QQuickWindow *window(AccountState *accountState) const;

private:
    QQmlEngine *_engine;
    QHash<QString, QPointer<QQuickWindow>> _windows; // by account id
};

}
