#pragma once
// Asks the server whether an edit-locally token is valid for a path of the
// account: a POST to the open-local-editor API; only HTTP 200 counts.

#include "gui/account/accountstate.h"

#include <QtCore/QObject>

namespace FRW {

class EditLocallyVerificationJob : public QObject
{
    Q_OBJECT
public:
    EditLocallyVerificationJob(const AccountStatePtr &accountState, const QString &relPath, const QString &token, QObject *parent = nullptr);
    ~EditLocallyVerificationJob() override;

    // Exactly 128 ASCII letters and digits.
    static bool isTokenValid(const QString &token);
    // Not empty and canonical: no "." or ".." segment, no backslash, no
    // doubled or trailing "/".
    static bool isRelPathValid(const QString &relPath);
    static QString prefixSlashToPath(const QString &path);

public slots:
    void start();

signals:
    void error(const QString &message, const QString &informativeText);
    void finished();

private slots:
    void responseReceived(int statusCode);

private:
    AccountStatePtr _accountState;
    QString _relPath;
    QString _token;
};

}
