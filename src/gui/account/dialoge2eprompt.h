#pragma once
// The program's answer to the end-to-end encryption prompts: modal input
// dialogs for the passphrase and the token PIN, a message box for warnings.

#include "libsync/e2e/e2eprompt.h"

namespace FRW {

class DialogE2ePrompt : public AbstractE2ePrompt
{
public:
    std::optional<QString> askPassphrase(const QString &title, const QString &label, const QString &lastEntry) override;
    std::optional<QString> askTokenPin(QWidget *parent, const QString &title, const QString &label) override;
    void warn(QWidget *parent, const QString &title, const QString &text) override;
};

}
