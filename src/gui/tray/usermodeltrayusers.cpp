/*
 * Answers the tray controller's questions about users by forwarding them to the user model. Calls
 * that take a row number resolve it through one private lookup, where a negative number stands for
 * the model's current row, and give null, false or an empty map when no user is found. The two
 * sync summary calls work on an account state directly and bypass the model. The model is held as
 * a plain pointer: null is tolerated, but a model given here must outlive this object.
 */
#include "gui/tray/usermodeltrayusers.h"

#include "gui/activity/syncstatussummary.h"
#include "gui/tray/usermodel.h"
#include "libsync/account/account.h"

namespace FRW {

UserModelTrayUsers::UserModelTrayUsers(UserModel *model)
    : _model(model)
{
}

// The row is resolved afresh on each call, so a negative index follows the selection: with current
// row 2, at(-1) asks the model for user(2).
User *UserModelTrayUsers::at(int index) const
{
    return _model ? _model->user(index < 0 ? _model->currentUserId() : index) : nullptr;
}

int UserModelTrayUsers::count() const
{
    return _model ? _model->rowCount() : 0;
}

int UserModelTrayUsers::currentUserId() const
{
    return _model ? _model->currentUserId() : -1;
}

QObject *UserModelTrayUsers::user(int index) const
{
    return at(index);
}

AccountState *UserModelTrayUsers::accountState(int index) const
{
    User *user = at(index);
    return user ? user->accountState().data() : nullptr;
}

QVariantMap UserModelTrayUsers::accountInfo(int index) const
{
    User *user = at(index);
    if (!user) {
        return {};
    }
    return {{QStringLiteral("avatar"), user->avatarUrl()}, {QStringLiteral("name"), user->name()},
        {QStringLiteral("server"), user->server()}, {QStringLiteral("accentColor"), user->accentColor()}};
}

QObject *UserModelTrayUsers::activityModel(int index) const
{
    User *user = at(index);
    return user ? user->getActivityModel() : nullptr;
}

bool UserModelTrayUsers::isAssistantEnabled(int index) const
{
    User *user = at(index);
    return user && user->isAssistantEnabled();
}

bool UserModelTrayUsers::isUserConnected(int index) const
{
    User *user = at(index);
    return user && user->isConnected();
}

bool UserModelTrayUsers::serverHasUserStatus(int index) const
{
    User *user = at(index);
    return user && user->serverHasUserStatus();
}

void UserModelTrayUsers::refresh(int index)
{
    if (User *user = at(index)) {
        user->refresh();
    }
}

bool UserModelTrayUsers::hasLocalFolder(int index) const
{
    User *user = at(index);
    return user && user->hasLocalFolder();
}

void UserModelTrayUsers::openLocalFolder(int index)
{
    if (User *user = at(index)) {
        user->openLocalFolder();
    }
}

QObject *UserModelTrayUsers::createSyncStatusSummary(AccountState *accountState, QObject *parent)
{
    auto *summary = new SyncStatusSummary(parent);
    summary->setAccountState(AccountStatePtr(accountState));
    return summary;
}

void UserModelTrayUsers::setSyncStatusAccount(QObject *summary, AccountState *accountState)
{
    // An object of another type, or null, fails the cast and is left alone.
    if (auto *typed = qobject_cast<SyncStatusSummary *>(summary)) {
        typed->setAccountState(AccountStatePtr(accountState));
    }
}

}
