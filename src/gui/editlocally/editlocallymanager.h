#pragma once
// Carries out "bv://open" links of the server's web interface: takes the link
// apart, has the server confirm its token for the path, then lets an
// EditLocallyJob sync, lock and open the file. One per process.

#include "gui/account/accountstate.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QUrl>

namespace FRW {

class EditLocallyJob;
class EditLocallyVerificationJob;

class EditLocallyManager : public QObject
{
    Q_OBJECT
public:
    struct EditLocallyInputData
    {
        QString userId;
        QString relPath;
        QString token;
    };

    static EditLocallyManager *instance();

    static EditLocallyInputData parseEditLocallyUrl(const QUrl &url);
    // A notification and a warning box for a failure of edit locally.
    static void showError(const QString &message, const QString &informativeText);

public slots:
    void handleRequest(const QUrl &url);

private slots:
    void verify(const FRW::AccountStatePtr &accountState, const QString &relPath, const QString &token);
    void editLocally(const FRW::AccountStatePtr &accountState, const QString &relPath, const QString &token);

private:
    EditLocallyManager() = default;
    void endVerification(const QString &token);

    QHash<QString, QSharedPointer<EditLocallyVerificationJob>> _verificationJobs;
    QHash<QString, QSharedPointer<EditLocallyJob>> _editLocallyJobs;
};

}
