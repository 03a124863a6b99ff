#pragma once
// An end-to-end encryption prompt that answers from a script instead of a
// window, and counts what it was asked.

#include "libsync/e2e/e2eprompt.h"

#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace TestUtils {

class ScriptedE2ePrompt : public FRW::AbstractE2ePrompt
{
public:
    // Answers the passphrase question from the last entry; without it the question is cancelled.
    std::function<std::optional<QString>(const QString &lastEntry)> passphrase;
    // What to type at each PIN question, in order; an empty text or none left cancels.
    QStringList pins;
    int passphrasePrompts = 0;
    int pinPrompts = 0;
    int warnings = 0;

    static std::shared_ptr<ScriptedE2ePrompt> answering(std::function<std::optional<QString>(const QString &lastEntry)> passphrase)
    {
        auto prompt = std::make_shared<ScriptedE2ePrompt>();
        prompt->passphrase = std::move(passphrase);
        return prompt;
    }

    std::optional<QString> askPassphrase(const QString &, const QString &, const QString &lastEntry) override
    {
        ++passphrasePrompts;
        return passphrase ? passphrase(lastEntry) : std::nullopt;
    }
    std::optional<QString> askTokenPin(QWidget *, const QString &, const QString &) override
    {
        ++pinPrompts;
        const QString pin = pins.isEmpty() ? QString() : pins.takeFirst();
        return pin.isEmpty() ? std::nullopt : std::optional<QString>(pin);
    }
    void warn(QWidget *, const QString &, const QString &) override { ++warnings; }
};

}
