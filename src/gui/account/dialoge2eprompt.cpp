/*
 * Runs each prompt as a blocking modal dialog, so the answer is simply the return value:
 * std::nullopt means the user cancelled, while an accepted empty entry comes back as an empty
 * string.
 */
#include "gui/account/dialoge2eprompt.h"

#include <QtWidgets/QInputDialog>
#include <QtWidgets/QMessageBox>

namespace FRW {

std::optional<QString> DialogE2ePrompt::askPassphrase(const QString &title, const QString &label, const QString &lastEntry)
{
    QInputDialog dialog;
    dialog.setObjectName(QStringLiteral("passphraseDialog"));
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    // The mnemonic opens the private key: it is not shown on screen.
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setModal(true);
    if (!lastEntry.isEmpty())
        dialog.setTextValue(lastEntry);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.textValue();
}

std::optional<QString> DialogE2ePrompt::askTokenPin(QWidget *parent, const QString &title, const QString &label)
{
    // getText() returns an empty string both for Cancel and for an accepted empty field, so ok is
    // what tells the two apart.
    bool ok = false;
    const QString pin = QInputDialog::getText(parent, title, label, QLineEdit::Password, QString(), &ok,
        Qt::WindowStaysOnTopHint | Qt::BypassWindowManagerHint);
    if (!ok)
        return std::nullopt;
    return pin;
}

void DialogE2ePrompt::warn(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::warning(parent, title, text, QMessageBox::Ok);
}

}
