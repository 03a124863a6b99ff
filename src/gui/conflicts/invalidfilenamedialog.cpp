/*
 * Lets the user give a file a new name that the server and this system can take. The input stays
 * locked until the permissions are known, or is opened at once for a file that is only local.
 * Accepting starts a chain of requests in which each answer starts the next step: look for the new
 * name on the server, look for the old one, then move it there or rename it on the local disk. The
 * dialog closes only when the last step has worked; otherwise it stays open with the reason in the
 * error label.
 */
#include "gui/conflicts/invalidfilenamedialog.h"
#include "ui_invalidfilenamedialog.h"

#include "common/filesystembase.h"
#include "common/remotepermissions.h"
#include "gui/conflicts/filenamecheck.h"
#include "gui/folders/folder.h"
#include "libsync/account/capabilities.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/networkjobs.h"
#include "libsync/propagation/propagateremotemove.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QNetworkReply>
#include <QtWidgets/QPushButton>

namespace FRW {

Q_LOGGING_CATEGORY(lcInvalidFilenameDialog, "brimvale.gui.invalidfilenamedialog", QtInfoMsg)

InvalidFilenameDialog::InvalidFilenameDialog(AccountPtr account, Folder *folder, QString filePath, FilePresence presence,
    NameRejectedBy rejectedBy, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::InvalidFilenameDialog>())
    , _account(std::move(account))
    , _folder(folder)
    , _filePath(std::move(filePath))
    , _presence(presence)
{
    // The folder is used right here, so it must not be null. The relative path serves for both the
    // server path and the local path later on.
    _relativeFolder = FilenameCheck::relativeFolder(_filePath, _folder->path());
    _relativePath = _relativeFolder + QFileInfo(_filePath).fileName();

    _ui->setupUi(this);
    auto *ok = _ui->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(false);
    ok->setText(tr("Rename file"));
    // The labels show file names and characters such as < and >, which automatic format detection
    // could take for markup.
    _ui->descriptionLabel->setTextFormat(Qt::PlainText);
    _ui->errorLabel->setTextFormat(Qt::PlainText);

    if (rejectedBy == NameRejectedBy::ThisSystem) {
        _ui->descriptionLabel->setText(
            tr("The file \"%1\" could not be synced because the name contains characters which are not allowed on this system.")
                .arg(_relativePath));
        _ui->explanationLabel->setText(
            tr("The following characters are not allowed on the system: \\ / : ? * \"  < > | leading/trailing spaces"));
    } else {
        _ui->descriptionLabel->setText(
            tr("The file \"%1\" could not be synced because the name contains characters which are not allowed on the server.")
                .arg(_relativePath));
        _ui->explanationLabel->setText(serverRestrictionsText(_account));
    }
    _ui->filenameLineEdit->setText(QFileInfo(_filePath).fileName());

    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &InvalidFilenameDialog::accept);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    _ui->errorLabel->setText(tr("Checking rename permissions …"));
    ok->setEnabled(false);
    _ui->filenameLineEdit->setEnabled(false);
    // Connected after the current name was filled in, so that first text does not run
    // onNewNameEdited() and replace the message about the permission check.
    connect(_ui->filenameLineEdit, &QLineEdit::textChanged, this, &InvalidFilenameDialog::onNewNameEdited);

    // A file that is only local has no permissions on the server to ask for.
    if (_presence == FilePresence::LocalOnly) {
        enableRenameInput();
    } else {
        checkIfAllowedToRename();
    }
}

InvalidFilenameDialog::~InvalidFilenameDialog() = default;

