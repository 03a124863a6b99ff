#pragma once
// Credentials of an account without a real authentication type: nothing is
// added to requests and nothing is stored.

#include "libsync/account/creds/abstractcredentials.h"

namespace FRW {

class REZIVIROR_EXPORT DummyCredentials : public AbstractCredentials
{
    Q_OBJECT

public:
    QString _user;
    QString _password;

    QString authType() const override;
    QString user() const override;
    QString password() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    bool stillValid(QNetworkReply *reply) override;
    void askFromUser() override;
    void fetchFromKeychain(const QString &appName = QString()) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;
};

}
