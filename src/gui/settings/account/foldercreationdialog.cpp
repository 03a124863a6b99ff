/*
 * Asks for the name of a new folder, checks it as the text changes and creates the folder below
 * the given destination on OK. The constructor builds the widgets and proposes a free name. Both
 * the text slot and accept() use nameProblem() and an existence test, and accept() repeats them
 * just before it touches the disk. A successful mkdir is reported through folderCreated with the
 * full path.
 */
#include "gui/settings/account/foldercreationdialog.h"

#include <QtCore/QDir>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>

namespace FRW {

FolderCreationDialog::FolderCreationDialog(const QString &destination, QWidget *parent)
    : QDialog(parent)
    , _destination(destination)
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("FRW__FolderCreationDialog"));
    resize(355, 138);
    setWindowTitle(tr("Create new folder"));
    _newFolderNameEdit = new QLineEdit(this);
    _newFolderNameEdit->setObjectName(QStringLiteral("newFolderNameEdit"));
    _newFolderNameEdit->setGeometry(20, 30, 321, 22);
    _newFolderNameEdit->setPlaceholderText(tr("Enter folder name"));
    _labelErrorMessage = new QLabel(tr("Folder already exists"), this);
    _labelErrorMessage->setObjectName(QStringLiteral("labelErrorMessage"));
    _labelErrorMessage->setGeometry(20, 60, 321, 16);
    _labelErrorMessage->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0)"));
    _buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    _buttonBox->setObjectName(QStringLiteral("buttonBox"));
    _buttonBox->setGeometry(0, 90, 341, 32);
    connect(_buttonBox, &QDialogButtonBox::accepted, this, &FolderCreationDialog::accept);
    connect(_buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    _labelErrorMessage->hide();
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // textChanged also fires for the setText() calls below, so the slot already runs on the
    // proposed name. The error label must therefore exist by this point.
    connect(_newFolderNameEdit, &QLineEdit::textChanged, this, &FolderCreationDialog::slotNewFolderNameEditTextEdited);

    const QString suggested = QObject::tr("New folder");
    if (!QDir(_destination + QLatin1Char('/') + suggested).exists()) {
        _newFolderNameEdit->setText(suggested);
    } else {
        // The plain name counts as the first, so numbering starts at 2: if "New folder" and "New
        // folder (2)" exist, "New folder (3)" is proposed.
        for (unsigned n = 2; n < 4294967295U; ++n) {
            const QString candidate = suggested + QStringLiteral(" (%1)").arg(n);
            if (!QDir(_destination + QLatin1Char('/') + candidate).exists()) {
                _newFolderNameEdit->setText(candidate);
                break;
            }
        }
    }
    _newFolderNameEdit->setFocus(Qt::OtherFocusReason);
    _newFolderNameEdit->selectAll();
}

FolderCreationDialog::~FolderCreationDialog() = default;

// An empty name gives no problem here, so callers handle it themselves. Names such as ".hidden"
// pass, because only the exact names "." and ".." are refused.
QString FolderCreationDialog::nameProblem(const QString &name)
{
    // One segment only: a separator or a dot name would leave the destination.
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name == QLatin1String(".") || name == QLatin1String(".."))
        return tr("Not a valid folder name (no \"/\", \"\\\", \".\" or \"..\")");
    return {};
}

void FolderCreationDialog::showError(const QString &text)
{
    _labelErrorMessage->setText(text);
    _labelErrorMessage->setVisible(!text.isEmpty());
}

void FolderCreationDialog::slotNewFolderNameEditTextEdited()
{
    const QString name = _newFolderNameEdit->text();
    // An empty field is a normal state while typing, so it clears the label instead of showing an
    // error.
    if (name.isEmpty()) {
        showError({});
        return;
    }
    const QString problem = nameProblem(name);
    if (!problem.isEmpty())
        showError(problem);
    else
        showError(QDir(_destination + QLatin1Char('/') + name).exists() ? tr("Folder already exists") : QString());
}

void FolderCreationDialog::accept()
{
    const QString name = _newFolderNameEdit->text();
    const QString problem = nameProblem(name);
    if (!problem.isEmpty()) {
        showError(problem);
        return;
    }
    // With an empty name this path is the destination itself, so an existing destination stops the
    // call below and keeps the dialog open.
    const QString full = _destination + QLatin1Char('/') + name;
    if (QDir(full).exists()) {
        showError(tr("Folder already exists"));
        return;
    }
    if (QDir(_destination).mkdir(name)) {
        emit folderCreated(full);
    } else {
        QMessageBox::critical(this, tr("Error"), tr("Could not create a folder! Check your write permissions."));
    }
    // Reached after a failed mkdir too, so folderCreated, not the dialog's result, tells whether a
    // folder was made.
    QDialog::accept();
}

}