// Builds one line for each kind of restriction that has entries and leaves out the empty ones;
// without any restrictions the text is empty.
QString InvalidFilenameDialog::serverRestrictionsText(const AccountPtr &account)
{
    const Capabilities capabilities = account->capabilities();
    QStringList lines;
    const auto addLine = [&lines](const QString &text, const QStringList &list) {
        if (!list.isEmpty()) {
            lines.append(text.arg(list.join(QLatin1Char(' '))));
        }
    };
    addLine(tr("The following characters are not allowed: %1"), capabilities.forbiddenFilenameCharacters());
    addLine(tr("The following basenames are not allowed: %1"), capabilities.forbiddenFilenameBasenames());
    addLine(tr("The following filenames are not allowed: %1"), capabilities.forbiddenFilenames());
    addLine(tr("The following file extensions are not allowed: %1"), capabilities.forbiddenFilenameExtensions());
    return lines.join(QLatin1Char('\n'));
}

QString InvalidFilenameDialog::remotePath(const QString &relativePath) const
{
    // cleanPath folds doubled slashes, so a remote path with or without a slash at its end gives
    // the same result: "/Docs/" and "a.txt" become "/Docs/a.txt".
    return QDir::cleanPath(_folder->remotePath() + QLatin1Char('/') + relativePath);
}

QString InvalidFilenameDialog::localPath(const QString &relativePath) const
{
    // No separator is added here, because the folder's path already ends in a slash.
    return QDir::cleanPath(_folder->path() + relativePath);
}

// Only reports the path; neither renames the file nor closes the dialog.
void InvalidFilenameDialog::useInvalidName()
{
    emit acceptedInvalidName(_filePath);
}

void InvalidFilenameDialog::checkIfAllowedToRename()
{
    auto *job = new PropfindJob(_account, remotePath(_relativePath));
    job->setProperties({QByteArray(DavNamespaces::ferrow) + ":permissions", QByteArray(DavNamespaces::brimvale) + ":is-mount-root"});
    // With the dialog as context, an answer that arrives after it was destroyed calls nothing.
    connect(job, &PropfindJob::result, this, [this](const QVariantMap &values) { onCheckIfAllowedToRenameComplete(values); });
    connect(job, &PropfindJob::finishedWithError, this,
        [this](QNetworkReply *reply) { onCheckIfAllowedToRenameComplete({}, reply); });
    job->start();
}

// Serves both outcomes of the permission request: the properties on success, or an empty map and
// the reply on an error. Each early return leaves the input and the OK button disabled, so the
// user can read the reason but not rename.
void InvalidFilenameDialog::onCheckIfAllowedToRenameComplete(const QVariantMap &values, QNetworkReply *reply)
{
    if (values.contains(QStringLiteral("permissions"))) {
        const auto permissions = RemotePermissions::fromServerString(values.value(QStringLiteral("permissions")).toString(),
            RemotePermissions::MountedPermissionAlgorithm::KeepAsSent, values);
        // Both permissions are needed, because the rename is carried out on the server as a move.
        if (!permissions.hasPermission(RemotePermissions::Rename) || !permissions.hasPermission(RemotePermissions::Move)) {
            _ui->errorLabel->setText(
                tr("You don't have the permission to rename this file. Please ask the author of the file to rename it."));
            return;
        }
    }
    if (reply) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A 404 means that the server does not have the file, so the rename can still be done
        // locally. When no HTTP answer came at all, the status is 0 and is shown as such.
        if (status != 404) {
            _ui->errorLabel->setText(tr("Failed to fetch permissions with error %1").arg(status));
            return;
        }
    }
    enableRenameInput();
}

// OK is enabled although the name is still the old one: when blanks at the ends are its only
// problem, accept() trims them and thereby has a new name. The label is cleared first, since the
// message about those blanks may follow.
void InvalidFilenameDialog::enableRenameInput()
{
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
    _ui->filenameLineEdit->setEnabled(true);
    _ui->filenameLineEdit->selectAll();
    _ui->errorLabel->clear();
    processLeadingOrTrailingSpacesError(QFileInfo(_filePath).fileName());
}

bool InvalidFilenameDialog::processLeadingOrTrailingSpacesError(const QString &fileName)
{
    const QString message = FilenameCheck::leadingOrTrailingSpacesText(fileName);
    if (message.isEmpty()) {
        return false;
    }
    _ui->errorLabel->setText(message);
    return true;
}

