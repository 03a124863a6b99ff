/*
 * Lets the user give a clashing file a new name and has the solver carry it out. The constructor
 * finds the existing file, fills one widget group for each version, connects the solver and then
 * asks it whether renaming is allowed. Until it says so, the name field and the Ok button stay
 * off; after that each edit is checked, and accept() passes the new relative path to the solver.
 * The dialog closes with success only on the solver's done signal, whose handler reads the
 * _newRelativePath that accept() stored.
 */
#include "gui/conflicts/caseclashfilenamedialog.h"
#include "ui_caseclashfilenamedialog.h"

#include "common/filesystembase.h"
#include "gui/conflicts/filenamecheck.h"
#include "gui/conflicts/fileversionwidgets.h"
#include "gui/folders/folder.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSysInfo>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QPushButton>

namespace FRW {

Q_LOGGING_CATEGORY(lcCaseClashDialog, "brimvale.sync.caseclash.dialog", QtInfoMsg)

CaseClashFilenameDialog::CaseClashFilenameDialog(AccountPtr account, Folder *folder, const QString &conflictFilePath,
    const QString &conflictTaggedPath, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::CaseClashFilenameDialog>())
    , _conflictSolver(conflictFilePath, conflictTaggedPath, folder->remotePath(), folder->path(), account, folder->journalDb())
    , _account(account)
    , _folder(folder)
    , _filePath(conflictFilePath)
{
    _relativeFolder = FilenameCheck::relativeFolder(_filePath, folder->path());
    // Joined without a separator, so _relativeFolder has to bring its own trailing slash, as in
    // accept().
    _relativePath = _relativeFolder + QFileInfo(_filePath).fileName();

    _ui->setupUi(this);
    auto *ok = _ui->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(false);
    ok->setText(tr("Rename file"));
    // File names come from the server: shown as they are, never as markup.
    for (QLabel *label : {_ui->descriptionLabel, _ui->localVersionFilename, _ui->remoteVersionFilename, _ui->errorLabel}) {
        label->setTextFormat(Qt::PlainText);
    }

    _ui->descriptionLabel->setText(
        tr("The file \"%1\" could not be synced because of a case clash conflict with an existing file on this system.").arg(_relativePath));
    _ui->explanationLabel->setText(
        tr("%1 does not support equal file names with only letter casing differences.").arg(QSysInfo::prettyProductName()));
    // Set before textChanged is connected further down, so the prefilled name does not go through
    // onNewNameEdited() and switch Ok on or off.
    _ui->filenameLineEdit->setText(QFileInfo(_filePath).fileName());

    const QString existingFile = caseClashConflictFile(_filePath);
    updateFileWidgetGroup(existingFile, tr("Open existing file"), _ui->localVersionFilename, _ui->localVersionLink,
        _ui->localVersionMtime, _ui->localVersionSize, _ui->localVersionButton);
    updateFileWidgetGroup(conflictTaggedPath, tr("Open clashing file"), _ui->remoteVersionFilename, _ui->remoteVersionLink,
        _ui->remoteVersionMtime, _ui->remoteVersionSize, _ui->remoteVersionButton);
    // Replaces the conflict copy's tagged name, which the call above has just put there, so it has
    // to come after it.
    _ui->remoteVersionFilename->setText(QFileInfo(_filePath).fileName());
    adjustSize();

    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &CaseClashFilenameDialog::accept);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The paths are captured by value, as the constructor's own variables are gone when the button
    // is clicked.
    connect(_ui->localVersionButton, &QToolButton::clicked, this,
        [existingFile] { QDesktopServices::openUrl(QUrl::fromLocalFile(existingFile)); });
    connect(_ui->remoteVersionButton, &QToolButton::clicked, this,
        [conflictTaggedPath] { QDesktopServices::openUrl(QUrl::fromLocalFile(conflictTaggedPath)); });

    _ui->errorLabel->clear();
    ok->setEnabled(false);
    _ui->filenameLineEdit->setEnabled(false);
    connect(_ui->filenameLineEdit, &QLineEdit::textChanged, this, &CaseClashFilenameDialog::onNewNameEdited);

