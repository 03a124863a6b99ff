/*
 * Turns an edit-locally link into a running job in two stages. handleRequest() splits the link and
 * looks up the account, verify() shows the loading window and runs a verification job, and only
 * its success leads on to editLocally(). Jobs of both stages are held by shared pointers in hashes
 * keyed by the token, which keep them until their finished or error signal removes them.
 */
#include "gui/editlocally/editlocallymanager.h"

#include "gui/account/accountmanager.h"
#include "gui/editlocally/editlocallyfeedback.h"
#include "gui/editlocally/editlocallyjob.h"
#include "gui/editlocally/editlocallyverificationjob.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtCore/QUrlQuery>

namespace FRW {

Q_LOGGING_CATEGORY(lcEditLocallyManager, "brimvale.gui.editlocallymanager", QtInfoMsg)

EditLocallyManager *EditLocallyManager::instance()
{
    static EditLocallyManager *manager = new EditLocallyManager;
    return manager;
}

EditLocallyManager::EditLocallyInputData EditLocallyManager::parseEditLocallyUrl(const QUrl &url)
{
    const QStringList parts = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2) {
        qCWarning(lcEditLocallyManager) << "Invalid URL for file local editing: " << parts.join(QLatin1Char('/'));
        return {};
    }
    EditLocallyInputData data;
    data.userId = parts.first();
    data.relPath = parts.mid(1).join(QLatin1Char('/'));
    const QUrlQuery query(url);
    if (query.hasQueryItem(QStringLiteral("token"))) {
        data.token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    } else {
        // The token stays empty, and the verification job then refuses it and reports an error.
        qCWarning(lcEditLocallyManager) << "Invalid URL for file local editing: missing token";
    }
    return data;
}

void EditLocallyManager::showError(const QString &message, const QString &informativeText)
{
    EditLocallyFeedback *feedback = EditLocallyFeedback::instance();
    feedback->showNotification(message, informativeText, QSystemTrayIcon::Critical);
    feedback->showWarningBox(message, informativeText);
    qCWarning(lcEditLocallyManager) << message << informativeText;
}

void EditLocallyManager::handleRequest(const QUrl &url)
{
    const EditLocallyInputData data = parseEditLocallyUrl(url);
    const AccountStatePtr accountState = AccountManager::instance()->accountFromUserId(data.userId);
    verify(accountState, data.relPath, data.token);
}

void EditLocallyManager::verify(const AccountStatePtr &accountState, const QString &relPath, const QString &token)
{
    EditLocallyFeedback::instance()->openLoadingWindow(QString());
    const auto job = QSharedPointer<EditLocallyVerificationJob>::create(accountState, relPath, token);
    _verificationJobs.insert(token, job);
    // Connected before start(), which emits error() from within the call when the token, path or
    // account is unusable. The job's own texts are dropped for a general message.
    connect(job.data(), &EditLocallyVerificationJob::error, this, [this, token] {
        endVerification(token);
        showError(tr("Could not validate the request to open a file from server."), tr("Please try again."));
    });
    connect(job.data(), &EditLocallyVerificationJob::finished, this, [this, accountState, relPath, token] {
        endVerification(token);
        editLocally(accountState, relPath, token);
    });
    // The local pointer keeps the job alive when endVerification() removes it from the hash during
    // this call.
    job->start();
}

void EditLocallyManager::endVerification(const QString &token)
{
    EditLocallyFeedback::instance()->closeLoadingWindow();
    _verificationJobs.remove(token);
}

void EditLocallyManager::editLocally(const AccountStatePtr &accountState, const QString &relPath, const QString &token)
{
    // The same token starts no second job while its first one still runs.
    if (_editLocallyJobs.contains(token)) {
        return;
    }
    // The token is a secret and stays out of the log.
    qCDebug(lcEditLocallyManager) << "Starting to edit file locally" << relPath;
    const auto job = QSharedPointer<EditLocallyJob>::create(accountState, relPath);
    _editLocallyJobs.insert(token, job);
    const auto forget = [this, token] { _editLocallyJobs.remove(token); };
    connect(job.data(), &EditLocallyJob::error, this, forget);
    connect(job.data(), &EditLocallyJob::finished, this, forget);
    job->startSetup();
}

}
