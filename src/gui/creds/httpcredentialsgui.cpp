/*
 * Gets a password from the user in asynchronous steps. askFromUser starts a short timer,
 * askFromUserAsync then finds out the server's authentication type, and authTypeFound either opens
 * the dialog or gives up. Both ways end in asked(); only an accepted dialog stores a password and
 * sets _ready.
 */
#include "gui/creds/httpcredentialsgui.h"

#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/config/theme.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QMetaEnum>
#include <QtCore/QTimer>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>

namespace FRW {

Q_LOGGING_CATEGORY(lcHttpCredentialsGui, "brimvale.sync.credentials.http.gui", QtInfoMsg)

void HttpCredentialsGui::askFromUser()
{
    // The delay lets the caller return before anything happens, and the timer is void if this
    // object is destroyed first.
    QTimer::singleShot(100, this, &HttpCredentialsGui::askFromUserAsync);
}

void HttpCredentialsGui::askFromUserAsync()
{
    // Only a server that takes Basic authentication gets a password.
    auto *job = new DetermineAuthTypeJob(_account->sharedFromThis(), this);
    connect(job, &DetermineAuthTypeJob::authType, this, &HttpCredentialsGui::authTypeFound);
    job->start();
}

void HttpCredentialsGui::authTypeFound(DetermineAuthTypeJob::AuthType type)
{
    if (type == DetermineAuthTypeJob::Basic) {
        showDialog();
        return;
    }
    qCWarning(lcHttpCredentialsGui) << "Bad http auth type:" << QMetaEnum::fromType<DetermineAuthTypeJob::AuthType>().valueToKey(type);
    // Reported even though nobody was asked, so that whoever waits for asked() is not left
    // hanging; _ready is not touched.
    emit asked();
}

void HttpCredentialsGui::showDialog()
{
    // The label shows rich text, so names are escaped to keep characters such as "<" from being
    // read as markup.
    QString msg = tr("Please enter %1 password:<br><br>Username: %2<br>Account: %3<br>")
                      .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(_user), Utility::escape(_account->displayName()));

    const QString linkText = appPasswordLinkText(_account->sharedFromThis());
    if (!linkText.isEmpty()) {
        msg += QLatin1String("<br>") + linkText + QLatin1String("<br>");
    }
    if (!_fetchErrorString.isEmpty()) {
        msg += QLatin1String("<br>") + tr("Reading from keychain failed with error: \"%1\"").arg(Utility::escape(_fetchErrorString))
            + QLatin1String("<br>");
    }

    auto *dialog = new QInputDialog;
    // The dialog has no parent and deletes itself when closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose, true);
    dialog->setWindowTitle(tr("Enter Password"));
    dialog->setLabelText(msg);
    dialog->setTextValue(_previousPassword);
    dialog->setTextEchoMode(QLineEdit::Password);
    // The label is internal to QInputDialog, so it has to be searched for; links open in the
    // browser only with this setting.
    if (auto *label = dialog->findChild<QLabel *>()) {
        label->setTextFormat(Qt::RichText);
        label->setOpenExternalLinks(true);
    }
    // Returns at once; the outcome arrives through finished.
    dialog->open();
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        // Cancelling leaves the password and _ready as they were, but asked() still follows.
        if (result == QDialog::Accepted) {
            _password = dialog->textValue();
            _ready = true;
            persist();
        }
        emit asked();
    });
}

QString HttpCredentialsGui::appPasswordLinkText(const AccountPtr &account)
{
    QString url = account->url().toString();
    // The paths below begin with a slash, so trailing ones are removed to avoid doubling them.
    while (url.endsWith(QLatin1Char('/'))) {
        url.chop(1);
    }
    const int version = account->serverVersionInt();
    // Tested from newest to oldest, so the first match wins: 12.0.5 fails the test for 13 and
    // takes the path for 12.
    if (version >= Account::makeServerVersion(13, 0, 0)) {
        url += QLatin1String("/index.php/settings/user/security");
    } else if (version >= Account::makeServerVersion(12, 0, 0)) {
        url += QLatin1String("/index.php/settings/personal#security");
    } else if (version >= Account::makeServerVersion(11, 0, 0)) {
        url += QLatin1String("/index.php/settings/user/security#security");
    } else {
        return QString();
    }
    return tr("<a href=\"%1\">Click here</a> to request an app password from the web interface.").arg(url);
}

}
