#pragma once
// How end-to-end encryption asks the user: for the passphrase (the mnemonic),
// for the PIN of a hardware token, and to read a warning. The library opens no
// window: the program answers with its dialogs, tests from a script.

#include "libsync/reziviorlib.h"

#include <QtCore/QString>

#include <optional>

class QWidget;

namespace FRW {

class REZIVIROR_EXPORT AbstractE2ePrompt
{
public:
    virtual ~AbstractE2ePrompt();

    // The passphrase, typed masked, with lastEntry filled in (empty the first
    // time, the refused entry after that); std::nullopt when the user cancels.
    virtual std::optional<QString> askPassphrase(const QString &title, const QString &label, const QString &lastEntry) = 0;
    // The token's PIN, typed masked, above parent (the settings window or
    // null); std::nullopt when the user cancels.
    virtual std::optional<QString> askTokenPin(QWidget *parent, const QString &title, const QString &label) = 0;
    // A warning the user has seen when this returns.
    virtual void warn(QWidget *parent, const QString &title, const QString &text) = 0;
};

}
