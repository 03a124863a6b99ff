#pragma once
// The tray users as the tray controller sees them: the rows of the user
// model, by row number (-1 where allowed: the current row).

#include "gui/tray/systray.h"

namespace FRW {

class User;
class UserModel;

class UserModelTrayUsers : public TrayUsers
{
public:
    explicit UserModelTrayUsers(UserModel *model);

    int count() const override;
    int currentUserId() const override;
    QObject *user(int index) const override;
    AccountState *accountState(int index) const override;
    QVariantMap accountInfo(int index) const override;
    QObject *activityModel(int index) const override;
    bool isAssistantEnabled(int index) const override;
    bool isUserConnected(int index) const override;
    bool serverHasUserStatus(int index) const override;
    void refresh(int index) override;
    bool hasLocalFolder(int index) const override;
    void openLocalFolder(int index) override;
    QObject *createSyncStatusSummary(AccountState *accountState, QObject *parent) override;
    void setSyncStatusAccount(QObject *summary, AccountState *accountState) override;

private:
    User *at(int index) const;

    UserModel *_model;
};

}