void InvalidFilenameDialog::onNewNameEdited(const QString &text)
{
    // The blanks' message comes first, then the characters'.
    const FilenameCheck::Verdict verdict = FilenameCheck::check(text, QFileInfo(_filePath).fileName());
    _ui->errorLabel->setText(verdict.message);
    // For a changed name with blanks at the ends the button stays enabled while the message shows,
    // as accept() removes the blanks.
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(verdict.valid);
}

void InvalidFilenameDialog::accept()
{
    const QString name = _ui->filenameLineEdit->text().trimmed();
    if (!FilenameCheck::isUsableName(name)) {
        // Only one valid file name may become the new name, whoever calls this.
        return;
    }
    // Kept in a member because the later steps of the chain run in separate callbacks and need the
    // same target. The folder part is unchanged, so the file stays in its folder: "docs/" and
    // "b.txt" give "docs/b.txt".
    _newRelativePath = _relativeFolder + name;
    auto *job = new PropfindJob(_account, remotePath(_newRelativePath));
    connect(job, &PropfindJob::result, this, &InvalidFilenameDialog::onRemoteDestinationFileAlreadyExists);
    connect(job, &PropfindJob::finishedWithError, this, &InvalidFilenameDialog::onRemoteDestinationFileDoesNotExist);
    job->start();
}

// Reached from the check before the move and from a move refused with 412. OK stays disabled until
// an edit of the name runs onNewNameEdited() again.
void InvalidFilenameDialog::onRemoteDestinationFileAlreadyExists()
{
    _ui->errorLabel->setText(
        tr("Cannot rename file because a file with the same name does already exist on the server. Please pick another name."));
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
}

// The old name is looked up next, since its presence on the server decides between a move there
// and a rename on disk.
void InvalidFilenameDialog::onRemoteDestinationFileDoesNotExist()
{
    auto *job = new PropfindJob(_account, remotePath(_relativePath));
    connect(job, &PropfindJob::result, this, &InvalidFilenameDialog::onRemoteSourceFileAlreadyExists);
    connect(job, &PropfindJob::finishedWithError, this, &InvalidFilenameDialog::onRemoteSourceFileDoesNotExist);
    job->start();
}

void InvalidFilenameDialog::onRemoteSourceFileAlreadyExists()
{
    const QString davRoot = _account->davUrl().path(QUrl::FullyDecoded);
    // The destination is a full server path, unlike the source, which is relative to the DAV root:
    // with the root "/dav/u" and the file "/Docs/b.txt" it is "/dav/u/Docs/b.txt".
    const QString destination = QDir::cleanPath(davRoot + QLatin1Char('/') + remotePath(_newRelativePath));
    auto *job = new MoveJob(_account, remotePath(_relativePath), destination, this);
    connect(job, &MoveJob::finishedSignal, this, [this, job] { onMoveJobFinished(job->reply()); });
    job->start();
}

void InvalidFilenameDialog::onRemoteSourceFileDoesNotExist()
{
    QString error;
    if (FileSystem::rename(localPath(_relativePath), localPath(_newRelativePath), &error)) {
        // The base class is called on purpose: accept() of this class would start the chain again.
        QDialog::accept();
        return;
    }
    _ui->errorLabel->setText(tr("Could not rename local file. %1").arg(error));
}

void InvalidFilenameDialog::onMoveJobFinished(QNetworkReply *reply)
{
    if (reply->error() == QNetworkReply::NoError) {
        QDialog::accept();
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qCWarning(lcInvalidFilenameDialog) << "Could not move" << _relativePath << "to" << _newRelativePath << status;
    if (status == 412) {
        // The move never replaces: the name was taken after the check.
        onRemoteDestinationFileAlreadyExists();
        return;
    }
    _ui->errorLabel->setText(tr("Could not rename file. Please make sure you are connected to the server."));
}

}
