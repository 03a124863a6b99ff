/*
 * Posts an account's app password to the server's wipe check and acts on the answer. The account's
 * appPasswordRetrieved signal starts a check, and slotCheckJob then either reports invalid
 * credentials to the account state or marks the account as being wiped and emits authorized. With
 * a folder wiper connected, the account is deleted only after wipeDone reports success; without
 * one it is deleted at once. When AccountManager reports the marked account removed, the success
 * endpoint is posted with the password kept from the check. The two reply pointers record what is
 * outstanding, and a released object deletes itself once both are null.
 */
#include "gui/account/remotewipe.h"

#include "common/utility.h"
#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

namespace FRW {

Q_LOGGING_CATEGORY(lcRemoteWipe, "brimvale.gui.remotewipe", QtInfoMsg)

namespace {
    QPointer<AccountFolderWiper> folderWiperInstance;

    constexpr char checkPath[] = "/index.php/core/wipe/check";
    constexpr char successPath[] = "/index.php/core/wipe/success";

    // The JSON object of a reply and the warning to log for it, if any.
    QJsonObject readReply(QNetworkReply *reply, const char *endpoint, QString *warning)
    {
        QJsonParseError parseError{};
        // The body is read and parsed before the reply's error state is looked at, because an HTTP
        // error reply can carry the server's own "error" text. Unparseable input simply gives an
        // empty object here.
        const QJsonObject object = QJsonDocument::fromJson(reply->readAll(), &parseError).object();
        const QString serverError = object.value(QLatin1String("error")).toString();
        // An "error" member in a reply that succeeded and parsed is not turned into a warning.
        // Valid JSON that is not an object, such as an empty array, comes back as an empty object
        // without a warning.
        if (reply->error() == QNetworkReply::NoError && parseError.error == QJsonParseError::NoError) {
            return object;
        }
        if (!serverError.isEmpty()) {
            *warning = QStringLiteral("Error returned from the server: <em>%1</em>").arg(Utility::escape(serverError));
        } else if (reply->error() != QNetworkReply::NoError) {
            *warning = QStringLiteral("There was an error accessing the '%1' endpoint: <br><em>%2</em>")
                           .arg(QLatin1String(endpoint), Utility::escape(reply->errorString()));
        } else {
            *warning = QStringLiteral("Could not parse the JSON returned from the server: <br><em>%1</em>")
                           .arg(Utility::escape(parseError.errorString()));
        }
        // Callers see a failure as an object without members, so slotCheckJob finds no "wipe" in
        // it.
        return QJsonObject();
    }
}

// ---- AccountFolderWiper ----

AccountFolderWiper *AccountFolderWiper::instance()
{
    return folderWiperInstance.data();
}

AccountFolderWiper::AccountFolderWiper(QObject *parent)
    : QObject(parent)
{
    folderWiperInstance = this;
}

AccountFolderWiper::~AccountFolderWiper()
{
    // A QPointer clears itself only when the QObject base is destroyed, so it is reset here
    // already. The comparison keeps a newer wiper registered when an older one goes away.
    if (folderWiperInstance == this) {
        folderWiperInstance = nullptr;
    }
}

// ---- RemoteWipe ----

RemoteWipe::RemoteWipe(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
{
    // The mark set by slotCheckJob separates a wipe from an ordinary removal, which must not be
    // confirmed to the server.
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, [this](AccountState *accountState) {
        if (accountState && accountState->account() == _account && _account->isRemoteWipeRequested_HACK()) {
            notifyServerSuccess();
        }
    });

    // The wiper is looked up only here, so it has to exist before this object does. One created
    // later is not connected, and the account is then deleted without waiting for it.
    if (auto *wiper = AccountFolderWiper::instance()) {
        qCDebug(lcRemoteWipe) << "FolderMan instance is present, a remote wipe will clean up local data first";
        _hasFolderWiper = true;
        connect(this, &RemoteWipe::authorized, wiper, &AccountFolderWiper::slotWipeFolderForAccount);
        connect(wiper, &AccountFolderWiper::wipeDone, this, &RemoteWipe::slotWipeDone);
    }

    connect(_account.data(), &Account::appPasswordRetrieved, this, &RemoteWipe::startCheckJobWithAppPassword);
}

RemoteWipe::~RemoteWipe() = default;

// Everything but unreserved characters is percent-encoded as UTF-8: "a&b+c" gives
// "token=a%26b%2Bc".
QByteArray RemoteWipe::tokenBody(const QString &appPassword)
{
    // Form-encoded, so that "&", "=" and "+" of the password reach the server as they are.
    return "token=" + QUrl::toPercentEncoding(appPassword);
}

// Shared by the check and the confirmation. It sends whatever _appPassword holds, so the password
// must be stored before the call.
QNetworkReply *RemoteWipe::post(const QString &path)
{
    QNetworkRequest request(Utility::concatUrlPath(_account->url(), path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setSslConfiguration(_account->getOrCreateSslConfig());
    return _networkManager.post(request, tokenBody(_appPassword));
}

void RemoteWipe::startCheckJobWithAppPassword(const QString &password)
{
    if (password.isEmpty()) {
        qCDebug(lcRemoteWipe) << "not checking remote wipe status: app password is empty";
        return;
    }
    if (_networkReplyCheck) {
        // One check at a time: the outstanding one answers for this one too.
        qCDebug(lcRemoteWipe) << "remote wipe check already running";
        return;
    }
    _appPassword = password;
    _networkReplyCheck = post(QLatin1String(checkPath));
    // This runs for each check on the same manager; without UniqueConnection the account's handler
    // would be called once more per error after each further check.
    connect(&_networkManager, &QNetworkAccessManager::sslErrors, _account.data(), &Account::slotHandleSslErrors, Qt::UniqueConnection);
    connect(_networkReplyCheck.data(), &QNetworkReply::finished, this, &RemoteWipe::slotCheckJob);
}

AccountState *RemoteWipe::accountStateOfAccount() const
{
    const auto states = AccountManager::instance()->accounts();
    for (const AccountStatePtr &state : states) {
        if (state->account() == _account) {
            return state.data();
        }
    }
    return nullptr;
}

// The sender test drops calls that do not come from the outstanding check reply.
void RemoteWipe::slotCheckJob()
{
    QNetworkReply *reply = _networkReplyCheck;
    if (!reply || sender() != reply) {
        return;
    }
    QString warning;
    const QJsonObject object = readReply(reply, "token", &warning);
    if (!warning.isEmpty()) {
        qCWarning(lcRemoteWipe) << warning;
    }
    // Only a JSON true orders a wipe. A missing member, the string "true" or the number 1 gives
    // false, and so does any failed or unparseable reply.
    const bool wipe = object.value(QLatin1String("wipe")).isBool() && object.value(QLatin1String("wipe")).toBool();

    if (AccountState *accountState = accountStateOfAccount()) {
        if (!wipe) {
            accountState->handleInvalidCredentials();
        } else {
            qCInfo(lcRemoteWipe) << "Starting remote wipe for" << _account->displayName();
            // The mark has to be set before authorized is emitted, since the wipe and the removal
            // may complete inside that call and the accountRemoved handler tests it.
            _account->setRemoteWipeRequested_HACK();
            emit authorized(accountState);
            if (!_hasFolderWiper) {
                deleteAccount(accountState);
            }
        }
    } else {
        qCInfo(lcRemoteWipe) << "The account was removed while its remote wipe check ran; nothing to do";
    }

    reply->deleteLater();
    // deleteLater() leaves the object alive until the event loop runs, so the pointer is cleared
    // by hand; otherwise the idle test below would still count this reply as outstanding.
    _networkReplyCheck = nullptr;
    deleteIfReleasedAndIdle();
}

void RemoteWipe::deleteAccount(AccountState *accountState)
{
    qCInfo(lcRemoteWipe) << "Deleting account" << _account->displayName();
    AccountManager::instance()->deleteAccount(accountState);
    AccountManager::instance()->save(true);
}

// The wiper's signal reaches every RemoteWipe connected to it, so outcomes for other accounts
// arrive here too and must not delete this one.
void RemoteWipe::slotWipeDone(AccountState *accountState, bool dataWiped)
{
    const bool isCurrentAccount = accountState && accountState->account() == _account;
    if (dataWiped && isCurrentAccount) {
        deleteAccount(accountState);
        return;
    }
    qCWarning(lcRemoteWipe).nospace() << "will not notify server about wipe success dataWiped=" << dataWiped
                                      << " isCurrentAccount=" << isCurrentAccount;
}

// Runs after the account has left the manager; _account still holds it, which keeps its URL and
// SSL configuration available for the post.
void RemoteWipe::notifyServerSuccess()
{
    qCInfo(lcRemoteWipe) << "Notifying server about successful remote wipe for" << _account->displayName();
    _networkReplySuccess = post(QLatin1String(successPath));
    connect(_networkReplySuccess.data(), &QNetworkReply::finished, this, &RemoteWipe::slotNotifyServerSuccessFinished);
}

// The outcome is only logged. Clearing the pointer afterwards lets a released object go.
void RemoteWipe::slotNotifyServerSuccessFinished()
{
    QNetworkReply *reply = _networkReplySuccess;
    if (!reply || sender() != reply) {
        return;
    }
    QString warning;
    readReply(reply, "success", &warning);
    if (!warning.isEmpty()) {
        qCWarning(lcRemoteWipe) << warning;
    }
    reply->deleteLater();
    _networkReplySuccess = nullptr;
    deleteIfReleasedAndIdle();
}

void RemoteWipe::releaseWhenIdle()
{
    _released = true;
    deleteIfReleasedAndIdle();
}

// Called on release and after each handled reply, so whichever comes last triggers the deletion.
void RemoteWipe::deleteIfReleasedAndIdle()
{
    if (_released && !_networkReplyCheck && !_networkReplySuccess) {
        deleteLater();
    }
}

}
