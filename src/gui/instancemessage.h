#pragma once
// The messages a later start sends the running program: show the main
// dialog, or apply this argument list. Each argument travels whole.

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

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

}
