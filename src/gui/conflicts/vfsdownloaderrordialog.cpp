/*
 * Fills the generated form with the file name and hides the error text until the user presses the
 * details button, which then disappears.
 */
#include "gui/conflicts/vfsdownloaderrordialog.h"
#include "ui_vfsdownloaderrordialog.h"

#include <QtWidgets/QPushButton>

namespace FRW {

VfsDownloadErrorDialog::VfsDownloadErrorDialog(const QString &fileName, const QString &errorMessage, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::VfsDownloadErrorDialog>())
{
    _ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    _ui->descriptionLabel->setText(tr("Error downloading %1").arg(fileName));
    _ui->explanationLabel->setText(tr("%1 could not be downloaded.").arg(fileName));
    _ui->moreDetailsLabel->setText(errorMessage);
    // Plain text keeps Qt from rendering markup found in the error message.
    _ui->moreDetailsLabel->setTextFormat(Qt::PlainText);
    _ui->moreDetailsLabel->hide();
    connect(_ui->moreDetailsButton, &QPushButton::clicked, this, [this] {
        _ui->moreDetailsLabel->show();
        _ui->moreDetailsButton->hide();
    });
    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

// Defined here because unique_ptr needs the complete Ui type to delete it, and the header only
// forward-declares that type.
VfsDownloadErrorDialog::~VfsDownloadErrorDialog() = default;

VfsDownloadErrorDialog *VfsDownloadErrorDialog::showFor(const QString &fileName, const QString &errorMessage)
{
    auto *dialog = new VfsDownloadErrorDialog(fileName, errorMessage);
    // No parent owns the dialog, so this attribute is what frees it; the returned pointer must not
    // be used after closing.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    dialog->activateWindow();
    dialog->raise();
    return dialog;
}

}