    connect(&_conflictSolver, &CaseClashConflictSolver::errorStringChanged, this,
        [this] { _ui->errorLabel->setText(_conflictSolver.errorString()); });
    connect(&_conflictSolver, &CaseClashConflictSolver::allowedToRenameChanged, this, [this] {
        // Drops an earlier No button first, so a repeated answer does not add a second one.
        removeNoButton();
        if (_conflictSolver.allowedToRename()) {
            _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
            _ui->filenameLineEdit->setEnabled(true);
            _ui->filenameLineEdit->selectAll();
        } else {
            // Its role makes the box emit rejected(), so a click closes the dialog.
            _ui->buttonBox->addButton(QDialogButtonBox::No);
        }
    });
    // Ok comes back when the name is next edited and found valid.
    connect(&_conflictSolver, &CaseClashConflictSolver::failed, this,
        [this] { _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false); });
    connect(&_conflictSolver, &CaseClashConflictSolver::done, this, [this] {
        // A remote path of /docs/ and a new a/b.txt join as /docs//a/b.txt, which cleanPath()
        // turns into /docs/a/b.txt.
        emit successfulRename(QDir::cleanPath(_folder->remotePath() + QLatin1Char('/') + _newRelativePath));
        // The base class version is meant: this class's accept() would start another rename.
        QDialog::accept();
    });

    // Comes last, so that the connections above are in place when the solver answers.
    checkIfAllowedToRename();
}

CaseClashFilenameDialog::~CaseClashFilenameDialog() = default;

void CaseClashFilenameDialog::removeNoButton()
{
    if (QPushButton *no = _ui->buttonBox->button(QDialogButtonBox::No)) {
        // removeButton() only takes the button out of the box and clears its parent, so it has to
        // be freed here.
        _ui->buttonBox->removeButton(no);
        no->deleteLater();
    }
}

void CaseClashFilenameDialog::checkIfAllowedToRename()
{
    _conflictSolver.checkIfAllowedToRename();
}

QString CaseClashFilenameDialog::caseClashConflictFile(const QString &conflictFilePath)
{
    const QFileInfo info(conflictFilePath);
    const QString fileName = info.fileName();
    const bool isDir = FileSystem::isDir(info.absoluteFilePath(), QFileInfo());
    QDirIterator it(info.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        const QFileInfo entryInfo = it.fileInfo();
        qCDebug(lcCaseClashDialog) << "Looking at" << entry;
        // A clashing file is matched with files only, a clashing folder with files and folders
        // alike.
        if (entryInfo.isDir() && !isDir) {
            continue;
        }
        const QString name = entryInfo.fileName();
        // For Readme.txt an entry README.txt matches, while another Readme.txt, in whatever
        // subfolder, is passed over.
        if (name.compare(fileName, Qt::CaseInsensitive) == 0 && name != fileName) {
            return entry;
        }
    }
    return {};
}

void CaseClashFilenameDialog::updateFileWidgetGroup(const QString &filePath, const QString &linkText, QLabel *filenameLabel,
    QLabel *linkLabel, QLabel *mtimeLabel, QLabel *sizeLabel, QToolButton *button) const
{
    filenameLabel->setText(QFileInfo(filePath).fileName());
    FileVersionWidgets::fill({mtimeLabel, sizeLabel, linkLabel, button}, filePath, linkText, _filePath, false, locale());
    qCDebug(lcCaseClashDialog) << filePath << QFileInfo::exists(filePath) << filenameLabel->text() << mtimeLabel->text()
                               << sizeLabel->text() << linkLabel->text();
}

void CaseClashFilenameDialog::onNewNameEdited(const QString &text)
{
    removeNoButton();
    // The blanks' message comes first, then the characters'.
    const FilenameCheck::Verdict verdict = FilenameCheck::check(text, QFileInfo(_filePath).fileName());
    // Also replaces an error the solver showed for the name tried before.
    _ui->errorLabel->setText(verdict.message);
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(verdict.valid);
}

void CaseClashFilenameDialog::accept()
{
    const QString name = _ui->filenameLineEdit->text().trimmed();
    if (!FilenameCheck::isUsableName(name)) {
        // Only one valid file name may reach the server, whoever calls this.
        return;
    }
    // Stored before the solver starts, because the done handler reads it: a folder of docs/ and a
    // typed b.txt give docs/b.txt.
    _newRelativePath = _relativeFolder + name;
    _conflictSolver.solveConflict(_newRelativePath);
}

}
