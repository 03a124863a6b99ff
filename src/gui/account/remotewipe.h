#pragma once
// Asks the server, when an account's credentials were just refused, whether
// it ordered a remote wipe; when it did, has the account's local data wiped,
// removes the account and confirms the wipe to the server.

#include "libsync/account/account.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtNetwork/QNetworkAccessManager>

class QNetworkReply;

namespace FRW {

class AccountState;

// What the folder manager offers the remote wipe: it deletes the local data of
// every folder of an account and then reports the outcome. There is at most
// one per process; instance() is null while none exists.
class AccountFolderWiper : public QObject
{
    Q_OBJECT

public:
    static AccountFolderWiper *instance();

public slots:
    virtual void slotWipeFolderForAccount(FRW::AccountState *accountState) = 0;

signals:
    // success is true only when every folder of the account was wiped; an
    // account without folders reports false.
    void wipeDone(FRW::AccountState *accountState, bool success);

protected:
    explicit AccountFolderWiper(QObject *parent = nullptr);
    ~AccountFolderWiper() override;
};

class RemoteWipe : public QObject
{
    Q_OBJECT

public:
    explicit RemoteWipe(AccountPtr account, QObject *parent = nullptr);
    ~RemoteWipe() override;

    // The request body: "token=" and the app password, form-encoded.
    static QByteArray tokenBody(const QString &appPassword);

    // Deletes this object once no confirmation is outstanding (the owner goes away).
    void releaseWhenIdle();
    // A check request is out and its answer not yet handled.
    bool isChecking() const { return _networkReplyCheck; }

signals:
    void authorized(FRW::AccountState *accountState);

public slots:
    void startCheckJobWithAppPassword(const QString &password);

private slots:
    void slotCheckJob();
    void slotWipeDone(FRW::AccountState *accountState, bool dataWiped);
    void notifyServerSuccess();
    void slotNotifyServerSuccessFinished();

private:
    QNetworkReply *post(const QString &path);
    // The registered state of this object's account, null once it was removed.
    AccountState *accountStateOfAccount() const;
    void deleteAccount(AccountState *accountState);
    void deleteIfReleasedAndIdle();

    AccountPtr _account;
    QString _appPassword;
    // A folder manager existed when this object was made: it wipes the data first.
    bool _hasFolderWiper = false;
    QNetworkAccessManager _networkManager;
    QPointer<QNetworkReply> _networkReplyCheck;
    QPointer<QNetworkReply> _networkReplySuccess;
    bool _released = false;
};

}
