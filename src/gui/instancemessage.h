#pragma once
// The messages a later start sends the running program: show the main
// dialog, or apply this argument list. Each argument travels whole. A start
// that hands over an account set-up gets the set-up's outcome back.

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

#include <optional>

namespace FRW::InstanceMessage {

constexpr char showMainDialog[] = "MSG_SHOWMAINDIALOG";
constexpr char parseOptions[] = "MSG_PARSEOPTIONS:";

// "MSG_PARSEOPTIONS:" and the arguments joined by "|", each percent-encoded
// as UTF-8, so that a "|" inside an argument stays in it and any text survives.
QByteArray encodeOptions(const QStringList &arguments);

enum class Kind {
    Ignored,
    ShowMainDialog,
    ParseOptions,
};

struct Decoded
{
    Kind kind = Kind::Ignored;
    QStringList arguments; // ParseOptions only, program path first
};

Decoded decode(const QByteArray &message);

// The outcome of a set-up the running instance ran for a later start: the
// exit code that start's own set-up would have ended with, and what it told
// the user there.
struct Answer
{
    int exitCode = 1;
    QString told;
};

QByteArray encodeAnswer(const Answer &answer);
// None for bytes that are no answer.
std::optional<Answer> decodeAnswer(const QByteArray &bytes);

}
