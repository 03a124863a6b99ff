/*
 * Builds one ticked check box per offered account and keeps each box in a map under its account
 * id. The labels are for display; after the dialog is accepted, the caller reads back the ids,
 * which come from the map and so are sorted by id, not in display order.
 */
#include "gui/account/legacyaccountselectiondialog.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace FRW {

LegacyAccountSelectionDialog::LegacyAccountSelectionDialog(const QList<QPair<QString, QString>> &accounts, QWidget *parent)
    : QDialog(parent)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(tr("Legacy import"));

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Select the accounts to import from the legacy configuration:"), this));
    for (const auto &[id, label] : accounts) {
        auto *checkBox = new QCheckBox(label, this);
        checkBox->setChecked(true);
        layout->addWidget(checkBox);
        // Ids need to be distinct: inserting an id again replaces the earlier box in the map, so
        // its tick would no longer be read.
        _checkBoxes.insert(id, checkBox);
    }
    auto *buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttonBox);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QStringList LegacyAccountSelectionDialog::selectedAccountIds() const
{
    QStringList ids;
    for (auto it = _checkBoxes.cbegin(); it != _checkBoxes.cend(); ++it) {
        if (it.value()->isChecked()) {
            ids << it.key();
        }
    }
    return ids;
}

}
